#pragma once
// The Range field of a GET: one byte range is served as a partial answer; anything the reader does
// not serve (several ranges, another unit, a malformed value) is ignored and the whole file sent,
// as HTTP allows.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zxp::roam {

struct ByteRange
{
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

enum class RangeKind
{
    Whole,         // no Range field, or one to ignore
    Partial,       // 206 with the range
    Unsatisfiable, // 416: the range starts behind the end of the file
};

// "bytes=0-499", "bytes=500-", "bytes=-500" against a file of size bytes.
RangeKind ParseByteRange(std::string_view value, std::uint64_t size, ByteRange& range);

} // namespace zxp::roam
