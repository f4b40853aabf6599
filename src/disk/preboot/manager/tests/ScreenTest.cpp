/*
 * Drives the line editor and the message box on a host firmware object instead of a real console.
 * Keys are queued before the call, since the editor and the box take their input from that queue;
 * afterwards the tests compare the result code, the caller's buffer, the screen row and the number
 * of keys left. The editor's cases are rows of one table, so new key behaviour needs only a new
 * row.
 */
#include <string>

#include <gtest/gtest.h>

#include "disk/preboot/host/HostFirmware.h"
#include "disk/preboot/manager/Screen.h"

namespace zxp::boot {
namespace {

struct EditCase
{
    const char* name;
    std::vector<InputKey> keys;
    bool masked;
    EditResult result;
    std::u16string text;  // what the caller gets
    std::u16string shown; // the field's first characters on the screen afterwards
};

// Plain characters carry scan code 0; special keys in the table are the reverse, a scan code with
// character 0.
std::vector<InputKey> typed(const std::u16string& text)
{
    std::vector<InputKey> keys;
    for (char16_t c : text)
        keys.push_back(InputKey{0, c});
    return keys;
}

// Takes the left side by value and extends that copy, so `enter` can be reused in many rows.
std::vector<InputKey> operator+(std::vector<InputKey> a, const std::vector<InputKey>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LineEditor, KeysGiveTheTextAndTheFieldShowsIt)
{
    const std::vector<InputKey> enter{{0, u'\r'}};
    const std::u16string forty(40, u'x');
    // The blanks that end `shown` are part of the check. After "abc" and one backspace the row
    // must read "ab" and two blanks, which proves that the cell of the removed c was wiped. Forty
    // characters fill the field exactly: one overflow mark and 39 stars.
    const EditCase cases[] = {
        {"plain name", typed(u"admin") + enter, false, EditResult::Done, u"admin", u"admin "},
        {"masked", typed(u"pw") + enter, true, EditResult::Done, u"pw", u"** "},
        {"40 characters scroll behind the mark", typed(forty) + enter, true, EditResult::Done, forty,
         std::u16string(1, kFieldOverflowMark) + std::u16string(39, u'*')},
        {"backspace removes", typed(u"abc") + std::vector<InputKey>{{0, 8}} + enter, false, EditResult::Done, u"ab",
         u"ab  "},
        {"cursor left removes", typed(u"abc") + std::vector<InputKey>{{kScanLeft, 0}} + enter, false, EditResult::Done,
         u"ab", u"ab  "},
        // Keys without a character must not put a zero into a password (its digest would change).
        {"arrows and F2 add nothing",
         typed(u"a") + std::vector<InputKey>{{kScanUp, 0}, {kScanF2, 0}, {kScanRight, 0}} + typed(u"b") + enter, false,
         EditResult::Done, u"ab", u"ab "},
        {"F5 in a clear field changes nothing", typed(u"ab") + std::vector<InputKey>{{kScanF5, 0}} + enter, false,
         EditResult::Done, u"ab", u"ab "},
        {"F5 shows a masked field", typed(u"ab") + std::vector<InputKey>{{kScanF5, 0}} + enter, true, EditResult::Done,
         u"ab", u"ab "},
        {"Enter on empty aborts", enter, false, EditResult::Aborted, u"", u" "},
        {"Esc aborts", typed(u"ab") + std::vector<InputKey>{{kScanEscape, 0}}, true, EditResult::Aborted, u"", u"** "},
        {"Tab finishes", typed(u"ab") + std::vector<InputKey>{{0, u'\t'}}, false, EditResult::Done, u"ab", u"ab "},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so neither keys nor screen contents carry over.
        host::HostFirmware firmware;
        firmware.QueueKeys(c.keys);
        char16_t text[128];
        // Starts at a wrong non-zero value: an aborted edit has to set it to 0, or the comparison
        // with the empty text fails.
        std::size_t length = 99;
        EXPECT_EQ(EditLine(firmware, 26, 13, c.masked, text, 128, &length), c.result);
        EXPECT_EQ(std::u16string(text, length), c.text);
        EXPECT_EQ(firmware.ScreenRow(13).substr(26, c.shown.size()), c.shown);
    }
}

TEST(LineEditor, StopsAtTheCapacity)
{
    host::HostFirmware firmware;
    // The capacity of 4 counts the closing zero, so three characters fit. The editor drops d, e
    // and f but still takes the Enter behind them.
    firmware.TypeText(u"abcdef\r");
    char16_t text[4];
    std::size_t length = 0;
    ASSERT_EQ(EditLine(firmware, 0, 0, false, text, 4, &length), EditResult::Done);
    EXPECT_EQ(std::u16string(text, length), u"abc");
    EXPECT_EQ(text[3], 0);
}

TEST(MessageBoxTest, IsTextLengthPlusEightWideCentredOnRow13AndWaitsForAKey)
{
    host::HostFirmware firmware;
    firmware.TypeText(u"x");
    MessageBox(firmware, u"User not found");
    // The box is gone again, the key taken.
    EXPECT_EQ(firmware.KeysLeft(), 0u);
    // The box has been removed from the screen by now, so its frame is looked for in everything
    // that was written.
    const std::u16string output = firmware.Output();
    // "User not found" (14) gives a 22-wide double frame from column 29.
    EXPECT_NE(output.find(u"\u2554" + std::u16string(20, u'\u2550') + u"\u2557"), std::u16string::npos);
    // 14 characters plus 8 give 22 cells, two corners and 20 bars; 29 free cells on either side
    // make up an 80-column row.
    const MessageBoxLayout layout = MessageBoxPlacement(u"User not found");
    EXPECT_EQ(layout.column, 29u);
    EXPECT_EQ(layout.width, 22u);
}

} // namespace
} // namespace zxp::boot
