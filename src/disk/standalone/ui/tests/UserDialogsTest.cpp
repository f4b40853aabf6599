// The user management driven offscreen as an administrator drives it, over a fake service: the
// list and its slot count, removing and adding users through the administrator's password, and
// what a refused password shows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <cstring>

#include "base/ByteOrder.h"
#include "clients/keyboard/KeyboardLayouts.h"
#include "clients/keyboard/ZxpUkils.h"
#include "disk/standalone/ui/LibraryHost.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "frontend-api/keydialogs/InputLayouts.h"
#include "frontend-api/keydialogs/testing/QuietLayouts.h"
#include "platform/text/Text.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::sde {
namespace {

// One entry of the fake service's user table. The position in the vector is the slot number, and
// an empty name marks a free slot, so a removed user leaves a gap instead of shifting the users
// behind it.
struct FakeUser
{
    std::string name;
    // Decides how the entry is listed: 1 keeps it out of the list, 4 reads "Single sign-on user",
    // and 0 is an ordinary entry, as for superuser and bob.
    std::uint32_t kind = 0;
    // 0xFF is the plain case. With 0x11, a user of kind 0 is listed as "Managed user" instead of
    // "Normal user", as carol is.
    std::uint8_t mark = 0xFF;
};

// Copies the bytes by their length, not up to a terminator, so that passwords can be compared and
// written into the call log as ordinary strings.
std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An in-memory service behind the dialogs. The tests steer it through its public fields, and it
// keeps its state between calls, so a user added or removed through one call shows up in the next
// list that is read. Attempts to add, remove or change are logged as text in `calls` before the
// administrator's password is checked, so refused attempts can be seen there too.
class FakeCalls final : public SdeCalls
{
public:
    std::uint32_t userLimit(std::uint32_t& l) override
    {
        l = limit;
        return 0;
    }
    // Writes the list in the byte layout the dialog parses. The caller must bring a buffer already
    // large enough for the head and an entry per user, because nothing here resizes it.
    std::uint32_t userList(std::vector<std::uint8_t>& buffer) override
    {
        // A failure returns before anything is written, so the buffer holds neither tag nor limit
        // in that case.
        if (listResult != 0)
            return listResult;
        storeLe32(buffer.data(), kUserListTag);
        storeLe32(buffer.data() + 8, limit);
        for (std::size_t i = 0; i < users.size(); ++i) {
            std::uint8_t* e = buffer.data() + kUserListHead + i * kUserEntrySize;
            // A free slot is left as the caller's buffer had it. Its in-use word stays zero only
            // if the buffer came in zeroed.
            if (users[i].name.empty())
                continue;
            // Within an entry the in-use word is at 0, the name at 4, the kind at 32 and the mark
            // at 52. The name is copied without a terminator and has 28 bytes before it would run
            // into the kind.
            storeLe32(e, 1);
            std::memcpy(e + 4, users[i].name.data(), users[i].name.size());
            storeLe32(e + 32, users[i].kind);
            e[52] = users[i].mark;
        }
        return 0;
    }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) override
    {
        // Only the first byte is filled. Its bit 0x02 stands for a last login by the
        // administrator, which makes the dialog offer the password change.
        record[0] = hookFlags;
        return 0;
    }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        // Bytes 0 to 15 in order make every position recognisable, so the text shown for the GUID
        // reveals how its groups are ordered.
        for (std::size_t i = 0; i < guid.size(); ++i)
            guid[i] = static_cast<std::uint8_t>(i);
        return 0;
    }
    std::uint32_t addUser(const std::string& name, const SecureBuffer& password, const std::string& adminName,
                          const SecureBuffer& adminPassword) override
    {
        calls.push_back("add " + name + " " + text(password) + " by " + adminName + " " + text(adminPassword));
        // The refusal comes after the log entry and before the table is touched, so a wrong
        // password leaves a trace in `calls` but no user.
        if (text(adminPassword) != adminSecret)
            return 0xC0010005;
        // The new user takes the defaults, kind 0 and mark 0xFF, and goes behind the existing
        // entries. Gaps left by removals are not reused, and neither the limit nor a duplicate
        // name is checked.
        users.push_back({name});
        return 0;
    }
    std::uint32_t removeUser(const std::string& name, const std::string& adminName,
                             const SecureBuffer& adminPassword) override
    {
        calls.push_back("remove " + name + " by " + adminName + " " + text(adminPassword));
        if (text(adminPassword) != adminSecret)
            return 0xC0010005;
        // Clearing the name frees the slot while the other users keep theirs. A name that matches
        // nobody still returns 0.
        for (FakeUser& u : users)
            if (u.name == name)
                u.name.clear();
        return 0;
    }
    std::uint32_t changePassword(const std::string& name, const SecureBuffer& oldPassword,
                                 const SecureBuffer& newPassword) override
    {
        calls.push_back("change " + name + " " + text(oldPassword) + " to " + text(newPassword));
        // A wrong old password has a code of its own, 0xC0010008, unlike the 0xC0010005 of add and
        // remove. Success does not alter `adminSecret`.
        return text(oldPassword) == adminSecret ? 0 : 0xC0010008;
    }

    // The flags and the strength are fixed, so `policyTarget` alone decides whether a test meets
    // the policy. At its default of 0 the six-character "s3cret" is accepted although the strength
    // asks for 8; at 40 the five-character "short" is refused.
    void passphrasePolicy(std::uint32_t& target, std::uint32_t& flags, std::uint32_t& strength) override
    {
        target = policyTarget;
        flags = 0x01; // a minimum length
        strength = 8;
    }
    std::uint32_t passphraseMet(const SecureBuffer& password, std::uint32_t flags, std::uint32_t strength) override
    {
        // Returns the requirements that are met as a bit set, with 0 for a password that is too
        // short: "short" has 5 of the 8 characters and gives 0, "long enough" has 11 and passes.
        return password.size() >= strength ? (flags & kPolicyRequirements) : 0;
    }
    std::u16string policyHint(std::uint32_t met, std::uint32_t, std::uint32_t strength) override
    {
        // The met bits are spelled into the hint so that a test can tell from the balloon's text
        // which value the dialog handed over.
        return u"At least " + platform::toUtf16Lossy(std::to_string(strength)) + u" characters (met " +
               platform::toUtf16Lossy(std::to_string(met)) + u")";
    }
    std::uint32_t policyTarget = 0;

    std::uint32_t limit = 8;
    // Five slots are held but four users are listed, since "hidden" has kind 1. The status
    // therefore starts at 8 - 4 = 4 slots left.
    std::vector<FakeUser> users{{"superuser"}, {"hidden", 1}, {"bob"}, {"carol", 0, 0x11}, {"sso", 4}};
    // Any value other than 0 makes `userList` fail with that code.
    std::uint32_t listResult = 0;
    std::uint8_t hookFlags = 0;
    std::string adminSecret = "Adm1nPassw0rd";
    // One line per attempt, oldest first. The tests read the last entry for the exact arguments
    // and the size to prove that the service was not asked.
    std::vector<std::string> calls;
};

