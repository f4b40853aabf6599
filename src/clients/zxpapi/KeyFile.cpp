/*
 * Turns a key-file between its byte form and the Header and Body structures. On the way in, parse
 * checks the clear header, the sizes and the integrity check and keeps the raw bytes in an Image;
 * deriveSealKey turns the password digest plus the header's salt and count into a SealKey; open
 * compares the verifier, decrypts and decodes the body. On the way out, seal encodes and encrypts
 * a body under a SealKey, create first draws a salt and derives that key, and createBlank writes a
 * header alone. A SealKey fits only the salt and iteration count it was derived with, so those two
 * must stay unchanged between deriveSealKey and a later open or seal.
 */
#include "clients/zxpapi/KeyFile.h"

#include "base/ByteOrder.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <cstring>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace zxp::zxpapi::keyfile {

namespace {

// Header offsets.
constexpr std::size_t kOffMagic = 0, kOffVersion = 4, kOffHeaderSize = 6, kOffSerial = 8, kOffIterations = 16,
                      kOffSalt = 20, kOffFlags = 39, kOffGroupCode = 40, kOffName = 44, kOffNonce = 76,
                      kOffBodyLength = 88, kOffVerifier = 92, kOffMachineBinding = 108, kOffIntegrity = 112;
// The integrity check has to be the last 16 bytes of the header: 112 + 16 = 128.
static_assert(kOffIntegrity + 16 == kHeaderSize);
static_assert(kOffName + 2 * kNameChars == kOffNonce);

// Body, little-endian:
//     0 u32 body version (1)           36 u32 permissions
//     4 u32 × 3 policy words           40 u8  slot count N (1..255)
//    16 u32 password strength          41 u8  default slot (0 = none)
//    20 u32 password options           42 u16 key pair size L
//    24 u32 password age limit (days)  44 L   key pair
//    28 u64 last password change       44 + L: N slot records of 96 bytes
// Version 2 adds, after the slot records, the 32-byte X25519 private key of key transfers. A body
// without that key is still written as version 1, so key-files that never took part in a transfer
// stay readable by builds that know only version 1.
// Slot record:
//     0 u8 used   1 u8 algorithm   2 u16 key sub-id   4 u32 key id   8 u32 key length
//    12 u32 terminator   16 u32 group code   20 u32 extra word   24 32 name   56 32 key   88 8 reserved
// An unused slot's record is all zeros.
constexpr std::uint32_t kBodyVersion = 1;
constexpr std::uint32_t kBodyVersionTransferKey = 2;
constexpr std::size_t kBodyFixed = 44;
constexpr std::size_t kSlotRecord = 96;
constexpr std::size_t kTransferKeySize = 32;

// The two labels separate what is derived from one PBKDF2 result. They are part of the format:
// with a different verifier text, existing files would answer WrongPassword; with a different body
// text, their bodies would no longer authenticate.
constexpr std::string_view kBodyKeyLabel = "zxpapi key-file body";
constexpr std::string_view kVerifierLabel = "zxpapi key-file verifier";

// The view covers the characters without a terminating NUL and borrows the storage of s.
std::span<const std::uint8_t> asBytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void putName(std::uint8_t* p, const Name& name)
{
    for (std::size_t i = 0; i < kNameChars; ++i)
        storeLe16(p + 2 * i, name[i]);
}

Name getName(const std::uint8_t* p)
{
    Name name{};
    for (std::size_t i = 0; i < kNameChars; ++i)
        name[i] = static_cast<char16_t>(loadLe16(p + 2 * i));
    return name;
}

bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// NUL padding only after the text, and no surrogate without its partner.
bool validName(const Name& name)
{
    std::size_t len = 0;
    while (len < kNameChars && name[len] != 0)
        ++len;
    // Text after the first NUL is refused, so "A", NUL, "B" fails, while an empty name of 16 NULs
    // passes.
    for (std::size_t i = len; i < kNameChars; ++i)
        if (name[i] != 0)
            return false;
    for (std::size_t i = 0; i < len; ++i) {
        if (isHighSurrogate(name[i])) {
            // The bound is tested first, so a high surrogate in the last unit (i = 15) is refused
            // without reading name[16].
            if (i + 1 >= len || !isLowSurrogate(name[i + 1]))
                return false;
            // Steps over the low half, which would otherwise be taken for a lone one on the next
            // round.
            ++i;
        } else if (isLowSurrogate(name[i])) {
            return false;
        }
    }
    return true;
}

void writeHeader(const Header& h, std::uint8_t* p)
{
    // Clears the reserved bytes at 36 and the integrity field too. The latter stays zero here,
    // because the check can be computed only once the rest of the file exists.
    std::memset(p, 0, kHeaderSize);
    storeLe32(p + kOffMagic, kMagic);
    storeLe16(p + kOffVersion, h.version);
    storeLe16(p + kOffHeaderSize, static_cast<std::uint16_t>(kHeaderSize));
    storeLe32(p + kOffSerial, h.serial);
    storeLe32(p + kLockFlagsOffset, h.lockFlags);
    storeLe32(p + kOffIterations, h.iterations);
    std::memcpy(p + kOffSalt, h.salt.data(), h.salt.size());
    p[kSetupStateOffset] = h.setupState;
    p[kOffFlags] = h.hasGroupCode ? 1 : 0;
    storeLe32(p + kOffGroupCode, h.groupCode);
    putName(p + kOffName, h.name);
    std::memcpy(p + kOffNonce, h.nonce.data(), h.nonce.size());
    storeLe32(p + kOffBodyLength, h.bodyLength);
    std::memcpy(p + kOffVerifier, h.verifier.data(), h.verifier.size());
    storeLe32(p + kOffMachineBinding, h.machineBinding);
}

// Decodes without judging: the caller must supply at least 128 bytes, and parse tests the magic,
// header size and integrity check on the raw bytes, as Header has no fields for them.
Header readHeader(const std::uint8_t* p)
{
    Header h;
    h.version = loadLe16(p + kOffVersion);
    h.serial = loadLe32(p + kOffSerial);
    h.lockFlags = loadLe32(p + kLockFlagsOffset);
    h.iterations = loadLe32(p + kOffIterations);
    std::memcpy(h.salt.data(), p + kOffSalt, h.salt.size());
    h.setupState = p[kSetupStateOffset];
    // Only bit 0 is kept; writeHeader writes the byte back as 0 or 1.
    h.hasGroupCode = (p[kOffFlags] & 1) != 0;
    h.groupCode = loadLe32(p + kOffGroupCode);
    h.name = getName(p + kOffName);
    std::memcpy(h.nonce.data(), p + kOffNonce, h.nonce.size());
    h.bodyLength = loadLe32(p + kOffBodyLength);
    std::memcpy(h.verifier.data(), p + kOffVerifier, h.verifier.size());
    h.machineBinding = loadLe32(p + kOffMachineBinding);
    return h;
}

// The header as it is authenticated: lock flags and integrity check zeroed.
std::array<std::uint8_t, kHeaderSize> authenticatedHeader(const std::uint8_t* header)
{
    // Used for both the GCM authenticated data and the integrity hash. The check must be blanked
    // because it covers the ciphertext and tag, which are themselves made from this header.
    std::array<std::uint8_t, kHeaderSize> a{};
    std::memcpy(a.data(), header, kHeaderSize);
    std::memset(a.data() + kLockFlagsOffset, 0, 4);
    std::memset(a.data() + kOffIntegrity, 0, 16);
    return a;
}

// The file must hold at least kHeaderSize bytes, or the length subtraction below would wrap. For a
// blank key-file the second update adds zero bytes.
std::array<std::uint8_t, 16> integrityOf(std::span<const std::uint8_t> file)
{
    const auto header = authenticatedHeader(file.data());
    CryptoPP::SHA256 h;
    h.Update(header.data(), header.size());
    h.Update(file.data() + kHeaderSize, file.size() - kHeaderSize);
    std::uint8_t digest[32];
    h.Final(digest);
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), digest, out.size());
    return out;
}

