#pragma once
// Facility 0x007: the token library's extended codes, what Internal_Zxp_GetLastError adds to a
// failure. Their low bits follow the Windows error numbers.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::tokenlibrary {

inline constexpr std::uint32_t AccessDenied = 0xC0070005;
inline constexpr std::uint32_t WriteFault = 0xC007001D;
inline constexpr std::uint32_t ReadFault = 0xC007001E;
inline constexpr std::uint32_t NoKeyFile = 0xC0070021;
inline constexpr std::uint32_t NotSupported = 0xC0070032;
inline constexpr std::uint32_t InvalidParameter = 0xC0070057;
inline constexpr std::uint32_t AlreadyExists = 0xC00700B7;
inline constexpr std::uint32_t FileChanged = 0xC00703EE; // the key-file on disk is not the one loaded
inline constexpr std::uint32_t KeyFileDamaged = 0xC0070570;
inline constexpr std::uint32_t AgentUnavailable = 0xC00706BA;

inline constexpr std::array kAll{AccessDenied,     WriteFault,    ReadFault,   NoKeyFile,      NotSupported,
                                 InvalidParameter, AlreadyExists, FileChanged, KeyFileDamaged, AgentUnavailable};

} // namespace zxp::codes::tokenlibrary
