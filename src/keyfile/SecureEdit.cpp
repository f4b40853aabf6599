#include "keyfile/SecureEdit.h"

#include "formats/disk/Hash.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include <cstring>

namespace zxp::keyfile {

namespace {

constexpr char16_t kMask = u'\u25CF';

// Keys that pass on to the dialog: focus moves, Enter for the default button, Escape for Cancel.
bool dialogKey(int key)
{
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        return true;
    default:
        return false;
    }
}

} // namespace

SecureEdit::SecureEdit(QLineEdit* edit) : QObject(edit), m_edit(edit)
{
    edit->setContextMenuPolicy(Qt::NoContextMenu);
    edit->setDragEnabled(false);
    edit->setAcceptDrops(false);
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase);
    edit->setEchoMode(QLineEdit::Normal);
    edit->installEventFilter(this);
    refresh();
}

SecureEdit::~SecureEdit()
{
    m_bytes.clear();
}

void SecureEdit::setMasked(bool masked)
{
    m_masked = masked;
    refresh();
}

SecureBuffer SecureEdit::text() const
{
    return m_bytes.clone();
}

std::array<std::uint8_t, 20> SecureEdit::textDigest() const
{
    std::array<std::uint8_t, 20> digest{};
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest.data(), m_bytes.data(), m_bytes.size());
    return digest;
}

void SecureEdit::clear()
{
    m_bytes.clear();
    m_lengths.clear();
    changed();
}

void SecureEdit::refresh()
{
    QString visible;
    if (m_masked) {
        visible = QString(static_cast<qsizetype>(m_lengths.size()), QChar(kMask));
    } else {
        visible =
            QString::fromUtf8(reinterpret_cast<const char*>(m_bytes.data()), static_cast<qsizetype>(m_bytes.size()));
    }
    m_edit->setUpdatesEnabled(false);
    m_edit->setText(visible);
    m_edit->deselect();
    m_edit->setCursorPosition(static_cast<int>(visible.size()));
    m_edit->setUpdatesEnabled(true);
    // The shown characters are the password while typing is shown: not left in a freed block.
    visible.fill(QChar(0));
}

void SecureEdit::changed()
{
    refresh();
    if (m_onChange)
        m_onChange();
}

void SecureEdit::append(const QString& typed)
{
    bool added = false;
    for (auto it = typed.cbegin(); it != typed.cend(); ++it) {
        char32_t c = it->unicode();
        if (it->isHighSurrogate() && it + 1 != typed.cend() && (it + 1)->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(*it, *(it + 1));
            ++it;
        } else if (it->isSurrogate()) {
            continue; // half a character is no character: never stored
        }
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            continue; // control characters (Ctrl+V gives one) are not text
        std::uint8_t utf8[4];
        std::uint8_t n = 0;
        if (c < 0x80) {
            utf8[n++] = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            utf8[n++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            utf8[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8[n++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            utf8[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            utf8[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            utf8[n++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            utf8[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            utf8[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            utf8[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
        const std::size_t at = m_bytes.size();
        // GCC 12 follows the inlined shrinking path of resize() with a wrapped-round length that
        // cannot occur here (the buffer only grows) and reports the wipe's size as too large.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
        m_bytes.resize(at + n);
#pragma GCC diagnostic pop
        std::memcpy(m_bytes.data() + at, utf8, n);
        secureWipe(utf8, sizeof utf8);
        m_lengths.push_back(n);
        added = true;
    }
    if (added)
        changed();
    else
        refresh();
}

void SecureEdit::removeLast()
{
    if (!m_lengths.empty()) {
        m_bytes.resize(m_bytes.size() - m_lengths.back());
        m_lengths.pop_back();
        changed();
    } else {
        refresh();
    }
}

bool SecureEdit::keyPress(QKeyEvent* e)
{
    if (dialogKey(e->key()) && (e->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == 0)
        return false;
    if (e->key() == Qt::Key_Backspace && (e->modifiers() & ~Qt::ShiftModifier) == 0) {
        removeLast();
        return true;
    }
    // With Ctrl or Alt held a key is a command (paste, select all, undo, a mnemonic), never text.
    if ((e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) {
        if ((e->modifiers() & Qt::AltModifier) != 0 && (e->modifiers() & Qt::ControlModifier) == 0)
            return false; // Alt+letter reaches the dialog's mnemonics
        refresh();
        return true;
    }
    append(e->text());
    return true;
}

bool SecureEdit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_edit)
        return false;
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // Take the key before any shortcut of the window does, so Ctrl+V is never a paste; Alt+letter
        // stays the dialog's mnemonic (Alt+N is Next from the password field too).
        auto* k = static_cast<QKeyEvent*>(event);
        const bool mnemonic = (k->modifiers() & Qt::AltModifier) != 0 && (k->modifiers() & Qt::ControlModifier) == 0;
        if (!dialogKey(k->key()) && !mnemonic)
            event->accept();
        return false;
    }
    case QEvent::KeyPress:
        return keyPress(static_cast<QKeyEvent*>(event));
    case QEvent::KeyRelease:
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
        // A click only gives the focus; the caret stays at the end and nothing gets selected.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            m_edit->setFocus(Qt::MouseFocusReason);
        refresh();
        return true;
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::InputMethod:
        return true;
    default:
        return false;
    }
}

} // namespace zxp::keyfile
