/*
 * Lets the user press a key combination and keeps it as one 16-bit value: modifier bits in the
 * high byte, a Windows virtual-key code in the low byte. keyPressEvent turns a press into such a
 * value and passes it to setEditorKey; showKey then translates the stored value back for display.
 * The two translation functions read the same tables, so a change there affects both directions.
 * The stored value is the real state, and the Qt sequence is only its picture.
 */
#include "desktop/text-encryption/HotKeyEdit.h"

#include "desktop/hotkeys/HotKeyRules.h"

#include <QKeyEvent>

#include <utility>

namespace zxp::txtenc {

namespace {

// Keys outside the letter, digit and function-key runs; the first Qt key of a code is the one shown.
constexpr std::pair<int, std::uint8_t> kKeys[] = {
    {Qt::Key_Backspace, 0x08},
    {Qt::Key_Tab, 0x09},
    {Qt::Key_Return, 0x0D},
    {Qt::Key_Enter, 0x0D},
    {Qt::Key_Pause, 0x13},
    {Qt::Key_Escape, 0x1B},
    {Qt::Key_Space, 0x20},
    {Qt::Key_PageUp, 0x21},
    {Qt::Key_PageDown, 0x22},
    {Qt::Key_End, 0x23},
    {Qt::Key_Home, 0x24},
    {Qt::Key_Left, 0x25},
    {Qt::Key_Up, 0x26},
    {Qt::Key_Right, 0x27},
    {Qt::Key_Down, 0x28},
    {Qt::Key_Print, 0x2C},
    {Qt::Key_Insert, 0x2D},
    {Qt::Key_Delete, 0x2E},
    {Qt::Key_Help, 0x2F},
    {Qt::Key_Semicolon, 0xBA},
    {Qt::Key_Colon, 0xBA},
    {Qt::Key_Equal, 0xBB},
    {Qt::Key_Plus, 0xBB},
    {Qt::Key_Comma, 0xBC},
    {Qt::Key_Less, 0xBC},
    {Qt::Key_Minus, 0xBD},
    {Qt::Key_Underscore, 0xBD},
    {Qt::Key_Period, 0xBE},
    {Qt::Key_Greater, 0xBE},
    {Qt::Key_Slash, 0xBF},
    {Qt::Key_Question, 0xBF},
    {Qt::Key_QuoteLeft, 0xC0},
    {Qt::Key_AsciiTilde, 0xC0},
    {Qt::Key_BracketLeft, 0xDB},
    {Qt::Key_BraceLeft, 0xDB},
    {Qt::Key_Backslash, 0xDC},
    {Qt::Key_Bar, 0xDC},
    {Qt::Key_BracketRight, 0xDD},
    {Qt::Key_BraceRight, 0xDD},
    {Qt::Key_Apostrophe, 0xDE},
    {Qt::Key_QuoteDbl, 0xDE},
    // Shifted digits of the usual layout: the key is the digit's.
    {Qt::Key_Exclam, '1'},
    {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},
    {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},
    {Qt::Key_ParenRight, '0'},
};

// The keypad's operator keys, which Qt names like the main keys with the keypad flag.
constexpr std::pair<int, std::uint8_t> kKeypad[] = {
    {Qt::Key_Asterisk, 0x6A}, {Qt::Key_Plus, 0x6B},
    {Qt::Key_Comma, 0x6C}, // the separator key of some layouts' keypads
    {Qt::Key_Minus, 0x6D},    {Qt::Key_Period, 0x6E},
    {Qt::Key_Slash, 0x6F},
};

// Meta has no bit here, so Meta+A is taken as plain A.
std::uint8_t editorBits(Qt::KeyboardModifiers modifiers)
{
    std::uint8_t bits = 0;
    if (modifiers & Qt::ShiftModifier)
        bits |= hotkeys::kEditShift;
    if (modifiers & Qt::ControlModifier)
        bits |= hotkeys::kEditControl;
    if (modifiers & Qt::AltModifier)
        bits |= hotkeys::kEditAlt;
    return bits;
}

bool isModifierKey(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
           key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_CapsLock ||
           key == Qt::Key_NumLock;
}

} // namespace

// Returns 0 for a key that has no code. The keypad is tried first because Qt gives its digits the
// same key values: 5 is 0x65 from the keypad and 0x35 from the main row. Keypad keys outside that
// table, such as Enter, fall through to the general one.
std::uint32_t virtualKeyOfQtKey(int key, bool keypad)
{
    if (keypad) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9)
            return 0x60 + static_cast<std::uint32_t>(key - Qt::Key_0);
        for (const auto& [qt, vk] : kKeypad) {
            if (qt == key)
                return vk;
        }
    }
    // For these runs Qt's values and the virtual-key codes are both the ASCII value, so no table
    // is needed.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return static_cast<std::uint32_t>(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return 0x70 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    for (const auto& [qt, vk] : kKeys) {
        if (qt == key)
            return vk;
    }
    return 0;
}

