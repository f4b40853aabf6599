#pragma once
// Facility 0x01F: the secure-delete (shred) engine.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::shred {

using codes::Ok;

inline constexpr std::uint32_t ClusterSize = 0xC01F0001;       // the volume's block size cannot be read
inline constexpr std::uint32_t NoSystemFunctions = 0xC01F0002; // kept for callers; nothing here can be missing
inline constexpr std::uint32_t BadMethodOrRange = 0xC01F0003;  // no such method, or a range larger than the buffer
inline constexpr std::uint32_t NotFound = 0xC01F0004;          // the file does not exist
inline constexpr std::uint32_t CannotOpen = 0xC01F0005;        // attributes cannot be cleared, or it cannot be opened
inline constexpr std::uint32_t CannotDelete = 0xC01F0006;      // the final unlink failed
inline constexpr std::uint32_t NoMemory = 0xC01F0007;          // no work buffer
inline constexpr std::uint32_t RandomFailed = 0xC01F0009;      // the random source failed
inline constexpr std::uint32_t FileSystem = 0xC01F000A;        // the file system cannot be read or is not local
inline constexpr std::uint32_t StreamWalk = 0xC01F000B;        // the stream list cannot be made
// A write of an overwrite pass failed or was short. The file stays as it was left: not truncated,
// not renamed, not deleted, so that nobody takes a file that still holds data for a wiped one.
inline constexpr std::uint32_t WriteFailed = 0xC01F000C;

inline constexpr std::array kAll{ClusterSize, NoSystemFunctions, BadMethodOrRange, NotFound,   CannotOpen, CannotDelete,
                                 NoMemory,    RandomFailed,      FileSystem,       StreamWalk, WriteFailed};

} // namespace zxp::codes::shred