// The texts of one column from top to bottom, so a whole list can be compared in one expectation,
// order included.
QStringList column(QTreeWidget* list, int c)
{
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        texts << list->topLevelItem(i)->text(c);
    return texts;
}

void type(QWidget* root, int id, const QString& value)
{
    auto* edit = dynamic_cast<QLineEdit*>(ui::findControl(root, id));
    // A fatal assertion leaves just this helper, not the test that called it. The id is printed
    // because the caller's line is not part of the failure.
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(value);
}

// A front-end error report of `code` led by `leading`: the leading text, then the code's own text,
// and the code in the details.
void expectReport(const feapi::dialogs::ReportContent& report, const QString& leading, const char* code)
{
    EXPECT_TRUE(report.message.startsWith(leading + "\n\n")) << report.message.toStdString();
    // The 2 stands for the two line breaks after the leading text, so at least one more character
    // has to follow them.
    EXPECT_GT(report.message.size(), leading.size() + 2) << "the code's own text follows";
    EXPECT_TRUE(report.details.contains(code)) << report.details.toStdString();
    EXPECT_TRUE(report.caption.endsWith("Error")) << report.caption.toStdString();
}

// Answers the next administrator password popup with `password` (OK only once it was typed).
void answerPopup(const QString& password, bool* okWasOff = nullptr)
{
    // Must be arranged before the click that opens the popup, because that click comes back only
    // after the popup was answered. The flag behind `okWasOff` has to live until then.
    ui::testing::whenModal([password, okWasOff](QWidget* popup) {
        // Read before the password is typed, since typing is what enables OK.
        if (okWasOff != nullptr)
            *okWasOff = !ui::findControl(popup, ui::IDOK)->isEnabled();
        type(popup, CAdminPasswordPopup::kPassword, password);
        ui::testing::clickControl(popup, ui::IDOK);
    });
}

