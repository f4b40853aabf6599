#pragma once
// CSecureEditCtrl: a password edit that keeps the typed characters itself, in a wiped buffer, and
// shows one bullet (U+25CF) per character, or the characters when the owner unmasks it. It takes
// printable ASCII only (U+0020..U+007E: anything else is refused with a beep rather than stored as
// some other character), keeps the caret at the end, and refuses selection, paste, drops, the
// context menu and every editing key but Backspace. Each change runs onChanged (the edit's change
// notification). Keys reach it only as Qt delivers them to the focused widget; nothing listens in
// on the keyboard beyond it.
#include "platform/SecureBuffer.h"

#include <QLineEdit>

#include <cstdint>
#include <functional>

namespace zxp::enterprise::dialogs {

class CSecureEditCtrl : public QLineEdit
{
public:
    explicit CSecureEditCtrl(QWidget* parent = nullptr);
    ~CSecureEditCtrl() override;

    // True: bullets; false: the characters.
    bool masked() const { return m_masked; }
    void setMasked(bool masked);
    // Rebuilds the shown text from the stored characters, the caret at the end.
    void UpdateDisplay();

    std::size_t count() const { return m_chars.size(); }
    // The stored characters (one byte each, ASCII).
    const SecureBuffer& characters() const { return m_chars; }
    // SHA-1 of the stored characters.
    void GetTextDigest(std::uint8_t digest[20]) const;
    // Forgets and wipes the characters and what the window showed.
    void Wipe();

    std::function<void()> onChanged;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void caretToEnd();
    void changed();

    SecureBuffer m_chars;
    bool m_masked = true;
};

} // namespace zxp::enterprise::dialogs
