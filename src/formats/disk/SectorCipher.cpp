/*
 * Runs XTS-AES-128 over disk data units, handing the block work to a hardware, a table or a
 * constant-time AES routine as aes::activePath() says. Calls narrow on the way down: a run through
 * a key object goes to the batch function, which passes it whole to the hardware routine or splits
 * it into single units, and the single-unit function picks the routine. ZxpFdeKeyObjectSetKey has
 * to fill the schedules first, since the transforms test the schedules' round markers and not the
 * active byte.
 */
#include "formats/disk/SectorCipher.h"

#include "formats/disk/AesInternal.h"
#include "formats/disk/Bytes.h"

namespace zxp::disk {

namespace {

constexpr int kRounds = 10;

// Both software paths below pass the fixed kRounds, so a schedule marked for another key size must
// be turned away here, before its bytes are used.
bool isAes128(const AesKeySchedule* s)
{
    return s != nullptr && s->bytes[kAesRoundMarkerOffset] == kAesRoundMarker128;
}

// T times the primitive element of GF(2^128), T read as two little-endian 64-bit words.
void doubleTweak(std::uint64_t& lo, std::uint64_t& hi)
{
    // The carry is taken from hi before the shift drops its top bit: all ones when the bit was
    // set, else zero. With hi = 0x8000000000000000 and lo = 0 the result is hi = 0, lo = 0x87.
    // With only the top bit of lo set, the bit moves across and gives hi = 1, lo = 0.
    const std::uint64_t carry = 0 - (hi >> 63);
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (carry & 0x87);
}

void xorTweak(std::uint8_t* block, std::uint64_t lo, std::uint64_t hi)
{
    storeLe64(block, loadLe64(block) ^ lo);
    storeLe64(block + 8, loadLe64(block + 8) ^ hi);
}

void xtsTable(bool decrypt, std::uint64_t unit, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
              const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys)
{
    std::uint8_t t[16] = {};
    storeLe64(t, unit);
    // The first tweak is the encrypted unit number, in both directions. That is why tweakKeys is
    // an encryption schedule even when the data is being decrypted.
    aes::tableEncrypt(tweakKeys, kRounds, t, t);
    std::uint64_t lo = loadLe64(t), hi = loadLe64(t + 8);
    std::uint8_t x[16];
    for (std::size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        // Work is done on a copy, so a block is read completely before its place in out is
        // written; this lets in and out be the same buffer.
        copyBytes(x, in, 16);
        xorTweak(x, lo, hi);
        if (decrypt)
            aes::tableDecrypt(dataKeys, kRounds, x, x);
        else
            aes::tableEncrypt(dataKeys, kRounds, x, x);
        xorTweak(x, lo, hi);
        copyBytes(out, x, 16);
        doubleTweak(lo, hi);
    }
    wipeBytes(t, sizeof t);
    wipeBytes(x, sizeof x);
    lo = hi = 0;
}

void xtsConstantTime(bool decrypt, std::uint64_t unit, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                     const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys)
{
    aes::CtRoundKeys keys;
    std::uint8_t t[16] = {};
    storeLe64(t, unit);
    // One key structure serves both keys in turn: it holds the tweak key just long enough to
    // encrypt t, then the data key replaces it for the rest of the call. The tweak must therefore
    // be finished before the second ctPrepareKeys.
    aes::ctPrepareKeys(tweakKeys, kRounds, &keys);
    aes::ctEncrypt(keys, t, t, 1);
    aes::ctPrepareKeys(dataKeys, kRounds, &keys);
    std::uint64_t lo = loadLe64(t), hi = loadLe64(t + 8);

    constexpr std::size_t kLanes = aes::kCtLanes;
    std::uint8_t x[16 * kLanes];
    std::uint64_t tweaks[kLanes][2];
    while (blocks != 0) {
        // The last batch may be short. If kLanes were 8, 12 blocks would go as 8 and then 4, and
        // only the first n lanes of x and tweaks are used.
        const std::size_t n = blocks < kLanes ? blocks : kLanes;
        for (std::size_t j = 0; j < n; ++j) {
            // Each lane's tweak is kept because the same value is needed again after the cipher
            // call, when lo and hi have already moved on to the next batch.
            tweaks[j][0] = lo;
            tweaks[j][1] = hi;
            copyBytes(x + 16 * j, in + 16 * j, 16);
            xorTweak(x + 16 * j, lo, hi);
            doubleTweak(lo, hi);
        }
        if (decrypt)
            aes::ctDecrypt(keys, x, x, n);
        else
            aes::ctEncrypt(keys, x, x, n);
        for (std::size_t j = 0; j < n; ++j) {
            xorTweak(x + 16 * j, tweaks[j][0], tweaks[j][1]);
            copyBytes(out + 16 * j, x + 16 * j, 16);
        }
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
    wipeBytes(&keys, sizeof keys);
    wipeBytes(t, sizeof t);
    wipeBytes(x, sizeof x);
    wipeBytes(tweaks, sizeof tweaks);
    lo = hi = 0;
}

} // namespace

int XtsAesTransformUnit(std::uint32_t direction, std::uint64_t unit, std::size_t length, const void* source,
                        void* target, const AesKeySchedule* dataSchedule, const AesKeySchedule* tweakSchedule)
{
    // This test comes before the length test, so a damaged schedule is reported even for a length
    // of 0.
    if (!isAes128(dataSchedule) || !isAes128(tweakSchedule))
        return -1;
    // The division drops a trailing partial block: a length of 40 gives 2 blocks, and the last 8
    // bytes of the target stay as they were.
    const std::size_t blocks = length / 16;
    if (blocks == 0)
        return 0;
    const bool decrypt = direction == kXtsDecrypt;
    auto* in = static_cast<const std::uint8_t*>(source);
    auto* out = static_cast<std::uint8_t*>(target);
    switch (aes::activePath()) {
    case aes::PathHardware:
        aes::niXts(dataSchedule->bytes, tweakSchedule->bytes, decrypt, unit, in, out, blocks);
        break;
    case aes::PathTable:
        xtsTable(decrypt, unit, in, out, blocks, dataSchedule->bytes, tweakSchedule->bytes);
        break;
    case aes::PathConstantTime:
        xtsConstantTime(decrypt, unit, in, out, blocks, dataSchedule->bytes, tweakSchedule->bytes);
        break;
    }
    return 0;
}

int XtsAesSectorTransform(std::uint32_t direction, std::uint64_t unit, std::uint32_t length, const void* source,
                          void* target, const ZxpFdeKeyObject* keyObject)
{
    if (keyObject == nullptr)
        return -1;
    const AesKeySchedule* data = direction == kXtsDecrypt ? &keyObject->dataDecrypt : &keyObject->dataEncrypt;
    return XtsAesTransformUnit(direction, unit, length, source, target, data, &keyObject->tweakEncrypt);
}

int XtsAesSectorTransformUnits(std::uint32_t direction, std::uint64_t firstUnit, std::size_t units, const void* source,
                               void* target, const ZxpFdeKeyObject* keyObject)
{
    if (keyObject == nullptr)
        return -1;
    const bool decrypt = direction == kXtsDecrypt;
    const AesKeySchedule* data = decrypt ? &keyObject->dataDecrypt : &keyObject->dataEncrypt;
    // Checking both schedules once, before any output, means a run is either refused whole or
    // carried out; the loop below can then ignore the result of each call.
    if (!isAes128(data) || !isAes128(&keyObject->tweakEncrypt))
        return -1;
    if (units == 0)
        return 0;
    auto* in = static_cast<const std::uint8_t*>(source);
    auto* out = static_cast<std::uint8_t*>(target);
    if (aes::activePath() == aes::PathHardware) {
        aes::niXtsUnits(data->bytes, keyObject->tweakEncrypt.bytes, decrypt, firstUnit, in, out, units);
        return 0;
    }
    for (std::size_t i = 0; i < units; ++i, in += kXtsDataUnit, out += kXtsDataUnit)
        XtsAesTransformUnit(direction, firstUnit + i, kXtsDataUnit, in, out, data, &keyObject->tweakEncrypt);
    return 0;
}

int ZxpFdeTransformUnits(const ZxpFdeKeyObject* keyObject, std::uint32_t direction, std::uint64_t firstUnit,
                         std::size_t units, const void* source, void* target)
{
    if (keyObject == nullptr || keyObject->transform == nullptr)
        return -1;
    // Only the built-in routine may be replaced by the batch form; a key object with another
    // transform gets one call per unit through its own pointer.
    if (keyObject->transform == &XtsAesSectorTransform)
        return XtsAesSectorTransformUnits(direction, firstUnit, units, source, target, keyObject);
    auto* in = static_cast<const std::uint8_t*>(source);
    auto* out = static_cast<std::uint8_t*>(target);
    int result = 0;
    for (std::size_t i = 0; i < units; ++i, in += kXtsDataUnit, out += kXtsDataUnit) {
        // A failed unit does not stop the run. An answer of -1 here means that at least one unit
        // failed, while units before and after it may have been written.
        if (keyObject->transform(direction, firstUnit + i, kXtsDataUnit, in, out, keyObject) != 0)
            result = -1;
    }
    return result;
}

void ZxpFdeKeyObjectSetKey(ZxpFdeKeyObject* keyObject, const std::uint8_t* keyMaterial64)
{
    keyObject->active = 0;
    keyObject->keySet = 0;
    keyObject->cipherKind = kCipherKindXtsAes128;
    keyObject->spare = 0;
    copyBytes(keyObject->keyMaterial, keyMaterial64, sizeof keyObject->keyMaterial);
    // Only the first 32 of the 64 bytes feed the cipher: bytes 0..15 expand into both data
    // schedules and bytes 16..31 into both tweak schedules.
    AesExpandEncryptKey(keyObject->keyMaterial, &keyObject->dataEncrypt);
    AesExpandDecryptKey(keyObject->keyMaterial, &keyObject->dataDecrypt);
    AesExpandEncryptKey(keyObject->keyMaterial + 16, &keyObject->tweakEncrypt);
    AesExpandDecryptKey(keyObject->keyMaterial + 16, &keyObject->tweakDecrypt);
    keyObject->transform = &XtsAesSectorTransform;
    // Readers test the active byte first; everything above must be visible before it is.
    __atomic_store_n(&keyObject->keySet, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&keyObject->active, 1, __ATOMIC_RELEASE);
}

void ZxpFdeKeyObjectWipe(ZxpFdeKeyObject* keyObject)
{
    // The wipe spans the whole structure, so raw key, schedules, flags and transform pointer go
    // together, and ZxpFdeKeyObjectSetKey must run again before the object is used.
    wipeBytes(keyObject, sizeof *keyObject);
}

} // namespace zxp::disk
