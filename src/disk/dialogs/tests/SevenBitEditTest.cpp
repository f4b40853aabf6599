#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QTest>

#include "disk/dialogs/SevenBitEdit.h"
#include "ui/PromptScript.h"

namespace zxp::commonui {
namespace {

// Each character as a key press carrying it, as the keyboard layout would give it.
void typeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

TEST(SevenBitEdit, OnlyPrintableSevenBitCharactersCanBeTyped)
{
    C7BitEdit edit;
    typeText(&edit, QStringLiteral("Bob ~1\u00E9\u20AC\x7F\x01"));
    EXPECT_EQ(edit.text(), "Bob ~1");
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), "Bob ~");
}

TEST(SevenBitEdit, APasteIsTakenWholeOrNotAtAll)
{
    struct Case
    {
        const char* what;
        std::optional<QString> clipboard;
        int refused;
        QString text;
    };
    const Case cases[] = {
        {"32 printable bytes", QString(32, 'a'), 0, QString(32, 'a')},
        {"33 bytes", QString(33, 'a'), kPasteTooLongText, "x"},
        {"an accented letter", QStringLiteral("b\u00F6b"), kPasteInvalidText, "x"},
        {"a control character", QStringLiteral("a\tb"), kPasteInvalidText, "x"},
        {"no text on the clipboard", std::nullopt, kPasteTooLongText, "x"},
        {"empty text", QString(), 0, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        C7BitEdit edit;
        edit.setText("x");
        EXPECT_EQ(edit.pasteText(c.clipboard ? &*c.clipboard : nullptr), c.refused);
        EXPECT_EQ(edit.text(), c.refused == 0 && c.clipboard && !c.clipboard->isEmpty() ? "x" + c.text : c.text);
    }

    // Ctrl+V goes the same way and shows the refusal.
    ui::ScriptedPrompts prompts;
    QApplication::clipboard()->setText(QStringLiteral("j\u00F6rg"));
    C7BitEdit edit;
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(edit.text().isEmpty());
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, sevenBitText(kPasteInvalidText));
}

} // namespace
} // namespace zxp::commonui
