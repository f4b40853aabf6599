#pragma once
// Helpers for tests that drive windows the way a user does.
//
//     whenModal([&](QWidget* box) { clickControl(box, IDOK); });
//     EXPECT_EQ(dlg.DoModal(), IDOK);
//
// whenModal waits (in the event loop) for the next modal window to come up and acts on it from
// inside that window's modal loop; no test waits on wall-clock time for the window to be done.
#include <QWidget>

#include <functional>

namespace zxp::ui::testing {

// Runs `action` on the next modal window that appears (one that is not already the active modal
// window now). If none appears within `timeoutMs` the action is dropped and `onTimeout` runs, so a
// test fails instead of hanging.
void whenModal(std::function<void(QWidget* modal)> action, std::function<void()> onTimeout = {}, int timeoutMs = 60000);

// Clicks the push button, check box or radio button with this control id below `root`, as the
// user would (only when it is enabled and not hidden); false when that was not possible.
bool clickControl(QWidget* root, int id);

} // namespace zxp::ui::testing
