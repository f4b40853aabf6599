/*
 * Builds, checks and parses the fixed-size transfer record and writes it to disk. Both makeRecord
 * overloads start from a zeroed record, fill in their fields and finish with seal, which writes
 * the header and then the digest over everything before it. On the way in, readRequest and
 * readUpdate run checkRecord first, then test the fields of their own type, and assign to the
 * caller's struct only once everything has passed. validateRecord runs the same readers for a
 * caller that wants only the type. The functions share no state: each works on the bytes or struct
 * it is given.
 */
#include "clients/keytransfer/TransferRecord.h"

#include "base/ByteOrder.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>

#include <openssl/sha.h>

namespace zxp::ktw {

namespace {

using namespace offset;

// Copies at most 15 bytes and writes no terminator: the NUL and the padding are the zeros the
// record started with, so the record must still be zero here. The cut is by bytes; fitName is the
// one that cuts between characters.
void putName(Record& r, std::size_t at, const std::string& name)
{
    const std::size_t n = std::min(name.size(), kNameBytes - 1);
    std::memcpy(r.data() + at, name.data(), n);
}

template <std::size_t N> void putBytes(Record& r, std::size_t at, const std::array<std::uint8_t, N>& bytes)
{
    std::memcpy(r.data() + at, bytes.data(), N);
}

template <std::size_t N>
void getBytes(std::span<const std::uint8_t> r, std::size_t at, std::array<std::uint8_t, N>& out)
{
    std::memcpy(out.data(), r.data() + at, N);
}

// Check serves twice: it is the offset of the stored digest and the count of bytes hashed, 0 to
// 344. The 32 digest bytes then fill 345 to 376.
std::array<std::uint8_t, SHA256_DIGEST_LENGTH> checkOf(std::span<const std::uint8_t> r)
{
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(r.data(), Check, digest.data());
    return digest;
}

void seal(Record& r, std::uint32_t type)
{
    storeLe32(r.data() + Length, kRecordSize);
    storeLe32(r.data() + Version, kRecordVersion);
    storeLe32(r.data() + Marker, kMarker);
    storeLe32(r.data() + Type, type);
    // Must come last, because the digest covers the header and all fields. A byte changed after
    // this makes checkRecord refuse the record.
    const auto digest = checkOf(r);
    std::memcpy(r.data() + Check, digest.data(), digest.size());
}

// The range is half-open, so `to` itself is not looked at, and an empty range counts as zero. The
// caller makes sure that r reaches as far as `to`.
bool allZero(std::span<const std::uint8_t> r, std::size_t from, std::size_t to)
{
    return std::all_of(r.begin() + static_cast<std::ptrdiff_t>(from), r.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t c) { return c == 0; });
}

// A name field: valid UTF-8 up to a NUL that comes within the 16 bytes, zeros after it.
bool readName(std::span<const std::uint8_t> r, std::size_t at, std::string& out)
{
    const char* p = reinterpret_cast<const char*>(r.data() + at);
    const std::size_t n = ::strnlen(p, kNameBytes);
    // strnlen gives 16 when no NUL is found. For "Bob" n is 3, and bytes 3 to 15 of the field must
    // all be zero.
    if (n == kNameBytes || !allZero(r, at + n, at + kNameBytes))
        return false;
    out.assign(p, n);
    // The conversion serves only as the UTF-8 test and its result is dropped. `out` is already set
    // when this fails, which is why the readers pass a field of a local struct.
    return platform::toUtf16(out).has_value();
}

// Which byte ranges a type leaves unused: they must be zero.
bool unusedAreZero(std::span<const std::uint8_t> r, std::uint32_t type)
{
    // Unused in both types: 12 to 35, 216, 218 to 219 and 240 to 344.
    if (!allZero(r, 12, Type) || r[216] != 0 || !allZero(r, 218, 220) || !allZero(r, IssuerNameEnd, Check))
        return false;
    // A request also leaves 72 to 175, 204 to 215 and 220 to 239 empty, and of the slot byte it
    // may use only bit 7.
    if (type == kTypeRequest)
        return allZero(r, PublicKey + 32, Name) && allZero(r, At200 + 4, 216) && (r[Slot] & 0x7F) == 0 &&
               allZero(r, IssuerSerial, IssuerNameEnd);
    // An update has the two bytes after the key sub-id and the gap from 148 to 175.
    return loadLe16(r.data() + KeySubId + 2) == 0 && allZero(r, SealedEnd, Name);
}

} // namespace

std::string fitName(std::u16string_view name)
{
    // Without a NUL, find returns npos and min turns that into the whole length.
    std::string utf8 = platform::toUtf8Lossy(name.substr(0, std::min(name.find(u'\0'), name.size())));
    if (utf8.size() > kNameBytes - 1) {
        // utf8[15] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the
        // cut would split a character, so it moves back to that character's first byte. Eight "é"
        // make 16 bytes: the cut goes from 15 to 14 and seven remain.
        std::size_t cut = kNameBytes - 1;
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
            --cut; // never through a character
        utf8.resize(cut);
    }
    return utf8;
}

Record makeRecord(const Request& q)
{
    Record r{};
    putBytes(r, PublicKey, q.publicKey);
    putName(r, Name, q.requesterName);
    storeLe32(r.data() + Serial, q.requesterSerial);
    // The serial is stored twice, and readRequest refuses a record whose two copies differ.
    storeLe32(r.data() + Word196, q.requesterSerial);
    storeLe32(r.data() + At200, q.hasGroupCode ? q.groupCode : 0);
    // Without a group code the flag is set and the code word stays 0; readRequest refuses the flag
    // together with a nonzero code.
    r[Slot] = q.hasGroupCode ? 0 : kNoGroupCode;
    seal(r, kTypeRequest);
    return r;
}

