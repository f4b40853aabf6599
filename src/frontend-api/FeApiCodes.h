#pragma once
// The result codes this library returns and tests. Callers compare these exact numbers.
#include "platform/WinError.h"

#include <cstdint>

namespace zxp::feapi {

namespace code {
inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t CannotOpen = 0xC01C0001;  // a key or named object for writing; protected storage
inline constexpr std::uint32_t NotFound = 0xC01C0002;    // missing key, value, text or library; nothing changed
inline constexpr std::uint32_t Refused = 0xC01C0005;     // a policy is off, a group code is not allowed
inline constexpr std::uint32_t Held = 0xC01C0006;        // a program holds the front-end logout block
inline constexpr std::uint32_t Idle = 0xC01C0007;
inline constexpr std::uint32_t NoMemory = 0xC01C0008;
inline constexpr std::uint32_t AlreadyOpen = 0xC01C0009;
inline constexpr std::uint32_t BufferTooSmall = 0xC01C000C;
inline constexpr std::uint32_t Cancelled = 0x401C000A;
inline constexpr std::uint32_t FdeNotInUse = 0xC001001D;
inline constexpr std::uint32_t FdeUserNotFound = 0xC0010003;
inline constexpr std::uint32_t FdeBadUserList = 0xC0010027;
inline constexpr std::uint32_t CryptCoreNotSent = 0xC0030001;
inline constexpr std::uint32_t CryptCoreNotOpen = 0xC0030002;
inline constexpr std::uint32_t CryptCoreStartNotOpen = 0xC00F0003;
inline constexpr std::uint32_t CryptCoreStartNotSent = 0xC00F001C;
// What a string copy into a too-small caller buffer answers (the form the system's safe string copy gives).
inline constexpr std::uint32_t CopyTooSmall = 0x8007007A;
} // namespace code

inline constexpr std::uint32_t kWindowsErrorBit = 0x20000000;

// A Windows error carried in a result code.
constexpr std::uint32_t fromWindowsError(win::LSTATUS e)
{
    return static_cast<std::uint32_t>(e) | kWindowsErrorBit;
}

constexpr bool isError(std::uint32_t c)
{
    return (c & kWindowsErrorBit) != 0 || (c & 0x80000000u) != 0;
}

} // namespace zxp::feapi
