#pragma once
// The decrypting filter that stands in front of an encrypted partition's block I/O once the disk key
// is known, so that the operating system's loader reads plaintext before the driver runs. The
// backends call the two functions below from their interposed interfaces; they allocate nothing and
// keep no state between calls, because the firmware may call them from its own drivers at any time.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/Firmware.h"
#include "formats/disk/SectorCipher.h"

namespace zxp::boot {

inline constexpr std::uint32_t kBlockFilterMagic = 0x4942585A; // "ZXBI"

struct BlockFilter
{
    std::uint32_t magic;
    // Absolute sector of the handle's block 0, and the ciphertext the status block records for the
    // partition, in absolute sectors: [ciphertextStart, ciphertextEnd).
    std::uint64_t partitionFirst;
    std::uint64_t ciphertextStart;
    std::uint64_t ciphertextEnd;
    // A chunk the conversion had in flight when it stopped, [flightFirst, flightEnd) (empty when
    // first == end): its written prefix ends at flightSplit. Encrypting, the prefix is ciphertext
    // and the rest not yet; decrypting, the other way round. Writes into it are refused, so that the
    // driver finds it as it recorded it.
    std::uint64_t flightFirst;
    std::uint64_t flightEnd;
    std::uint64_t flightSplit;
    bool flightEncrypting;
    const disk::ZxpFdeKeyObject* key;
};

// Decrypts in place the blocks of a completed read that hold ciphertext. `blockSize` other than 512
// is never filtered. kDeviceError when the key object refuses (the buffer is then wiped, never handed
// on half-transformed).
Status FilterAfterRead(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes,
                       void* buffer);
// Encrypts `copy` (the caller's data, copied) where the blocks it goes to hold ciphertext.
// kWriteProtected when the write touches a chunk in flight.
Status FilterBeforeWrite(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes,
                         void* copy);
// Whether a write needs a copy at all (some block of it holds ciphertext).
bool FilterWriteTransforms(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes);

} // namespace zxp::boot