// Must agree with what writeBody writes, since readBody demands this exact length. With the
// default 32 slots, no key pair and no transfer key it is 44 + 96 × 32 = 3116 bytes; a transfer
// key makes it 3148. The largest body, 44 + 2048 + 96 × 255 + 32 = 26604 bytes, still fits
// kMaxFileSize with header and tag.
std::size_t bodySize(const Body& body)
{
    return kBodyFixed + body.keyPairSize + kSlotRecord * body.slotCount + (body.hasTransferKey ? kTransferKeySize : 0);
}

void writeBody(const Body& b, std::uint8_t* p)
{
    // Zeroing first gives unused slots the all-zero record that readBody insists on, and clears
    // the reserved tail of used ones.
    std::memset(p, 0, bodySize(b));
    storeLe32(p, b.hasTransferKey ? kBodyVersionTransferKey : kBodyVersion);
    for (std::size_t i = 0; i < 3; ++i)
        storeLe32(p + 4 + 4 * i, b.policy[i]);
    storeLe32(p + 16, b.passwordStrength);
    storeLe32(p + 20, b.passwordOptions);
    storeLe32(p + 24, b.passwordAgeLimitDays);
    storeLe64(p + 28, b.lastPasswordChange);
    storeLe32(p + 36, b.permissions);
    p[40] = b.slotCount;
    p[41] = b.defaultSlot;
    storeLe16(p + 42, b.keyPairSize);
    std::memcpy(p + kBodyFixed, b.keyPair.data(), b.keyPairSize);
    std::uint8_t* r = p + kBodyFixed + b.keyPairSize;
    for (unsigned i = 0; i < b.slotCount; ++i, r += kSlotRecord) {
        const KeySlot& s = b.slots[i];
        // Whatever an unused slot still holds in memory is left out of the file. The loop header
        // still advances r, so later slots keep their positions.
        if (!s.used)
            continue;
        r[0] = 1;
        r[1] = s.algorithm;
        storeLe16(r + 2, s.keySubId);
        storeLe32(r + 4, s.keyId);
        storeLe32(r + 8, s.keyLength);
        storeLe32(r + 12, s.terminator);
        storeLe32(r + 16, s.groupCode);
        storeLe32(r + 20, s.extraWord);
        putName(r + 24, s.name);
        std::memcpy(r + 56, s.key.data(), s.key.size());
    }
    // After the loop r points just past the last slot record, where the transfer key belongs.
    if (b.hasTransferKey)
        std::memcpy(r, b.transferKey.data(), kTransferKeySize);
}

