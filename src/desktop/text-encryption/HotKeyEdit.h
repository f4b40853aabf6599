#pragma once
// The hot-key control of the settings dialog: it takes one key with its modifiers (never a
// sequence) and holds it as a key editor does, the virtual-key code in the low byte and Shift 1,
// Ctrl 2, Alt 4 in the high byte. Backspace or Delete alone clear it; Tab and Escape keep their
// dialog meaning. Each accepted key passes the settings' rule (acceptedEditorKey) at once.
#include <QKeySequenceEdit>

#include <cstdint>
#include <functional>

namespace zxp::txtenc {

// The virtual-key code of a Qt key (keypad keys by `keypad`); 0 for a key a hot key cannot use.
std::uint32_t virtualKeyOfQtKey(int key, bool keypad);
// The Qt key and keypad flag that show a virtual-key code; Qt::Key_unknown for none.
int qtKeyOfVirtualKey(std::uint32_t vk, bool* keypad);

class HotKeyEdit : public QKeySequenceEdit
{
public:
    explicit HotKeyEdit(QWidget* parent = nullptr);

    std::uint16_t editorKey() const { return m_key; }
    // Shows a stored key as it is (the rule applies to typing only).
    void setEditorKey(std::uint16_t key);
    // Runs on every change by typing or by setEditorKey (as the edit-change notification does).
    std::function<void()> onChanged;

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

private:
    void showKey();

    std::uint16_t m_key = 0;
};

} // namespace zxp::txtenc