// The window carries the bundle's disk tool icon 133 at both title-bar sizes.
bool showsToolIcon(QWidget* window)
{
    const QIcon expected = ui::res::GraphicsAssets::instance().icon(133, ui::res::AssetLibrary::DiskTool);
    // Without this check a missing asset and a window without an icon would both yield empty
    // images and count as equal.
    if (expected.isNull() || window->windowIcon().isNull())
        return false;
    for (const QSize size : {QSize(16, 16), QSize(32, 32)}) {
        // The rendered pixels are compared, because QIcon offers no comparison of its own.
        if (window->windowIcon().pixmap(size).toImage() != expected.pixmap(size).toImage())
            return false;
    }
    return true;
}

// One fake serves three dialogs in turn, and what an earlier step changes stays in force for the
// later ones, so the order of the steps matters.
TEST(UserManagement, ListsTheUsersWithTheirKindsAndTheSlotsLeft)
{
    FakeCalls calls;
    CUserMgnt dlg(calls);
    ASSERT_TRUE(dlg.Create());
    auto* list = dlg.control<QTreeWidget>(CUserMgnt::kList);
    // The numbers count the rows shown, not the slots: bob sits in the third slot but is row 2,
    // because the hidden user before him is skipped.
    EXPECT_EQ(column(list, 0), (QStringList{"1", "2", "3", "4"}));
    EXPECT_EQ(column(list, 1), (QStringList{"superuser", "bob", "carol", "sso"}));
    EXPECT_EQ(column(list, 2), (QStringList{"Admin User", "Normal user", "Managed user", "Single sign-on user"}));
    EXPECT_EQ(dlg.itemText(CUserMgnt::kStatus), "4 user slots remain of 8 total");
    EXPECT_EQ(dlg.adminName(), "superuser");
    // From the bytes 00 to 0F: the first three groups are shown with their bytes reversed, the
    // last two in stored order.
    EXPECT_EQ(dlg.itemText(CUserMgnt::kWorkstationId), "03020100-0504-0706-0809-0A0B0C0D0E0F");
    EXPECT_FALSE(dlg.isItemShown(CUserMgnt::kChangeAdmin)) << "not after a login without the administrator";
    EXPECT_FALSE(dlg.control<QLabel>(CUserMgnt::kPicture)->pixmap().isNull()) << "the side picture";
    EXPECT_TRUE(showsToolIcon(&dlg)) << "the tool's own icon, big and small";

    // The administrator's row can never be removed.
    list->setCurrentItem(list->topLevelItem(0));
    EXPECT_FALSE(dlg.isItemEnabled(CUserMgnt::kRemove));
    list->setCurrentItem(list->topLevelItem(1));
    EXPECT_TRUE(dlg.isItemEnabled(CUserMgnt::kRemove));

    // The last slot, then none. A hidden user holds a slot without being counted as shown.
    calls.users.resize(8, FakeUser{"u"});
    dlg.FillUserList();
    EXPECT_EQ(dlg.itemText(CUserMgnt::kStatus), "1 user slot remains of 8 total");
    EXPECT_TRUE(dlg.isItemEnabled(CUserMgnt::kAdd));
    // Turning the hidden user into a normal one makes it the eighth row, which leaves 8 - 8 = 0
    // slots and switches Add off.
    calls.users[1].kind = 0;
    dlg.FillUserList();
    EXPECT_EQ(dlg.itemText(CUserMgnt::kStatus), "all 8 user slots in use");
    EXPECT_FALSE(dlg.isItemEnabled(CUserMgnt::kAdd));
    dlg.DestroyWindow();

    // After the administrator's own login, the password change is offered.
    calls.hookFlags = 0x02;
    CUserMgnt afterAdmin(calls);
    ASSERT_TRUE(afterAdmin.Create());
    EXPECT_TRUE(afterAdmin.isItemShown(CUserMgnt::kChangeAdmin));
    EXPECT_FALSE(afterAdmin.isItemShown(CUserMgnt::kChangeAdminNote));
    EXPECT_FALSE(afterAdmin.isItemShown(CUserMgnt::kManagedNote));
    afterAdmin.DestroyWindow();

    // On a managed workstation the enterprise server owns that password, whatever the last login.
    CUserMgnt managed(calls, nullptr, {}, true);
    ASSERT_TRUE(managed.Create());
    EXPECT_FALSE(managed.isItemShown(CUserMgnt::kChangeAdmin));
    EXPECT_FALSE(managed.isItemEnabled(CUserMgnt::kChangeAdmin));
    EXPECT_FALSE(managed.isItemShown(CUserMgnt::kChangeAdminNote));
    EXPECT_TRUE(managed.isItemShown(CUserMgnt::kManagedNote));
    EXPECT_TRUE(managed.itemText(CUserMgnt::kManagedNote).startsWith("This is a managed client"));
    managed.DestroyWindow();
}

