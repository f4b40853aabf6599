/*
 * Gives each result of facility 0x02B a named 32-bit value and gathers them in kAll, through which
 * the catalogue reaches them. Each value has both severity bits set and bit 29 clear, so isError
 * reports it by bit 31 and none reads as a carried Windows error. Success is the shared Ok,
 * brought in by the using declaration so that callers can write detector::Ok. The code holds no
 * state and everything is settled at compile time; the one duty is to keep the constants and kAll
 * in step.
 */
#pragma once
// Facility 0x02B: the removable drive detector and its clients of the folder filter and the
// crypto core. 0xC02B1002-1006 are the filter client's mapping of the filter's own errors.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::detector {

using codes::Ok;

// The layout worked through: 0xC02B0001 shifted right by 16 is 0xC02B, and masked with 0x0FFF
// gives facility 0x02B, leaving 0x0001 as the number within the facility. The numbers below have
// gaps (0x0005 is followed by 0x0008), so never work out a code from its position in the list.
inline constexpr std::uint32_t ProgressUnreadable = 0xC02B0001;
inline constexpr std::uint32_t OutOfMemory = 0xC02B0002;
inline constexpr std::uint32_t DeviceInfoUnreadable = 0xC02B0003;
inline constexpr std::uint32_t NoDeviceInfo = 0xC02B0004;
// Differs from VolumeNotOpened (0x0009) by two letters only; they are separate results, so check
// which one a caller compares with.
inline constexpr std::uint32_t VolumeNotOpen = 0xC02B0005;
// The mail extension has a NotLoggedIn too, with the value 0xC0210011; keep the namespace in view
// where both headers are included.
inline constexpr std::uint32_t NotLoggedIn = 0xC02B0008;
inline constexpr std::uint32_t VolumeNotOpened = 0xC02B0009;
inline constexpr std::uint32_t ThreadNotStarted = 0xC02B000A;
inline constexpr std::uint32_t EventNotCreated = 0xC02B000B;
inline constexpr std::uint32_t LockNotCreated = 0xC02B000C;
inline constexpr std::uint32_t KeyInfoUnreadable = 0xC02B000D;
inline constexpr std::uint32_t TokenNameUnreadable = 0xC02B000E;
inline constexpr std::uint32_t KeyNotEncrypted = 0xC02B000F;
inline constexpr std::uint32_t LockWaitFailed = 0xC02B0010;
inline constexpr std::uint32_t QueueEmpty = 0xC02B0011;
inline constexpr std::uint32_t EncryptionFolderMissing = 0xC02B0013;
inline constexpr std::uint32_t EncryptionFolderNotCreated = 0xC02B0014;
inline constexpr std::uint32_t VolumeUnreadable = 0xC02B0015;
inline constexpr std::uint32_t DriveKeyUnavailable = 0xC02B0016;
inline constexpr std::uint32_t NotOfInterest = 0xC02B0018;
inline constexpr std::uint32_t ServiceManagerUnavailable = 0xC02B0019;
inline constexpr std::uint32_t ServiceUnavailable = 0xC02B001A;
inline constexpr std::uint32_t ServiceStartTimedOut = 0xC02B001B;
inline constexpr std::uint32_t ServiceStatusUnreadable = 0xC02B001C;
inline constexpr std::uint32_t ServiceNotRunning = 0xC02B001D;
inline constexpr std::uint32_t ProcessTokenUnavailable = 0xC02B001E;
inline constexpr std::uint32_t ServiceRefusedUser = 0xC02B001F;
// The values from here to 0x0026 keep four service states apart, and 0x0027 is a separate value
// for an unexpected one, so a caller can tell a service in transition from one that is simply not
// running (0x001D).
inline constexpr std::uint32_t ServiceStopping = 0xC02B0023;
inline constexpr std::uint32_t ServiceContinuing = 0xC02B0024;
inline constexpr std::uint32_t ServicePausing = 0xC02B0025;
inline constexpr std::uint32_t ServicePaused = 0xC02B0026;
inline constexpr std::uint32_t ServiceStateUnexpected = 0xC02B0027;
// A result code, not to be mixed up with rmpolicy::state::PasswordRequired, which is the drive
// state 20.
inline constexpr std::uint32_t PasswordRequired = 0xC02B002A;
inline constexpr std::uint32_t RandomFailed = 0xC02B002B;
inline constexpr std::uint32_t AttributesNotCleared = 0xC02B002C;
inline constexpr std::uint32_t FileNotDeleted = 0xC02B002D;
inline constexpr std::uint32_t FileInUse = 0xC02B002E;
inline constexpr std::uint32_t WriteTestFailed = 0xC02B0030;
inline constexpr std::uint32_t FolderNotListed = 0xC02B0031;
inline constexpr std::uint32_t FolderNotRemoved = 0xC02B0032;
inline constexpr std::uint32_t NotFileMode = 0xC02B0033;
inline constexpr std::uint32_t ProgressWindowFailed = 0xC02B0034;
inline constexpr std::uint32_t WriteProtected = 0xC02B003A;
// From here the low word starts at 0x1002 instead of running on from 0x003A. The facility bits are
// unchanged, so facilityOf still gives 0x02B for these; only the low 16 bits tell the filter
// client's codes from the others.
inline constexpr std::uint32_t FilterNotOpen = 0xC02B1002;
inline constexpr std::uint32_t NoMedia = 0xC02B1003;
inline constexpr std::uint32_t WrongPassword = 0xC02B1004;
inline constexpr std::uint32_t PasswordDataInvalid = 0xC02B1005;
inline constexpr std::uint32_t TooManyAttempts = 0xC02B1006;

// The element type and the length are deduced from the list, so a constant added above but not
// here still compiles, and checks that walk the catalogue never see it. Entries follow the order
// of the constants, which makes an omission easy to spot. Ok stays out: it is one value shared by
// the facilities, and listing it in several of them would make it look like a duplicate.
inline constexpr std::array kAll{ProgressUnreadable,
                                 OutOfMemory,
                                 DeviceInfoUnreadable,
                                 NoDeviceInfo,
                                 VolumeNotOpen,
                                 NotLoggedIn,
                                 VolumeNotOpened,
                                 ThreadNotStarted,
                                 EventNotCreated,
                                 LockNotCreated,
                                 KeyInfoUnreadable,
                                 TokenNameUnreadable,
                                 KeyNotEncrypted,
                                 LockWaitFailed,
                                 QueueEmpty,
                                 EncryptionFolderMissing,
                                 EncryptionFolderNotCreated,
                                 VolumeUnreadable,
                                 DriveKeyUnavailable,
                                 NotOfInterest,
                                 ServiceManagerUnavailable,
                                 ServiceUnavailable,
                                 ServiceStartTimedOut,
                                 ServiceStatusUnreadable,
                                 ServiceNotRunning,
                                 ProcessTokenUnavailable,
                                 ServiceRefusedUser,
                                 ServiceStopping,
                                 ServiceContinuing,
                                 ServicePausing,
                                 ServicePaused,
                                 ServiceStateUnexpected,
                                 PasswordRequired,
                                 RandomFailed,
                                 AttributesNotCleared,
                                 FileNotDeleted,
                                 FileInUse,
                                 WriteTestFailed,
                                 FolderNotListed,
                                 FolderNotRemoved,
                                 NotFileMode,
                                 ProgressWindowFailed,
                                 WriteProtected,
                                 FilterNotOpen,
                                 NoMedia,
                                 WrongPassword,
                                 PasswordDataInvalid,
                                 TooManyAttempts};

} // namespace zxp::codes::detector
