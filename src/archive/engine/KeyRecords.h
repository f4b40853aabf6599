#pragma once
// The small records that tie an archive and its members to a key: the archive key reference (the
// archive comment, base64 of a scrambled record), the member key record (each member's extra
// field, scrambled), and the passphrase key request with which a password archive obtains its key
// context. Records are packed little-endian, byte-exact on disk.
//
// The four scrambler seeds, the password check value and the archive vector below are fixed for
// good: every archive ever written depends on them. They are obfuscation and a verifier, not
// security; the secrecy of an archive rests on the key or password alone.
#include "archive/engine/ArchiveEngine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::archive {

namespace seed {
inline constexpr std::uint32_t kKeyRef = 0x7A51;
inline constexpr std::uint32_t kMemberRecord = 0x3CE9;
inline constexpr std::uint32_t kRequestData = 0x52B4;
inline constexpr std::uint32_t kUpdateData = 0x1D6F;
} // namespace seed

// The plain value a password archive's verifier is made from (the reference holds it transformed
// under the password), and the vector of that transform.
inline constexpr std::array<std::uint8_t, 16> kPasswordCheckValue = {0x5A, 0x50, 0x4B, 0x2D, 0xC3, 0x17, 0x8E, 0x64,
                                                                     0x21, 0xF0, 0x9B, 0x4D, 0x76, 0x0A, 0xE5, 0x38};
inline constexpr std::array<std::uint8_t, 20> kArchiveVector = {0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A, 0x7C,
                                                                0x15, 0xF3, 0x9C, 0xC0, 0x60, 0x5C, 0xED,
                                                                0xC8, 0x34, 0x10, 0x82, 0x27, 0x6B};

inline constexpr std::uint32_t kKeyRefVersion = 0x00010001;
inline constexpr std::uint32_t kKeyRefMarker = 0x54352514;
inline constexpr std::uint32_t kKeyRefPassword = 1; // flags bit 0

// The answers of readArchiveKeyRef.
inline constexpr std::uint32_t kKeyRefNone = 0xC0200002;    // the archive has no comment
inline constexpr std::uint32_t kKeyRefInvalid = 0xC0200001; // the comment is no key reference

#pragma pack(push, 1)
struct ZpkArchiveKeyRef
{
    std::uint32_t keySerial; // 0 for a password archive
    std::uint16_t keyId;     // 0 for a password archive
    char keyName[16];        // NUL-padded; the verifier for a password archive
    std::uint32_t version;
    std::uint32_t marker;
    std::uint32_t size;
    std::uint32_t flags;
};
static_assert(sizeof(ZpkArchiveKeyRef) == 38);
static_assert(offsetof(ZpkArchiveKeyRef, keyName) == 6 && offsetof(ZpkArchiveKeyRef, version) == 22 &&
              offsetof(ZpkArchiveKeyRef, marker) == 26 && offsetof(ZpkArchiveKeyRef, size) == 30 &&
              offsetof(ZpkArchiveKeyRef, flags) == 34);

struct ZpkKeyRequestTail
{
    char requesterName[16];
    std::uint32_t requesterSerial; // also names the member
    std::uint32_t groupCode;
};
static_assert(sizeof(ZpkKeyRequestTail) == 24);

struct ZpkKeyUpdateTail
{
    char keyName[16];
    std::uint32_t keySerial;
    std::uint16_t keyId;
    std::uint8_t algorithm; // 255 when unknown
    std::uint32_t groupCode;
    std::uint32_t targetSerial;
    char targetName[16]; // absent in the old 89-byte form
};
static_assert(sizeof(ZpkKeyUpdateTail) == 47);

struct ZpkMemberKeyInfo
{
    std::uint32_t recordSize;
    std::uint32_t kind;
    std::uint32_t flags; // bit 0 on key transfers
    std::uint8_t zero[20];
    std::uint32_t keySerial;
    std::uint16_t keyId;
    std::uint8_t iv[20];
    union
    {
        ZpkKeyRequestTail request;
        ZpkKeyUpdateTail update;
    };
};
static_assert(sizeof(ZpkMemberKeyInfo) == 105);
static_assert(offsetof(ZpkMemberKeyInfo, keySerial) == 32 && offsetof(ZpkMemberKeyInfo, keyId) == 36 &&
              offsetof(ZpkMemberKeyInfo, iv) == 38 && offsetof(ZpkMemberKeyInfo, request) == 58 &&
              offsetof(ZpkMemberKeyInfo, update) + offsetof(ZpkKeyUpdateTail, targetSerial) == 85);