TEST(UserManagement, RemovingAUserTakesTheAdministratorsPassword)
{
    FakeCalls calls;
    // Two recorders keep the outcomes apart: message boxes such as the success notice land in
    // `prompts`, failures reported with a code land in `reports`.
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports;
    CUserMgnt dlg(calls);
    ASSERT_TRUE(dlg.Create());
    auto* list = dlg.control<QTreeWidget>(CUserMgnt::kList);

    // A wrong password: the service's refusal is reported with its code and nothing changes.
    list->setCurrentItem(list->topLevelItem(1));
    answerPopup("wrong");
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CUserMgnt::kRemove));
    EXPECT_TRUE(prompts.shown().empty());
    ASSERT_EQ(reports.shown().size(), 1u);
    expectReport(reports.shown()[0], "User 'bob' could not be removed.", "0xC0010005");
    EXPECT_EQ(column(list, 1).size(), 4);

    prompts.clear();
    bool okWasOff = false;
    answerPopup("Adm1nPassw0rd", &okWasOff);
    // The row is not selected again: bob's selection has to survive the refused attempt for this
    // click to reach him.
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CUserMgnt::kRemove));
    EXPECT_TRUE(okWasOff) << "the popup's OK waits for a password";
    EXPECT_EQ(calls.calls.back(), "remove bob by superuser Adm1nPassw0rd");
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, "User 'bob' has been removed.");
    EXPECT_EQ(column(list, 1), (QStringList{"superuser", "carol", "sso"}));

    // A user an enterprise server manages is removed only after a warning; No keeps it.
    list->setCurrentItem(list->topLevelItem(1));
    prompts.clear();
    prompts.answer(ui::IDNO);
    // Refused attempts are logged as well, so an unchanged count proves that No stopped the
    // removal before the service was asked.
    const std::size_t before = calls.calls.size();
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CUserMgnt::kRemove));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONWARNING);
    EXPECT_EQ(calls.calls.size(), before);
    dlg.DestroyWindow();
}

