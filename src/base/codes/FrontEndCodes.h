#pragma once
// Facility 0x01C: the front-end library and the token and key library share it, so a code means
// the same thing whichever of them answers. Callers compare these exact numbers.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::frontend {

using codes::Ok;

// A registry key, named object or protected store needed for writing could not be made or opened;
// the token library's catch-all failure; a library the caller needs is not in the process.
inline constexpr std::uint32_t GeneralFailure = 0xC01C0001;
inline constexpr std::uint32_t NotFound = 0xC01C0002; // key, value, text, token, slot; nothing changed
inline constexpr std::uint32_t Refused = 0xC01C0005;  // policy off, group not allowed, wrong password
inline constexpr std::uint32_t Held = 0xC01C0006;     // the logout block is held; the wizard is open already
inline constexpr std::uint32_t Idle = 0xC01C0007;
inline constexpr std::uint32_t NoMemory = 0xC01C0008;
inline constexpr std::uint32_t AlreadyOpen = 0xC01C0009; // the same dialog is open in this process
inline constexpr std::uint32_t BufferTooSmall = 0xC01C000C;
inline constexpr std::uint32_t NotSetUp = 0xC01C2000;  // the key-file needs set-up or restore
inline constexpr std::uint32_t NotUsable = 0xC01C2001; // a key-file whose set-up this build cannot use
inline constexpr std::uint32_t LockedByFailures = 0xC01C2003;
inline constexpr std::uint32_t TimeLocked = 0xC01C2004;
// The user cancelled a dialog or declined a step; where no window can be shown, the prompts answer it too.
inline constexpr std::uint32_t Cancelled = 0x401C000A;

inline constexpr std::array kAll{GeneralFailure,   NotFound,    Refused,        Held,     Idle,
                                 NoMemory,         AlreadyOpen, BufferTooSmall, NotSetUp, NotUsable,
                                 LockedByFailures, TimeLocked,  Cancelled};

} // namespace zxp::codes::frontend
