#pragma once
// The sector cipher: XTS-AES-128 (IEEE Std 1619) over data units of 512 bytes, the unit number being
// the unit's byte offset from the start of the whole disk divided by 512, as a 128-bit little-endian
// tweak. The driver, its crash-dump path and the pre-boot manager all read and write the disk through
// this one routine, so every detail of it is part of the on-disk format.
#include <cstddef>
#include <cstdint>

#include "formats/disk/Cipher.h"

namespace zxp::disk {

struct ZxpFdeKeyObject;

// direction 1 decrypts, anything else encrypts; source and target may be the same buffer.
using ZxpFdeSectorTransform = int (*)(std::uint32_t direction, std::uint64_t unit, std::uint32_t length,
                                      const void* source, void* target, const ZxpFdeKeyObject* keyObject);

inline constexpr std::uint32_t kXtsDecrypt = 1;
inline constexpr std::uint32_t kXtsEncrypt = 0;
inline constexpr std::uint32_t kXtsDataUnit = 512;
inline constexpr std::uint32_t kCipherKindXtsAes128 = 2;

// The sector-key object of a disk. It is written only while the disk is idle (key set-up and wipe)
// and read concurrently by every transform. It lives in memory only, so its members keep their
// natural alignment: a packed form would make every reference to cipherKind or transform misaligned.
struct ZxpFdeKeyObject
{
    std::uint8_t active; // transforms run only when non-zero
    std::uint8_t keySet;
    std::uint32_t cipherKind;
    std::uint32_t spare;
    ZxpFdeSectorTransform transform;
    std::uint8_t keyMaterial[64]; // bytes 0..15 data key K1, 16..31 tweak key K2, the rest unused here
    AesKeySchedule dataEncrypt;
    AesKeySchedule dataDecrypt;
    AesKeySchedule tweakEncrypt;
    AesKeySchedule tweakDecrypt; // built with the others, read by nothing
};
static_assert(offsetof(ZxpFdeKeyObject, transform) == 16 && offsetof(ZxpFdeKeyObject, keyMaterial) == 24);
static_assert(offsetof(ZxpFdeKeyObject, dataEncrypt) == 88 && sizeof(ZxpFdeKeyObject) == 88 + 4 * 192);

// Encrypts (direction 0) or decrypts (direction 1) one data unit of `length` bytes, a multiple of 16;
// bytes past the last whole block are left alone and a length of 0 does nothing. Allocates nothing,
// takes no lock and reads only the key object's three schedules. Answers 0; -1 without writing the
// target when the key object is missing or one of its schedules is damaged, so that a corrupted key
// object never turns into silently mangled sectors.
int XtsAesSectorTransform(std::uint32_t direction, std::uint64_t unit, std::uint32_t length, const void* source,
                          void* target, const ZxpFdeKeyObject* keyObject);

// `units` consecutive data units of kXtsDataUnit bytes numbered from firstUnit: the same bytes as one
// XtsAesSectorTransform per unit, with the keys loaded once and the tweaks of several units made
// together. Source and target may be the same buffer. Answers 0, or -1 without writing as above.
int XtsAesSectorTransformUnits(std::uint32_t direction, std::uint64_t firstUnit, std::size_t units, const void* source,
                               void* target, const ZxpFdeKeyObject* keyObject);

// A run of units through the key object's own routine: the run above when that routine is the XTS
// one, else one call per unit. Answers 0, or -1 when a unit could not be transformed.
int ZxpFdeTransformUnits(const ZxpFdeKeyObject* keyObject, std::uint32_t direction, std::uint64_t firstUnit,
                         std::size_t units, const void* source, void* target);

// The same on bare schedules, for holders that keep their schedules elsewhere: dataSchedule is the
// decryption schedule of K1 when decrypting, else its encryption schedule; tweakSchedule is the
// encryption schedule of K2.
int XtsAesTransformUnit(std::uint32_t direction, std::uint64_t unit, std::size_t length, const void* source,
                        void* target, const AesKeySchedule* dataSchedule, const AesKeySchedule* tweakSchedule);

// Puts 64 bytes of disk key material into the key object: cipher kind, key material, the four
// schedules and the transform routine, then the key-set byte and, last, the active byte.
void ZxpFdeKeyObjectSetKey(ZxpFdeKeyObject* keyObject, const std::uint8_t* keyMaterial64);
void ZxpFdeKeyObjectWipe(ZxpFdeKeyObject* keyObject);

} // namespace zxp::disk
