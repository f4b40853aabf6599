/*
 * Turns byte streams into SHA-1 and SHA-256 digests, and builds keyed MACs and password-derived
 * keys on top of SHA-1. Update gathers input into 64-byte blocks and hands each full one to the
 * derived class's HashBlock, which folds it into the chaining state; Final pads, writes the digest
 * and calls Init, so the same object can take the next message. The HMAC keeps its hash primed
 * with the inner pad between messages, and the key derivation leans on that to run many MACs under
 * one password without setting the key up again.
 */
#include "formats/disk/Hash.h"

#include "formats/disk/Bytes.h"
#include "formats/disk/Cipher.h"

namespace zxp::disk {

namespace {

// n must be 1 to 31: at 0 the other shift would be by 32 bits, which is undefined for a 32-bit
// value. The same holds for rotr.
constexpr std::uint32_t rotl(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

constexpr std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

constexpr std::uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

} // namespace

bool HashObject::Verify(const std::uint8_t* digest)
{
    std::uint8_t mine[kMaxDigestSize];
    Final(mine);
    // The comparison takes constant time, so its duration does not tell how many leading bytes
    // matched.
    const bool same = equalConstantTime(mine, digest, DigestSize());
    wipeBytes(mine, sizeof mine);
    return same;
}

void HashObject::CalculateDigest(std::uint8_t* digestOut, const void* data, std::size_t length)
{
    // Data from earlier Update calls is still part of the message, so the digest covers only this
    // buffer when the object has just been started over.
    Update(data, length);
    Final(digestOut);
}

BlockHash::~BlockHash()
{
    wipeBytes(m_state, sizeof m_state);
    wipeBytes(m_data, sizeof m_data);
    m_bitCount = 0;
}

void BlockHash::Update(const void* data, std::size_t length)
{
    auto* in = static_cast<const std::uint8_t*>(data);
    // The fill level of m_data is not stored but derived from the message length, so it has to be
    // read before the length grows. After 100 bytes, for example, 36 are waiting.
    std::size_t pos = static_cast<std::size_t>((m_bitCount >> 3) % kBlockSize);
    m_bitCount += static_cast<std::uint64_t>(length) << 3;
    if (pos != 0) {
        const std::size_t take = length < kBlockSize - pos ? length : kBlockSize - pos;
        copyBytes(m_data + pos, in, take);
        in += take;
        length -= take;
        pos += take;
        // Still short of a block: the bytes stay buffered. Otherwise the block is complete, and
        // the code below can start at the front of m_data.
        if (pos < kBlockSize)
            return;
        HashBlock(m_data);
    }
    for (; length >= kBlockSize; in += kBlockSize, length -= kBlockSize) {
        copyBytes(m_data, in, kBlockSize);
        HashBlock(m_data);
    }
    // Fewer than 64 bytes remain, possibly none; the bit count already includes them, which is how
    // the next call finds them.
    copyBytes(m_data, in, length);
}

void BlockHash::Final(std::uint8_t* digestOut)
{
    std::size_t pos = static_cast<std::size_t>((m_bitCount >> 3) % kBlockSize);
    m_data[pos++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes buffered the 0x80 ends at 56 and
    // everything fits; with 56 it ends at 57, so this block is zero-filled and hashed, and the
    // length goes into another one.
    if (pos > 56) {
        zeroBytes(m_data + pos, kBlockSize - pos);
        HashBlock(m_data);
        pos = 0;
    }
    zeroBytes(m_data + pos, 56 - pos);
    storeBe32(m_data + 56, static_cast<std::uint32_t>(m_bitCount >> 32));
    storeBe32(m_data + 60, static_cast<std::uint32_t>(m_bitCount));
    HashBlock(m_data);

    // Room for all eight state words; SHA-1 fills only the first 20 bytes, and m_digestSize limits
    // what is copied out.
    std::uint8_t full[4 * 8];
    for (std::size_t i = 0; i < m_stateWords; ++i)
        storeBe32(full + 4 * i, m_state[i]);
    copyBytes(digestOut, full, m_digestSize);
    wipeBytes(full, sizeof full);
    wipeBytes(m_data, sizeof m_data);
    Init();
}

void Sha1Hash::Init()
{
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_state[4] = 0xC3D2E1F0;
    m_bitCount = 0;
}

void Sha1Transform(std::uint32_t state[5], const std::uint32_t words[16])
{
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = words[i];
    // The words are already in host order here; HashBlock does the big-endian loading for callers
    // that hold bytes.
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // Adding the old chaining value makes the step depend on all earlier blocks and keeps it from
    // being simply run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    wipeBytes(w, sizeof w);
}

void Sha1Hash::HashBlock(const std::uint8_t* block)
{
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = loadBe32(block + 4 * i);
    Sha1Transform(m_state, words);
    wipeBytes(words, sizeof words);
}

void Sha256Hash::Init()
{
    constexpr std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i)
        m_state[i] = initial[i];
    m_bitCount = 0;
}

void Sha256Hash::HashBlock(const std::uint8_t* block)
{
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = loadBe32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = m_state[i];
    // v[0] to v[7] are the working variables a to h. They shift down by one each round, from the
    // top, so that no value is overwritten before it has moved.
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
        const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + ch + kSha256K[i] + w[i];
        const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
        const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = s0 + maj;
        v[7] = v[6];
        v[6] = v[5];
        v[5] = v[4];
        v[4] = v[3] + t1;
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i)
        m_state[i] += v[i];
    wipeBytes(w, sizeof w);
    wipeBytes(v, sizeof v);
}

HmacSha1::HmacSha1(const void* key, std::size_t keyLength)
{
    // The zero fill matters: a key shorter than 64 bytes, or the 20-byte digest of a long one, is
    // thereby padded to a full block.
    std::uint8_t block[BlockHash::kBlockSize] = {};
    if (keyLength > BlockHash::kBlockSize)
        m_inner.CalculateDigest(block, key, keyLength);
    else
        copyBytes(block, key, keyLength);
    for (std::size_t i = 0; i < sizeof block; ++i) {
        m_innerPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
        m_outerPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5C);
    }
    wipeBytes(block, sizeof block);
    // CalculateDigest above ends in Final, which restarts the hash, so the pad is the first thing
    // absorbed whichever branch ran.
    m_inner.Update(m_innerPad, sizeof m_innerPad);
}

