#include "disk/dialogs/SevenBitEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>

#include "ui/Prompts.h"

namespace zxp::commonui {

namespace {

constexpr int kPasteLimitBytes = 33;

bool printable7Bit(char16_t c)
{
    return c >= 0x20 && c <= 0x7E;
}

// 0 when `text` may go in whole, else the string that says why not.
int refusal(const QString* text)
{
    if (text == nullptr || text->toUtf8().size() >= kPasteLimitBytes)
        return kPasteTooLongText;
    return isPrintable7Bit(*text) ? 0 : kPasteInvalidText;
}

// A drop carries text only when it carries any: a dragged file or picture is not a name.
bool droppable(const QMimeData* mime)
{
    if (mime == nullptr || !mime->hasText())
        return false;
    const QString text = mime->text();
    return !text.isEmpty() && refusal(&text) == 0;
}

} // namespace

bool isPrintable7Bit(const QString& text)
{
    for (const QChar c : text) {
        if (!printable7Bit(c.unicode()))
            return false;
    }
    return true;
}

QString sevenBitText(int id)
{
    if (id == kPasteTooLongText)
        return QStringLiteral("The clipboard does not contain anything you can paste into this control.");
    if (id == kPasteInvalidText)
        return QStringLiteral("The text you are trying to paste contains invalid characters.");
    return {};
}

C7BitEdit::C7BitEdit(QWidget* parent) : QLineEdit(parent)
{
    // The context menu's paste must take the same road as Ctrl+V.
    setContextMenuPolicy(Qt::NoContextMenu);
    // A composing input method would put text in that never passes as a typed character.
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

int C7BitEdit::pasteText(const QString* text)
{
    if (const int refused = refusal(text); refused != 0)
        return refused;
    if (!text->isEmpty())
        insert(*text);
    return 0;
}

void C7BitEdit::insertFromClipboard(int mode)
{
    const QMimeData* mime = QApplication::clipboard()->mimeData(static_cast<QClipboard::Mode>(mode));
    const QString text = mime != nullptr && mime->hasText() ? mime->text() : QString();
    const int refused = pasteText(mime != nullptr && mime->hasText() ? &text : nullptr);
    if (refused != 0)
        ui::PromptService::messageBox(this, sevenBitText(refused), QStringLiteral("Zentrox+"), ui::MB_OK);
}

void C7BitEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        insertFromClipboard(QClipboard::Clipboard);
        return;
    }
    const QString typed = event->text();
    const bool editingKey = typed.isEmpty() || event->key() == Qt::Key_Backspace ||
                            (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    if (!editingKey && (typed.size() != 1 || !printable7Bit(typed.front().unicode()))) {
        QApplication::beep();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void C7BitEdit::inputMethodEvent(QInputMethodEvent* event)
{
    // Only a finished commit of printable 7-bit text goes in; a preedit is never shown.
    const QString commit = event->commitString();
    if (commit.isEmpty() || !isPrintable7Bit(commit) || event->replacementLength() != 0) {
        if (!commit.isEmpty())
            QApplication::beep();
        event->accept();
        return;
    }
    insert(commit);
    event->accept();
}

void C7BitEdit::mouseReleaseEvent(QMouseEvent* event)
{
    // The middle button pastes the selection: the same rules as any paste.
    if (event->button() == Qt::MiddleButton && QApplication::clipboard()->supportsSelection()) {
        if (!isReadOnly())
            insertFromClipboard(QClipboard::Selection);
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void C7BitEdit::dragEnterEvent(QDragEnterEvent* event)
{
    if (droppable(event->mimeData()))
        QLineEdit::dragEnterEvent(event);
    else
        event->ignore();
}

void C7BitEdit::dragMoveEvent(QDragMoveEvent* event)
{
    if (droppable(event->mimeData()))
        QLineEdit::dragMoveEvent(event);
    else
        event->ignore();
}

void C7BitEdit::dropEvent(QDropEvent* event)
{
    if (droppable(event->mimeData())) {
        QLineEdit::dropEvent(event);
        return;
    }
    QApplication::beep();
    event->ignore();
}

} // namespace zxp::commonui
