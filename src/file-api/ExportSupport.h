#pragma once
// What the exports share: no exception crosses them, narrow text is UTF-8, and names go into
// caller buffers cut at a character boundary.
#include "file-api/Codes.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::maf {

template <typename Body> std::uint32_t guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        // Out of memory is the only failure the library lets escape as an exception.
        return code::NoMemory;
    }
}

// A narrow argument in UTF-16: not given (null), not valid UTF-8, or the text.
struct NarrowText
{
    bool given = false;
    bool valid = true;
    std::u16string text;
};
NarrowText fromNarrow(const char* text);

// Copies a name, cut at a character boundary to fit with its terminator (nothing when capacity 0).
void copyName(std::u16string_view name, char16_t* buffer, std::uint32_t capacity);
void copyName(std::string_view name, char* buffer, std::uint32_t capacity);

} // namespace zxp::maf
