#pragma once
// Helpers for tests that drive windows the way a user does.
//
//     whenModal([&](QWidget* box) { clickControl(box, IDOK); });
//     EXPECT_EQ(dlg.DoModal(), IDOK);
//
// whenModal waits (in the event loop) for the next modal window to come up and acts on it from
// inside that window's modal loop; no test waits on wall-clock time for the window to be done.
#include <QWidget>

class QLabel;

#include <functional>

namespace zxp::ui::testing {

// Runs `action` on the next modal window that appears (one that is not already the active modal
// window now). If none appears within `timeoutMs` the action is dropped and `onTimeout` runs, so a
// test fails instead of hanging.
void whenModal(std::function<void(QWidget* modal)> action, std::function<void()> onTimeout = {}, int timeoutMs = 60000);

// Clicks the push button, check box or radio button with this control id below `root`, as the
// user would (only when it is enabled and not hidden); false when that was not possible.
bool clickControl(QWidget* root, int id);

// The Alt+letter keys that more than one shown button or label below `root` claims, each as
// "x: first text | second text"; empty when every mnemonic is unique.
QStringList mnemonicClashes(QWidget* root);
// The shown button or label below `root` whose mnemonic is `letter` (any case), or null.
QWidget* mnemonicOwner(QWidget* root, QChar letter);

// The texts of shown labels, buttons and check boxes below `root` that do not fit their control
// (a single line wider than the control, wrapped text taller than it; "control id: text"), and of
// tree headers whose column is narrower than the header's text; empty when every text shows whole.
QStringList cutTexts(QWidget* root);

// What a label shows, as the user reads it: its text with rich text rendered (entities as their
// characters, tags gone) and the parts of it drawn in bold, run by run.
struct ShownText
{
    QString text;
    QStringList boldRuns;
};
ShownText shownText(const QLabel* label);

} // namespace zxp::ui::testing
