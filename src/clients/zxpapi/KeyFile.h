#pragma once
// The key-file `tokenstore.dat`: a clear 128-byte header that tools read without the password, and a
// body sealed with AES-256-GCM whose authenticated data is the header. The body key comes from the
// 20-byte password digest through PBKDF2-HMAC-SHA256 with the file's own salt and iteration count.
//
// Header, little-endian:
//     0 u32 magic 0x46435456 ("VTCF")      38 u8  set-up state: bit 0 or 1 set = configured
//     4 u16 format version (1)             39 u8  flags: bit 0 = group code present
//     6 u16 header size (128)              40 u32 group code
//     8 u32 token serial (bit 31 set)      44 32  name: 16 UTF-16 units, NUL-padded
//    12 u32 lock flags (*)                 76 12  GCM nonce
//    16 u32 PBKDF2 iterations              88 u32 body length
//    20 16  PBKDF2 salt                    92 16  password verifier
//    36 u16 reserved                      108 u32 machine binding (0: none)
//                                         112 16  integrity check (*)
// then the body's ciphertext and the 16-byte GCM tag; a key-file that is not configured ends after
// the header.
//
// (*) The enterprise client sets the lock flags word in an image it cannot open, so neither the
// authenticated data nor the integrity check covers it. The integrity check is the first half of a
// SHA-256 over the header (lock flags and check zeroed) and everything after it: damage shows when
// the file is loaded, before anyone types a password, and a damaged file is never taken for a wrong
// password. The verifier tells a wrong password from a damaged body in the same way.
#include "clients/zxpapi/LockedMemory.h"
#include "clients/zxpapi/Transforms.h"
#include "platform/SecureBuffer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::zxpapi::keyfile {

inline constexpr std::uint32_t kMagic = 0x46435456;
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNameChars = 16;
inline constexpr std::size_t kMaxSlots = 255;
inline constexpr std::uint8_t kDefaultSlotCount = 32;
inline constexpr std::size_t kMaxKeyPairSize = 2048;
inline constexpr std::size_t kMaxFileSize = 64 * 1024;
inline constexpr std::uint32_t kMaxIterations = 50'000'000;
inline constexpr std::uint32_t kMinCalibratedIterations = 100'000;
inline constexpr std::uint32_t kSerialBit = 0x80000000u; // marks a key-file (software) token

// Header offsets that other programs read straight from the file.
inline constexpr std::size_t kSerialOffset = 8;
inline constexpr std::size_t kLockFlagsOffset = 12;
inline constexpr std::size_t kSetupStateOffset = 38;

// What the key-file lets its user do; a set bit allows.
namespace permission {
inline constexpr std::uint32_t RenameToken = 0x01;
inline constexpr std::uint32_t ChangePassword = 0x02;
inline constexpr std::uint32_t CreateKeys = 0x04;
inline constexpr std::uint32_t DeleteProtectedFolders = 0x08;
inline constexpr std::uint32_t EncryptFolders = 0x10;
inline constexpr std::uint32_t All = 0x1F;
} // namespace permission

using Name = std::array<char16_t, kNameChars>; // NUL-padded; all 16 units may be used

// A name as stored: at most 16 UTF-16 units, cut before a surrogate pair rather than through it.
Name toName(std::u16string_view text);
std::u16string fromName(const Name& name);

struct Header
{
    std::uint16_t version = kFormatVersion;
    std::uint32_t serial = 0;
    std::uint32_t lockFlags = 0;
    std::uint32_t iterations = 0;
    std::array<std::uint8_t, 16> salt{};
    std::uint8_t setupState = 0;
    bool hasGroupCode = false;
    std::uint32_t groupCode = 0;
    Name name{};
    std::array<std::uint8_t, 12> nonce{};
    std::uint32_t bodyLength = 0;
    std::array<std::uint8_t, 16> verifier{};
    // A key-file locked to one workstation carries a digest of that machine's identity here;
    // authenticated with the header, so it cannot be cleared without the password.
    std::uint32_t machineBinding = 0;

    bool configured() const { return (setupState & 0x03) != 0; }
};

