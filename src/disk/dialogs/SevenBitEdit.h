#pragma once
// The edit for pre-boot user names: the pre-boot side can type printable 7-bit characters only, so
// nothing else may get into a name, by whatever road text arrives. Typed characters outside
// 0x20..0x7E are dropped with a beep; input methods are off for it (and a commit that comes anyway
// is taken only when all of it is printable 7-bit); a paste, a middle-click paste of the selection
// and a drop are taken whole or not at all: text of 33 bytes or more, or no text at all, gives
// string 202, any character outside the range string 201.
#include <QLineEdit>

namespace zxp::commonui {

inline constexpr int kPasteTooLongText = 202;
inline constexpr int kPasteInvalidText = 201;

// True when every character of `text` is printable 7-bit (0x20..0x7E); the empty text is.
bool isPrintable7Bit(const QString& text);

class C7BitEdit : public QLineEdit
{
public:
    explicit C7BitEdit(QWidget* parent = nullptr);

    // What a paste of the clipboard's text does: 0 pasted (or nothing to paste), else the string
    // shown instead. The clipboard's own paste goes through here.
    int pasteText(const QString* text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void insertFromClipboard(int mode);
};

// "The clipboard does not contain anything…" / "The text you are trying to paste…".
QString sevenBitText(int id);

} // namespace zxp::commonui
