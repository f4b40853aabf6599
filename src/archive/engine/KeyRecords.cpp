/*
 * Builds and reads the scrambled records that link an archive and its members to a key. The
 * archive reference is filled in, scrambled and base64-encoded into the engine's comment, and
 * reading reverses those steps and checks the fixed fields. Member records take the same scrambler
 * with another seed but stay binary. For a password archive the name field carries a transformed
 * check value, which passwordMatches later transforms back and compares.
 */
#include "archive/engine/KeyRecords.h"

#include "base/scramble/ByteChain.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/Base64.h"

#include <cstring>

namespace zxp::archive {

namespace {

// Works on a copy, so the caller's record stays as it was. Both directions must use the same seed,
// or the reader gets noise that fails its field checks.
std::vector<std::uint8_t> scrambled(std::uint32_t seed, std::span<const std::uint8_t> record, Direction direction)
{
    std::vector<std::uint8_t> out(record.begin(), record.end());
    const auto length = static_cast<std::int32_t>(out.size());
    if (direction == Direction::Scramble)
        scramble::ChainScramble(seed, out.data(), length);
    else
        scramble::ChainUnscramble(seed, out.data(), length);
    return out;
}

template <typename T> std::span<const std::uint8_t> bytesOf(const T& value, std::size_t length = sizeof(T))
{
    return {reinterpret_cast<const std::uint8_t*>(&value), length};
}

} // namespace

std::vector<std::uint8_t> scrambleKeyRef(std::span<const std::uint8_t> record, Direction direction)
{
    return scrambled(seed::kKeyRef, record, direction);
}

std::vector<std::uint8_t> scrambleMemberRecord(std::span<const std::uint8_t> record, Direction direction)
{
    return scrambled(seed::kMemberRecord, record, direction);
}

std::uint32_t PassphraseCrypt(const std::uint8_t hash[20], std::uint8_t* buffer, std::uint32_t length)
{
    // Keyed by the hash and the vector alone, so a password archive opens under any key-file.
    return Zxp_EncryptUsingPassphraseHash(0, hash, kArchiveVector.data(), 0, buffer, length, buffer, length);
}

std::optional<std::string> encodeArchiveKeyRef(std::uint32_t keySerial, std::uint16_t keyId, std::string_view keyName,
                                               const std::uint8_t* passphraseHash, PassphraseTransform transform)
{
    // Zeroing the record pads a short name with NULs and leaves flags at 0, which marks a key
    // archive. A name of 16 bytes or more fills the field with no terminator.
    ZpkArchiveKeyRef ref{};
    ref.keySerial = keySerial;
    ref.keyId = keyId;
    // A password archive names no key: its view may be empty with no data at all.
    if (!keyName.empty())
        std::memcpy(ref.keyName, keyName.data(), std::min(keyName.size(), sizeof ref.keyName));
    ref.version = kKeyRefVersion;
    ref.marker = kKeyRefMarker;
    ref.size = sizeof ref;
    if (passphraseHash != nullptr) {
        ref.flags = kKeyRefPassword;
        // The check value replaces any name copied above, and is then transformed in place, so the
        // plain value never reaches the comment.
        std::memcpy(ref.keyName, kPasswordCheckValue.data(), sizeof ref.keyName);
        if (transform(passphraseHash, reinterpret_cast<std::uint8_t*>(ref.keyName), sizeof ref.keyName) != 0)
            return std::nullopt;
    }
    const auto record = scrambleKeyRef(bytesOf(ref), Direction::Scramble);
    std::string text(maf::base64EncodedLength(record.size()), '\0');
    maf::base64EncodeTo(record, text.data());
    return text;
}

std::uint32_t decodeArchiveKeyRef(std::string_view comment, ArchiveKeyRef& out)
{
    if (comment.empty())
        return kKeyRefNone;
    SecureBuffer decoded;
    std::size_t length = 0;
    if (maf::Base64DecodeAlloc(comment, decoded, length) != maf::kBase64Ok)
        return kKeyRefInvalid;
    ArchiveKeyRef ref;
    const std::uint8_t* d = decoded.data();
    // The older forms are not scrambled and carry no marker, so length alone identifies them: 22
    // is 4 bytes of serial, 2 of id and 16 of name. Their flags stay 0, so they never read as
    // password archives.
    if (length == 7 || length == 22) {
        std::memcpy(&ref.keySerial, d, 4);
        std::memcpy(&ref.keyId, d + 4, 2);
        ref.nameKnown = length == 22;
        if (ref.nameKnown)
            std::memcpy(ref.keyName, d + 6, 16);
    } else if (length == sizeof(ZpkArchiveKeyRef)) {
        const auto plain = scrambleKeyRef({d, length}, Direction::Unscramble);
        ZpkArchiveKeyRef r;
        std::memcpy(&r, plain.data(), sizeof r);
        // Base64 text of the right length can still be an unrelated comment; these three fixed
        // fields tell a real reference from one.
        if (r.marker != kKeyRefMarker || r.version != kKeyRefVersion || r.size != sizeof r)
            return kKeyRefInvalid;
        ref.keySerial = r.keySerial;
        ref.keyId = r.keyId;
        std::memcpy(ref.keyName, r.keyName, 16);
        ref.flags = r.flags;
    } else {
        return kKeyRefInvalid;
    }
    // Assigned only on success, so the caller's value is untouched after an error return.
    out = ref;
    return 0;
}

bool passwordMatches(const ArchiveKeyRef& ref, const std::uint8_t hash[20], PassphraseTransform transform)
{
    if (!ref.isPassword())
        return false;
    // Relies on the transform being its own inverse: encoding applied it once to the check value,
    // so a second pass under the same hash restores it. A copy is used because the transform
    // overwrites its buffer.
    std::uint8_t check[16];
    std::memcpy(check, ref.keyName, sizeof check);
    const bool ok =
        transform(hash, check, sizeof check) == 0 && std::memcmp(check, kPasswordCheckValue.data(), sizeof check) == 0;
    std::memset(check, 0, sizeof check);
    return ok;
}

bool WriteArchiveKeyRef(ArchiveEngine& engine, std::uint32_t keySerial, std::uint16_t keyId, std::string_view keyName,
                        const std::uint8_t* passphraseHash, PassphraseTransform transform)
{
    // Encoding comes first, so a failed transform leaves the existing comment in place.
    const auto text = encodeArchiveKeyRef(keySerial, keyId, keyName, passphraseHash, transform);
    if (!text || !engine.isOpen())
        return false;
    engine.setComment(*text);
    return true;
}

std::uint32_t ReadArchiveKeyRef(const ArchiveEngine& engine, ArchiveKeyRef& out)
{
    return decodeArchiveKeyRef(engine.comment(), out);
}

std::optional<std::vector<std::uint8_t>> makeFileMemberRecord(std::uint32_t keySerial, std::uint16_t keyId,
                                                              ZpkKeyContext& key)
{
    ZpkMemberKeyInfo record{};
    record.recordSize = kFileRecordSize;
    record.kind = keySerial != 0 ? kind::TokenKeyFile : kind::PasswordFile;
    record.keySerial = keySerial;
    record.keyId = keyId;
    if (Zxp_GenerateIV(record.iv) != 0)
        return std::nullopt;
    // The data must be encrypted under the same vector that the record stores, or a reader could
    // not rebuild the key context. If generation fails, key is left unchanged.
    std::memcpy(key.iv, record.iv, sizeof key.iv);
    // Only the first 58 bytes are written; the request or update tail starts at that offset and
    // has no meaning for a file.
    return scrambleMemberRecord(bytesOf(record, kFileRecordSize), Direction::Scramble);
}

std::vector<std::uint8_t> makeTransferMemberRecord(const ZpkMemberKeyInfo& record)
{
    ZpkMemberKeyInfo r = record;
    // The sizes are the 58-byte head plus the tail: 58 + 24 = 82 for a request, 58 + 47 = 105 for
    // an update. Any kind other than KeyRequest gets the update size, and the 89-byte form is only
    // read, never written.
    r.recordSize = r.kind == kind::KeyRequest ? kRequestRecordSize : kUpdateRecordSize;
    r.flags = 1;
    std::memset(r.zero, 0, sizeof r.zero);
    r.keySerial = 0;
    r.keyId = 0;
    std::memset(r.iv, 0, sizeof r.iv);
    return scrambleMemberRecord(bytesOf(r, r.recordSize), Direction::Scramble);
}

std::optional<ZpkMemberKeyInfo> readMemberRecord(std::span<const std::uint8_t> extra)
{
    const std::size_t n = extra.size();
    // Checking the length first also bounds the copy below, as the largest accepted size, 105,
    // equals the struct's.
    if (n != kFileRecordSize && n != kRequestRecordSize && n != kUpdateRecordSize && n != kOldUpdateRecordSize)
        return std::nullopt;
    const auto plain = scrambleMemberRecord(extra, Direction::Unscramble);
    // Zeroed because shorter records fill only part of it: an 89-byte update leaves the 16 bytes
    // of targetName as NULs.
    ZpkMemberKeyInfo record{};
    std::memcpy(&record, plain.data(), n);
    if (record.recordSize != n)
        return std::nullopt;
    return record;
}

} // namespace zxp::archive