// Fills b as it goes, so a false return can leave it partly overwritten. open therefore decodes
// into a new Body and hands it over only on success; callers of decodeBody should discard the body
// when it returns false.
bool readBody(std::span<const std::uint8_t> data, Body& b)
{
    const std::uint8_t* p = data.data();
    if (data.size() < kBodyFixed)
        return false;
    const std::uint32_t version = loadLe32(p);
    if (version != kBodyVersion && version != kBodyVersionTransferKey)
        return false;
    b.hasTransferKey = version == kBodyVersionTransferKey;
    for (std::size_t i = 0; i < 3; ++i)
        b.policy[i] = loadLe32(p + 4 + 4 * i);
    b.passwordStrength = loadLe32(p + 16);
    b.passwordOptions = loadLe32(p + 20);
    b.passwordAgeLimitDays = loadLe32(p + 24);
    b.lastPasswordChange = loadLe64(p + 28);
    b.permissions = loadLe32(p + 36);
    b.slotCount = p[40];
    b.defaultSlot = p[41];
    b.keyPairSize = loadLe16(p + 42);
    // The exact size match is what keeps the reads below in bounds. bodySize depends on slotCount,
    // keyPairSize and hasTransferKey, so all three must be set before this line. A version 1 body
    // with 32 extra bytes fails here.
    if (b.slotCount == 0 || b.keyPairSize > kMaxKeyPairSize || data.size() != bodySize(b))
        return false;
    std::memcpy(b.keyPair.data(), p + kBodyFixed, b.keyPairSize);
    const std::uint8_t* r = p + kBodyFixed + b.keyPairSize;
    for (unsigned i = 0; i < b.slotCount; ++i, r += kSlotRecord) {
        KeySlot& s = b.slots[i];
        // The caller's body may have been used before, so old slot contents are cleared before a
        // record is read or skipped.
        s = KeySlot{};
        if (r[0] == 0) {
            if (std::any_of(r, r + kSlotRecord, [](std::uint8_t c) { return c != 0; }))
                return false;
            continue;
        }
        s.used = true;
        s.algorithm = r[1];
        s.keySubId = loadLe16(r + 2);
        s.keyId = loadLe32(r + 4);
        s.keyLength = loadLe32(r + 8);
        s.terminator = loadLe32(r + 12);
        s.groupCode = loadLe32(r + 16);
        s.extraWord = loadLe32(r + 20);
        s.name = getName(r + 24);
        std::memcpy(s.key.data(), r + 56, s.key.size());
        // Any non-zero marker gets this far, but only 1 is valid. Key id 0 is refused, in line
        // with addKey, which never issues it.
        if (r[0] != 1 || !isAlgorithm(s.algorithm) || s.keyId == 0 || !validName(s.name))
            return false;
        // The pair (key id, sub-id) must be unique, as findKey stops at the first match and would
        // never reach a second slot. The same key id with a different sub-id is allowed.
        for (unsigned j = 0; j < i; ++j)
            if (b.slots[j].used && b.slots[j].keyId == s.keyId && b.slots[j].keySubId == s.keySubId)
                return false;
    }
    if (b.hasTransferKey) {
        std::memcpy(b.transferKey.data(), r, kTransferKeySize);
        // All zeros stands for "no transfer key", which has to be written as version 1 instead.
        if (std::all_of(b.transferKey.begin(), b.transferKey.end(), [](std::uint8_t c) { return c == 0; }))
            return false;
    }
    // slot() gives nullptr for 0 and for numbers above slotCount, so a default must be 0 or name a
    // used slot within the count.
    const KeySlot* def = b.slot(b.defaultSlot);
    return b.defaultSlot == 0 || (def != nullptr && def->used);
}

} // namespace

