/*
 * Gives handlers one shared vocabulary of 32-bit answers: zero is success, and each failure has a
 * fixed value of its own. Most failures follow the pattern 0xC001xxxx with gaps between them, so a
 * new code needs a check that its number is free. Callers compare the values for equality and pass
 * them on unchanged.
 */
#pragma once
// Result codes that control request handlers store in the record's result field. The same code is
// used wherever its condition holds, whichever handler meets it.
#include <cstdint>

namespace zxp::fde {

// Must stay zero: the conversion starts return a literal 0 for success and test a prepared or
// started result against zero.
inline constexpr std::uint32_t kResultSuccess = 0;
inline constexpr std::uint32_t kResultIoFailed = 0xC0010001;
// Also the answer when a decryption is asked for on a disk that has nothing encrypted.
inline constexpr std::uint32_t kResultOutOfRange = 0xC0010002;
inline constexpr std::uint32_t kResultUserNotFound = 0xC0010003;
inline constexpr std::uint32_t kResultUserNameInUse = 0xC0010004;
// The conversion starts answer this when the request's digest does not open the administrator's
// slot.
inline constexpr std::uint32_t kResultRefused = 0xC0010005;
inline constexpr std::uint32_t kResultNoBootDisk = 0xC0010006;
inline constexpr std::uint32_t kResultWrongUser = 0xC0010007;
inline constexpr std::uint32_t kResultNoHandover = 0xC0010008;
// Wider than its name: the resume routines also answer it for a disk with no paused conversion,
// and the removable starts when the media record has moved.
inline constexpr std::uint32_t kResultDiskNotFound = 0xC0010009;
inline constexpr std::uint32_t kResultVolumeNotFound = 0xC001000A;
inline constexpr std::uint32_t kResultNoUserSlot = 0xC001000B;
inline constexpr std::uint32_t kResultContiguousFileFailed = 0xC001000D;
inline constexpr std::uint32_t kResultNotSupported = 0xC001000E;
inline constexpr std::uint32_t kResultPartitionsConverted = 0xC001000F;
inline constexpr std::uint32_t kResultPartitionTypeUnhandled = 0xC0010011;
inline constexpr std::uint32_t kResultNoMemory = 0xC0010013;
inline constexpr std::uint32_t kResultConversionRunning = 0xC0010016;
inline constexpr std::uint32_t kResultNoPartitionTable = 0xC0010017;
inline constexpr std::uint32_t kResultLoaderPlaced = 0xC0010018;
inline constexpr std::uint32_t kResultNoLoader = 0xC0010019;
inline constexpr std::uint32_t kResultNoFreeSector = 0xC001001A;
inline constexpr std::uint32_t kResultForeignLoader = 0xC001001C;
// Also covers a disk with no place for its status or key block.
inline constexpr std::uint32_t kResultNoStatusBlock = 0xC001001D;
// The pre-boot user store answers the same code when a disk has no users file.
inline constexpr std::uint32_t kResultNoUsersFile = kResultNoStatusBlock;
inline constexpr std::uint32_t kResultSystemDataMissing = 0xC001001E;
inline constexpr std::uint32_t kResultGptDisk = 0xC001001F;
inline constexpr std::uint32_t kResultNotSystemDisk = 0xC0010020;
inline constexpr std::uint32_t kResultSectorSize = 0xC0010021;
// The default fixed result of a control code entry that has no handler.
inline constexpr std::uint32_t kResultNotServed = 0xC0010022;
inline constexpr std::uint32_t kResultPassiveMode = 0xC0010023;
inline constexpr std::uint32_t kResultSystemDataInvalid = 0xC0010025;
inline constexpr std::uint32_t kResultNoBufferSecret = 0xC0010026;
inline constexpr std::uint32_t kResultNotUserBlock = 0xC0010027;
inline constexpr std::uint32_t kResultRaidBootDisk = 0xC0010029;
inline constexpr std::uint32_t kResultNotSsoUser = 0xC001002C;
inline constexpr std::uint32_t kResultNoKeyboard = 0xC001002F;
inline constexpr std::uint32_t kResultLayoutTooLarge = 0xC0010030;
inline constexpr std::uint32_t kResultBadState = 0xBAADC0DE;
inline constexpr std::uint32_t kResultUnhandled = 0xDEADDEAD;

} // namespace zxp::fde
