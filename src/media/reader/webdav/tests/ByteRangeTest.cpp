/*
 * Checks how ParseByteRange turns the value of a Range header and a file size into a kind and, for
 * a partial answer, an offset and a length. A well-formed range outside the file is Unsatisfiable,
 * while text that is malformed, or asks for several ranges, yields Whole.
 */
#include <gtest/gtest.h>

#include "media/reader/webdav/ByteRange.h"

namespace zxp::roam {
namespace {

TEST(ByteRange, ReadsOneRangeAndIgnoresWhatIsNotServed)
{
    struct Case
    {
        const char* value;
        std::uint64_t size;
        RangeKind kind;
        std::uint64_t first, length;
    };
    // Both ends of a range are inclusive, so 0-499 has length 500. An end past the file is cut:
    // 900-5000 of 1000 bytes gives 900 and length 100. A suffix counts from the end: -200 gives
    // 800 and 200, and -2000 becomes the whole file.
    const Case cases[] = {
        {"bytes=0-499", 1000, RangeKind::Partial, 0, 500},
        {" Bytes=500- ", 1000, RangeKind::Partial, 500, 500},
        {"bytes=-200", 1000, RangeKind::Partial, 800, 200},
        {"bytes=-2000", 1000, RangeKind::Partial, 0, 1000},
        {"bytes=900-5000", 1000, RangeKind::Partial, 900, 100},
        {"bytes=999-999", 1000, RangeKind::Partial, 999, 1},
        {"bytes=1000-", 1000, RangeKind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeKind::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, RangeKind::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, RangeKind::Unsatisfiable, 0, 0},
        {"bytes=5-4", 1000, RangeKind::Whole, 0, 0},
        {"bytes=0-1,5-6", 1000, RangeKind::Whole, 0, 0},
        {"bytes=+1-2", 1000, RangeKind::Whole, 0, 0},
        {"bytes= 1 - 2", 1000, RangeKind::Whole, 0, 0},
        {"bytes=99999999999999999999-", 1000, RangeKind::Whole, 0, 0},
        {"bytes=", 1000, RangeKind::Whole, 0, 0},
        {"items=0-1", 1000, RangeKind::Whole, 0, 0},
        {"bytes=-", 1000, RangeKind::Whole, 0, 0},
        {"bytes=5000000000-5000000009", 6000000000ull, RangeKind::Partial, 5000000000ull, 10},
    };
    for (const Case& c : cases) {
        ByteRange range;
        const RangeKind kind = ParseByteRange(c.value, c.size, range);
        EXPECT_EQ(kind, c.kind) << c.value;
        // Offset and length are compared just for partial results; the zeros in the other rows are
        // fillers.
        if (kind == RangeKind::Partial && c.kind == RangeKind::Partial) {
            EXPECT_EQ(range.first, c.first) << c.value;
            EXPECT_EQ(range.length, c.length) << c.value;
        }
    }
}

} // namespace
} // namespace zxp::roam
