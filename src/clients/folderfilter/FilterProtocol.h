#pragma once
// The folder-encryption filter's control requests and records. Buffered requests use one buffer
// for input and output: 512 bytes, or 32 for the command packets and the logout request.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/ByteOrder.h"
#include "base/KeyCheck.h"

namespace zxp::folderfilter {

inline constexpr const char* kFilterDeviceName = "ZXKPFSD_Device";

// The filter's service key under HKEY_LOCAL_MACHINE and its values, each a REG_DWORD.
inline constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Zxmfenc";
inline constexpr char16_t kFilterFlagsValue[] = u"FilterFlags";
inline constexpr char16_t kEspProtectValue[] = u"ESPProtect";
inline constexpr char16_t kRemovableMediaPolicyValue[] = u"RemovableMediaPolicy";

// Control codes (device type 0xFA4, buffered).
inline constexpr std::uint32_t IOCTL_ZXKPFSD_COMMAND = 0x0FA4204C;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_WRITEDRIVEBLOCK = 0x0FA42084;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_READDRIVEBLOCK = 0x0FA42088;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_QUERYPOLICY = 0x0FA4208C;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_QUERYREMOVABLEKEY = 0x0FA42094; // from the full-disk driver only
inline constexpr std::uint32_t IOCTL_ZXKPFSD_DISKACCESSOVERRIDE = 0x0FA42098;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_DRIVEACCESSQUERY = 0x0FA4209C;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD = 0x0FA420A0;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_TRANSFORMKEYCHECK = 0x0FA420A4;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_APPLYPASSWORD = 0x0FA420C0;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_QUERYROAMPASSWORD = 0x0FA420C4;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_SETDRIVEEXCLUDED = 0x0FA420C8;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_PREPAREFULLDISKBLOCK = 0x0FA460D4;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_LOGOUT = 0x0FA4600C;
inline constexpr std::uint32_t IOCTL_ZXKPFSD_ESPPROTECT = 0x0FA460E0;

inline constexpr std::size_t kRequestSize = 512;
inline constexpr std::size_t kPacketSize = 32;

// Command packet: u32 tag, u32 command, u64 value, 16 reserved. Bytes 0-15 travel mixed with the
// process's table and the low byte of its pid; the hand-over packet travels as it is.
inline constexpr std::uint32_t kHandOverTag = 0x3D738824;
inline constexpr std::uint32_t kCommandTag = 0xBF418C1E;
inline constexpr std::size_t kMixTableSize = 16;
using MixTable = std::array<std::uint8_t, kMixTableSize>;
inline constexpr std::size_t kReplyTableOffset = 16; // where the hand-over answer carries the table
inline constexpr std::size_t kMaxCommandPath = 4096;

inline constexpr std::uint32_t CMD_START = 3;
inline constexpr std::uint32_t CMD_EXIT = 4;
inline constexpr std::uint32_t CMD_PATH_CHANGED = 5;
inline constexpr std::uint32_t CMD_REGISTER = 20;
inline constexpr std::uint32_t CMD_UNREGISTER = 21;

// The key-check constant the filter's key check and the folder marker use.
using zxp::kKeyCheckConstant;

// The marker of a protected folder: the file `zxkpdir.info` directly inside it, 127 bytes, with the
// key that protects the folder and that key's encryption of the key-check constant. The overlay
// reads it to know the key; the folder encryption wizard writes it.
inline constexpr char kFolderMarkerName[] = "zxkpdir.info";
inline constexpr std::size_t kFolderMarkerSize = 127;
inline constexpr std::uint32_t kFolderMarkerMagic = 0x5741AB3D;
inline constexpr std::uint32_t kFolderMarkerVersion = 0x80000000;
namespace markeroff {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t keySlot = 4;
inline constexpr std::size_t keyId = 5;
inline constexpr std::size_t keySubId = 9;
inline constexpr std::size_t keyName = 11; // 16 narrow characters, a zero byte at 27
inline constexpr std::size_t algorithm = 28;
inline constexpr std::size_t version = 29;
inline constexpr std::size_t checkIv = 33;
inline constexpr std::size_t random = 53;
inline constexpr std::size_t tokenName = 61; // 16 narrow characters, a zero byte at 77
inline constexpr std::size_t time = 78;      // 16-byte time record
inline constexpr std::size_t flags = 94;
inline constexpr std::size_t keyCheck = 102;
inline constexpr std::size_t nameLength = 16;
inline constexpr std::size_t timeSize = 16;
inline constexpr std::size_t randomSize = 8;
} // namespace markeroff
static_assert(markeroff::keyCheck + 8 + 17 == kFolderMarkerSize);
inline constexpr std::uint32_t kMarkerHideFolder = 0x1;

// RemovableDriveBlock (252 bytes).
inline constexpr std::size_t kDriveBlockSize = 252;
namespace blockoff {
inline constexpr std::size_t flags = 0;
inline constexpr std::size_t keySlot = 4;
inline constexpr std::size_t keyId = 5;
inline constexpr std::size_t subId = 9;
inline constexpr std::size_t keyName = 11;
inline constexpr std::size_t tokenName = 28;
inline constexpr std::size_t algorithm = 45;
inline constexpr std::size_t checkIv = 46;
inline constexpr std::size_t keyCheck = 66;
inline constexpr std::size_t time = 74;
inline constexpr std::size_t wrappedKey = 90;
inline constexpr std::size_t wrapIv = 122;
inline constexpr std::size_t reserved = 154;
} // namespace blockoff
static_assert(blockoff::reserved + 98 == kDriveBlockSize);
using DriveBlock = std::array<std::uint8_t, kDriveBlockSize>;

inline constexpr std::uint32_t BLOCK_FULL_DISK = 0x1;
inline constexpr std::uint32_t BLOCK_FILE_MODE = 0x2;
inline constexpr std::uint32_t BLOCK_FILE_MODE_VERIFIED = 0x10;
inline constexpr std::uint32_t BLOCK_SEVERAL_PARTITIONS = 0x1000000;
inline constexpr std::uint32_t BLOCK_PRESENT = 0x10000000;
inline constexpr std::uint32_t BLOCK_FULL_DISK_SETUP = 0x20000000; // with BLOCK_FULL_DISK: a set-up's first write
inline constexpr std::uint32_t BLOCK_DISCARD = 0x40000000;
inline constexpr std::uint32_t BLOCK_REMOVE = 0x80000000;

// Drive access states (low byte) and overlay bits of the drive access query.
inline constexpr std::uint32_t ACCESS_DENIED = 0;
inline constexpr std::uint32_t ACCESS_ORDINARY = 1;
inline constexpr std::uint32_t ACCESS_ENCRYPTED = 3;
inline constexpr std::uint32_t ACCESS_ENCRYPTED_FOLDER = 0x100;
inline constexpr std::uint32_t ACCESS_ENCRYPTED_FOLDER_DENIED = 0x200;

// Windows errors the filter answers with; the callers map them to their own codes.
inline constexpr std::uint32_t FILTER_ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t FILTER_ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t FILTER_ERROR_WRONG_DISK = 34;
inline constexpr std::uint32_t FILTER_ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t FILTER_ERROR_INVALID_PASSWORD = 86;
inline constexpr std::uint32_t FILTER_ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t FILTER_ERROR_NO_MEDIA_IN_DRIVE = 1112;
inline constexpr std::uint32_t FILTER_ERROR_NOT_FOUND = 1168;
inline constexpr std::uint32_t FILTER_ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t FILTER_ERROR_FILE_CORRUPT = 1392;
inline constexpr std::uint32_t FILTER_ERROR_NOT_ENOUGH_QUOTA = 1816;

// Mixing is its own inverse.
inline void mixPacket(std::uint8_t* packet, const MixTable& table, std::uint32_t pid)
{
    for (std::size_t i = 0; i < kMixTableSize; ++i)
        packet[i] = static_cast<std::uint8_t>(packet[i] ^ table[i] ^ static_cast<std::uint8_t>(pid & 0xFF));
}

} // namespace zxp::folderfilter