using feapi::keys::testing::QuietLayouts;

TEST(UserManagement, ANewUserIsAddedUnderItsLowerCaseName)
{
    QuietLayouts layouts;
    FakeCalls calls;
    ui::ScriptedPrompts prompts;
    CUserMgnt dlg(calls);
    ASSERT_TRUE(dlg.Create());
    // Both flags start at the value that fails the test, so a dialog that never opened cannot pass
    // unnoticed.
    bool okBeforeMatch = true;
    bool picture = false;
    ui::testing::whenModal([&](QWidget* add) {
        picture = !dynamic_cast<QLabel*>(ui::findControl(add, CNewUserDlg::kPicture))->pixmap().isNull();
        type(add, CNewUserDlg::kUserName, "Bob2");
        type(add, CNewUserDlg::kPassword, "s3cret");
        // Differs from the password in the case of its last letter alone. The other fields are
        // filled before OK is read, so the mismatch is what keeps it off.
        type(add, CNewUserDlg::kConfirm, "s3creT");
        type(add, CNewUserDlg::kAdminPassword, "Adm1nPassw0rd");
        okBeforeMatch = ui::findControl(add, ui::IDOK)->isEnabled();
        type(add, CNewUserDlg::kConfirm, "s3cret");
        ui::testing::clickControl(add, ui::IDOK);
    });
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CUserMgnt::kAdd));
    EXPECT_TRUE(picture) << "the side picture";
    EXPECT_FALSE(okBeforeMatch) << "the confirmation must match, case and all";
    EXPECT_EQ(calls.calls.back(), "add bob2 s3cret by superuser Adm1nPassw0rd");
    EXPECT_TRUE(column(dlg.control<QTreeWidget>(CUserMgnt::kList), 1).contains("bob2"));
    dlg.DestroyWindow();

    // The icon is its own, not only the one a window inherits from its owner.
    CNewUserDlg alone(calls, "superuser");
    ASSERT_TRUE(alone.Create());
    EXPECT_TRUE(showsToolIcon(&alone)) << "the tool's own icon, big and small";
    alone.DestroyWindow();
}

// A layout the user added to the desktop while the tool runs, after the tool last looked at the
// session's layouts (here, a wizard run): the tool's user management looks again, so Add User takes
// the new layout instead of calling it unsupported and locking its fields.
TEST(UserManagement, TheToolsAddUserTakesALayoutAddedWhileItRuns)
{
    // The first look at the session happens while it has just "us". Switching to "de" after the
    // wizard run leaves that earlier look out of date when user management starts.
    keyboard::setSessionLayoutsForTesting(std::vector<keyboard::SessionLayout>{{"us", ""}});
    ZXPUKILS_Initialize();
    ZXPUKILS_Uninitialize();
    keyboard::setSessionLayoutsForTesting(std::vector<keyboard::SessionLayout>{{"de", ""}});
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports; // no service here: the list cannot be read
    QString layoutName;
    bool nameEnabled = false;
    ui::testing::whenModal([&](QWidget* manage) {
        // The inner handler is set up inside the outer one, before the click that opens Add User,
        // since that click does not return while the dialog is open.
        ui::testing::whenModal([&](QWidget* add) {
            QCoreApplication::sendPostedEvents(); // the check's start
            auto* dialog = dynamic_cast<ui::Dialog*>(add);
            layoutName = dialog->itemText(CNewUserDlg::kKeyboardName);
            nameEnabled = dialog->isItemEnabled(CNewUserDlg::kUserName);
            // Both dialogs have to be ended from their handlers, the inner one first; otherwise
            // `runUserManagement` would not come back.
            dialog->EndDialog(ui::IDCANCEL);
        });
        EXPECT_TRUE(ui::testing::clickControl(manage, CUserMgnt::kAdd));
        dynamic_cast<ui::Dialog*>(manage)->EndDialog(ui::IDCANCEL);
    });
    libraryHost().runUserManagement(nullptr);
    // Takes back the layouts set for this test, so that later tests in the same process do not see
    // "de".
    keyboard::setSessionLayoutsForTesting(std::nullopt);
    // The expected text is looked up, not written out. If the lookup has no name, the comparison
    // is made against "?" instead of reading an empty optional.
    EXPECT_EQ(layoutName, ui::qs(feapi::keys::keyboardLayoutDisplayName(0x0407).value_or(u"?")));
    EXPECT_TRUE(nameEnabled);
    EXPECT_TRUE(prompts.shown(ui::PromptKind::MessageBox).empty()) << "no layout was put in the user's place";
}

