/*
 * Answers the two exported calls from sorted tables and copies UTF-16 text into the caller's
 * buffers. ZXP_FormatMessage lets textOf choose between the Windows table and the suite's own
 * table, while ZXP_GetFacilityNameAndDesc finds the facility from bits of the code. Both finish
 * through put, which owns the rule for capacities and lengths, and use clear on failures so that a
 * caller who ignores the result sees an empty string.
 */
#include "clients/errortext/ZxpErr.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/codes/Codes.h"
#include "clients/errortext/ErrorTexts.h"

namespace {
using zxp::errortext::CodeText;
using zxp::errortext::FacilityText;

using zxp::codes::kWindowsErrorBit;
// The form the platform layers give a Windows error when it must look like a failure code.
constexpr std::uint32_t kWin32FailureMask = 0xFFFF0000;
// The mask covers all the upper 16 bits, so 0x80070005 is Windows error 5, while 0xC0070021 does
// not match and stays a code of the suite.
constexpr std::uint32_t kWin32FailurePrefix = 0x80070000;

// Needs a table in rising order of code. lower_bound gives the first entry not below the code,
// which may be a larger one or the end, hence the test for equality.
std::optional<std::u16string_view> findCode(std::span<const CodeText> table, std::uint32_t code)
{
    auto it = std::lower_bound(table.begin(), table.end(), code,
                               [](const CodeText& e, std::uint32_t c) { return e.code < c; });
    if (it == table.end() || it->code != code)
        return std::nullopt;
    return it->text;
}

const FacilityText* findFacility(std::uint32_t code)
{
    const std::uint32_t facility = zxp::codes::facilityOf(code);
    auto table = zxp::errortext::facilityTexts();
    auto it = std::lower_bound(table.begin(), table.end(), facility,
                               [](const FacilityText& e, std::uint32_t f) { return e.facility < f; });
    // The pointer refers to the table's element, not to the local span, so it remains usable after
    // the return.
    return (it == table.end() || it->facility != facility) ? nullptr : &*it;
}

std::optional<std::u16string_view> textOf(std::uint32_t code)
{
    // This bit is tested first and decides alone, whatever the higher bits hold: 0x20000005 and
    // 0xE0000005 both mean error 5.
    if ((code & kWindowsErrorBit) != 0)
        return findCode(zxp::errortext::windowsErrorTexts(), code & 0xFFFF);
    if ((code & kWin32FailureMask) == kWin32FailurePrefix)
        return findCode(zxp::errortext::windowsErrorTexts(), code & 0xFFFF);
    return findCode(zxp::errortext::codeTexts(), code);
}

void clear(char16_t* buffer, std::uint32_t capacity)
{
    if (buffer != nullptr && capacity != 0)
        buffer[0] = u'\0';
}

// Copies the text with its terminator, or reports the capacity it needs.
std::uint32_t put(std::u16string_view text, char16_t* buffer, std::uint32_t* length)
{
    const std::uint32_t capacity = *length;
    // The terminator counts towards the capacity. "abc" with capacity 3 is refused and *length
    // becomes 4; with capacity 4 it is copied and *length becomes 3.
    if (text.size() + 1 > capacity) {
        clear(buffer, capacity);
        *length = static_cast<std::uint32_t>(text.size() + 1);
        return ZXPERR_INSUFFICIENT_BUFFER;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    *length = static_cast<std::uint32_t>(text.size());
    return 0;
}

} // namespace

ZXPERR64_API std::uint32_t ZXP_FormatMessage(std::uint32_t kind, std::uint32_t code, std::uint32_t /*languageId*/,
                                             char16_t* text, std::uint32_t* length, std::uint32_t /*reserved*/)
{
    // With either pointer missing there is no buffer of known capacity, so nothing can be cleared
    // here.
    if (text == nullptr || length == nullptr)
        return ZXPERR_INVALID_PARAMETER;
    if (kind != 1) {
        clear(text, *length);
        return ZXPERR_INVALID_PARAMETER;
    }
    // Only English texts exist, so every language gets them rather than nothing.
    const auto found = textOf(code);
    if (!found) {
        clear(text, *length);
        return ZXPERR_MESSAGE_NOT_FOUND;
    }
    return put(*found, text, length);
}

ZXPERR64_API std::uint32_t ZXP_GetFacilityNameAndDesc(std::uint32_t code, char16_t* name, std::uint32_t* nameLength,
                                                      char16_t* description, std::uint32_t* descriptionLength)
{
    if (name == nullptr || nameLength == nullptr || description == nullptr || descriptionLength == nullptr)
        return ZXPERR_INVALID_PARAMETER;
    const FacilityText* facility = findFacility(code);
    if (facility == nullptr) {
        clear(name, *nameLength);
        clear(description, *descriptionLength);
        return ZXPERR_MESSAGE_NOT_FOUND;
    }
    // Taken before the first put, which writes through nameLength: if both length pointers named
    // one variable, the description's capacity would be gone by the time it is needed.
    const std::uint32_t descriptionCapacity = *descriptionLength;
    if (std::uint32_t r = put(facility->name, name, nameLength); r != 0) {
        clear(description, descriptionCapacity);
        return r;
    }
    if (std::uint32_t r = put(facility->description, description, descriptionLength); r != 0) {
        // put has already replaced the name's capacity with its length. Adding 1 for the
        // terminator gives room known to exist, and never 0, so that even after an empty name
        // clear does its work.
        clear(name, *nameLength + 1);
        return r;
    }
    return 0;
}
