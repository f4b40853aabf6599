#pragma once
// The records of the service client's token calls, as the key-file set-up wizard builds them and
// ZxpComm64 reads them: packed, little-endian, every field at a fixed offset. Header-only, so the
// wizard and the client share one layout. Names travel as UTF-8 (the suite's narrow form) in 16
// bytes, NUL-padded, cut between characters and unterminated when full.
#include "base/ByteOrder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace zxp::service::tokenrecords {

inline constexpr std::size_t kDigestSize = 20;
inline constexpr std::size_t kNameBytes = 16;
inline constexpr std::uint32_t kKeyFileSerialBit = 0x80000000u;
inline constexpr std::uint32_t kKeyFileTokenType = 4;

// The service context of a token: its type in the high word, its serial in the low one.
constexpr std::uint32_t contextSerial(std::uint64_t context)
{
    return static_cast<std::uint32_t>(context);
}
constexpr std::uint32_t contextType(std::uint64_t context)
{
    return static_cast<std::uint32_t>(context >> 32);
}

// TokenInfoRecord: what GetTokenInfoEx fills.
namespace info {
inline constexpr std::size_t kSize = 42;
inline constexpr std::size_t kSerial = 2;
inline constexpr std::size_t kName = 6;
inline constexpr std::size_t kSetupState = 22;
inline constexpr std::uint8_t kSetUp = 3;
static_assert(kName + kNameBytes == kSetupState && kSetupState < kSize);
} // namespace info

// TokenConfigRecord: name and password of a blank key-file. Two credential blocks of the form
// {digest, u32 20, u32 5, u8 2}, both carrying the same digest.
namespace config {
inline constexpr std::size_t kSize = 81;
inline constexpr std::uint8_t kVersion = 3;
inline constexpr std::size_t kBlock1 = 1;
inline constexpr std::size_t kBlock2 = 30;
inline constexpr std::size_t kBlockSize = 29;
inline constexpr std::size_t kBlockLength = 20; // u32 after the digest
inline constexpr std::size_t kBlockKind = 24;   // u32
inline constexpr std::size_t kBlockTail = 28;   // u8
inline constexpr std::uint32_t kKind = 5;
inline constexpr std::uint8_t kTail = 2;
inline constexpr std::size_t kFlags = 59; // u16
inline constexpr std::uint16_t kFlagsValue = 0x0077;
inline constexpr std::size_t kName = 61;
inline constexpr std::size_t kReserved = 77; // u32 0
static_assert(kBlock1 + kBlockSize == kBlock2 && kBlock2 + kBlockSize == kFlags);
static_assert(kFlags + 2 == kName && kName + kNameBytes == kReserved && kReserved + 4 == kSize);
} // namespace config

// KeyGenRequest: the default key to create. Algorithms in the service's numbers.
namespace keygen {
inline constexpr std::size_t kSize = 36;
inline constexpr std::size_t kAlgorithm = 7;  // u32
inline constexpr std::size_t kKeyBytes = 11;  // u32 32
inline constexpr std::size_t kSlotLimit = 15; // u32 255
inline constexpr std::size_t kName = 19;      // 16 bytes
inline constexpr std::size_t kTail = 35;      // u8 2
inline constexpr std::uint32_t kAes = 9;
inline constexpr std::uint32_t kBlowfish = 3;
inline constexpr std::uint32_t kTripleDes = 5;
inline constexpr std::uint32_t kKeyBytesValue = 32;
inline constexpr std::uint32_t kSlotLimitValue = 255;
inline constexpr std::uint8_t kTailValue = 2;
static_assert(kName + kNameBytes == kTail && kTail + 1 == kSize);

// The token library's numbers (1 Blowfish, 2 3DES, 3 AES) for the service's; 0 for none.
constexpr std::uint32_t tokenAlgorithm(std::uint32_t serviceAlgorithm)
{
    switch (serviceAlgorithm) {
    case kAes:
        return 3;
    case kBlowfish:
        return 1;
    case kTripleDes:
        return 2;
    default:
        return 0;
    }
}

// The service's numbers for the token library's; 0 for none.
constexpr std::uint32_t serviceAlgorithm(std::uint32_t tokenAlgorithm)
{
    switch (tokenAlgorithm) {
    case 3:
        return kAes;
    case 1:
        return kBlowfish;
    case 2:
        return kTripleDes;
    default:
        return 0;
    }
}
} // namespace keygen