// A user an enterprise server manages is named in the warning; Yes goes on to the administrator's
// password and the removal.
TEST(UserManagement, AManagedUserIsRemovedAfterTheWarningIsAnsweredYes)
{
    FakeCalls calls;
    ui::ScriptedPrompts prompts;
    CUserMgnt dlg(calls);
    ASSERT_TRUE(dlg.Create());
    auto* list = dlg.control<QTreeWidget>(CUserMgnt::kList);
    // The hidden user has no row, so carol, in the fourth slot, is row 2. Checking this first
    // keeps the test from removing somebody else if the default users change.
    ASSERT_EQ(list->topLevelItem(2)->text(1), "carol");
    list->setCurrentItem(list->topLevelItem(2));
    // Both answers are laid out before the click: Yes for the warning, then the password for the
    // popup that follows it. The success notice comes last, which makes two message boxes in
    // total.
    prompts.answer(ui::IDYES);
    answerPopup("Adm1nPassw0rd");
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CUserMgnt::kRemove));
    const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, sdeText(226).arg("carol"));
    EXPECT_EQ(boxes[0].buttons(), ui::MB_YESNO);
    EXPECT_EQ(boxes[1].text, "User 'carol' has been removed.");
    EXPECT_EQ(calls.calls.back(), "remove carol by superuser Adm1nPassw0rd");
    EXPECT_FALSE(column(list, 1).contains("carol"));
    dlg.DestroyWindow();
}

// An add the service refuses is reported with the name and the code; the dialog stays open and
// nothing is added.
TEST(UserManagement, ARefusedAddIsReportedAndTheDialogStaysOpen)
{
    QuietLayouts layouts;
    FakeCalls calls;
    ui::ScriptedPrompts prompts;
    CUserMgnt dlg(calls);
    ASSERT_TRUE(dlg.Create());
    bool stayed = false;
    ui::testing::whenModal([&](QWidget* add) {
        type(add, CNewUserDlg::kUserName, "Dave");
        type(add, CNewUserDlg::kPassword, "s3cret");
        type(add, CNewUserDlg::kConfirm, "s3cret");
        type(add, CNewUserDlg::kAdminPassword, "wrong");
        ui::testing::clickControl(add, ui::IDOK);
        // Has to be read between OK and Cancel: after the refusal the dialog should still be up,
        // and the Cancel that follows closes it so that the click on Add can return.
        stayed = add->isVisible();
        ui::testing::clickControl(add, ui::IDCANCEL);
    });
    // Must exist before the click below, because the refusal is reported while that click is still
    // running.
    feapi::dialogs::ScriptedReports reports;
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CUserMgnt::kAdd));
    EXPECT_EQ(calls.calls.back(), "add dave s3cret by superuser wrong");
    EXPECT_TRUE(prompts.shown(ui::PromptKind::MessageBox).empty()) << "the front end's report, not a bare box";
    ASSERT_EQ(reports.shown().size(), 1u);
    expectReport(reports.shown()[0], sdeText(223).arg("dave"), "0xC0010005");
    EXPECT_TRUE(stayed);
    EXPECT_FALSE(column(dlg.control<QTreeWidget>(CUserMgnt::kList), 1).contains("dave"));
    EXPECT_TRUE(dlg.isItemEnabled(CUserMgnt::kAdd));
    dlg.DestroyWindow();
}