SecureBuffer encodeBody(const Body& body)
{
    SecureBuffer out(bodySize(body));
    writeBody(body, out.data());
    return out;
}

bool decodeBody(std::span<const std::uint8_t> data, Body& body)
{
    return readBody(data, body);
}

Name toName(std::u16string_view text)
{
    Name name{};
    std::size_t n = 0;
    while (n < text.size() && n < kNameChars && text[n] != 0)
        ++n;
    // Applies when the text fills all 16 units. With 15 letters followed by a character outside
    // the BMP, unit 15 is a high surrogate, so n drops to 15 and the last unit stays NUL.
    if (n == kNameChars && isHighSurrogate(text[n - 1]))
        --n; // never keep half a pair
    std::copy_n(text.begin(), n, name.begin());
    return name;
}

std::u16string fromName(const Name& name)
{
    // A full name has no NUL at all, so the count must stop the scan.
    std::size_t n = 0;
    while (n < kNameChars && name[n] != 0)
        ++n;
    return std::u16string(name.data(), n);
}

unsigned Body::findKey(std::uint32_t keyId, std::uint16_t keySubId) const
{
    for (unsigned i = 0; i < slotCount; ++i)
        if (slots[i].used && slots[i].keyId == keyId && slots[i].keySubId == keySubId)
            return i + 1;
    return 0;
}

Error parse(std::span<const std::uint8_t> file, Image& out)
{
    // The size test comes first because everything after it reads header fields straight from the
    // bytes. `out` is written only after the last check, so a failed parse leaves it alone.
    if (file.size() < kHeaderSize || file.size() > kMaxFileSize || loadLe32(file.data() + kOffMagic) != kMagic)
        return Error::Damaged;
    const Header h = readHeader(file.data());
    // Tested before the header size and integrity check, so that a later format that changes
    // either is reported as NewerFormat and not as Damaged.
    if (h.version > kFormatVersion)
        return Error::NewerFormat;
    if (h.version == 0 || loadLe16(file.data() + kOffHeaderSize) != kHeaderSize)
        return Error::Damaged;
    const auto integrity = integrityOf(file);
    if (std::memcmp(integrity.data(), file.data() + kOffIntegrity, integrity.size()) != 0)
        return Error::Damaged;
    if ((h.serial & kSerialBit) == 0 || !validName(h.name))
        return Error::Damaged;
    if (h.configured()) {
        // The iteration cap bounds how long deriveSealKey can run on a count taken from a file.
        // The size must match exactly: a 3116-byte body needs a file of 128 + 3116 + 16 = 3260
        // bytes.
        if (h.iterations == 0 || h.iterations > kMaxIterations || h.bodyLength < kBodyFixed ||
            file.size() != kHeaderSize + std::size_t{h.bodyLength} + kTagSize)
            return Error::Damaged;
    } else if (h.bodyLength != 0 || file.size() != kHeaderSize) {
        return Error::Damaged;
    }
    out.header = h;
    // The raw bytes are kept because open authenticates the header as stored, including reserved
    // bytes that Header does not carry.
    out.bytes.assign(file.begin(), file.end());
    return Error::None;
}

