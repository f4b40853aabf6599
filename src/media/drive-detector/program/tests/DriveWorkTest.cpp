// The worker's items bound as the program binds them, with the main window offscreen and a
// scripted drive: the questions reach the window's thread, and the answers reach the drive.
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "clients/folderfilter/DrivePasswords.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/VolumeOperations.h"
#include "media/drive-detector/core/tests/DriveFakes.h"
#include "media/drive-detector/program/DriveWork.h"
#include "media/drive-detector/windows/MainWindow.h"
#include "media/drive-detector/windows/PasswordDialogs.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/QtText.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;
using ui::testing::clickControl;
using ui::testing::whenModal;

// Joins DriveEvents, MainWindow and DriveWork over fakes, with a folder of the test environment
// standing in for the drive's root. The declaration order matters: env comes before root, which is
// made from it, and source, table and events come before the objects built on them, so that they
// are destroyed later.
class DriveWorkTest : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    fs::path root = env.root() / "stick";
    ScriptedDriveSource source;
    FakeSeams fake;
    DriveTable table;
    std::unique_ptr<DriveEvents> events;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<DriveWork> work;
    // The first four bytes, read as a little-endian number, of each block the program asks to
    // write, in order. The block itself goes nowhere.
    std::vector<std::uint32_t> written;
    std::vector<QString> headings;
    std::vector<QString> balloons;
    ServiceAnswer service;

    void SetUp() override
    {
        fs::create_directories(root);
        DriveEventSeams s;
        s.drive = fake.seams;
        s.drive.writeBlock = [this](char, std::uint32_t, const ff::DriveBlock& b) {
            written.push_back(loadLe32(b.data()));
            return 0u;
        };
        // Reads the member at each query, so a test can fill in service after SetUp, as long as it
        // does so before queueing work.
        s.drive.queryRemovableDisk = [this](std::uint32_t) { return service; };
        s.readPolicy = [](bool) {};
        s.policyWord = [] { return 0u; };
        s.now = [] { return std::uint64_t{0}; };
        // The window needs the events object and the events object needs the window's calls. It
        // therefore starts with empty calls and gets the real ones through setCalls once the
        // window exists.
        events = std::make_unique<DriveEvents>(table, source, std::move(s), DriveEventCalls{});
        MainWindowCalls c;
        c.hideIsExit = [] { return false; };
        c.policyWord = [] { return 0u; };
        c.finished = [](int) {};
        c.balloons.show = [this](const QString& title, const QString& text) {
            balloons.push_back(title + " | " + text);
        };
        c.balloons.hide = [] {};
        c.balloons.rootOf = [this](char) { return std::optional<fs::path>(root); };
        c.balloons.open = [](const fs::path&) {};
        window = std::make_unique<MainWindow>(*events, std::move(c));
        events->setCalls(window->eventCalls());
        VolumeActions volumes;
        // Dismounting and formatting report success without touching anything, so the folder
        // behind root stays as the test left it.
        volumes.dismount = [](const fs::path&, std::string&) { return true; };
        volumes.format = [](const fs::path&, const std::u16string&, std::string&) { return true; };
        work = std::make_unique<DriveWork>(*events, *window, source, std::move(volumes));
        // The items are bound before the worker starts, so the first queued work already finds
        // them.
        work->install();
        ASSERT_EQ(events->start([] {}), 0u);
        window->Create(false);
    }
    void TearDown() override
    {
        // The worker stops first because its items are bound to work, which must not disappear
        // under an item that is still running.
        events->stop();
        work.reset();
    }

    // Pumps this thread's events while the worker runs, since the worker's questions are shown
    // here and a plain wait would leave them unanswered. At least seven rounds run (i from 0 to
    // 6), so a busy count that is still zero at the start does not end the wait too soon. After
    // 400 rounds it returns without failing, and the expectations that follow decide.
    void settle()
    {
        for (int i = 0; i < 400; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (events->worker().busyCount() == 0 && i > 5)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Delivers what was posted between the last round's pumping and its busy check.
        QApplication::processEvents();
    }
    // Answers the next message with `button`, remembering its heading.
    void answer(int button, std::function<void()> then = {})
    {
        whenModal([this, button, then](QWidget* box) {
            auto* dialog = dynamic_cast<ui::Dialog*>(box);
            ASSERT_NE(dialog, nullptr);
            // Read before the click, which can close the dialog.
            headings.push_back(dialog->itemText(ctl::Heading));
            // Arms the reply to a follow-up message before the click that can bring that message
            // up.
            if (then)
                then();
            EXPECT_TRUE(clickControl(box, button)) << button;
        });
    }
};

