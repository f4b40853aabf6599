/*
 * Defines one facility's result codes as compile-time numbers and gathers them in an array that
 * code can loop over. In each value the top two bits give the severity, the bits above the low 16
 * carry the facility, and the low 16 bits number the condition. There is no logic here.
 */
#pragma once
// Facility 0x023: encrypted-folder operations (the folder interface and the folder filter's callers).
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::folder {

using codes::Ok;

inline constexpr std::uint32_t CannotOpen = 0xC0230001; // also: a path with no drive letter or too long
inline constexpr std::uint32_t NotProtected = 0xC0230002;
inline constexpr std::uint32_t FileNotDeleted = 0xC0230003;
inline constexpr std::uint32_t FolderNotRemoved = 0xC0230004;
inline constexpr std::uint32_t ChildProtected = 0xC0230005;
inline constexpr std::uint32_t ParentProtected = 0xC0230006;
inline constexpr std::uint32_t DriveRoot = 0xC0230007;
inline constexpr std::uint32_t RoamingProfile = 0xC0230008;
inline constexpr std::uint32_t ProfilesRoot = 0xC0230009;
inline constexpr std::uint32_t ProgramFolder = 0xC023000A;
inline constexpr std::uint32_t SystemFolder = 0xC023000B;
inline constexpr std::uint32_t DesktopItself = 0xC023000C;
inline constexpr std::uint32_t AlreadyProtected = 0xC023000D;
inline constexpr std::uint32_t BufferTooSmall = 0xC023000E;
// This code and the next start with 0x8, the warning severity, while the others here start with
// 0xC for errors. A check that both top bits are set passes these two by.
inline constexpr std::uint32_t SystemFileExtension = 0x8023000F;
inline constexpr std::uint32_t SystemFileName = 0x80230010;
inline constexpr std::uint32_t MarkerUnreadable = 0xC0230011;
inline constexpr std::uint32_t DocumentsItself = 0xC0230012;
inline constexpr std::uint32_t DriveQueryFailed = 0xC0230013;
inline constexpr std::uint32_t MarkerNotWritten = 0xC0230018;
inline constexpr std::uint32_t FileInUse = 0xC023001C;
inline constexpr std::uint32_t NoFilter = 0xC023001F;
inline constexpr std::uint32_t NotAFolder = 0xC0230022;

// The length, 23, is deduced from the list. Nothing ties the list to the constants above, so a new
// code must be added here by hand.
inline constexpr std::array kAll{
    CannotOpen,       NotProtected,     FileNotDeleted,      FolderNotRemoved, ChildProtected,   ParentProtected,
    DriveRoot,        RoamingProfile,   ProfilesRoot,        ProgramFolder,    SystemFolder,     DesktopItself,
    AlreadyProtected, BufferTooSmall,   SystemFileExtension, SystemFileName,   MarkerUnreadable, DocumentsItself,
    DriveQueryFailed, MarkerNotWritten, FileInUse,           NoFilter,         NotAFolder};

} // namespace zxp::codes::folder
