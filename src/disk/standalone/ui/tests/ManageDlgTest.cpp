// Disk management over a fake service: which disks and volumes are listed under which group with
// which state, which button a selected row offers, and the conversions it asks for with the
// administrator's password.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTreeWidget>

#include <cstring>
#include <map>

#include "base/ByteOrder.h"
#include "disk/standalone/UserList.h"
#include "disk/standalone/ui/ManageDlg.h"
#include "disk/standalone/ui/SdeHost.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::sde {
namespace {

// Builds the string from pointer and length, so the bytes need no terminating zero. The fake
// service uses it to log a password and to judge it.
std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A user store with one entry. The dialog under test takes its administrator name from userList,
// so the two public fields decide what adminName() returns; the other calls succeed and do
// nothing.
class Users final : public SdeCalls
{
public:
    std::string admin = "superuser";
    // A non-zero value makes userList fail before it writes a byte. The conversion test uses this
    // to see the dialog fall back to the name "admin".
    std::uint32_t listResult = 0;
    std::uint32_t userLimit(std::uint32_t& l) override
    {
        l = 4;
        return 0;
    }
    std::uint32_t userList(std::vector<std::uint8_t>& buffer) override
    {
        if (listResult != 0)
            return listResult;
        // Written straight into the caller's buffer without resizing it, so the caller must have
        // sized it beforehand. The one entry starts at kUserListHead with the value 1, and its
        // name follows 4 bytes later without a terminator. The 4 stored at offset 8 equals the
        // limit userLimit reports.
        storeLe32(buffer.data(), kUserListTag);
        storeLe32(buffer.data() + 8, 4);
        storeLe32(buffer.data() + kUserListHead, 1);
        std::memcpy(buffer.data() + kUserListHead + 4, admin.data(), admin.size());
        return 0;
    }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>&) override { return 0; }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>&) override { return 0; }
    std::uint32_t addUser(const std::string&, const SecureBuffer&, const std::string&, const SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t removeUser(const std::string&, const std::string&, const SecureBuffer&) override { return 0; }
    std::uint32_t changePassword(const std::string&, const SecureBuffer&, const SecureBuffer&) override { return 0; }
};

// Answers status questions from maps keyed by disk number and logs the conversions. A disk missing
// from schemes counts as unencrypted: driveStatus, driveScheme and volumeStatus then return
// 0xC001001D.
class Service final : public ManageCalls
{
public:
    std::map<std::uint32_t, std::uint32_t> words;   // disk → encrypted partition bits
    std::map<std::uint32_t, std::uint32_t> schemes; // disks under full-disk encryption
    std::map<std::uint32_t, std::uint8_t> states;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>>
        volumeFlags; // disk, selector → A, B
    // Compared with the selector alone, whatever the disk, so a value used on two disks would fail
    // on both.
    std::uint32_t unreadableSelector = 0;
    // Holds encrypt, decrypt and progress calls in the order they came. Status questions are left
    // out, so tests can index from the end.
    std::vector<std::string> asked;
    std::uint32_t launchResult = 0;

    std::uint32_t driveStatus(std::uint32_t disk, std::uint32_t& word) override
    {
        // Asks count() first because operator[] would add an entry for an unknown disk. The word
        // is set even when the result is an error.
        word = words.count(disk) != 0 ? words[disk] : 0;
        return schemes.count(disk) != 0 ? 0 : 0xC001001D;
    }
    std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) override
    {
        if (schemes.count(disk) == 0)
            return 0xC001001D;
        scheme = schemes[disk];
        return 0;
    }
    std::uint32_t conversionState(std::uint32_t disk, std::uint8_t& state) override
    {
        if (states.count(disk) == 0)
            return 0xC0010009;
        state = states[disk];
        return 0;
    }
    std::uint32_t volumeStatus(std::uint32_t disk, std::uint32_t selector, std::uint32_t& a, std::uint32_t& b) override
    {
        // Decided before the scheme lookup, so this failure wins on an unencrypted disk too, and a
        // and b stay untouched.
        if (selector == unreadableSelector)
            return 0xC0010009;
        // operator[] creates a pair of zeros for a volume without an entry, which is how a plain
        // volume gets its clear flags.
        a = volumeFlags[{disk, selector}].first;
        b = volumeFlags[{disk, selector}].second;
        return schemes.count(disk) != 0 ? 0 : 0xC001001D;
    }
    std::uint32_t encrypt(std::uint32_t disk, std::uint32_t selector, std::uint32_t mode, const std::string& admin,
                          const SecureBuffer& password) override
    {
        // Logged before the password is judged, so a refused attempt leaves an entry too.
        asked.push_back("encrypt " + std::to_string(disk) + " " + std::to_string(selector) + " mode " +
                        std::to_string(mode) + " by " + admin + " " + text(password));
        // One password is accepted, "right"; anything else gives 0xC0010005, the code the tests
        // look for in the error report.
        return text(password) == "right" ? 0 : 0xC0010005;
    }
    std::uint32_t decrypt(std::uint32_t disk, std::uint32_t selector, std::uint32_t mode, const std::string& admin,
                          const SecureBuffer& password) override
    {
        asked.push_back("decrypt " + std::to_string(disk) + " " + std::to_string(selector) + " mode " +
                        std::to_string(mode) + " by " + admin + " " + text(password));
        return text(password) == "right" ? 0 : 0xC0010005;
    }
    std::uint32_t launchProgressApp() override
    {
        asked.push_back("progress");
        return launchResult;
    }
};