// KeyInfoRecord: what GetKeyInfoForSlot fills, the description of one key of a token. Algorithms
// in the service's numbers.
namespace keyinfo {
inline constexpr std::size_t kSize = 40;
inline constexpr std::size_t kSlot = 0;       // u8, one-based
inline constexpr std::size_t kKeySerial = 1;  // u32, the key identifier
inline constexpr std::size_t kKeyId = 5;      // u16, the key sub-identifier
inline constexpr std::size_t kAlgorithm = 7;  // u8
inline constexpr std::size_t kKeyLength = 8;  // u32 bits
inline constexpr std::size_t kDefault = 12;   // u8 1 for the default key
inline constexpr std::size_t kName = 19;      // 16 bytes
inline constexpr std::size_t kHasGroup = 35;  // u8 1 when a group code is set
inline constexpr std::size_t kGroupCode = 36; // u32
static_assert(kName + kNameBytes == kHasGroup && kGroupCode + 4 == kSize);
} // namespace keyinfo

// TokenModifyRecord: only its first u32, the modification code, is read.
namespace modify {
inline constexpr std::size_t kSize = 4;
inline constexpr std::uint32_t kMakeLastKeyDefault = 2;
} // namespace modify

// A UTF-8 name in the 16-byte field: at most 16 bytes, cut before a character that does not fit
// whole, the rest NUL.
inline void putName(std::uint8_t* field, std::string_view utf8)
{
    std::size_t n = std::min(utf8.size(), kNameBytes);
    if (n < utf8.size())
        while (n > 0 && (static_cast<std::uint8_t>(utf8[n]) & 0xC0) == 0x80)
            --n; // utf8[n] continues the character that would be cut
    std::memset(field, 0, kNameBytes);
    std::memcpy(field, utf8.data(), n);
}

// The bytes of the name field up to its first NUL (not checked as UTF-8 here).
inline std::string_view getName(const std::uint8_t* field)
{
    const auto* p = reinterpret_cast<const char*>(field);
    return {p, static_cast<std::size_t>(std::find(p, p + kNameBytes, '\0') - p)};
}

inline std::array<std::uint8_t, config::kSize> makeConfig(std::span<const std::uint8_t, kDigestSize> digest,
                                                          std::string_view utf8Name)
{
    std::array<std::uint8_t, config::kSize> r{};
    r[0] = config::kVersion;
    for (const std::size_t block : {config::kBlock1, config::kBlock2}) {
        std::memcpy(r.data() + block, digest.data(), kDigestSize);
        storeLe32(r.data() + block + config::kBlockLength, kDigestSize);
        storeLe32(r.data() + block + config::kBlockKind, config::kKind);
        r[block + config::kBlockTail] = config::kTail;
    }
    storeLe16(r.data() + config::kFlags, config::kFlagsValue);
    putName(r.data() + config::kName, utf8Name);
    return r;
}

inline std::array<std::uint8_t, keygen::kSize> makeKeyGen(std::uint32_t serviceAlgorithm, std::string_view utf8Name)
{
    std::array<std::uint8_t, keygen::kSize> r{};
    storeLe32(r.data() + keygen::kAlgorithm, serviceAlgorithm);
    storeLe32(r.data() + keygen::kKeyBytes, keygen::kKeyBytesValue);
    storeLe32(r.data() + keygen::kSlotLimit, keygen::kSlotLimitValue);
    putName(r.data() + keygen::kName, utf8Name);
    r[keygen::kTail] = keygen::kTailValue;
    return r;
}

inline void makeInfo(std::uint8_t* record, std::uint32_t serial, std::string_view utf8Name, bool setUp)
{
    std::memset(record, 0, info::kSize);
    storeLe32(record + info::kSerial, serial);
    putName(record + info::kName, utf8Name);
    record[info::kSetupState] = setUp ? info::kSetUp : 0;
}

struct KeyInfo
{
    std::uint8_t slot = 0;
    std::uint32_t keySerial = 0;
    std::uint16_t keyId = 0;
    std::uint32_t serviceAlgorithm = 0;
    std::uint32_t keyLength = 0;
    bool isDefault = false;
    std::string utf8Name;
    std::uint32_t groupCode = 0;
};

inline void makeKeyInfo(std::uint8_t* record, const KeyInfo& k)
{
    std::memset(record, 0, keyinfo::kSize);
    record[keyinfo::kSlot] = k.slot;
    storeLe32(record + keyinfo::kKeySerial, k.keySerial);
    storeLe16(record + keyinfo::kKeyId, k.keyId);
    record[keyinfo::kAlgorithm] = static_cast<std::uint8_t>(k.serviceAlgorithm);
    storeLe32(record + keyinfo::kKeyLength, k.keyLength);
    record[keyinfo::kDefault] = k.isDefault ? 1 : 0;
    putName(record + keyinfo::kName, k.utf8Name);
    record[keyinfo::kHasGroup] = k.groupCode != 0 ? 1 : 0;
    storeLe32(record + keyinfo::kGroupCode, k.groupCode);
}

} // namespace zxp::service::tokenrecords
