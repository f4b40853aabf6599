#pragma once
// The records of the encrypted file and message formats, byte for byte: the 34-byte outer header of
// a file, the 212-byte key header that files and messages share, and the constants both formats fix
// for good. Files made today must open years from now, so nothing here ever changes.
//
// The digests in these records are unkeyed and the scrambles are fixed: they find damage, not
// forgery. Anyone can alter a file or message and recompute them.
#include "base/ByteOrder.h"
#include "platform/SecureBuffer.h"
#include "platform/time/Time.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zxp::maf {

inline constexpr std::size_t kDigestSize = 20;
inline constexpr std::size_t kIvSize = 20;
using Digest = std::array<std::uint8_t, kDigestSize>;

// Compares two digests in time that does not depend on where they differ.
inline bool sameDigest(std::span<const std::uint8_t, kDigestSize> a, std::span<const std::uint8_t, kDigestSize> b)
{
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < kDigestSize; ++i)
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// ---- the outer header of a file ---------------------------------------------------------------

inline constexpr std::size_t kOuterHeaderSize = 34;
inline constexpr std::size_t kEncHeaderSize = 212;
inline constexpr std::size_t kBodyOffset = kOuterHeaderSize + kEncHeaderSize;
static_assert(kBodyOffset == 246);

inline constexpr std::array<std::uint8_t, 8> kFileMagic = {0x42, 0x96, 'Z', 'X', 'P', 'E', 'N', 'C'};
inline constexpr std::uint16_t kFileKind = 0xE7F0;
// Bytes 0-9 (magic and kind) are stored plain, 10-33 through the header scramble.
inline constexpr std::size_t kOuterPlainBytes = 10;
// The largest plain file: length (size + 212) and file size (length + 34) still fit in 32 bits.
inline constexpr std::uint64_t kMaxPlainFileSize = 4294967048u;
// The encrypted-file extension.
inline constexpr std::u16string_view kEncryptedExtension = u".zxp";

class EncryptedFileOuterHeader
{
public:
    static constexpr std::size_t kMagicAt = 0;
    static constexpr std::size_t kKindAt = 8;
    static constexpr std::size_t kLengthAt = 10;
    static constexpr std::size_t kFileDigestAt = 14;
    static_assert(kFileDigestAt + kDigestSize == kOuterHeaderSize);

    std::array<std::uint8_t, kOuterHeaderSize> bytes{};

    bool magicMatches() const;
    void setMagic();
    std::uint16_t kind() const { return zxp::loadLe16(bytes.data() + kKindAt); }
    void setKind(std::uint16_t v) { zxp::storeLe16(bytes.data() + kKindAt, v); }
    // Plain size + 212.
    std::uint32_t length() const { return zxp::loadLe32(bytes.data() + kLengthAt); }
    void setLength(std::uint32_t v) { zxp::storeLe32(bytes.data() + kLengthAt, v); }
    std::span<std::uint8_t, kDigestSize> fileDigest() { return std::span(bytes).subspan<kFileDigestAt, kDigestSize>(); }
    std::span<const std::uint8_t, kDigestSize> fileDigest() const
    {
        return std::span(bytes).subspan<kFileDigestAt, kDigestSize>();
    }

    // Scrambles or unscrambles bytes 10-33 in place.
    void scramble();
    void unscramble();
};

// ---- the key header (ZxpEncHeader) ------------------------------------------------------------

inline constexpr std::uint32_t kHeaderVersion = 0x00010001;
inline constexpr std::uint32_t kHeaderVersionOld = 0x00010000; // accepted in messages only

namespace headerFlag {
inline constexpr std::uint32_t ForceViewer = 0x1; // messages: show only in the viewer
inline constexpr std::uint32_t Passphrase = 0x2;
} // namespace headerFlag

// The stored algorithm of a passphrase-keyed file (a message stores 0).
inline constexpr std::uint32_t kPassphraseFileAlgorithm = 11;

class ZxpEncHeader
{
public:
    static constexpr std::size_t kVersionAt = 0;
    static constexpr std::size_t kKeyCheckAt = 4;
    static constexpr std::size_t kPlainSizeAt = 24;
    static constexpr std::size_t kFillerAt[4] = {28, 52, 76, 112};
    static constexpr std::size_t kReserved48At = 48;
    static constexpr std::size_t kFlagsAt = 72;
    static constexpr std::size_t kTimeAt = 96;
    static constexpr std::size_t kReserved132At = 132;
    static constexpr std::size_t kTokenSerialAt = 134;
    static constexpr std::size_t kIvAt = 138;
    static constexpr std::size_t kAlgorithmAt = 158;
    static constexpr std::size_t kKeyLengthAt = 162;
    static constexpr std::size_t kKeySubIdAt = 166;
    static constexpr std::size_t kKeyIdAt = 168;
    static constexpr std::size_t kHeaderDigestAt = 172;
    static constexpr std::size_t kBodyDigestAt = 192;
    static constexpr std::size_t kFillerSize = 20;
    static_assert(kBodyDigestAt + kDigestSize == kEncHeaderSize);
    static_assert(kKeyIdAt + 4 == kHeaderDigestAt && kIvAt + kIvSize == kAlgorithmAt);

    // How much of the header its digest covers: files 0-171, messages 0-170.
    static constexpr std::size_t kFileDigestedBytes = 172;
    static constexpr std::size_t kMessageDigestedBytes = 171;

    ZxpEncHeader() = default;
    ~ZxpEncHeader() { secureWipe(bytes.data(), bytes.size()); }
    ZxpEncHeader(const ZxpEncHeader& other) = default;
    ZxpEncHeader& operator=(const ZxpEncHeader& other) = default;