// The drive letter is a number counted from 0 for A: 2 is listed as "C:" and 10 as "K:". The
// selector is the partition's bit, so the fourth partition has 8 and the fifth 16.
VolumeSnapshot volume(std::uint32_t letter, const char* label, std::uint32_t selector, bool encryptable = true,
                      bool hasPartition = true)
{
    return {letter, label, letter * 1000, hasPartition, selector, encryptable};
}

// Disk 0: MBR, not yet encrypted. Disk 1: GPT under whole-disk encryption. Disk 2: GPT with twelve
// entries, partly encrypted. Disk 3: dynamic.
std::vector<DiskSnapshot> machine()
{
    // Disk 0 names Data before System to show that the rows get sorted. Swap (not encryptable) and
    // Lost (no partition) must drop out, as must the whole dynamic disk 3. On disk 2 Plain is left
    // out as well, since a partly encrypted disk lists its encrypted volume alone.
    return {
        {0,
         0,
         false,
         true,
         4,
         "QEMU HARDDISK",
         {volume(3, "Data", 2), volume(2, "System", 1), volume(5, "", 4), volume(6, "Swap", 8, false),
          volume(7, "Lost", 16, true, false)}},
        {1, 1, false, true, 2, "NVMe Disk", {volume(8, "Whole", 1)}},
        {2, 1, false, true, 12, "Wide GPT", {volume(9, "Plain", 1), volume(10, "Secret", 2)}},
        {3, 0, true, true, 1, "Dynamic", {volume(11, "Spanned", 1)}},
    };
}

// State for the disks of machine(). Disk 1 has state 1, shown as "Encrypting". On disk 2 the word
// 2 is the selector of Secret, which also gets volume flags. Disk 0 has no scheme and so reads as
// not encrypted, except that selector 4, its unnamed volume F:, cannot be read.
Service machineService()
{
    Service s;
    s.schemes[1] = 7;
    s.states[1] = 1;
    s.schemes[2] = 6;
    s.words[2] = 2;
    s.volumeFlags[{2, 2}] = {0x4, 0x1};
    s.unreadableSelector = 4;
    return s;
}

// Flattens the groups into one line per header and row, so a single comparison checks order,
// grouping and text, and a failure prints the whole list.
std::vector<std::string> describe(const std::vector<ManageGroup>& groups)
{
    std::vector<std::string> out;
    for (const ManageGroup& g : groups) {
        out.push_back(g.header.toStdString());
        for (const ManageRow& r : g.rows)
            out.push_back("  " + r.label.toStdString() + " | " + r.drive.toStdString() + " | " +
                          r.information.toStdString() + (r.encrypted ? " | encrypted" : ""));
    }
    return out;
}

TEST(DiskManagement, ListsEncryptableVolumesGroupedByDisk)
{
    Service service = machineService();
    const std::vector<std::string> expected{
        "Disk 0 (MBR) - QEMU HARDDISK",
        "  Whole Disk | - | Not Encrypted",
        "  System | C: | Not Encrypted",
        "  Data | D: | Not Encrypted",
        "  No Name | F: | Unavailable",
        "Disk 1 (GPT) - NVMe Disk",
        "  Whole Disk | - | Encrypting | encrypted",
        "Disk 2 (GPT) - Wide GPT",
        "  Secret | K: | Encrypted | encrypted",
    };
    EXPECT_EQ(describe(buildDiskRows(machine(), service)), expected);

    // The whole-disk state cannot be read: "Unavailable", still one row.
    service.states.erase(1);
    const std::vector<ManageGroup> groups = buildDiskRows(machine(), service);
    // Stops the test before groups[1] is read if the disk has vanished from the list.
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(groups[1].rows.at(0).information, sdeText(245));
}

