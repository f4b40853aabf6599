/*
 * Computes SHA-1 over data that arrives in pieces. Update collects bytes in `block` and compresses
 * it when full; the fill level is not stored but follows from the byte count modulo 64. Final
 * turns `state` into the digest, so the record needs a Reset before it can hash again.
 */
#include "common/Sha1.h"

#include "base/ByteOrder.h"
#include "formats/disk/Hash.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <cstring>

namespace zxp {

namespace {

// SHA-1 reads a block as big-endian words; the decoded copy is wiped as well.
void compress(CSHA1& s)
{
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = loadBe32(s.block + 4 * i);
    CSHA1::Transform(s.state, words);
    secureWipe(words, sizeof words);
}

} // namespace

void CSHA1::Reset()
{
    secureWipe(block, sizeof block);
    state[0] = 0x67452301u;
    state[1] = 0xEFCDAB89u;
    state[2] = 0x98BADCFEu;
    state[3] = 0x10325476u;
    state[4] = 0xC3D2E1F0u;
    countHigh = 0;
    countLow = 0;
}

void CSHA1::Wipe()
{
    secureWipe(block, sizeof block);
    secureWipe(state, sizeof state);
    countHigh = 0;
    countLow = 0;
}

void CSHA1::Transform(std::uint32_t st[5], const std::uint32_t words[16])
{
    disk::Sha1Transform(st, words);
}

void CSHA1::Update(const void* data, std::uint32_t length)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::uint32_t used = countLow % kBlockSize;
    const std::uint32_t before = countLow;
    countLow += length;
    // Unsigned wrap shows as a smaller sum: 0xFFFFFFF0 + 0x20 gives 0x10, so one is carried.
    if (countLow < before)
        ++countHigh;
    while (length > 0) {
        const std::uint32_t take = std::min<std::uint32_t>(length, kBlockSize - used);
        std::memcpy(block + used, in, take);
        in += take;
        length -= take;
        used += take;
        if (used == kBlockSize) {
            compress(*this);
            used = 0;
        }
    }
}

const std::uint8_t* CSHA1::Final()
{
    std::uint8_t bits[8];
    // Bytes times eight across two words: 0x20000000 bytes give high 1, low 0.
    storeBe32(bits, (countHigh << 3) | (countLow >> 29));
    storeBe32(bits + 4, countLow << 3);
    std::uint32_t used = countLow % kBlockSize;
    block[used++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting, 0x80 makes 56 and it fits; with 56
    // an extra block is compressed.
    if (used > kBlockSize - 8) {
        std::memset(block + used, 0, kBlockSize - used);
        compress(*this);
        used = 0;
    }
    std::memset(block + used, 0, kBlockSize - 8 - used);
    std::memcpy(block + kBlockSize - 8, bits, 8);
    compress(*this);
    secureWipe(block, sizeof block);
    std::uint8_t digest[kDigestSize];
    for (int i = 0; i < 5; ++i)
        storeBe32(digest + 4 * i, state[i]);
    std::memcpy(state, digest, kDigestSize);
    secureWipe(digest, sizeof digest);
    return reinterpret_cast<const std::uint8_t*>(state);
}

void CSHA1::Digest(const void* data, std::size_t length, std::uint8_t digest[kDigestSize])
{
    CSHA1 s;
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // Update takes a 32-bit length, so larger input goes in pieces of at most 1 GiB.
        const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(length, 0x40000000u));
        s.Update(in, part);
        in += part;
        length -= part;
    }
    std::memcpy(digest, s.Final(), kDigestSize);
}

} // namespace zxp
