#pragma once
// The 316-byte media block of encrypted discs and drives, and the 368-byte drive-bound file that
// carries it on drives. The block holds the medium's one data key wrapped under a key derived from
// the user's password; every file body of the medium is encrypted with that key from the same
// counter start (a weakness of the format that media already written rely on, so it stays).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/KeyCheck.h"
#include "formats/reader/DeviceKey.h"
#include "platform/SecureBuffer.h"

namespace zxp::media {

inline constexpr std::size_t kMediaBlockSize = 316;
inline constexpr std::size_t kMediaBlockFileSize = 368;
inline constexpr std::size_t kOpticalSearchSize = 512;
inline constexpr std::size_t kDataKeySize = 32;

// What the writer encrypts at keyCheck under the data key.
using zxp::kKeyCheckConstant;

// Store results the reader shows as texts.
inline constexpr int kMediaOk = 0;
inline constexpr int kNoMediaBlock = 112;        // no store of this kind on the drive
inline constexpr int kMediaBlockElsewhere = 131; // the block was not made on this drive (or file)

#pragma pack(push, 1)
struct MediaBlock
{
    std::uint8_t magic[4]; // "ZXRS"
    std::uint8_t version;
    std::uint8_t reserved5;
    std::uint8_t flags[4]; // LE: 0x20 password access; bits 8-11 wrong-password limit, 12-15 tries left
    std::uint8_t ivSeed[20];
    std::uint8_t reserved30;
    std::uint8_t keyId[4];
    std::uint8_t keySubId[2];
    std::uint8_t keyName[16];
    std::uint8_t reserved53;
    std::uint8_t tokenName[16];
    std::uint8_t reserved70;
    std::uint8_t keyCheck[8];
    std::uint8_t creationTime[16];
    std::uint8_t algorithm;
    std::uint8_t tokenWrappedKey[32];
    std::uint8_t passwordWrappedKey[32];
    std::uint8_t tokenIv[32];
    std::uint8_t reserved192[60];
    std::uint8_t salt[32];
    std::uint8_t passwordIv[32];
};

struct MediaBlockFile
{
    std::uint8_t header[32]; // its first 16 bytes start the device-bound counter; never rewritten
    std::uint8_t check[20];  // SHA-1 of the device-bound key
    MediaBlock block;        // encrypted under the device-bound key
};
#pragma pack(pop)

static_assert(sizeof(MediaBlock) == kMediaBlockSize);
static_assert(offsetof(MediaBlock, version) == 4);
static_assert(offsetof(MediaBlock, flags) == 6);
static_assert(offsetof(MediaBlock, ivSeed) == 10);
static_assert(offsetof(MediaBlock, keyId) == 31);
static_assert(offsetof(MediaBlock, keySubId) == 35);
static_assert(offsetof(MediaBlock, keyName) == 37);
static_assert(offsetof(MediaBlock, tokenName) == 54);
static_assert(offsetof(MediaBlock, keyCheck) == 71);
static_assert(offsetof(MediaBlock, creationTime) == 79);
static_assert(offsetof(MediaBlock, algorithm) == 95);
static_assert(offsetof(MediaBlock, tokenWrappedKey) == 96);
static_assert(offsetof(MediaBlock, passwordWrappedKey) == 128);
static_assert(offsetof(MediaBlock, tokenIv) == 160);
static_assert(offsetof(MediaBlock, reserved192) == 192);
static_assert(offsetof(MediaBlock, salt) == 252);
static_assert(offsetof(MediaBlock, passwordIv) == 284);
static_assert(sizeof(MediaBlockFile) == kMediaBlockFileSize);
static_assert(offsetof(MediaBlockFile, check) == 32);
static_assert(offsetof(MediaBlockFile, block) == 52);

inline constexpr std::uint32_t kFlagPasswordAccess = 0x20;

bool HasMagic(const MediaBlock& block);
std::uint32_t Flags(const MediaBlock& block);
unsigned AttemptLimit(const MediaBlock& block);
unsigned TriesLeft(const MediaBlock& block);

// The password's bytes as media hash them: its UTF-8 bytes (ASCII passwords give the same bytes under
// any code page the medium may have been written under).
std::span<const std::uint8_t> NarrowPasswordBytes(std::string_view utf8Password);

// The data key when the password opens the block (the decrypted key check equals the constant);
// false, with dataKey empty, otherwise. Every intermediate (digest, password key, verifier) is wiped.
[[nodiscard]] bool UnlockMediaBlock(const MediaBlock& block, std::string_view password, SecureBuffer& dataKey);
// The same from the password's SHA-1 digest, which is all the suite's own writers pass around.
using PasswordDigest = std::span<const std::uint8_t, 20>;
[[nodiscard]] bool UnlockMediaBlockWithDigest(const MediaBlock& block, PasswordDigest digest, SecureBuffer& dataKey);

// The counters after a wrong password: with a limit and tries left, one try fewer, and at none the
// salt, the wrapped key and its IV are wiped so no password opens the medium again. True when the
// block changed and must be written back.
bool CountWrongPassword(MediaBlock& block);
// After a right password: tries left back to the limit. True when the block changed.
bool ResetTries(MediaBlock& block);

// Writer side: the key check under the data key, and the data key wrapped under the password (salt
// and password IV already in the block); sets the password-access flag.
[[nodiscard]] bool WriteKeyCheck(MediaBlock& block, const std::uint8_t dataKey[kDataKeySize]);
[[nodiscard]] bool WrapDataKey(MediaBlock& block, const std::uint8_t dataKey[kDataKeySize], std::string_view password);
[[nodiscard]] bool WrapDataKeyWithDigest(MediaBlock& block, const std::uint8_t dataKey[kDataKeySize],
                                         PasswordDigest digest);

// Optical form: the block wherever its magic stands in the first 512 bytes, as long as all 316 bytes
// lie within the bytes read (a magic late in the file gives kNoMediaBlock, never a read beyond them).
int FindOpticalMediaBlock(std::span<const std::uint8_t> bytes, MediaBlock& block);

// Drive form: decrypts the block under the drive's key, bound by timeKey (the file's creation time
// in 100 ns units, truncated to 10 ms). kMediaBlockElsewhere when the check value differs.
int OpenMediaBlockFile(std::span<const std::uint8_t> bytes, const roam::DeviceIdentity& device, std::uint64_t timeKey,
                       MediaBlock& block);
// Encrypts block into file (whose header is kept) under the drive's key and timeKey.
[[nodiscard]] bool SealMediaBlockFile(MediaBlockFile& file, const MediaBlock& block, const roam::DeviceIdentity& device,
                                      std::uint64_t timeKey);

// File bodies: byte o is combined with the key stream of block IV + o / 16, IV = the first 16 bytes
// of the data IV (ivSeed).
[[nodiscard]] bool TransformBody(const std::uint8_t dataKey[kDataKeySize], const MediaBlock& block,
                                 std::uint64_t offset, std::uint8_t* buffer, std::size_t length);
// The same from the data IV alone (its first 16 bytes), for writers that hold the IV and not the block.
inline constexpr std::size_t kBodyIvSize = 16;
[[nodiscard]] bool TransformBody(const std::uint8_t dataKey[kDataKeySize], const std::uint8_t iv[kBodyIvSize],
                                 std::uint64_t offset, std::uint8_t* buffer, std::size_t length);

} // namespace zxp::media
