// zxpsdegallery: renders the standalone tool's windows to PNG files, so that a person can look at them.
//     zxpsdegallery [--out FOLDER] [--list] [NAME...]
// Every window is shown over stand-ins of the machine and the service with a made-up machine of
// three disks; nothing is asked of the real service.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTreeWidget>

#include <cstring>

#include "base/ByteOrder.h"
#include "disk/standalone/UserList.h"
#include "disk/standalone/ui/ChangeAdminPwd.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/MainDialog.h"
#include "disk/standalone/ui/ManageDlg.h"
#include "disk/standalone/ui/Notices.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "ui/PromptScript.h"
#include "ui/Screenshot.h"

using namespace zxp::sde;
using zxp::ui::GalleryEntry;

namespace {

// Fixed answers for the windows that list or change pre-boot users. Adding, removing and changing
// a password report success but store nothing, so the list reads the same however often it is
// fetched.
class Users final : public SdeCalls
{
public:
    std::uint32_t userLimit(std::uint32_t& l) override
    {
        l = 16;
        return 0;
    }
    // Writes into the caller's buffer without resizing it: the tag at offset 0, the limit of 16 at
    // offset 8 as in `userLimit`, then one entry of `kUserEntrySize` bytes per name from
    // `kUserListHead` on. The buffer must already have room for the four entries.
    std::uint32_t userList(std::vector<std::uint8_t>& buffer) override
    {
        const char* const names[] = {"admin", "kim", "jordan", "helpdesk"};
        const std::uint32_t kinds[] = {0, 0, 2, 0};
        zxp::storeLe32(buffer.data(), kUserListTag);
        zxp::storeLe32(buffer.data() + 8, 16);
        for (std::size_t i = 0; i < std::size(names); ++i) {
            std::uint8_t* e = buffer.data() + kUserListHead + i * kUserEntrySize;
            zxp::storeLe32(e, 1);
            // Copies the letters without a terminating zero: "kim" fills bytes 4 to 6 of its
            // entry, and the bytes after it stay as the caller left them.
            std::memcpy(e + 4, names[i], std::strlen(names[i]));
            zxp::storeLe32(e + 32, kinds[i]);
            e[52] = 0xFF;
        }
        return 0;
    }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) override
    {
        record[0] = 0x02;
        return 0;
    }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        const std::uint8_t id[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                     0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
        std::memcpy(guid.data(), id, 16);
        return 0;
    }
    std::uint32_t addUser(const std::string&, const zxp::SecureBuffer&, const std::string&,
                          const zxp::SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t removeUser(const std::string&, const std::string&, const zxp::SecureBuffer&) override { return 0; }
    std::uint32_t changePassword(const std::string&, const zxp::SecureBuffer&, const zxp::SecureBuffer&) override
    {
        return 0;
    }
};

// Answers for the disk management window that depend on the disk or volume asked about, so that
// its rows differ. Encrypting and decrypting report success and start nothing.
class Service final : public ManageCalls
{
public:
    // Succeeds for disk 0 alone, where the word is 1; disks 1 and 2 get the error code and a word
    // of 0.
    std::uint32_t driveStatus(std::uint32_t disk, std::uint32_t& word) override
    {
        word = disk == 0 ? 1 : 0;
        return disk == 0 ? 0 : 0xC001001D;
    }
    // Disk 0 gives scheme 6, disk 1 scheme 7, and disk 2 an error. The scheme is written in the
    // failing case too, so only the result tells the caller whether it counts.
    std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) override
    {
        scheme = disk == 0 ? 6 : 7;
        return disk == 2 ? 0xC001001D : 0;
    }
    std::uint32_t conversionState(std::uint32_t, std::uint8_t& state) override
    {
        state = 1;
        return 0;
    }
    // Goes by the selector and ignores the disk: selector 1 gives 4 and 1, any other gives 0 and
    // 0. In `machine()` this sets "System" (selector 1) apart from "Data" (selector 2) on the same
    // disk.
    std::uint32_t volumeStatus(std::uint32_t, std::uint32_t selector, std::uint32_t& a, std::uint32_t& b) override
    {
        a = selector == 1 ? 4 : 0;
        b = selector == 1 ? 1 : 0;
        return 0;
    }
    std::uint32_t encrypt(std::uint32_t, std::uint32_t, std::uint32_t, const std::string&,
                          const zxp::SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t decrypt(std::uint32_t, std::uint32_t, std::uint32_t, const std::string&,
                          const zxp::SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t launchProgressApp() override { return 0; }
};

// Stands in for the machine behind the main window. The calls that would open another window,
// restart the machine or open an address do nothing, so the main window can be shown without side
// effects.
class Host final : public SdeHost
{
public:
    bool grabInstance() override { return true; }
    bool isEnterpriseClient() override { return false; }
    bool isAdministrator() override { return true; }
    bool isServiceRunning() override { return true; }
    std::uint32_t loggedInToken(std::uint32_t&, bool& in) override
    {
        in = true;
        return 0;
    }
    // The one result code of this class that is not 0.
    std::uint32_t checkUninstallConditions() override { return 0xC00C0001; }
    std::uint32_t safeStartValue() override { return 0; }
    bool canRestart() override { return true; }
    void bindService() override {}
    std::uint32_t workstationId(std::array<std::uint8_t, 16>&) override { return 0; }
    std::uint32_t isEfi() override { return 0; }
    // Reports the same three disk numbers, 0 to 2, that `machine()` describes in detail.
    std::uint32_t refreshDisks(DiskSummary& summary) override
    {
        summary = {3, {0, 1, 2}};
        return 0;
    }
    std::uint32_t driveScheme(std::uint32_t, std::uint32_t& scheme) override
    {
        scheme = 6;
        return 0;
    }
    std::uint32_t conversionState(std::uint32_t, std::uint8_t& state) override
    {
        state = 3;
        return 0;
    }
    std::uint32_t checkBootDisk() override { return 0; }
    int runDiskManagement(QWidget*, bool) override { return 0; }
    int runWizard(QWidget*, bool) override { return 0; }
    void runUserManagement(QWidget*) override {}
    std::uint32_t restart() override { return 0; }
    std::uint32_t launchProgressApp() override { return 0; }
    void openAddress(const QString&) override {}
};

// `letter` is a number, not a character; `wizardAt` refers to the same volumes by the bit `1 <<
// letter`. The third field is derived from it to make the volumes differ: letter 2 gives 2000,
// letter 5 gives 5000.
VolumeSnapshot volume(std::uint32_t letter, const char* label, std::uint32_t selector)
{
    return {letter, label, letter * 1000, true, selector, true};
}

// The snapshots handed to the disk management window and the wizard. Selectors start at 1 again on
// each disk, while letters run on from 2 to 6 across all three. The last volume has an empty
// label, so that such a row can be looked at too.
std::vector<DiskSnapshot> machine()
{
    return {
        {0, 1, false, true, 3, "Samsung SSD 980", {volume(2, "System", 1), volume(3, "Data", 2)}},
        {1, 1, false, true, 1, "WDC WD40EFRX", {volume(4, "Archive", 1)}},
        {2, 0, false, true, 2, "ST1000LM035", {volume(5, "Backup", 1), volume(6, "", 2)}},
    };
}

// The wizard's machine: every check passes, and the service refuses one user so that the work page
// stays to be looked at.
class WizardMachine final : public WizardCalls
{
public:
    std::uint32_t makeKeyboardFile(const std::filesystem::path&, std::uint32_t, std::uint32_t) override { return 0; }
    void installKeyboardMap(const std::filesystem::path&) override {}
    std::uint32_t encrypt(std::uint32_t, std::uint32_t, std::uint32_t, const zxp::SecureBuffer&) override { return 0; }
    void updateLanguage() override {}
    std::uint32_t addUser(const std::string& name, const zxp::SecureBuffer&, const zxp::SecureBuffer&) override
    {
        // "jordan" is the second of the three users `wizardAt` enters, so the refusal falls
        // between two users that are accepted.
        return name == "jordan" ? 0xC0010050 : 0;
    }
    std::uint32_t launchProgressApp() override { return 0; }
    std::uint32_t generalCompatibility(std::uint32_t& flags) override
    {
        flags = 0;
        return 0;
    }
    std::uint32_t preCheck(std::uint32_t, std::uint32_t, bool, std::uint32_t& verdict) override
    {
        verdict = 0;
        return 0;
    }
    std::uint32_t enableSafeStart() override { return 0; }
    zxp::platform::PowerSource powerSource() override { return zxp::platform::PowerSource::Mains; }
    bool touchInput() override { return false; }
    void openAddress(const QString&) override {}
};

// Takes the characters without the terminating zero, which would otherwise count as part of the
// password.
zxp::SecureBuffer secret(const char* s)
{
    return zxp::SecureBuffer(s, std::strlen(s));
}

// Delivers posted events and then handles what is pending, so that a window has caught up before
// the next step. It does not wait for work still running elsewhere; `wizardAt` repeats it for
// that.
void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The wizard on one of its pages, with what the earlier pages would have collected.
std::unique_ptr<QWidget> wizardAt(bool full, int page, bool canRestart = false)
{
    // Static, because the returned sheet goes on using both after this function has ended.
    static Users wizardUsers;
    static WizardMachine wizardMachine;
    WizardOptions options;
    options.disks = machine();
    options.canRestart = canRestart;
    // The user page hands this function to its keyboard check in place of its own test for the
    // active window, so the pictures do not depend on which window has the focus.
    options.isActive = [] { return false; };
    // Each folder counts as removable, so the saved path below needs no real stick.
    options.output.mediumOf = [](const std::filesystem::path&) { return zxp::platform::FolderMedium::Removable; };
    auto sheet = std::make_unique<CEncryptWizSheet>(full, wizardUsers, wizardMachine, options);
    WizardData& data = sheet->data();
    // Matches disk 0 of `machine()`: mask 0x3 has two bits set for its two volumes, and the letter
    // mask is 4 | 8 = 0xC for letters 2 and 3. Changing that disk means changing this line.
    data.selection = {.disk = 0, .mask = 0x3, .style = 1, .letterMask = (1u << 2) | (1u << 3)};
    data.adminPassword = secret("Xq9xC2mCl7Cl2cLi");
    data.savedPath = "/media/usb/adminpassword.htm";
    data.keyboardName = u"US";
    // The users have to be there before the pages are activated, since the user page fills its
    // list and decides about Next on activation.
    for (const char* name : {"kim", "jordan", "sam"})
        data.users.push_back({name, secret("pre-boot-password")});
    sheet->Create();
    settle();
    // Page 0 needs no switch; it is taken as the sheet stands after `Create`.
    if (page > 0) {
        sheet->SetActivePage(page);
        settle();
    }
    // The work page reports from a worker thread to this one, so waiting must keep handling
    // events; a plain blocking wait would hold those reports up. The loop pauses 5 ms a round and
    // gives up after 10 seconds, after which the picture shows the page as far as it got.
    if (page == 5) {
        QElapsedTimer clock;
        clock.start();
        while (sheet->workPage.running() && clock.elapsed() < 10000) {
            settle();
            QThread::msleep(5);
        }
        // Delivers reports that were queued just before the run ended.
        settle();
    }
    return sheet;
}

// Creates the window before giving it up as a plain `QWidget`, the type the gallery entries
// return. Ownership passes to the caller.
template <class D> std::unique_ptr<QWidget> created(std::unique_ptr<D> d)
{
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // No message box of the wizard's checks or keyboard check waits for an answer here.
    zxp::ui::ScriptedPrompts prompts;
    // Static objects can be used in the entry functions below without being captured. `output` is
    // a plain local, so the entry that needs it captures a copy.
    static Users users;
    static Service service;
    static Host host;
    static StartState state;
    RecordOutput output;
    output.mediumOf = [](const std::filesystem::path&) { return zxp::platform::FolderMedium::Removable; };
    output.printers = [] { return PrinterState{true, true, 1}; };
    // Each entry pairs a name with a function that builds the window, so filling this table
    // creates no window yet.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("sde-main"), [] { return created(std::make_unique<CFDEMainDlg>(host, state)); }},
        {QStringLiteral("sde-disk-management"),
         [] {
             auto d = std::make_unique<CManageDlg>(users, service, machine(), false, false);
             d->Create();
             auto* list = d->control<QTreeWidget>(CManageDlg::kList);
             // Selects the second row under the first disk, so that the picture shows the window
             // with a volume chosen. This relies on the first disk of `machine()` having at least
             // two volumes.
             list->setCurrentItem(list->topLevelItem(0)->child(1));
             // `release()` hands the window over to a pointer of the type the entry returns; `d`
             // no longer owns it.
             return std::unique_ptr<QWidget>(d.release());
         }},
        {QStringLiteral("sde-user-management"), [] { return created(std::make_unique<CUserMgnt>(users)); }},
        {QStringLiteral("sde-add-user"), [] { return created(std::make_unique<CNewUserDlg>(users, "admin")); }},
        {QStringLiteral("sde-admin-password"), [] { return created(std::make_unique<CAdminPasswordPopup>("admin")); }},
        {QStringLiteral("sde-change-admin-password"),
         [output] { return created(std::make_unique<CChangeAdminPwd>(users, output)); }},
        {QStringLiteral("sde-safe-start-failed"), [] { return created(std::make_unique<CFailStart>(OpenAddress{})); }},
        {QStringLiteral("sde-raid"), [] { return created(std::make_unique<CRaidMsg>(OpenAddress{})); }},
        {QStringLiteral("sde-wizard-disks"), [] { return wizardAt(true, 0); }},
        {QStringLiteral("sde-wizard-backup"), [] { return wizardAt(true, 1); }},
        {QStringLiteral("sde-wizard-admin"), [] { return wizardAt(true, 2); }},
        {QStringLiteral("sde-wizard-users"), [] { return wizardAt(true, 3); }},
        {QStringLiteral("sde-wizard-summary"), [] { return wizardAt(true, 4); }},
        {QStringLiteral("sde-wizard-work"), [] { return wizardAt(true, 5); }},
        {QStringLiteral("sde-safe-start"), [] { return wizardAt(false, 0, true); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