TEST(DiskManagement, ModesAndStateTexts)
{
    // The first argument is 0 for MBR and 1 for GPT, the second tells a whole disk from a single
    // volume. The conversion tests below meet three of the four: 1 for an MBR volume, 7 for a
    // whole GPT disk, 6 for a GPT volume.
    EXPECT_EQ(conversionMode(0, true), 0u);
    EXPECT_EQ(conversionMode(0, false), 1u);
    EXPECT_EQ(conversionMode(1, true), 7u);
    EXPECT_EQ(conversionMode(1, false), 6u);
    const char* texts[] = {"",           "Encrypting",  "Decrypting", "Encrypted", "Not Encrypted",
                           "Encrypting", "Interrupted", "Paused",     ""};
    // Runs one past each end of the named states: 0 and 8 must give an empty text. States 1 and 5
    // share "Encrypting".
    for (std::uint32_t s = 0; s < 9; ++s)
        EXPECT_EQ(conversionStateText(s).toStdString(), texts[s]) << s;
}

// Returns the first match across the groups, or null. "Whole Disk" appears under disk 0 and disk
// 1, so this finds disk 0's row; the other has to be reached by its group.
QTreeWidgetItem* rowLabelled(QTreeWidget* list, const QString& label)
{
    for (int g = 0; g < list->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = list->topLevelItem(g);
        for (int r = 0; r < group->childCount(); ++r)
            if (group->child(r)->text(0) == label)
                return group->child(r);
    }
    return nullptr;
}

// Has to be called before the click that opens the popup, because that click does not return until
// the popup is closed. The password is captured by value since the handler runs after this
// function has returned.
void answerPopup(const QString& password)
{
    ui::testing::whenModal([password](QWidget* popup) {
        dynamic_cast<QLineEdit*>(ui::findControl(popup, CAdminPasswordPopup::kPassword))->setText(password);
        ui::testing::clickControl(popup, ui::IDOK);
    });
}

