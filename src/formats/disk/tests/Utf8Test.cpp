/*
 * Checks the UTF-8 to UTF-16 conversion against a table of inputs, malformed ones included,
 * through a helper that runs it into a buffer and trims that buffer to the returned length.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/disk/Utf8.h"

namespace zxp::disk {
namespace {

std::u16string decode(const std::string& bytes)
{
    // One unit per input byte is enough room: no form in the table gives more units than it has
    // bytes.
    std::u16string out(bytes.size(), u'\0');
    out.resize(Utf8ToUtf16(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data()));
    return out;
}

TEST(Utf8ToUtf16, TableOfForms)
{
    // Where continuation bits go unchecked, C3 41 gives (3 << 6) | (0x41 & 0x3F) = 0xC1.
    const struct
    {
        const char* name;
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"ascii", "Zentrox", u"Zentrox"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte form is one ?", "\xF0\x9F\x98\x80", u"?"},
        {"four-byte form between letters",
         "a\xF0\x9F\x98\x80"
         "b",
         u"a?b"},
        {"stray continuation bytes", "\x80\x81x", u"?x"},
        {"two-byte lead cut off by the end", "ab\xC3", u"ab?"},
        {"three-byte lead cut off by the end", "\xE2\x82", u"?"},
        {"overlong forms are not checked", std::string("\xC0\x80", 2), std::u16string(1, u'\0')},
        {"continuation bits are not checked",
         "\xC3"
         "A",
         u"\u00C1"},
        {"empty", "", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.bytes), c.units) << c.name;
}

} // namespace
} // namespace zxp::disk
