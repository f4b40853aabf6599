/*
 * Converts narrow arguments to UTF-16 and copies names into caller buffers, ending them with a
 * terminator whenever there is room for one.
 */
#include "file-api/ExportSupport.h"

#include "platform/text/Text.h"

#include <cstring>

namespace zxp::maf {

NarrowText fromNarrow(const char* text)
{
    NarrowText out;
    if (text == nullptr)
        return out;
    // Set before converting, so malformed text counts as given but not valid.
    out.given = true;
    std::optional<std::u16string> wide = platform::toUtf16(text);
    if (!wide)
        out.valid = false;
    else
        out.text = std::move(*wide);
    return out;
}

void copyName(std::u16string_view name, char16_t* buffer, std::uint32_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return;
    std::size_t n = std::min<std::size_t>(name.size(), capacity - 1);
    // Never half a surrogate pair.
    if (n > 0 && n < name.size() && name[n - 1] >= 0xD800 && name[n - 1] <= 0xDBFF)
        --n;
    std::memcpy(buffer, name.data(), n * sizeof(char16_t));
    buffer[n] = u'\0';
}

void copyName(std::string_view name, char* buffer, std::uint32_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return;
    // With capacity 4, the bytes 61 E2 82 AC start at n = 3; AC and 82 are continuation bytes, so
    // n drops to 1 and only 61 is copied.
    std::size_t n = std::min<std::size_t>(name.size(), capacity - 1);
    // Never part of a UTF-8 sequence.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

} // namespace zxp::maf