TEST(DiskManagement, TheSelectedRowOffersOneButton)
{
    struct Case
    {
        const char* what;
        bool converting;
        bool managed;
        const char* label;
        bool encryptShown, encryptOn, decryptShown, decryptOn;
    };
    // During a conversion Decrypt is shown but disabled, even for a plain volume. On a managed
    // machine neither button is shown, and the heading changes as well.
    const Case cases[] = {
        {"plain volume", false, false, "System", true, true, false, false},
        {"encrypted volume", false, false, "Secret", false, false, true, true},
        {"while converting", true, false, "System", false, false, true, false},
        {"while converting, encrypted", true, false, "Secret", false, false, true, false},
        {"managed", false, true, "Secret", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Users users;
        Service service = machineService();
        CManageDlg dlg(users, service, machine(), c.converting, c.managed);
        ASSERT_TRUE(dlg.Create());
        auto* list = dlg.control<QTreeWidget>(CManageDlg::kList);
        // Three groups for four disks: the dynamic one is not offered.
        ASSERT_EQ(list->topLevelItemCount(), 3);
        EXPECT_EQ(list->topLevelItem(0)->text(0), "Disk 0 (MBR) - QEMU HARDDISK");
        QTreeWidgetItem* row = rowLabelled(list, c.label);
        ASSERT_NE(row, nullptr);
        list->setCurrentItem(row);
        EXPECT_EQ(dlg.isItemShown(CManageDlg::kEncrypt), c.encryptShown);
        EXPECT_EQ(dlg.isItemEnabled(CManageDlg::kEncrypt), c.encryptOn);
        EXPECT_EQ(dlg.isItemShown(CManageDlg::kDecrypt), c.decryptShown);
        EXPECT_EQ(dlg.isItemEnabled(CManageDlg::kDecrypt), c.decryptOn);
        if (c.managed) {
            EXPECT_EQ(dlg.itemText(CManageDlg::kHeading), sdeText(297));
        }
        dlg.DestroyWindow();
    }
}

TEST(DiskManagement, ConversionsTakeTheAdministratorsPassword)
{
    Users users;
    Service service = machineService();
    // Message boxes and error reports are recorded separately, so each check can say through which
    // of the two a message came.
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports;
    {
        CManageDlg dlg(users, service, machine(), false, false);
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.adminName(), "superuser");
        auto* list = dlg.control<QTreeWidget>(CManageDlg::kList);
        list->setCurrentItem(rowLabelled(list, "Data"));
        answerPopup("wrong");
        ASSERT_TRUE(ui::testing::clickControl(&dlg, CManageDlg::kEncrypt));
        EXPECT_TRUE(prompts.shown().empty());
        ASSERT_EQ(reports.shown().size(), 1u);
        EXPECT_TRUE(reports.shown()[0].message.startsWith(sdeText(239) + "\n\n"));
        EXPECT_TRUE(reports.shown()[0].details.contains("0xC0010005"));
        // -1 is the end code of a dialog that has not ended.
        EXPECT_EQ(dlg.endCode(), -1) << "the dialog stays";

        answerPopup("right");
        ASSERT_TRUE(ui::testing::clickControl(&dlg, CManageDlg::kEncrypt));
        EXPECT_EQ(service.asked.back(), "progress");
        // The log now holds the refused attempt, the accepted one and "progress", so the accepted
        // one is second from the end. Data is selector 2 on MBR disk 0, hence mode 1.
        EXPECT_EQ(service.asked.at(service.asked.size() - 2), "encrypt 0 2 mode 1 by superuser right");
        EXPECT_EQ(dlg.endCode(), ui::IDOK);
        dlg.DestroyWindow();
    }
    {
        // A whole GPT disk decrypts with every partition's bit; the main dialog closes after it.
        users.listResult = 0xC0010009;
        // The progress indicator fails to start with 2. That must show one message naming the
        // number, yet the dialog still ends with kDecryptionStarted, because the decryption itself
        // was accepted.
        service.launchResult = 2;
        prompts.clear();
        CManageDlg dlg(users, service, machine(), false, false);
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.adminName(), "admin");
        auto* list = dlg.control<QTreeWidget>(CManageDlg::kList);
        // Taken by position, because a search for "Whole Disk" would stop at disk 0.
        list->setCurrentItem(list->topLevelItem(1)->child(0));
        answerPopup("right");
        ASSERT_TRUE(ui::testing::clickControl(&dlg, CManageDlg::kDecrypt));
        // 4294967295 is 0xFFFFFFFF, all 32 partition bits set.
        EXPECT_EQ(service.asked.at(service.asked.size() - 2), "decrypt 1 4294967295 mode 7 by admin right");
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text, sdeText(198).arg(2));
        EXPECT_EQ(dlg.endCode(), kDecryptionStarted);
        dlg.DestroyWindow();
    }
}

// A decryption the service refuses is reported with its code; nothing else starts and the dialog
// stays for another try.
TEST(DiskManagement, ARefusedDecryptionIsReportedAndTheDialogStays)
{
    Users users;
    Service service = machineService();
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports;
    CManageDlg dlg(users, service, machine(), false, false);
    ASSERT_TRUE(dlg.Create());
    auto* list = dlg.control<QTreeWidget>(CManageDlg::kList);
    list->setCurrentItem(rowLabelled(list, "Secret"));
    ASSERT_TRUE(dlg.isItemEnabled(CManageDlg::kDecrypt));
    answerPopup("wrong");
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CManageDlg::kDecrypt));
    // Comparing the complete log shows that the refused request was the sole call and that the
    // progress indicator was not started after it.
    EXPECT_EQ(service.asked, std::vector<std::string>{"decrypt 2 2 mode 6 by superuser wrong"});
    EXPECT_TRUE(prompts.shown(ui::PromptKind::MessageBox).empty());
    // The front end's report: the text, then the code's own text, and the code in its details.
    ASSERT_EQ(reports.shown().size(), 1u);
    const feapi::dialogs::ReportContent& report = reports.shown()[0];
    EXPECT_TRUE(report.message.startsWith(sdeText(240) + QStringLiteral("\n\n"))) << report.message.toStdString();
    EXPECT_TRUE(report.details.contains(QStringLiteral("(Error 0xC0010005"))) << report.details.toStdString();
    EXPECT_EQ(report.icon, ui::IDI_ERROR);
    EXPECT_EQ(dlg.endCode(), -1);
    dlg.DestroyWindow();
}

} // namespace
} // namespace zxp::sde