TEST(UserManagement, APasswordThePolicyRefusesKeepsTheDialogOpenWithTheHint)
{
    QuietLayouts layouts;
    FakeCalls calls;
    // A target other than 0 puts the fake's policy of at least 8 characters into effect.
    calls.policyTarget = 40;
    ui::ScriptedPrompts prompts;
    CUserMgnt dlg(calls);
    ASSERT_TRUE(dlg.Create());
    int added = 0;
    ui::testing::whenModal([&](QWidget* add) {
        auto* addDialog = dynamic_cast<ui::Dialog*>(add);
        type(add, CNewUserDlg::kUserName, "dana");
        type(add, CNewUserDlg::kPassword, "short");
        type(add, CNewUserDlg::kConfirm, "short");
        type(add, CNewUserDlg::kAdminPassword, "Adm1nPassw0rd");
        ui::testing::clickControl(add, ui::IDOK);
        // The end code stays at -1 until the dialog is ended, so this tells an open dialog from
        // one closed by OK or Cancel.
        EXPECT_EQ(addDialog->endCode(), -1) << "still open";
        EXPECT_TRUE(addDialog->itemText(CNewUserDlg::kPassword).isEmpty());
        // The refusal empties the password field, so the second attempt types the passwords anew.
        // The user name is kept from the first.
        type(add, CNewUserDlg::kPassword, "long enough");
        type(add, CNewUserDlg::kConfirm, "long enough");
        type(add, CNewUserDlg::kAdminPassword, "Adm1nPassw0rd");
        ui::testing::clickControl(add, ui::IDOK);
        // Fetched inside the handler, while the dialog is sure to exist.
        added = addDialog->endCode();
    });
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CUserMgnt::kAdd));
    const std::vector<ui::Prompt> balloons = prompts.shown(ui::PromptKind::Balloon);
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].text, "At least 8 characters (met 0)");
    EXPECT_EQ(balloons[0].style, ui::NIIF_ERROR);
    EXPECT_EQ(added, ui::IDOK);
    EXPECT_EQ(calls.calls.back(), "add dana long enough by superuser Adm1nPassw0rd");
    // Two clicks on OK but one "add " entry: the policy check stopped the first attempt before
    // `addUser`, which would have logged it.
    EXPECT_EQ(std::count_if(calls.calls.begin(), calls.calls.end(),
                            [](const std::string& c) { return c.rfind("add ", 0) == 0; }),
              1)
        << "the refused password never reached the service";
    dlg.DestroyWindow();
}

// The report says what was attempted in a sentence of its own; the list stays empty, its status is
// that of no users shown and Add stays offered.
TEST(UserManagement, AListTheServiceCannotGiveIsReported)
{
    FakeCalls calls;
    // Set before `Create`, which already reads the list, so the report is there as soon as the
    // dialog is up.
    calls.listResult = 0xE0000426;
    calls.limit = 254;
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports;
    CUserMgnt dlg(calls);
    ASSERT_TRUE(dlg.Create());
    EXPECT_TRUE(prompts.shown().empty());
    ASSERT_EQ(reports.shown().size(), 1u);
    expectReport(reports.shown()[0], "An error occurred attempting to retrieve the user list.", "0xE0000426");
    EXPECT_EQ(dlg.control<QTreeWidget>(CUserMgnt::kList)->topLevelItemCount(), 0);
    // The service's limit of 254 appears as a total of 127, where the limit of 8 in the other
    // tests appears unchanged. With no row listed, nothing is taken off, so 127 also remain.
    EXPECT_EQ(dlg.itemText(CUserMgnt::kStatus), "127 user slots remain of 127 total");
    EXPECT_TRUE(dlg.isItemEnabled(CUserMgnt::kAdd));
    dlg.DestroyWindow();
}

} // namespace
} // namespace zxp::sde
