// The four pre-boot password dialogs offscreen, each under its keyboard guard: where the focus is
// when the guard starts, where a tick puts it, and the icon of the warning about a layout the
// pre-boot loader lacks.
#include "enterprise/dialogs/ConfirmFdeStart.h"
#include "enterprise/dialogs/SsoDialogs.h"
#include "enterprise/dialogs/tests/FakeKeyboardLayouts.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace zxp::enterprise::dialogs {
namespace {

using testing::FakeLayouts;

// Sentinel for a tick that must leave the focus where the test put it, on Cancel.
constexpr int kUnchanged = -1;
// Sentinel for the focus being on the dialog window itself and on none of its controls.
constexpr int kTheDialog = 0;

// Turns every network password down. The single sign-on dialogs need a check to be built, but this
// test ends them without pressing OK.
NetworkPasswordCheck noCheck()
{
    return [](const NetworkAccount&, const SecureBuffer&) { return false; };
}

TEST(PreBootGuardFocus, EachDialogKeepsItsOwnFocusAndWarningRules)
{
    const struct
    {
        const char* what;
        std::function<std::unique_ptr<ui::Dialog>(FakeLayouts&)> make;
        int timer;
        // The control expected to have the focus once the guard has started, before any tick is
        // fired by hand.
        int first;
        // Where one tick must put the focus when the loader lacks the new layout, and below it
        // where the next tick must put it once a known layout is back.
        int afterUnsupported;
        int afterSupported;
        std::uint32_t icon;
    } cases[] = {
        {"adding a user", [](FakeLayouts& l) { return std::make_unique<CAddFDEUserDlg>(nullptr, &l); },
         KeyboardGuard::kAddUserTimer, CAddFDEUserDlg::Password, kUnchanged, kUnchanged, ui::MB_ICONWARNING},
        {"the full-disk start", [](FakeLayouts& l) { return std::make_unique<CConfirmFDEStart>(nullptr, &l); },
         KeyboardGuard::kConfirmTimer, CConfirmFDEStart::Password, kTheDialog, CConfirmFDEStart::Password,
         ui::MB_ICONWARNING},
        {"single sign-on with the pre-boot password",
         [](FakeLayouts& l) {
             // The callbacks only satisfy the constructor; no password is entered or confirmed
             // here.
             return std::make_unique<CSetSSOWithFDEPassword>(
                 noCheck(), [](std::uint8_t*) { return 0u; },
                 [](const QString&, const NetworkAccount&, const SecureBuffer&, const std::uint8_t*) { return 0u; },
                 nullptr, &l);
         },
         KeyboardGuard::kSsoPasswordTimer, CSetSSOWithFDEPassword::PreBootPassword, kTheDialog,
         CSetSSOWithFDEPassword::PreBootPassword, ui::MB_ICONWARNING},
        {"the single sign-on set-up",
         [](FakeLayouts& l) { return std::make_unique<CSSOSetupUserDlg>(noCheck(), nullptr, &l); },
         KeyboardGuard::kSsoSetupTimer, CSSOSetupUserDlg::NetworkUser, kTheDialog, CSSOSetupUserDlg::NetworkUser,
         ui::MB_ICONINFORMATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLayouts layouts;
        ui::ScriptedPrompts prompts;
        const std::unique_ptr<ui::Dialog> dlg = c.make(layouts);
        // Cancel serves as the parking place for the focus: all four dialogs have it, and it is
        // none of the controls the table expects, so a move by the guard can be told from no move.
        QWidget* cancel = ui::findControl(dlg.get(), ui::IDCANCEL);
        ASSERT_NE(cancel, nullptr);
        auto expected = [&](int id) -> QWidget* {
            return id == kUnchanged ? cancel : id == kTheDialog ? dlg.get() : ui::findControl(dlg.get(), id);
        };
        QWidget* first = nullptr;
        QWidget* afterUnsupported = nullptr;
        QWidget* afterSupported = nullptr;
        // focusWidget() gives the child that last took the focus within the window, so it can be
        // read even if the offscreen window is never activated. The results are kept in the outer
        // variables and compared after DoModal.
        ui::testing::whenModal([&](QWidget*) {
            QCoreApplication::processEvents(); // the guard's start
            first = dlg->focusWidget();
            // The user moved on to Cancel; then a layout the loader lacks, then one it has.
            cancel->setFocus();
            layouts.activeLayout = 0x40C;
            dlg->fireTimer(c.timer);
            afterUnsupported = dlg->focusWidget();
            // Parked again, so that the second reading cannot be a leftover of the first tick.
            cancel->setFocus();
            layouts.activeLayout = 0x409;
            dlg->fireTimer(c.timer);
            afterSupported = dlg->focusWidget();
            dlg->EndDialog(ui::IDCANCEL);
        });
        dlg->DoModal();
        EXPECT_EQ(first, ui::findControl(dlg.get(), c.first));
        EXPECT_EQ(afterUnsupported, expected(c.afterUnsupported));
        EXPECT_EQ(afterSupported, expected(c.afterSupported));
        // The start on 0x409 and the return to it must both stay silent, which leaves the change
        // to 0x40C as the only source of a box.
        ASSERT_EQ(prompts.shown().size(), 1u) << "one warning for the layout the loader lacks";
        EXPECT_EQ(prompts.shown()[0].icon(), c.icon);
    }
}

} // namespace
} // namespace zxp::enterprise::dialogs