HmacSha1::~HmacSha1()
{
    wipeBytes(m_innerPad, sizeof m_innerPad);
    wipeBytes(m_outerPad, sizeof m_outerPad);
}

void HmacSha1::Final(std::uint8_t* macOut)
{
    // macOut doubles as scratch space for the inner digest, which the outer pass then hashes. The
    // last Update primes the object again; without it the next message would be hashed without its
    // key.
    m_inner.Final(macOut);
    m_inner.Update(m_outerPad, sizeof m_outerPad);
    m_inner.Update(macOut, kDigestSize);
    m_inner.Final(macOut);
    m_inner.Update(m_innerPad, sizeof m_innerPad);
}

void Pbkdf2HmacSha1::DeriveKey(std::uint8_t* out, std::size_t outLength, const void* password,
                               std::size_t passwordLength, const void* salt, std::size_t saltLength,
                               std::uint32_t iterations)
{
    HmacSha1 mac(password, passwordLength);
    std::uint8_t u[HmacSha1::kDigestSize];
    std::uint8_t t[HmacSha1::kDigestSize];
    // Each round yields 20 bytes, and the block number, counted from 1, makes them differ. An
    // outLength of 50 takes three rounds of 20, 20 and 10 bytes; 0 writes nothing.
    for (std::uint32_t block = 1; outLength != 0; ++block) {
        std::uint8_t index[4];
        storeBe32(index, block);
        mac.Update(salt, saltLength);
        mac.Update(index, sizeof index);
        mac.Final(u);
        copyBytes(t, u, sizeof t);
        for (std::uint32_t i = 1; i < iterations; ++i) {
            // u is absorbed before Final overwrites it, so one buffer serves as both input and
            // output of the chain, while t collects the XOR of all its values.
            mac.Update(u, sizeof u);
            mac.Final(u);
            XorBytes(t, u, sizeof t);
        }
        const std::size_t take = outLength < sizeof t ? outLength : sizeof t;
        copyBytes(out, t, take);
        out += take;
        outLength -= take;
    }
    wipeBytes(u, sizeof u);
    wipeBytes(t, sizeof t);
}

} // namespace zxp::disk
