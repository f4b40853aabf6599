/*
 * Checks the text produced for file times and attribute masks, including the limits of the time
 * range.
 */
#include <gtest/gtest.h>

#include "media/reader/webdav/PropertyText.h"

namespace zxp::roam {
namespace {

TEST(PropertyText, FileTimesAndAttributes)
{
    // Ticks are 100 ns steps from the start of 1601. Both values with the top bit set must give
    // the same fixed 1972 date.
    const struct
    {
        std::uint64_t ticks;
        const char* text;
    } times[] = {
        {0, "Mon, 01 Jan 1601 00:00:00 GMT"},
        {116444736000000000ull, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {134417232001234567ull, "Mon, 14 Dec 2026 12:00:00 GMT"}, // milliseconds dropped
        {0x8000000000000000ull, "Sat, 01 Jan 1972 00:00:00 GMT"},
        {~0ull, "Sat, 01 Jan 1972 00:00:00 GMT"},
    };
    for (const auto& t : times) {
        EXPECT_EQ(FormatFileTime(win::FILETIME{t.ticks}), t.text) << t.ticks;
    }
    EXPECT_EQ(FormatAttributes(0x20), "00000020");
    EXPECT_EQ(FormatAttributes(0xDEADBEEF), "DEADBEEF");
}

} // namespace
} // namespace zxp::roam