std::unique_ptr<SealKey> deriveSealKey(DigestView digest, const Header& header)
{
    // The PBKDF2 output is never used as a key for the body directly. Two HMACs over different
    // labels yield the body key and the verifier, so the verifier can sit in the clear header
    // without giving the body key.
    LockedBuffer master(32);
    pbkdf2HmacSha256(digest, header.salt, header.iterations, master.span());
    auto key = std::make_unique<SealKey>();
    hmacSha256(master.span(), asBytes(kBodyKeyLabel), key->bodyKey);
    std::array<std::uint8_t, 32> verifier{};
    hmacSha256(master.span(), asBytes(kVerifierLabel), verifier);
    std::memcpy(key->verifier.data(), verifier.data(), key->verifier.size());
    // Only the first 16 bytes go into the file, so the full 32-byte value is wiped from the stack.
    secureWipe(verifier.data(), verifier.size());
    return key;
}

Error open(const Image& image, const SealKey& key, std::unique_ptr<Body>& body)
{
    const Header& h = image.header;
    if (!h.configured())
        return Error::NotConfigured;
    // Collects the differences of all 16 bytes before deciding, so the time taken does not show
    // where the first mismatch lies.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < key.verifier.size(); ++i)
        diff |= static_cast<std::uint8_t>(key.verifier[i] ^ h.verifier[i]);
    if (diff != 0)
        return Error::WrongPassword;

    // The verifier has matched by now, so a failure from here on means damage and not a wrong
    // password.
    const auto aad = authenticatedHeader(image.bytes.data());
    const std::uint8_t* ciphertext = image.bytes.data() + kHeaderSize;
    LockedBuffer plain(h.bodyLength);
    CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
    gcm.SetKeyWithIV(key.bodyKey.data(), key.bodyKey.size(), h.nonce.data(), h.nonce.size());
    // The tag follows the ciphertext directly; parse has already made sure that both lie within
    // the bytes. The plaintext is decoded only if the tag verifies.
    if (!gcm.DecryptAndVerify(plain.data(), ciphertext + h.bodyLength, kTagSize, h.nonce.data(),
                              static_cast<int>(h.nonce.size()), aad.data(), aad.size(), ciphertext, h.bodyLength))
        return Error::Damaged;
    auto opened = std::make_unique<Body>();
    if (!readBody(plain.span(), *opened))
        return Error::Damaged;
    body = std::move(opened);
    return Error::None;
}

// The key must come from this header's salt and iterations. An empty result means that no nonce
// could be drawn; the header's version, set-up state, body length and verifier have been updated
// by then.
std::vector<std::uint8_t> seal(Header& header, const Body& body, const SealKey& key)
{
    header.version = kFormatVersion;
    // A header that already counts as configured keeps its state, so 0x01 stays 0x01 while 0x00
    // becomes 0x03. Higher bits are preserved.
    if (!header.configured())
        header.setupState |= 0x03;
    header.bodyLength = static_cast<std::uint32_t>(bodySize(body));
    header.verifier = key.verifier;
    // A nonce used twice under one GCM key gives the body away: no file rather than a weak one.
    if (!randomBytes(header.nonce))
        return {};

    std::vector<std::uint8_t> file(kHeaderSize + header.bodyLength + kTagSize);
    // The header must be complete before it is authenticated: nonce, length and verifier are all
    // covered by the GCM tag, and a later change to them would stop the body from opening.
    writeHeader(header, file.data());
    const auto aad = authenticatedHeader(file.data());
    LockedBuffer plain(header.bodyLength);
    writeBody(body, plain.data());
    CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
    gcm.SetKeyWithIV(key.bodyKey.data(), key.bodyKey.size(), header.nonce.data(), header.nonce.size());
    gcm.EncryptAndAuthenticate(file.data() + kHeaderSize, file.data() + kHeaderSize + header.bodyLength, kTagSize,
                               header.nonce.data(), static_cast<int>(header.nonce.size()), aad.data(), aad.size(),
                               plain.data(), plain.size());
    // Comes last because it hashes the ciphertext and tag as well.
    const auto integrity = integrityOf(file);
    std::memcpy(file.data() + kOffIntegrity, integrity.data(), integrity.size());
    return file;
}

