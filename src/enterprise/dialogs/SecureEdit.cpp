/*
 * Holds a typed password in m_chars and uses the line edit merely to display it, as bullets or in
 * clear. Key presses change m_chars, then changed() rebuilds the display and calls onChanged.
 * Characters are added and removed at the end only, so the handlers keep the caret there. Mouse,
 * drop and input-method events are intercepted because text entering the widget directly would not
 * reach m_chars.
 */
#include "enterprise/dialogs/SecureEdit.h"

#include "common/Sha1.h"
#include "ui/ControlHost.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace zxp::enterprise::dialogs {

namespace {

constexpr char16_t kBullet = 0x25CF;

} // namespace

CSecureEditCtrl::CSecureEditCtrl(QWidget* parent) : QLineEdit(parent)
{
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAcceptDrops(false);
    setDragEnabled(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Normal echo is enough because UpdateDisplay puts the bullets in as the text itself; while
    // masked, the widget does not hold the password.
    setEchoMode(QLineEdit::Normal);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    setFont(fixed);
}

CSecureEditCtrl::~CSecureEditCtrl()
{
    Wipe();
}

// Stores the mode only; the display changes at the next UpdateDisplay.
void CSecureEditCtrl::setMasked(bool masked)
{
    m_masked = masked;
}

void CSecureEditCtrl::UpdateDisplay()
{
    QString shown;
    if (m_masked) {
        // One bullet for each character, so the length stays visible.
        shown = QString(static_cast<qsizetype>(m_chars.size()), QChar(kBullet));
    } else {
        shown.resize(static_cast<qsizetype>(m_chars.size()));
        for (std::size_t i = 0; i < m_chars.size(); ++i)
            shown[static_cast<qsizetype>(i)] = QChar(static_cast<char16_t>(m_chars[i]));
    }
    // Keeps hold of the replaced text so that it can be wiped after setText.
    QString old = text();
    setText(shown);
    ui::wipeString(old);
    ui::wipeString(shown);
    caretToEnd();
}

void CSecureEditCtrl::GetTextDigest(std::uint8_t digest[20]) const
{
    // Hashes the bytes without a terminator. Accepted characters are printable ASCII, so this
    // equals the digest of the UTF-8 text.
    CSHA1::Digest(m_chars.data(), m_chars.size(), digest);
}

void CSecureEditCtrl::Wipe()
{
    // Empties both the buffer and the display, without calling onChanged.
    m_chars = SecureBuffer();
    QString old = text();
    setText(QString());
    ui::wipeString(old);
}

void CSecureEditCtrl::caretToEnd()
{
    deselect();
    setCursorPosition(static_cast<int>(text().size()));
}

void CSecureEditCtrl::changed()
{
    UpdateDisplay();
    if (onChanged)
        onChanged();
}

void CSecureEditCtrl::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // The dialog's keys: the default button, Cancel and the focus chain.
        event->ignore();
        return;
    case Qt::Key_Backspace:
        // On an empty buffer Backspace does nothing, and onChanged is not called.
        if (!m_chars.empty()) {
            m_chars.resize(m_chars.size() - 1);
            changed();
        }
        caretToEnd();
        return;
    default:
        break;
    }
    event->accept();
    const QString typed = event->text();
    bool added = false;
    bool refused = false;
    // QLineEdit's own key handler is not called, so its shortcuts, such as paste and undo, have no
    // effect; text typed with Control or Meta is dropped silently.
    if (!(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
        for (const QChar c : typed) {
            const char16_t unit = c.unicode();
            // This range fits one byte per character, which the digest and the display both
            // assume. For the input "aé" the "a" is stored and the "é" causes the beep.
            if (unit >= 0x20 && unit <= 0x7E) {
                m_chars.resize(m_chars.size() + 1);
                m_chars[m_chars.size() - 1] = static_cast<std::uint8_t>(unit);
                added = true;
            } else {
                refused = true;
            }
        }
    }
    if (refused)
        QApplication::beep();
    // Called once per key event, however many characters it added.
    if (added)
        changed();
    caretToEnd();
}

void CSecureEditCtrl::keyReleaseEvent(QKeyEvent* event)
{
    event->accept();
}

void CSecureEditCtrl::mousePressEvent(QMouseEvent* event)
{
    // A click gives the focus and nothing else: no caret move, no selection, no X11 paste.
    event->accept();
    setFocus(Qt::MouseFocusReason);
    caretToEnd();
}

void CSecureEditCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    mousePressEvent(event);
}

void CSecureEditCtrl::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}

void CSecureEditCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    caretToEnd();
}

void CSecureEditCtrl::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
}

void CSecureEditCtrl::inputMethodEvent(QInputMethodEvent* event)
{
    event->accept();
}

void CSecureEditCtrl::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    // The base handler may select the text or move the caret on focus, so this has to come after
    // it.
    caretToEnd();
}

void CSecureEditCtrl::dragEnterEvent(QDragEnterEvent* event)
{
    event->ignore();
}

void CSecureEditCtrl::dropEvent(QDropEvent* event)
{
    event->ignore();
}

} // namespace zxp::enterprise::dialogs
