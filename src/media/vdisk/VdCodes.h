#pragma once
// Results of the virtual-disk library (facility 0x024, plus the password and key answers its
// callers already know from the token library). Values the manager, tray and drive detector test
// for are fixed; the others are this library's own.
#include <cstdint>

namespace zxp::vdisk::codes {

inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t InvalidParameter = 0xC0240001; // also: a text that does not fit its field
inline constexpr std::uint32_t CannotOpen = 0xC0240002;
inline constexpr std::uint32_t NotAContainer = 0xC0240003;
inline constexpr std::uint32_t WriteFailed = 0xC0240004;
inline constexpr std::uint32_t AlreadyListed = 0xC0240005; // identical settings already stored
inline constexpr std::uint32_t NotListed = 0xC0240006;
inline constexpr std::uint32_t Exists = 0xC0240007;
inline constexpr std::uint32_t NoFreeSlot = 0xC0240008;
inline constexpr std::uint32_t DatabaseFailed = 0xC0240009;
inline constexpr std::uint32_t NotMounted = 0xC024000A;
inline constexpr std::uint32_t MountFailed = 0xC024000B;
inline constexpr std::uint32_t FilesOpen = 0xC024000C;
inline constexpr std::uint32_t SizeUnusable = 0xC024000D; // no FAT volume fits the size
inline constexpr std::uint32_t CreationStopped = 0xC024000F;
inline constexpr std::uint32_t MountedReadOnly = 0x40240013;
inline constexpr std::uint32_t InUseElsewhere = 0xC0240014;
inline constexpr std::uint32_t FileReadOnly = 0xC0240015;
inline constexpr std::uint32_t NotSupported = 0xC0240016;
inline constexpr std::uint32_t WrongPassword = 0xC00A0003;
inline constexpr std::uint32_t KeyNotHeld = 0xC01C0002;

} // namespace zxp::vdisk::codes