// The reverse of virtualKeyOfQtKey. Where several Qt keys share a code the first entry wins, so
// 0x0D comes back as Return, not Enter, and the order of the table matters.
int qtKeyOfVirtualKey(std::uint32_t vk, bool* keypad)
{
    *keypad = false;
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))
        return static_cast<int>(vk);
    if (vk >= 0x70 && vk <= 0x87)
        return Qt::Key_F1 + static_cast<int>(vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69) {
        *keypad = true;
        return Qt::Key_0 + static_cast<int>(vk - 0x60);
    }
    for (const auto& [qt, code] : kKeypad) {
        if (code == vk) {
            *keypad = true;
            return qt;
        }
    }
    for (const auto& [qt, code] : kKeys) {
        if (code == vk)
            return qt;
    }
    return Qt::Key_unknown;
}

HotKeyEdit::HotKeyEdit(QWidget* parent) : QKeySequenceEdit(parent)
{
    showKey();
}

// Stores the key as given, without the acceptedEditorKey step that typed keys go through.
// onChanged runs even when the value is the same as before, so a handler must not set the key
// again unconditionally.
void HotKeyEdit::setEditorKey(std::uint16_t key)
{
    m_key = key;
    showKey();
    if (onChanged)
        onChanged();
}

bool HotKeyEdit::event(QEvent* e)
{
    // Tab moves on and Escape leaves the dialog, as in any other control.
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(e);
        // Shift is left out of the test, so Shift+Tab still moves back, while Ctrl+Tab goes on to
        // the base class.
        const bool plain = (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) == 0;
        if (plain && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab || key->key() == Qt::Key_Escape)) {
            if (e->type() == QEvent::ShortcutOverride)
                return false;
            return QWidget::event(e);
        }
    }
    return QKeySequenceEdit::event(e);
}

// A modifier pressed alone changes nothing. The base class is not called, so its recording of
// several strokes in a row does not take place: each accepted press replaces the key.
void HotKeyEdit::keyPressEvent(QKeyEvent* e)
{
    e->accept();
    const int key = e->key();
    if (isModifierKey(key))
        return;
    const std::uint8_t bits = editorBits(e->modifiers());
    // These two clear the field only without modifiers; Ctrl+Delete is taken as a combination like
    // any other.
    if (bits == 0 && (key == Qt::Key_Backspace || key == Qt::Key_Delete)) {
        setEditorKey(0);
        return;
    }
    const std::uint32_t vk = virtualKeyOfQtKey(key, (e->modifiers() & Qt::KeypadModifier) != 0);
    if (vk == 0)
        return;
    // Modifier bits 0x02 with F5, code 0x74, pack to 0x0274.
    setEditorKey(hotkeys::acceptedEditorKey(static_cast<std::uint16_t>(bits << 8 | vk)));
}

void HotKeyEdit::keyReleaseEvent(QKeyEvent* e)
{
    e->accept();
}

// Changes the display alone. A code with no Qt key shows as empty, yet m_key keeps its value.
void HotKeyEdit::showKey()
{
    bool keypad = false;
    const int key = qtKeyOfVirtualKey(m_key & 0xFF, &keypad);
    if ((m_key & 0xFF) == 0 || key == Qt::Key_unknown) {
        setKeySequence(QKeySequence());
        return;
    }
    Qt::KeyboardModifiers modifiers;
    const unsigned bits = m_key >> 8;
    if (bits & hotkeys::kEditShift)
        modifiers |= Qt::ShiftModifier;
    if (bits & hotkeys::kEditControl)
        modifiers |= Qt::ControlModifier;
    if (bits & hotkeys::kEditAlt)
        modifiers |= Qt::AltModifier;
    // Keeps keypad plus, 0x6B, apart from the main plus in the sequence shown.
    if (keypad)
        modifiers |= Qt::KeypadModifier;
    setKeySequence(QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(key))));
}

} // namespace zxp::txtenc