struct KeySlot
{
    bool used = false;
    std::uint8_t algorithm = 0; // 1 Blowfish, 2 3DES, 3 AES
    std::uint16_t keySubId = 0;
    std::uint32_t keyId = 0;
    std::uint32_t keyLength = 0; // bits the cipher really uses
    std::uint32_t terminator = 0;
    std::uint32_t groupCode = 0;
    std::uint32_t extraWord = 0;
    Name name{};
    std::array<std::uint8_t, kKeyMaterialSize> key{};
};

// The opened body. It holds key material, so it lives in locked pages.
struct Body : LockedAllocation
{
    std::array<std::uint32_t, 3> policy{}; // administrator policy, user-interface flags, reserved
    std::uint32_t passwordStrength = 0;    // low 16 bits minimum length, high 16 bits minimum quality
    std::uint32_t passwordOptions = 0;
    std::uint32_t passwordAgeLimitDays = 0; // 0 = none
    std::uint64_t lastPasswordChange = 0;   // FILETIME
    std::uint32_t permissions = permission::All;
    std::uint8_t slotCount = kDefaultSlotCount;
    std::uint8_t defaultSlot = 0; // 0 = none
    std::uint16_t keyPairSize = 0;
    std::array<std::uint8_t, kMaxKeyPairSize> keyPair{}; // the RSA key pair, DER, when one was made
    std::array<KeySlot, kMaxSlots> slots{};
    // The key-file's X25519 private key for key transfers, made on first use; all zeros until then.
    bool hasTransferKey = false;
    std::array<std::uint8_t, 32> transferKey{};

    // One-based, as callers count; nullptr outside 1..slotCount.
    KeySlot* slot(unsigned n) { return n >= 1 && n <= slotCount ? &slots[n - 1] : nullptr; }
    const KeySlot* slot(unsigned n) const { return n >= 1 && n <= slotCount ? &slots[n - 1] : nullptr; }
    // The one-based slot holding that key, or 0.
    unsigned findKey(std::uint32_t keyId, std::uint16_t keySubId) const;
};

enum class Error
{
    None,
    Damaged,       // not a key-file of ours, cut short, or altered
    NewerFormat,   // a later version of the format
    WrongPassword, // the digest does not open it
    NotConfigured, // a blank key-file has no body to open
};

// A key-file read from disk and checked, not yet opened.
struct Image
{
    Header header;
    std::vector<std::uint8_t> bytes;
};

Error parse(std::span<const std::uint8_t> file, Image& out);

// The keys that open and re-seal one key-file; derived once from the digest at login, so that later
// changes are sealed without the password.
struct SealKey : LockedAllocation
{
    std::array<std::uint8_t, 32> bodyKey{};
    std::array<std::uint8_t, 16> verifier{};
};

// The slow step (PBKDF2 with the header's salt and count).
std::unique_ptr<SealKey> deriveSealKey(DigestView digest, const Header& header);

// WrongPassword when the verifier differs; Damaged when the body then fails to authenticate or parse.
Error open(const Image& image, const SealKey& key, std::unique_ptr<Body>& body);

// The file bytes of `body` under `key`, with a fresh nonce; the header's nonce, body length, verifier
// and set-up state are brought up to date.
std::vector<std::uint8_t> seal(Header& header, const Body& body, const SealKey& key);

// A configured key-file made afresh: a random salt, a random serial when header.serial is 0, and,
// when header.iterations is 0, the count that takes about 100 ms here.
std::vector<std::uint8_t> create(Header header, const Body& body, DigestView digest);

// The body in its clear encoding, as the enterprise server hands a replacement over; decoding
// checks it as a loaded body is checked.
SecureBuffer encodeBody(const Body& body);
bool decodeBody(std::span<const std::uint8_t> data, Body& body);

// A key-file that is not set up: the header alone.
std::vector<std::uint8_t> createBlank(Header header);

std::uint32_t newSerial();

// Puts fresh key material with a new (keyId, keySubId), unique in the body and never 0, into a
// free slot. False when the slot is not free or the algorithm is unknown.
bool addKey(Body& body, unsigned slot, Algorithm algorithm, const Name& name, std::uint32_t groupCode);

// The key-file's RSA pair, as a PKCS#8 DER private key in body.keyPair. 1024 bits: the service's
// data-key records carry 128-byte RSA blocks. False (body unchanged) when the random source or the
// encoding fails.
inline constexpr unsigned kKeyPairBits = 1024;
bool makeKeyPair(Body& body);

} // namespace zxp::zxpapi::keyfile
