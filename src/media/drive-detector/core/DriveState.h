#pragma once
// What state a drive is in: one decision over what the filter, the service, the key lookup and the
// volume say of it and the removable-media policy. The decision asks for each fact only when it
// needs it (`ClassifyNeed`), so a caller fetches exactly what the drive calls for and nothing a
// drive without a block, say, never needed. The filter's policing uses the same states.
#include <cstdint>
#include <optional>
#include <string>

#include "base/RemovableMediaVerdict.h"
#include "media/drive-detector/core/DriveTable.h"

namespace zxp::rdd {

namespace state {
inline constexpr std::uint32_t NotKnown = 0;
inline constexpr std::uint32_t OpticalNotEncrypted = 1;
inline constexpr std::uint32_t Encrypted = 2;
inline constexpr std::uint32_t NotEncrypted = 3;
inline constexpr std::uint32_t NotCandidate = 4;
inline constexpr std::uint32_t InfoCorrupt = 5;
inline constexpr std::uint32_t Unreadable = 7;
inline constexpr std::uint32_t SecureDirProblem = 8;
inline constexpr std::uint32_t EncryptFailed = 9;
inline constexpr std::uint32_t Blocked = 10;
inline constexpr std::uint32_t ReadOnly = 11;
inline constexpr std::uint32_t ReadOnlyEncrypted = 12;
inline constexpr std::uint32_t KeyNotAvailable = 15;
inline constexpr std::uint32_t NoFileSystem = 16;
inline constexpr std::uint32_t FileSystemNotSupported = 17;
inline constexpr std::uint32_t LoginRequired = 18;
inline constexpr std::uint32_t MultiplePartitions = 19;
inline constexpr std::uint32_t PasswordRequired = 20;
inline constexpr std::uint32_t RoamDisabled = 21;
inline constexpr std::uint32_t RoamDataInvalid = 22;
inline constexpr std::uint32_t NoMedia = 23;
inline constexpr std::uint32_t DeviceNotSupported = 25;
inline constexpr std::uint32_t Excluded = 26;
inline constexpr std::uint32_t FullDiskUnsupported = 28;
} // namespace state

// The service's answer for a disk that full-disk encryption cannot take.
inline constexpr std::uint32_t kDiskNotTakeable = 0xC001001F;

// More drive-block flags than the filter itself reads.
inline constexpr std::uint32_t BLOCK_CONVERTING = 0x4;
inline constexpr std::uint32_t BLOCK_CONTAINER = 0x8;

// The string-table id of a state's status text (227 for a state out of range).
std::uint32_t stateTextId(std::uint32_t state);
std::u16string GetDriveStateText(std::uint32_t state);

// FAT, FAT16, FAT32 and NTFS, in any letter case.
bool IsSupportedFileSystem(std::u16string_view name);
// Byte of the boot sector holding the dirty bits and the full-disk flag that carries them.
bool GetFatDirtyFlagInfo(std::u16string_view fileSystem, std::uint32_t& byteOffset, std::uint32_t& flagValue);

struct ServiceAnswer
{
    std::uint32_t result = 0;
    bool paused = false, encrypting = false, decrypting = false;
};
struct BlockAnswer
{
    std::uint32_t result = 0; // 0, or the filter request's code
    std::uint32_t flags = 0;
};
struct FileSystemAnswer
{
    std::uint32_t rawAccess = 0; // the result of granting raw access to read the volume
    std::u16string name;         // the volume's file system once identified; empty: none
};

struct ClassifyInput
{
    bool candidate = false;
    bool optical = false;
    bool excluded = false;
    bool foreignSibling = false; // a CD-ROM or floppy unit beside the disk on one device
    bool hasRoamPassword = false;
    bool unlockedByPassword = false;
    std::uint32_t policyWord = 0;
    std::optional<ServiceAnswer> service;
    std::optional<BlockAnswer> block;
    std::optional<std::uint32_t> container; // the virtual-disk library's answer
    std::optional<std::uint32_t> keyLookup;
    std::optional<FileSystemAnswer> fileSystem;
};

enum class ClassifyNeed
{
    Nothing,
    Service,
    Block,
    Container,
    KeyLookup,
    FileSystem,
};

struct Classification
{
    ClassifyNeed need = ClassifyNeed::Nothing;
    std::uint32_t state = 0;
    DriveKind kind = DriveKind::None;
    bool decrypting = false;
    std::uint32_t result = 0;
};

Classification classifyDrive(const ClassifyInput& input);

using rmpolicy::applyPolicy;
using rmpolicy::MediaVerdict;
using rmpolicy::verdictForState;

} // namespace zxp::rdd
