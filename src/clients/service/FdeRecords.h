#pragma once
// The records of the full-disk calls that the enterprise client makes on the server's behalf, as
// the client fills them and the service reads them: packed, little-endian, every field at a fixed
// offset, zero-filled before use. Names are printable ASCII, NUL-padded in 20 bytes and
// unterminated when full; digests are 20 bytes zero-padded in a 32-byte field (or 32 bytes).
// Header-only, so the client's handlers and the service share one layout.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zxp::service {

static_assert(std::endian::native == std::endian::little, "the records are read in place");

inline constexpr std::size_t kFdeRecordNameBytes = 20;
inline constexpr std::size_t kFdeRecordDigestBytes = 32;

#pragma pack(push, 1)
// One pre-boot user with its recovery companion, authorised by the first administrator's digest.
struct FdeUserRecord
{
    char adminName[kFdeRecordNameBytes];
    std::uint8_t adminDigest[kFdeRecordDigestBytes];
    char userName[kFdeRecordNameBytes];
    std::uint8_t userDigest[kFdeRecordDigestBytes];
    std::uint32_t userType; // 0 ordinary, 2 automatic login, 4 single sign-on
    std::uint32_t reserved; // 0
    std::uint32_t userRights;
    std::uint32_t userRetries;
    std::uint32_t userUses; // always 255
    std::uint8_t recoveryDigest[kFdeRecordDigestBytes];
    std::uint32_t recoveryRetries;
    std::uint32_t recoveryUses;
    std::uint32_t passphraseStrength;
    std::uint32_t passphraseConfig;
};
static_assert(sizeof(FdeUserRecord) == 172);
static_assert(offsetof(FdeUserRecord, adminDigest) == 20 && offsetof(FdeUserRecord, userName) == 52 &&
              offsetof(FdeUserRecord, userDigest) == 72 && offsetof(FdeUserRecord, userType) == 104 &&
              offsetof(FdeUserRecord, reserved) == 108 && offsetof(FdeUserRecord, userRights) == 112 &&
              offsetof(FdeUserRecord, userRetries) == 116 && offsetof(FdeUserRecord, userUses) == 120 &&
              offsetof(FdeUserRecord, recoveryDigest) == 124 && offsetof(FdeUserRecord, recoveryRetries) == 156 &&
              offsetof(FdeUserRecord, recoveryUses) == 160 && offsetof(FdeUserRecord, passphraseStrength) == 164 &&
              offsetof(FdeUserRecord, passphraseConfig) == 168);

// A first full-disk start ordered by the server: the machine's set-up with the record's
// administrator in slot 0 and its user (with companion) beside it.
struct ManagedStartRecord
{
    // Bit 0 compatibility checks overridden, bit 1 bus check overridden, bit 2 always set, bits 3
    // and 4 disk errors ignored.
    std::uint32_t startFlags;
    std::uint32_t options; // 0x40, plus 1 with the compatibility checks overridden
    std::uint32_t scheme;  // 0 MBR whole disk, 1 MBR partitions, 6 GPT partitions, 7 GPT whole disk
    std::uint32_t disk;
    std::uint32_t mask;         // partitions; 0xFFFFFFFF the whole disk
    std::uint32_t adminRetries; // 0 is sent as 255
    FdeUserRecord user;
};
static_assert(sizeof(ManagedStartRecord) == 196);
static_assert(offsetof(ManagedStartRecord, options) == 4 && offsetof(ManagedStartRecord, scheme) == 8 &&
              offsetof(ManagedStartRecord, disk) == 12 && offsetof(ManagedStartRecord, mask) == 16 &&
              offsetof(ManagedStartRecord, adminRetries) == 20 && offsetof(ManagedStartRecord, user) == 24);
#pragma pack(pop)

namespace managedstart {
inline constexpr std::uint32_t kCompatibilityOverride = 0x01;
inline constexpr std::uint32_t kBusOverride = 0x02;
inline constexpr std::uint32_t kAlwaysSet = 0x04;
inline constexpr std::uint32_t kIgnoreDiskErrors = 0x18;
inline constexpr std::uint32_t kOptionsBase = 0x40;
} // namespace managedstart

// The adoption of a workstation set up without the server: 32 bytes of adoption data and at most
// 32 user records of 36 bytes per call (byte 4 of a record: the user's pre-boot slot).
namespace adoption {
inline constexpr std::size_t kDataSize = 32;
inline constexpr std::size_t kRecordSize = 36;
inline constexpr std::uint32_t kMaxRecords = 32;
inline constexpr std::size_t kUserSlot = 4;
} // namespace adoption

// The identity of a pre-boot user's recovery companion, as GetUserRecoveryGuid gives it.
inline constexpr std::size_t kRecoveryGuidSize = 16;

} // namespace zxp::service