    std::array<std::uint8_t, kEncHeaderSize> bytes{};

    std::uint32_t version() const { return u32(kVersionAt); }
    void setVersion(std::uint32_t v) { setU32(kVersionAt, v); }
    std::uint32_t plainSize() const { return u32(kPlainSizeAt); }
    void setPlainSize(std::uint32_t v) { setU32(kPlainSizeAt, v); }
    std::uint32_t reserved48() const { return u32(kReserved48At); }
    std::uint32_t flags() const { return u32(kFlagsAt); }
    void setFlags(std::uint32_t v) { setU32(kFlagsAt, v); }
    bool passphraseKeyed() const { return (flags() & headerFlag::Passphrase) != 0; }
    win::SYSTEMTIME time() const;
    void setTime(const win::SYSTEMTIME& t);
    void setReserved132(std::uint16_t v) { zxp::storeLe16(bytes.data() + kReserved132At, v); }
    std::uint32_t tokenSerial() const { return u32(kTokenSerialAt); }
    void setTokenSerial(std::uint32_t v) { setU32(kTokenSerialAt, v); }
    std::uint32_t algorithm() const { return u32(kAlgorithmAt); }
    void setAlgorithm(std::uint32_t v) { setU32(kAlgorithmAt, v); }
    std::uint32_t keyLength() const { return u32(kKeyLengthAt); }
    void setKeyLength(std::uint32_t v) { setU32(kKeyLengthAt, v); }
    std::uint16_t keySubId() const { return zxp::loadLe16(bytes.data() + kKeySubIdAt); }
    void setKeySubId(std::uint16_t v) { zxp::storeLe16(bytes.data() + kKeySubIdAt, v); }
    std::uint32_t keyId() const { return u32(kKeyIdAt); }
    void setKeyId(std::uint32_t v) { setU32(kKeyIdAt, v); }

    std::span<std::uint8_t, kDigestSize> keyCheck() { return field<kKeyCheckAt, kDigestSize>(); }
    std::span<const std::uint8_t, kDigestSize> keyCheck() const { return field<kKeyCheckAt, kDigestSize>(); }
    std::span<std::uint8_t, kIvSize> iv() { return field<kIvAt, kIvSize>(); }
    std::span<const std::uint8_t, kIvSize> iv() const { return field<kIvAt, kIvSize>(); }
    std::span<std::uint8_t, kDigestSize> headerDigest() { return field<kHeaderDigestAt, kDigestSize>(); }
    std::span<const std::uint8_t, kDigestSize> headerDigest() const { return field<kHeaderDigestAt, kDigestSize>(); }
    std::span<std::uint8_t, kDigestSize> bodyDigest() { return field<kBodyDigestAt, kDigestSize>(); }
    std::span<const std::uint8_t, kDigestSize> bodyDigest() const { return field<kBodyDigestAt, kDigestSize>(); }

    // The random filler: 20 bytes at 28, 52, 76 and 112.
    std::span<std::uint8_t, kFillerSize> filler(std::size_t i)
    {
        return std::span(bytes).subspan(kFillerAt[i]).first<kFillerSize>();
    }

private:
    std::uint32_t u32(std::size_t at) const { return zxp::loadLe32(bytes.data() + at); }
    void setU32(std::size_t at, std::uint32_t v) { zxp::storeLe32(bytes.data() + at, v); }
    template <std::size_t At, std::size_t N> std::span<std::uint8_t, N> field()
    {
        return std::span(bytes).template subspan<At, N>();
    }
    template <std::size_t At, std::size_t N> std::span<const std::uint8_t, N> field() const
    {
        return std::span(bytes).template subspan<At, N>();
    }
};

// ---- the key check ----------------------------------------------------------------------------
//
// 20 random bytes with a four-byte marker, transformed with the data's key and IV at stream
// offset 0 and stored; a reader transforms them back and compares the marker. The block shares the
// first 20 stream positions with the body, so the stored block XOR the body's first bytes gives
// the plaintext at each marker position. The marker therefore sits late and spread out: a text of
// up to 13 bytes shows nothing of itself this way, and a longer one no two neighbouring bytes.
inline constexpr std::array<std::size_t, 4> kKeyCheckPositions = {13, 15, 17, 19};
inline constexpr std::array<std::uint8_t, 4> kKeyCheckMarker = {0x5A, 0xC3, 0x96, 0x3C};

// Draws the key-check block and the four fillers from the operating system's generator (they carry
// no meaning, so nothing about them may be predictable) and puts the marker into the block.
bool fillRandomFields(ZxpEncHeader& header);
bool keyCheckMarkerMatches(std::span<const std::uint8_t, kDigestSize> transformedBlock);

// ---- algorithms -------------------------------------------------------------------------------

// Token algorithm 1, 2, 3 ↔ stored 3, 5, 9; anything else ↔ 0.
std::uint32_t ConvertApiAlgoType(std::uint32_t apiAlgorithm);
std::uint32_t ConvertAlgoTypeToApi(std::uint32_t storedAlgorithm);

// ---- the key choice ---------------------------------------------------------------------------

// What keys a file or message: a key of the logged-in token, or the digest of a passphrase.
struct KeyChoice
{
    std::uint32_t tokenSerial = 0;
    bool passphrase = false;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    Digest digest{}; // the passphrase digest

    KeyChoice() = default;
    KeyChoice(const KeyChoice&) = default;
    KeyChoice& operator=(const KeyChoice&) = default;
    ~KeyChoice() { secureWipe(digest.data(), digest.size()); }
};

} // namespace zxp::maf
