/*
 * Checks the tray's menu as a model and as the desktop shows it. buildTrayMenu turns a MenuInputs
 * into a list of MenuItem, which describe flattens into text; HiddenDialog fills a QMenu from its
 * own inputs, and compareMenu walks that menu beside the model. The double click is tested the
 * same way, first as a plain choice and then through the dialog. A new dialog is busy until pump
 * has run its start-up work, so the tests pump before they use the menu, and pump again before
 * they look for a command's effect in the fake's record of calls.
 */
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayMenu.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "desktop/tray/tests/TrayTestSupport.h"
#include "platform/registry/RegistryKey.h"
#include "ui/QtText.h"

#include <QMenu>
#include <QPixmap>

#include <gtest/gtest.h>

namespace zxp::tray {
namespace {

using testing::FakeTrayCalls;
using testing::makeDialog;
using testing::pump;
using testing::TestSeams;

// The menu as one line per item: "-" a separator, "[x]" disabled, "Popup>(...)" a popup's items.
std::string describe(const std::vector<MenuItem>& items)
{
    std::string out;
    for (const MenuItem& m : items) {
        // The comma goes before each item but the first, separators included, so a group break
        // reads ", -, ".
        if (!out.empty())
            out += ", ";
        if (m.kind == MenuItem::Kind::Separator) {
            out += "-";
            continue;
        }
        // An item's own text wins over its text id, so the help desk's wording shows as it was
        // given.
        std::string text = ui::qs(m.text.empty() ? trayString(m.textId) : m.text).toStdString();
        // The brackets close before a popup's items are added, so a greyed popup can hold items
        // that are not greyed: [Virtual Disks]>(ZxpVDMan).
        if (!m.enabled)
            text = "[" + text + "]";
        out += text;
        // A popup without items still shows its parentheses, as in [Virtual Disks]>() when logged
        // out.
        if (m.kind == MenuItem::Kind::Popup)
            out += ">(" + describe(m.items) + ")";
    }
    return out;
}

// The state the rows of the menu table start from: logged in, password change allowed, and the
// other inputs at their defaults.
MenuInputs loggedIn()
{
    MenuInputs in;
    in.loggedIn = true;
    in.canChangePassword = true;
    // An optional: rows that reset it lose the help desk item altogether.
    in.helpDeskText = u"";
    return in;
}

TEST(TrayMenuTest, TheMenuFollowsStateAndPolicy)
{
    struct Case
    {
        const char* name;
        // Changes a fresh copy of loggedIn(), so a row names only what differs from it. The commas
        // inside the lambdas merely chain assignments.
        std::function<void(MenuInputs&)> change;
        // Written in the notation of describe. A changed text, order or greyed state in
        // buildTrayMenu shows up here, so the rows have to follow a wanted change.
        std::string expected;
    } cases[] = {
        {"logged in, unmanaged", [](MenuInputs&) {},
         "About Zentrox+, Help Desk, Help, -, Settings, Change Password, -, Key Manager, Key Transfer, Backup "
         "Key-File, "
         "-, Full Disk Encryption>(Full Disk Encryption), [Virtual Disks]>(ZxpVDMan), Text Encryption>(Open, -, "
         "[Encrypt Clipboard], [Decrypt Clipboard], [Clear Clipboard]), Removable Media>(Removable Media Encryption), "
         "-, Logout, Exit"},
        {"minimal menu", [](MenuInputs& in) { in.policy = kPolicyMinimalMenu; }, "About Zentrox+, -, Logout, Exit"},
        {"minimal menu, managed, logged out",
         [](MenuInputs& in) { in.policy = kPolicyMinimalMenu, in.managed = true, in.loggedIn = false; },
         "About Zentrox+, -, Enterprise Sync, Login..., Exit"},
        {"no settings, password change allowed",
         [](MenuInputs& in) {
             // Whole groups disappear here: the remote state takes the full-disk and removable
             // media popups, the hot-key policy the text encryption one. A separator goes with its
             // group, so two of them do not meet. Change Password stays although Settings is
             // forbidden.
             in.policy = kPolicyNoSettings | kPolicyNoKeyManager | kPolicyNoHotKeys, in.remote = true,
             in.helpDeskText.reset(), in.keyTransferUiDisabled = true, in.offline = true;
         },
         "About Zentrox+, Help, -, Change Password, -, [Virtual Disks]>(ZxpVDMan), -, Logout, Exit"},
        {"the help desk's own text",
         [](MenuInputs& in) {
             // The password change has its own input: Settings stays while Change Password goes.
             in.helpDeskText = u"Call IT on 4711", in.policy = kPolicyNoHotKeys, in.remote = true;
             in.canChangePassword = false;
         },
         "About Zentrox+, Call IT on 4711, Help, -, Settings, -, Key Manager, Key Transfer, Backup Key-File, -, "
         "[Virtual Disks]>(ZxpVDMan), -, Logout, Exit"},
        {"logged out, unmanaged",
         [](MenuInputs& in) { in.loggedIn = false, in.canChangePassword = false, in.helpDeskText.reset(); },
         "About Zentrox+, Help, -, Settings, -, [Key Manager], [Key Transfer], Key-File Utility, -, "
         "[Full Disk Encryption]>([Full Disk Encryption]), [Virtual Disks]>(), Removable Media>(Removable Media "
         "Encryption), -, Login..., Exit"},
        {"recovery and installed full-disk encryption, suspended removable policy",
         [](MenuInputs& in) {
             // Managed machines lose Key Transfer and Backup Key-File and gain Enterprise Sync.
             // The suspended policy offers Re-enable Policy, where the next row, not suspended,
             // offers Temporarily Suspend Policy.
             in.fdeInstalled = true, in.fdeRecovery = true, in.rmeOpen = true, in.rmeSuspended = true;
             in.canEncryptRme = true, in.policy = kPolicyNoHotKeys | kPolicyNoVdManager, in.managed = true;
             in.helpDeskText.reset();
         },
         "About Zentrox+, Help, -, Settings, Change Password, -, Key Manager, -, Full Disk Encryption>(Disk "
         "Encryption Status, Recovery, Change Full Disk Password), Removable Media>(Removable Media Encryption, "
         "Optical Media Encryption, -, Re-enable Policy), -, Enterprise Sync, Logout, Exit"},
        {"status menu hidden on a managed machine without full-disk encryption",
         [](MenuInputs& in) {
             in.managed = true, in.fdeStatusMenuHidden = true, in.policy = kPolicyNoHotKeys | kPolicyNoVdManager;
             in.canSuspendRme = true, in.helpDeskText.reset();
         },
         "About Zentrox+, Help, -, Settings, Change Password, -, Key Manager, -, Removable Media>(Removable Media "
         "Encryption, -, Temporarily Suspend Policy), -, Enterprise Sync, Logout, Exit"},
        {"logout held by another program, clipboard with text",
         [](MenuInputs& in) {
             // A held logout greys Logout instead of removing it and leaves Exit usable. Text on
             // the clipboard enables its three commands, which are greyed in the first row.
             in.logoutBlocked = true, in.clipboardHasText = true, in.remote = true, in.helpDeskText.reset();
             in.canChangePassword = false;
         },
         "About Zentrox+, Help, -, Settings, -, Key Manager, Key Transfer, Backup Key-File, -, [Virtual "
         "Disks]>(ZxpVDMan), Text Encryption>(Open, -, Encrypt Clipboard, Decrypt Clipboard, Clear Clipboard), -, "
         "[Logout], Exit"},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that one row's changes do not reach the next.
        MenuInputs in = loggedIn();
        c.change(in);
        EXPECT_EQ(describe(buildTrayMenu(in)), c.expected) << c.name;
    }
}

TEST(TrayMenuTest, RecoveryHasNoIcon)
{
    MenuInputs in = loggedIn();
    in.fdeRecovery = true;
    // Counted, because the checks inside the loop would pass unseen if the item were not in the
    // menu at all.
    int found = 0;
    // The item sits inside a popup, so the search goes exactly one level down.
    for (const MenuItem& m : buildTrayMenu(in))
        for (const MenuItem& sub : m.items)
            if (sub.command == cmd::Recovery) {
                ++found;
                // The item keeps a slot number of its own, but the slot leads to icon id 0, which
                // compareMenu takes as no icon.
                EXPECT_EQ(sub.iconSlot, 21);
                EXPECT_EQ(menuIconId(sub.iconSlot), 0u);
            }
    EXPECT_EQ(found, 1) << "the Recovery item is built once";
}

// The colour FakeTrayCalls::loadIcon paints an icon of the bundle with; -1 for no icon.
int iconMark(const QIcon& icon)
{
    if (icon.isNull())
        return -1;
    // One pixel is enough, as its red value alone carries the mark. That value lies between 0 and
    // 255, so it cannot be mistaken for the -1 of a missing icon.
    return qRed(icon.pixmap(16, 16).toImage().pixel(0, 0));
}

// Compares a built desktop menu with its model item by item; each difference as one line.
void compareMenu(const QMenu& menu, const std::vector<MenuItem>& model, const std::string& path,
                 std::vector<std::string>& differences)
{
    const QList<QAction*> actions = menu.actions();
    // Checked first, since the loop uses one index for both lists: with fewer actions than model
    // items it would read past the end, and after a missing entry all later ones would be reported
    // too.
    if (actions.size() != static_cast<qsizetype>(model.size())) {
        differences.push_back(path + ": " + std::to_string(actions.size()) + " entries, the model has " +
                              std::to_string(model.size()));
        return;
    }
    for (std::size_t i = 0; i < model.size(); ++i) {
        const MenuItem& item = model[i];
        const QAction* action = actions[static_cast<qsizetype>(i)];
        // Grows with the depth: the third item of a popup P that is sixth in the menu is reported
        // as "menu/5 P/2", followed by its text.
        const std::string at = path + "/" + std::to_string(i);
        if (item.kind == MenuItem::Kind::Separator) {
            if (!action->isSeparator())
                differences.push_back(at + ": a separator expected, found " + action->text().toStdString());
            // A separator has no text, icon or command worth comparing.
            continue;
        }
        // The same choice between own text and text id as in describe.
        const QString text = ui::qs(item.text.empty() ? trayString(item.textId) : item.text);
        const std::string name = at + " " + text.toStdString();
        if (action->isSeparator() || action->text() != text)
            differences.push_back(name + ": found " +
                                  (action->isSeparator() ? "a separator" : action->text().toStdString()));
        if (action->isEnabled() != item.enabled)
            differences.push_back(name + ": enabled " + std::to_string(action->isEnabled()));
        const std::uint32_t iconId = menuIconId(item.iconSlot);
        // Only the low byte fits into the red value, so an id of 0x0142 is expected as 66. Two ids
        // that share their low byte look alike to this check.
        const int expectedMark = iconId == 0 ? -1 : static_cast<int>(iconId & 0xFF);
        if (iconMark(action->icon()) != expectedMark)
            differences.push_back(name + ": icon " + std::to_string(iconMark(action->icon())) + ", expected " +
                                  std::to_string(expectedMark));
        if (item.kind == MenuItem::Kind::Popup) {
            if (action->menu() == nullptr)
                differences.push_back(name + ": no popup");
            else
                compareMenu(*action->menu(), item.items, name, differences);
        } else if (action->menu() != nullptr || action->data().toInt() != item.command) {
            // Also reached when a plain item has a popup it should not have; the command printed
            // may then be the right one.
            differences.push_back(name + ": command " + std::to_string(action->data().toInt()));
        }
    }
}

TEST(TrayMenuTest, TheDesktopMenuIsTheModelWithItsIconsSeparatorsAndGreyedItems)
{
    struct Case
    {
        const char* name;
        // Serial 0 starts the dialog logged out.
        std::uint32_t serial;
        // Sets the fake's answers before the dialog exists, so the state passes through the
        // dialog's own gathering of inputs and not straight into a MenuInputs.
        std::function<void(FakeTrayCalls&)> change;
    } cases[] = {
        {"logged in", 0x1234, [](FakeTrayCalls&) {}},
        {"logged out", 0, [](FakeTrayCalls&) {}},
        {"full-disk encryption with recovery, removable policy suspended", 0x1234,
         [](FakeTrayCalls& c) {
             c.fdeInstalled = true, c.fdeRecovery = true, c.rmeCanEncrypt = true, c.rmeIsOpen = true;
             c.rmeIsSuspended = true, c.enterprise = true;
         }},
        {"clipboard text, logout held", 0x1234,
         [](FakeTrayCalls& c) { c.clipboardText = true, c.logoutBlocked = 0xC01C0006; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrayCalls calls;
        c.change(calls);
        TestSeams seams;
        auto dialog = makeDialog(calls, seams, c.serial);
        pump();
        // While the dialog is busy rebuildMenu gives no menu, and there would be nothing to
        // compare.
        ASSERT_FALSE(dialog->busy());
        dialog->rebuildMenu();
        // Asked for again after the rebuild. The fake's answers have not changed in between, so
        // the model here describes the same state as the menu.
        const auto in = dialog->menuInputs();
        ASSERT_TRUE(in.has_value());
        const std::vector<MenuItem> model = buildTrayMenu(*in);
        // An empty model would match an empty menu and prove nothing.
        ASSERT_GT(model.size(), 3u);
        QMenu* menu = dialog->trayMenu();
        ASSERT_NE(menu, nullptr);
        // Collected and checked once, so a failing row lists all its differences together.
        std::vector<std::string> differences;
        compareMenu(*menu, model, "menu", differences);
        EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);
        // The model's shape shows on the desktop: some greyed items, separators and icons at least.
        int separators = 0, greyed = 0, icons = 0;
        // A std::function, because the lambda calls itself for popups and cannot do so through an
        // auto variable.
        std::function<void(const QMenu&)> count = [&](const QMenu& m) {
            for (const QAction* a : m.actions()) {
                separators += a->isSeparator() ? 1 : 0;
                // Separators are left out, so a disabled one does not count as a greyed item.
                greyed += !a->isSeparator() && !a->isEnabled() ? 1 : 0;
                icons += a->icon().isNull() ? 0 : 1;
                if (a->menu() != nullptr)
                    count(*a->menu());
            }
        };
        count(*menu);
        // Lower bounds that fit each row; the exact entries have been compared above.
        EXPECT_GE(separators, 2);
        EXPECT_GE(icons, 3);
        if (c.serial == 0) {
            // Logged out, at least Key Manager and Key Transfer are greyed. The other rows are not
            // held to a number.
            EXPECT_GE(greyed, 2);
        }
    }
}

TEST(TrayMenuTest, TheDoubleClickActionByLoginAndPolicy)
{
    using K = DoubleClickChoice::Kind;
    struct Case
    {
        std::uint32_t action;
        bool loggedIn;
        bool managed;
        std::uint32_t policy;
        // An empty choice means that the double click does nothing. Action 0 gives the Logout
        // command in either login state, while 1 and 2 lead to the login path when logged out.
        // Policy comes before login: with Settings forbidden, action 2 does nothing even when
        // logged out.
        DoubleClickChoice expected;
    } cases[] = {
        {0, true, false, 0, {K::Command, cmd::Logout}},
        {0, false, false, 0, {K::Command, cmd::Logout}},
        {1, true, false, 0, {K::Command, cmd::Logout}},
        {1, false, false, 0, {K::LoginPath, 0}},
        {2, true, false, 0, {K::Command, cmd::Settings}},
        {2, false, false, 0, {K::LoginPath, 0}},
        {2, true, false, kPolicyNoSettings, {}},
        {2, false, false, kPolicyNoSettings, {}},
        {3, true, false, 0, {K::Command, cmd::KeyManager}},
        {3, true, false, kPolicyNoKeyManager, {}},
        {4, true, false, 0, {K::Command, cmd::KeyTransfer}},
        {4, false, true, 0, {}},
        {5, true, false, 0, {}},
        {6, false, false, 0, {K::VdManager, 0}},
        {7, true, false, 0, {}},
        {99, false, false, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseDoubleClick(c.action, c.loggedIn, c.managed, c.policy), c.expected)
            << "action " << c.action << " logged in " << c.loggedIn;
}

TEST(TrayMenuTest, TheDesktopMenuCarriesTheModelAndItsCommandsReachTheWindow)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0x1234);
    pump();
    ASSERT_FALSE(dialog->busy());
    dialog->rebuildMenu();
    QMenu* menu = dialog->trayMenu();
    ASSERT_NE(menu, nullptr);
    // Found by its shown text, and among the top entries only; popups are not searched.
    QAction* logout = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Logout"))
            logout = action;
    ASSERT_NE(logout, nullptr);
    EXPECT_TRUE(logout->isEnabled());
    logout->trigger();
    EXPECT_FALSE(calls.called("logout 4660")); // after the menu has closed, on the window's loop
    pump();
    EXPECT_TRUE(calls.called("logout 4660"));

    // No policy word: no menu at all; busy: none either.
    calls.policyStatus = 0xC01C0001;
    // The check below uses the pointer taken earlier, so rebuildMenu has to empty the same QMenu,
    // not put another in its place.
    dialog->rebuildMenu();
    EXPECT_TRUE(menu->isEmpty());
}

TEST(TrayMenuTest, DoubleClickRunsTheChosenActionButNotWhileBusy)
{
    FakeTrayCalls calls;
    // Action 6 works without a login, so the first call can fail to act only because the dialog is
    // busy.
    calls.dblClickAction = 6;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    dialog->OnDoubleClickAction(); // still busy from its start
    EXPECT_FALSE(calls.called("runVdMan 0"));
    pump();
    dialog->OnDoubleClickAction();
    EXPECT_TRUE(calls.called("runVdMan 0"));

    // The login path: key-file first, then the Login command.
    calls.dblClickAction = 1;
    // Clears the record, so the calls checked below come from the second action alone.
    calls.calls.clear();
    dialog->OnDoubleClickAction();
    // The login path finishes on the event loop, so its calls are looked for only after this.
    pump();
    EXPECT_TRUE(calls.called("importUserSettings"));
    EXPECT_TRUE(calls.called("login"));
}

TEST(TrayMenuTest, ASecondStartWhileLoggedOutRunsTheLoginPath)
{
    FakeTrayCalls calls;
    calls.presentSerial = 0x1234;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    pump();
    // Drops what start-up recorded, so the login found below comes from OnShowRunning.
    calls.calls.clear();
    dialog->OnShowRunning();
    pump();
    EXPECT_TRUE(calls.called("login"));
}

} // namespace
} // namespace zxp::tray