struct ZpkPassphraseKeyRequest
{
    std::uint32_t version = 0x00010000;
    std::uint32_t size = 36;
    std::uint32_t one = 1;
    std::uint32_t zero = 0;
    std::uint8_t passphraseHash[20] = {};
};
static_assert(sizeof(ZpkPassphraseKeyRequest) == 36);
#pragma pack(pop)

static_assert(offsetof(ZpkKeyContext, iv) == 16 && offsetof(ZpkKeyContext, status) == 36);

namespace kind {
inline constexpr std::uint32_t TokenKeyFile = 1, KeyUpdate = 2, KeyRequest = 3, PasswordFile = 5;
}
inline constexpr std::uint32_t kFileRecordSize = 58, kRequestRecordSize = 82, kUpdateRecordSize = 105,
                               kOldUpdateRecordSize = 89;

enum class Direction
{
    Scramble = 0,   // writers
    Unscramble = 1, // readers
};
std::vector<std::uint8_t> scrambleKeyRef(std::span<const std::uint8_t> record, Direction direction);
std::vector<std::uint8_t> scrambleMemberRecord(std::span<const std::uint8_t> record, Direction direction);

// In place, length-preserving and its own inverse under a passphrase hash and the archive vector;
// 0 or the token library's failure.
using PassphraseTransform = std::uint32_t (*)(const std::uint8_t hash[20], std::uint8_t* buffer, std::uint32_t length);
// The token library's passphrase transform for the logged-in token.
std::uint32_t PassphraseCrypt(const std::uint8_t hash[20], std::uint8_t* buffer, std::uint32_t length);

// What a key reference says. Older 22- and 7-byte references read as key archives; the 7-byte one
// has no name (shown as "Unknown").
struct ArchiveKeyRef
{
    std::uint32_t keySerial = 0;
    std::uint16_t keyId = 0;
    char keyName[17] = {};   // NUL-terminated; for a password archive the 16-byte verifier
    std::uint32_t flags = 0; // kKeyRefPassword
    bool nameKnown = true;

    bool isPassword() const { return (flags & kKeyRefPassword) != 0; }
};

// The archive comment for a key archive (keyName: the first 16 bytes are kept) or, with a hash, a
// password archive; nullopt when the passphrase transform fails.
std::optional<std::string> encodeArchiveKeyRef(std::uint32_t keySerial, std::uint16_t keyId, std::string_view keyName,
                                               const std::uint8_t* passphraseHash, PassphraseTransform transform);
// 0, kKeyRefNone or kKeyRefInvalid.
std::uint32_t decodeArchiveKeyRef(std::string_view comment, ArchiveKeyRef& out);
// True when `hash` opens a password archive with this reference: its verifier transforms back to
// the check value.
bool passwordMatches(const ArchiveKeyRef& ref, const std::uint8_t hash[20], PassphraseTransform transform);

// The engine's archive comment through the two above.
bool WriteArchiveKeyRef(ArchiveEngine& engine, std::uint32_t keySerial, std::uint16_t keyId, std::string_view keyName,
                        const std::uint8_t* passphraseHash, PassphraseTransform transform = PassphraseCrypt);
std::uint32_t ReadArchiveKeyRef(const ArchiveEngine& engine, ArchiveKeyRef& out);

// A file member's record (kind 1 with a key serial, else 5) under a fresh vector, scrambled for
// the extra field; the vector is copied into `key`. nullopt when no vector can be made.
std::optional<std::vector<std::uint8_t>> makeFileMemberRecord(std::uint32_t keySerial, std::uint16_t keyId,
                                                              ZpkKeyContext& key);
// A key transfer's record (kind 2 or 3, flags 1, key part zero), scrambled.
std::vector<std::uint8_t> makeTransferMemberRecord(const ZpkMemberKeyInfo& record);
// Unscrambles an extra field. nullopt for an empty field (no key record) or one whose length is not
// one of the record sizes or does not match its own size field; the kind is not judged here.
std::optional<ZpkMemberKeyInfo> readMemberRecord(std::span<const std::uint8_t> extra);

} // namespace zxp::archive
