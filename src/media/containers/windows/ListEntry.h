#pragma once
// One row of the manager's container list: the library's details and database entry of one
// container, and what the list shows of it.
#include "media/vdisk/zxpvdapi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zxp::vdman {

inline constexpr int kDriveFixed = 3;

struct ListEntry
{
    VirtualDiskInfo info{}; // first: the entry is the container reference the library takes
    // The records are packed; placed after the 1601 bytes above, the text fields would sit at odd
    // addresses.
    alignas(8) VirtualDiskMountSettings settings{};
    int driveType = kDriveFixed;
    int image = 0;
    bool unusable = false;
    bool openOnArrival = false;
    bool readOnly = false;
    std::u16string encryptionText;
    std::u16string typeText;
    std::u16string locationText;
};

// The text of a record's field, up to its terminator.
inline std::u16string_view fieldText(const char16_t* field)
{
    std::size_t n = 0;
    while (n < ZXPVDAPI_TEXT && field[n] != u'\0')
        ++n;
    return {field, n};
}

// Replaces a record's field, the rest zeroed; false (nothing changed) when the text does not fit.
inline bool setField(char16_t* field, std::u16string_view text)
{
    if (text.size() >= ZXPVDAPI_TEXT)
        return false;
    std::memset(field, 0, ZXPVDAPI_TEXT * sizeof(char16_t));
    std::copy(text.begin(), text.end(), field);
    return true;
}

// Equal but for the case of ASCII letters, as paths and drive roots are compared here.
inline bool sameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// The drive number (0 for A) a root such as "E:\" names, or -1 when it names none.
int driveNumberOf(const char16_t* root);

// The letters D..Z that are taken, as a bit mask by drive number (bit 3 is D).
using DriveMask = std::uint32_t;

} // namespace zxp::vdman
