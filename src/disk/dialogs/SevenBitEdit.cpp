#include "disk/dialogs/SevenBitEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>

#include "ui/Prompts.h"

namespace zxp::commonui {

namespace {

constexpr int kPasteLimitBytes = 33;

bool printable7Bit(char16_t c)
{
    return c >= 0x20 && c <= 0x7E;
}

} // namespace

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
}

int C7BitEdit::pasteText(const QString* text)
{
    if (text == nullptr || text->toUtf8().size() >= kPasteLimitBytes)
        return kPasteTooLongText;
    if (text->isEmpty())
        return 0;
    for (const QChar c : *text) {
        if (!printable7Bit(c.unicode()))
            return kPasteInvalidText;
    }
    insert(*text);
    return 0;
}

void C7BitEdit::insertFromClipboard()
{
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    const QString text = mime != nullptr && mime->hasText() ? mime->text() : QString();
    const int refused = pasteText(mime != nullptr && mime->hasText() ? &text : nullptr);
    if (refused != 0)
        ui::PromptService::messageBox(this, sevenBitText(refused), QStringLiteral("Zentrox+"), ui::MB_OK);
}

void C7BitEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        insertFromClipboard();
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

} // namespace zxp::commonui