// Does not test the values: a key id of 0 or an algorithm outside 1 to 3 still gives a sealed
// record, which readUpdate then refuses.
Record makeRecord(const Update& u)
{
    Record r{};
    storeLe32(r.data() + Algorithm, u.algorithm);
    storeLe32(r.data() + KeyLength, u.keyLength);
    storeLe32(r.data() + KeyId, u.keyId);
    storeLe16(r.data() + KeySubId, u.keySubId);
    putBytes(r, Ephemeral, u.ephemeral);
    putBytes(r, Nonce, u.nonce);
    putBytes(r, Sealed, u.sealed);
    putBytes(r, Tag, u.tag);
    putName(r, Name, u.targetName);
    storeLe32(r.data() + Serial, u.targetSerial);
    storeLe32(r.data() + Word196, u.hasGroupCode ? u.groupCode : 0);
    putName(r, At200, u.keyName);
    // Slot 5 without a group code becomes 0x85. The mask keeps a slot above 127 from setting the
    // flag bit.
    r[Slot] = static_cast<std::uint8_t>((u.slot & 0x7F) | (u.hasGroupCode ? 0 : kNoGroupCode));
    storeLe32(r.data() + IssuerSerial, u.issuerSerial);
    putName(r, IssuerName, u.issuerName);
    seal(r, kTypeUpdate);
    return r;
}

RecordError checkRecord(std::span<const std::uint8_t> r, std::uint32_t* type)
{
    // The size is tested first, so the loads at fixed offsets after it stay inside the span.
    if (r.size() != kRecordSize || loadLe32(r.data() + Length) != kRecordSize ||
        loadLe32(r.data() + Version) != kRecordVersion || loadLe32(r.data() + Marker) != kMarker)
        return RecordError::NotValid;
    const std::uint32_t t = loadLe32(r.data() + Type);
    if (t != kTypeRequest && t != kTypeUpdate)
        return RecordError::NotValid;
    // Comes before the test of the unused bytes, so a flipped reserved byte is reported as
    // Damaged, and as NotValid only if the digest was made to match it.
    const auto digest = checkOf(r);
    if (std::memcmp(digest.data(), r.data() + Check, digest.size()) != 0)
        return RecordError::Damaged;
    if (!unusedAreZero(r, t))
        return RecordError::NotValid;
    if (type != nullptr)
        *type = t;
    return RecordError::None;
}

RecordError validateRecord(std::span<const std::uint8_t> bytes, std::uint32_t* type)
{
    std::uint32_t t = 0;
    if (const RecordError e = checkRecord(bytes, &t); e != RecordError::None)
        return e;
    // The parsed structs are thrown away; only the verdict counts. The caller's type is set only
    // if the reader agrees too.
    Request q;
    Update u;
    const RecordError e = t == kTypeRequest ? readRequest(bytes, q) : readUpdate(bytes, u);
    if (e == RecordError::None && type != nullptr)
        *type = t;
    return e;
}

RecordError readRequest(std::span<const std::uint8_t> r, Request& out)
{
    std::uint32_t type = 0;
    if (const RecordError e = checkRecord(r, &type); e != RecordError::None)
        return e;
    Request q;
    if (type != kTypeRequest || !readName(r, Name, q.requesterName))
        return RecordError::NotValid;
    q.requesterSerial = loadLe32(r.data() + Serial);
    q.hasGroupCode = (r[Slot] & kNoGroupCode) == 0;
    q.groupCode = loadLe32(r.data() + At200);
    getBytes(r, PublicKey, q.publicKey);
    // Fields that must agree with each other: both serial copies, and no code beside the no-code
    // flag. A public key of all zeros is refused as well.
    if (loadLe32(r.data() + Word196) != q.requesterSerial || (!q.hasGroupCode && q.groupCode != 0) ||
        allZero(r, PublicKey, PublicKey + 32))
        return RecordError::NotValid;
    out = std::move(q);
    return RecordError::None;
}

RecordError readUpdate(std::span<const std::uint8_t> r, Update& out)
{
    std::uint32_t type = 0;
    if (const RecordError e = checkRecord(r, &type); e != RecordError::None)
        return e;
    Update u;
    if (type != kTypeUpdate || !readName(r, Name, u.targetName) || !readName(r, At200, u.keyName) ||
        !readName(r, IssuerName, u.issuerName))
        return RecordError::NotValid;
    u.algorithm = loadLe32(r.data() + Algorithm);
    u.keyLength = loadLe32(r.data() + KeyLength);
    u.keyId = loadLe32(r.data() + KeyId);
    u.keySubId = loadLe16(r.data() + KeySubId);
    u.targetSerial = loadLe32(r.data() + Serial);
    u.groupCode = loadLe32(r.data() + Word196);
    u.hasGroupCode = (r[Slot] & kNoGroupCode) == 0;
    u.slot = r[Slot] & 0x7F;
    u.issuerSerial = loadLe32(r.data() + IssuerSerial);
    getBytes(r, Ephemeral, u.ephemeral);
    getBytes(r, Nonce, u.nonce);
    getBytes(r, Sealed, u.sealed);
    getBytes(r, Tag, u.tag);
    // The same rule for flag and code as in a request; besides that, the key id must not be 0 and
    // the algorithm must be 1, 2 or 3.
    if (u.keyId == 0 || u.algorithm < 1 || u.algorithm > 3 || (!u.hasGroupCode && u.groupCode != 0))
        return RecordError::NotValid;
    out = std::move(u);
    return RecordError::None;
}

std::error_code saveTransferFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    return replaceFileAtomically(path, bytes, {}, 0600);
}

} // namespace zxp::ktw