// The header is a copy, so the caller finds the chosen salt, serial and count only in the returned
// bytes. All three must be settled before the key is derived and the header sealed. Empty when the
// salt or the nonce cannot be drawn.
std::vector<std::uint8_t> create(Header header, const Body& body, DigestView digest)
{
    if (!randomBytes(header.salt))
        return {};
    if (header.serial == 0)
        header.serial = newSerial();
    if (header.iterations == 0)
        header.iterations = calibratePbkdf2Iterations(0.1, kMinCalibratedIterations);
    const auto key = deriveSealKey(digest, header);
    return seal(header, body, *key);
}

std::vector<std::uint8_t> createBlank(Header header)
{
    header.version = kFormatVersion;
    // Clears both configured bits and leaves the others; parse then expects body length 0 and
    // exactly 128 bytes. Name, group code, lock flags and machine binding pass through unchanged.
    header.setupState &= static_cast<std::uint8_t>(~0x03);
    header.iterations = 0;
    header.salt = {};
    header.nonce = {};
    header.verifier = {};
    header.bodyLength = 0;
    if (header.serial == 0)
        header.serial = newSerial();
    std::vector<std::uint8_t> file(kHeaderSize);
    writeHeader(header, file.data());
    const auto integrity = integrityOf(file);
    std::memcpy(file.data() + kOffIntegrity, integrity.data(), integrity.size());
    return file;
}

std::uint32_t newSerial()
{
    std::uint32_t serial = 0;
    randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&serial), sizeof serial));
    // Setting bit 31 satisfies parse and keeps the result from being 0, the value that asks create
    // for a new serial. For example, 0x12345678 becomes 0x92345678.
    return serial | kSerialBit;
}

// Also returns false when random bytes run out. The name is stored as given, so it must already
// satisfy validName, or readBody will refuse the body.
bool addKey(Body& body, unsigned slot, Algorithm algorithm, const Name& name, std::uint32_t groupCode)
{
    KeySlot* s = body.slot(slot);
    if (s == nullptr || s->used || !isAlgorithm(static_cast<std::uint32_t>(algorithm)))
        return false;
    std::uint8_t ids[6];
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    // Four random bytes make the key id and two the sub-id; both are drawn again if the id is 0 or
    // the pair is already in the body.
    do {
        if (!randomBytes(ids))
            return false;
        keyId = loadLe32(ids);
        keySubId = loadLe16(ids + 4);
    } while (keyId == 0 || body.findKey(keyId, keySubId) != 0);
    // Built aside so that a failed draw leaves the slot free and untouched.
    KeySlot fresh;
    if (!randomBytes(fresh.key))
        return false;
    fresh.used = true;
    fresh.algorithm = static_cast<std::uint8_t>(algorithm);
    fresh.keyId = keyId;
    fresh.keySubId = keySubId;
    fresh.keyLength = keyLengthBits(algorithm);
    fresh.groupCode = groupCode;
    fresh.name = name;
    *s = fresh;
    // The slot has its own copy now, so the one on the stack is wiped.
    secureWipe(fresh.key.data(), fresh.key.size());
    return true;
}

bool makeKeyPair(Body& body)
{
    try {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSA::PrivateKey key;
        key.GenerateRandomWithKeySize(rng, kKeyPairBits);
        // The encoding goes into a self-wiping side buffer, so the body stays unchanged if
        // anything fails before the copy.
        CryptoPP::SecByteBlock der(body.keyPair.size());
        CryptoPP::ArraySink sink(der.data(), der.size());
        key.DEREncode(sink);
        const auto size = static_cast<std::size_t>(sink.TotalPutLength());
        // ArraySink stops storing at the end of its buffer but goes on counting, so a total above
        // the buffer size reveals a cut-off encoding. Passing this test also means the size, at
        // most 2048, fits the 16-bit field.
        if (size == 0 || size > der.size())
            return false;
        std::memcpy(body.keyPair.data(), der.data(), size);
        body.keyPairSize = static_cast<std::uint16_t>(size);
        return true;
    } catch (const CryptoPP::Exception&) {
        // The random pool could not be seeded, or the encoding did not fit.
        return false;
    }
}

} // namespace zxp::zxpapi::keyfile
