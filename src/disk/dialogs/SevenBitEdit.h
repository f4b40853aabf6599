#pragma once
// The edit for pre-boot user names: the pre-boot side can type printable 7-bit characters only, so
// nothing else may get into a name. Typed characters outside 0x20..0x7E are dropped with a beep;
// a paste is taken whole or not at all: text of 33 bytes or more, or no text at all, gives
// string 202, any character outside the range string 201.
#include <QLineEdit>

namespace zxp::commonui {

inline constexpr int kPasteTooLongText = 202;
inline constexpr int kPasteInvalidText = 201;

class C7BitEdit : public QLineEdit
{
public:
    explicit C7BitEdit(QWidget* parent = nullptr);

    // What a paste of the clipboard's text does: 0 pasted (or nothing to paste), else the string
    // shown instead. The clipboard's own paste goes through here.
    int pasteText(const QString* text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromClipboard();
};

// "The clipboard does not contain anything…" / "The text you are trying to paste…".
QString sevenBitText(int id);

} // namespace zxp::commonui
