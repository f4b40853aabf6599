// zxprddgallery: renders the removable drive detector's windows to PNG files, so that a person can
// look at them.
//     zxprddgallery [--out FOLDER] [--list] [NAME...]
#include <QApplication>

#include "base/ByteOrder.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/windows/MainWindow.h"
#include "media/drive-detector/windows/PasswordDialogs.h"
#include "ui/Screenshot.h"

using namespace zxp::rdd;
using zxp::ui::GalleryEntry;

namespace {

// Drives in the states a user meets most: a plain stick, one being encrypted, a file-mode drive
// that wants its password, an SD card the policy blocks.
struct World
{
    // The table and source come before events, which is built from them: members are constructed
    // in declaration order and destroyed in reverse, so events goes first.
    DriveTable table;
    ScriptedDriveSource source;
    DriveEvents events{table, source, DriveEventSeams{}, DriveEventCalls{}};

    World()
    {
        add('E', u"TRAVEL", u"7.45 GB", u"Kingston", state::NotEncrypted, DriveKind::None);
        // About 37 percent done: 732,000,000 of 1,953,525,168. The lambda runs after the common
        // fields are filled in, so it needs to set just what is special to this drive.
        add('F', u"BACKUP", u"931 GB", u"WD", state::Encrypted, DriveKind::FullDiskConverting, [](DriveEntry& e) {
            e.progressTotal = 1'953'525'168;
            e.progressDone = 732'000'000;
            e.speedText = u"38.20 MB/sec 4 hours and 12 minutes";
        });
        add('G', u"PHOTOS", u"29.7 GB", u"SanDisk", state::PasswordRequired, DriveKind::FileMode, [](DriveEntry& e) {
            e.keyState = keystate::LookedUp | keystate::HasRoamPassword;
            e.passwordAttempts = 1;
        });
        add('H', u"CARD", u"1.86 GB", u"Generic", state::Blocked, DriveKind::None);
    }

