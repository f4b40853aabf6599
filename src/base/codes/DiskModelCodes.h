#pragma once
// Facility 0x02C: the disk and partition model of the full-disk tools (and 0x02D's one code it raises).
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::diskmodel {

using codes::Ok;

inline constexpr std::uint32_t BootDiskNotFound = 0xC02C0001; // no disk list, or the boot disk cannot be told
inline constexpr std::uint32_t NoMemory = 0xC02C0004;
inline constexpr std::uint32_t ModelNotBuilt = 0xC02C0007;         // the disks were never read
inline constexpr std::uint32_t LetterNotFound = 0xC02C0008;        // no disk holds the drive letter
inline constexpr std::uint32_t LetterNotFoundDynamic = 0xC02C0009; // ... and a dynamic disk may hide it
inline constexpr std::uint32_t SystemDiskNotFound = 0xC02C000A;    // no disk holds the running system
inline constexpr std::uint32_t SystemNotOnBootDisk = 0xC02C000B;
// More disks than selections and the service's numbering can name: the model keeps what it had
// rather than list some of them.
inline constexpr std::uint32_t TooManyDisks = 0xC02C000C;
inline constexpr std::uint32_t ControlDeviceClosed = 0xC02D0002; // the driver host's public device is not there

inline constexpr std::array kAll{BootDiskNotFound,      NoMemory,           LetterNotFound,
                                 LetterNotFoundDynamic, TooManyDisks,       ControlDeviceClosed,
                                 ModelNotBuilt,         SystemDiskNotFound, SystemNotOnBootDisk};

} // namespace zxp::codes::diskmodel