TEST_F(DriveWorkTest, RemovingFileModeEncryptionAsksThenRemovesAndSaysSo)
{
    DriveFacts facts = stick(3);
    facts.root = root;
    source.set('E', facts);
    // The entry is filled in by hand as an already encrypted file-mode drive, so the removal
    // starts from this state with no evaluation before it. The label is what the headings show in
    // brackets.
    table.update('E', [](DriveEntry& e) {
        e.letter = 'E';
        e.present = true;
        e.candidate = true;
        e.state = state::Encrypted;
        e.kind = DriveKind::FileMode;
        e.diskNumber = 3;
        e.label = u"STICK";
        // The block's first word holds the mode flags. The removal is expected to write this same
        // word with BLOCK_REMOVE added.
        storeLe32(e.block.data(), ff::BLOCK_FILE_MODE);
    });
    ASSERT_EQ(ZXPRDD_CreateDriveEncryptionFolder(root), 0u);
    std::ofstream(root / "zxpenc" / "a.zxpext") << "x";
    std::ofstream(root / "plain.txt") << "stays";

    // No keeps everything; Yes removes the encrypted files, then the notice.
    answer(btn::No);
    ASSERT_EQ(events->queue('E', WorkType::RemoveEncryption), 0u);
    settle();
    EXPECT_TRUE(fs::exists(root / "zxpenc" / "a.zxpext"));
    answer(btn::Yes, [this] { answer(btn::Ok); });
    ASSERT_EQ(events->queue('E', WorkType::RemoveEncryption), 0u);
    settle();
    // One heading comes from the declined run and two from the accepted one: the question again,
    // then the notice answered by the nested reply.
    EXPECT_EQ(headings, (std::vector<QString>{QStringLiteral("Remove Encryption from Drive E: (STICK)"),
                                              QStringLiteral("Remove Encryption from Drive E: (STICK)"),
                                              QStringLiteral("Encryption Removed from Drive E: (STICK)")}));
    EXPECT_FALSE(fs::exists(root / "zxpenc"));
    EXPECT_TRUE(fs::exists(root / "plain.txt"));
    // The list covers both runs, so a block written after No as well would show up as a second
    // entry.
    EXPECT_EQ(written, (std::vector<std::uint32_t>{ff::BLOCK_FILE_MODE | ff::BLOCK_REMOVE}));
    const DriveEntry e = table.snapshot('E');
    EXPECT_EQ(e.kind, DriveKind::None);
    EXPECT_FALSE(e.requestedByUser);
}

TEST_F(DriveWorkTest, TheUsersResumeOfAPausedDriveAsksAboutThePausedConversion)
{
    DriveFacts facts = stick(3);
    facts.root = root;
    source.set('E', facts);
    // The flags are looked up by disk number, 3 as in stick(3). They describe a full-disk drive in
    // the middle of its conversion, and the service answer adds that this conversion is an
    // encryption now paused.
    fake.blockFlags[3] = ff::BLOCK_PRESENT | ff::BLOCK_FULL_DISK | BLOCK_CONVERTING;
    service.paused = true;
    service.encrypting = true;
    // The window's Resume marks the drive as the user's request and as one to set up.
    table.update('E', [&facts](DriveEntry& e) {
        e.letter = 'E';
        e.present = true;
        // A failed ASSERT here leaves only the lambda, not the test, so the fields below it would
        // keep their old values.
        ASSERT_EQ(IdentifyVolume(e, facts), 0u);
        ASSERT_EQ(IdentifyDevice(e, facts), 0u);
        e.requestedByUser = true;
        // The entry starts as NotEncrypted, so the Encrypted state expected at the end can only
        // come from the evaluation.
        e.state = state::NotEncrypted;
        e.kind = DriveKind::FullDiskPaused;
    });
    answer(ctl::Pause);
    ASSERT_EQ(events->queue('E', WorkType::Evaluate), 0u);
    settle();
    EXPECT_EQ(headings, (std::vector<QString>{QStringLiteral("Encryption on Drive E: (STICK) Paused")}));
    const DriveEntry e = table.snapshot('E');
    EXPECT_EQ(e.kind, DriveKind::FullDiskPaused);
    EXPECT_EQ(e.state, state::Encrypted);
    // Choosing Pause leaves the conversion where it is, so no block may be written.
    EXPECT_TRUE(written.empty());
}