    // Fills what the four drives share, lets more change the entry, and puts it into the table
    // last, so that the table receives a finished entry. Because more is a plain function pointer,
    // a lambda passed here cannot capture.
    void add(char letter, std::u16string label, std::u16string capacity, std::u16string vendor, std::uint32_t st,
             DriveKind kind, void (*more)(DriveEntry&) = nullptr)
    {
        DriveEntry e;
        e.letter = letter;
        e.present = e.candidate = true;
        e.label = std::move(label);
        e.capacityText = std::move(capacity);
        e.vendor = std::move(vendor);
        e.state = st;
        e.kind = kind;
        e.driveType = drivetype::Removable;
        e.busType = bus::Usb;
        // Drives of a kind other than None get a key name and id in their block: F and G here,
        // while E and H keep the default block.
        if (kind != DriveKind::None) {
            // sizeof counts the terminating zero, so nine bytes are copied for the eight
            // characters and the name ends inside the block.
            const char name[] = "Team key";
            std::copy(name, name + sizeof name, e.block.begin() + zxp::folderfilter::blockoff::keyName);
            // Little-endian: 0x4D2 is stored as D2 04 00 00.
            zxp::storeLe32(e.block.data() + zxp::folderfilter::blockoff::keyId, 0x4D2);
        }
        if (more)
            more(e);
        table.replace(e);
    }
};

World& world()
{
    // Built on first use, which comes after main has created the QApplication, and kept until
    // exit, so the events handed to a main window stay valid. The entries share this one world.
    static World w;
    return w;
}

std::unique_ptr<QWidget> mainWindow(char select)
{
    auto w = std::make_unique<MainWindow>(world().events, MainWindowCalls{});
    w->Create();
    // Gives anything Create posted, and anything posted while that is handled, a chance to run
    // before the selection is made; 0 leaves the window's own selection.
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    if (select != 0)
        w->selectDrive(select);
    return w;
}

std::unique_ptr<QWidget> message(Message m, char letter = 'E')
{
    // The parameters come from a snapshot of the drive, and p.dialog, not the caller, decides
    // which class shows them.
    MessageParams p = messageParams(m, world().table.snapshot(letter));
    std::unique_ptr<zxp::ui::Dialog> d;
    if (p.dialog == dlg::PauseResume)
        d = std::make_unique<PauseResumeDialog>(p, nullptr);
    else
        d = std::make_unique<MessageDialog>(p, nullptr);
    d->Create();
    return d;
}

std::unique_ptr<QWidget> choose(std::uint32_t policy)
{
    auto d = std::make_unique<EncryptionTypeDialog>(world().table.snapshot('E'), policy, nullptr);
    d->Create();
    return d;
}

std::unique_ptr<QWidget> progress()
{
    auto d = std::make_unique<ProgressWindow>('G', std::u16string(), 100, nullptr);
    d->Create();
    d->setPosition(40);
    return d;
}

std::unique_ptr<QWidget> askPassword()
{
    // Static because the dialog is returned to the caller and can still refer to the count after
    // this function ends.
    static std::uint32_t wrong = 0;
    AskPasswordCalls calls;
    // Three attempts left of five, not a full count, because the dialog says nothing about a full
    // count when it opens.
    calls.query = [](std::uint8_t& limit, std::uint8_t& left) {
        limit = 5;
        left = 3;
        return 0u;
    };
    calls.check = [](const zxp::SecureBuffer&) { return 0u; };
    auto d = std::make_unique<AskPasswordDialog>(detectorText(wintext::WindowTitle),
                                                 fillText(detectorText(231), {u"G", u"TRAVEL"}), calls, wrong, nullptr);
    d->Create();
    QCoreApplication::processEvents();
    return d;
}

std::unique_ptr<QWidget> choosePassword(bool configure, bool quality)
{
    ChoosePasswordParams p;
    p.caption = detectorText(334);
    p.configure = configure;
    p.heading = fillText(detectorText(231), {u"E", u"STICK"});
    p.hasPassword = configure;
    if (quality) {
        p.policy.flags = 0x7;
        p.policy.strength = 60;
        // Four points a character, so 15 characters reach the strength of 60; met stays 0 whatever
        // is typed.
        p.policy.score = [](const std::u16string& password, std::uint32_t& met) {
            met = 0;
            return static_cast<std::uint32_t>(password.size() * 4);
        };
        p.policy.scoreText = [] { return std::u16string(u"Password quality"); };
    }
    auto d = std::make_unique<ChoosePasswordDialog>(p, nullptr);
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The entries hold functions, so a window is built when its entry is run and not while the
    // list is made.
    const std::vector<GalleryEntry> entries = {
        {"rdd-main", [] { return mainWindow(0); }},
        {"rdd-main-converting", [] { return mainWindow('F'); }},
        {"rdd-main-password", [] { return mainWindow('G'); }},
        {"rdd-main-blocked", [] { return mainWindow('H'); }},
        {"rdd-145-blocked", [] { return message(Message::Blocked); }},
        {"rdd-146-connected", [] { return message(Message::DriveConnected); }},
        {"rdd-146-remove-full-disk", [] { return message(Message::RemoveFullDisk); }},
        {"rdd-149-login-to-encrypt", [] { return message(Message::LoginToEncryptAsk); }},
        {"rdd-151-unable-to-read", [] { return message(Message::UnableToRead); }},
        {"rdd-144-encryption-paused", [] { return message(Message::EncryptionPaused, 'F'); }},
        {"rdd-148-choose", [] { return choose(0); }},
        {"rdd-148-choose-restricted", [] { return choose(0xC0); }},
        {"rdd-143-progress", [] { return progress(); }},
        {"rdd-155-password", [] { return askPassword(); }},
        {"rdd-150-choose-password", [] { return choosePassword(false, true); }},
        {"rdd-156-choose-password", [] { return choosePassword(false, false); }},
        {"rdd-152-configure", [] { return choosePassword(true, false); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
