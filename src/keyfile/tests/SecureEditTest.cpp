// The password field: only typing at the end and Backspace reach its buffer; what it stores is the
// UTF-8 the login hashes.
#include "keyfile/SecureEdit.h"

#include "clients/zxpapi/zxpapi.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QTest>

namespace zxp::keyfile {
namespace {

// Builds the string from an explicit length, so the buffer needs no terminator and a zero byte
// inside it would still show up in a comparison.
std::string stored(const SecureEdit& field)
{
    const SecureBuffer bytes = field.text();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::array<std::uint8_t, 20> sha1(std::string_view bytes)
{
    std::array<std::uint8_t, 20> d{};
    Zxp_HashBuffer(d.data(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return d;
}

// Delivers the whole text in one key press with key code 0, so characters beyond Latin-1 and
// surrogate pairs arrive intact. QTest::keyClicks would send them one UTF-16 unit at a time,
// reduced to Latin-1.
void typeText(QLineEdit& edit, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(&edit, &press);
}

// Members are initialised in declaration order, so edit must stay above field: the SecureEdit
// constructor is handed its address.
class SecureEditTest : public ::testing::Test
{
protected:
    SecureEditTest() : field(new SecureEdit(&edit)) { edit.show(); }
    QLineEdit edit;
    SecureEdit* field; // owned by the edit
};

TEST_F(SecureEditTest, StoresTypedCharactersAndShowsOnlyTheMask)
{
    int changes = 0;
    field->setOnChange([&] { ++changes; });
    QTest::keyClicks(&edit, QStringLiteral("abc"));
    EXPECT_EQ(stored(*field), "abc");
    // The widget's own text is three mask characters, so while masked the password can't be read
    // back through QLineEdit.
    EXPECT_EQ(edit.text(), QString(3, QChar(0x25CF)));
    EXPECT_EQ(changes, 3);

    field->setMasked(false);
    EXPECT_EQ(edit.text(), QStringLiteral("abc"));
    QTest::keyClicks(&edit, QStringLiteral("d"));
    EXPECT_EQ(edit.text(), QStringLiteral("abcd")) << "typing goes on while the text shows";
    field->setMasked(true);
    EXPECT_EQ(edit.text(), QString(4, QChar(0x25CF)));
    EXPECT_EQ(stored(*field), "abcd") << "showing and hiding keeps the text";
    // The digest has to come from the stored bytes: hashing the four mask characters on display
    // would give a different value.
    EXPECT_EQ(field->textDigest(), sha1("abcd"));
}

TEST_F(SecureEditTest, KeysOtherThanTypingAndBackspaceChangeNothing)
{
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(stored(*field), "") << "Backspace on an empty field";
    QTest::keyClicks(&edit, QStringLiteral("xyz"));
    // Gives Ctrl+V and Shift+Insert something to paste. With an empty clipboard both cases could
    // pass without proving anything.
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    struct Case
    {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } cases[] = {
        {"Left", Qt::Key_Left, Qt::NoModifier},
        {"Right", Qt::Key_Right, Qt::NoModifier},
        {"Home", Qt::Key_Home, Qt::NoModifier},
        {"End", Qt::Key_End, Qt::NoModifier},
        {"Up", Qt::Key_Up, Qt::NoModifier},
        {"Page Down", Qt::Key_PageDown, Qt::NoModifier},
        {"Delete", Qt::Key_Delete, Qt::NoModifier},
        {"Ctrl+V", Qt::Key_V, Qt::ControlModifier},
        {"Shift+Insert", Qt::Key_Insert, Qt::ShiftModifier},
        {"Ctrl+A", Qt::Key_A, Qt::ControlModifier},
        {"Ctrl+Z", Qt::Key_Z, Qt::ControlModifier},
        {"Shift+Home", Qt::Key_Home, Qt::ShiftModifier},
    };
    // The cases share one field that is not reset, so each starts from what the one before left.
    // Position 3 is the end of "xyz".
    for (const Case& c : cases) {
        QTest::keyClick(&edit, c.key, c.modifiers);
        EXPECT_EQ(stored(*field), "xyz") << c.what;
        EXPECT_EQ(edit.cursorPosition(), 3) << c.what << ": the caret stays at the end";
        EXPECT_FALSE(edit.hasSelectedText()) << c.what;
    }
    // Typing after a caret move still appends: the caret never left the end.
    QTest::keyClick(&edit, Qt::Key_Home);
    QTest::keyClicks(&edit, QStringLiteral("!"));
    EXPECT_EQ(stored(*field), "xyz!");
    // Takes the "!" off again, which makes 3 the end position once more for the click check below.
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(stored(*field), "xyz");

    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(2, 2), edit.mapToGlobal(QPoint(2, 2)));
    EXPECT_TRUE(QApplication::sendEvent(&edit, &menu));
    EXPECT_EQ(edit.contextMenuPolicy(), Qt::NoContextMenu);
    // A click two pixels from the left edge would put the caret of an ordinary line edit near the
    // start, so a position of 3 shows it was held at the end.
    QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier, QPoint(2, edit.height() / 2));
    EXPECT_EQ(edit.cursorPosition(), 3) << "a click leaves the caret at the end";
    EXPECT_TRUE(edit.inputMethodHints().testFlag(Qt::ImhSensitiveData));
    EXPECT_FALSE(edit.testAttribute(Qt::WA_InputMethodEnabled));
}

TEST_F(SecureEditTest, EveryCharacterIsStoredWholeAsUtf8)
{
    // U+03A9 and U+0110 have low bytes 0xA9 and 0x10: both are whole characters here.
    typeText(edit, QStringLiteral("Ωmega-é Đ"));
    EXPECT_EQ(stored(*field), "Ωmega-é Đ");
    // The count is in characters, not bytes: Ω, é and Đ take two bytes each and the other six one,
    // so 9 characters are stored as 12 bytes.
    EXPECT_EQ(field->characters(), 9u);
    EXPECT_EQ(edit.text(), QString(9, QChar(0x25CF)));
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(stored(*field), "Ωmega-é ") << "Backspace removes the whole last character";

    // The login takes the same password to the same digest.
    const std::u16string password = u"Ωmega-é Đ";
    std::array<std::uint8_t, 20> loginDigest{};
    const std::string utf8 = "Ωmega-é Đ";
    Zxp_HashBuffer(loginDigest.data(), utf8.data(), static_cast<std::uint32_t>(utf8.size()));
    // Backspace took the Đ off above, so typing it alone completes the password again before the
    // digests are compared.
    typeText(edit, QStringLiteral("Đ"));
    EXPECT_EQ(field->textDigest(), loginDigest);

    field->clear();
    typeText(edit, QString(QChar(0xD83D))); // half of a surrogate pair alone
    // 0x16 is the control character that goes with Ctrl+V, and 0x7F is DEL. DEL lies above the
    // space character, so refusing only codes below 0x20 would let it in.
    typeText(edit, QStringLiteral("\x16\x7f"));
    EXPECT_EQ(stored(*field), "") << "control characters and half characters are never stored";
    typeText(edit, QStringLiteral("😀"));
    EXPECT_EQ(stored(*field), "😀");
    // The emoji is two UTF-16 units and four UTF-8 bytes, so a single mask shows that neither
    // units nor bytes are being counted.
    EXPECT_EQ(edit.text(), QString(1, QChar(0x25CF))) << "one mask for one character";
}

TEST_F(SecureEditTest, TheDigestOfAnEmptyFieldIsTheDigestOfNothing)
{
    EXPECT_EQ(field->textDigest(), sha1(""));
    // The check above relies on the same library hash for its expected value. These fixed bytes
    // tie the result to something independent of it.
    const std::array<std::uint8_t, 20> expected = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                                   0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
    EXPECT_EQ(field->textDigest(), expected);
}

} // namespace
} // namespace zxp::keyfile