// A drive opened with the reader's password is looked at again as one whose key is at hand.
class DrivePasswordTest : public DriveWorkTest
{
protected:
    // Puts drive E on disk 3 with the given block flags and no key at hand: the key lookup answers
    // PasswordRequired, while the fake has a roaming password whose digest is "right", the same
    // string the tests type.
    void arrive(std::uint32_t blockFlags)
    {
        DriveFacts facts = stick(3);
        facts.root = root;
        source.set('E', facts);
        fake.blockFlags[3] = blockFlags;
        fake.keyResult = codes::detector::PasswordRequired;
        fake.roamPassword = true;
        fake.roamDigest = "right";
        table.update('E', [&facts](DriveEntry& e) {
            e.letter = 'E';
            e.present = true;
            ASSERT_EQ(IdentifyVolume(e, facts), 0u);
            ASSERT_EQ(IdentifyDevice(e, facts), 0u);
        });
    }
    // Types `password` into the drive's password dialog and presses OK, remembering its texts.
    void typePassword(const char* password)
    {
        // This only arms the reply. The dialog comes up later, while settle pumps events, so the
        // call has to come before settle. The texts are read before OK is pressed.
        whenModal([this, password](QWidget* box) {
            auto* dialog = dynamic_cast<AskPasswordDialog*>(box);
            ASSERT_NE(dialog, nullptr);
            caption = dialog->windowTitle();
            prompt = dialog->itemText(pwid::Prompt);
            dialog->setItemText(pwid::Entry, QString::fromUtf8(password));
            EXPECT_TRUE(clickControl(box, ui::IDOK));
        });
    }

    QString caption, prompt;
};

TEST_F(DrivePasswordTest, AFileModeDriveOpenedByPasswordGetsItsFolderCheckedAndIsAnnounced)
{
    arrive(ff::BLOCK_PRESENT | ff::BLOCK_FILE_MODE | ff::BLOCK_ROAM_PASSWORD);
    typePassword("right");
    ASSERT_EQ(events->queue('E', WorkType::Evaluate), 0u);
    settle();
    EXPECT_EQ(caption, QStringLiteral("Enter Password"));
    EXPECT_EQ(prompt, QStringLiteral("Please enter the password to access Drive E:"));
    const DriveEntry e = table.snapshot('E');
    EXPECT_EQ(e.state, state::Encrypted);
    EXPECT_EQ(e.kind, DriveKind::FileMode);
    EXPECT_TRUE(e.unlockedByPassword);
    // The encryption folder is made where it was missing, and the drive is announced once.
    EXPECT_TRUE(fs::is_directory(root / "zxpenc"));
    EXPECT_EQ(balloons, std::vector<QString>{QStringLiteral("Drive E: (STICK) | Encrypted Drive Available")});
    // The dialog runs with the detector's raw access on; the filter takes the password.
    const auto& calls = fake.calls;
    // The fake logs its calls in order, so searching on either side of this entry checks the
    // sequence raw on, unlock, raw off. The first search ends at unlock, and getting unlock back
    // means that no "raw on 3" came before it.
    const auto unlock = std::find(calls.begin(), calls.end(), "unlock E");
    ASSERT_NE(unlock, calls.end());
    EXPECT_NE(std::find(calls.begin(), unlock, "raw on 3"), unlock);
    EXPECT_NE(std::find(unlock, calls.end(), "raw off 3"), calls.end());
    // A file-mode drive is unlocked and not mounted; the container test expects the opposite
    // counts.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mount with password E"), 0);
}

// Nothing in the suite writes a drive block with the container mark, so the fake filter reports one:
// the container is opened by mounting it with the password, and that mount is the drive's.
TEST_F(DrivePasswordTest, AContainerDriveOpensByMountingItWithThePassword)
{
    fake.containerMountResult = 0x40240013; // mounted read only: open all the same
    arrive(ff::BLOCK_PRESENT | BLOCK_CONTAINER);
    typePassword("right");
    ASSERT_EQ(events->queue('E', WorkType::Evaluate), 0u);
    settle();
    const DriveEntry e = table.snapshot('E');
    EXPECT_EQ(e.state, state::Encrypted);
    EXPECT_EQ(e.kind, DriveKind::Container);
    EXPECT_TRUE(e.containerMounted);
    EXPECT_EQ(e.containerPath, (root / "zxp.zxpvdisk").u16string()) << "the container at the drive's root";
    EXPECT_EQ(e.containerMountPoint, u"/run/vd/P");
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "mount with password E"), 1);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "unlock E"), 0);
    EXPECT_EQ(fake.containerMounts, 0) << "mounted once, by the password";
    EXPECT_EQ(balloons, std::vector<QString>{QStringLiteral("Drive E: (STICK) | Encrypted Drive Available")});
    // The encryption folder belongs to file mode, so opening a container must not create one.
    EXPECT_FALSE(fs::exists(root / "zxpenc"));
}

} // namespace
} // namespace zxp::rdd
