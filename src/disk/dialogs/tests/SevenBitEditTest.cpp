/*
 * Sends text at C7BitEdit by key press, direct call, shortcut, input method, drag and drop and
 * mouse, then compares what the edit holds afterwards. Where refusal matters the edit usually
 * starts with "x", so text that was turned away shows as an "x" left alone. ScriptedPrompts
 * records the message boxes, which lets a refusal be checked by its wording. The selection case
 * needs an X server and starts itself again under one when there is none.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>

#include "disk/dialogs/SevenBitEdit.h"
#include "testing/XServerRun.h"
#include "ui/PromptScript.h"

namespace zxp::commonui {
namespace {

// Each character as a key press carrying it, as the keyboard layout would give it.
void typeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        // With an unknown key code and no modifier, the text in the event is all the edit has to
        // go on.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

TEST(SevenBitEdit, OnlyPrintableSevenBitCharactersCanBeTyped)
{
    C7BitEdit edit;
    // Space and tilde are the two ends of the accepted range, 0x20 and 0x7E; 0x7F and 0x01 fall
    // just outside the printable characters, and the accented letter and the euro sign lie above 7
    // bits.
    typeText(&edit, QStringLiteral("Bob ~1\u00E9\u20AC\x7F\x01"));
    EXPECT_EQ(edit.text(), "Bob ~1");
    // The filter must let editing keys through: Backspace takes off the 1 and leaves the tilde.
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), "Bob ~");
}

TEST(SevenBitEdit, APasteIsTakenWholeOrNotAtAll)
{
    struct Case
    {
        const char* what;
        // Without a value the edit gets a null pointer, which is a different case from a pointer
        // to an empty string.
        std::optional<QString> clipboard;
        int refused;
        // For a paste that is taken, the pasted part alone; otherwise the whole text expected in
        // the edit.
        QString text;
    };
    // The first two rows sit on either side of the length limit. Missing text shares the string of
    // a text that is too long, while empty text returns 0 and changes nothing.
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
        // A paste that is taken lands behind the "x", so 32 letters give 33 characters: the limit
        // applies to the pasted text, not to the resulting name.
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

// Text that arrives without a key press carrying it: an input method's commit, a drop, the middle
// button's paste of the selection. Each takes printable 7-bit text only, whole or not at all.
TEST(SevenBitEdit, TextFromOtherRoadsIsHeldToTheSameCharacters)
{
    C7BitEdit edit;
    EXPECT_FALSE(edit.testAttribute(Qt::WA_InputMethodEnabled)) << "no input method composes into a name";

    struct Case
    {
        const char* what;
        QString text;
        // The text expected after a drop, and after a commit too except in the 33-byte row.
        QString kept;
    };
    const Case cases[] = {
        {"printable", QStringLiteral("bob"), QStringLiteral("xbob")},
        {"an accented letter", QStringLiteral("b\u00F6b"), QStringLiteral("x")},
        {"a wide character", QStringLiteral("\u4E2D"), QStringLiteral("x")},
        {"a line break", QStringLiteral("a\nb"), QStringLiteral("x")},
        {"33 bytes", QString(33, 'a'), QStringLiteral("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SCOPED_TRACE("input method commit");
            C7BitEdit target;
            target.setText("x");
            QInputMethodEvent commit;
            commit.setCommitString(c.text);
            QApplication::sendEvent(&target, &commit);
            // A commit is typed text, not a paste: the length limit is that of the edit alone.
            EXPECT_EQ(target.text(), c.text.size() == 33 ? "x" + c.text : c.kept);
        }
        {
            SCOPED_TRACE("drop");
            C7BitEdit target;
            target.setText("x");
            target.resize(200, 24);
            QMimeData mime;
            mime.setText(c.text);
            // Well to the right of the single "x" in a 200 pixel wide edit, so text inserted at
            // the pointer comes after it and gives "xbob", not "bobx".
            const QPointF at(150, 12);
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&target, &enter);
            // Refusal has to show as soon as the drag enters, for the same rows whose drop leaves
            // the "x" alone.
            EXPECT_EQ(enter.isAccepted(), c.kept != "x");
            // Sent even when the enter event was refused, so the drop handler has to hold the rule
            // by itself.
            QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&target, &drop);
            EXPECT_EQ(target.text(), c.kept);
        }
    }

    // A file dragged in is no name either.
    C7BitEdit target;
    // QMimeData gives its URLs as text when it has no plain text. Here that would be 20 printable
    // characters, which the length and character rules alone would let in.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/name.txt")});
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &drop);
    EXPECT_TRUE(target.text().isEmpty());
}

// The offscreen platform has no selection: this case runs on an X server.
TEST(SevenBitEdit, TheMiddleButtonPastesTheSelectionByThePasteRules)
{
    if (!zxp::testing::underXServer()) {
        // The string must stay equal to this test's suite and case name, since the case is picked
        // by it for the second run.
        zxp::testing::runCaseUnderXServer("SevenBitEdit.TheMiddleButtonPastesTheSelectionByThePasteRules");
        return;
    }
    zxp::testing::sayXServerUp();
    QClipboard* clipboard = QApplication::clipboard();
    ASSERT_TRUE(clipboard->supportsSelection());
    ui::ScriptedPrompts prompts;
    C7BitEdit edit;
    edit.resize(200, 24);
    edit.show();
    clipboard->setText(QStringLiteral("j\u00F6rg"), QClipboard::Selection);
    QTest::mouseClick(&edit, Qt::MiddleButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_TRUE(edit.text().isEmpty());
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, sevenBitText(kPasteInvalidText));
    // The same edit takes a printable selection right after a refusal, so a refused paste must
    // leave nothing behind that blocks the next one.
    clipboard->setText(QStringLiteral("jorg"), QClipboard::Selection);
    QTest::mouseClick(&edit, Qt::MiddleButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(edit.text(), "jorg");
}

} // namespace
} // namespace zxp::commonui
