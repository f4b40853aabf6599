/*
 * Calls formatText() with a format string and a list of typed arguments and compares the UTF-16
 * result with the expected text. The first test covers directives that can be carried out, where
 * the output follows printf. The second covers formats that don't suit their arguments, where a
 * directive that can't be carried out stays in the output as it was written. Both work through a
 * table whose results are computed while the table is being built, and the loops after it do the
 * comparing.
 */
#include "ui/resources/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace zxp::ui::res;

namespace {

std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

struct Case
{
    const char16_t* format;
    std::u16string expected;
    std::u16string got;
};

TEST(FormatText, FollowsPrintfForWellFormedDirectives)
{
    // The width counts the sign, so -42 under %05d gets two zeros: -0042 is five characters.
    // Without a 64-bit prefix a number is read as 32 bits: -1 gives 4294967295 with %u, and
    // 0xFFFFFFFF gives -1 with %d. A precision of 0 prints nothing for the value 0.
    const Case cases[] = {
        {u"Zentrox+ will exit in %d seconds.", u"Zentrox+ will exit in 9 seconds.",
         formatText(u"Zentrox+ will exit in %d seconds.", {9})},
        {u"%s/%S/%ls", u"a/b/c", formatText(u"%s/%S/%ls", {u"a", u"b", u"c"})},
        {u"[%5s|%-5s]", u"[   ab|ab   ]", formatText(u"[%5s|%-5s]", {u"ab", u"ab"})},
        {u"%.2s", u"ab", formatText(u"%.2s", {u"abcdef"})},
        {u"%05d", u"-0042", formatText(u"%05d", {-42})},
        {u"%-5d|", u"42   |", formatText(u"%-5d|", {42})},
        {u"%+d % d", u"+5  5", formatText(u"%+d % d", {5, 5})},
        {u"%.3d", u"007", formatText(u"%.3d", {7})},
        {u"%.0d", u"", formatText(u"%.0d", {0})},
        {u"%x %X %#x %#X %o %#o", u"ff FF 0xff 0XFF 17 017",
         formatText(u"%x %X %#x %#X %o %#o", {255, 255, 255, 255, 15, 15})},
        {u"0x%08X", u"0xC01C0002", formatText(u"0x%08X", {0xC01C0002u})},
        {u"%u", u"4294967295", formatText(u"%u", {-1})},
        {u"%d", u"-1", formatText(u"%d", {0xFFFFFFFFu})},
        {u"%I64u", u"18446744073709551615", formatText(u"%I64u", {std::numeric_limits<std::uint64_t>::max()})},
        {u"%lld", u"-9223372036854775808", formatText(u"%lld", {std::numeric_limits<std::int64_t>::min()})},
        {u"%d", u"-2147483648", formatText(u"%d", {std::numeric_limits<std::int32_t>::min()})},
        {u"%ld %hd %zu", u"1 2 3", formatText(u"%ld %hd %zu", {1, 2, 3})},
        {u"%c%c", u"A\U0001F511", formatText(u"%c%c", {65, 0x1F511})},
        {u"100%%", u"100%", formatText(u"100%%", {})},
        {u"\n(Zentrox+ v%d.%d.%d%s%s)", u"\n(Zentrox+ v4.7.2 Managed Client)",
         formatText(u"\n(Zentrox+ v%d.%d.%d%s%s)", {4, 7, 2, u" ", u"Managed Client"})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(narrow(c.got), narrow(c.expected)) << narrow(c.format);
}

TEST(FormatText, UntrustedFormatNeverReachesPastItsArguments)
{
    // The %n%p%f%e%g and %*d cases pass two arguments, so it is the conversion that is turned down
    // and not a lack of arguments. For %c, 0xD800 is half a surrogate pair and 0x110000 is one
    // past the last code point.
    const Case cases[] = {
        // more directives than arguments: the extra ones stay as text
        {u"%s %s %s", u"a %s %s", formatText(u"%s %s %s", {u"a"})},
        {u"%d", u"%d", formatText(u"%d", {})},
        // conversions that are never carried out
        {u"%n%p%f%e%g", u"%n%p%f%e%g", formatText(u"%n%p%f%e%g", {1, 2})},
        {u"%*d", u"%*d", formatText(u"%*d", {5, 6})},
        // a text where a number is asked for is not reinterpreted
        {u"%d|%x", u"%d|%x", formatText(u"%d|%x", {u"abc", u"def"})},
        // a number where a text is asked for is printed as a number
        {u"%s", u"7", formatText(u"%s", {7})},
        {u"%s", u"-7", formatText(u"%s", {-7})},
        // widths beyond reason are refused rather than allocated
        {u"%99999999d", u"%99999999d", formatText(u"%99999999d", {1})},
        {u"%.99999999s", u"%.99999999s", formatText(u"%.99999999s", {u"x"})},
        // a lone or cut directive at the end
        {u"50%", u"50%", formatText(u"50%", {1})},
        {u"%l", u"%l", formatText(u"%l", {1})},
        {u"%5", u"%5", formatText(u"%5", {1})},
        // invalid characters for %c
        {u"%c%c%c", u"\uFFFD\uFFFD\uFFFD", formatText(u"%c%c%c", {0, 0xD800, 0x110000})},
    };
    // Compares the UTF-16 itself, as narrow() would make U+FFFD and other non-ASCII units look
    // alike.
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << narrow(c.format) << " gave " << narrow(c.got);
}

} // namespace
