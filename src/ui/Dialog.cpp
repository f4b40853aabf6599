/*
 * Runs a template-built QDialog in the manner of a system dialog. DoModal and Create both open the
 * window through startWindow, which calls OnInitDialog, and finish closes it. In between, Escape
 * and the close box become IDCANCEL clicks and Enter presses a button; by default OnCommand passes
 * IDOK and IDCANCEL to handlers that call EndDialog. The flags m_ended and m_running decide
 * whether EndDialog leaves a modal loop, hides a modeless window or just records the result.
 */
#include "ui/Dialog.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>

namespace zxp::ui {

Dialog::Dialog(const DialogTemplate& t, QWidget* owner) : QDialog(owner), ControlHost(t, this)
{
    applyStyle();
    buildControls();
    // The first DefaultButton in table order wins; without one, m_defaultId stays IDOK.
    for (const Control& c : t.controls) {
        if (c.kind == ControlKind::DefaultButton) {
            m_defaultId = c.id;
            break;
        }
    }
}

Dialog::~Dialog() = default;

void Dialog::applyStyle()
{
    const unsigned style = dialogTemplate().style;
    Qt::WindowFlags flags = Qt::Dialog;
    if (style & DialogStyle::Popup)
        flags |= Qt::FramelessWindowHint;
    if (style & DialogStyle::Topmost)
        flags |= Qt::WindowStaysOnTopHint;
    if (style & DialogStyle::NoClose)
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    else
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    setWindowFlags(flags);
    setSizeGripEnabled(style & DialogStyle::Resizable);

    const DluSize size = dialogTemplate().size;
    if (!size.empty()) {
        QSize px = mapDialogRect({0, 0, size.cx, size.cy}).size();
        if (style & DialogStyle::Resizable) {
            resize(px);
            setMinimumSize(px);
        } else {
            setFixedSize(px);
        }
    }
}

void Dialog::setTopmost(bool topmost)
{
    // Changing a window flag hides a visible window in Qt, so it has to be shown again.
    bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
    if (wasVisible)
        show();
}

void Dialog::setDefaultId(int id)
{
    m_defaultId = id;
    for (int cid : controlIds()) {
        if (auto* b = control<QPushButton>(cid))
            b->setDefault(cid == id);
    }
}

bool Dialog::startWindow(bool modeless)
{
    if (m_running || windowExists())
        return false;
    // The constructor already built the controls for the first run, so only later runs rebuild
    // them.
    if (m_runs++ > 0 && !dialogTemplate().controls.empty())
        buildControls();
    m_ended = false;
    m_result = -1;
    m_modeless = modeless;
    // Must precede OnInitDialog, since EndDialog, posted messages and timers need an existing
    // window.
    beginWindow();
    OnInitDialog();
    return true;
}

int Dialog::DoModal()
{
    if (!startWindow(false))
        return -1;
    // EndDialog inside OnInitDialog has no loop to leave yet and only sets m_ended, so exec is
    // skipped.
    if (!m_ended) {
        m_running = true;
        exec();
        m_running = false;
    }
    finish();
    return m_ended ? m_result : -1;
}

bool Dialog::Create(bool visible)
{
    if (!startWindow(true))
        return false;
    if (m_ended) {
        finish();
        return false;
    }
    if (visible)
        show();
    return true;
}

void Dialog::DestroyWindow()
{
    if (!windowExists())
        return;
    // A modal window is not finished here: EndDialog leaves exec, and DoModal then calls finish
    // itself.
    if (m_running) {
        EndDialog(IDCANCEL);
        return;
    }
    hide();
    finish();
}

void Dialog::EndDialog(int result)
{
    // The first result stands: after EndDialog(IDOK), a later EndDialog(IDCANCEL) changes nothing.
    if (!windowExists() || m_ended)
        return;
    m_result = result;
    m_ended = true;
    if (m_running)
        QDialog::done(result); // leaves the modal loop; DoModal finishes the window
    else if (m_modeless && isVisible())
        DestroyWindow();
}

void Dialog::finish()
{
    endWindow();
    endChildWindows();
    if (isVisible())
        hide();
}

void Dialog::OnCommand(int id, Notification code)
{
    if (code != Notification::Clicked)
        return;
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
}

void Dialog::OnClose()
{
    if (cancelAllowed())
        notify(IDCANCEL, Notification::Clicked);
}

bool Dialog::cancelAllowed() const
{
    // A template without a Cancel control still allows cancelling; only a disabled one blocks it.
    QWidget* cancel = item(IDCANCEL);
    return !cancel || cancel->isEnabled();
}

void Dialog::accept()
{
    // Replaces QDialog's own closing: the window stays open unless the command handler calls
    // EndDialog.
    notify(IDOK, Notification::Clicked);
}

void Dialog::reject()
{
    if (cancelAllowed())
        notify(IDCANCEL, Notification::Clicked);
}

void Dialog::closeEvent(QCloseEvent* e)
{
    if (windowExists() && !m_ended)
        OnClose();
    // The window only goes when the dialog ended; a refused close leaves it open.
    if (windowExists() && !m_ended)
        e->ignore();
    else
        e->accept();
}

namespace {

// A button Enter presses: a push button, or one drawn otherwise that pushes the same way (a task
// dialog's command link); never a box or a choice, which Enter does not tick.
QAbstractButton* pushLike(QWidget* widget)
{
    if (auto* push = qobject_cast<QPushButton*>(widget))
        return push;
    auto* button = qobject_cast<QAbstractButton*>(widget);
    return button != nullptr && !button->isCheckable() ? button : nullptr;
}

} // namespace

void Dialog::keyPressEvent(QKeyEvent* e)
{
    // Shift and the keypad flag don't matter, so Shift+Enter acts as Enter, while Ctrl+Enter goes
    // to QDialog.
    if (e->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) {
        QDialog::keyPressEvent(e);
        return;
    }
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        auto* focused = pushLike(focusWidget());
        if (focused && controlIdOf(focused) != IDC_STATIC) {
            // A disabled focused button still uses up the key, so Enter doesn't fall through to
            // the default button.
            if (focused->isEnabled())
                focused->click();
            return;
        }
        QWidget* def = item(m_defaultId);
        if (!def) {
            // With no control to click, the command is sent directly, so Enter still reaches OnOK
            // when the id is IDOK.
            notify(m_defaultId, Notification::Clicked);
        } else if (def->isEnabled() && !def->isHidden()) {
            if (auto* b = pushLike(def))
                b->click();
        }
        return;
    }
    case Qt::Key_Escape:
        reject();
        return;
    default:
        QDialog::keyPressEvent(e);
    }
}

} // namespace zxp::ui
