/*
 * Names the text numbers that code refers to by constant and declares the two ways to reach the
 * wording: the module itself, or a single text as a string. A constant here is only a number; its
 * wording is the row with the same number in the built-in table, and texts without a constant are
 * asked for by bare number.
 */
#pragma once
// The detector's texts by number: built in, replaced text by text by its "ZxpRdd" satellite.
#include <cstdint>
#include <string>

#include "ui/resources/Satellite.h"

namespace zxp::rdd {

namespace txt {
// Each constant needs its row in the built-in table. A satellite's replacements go by the same
// numbers, so renumbering one would detach its translated text.
inline constexpr std::uint32_t StateOutOfRange = 227;
inline constexpr std::uint32_t DeviceNotSupported = 257;
inline constexpr std::uint32_t Working = 292;
inline constexpr std::uint32_t Unavailable = 293;
// Its pattern takes a floating-point percentage and then a string, as does the one for Decrypting.
inline constexpr std::uint32_t Encrypting = 294;
inline constexpr std::uint32_t Decrypting = 295;
inline constexpr std::uint32_t EncryptionPaused = 296;
inline constexpr std::uint32_t DecryptionPaused = 297;
inline constexpr std::uint32_t FileSystemNotSupported = 298;
inline constexpr std::uint32_t PartitionedDrive = 299;
// Takes two strings, in this order: what is mounted, then where.
inline constexpr std::uint32_t MountedAs = 300;
inline constexpr std::uint32_t MenuSetup = 301;
inline constexpr std::uint32_t MenuPauseEncryption = 302;
inline constexpr std::uint32_t MenuPauseDecryption = 303;
inline constexpr std::uint32_t MenuResumeEncryption = 304;
inline constexpr std::uint32_t MenuResumeDecryption = 305;
inline constexpr std::uint32_t MenuRemoveEncryption = 306;
inline constexpr std::uint32_t MenuDecrypt = 307;
inline constexpr std::uint32_t ColumnDrive = 308;
inline constexpr std::uint32_t ColumnTitle = 309;
inline constexpr std::uint32_t ColumnCapacity = 310;
inline constexpr std::uint32_t ColumnStatus = 311;
inline constexpr std::uint32_t RemovableDisk = 347;
inline constexpr std::uint32_t Days = 350;
inline constexpr std::uint32_t Day = 351;
inline constexpr std::uint32_t And = 352;
inline constexpr std::uint32_t Hour = 353;
inline constexpr std::uint32_t Hours = 354;
inline constexpr std::uint32_t Minute = 355;
inline constexpr std::uint32_t Minutes = 356;
inline constexpr std::uint32_t Second = 357;
inline constexpr std::uint32_t Seconds = 358;
inline constexpr std::uint32_t LocalDisk = 348;
} // namespace txt

// For code that needs the module as an object; a single text is simpler to get through
// detectorText.
const ui::res::ResourceModule& detectorResources();
std::u16string detectorText(std::uint32_t id);

} // namespace zxp::rdd
