#pragma once
// One row of the manager's container list: the library's details and database entry of one
// container, and what the list shows of it.
#include "outside/vdisk/zxpvdapi.h"

#include <cstdint>
#include <string>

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

// The drive number (0 for A) a root such as "E:\" names, or -1 when it names none.
int driveNumberOf(const char16_t* root);

// The letters D..Z that are taken, as a bit mask by drive number (bit 3 is D).
using DriveMask = std::uint32_t;

} // namespace zxp::vdman
