/*
 * Turns a Range header value and a file size into one span of bytes. Text it cannot use, including
 * a list of ranges, yields Whole, while a well-formed range that selects no byte yields
 * Unsatisfiable. The range argument is written only when the result is Partial.
 */
#include "media/reader/webdav/ByteRange.h"

#include <algorithm>
#include <cctype>

namespace zxp::roam {

namespace {

// Decimal digits only, no sign, no blanks; anything that would not fit 63 bits is refused.
std::optional<std::uint64_t> number(std::string_view text)
{
    // Eighteen digits stay below 2^63, so the sum cannot overflow.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

RangeKind ParseByteRange(std::string_view value, std::uint64_t size, ByteRange& range)
{
    value = trimmed(value);
    constexpr std::string_view unit = "bytes=";
    // The size test comes first because std::equal reads as many characters of value as unit has.
    if (value.size() < unit.size() || !std::equal(unit.begin(), unit.end(), value.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return RangeKind::Whole;
    const std::string_view spec = trimmed(value.substr(unit.size()));
    const auto dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return RangeKind::Whole;
    const std::string_view firstText = spec.substr(0, dash), lastText = spec.substr(dash + 1);
    if (firstText.empty()) {
        const auto suffix = number(lastText);
        if (!suffix)
            return RangeKind::Whole;
        if (*suffix == 0 || size == 0)
            return RangeKind::Unsatisfiable;
        // "-500" gives bytes 500 to 999 of a 1000-byte file, and all of a 200-byte one.
        range.length = std::min(*suffix, size);
        range.first = size - range.length;
        return RangeKind::Partial;
    }
    const auto first = number(firstText);
    // An open end means the last byte; size 0 is kept apart because size - 1 would wrap.
    const auto last = lastText.empty() ? std::optional<std::uint64_t>(size == 0 ? 0 : size - 1) : number(lastText);
    // "5-3" counts as malformed, but "20-" on 10 bytes passes on to be Unsatisfiable.
    if (!first || !last || (!lastText.empty() && *last < *first))
        return RangeKind::Whole;
    if (*first >= size)
        return RangeKind::Unsatisfiable;
    range.first = *first;
    // Both ends are inclusive: "4-99" on 10 bytes gives 9 - 4 + 1 = 6.
    range.length = std::min(*last, size - 1) - *first + 1;
    return RangeKind::Partial;
}

} // namespace zxp::roam
