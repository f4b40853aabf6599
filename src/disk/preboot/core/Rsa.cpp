/*
 * Recovers the padded message from a signature by raising it to the public exponent modulo n, then
 * compares it with the exact block expected for the given digest. Numbers are arrays of 64-bit
 * limbs, lowest first, converted from and to big-endian bytes at the edges. In between, values
 * stay in Montgomery form, multiplied by R = 2^4096, so that reduction needs no division. This
 * depends on the checks made first: an odd modulus with its top bit set, and a signature below it.
 */
#include "disk/preboot/core/Rsa.h"

#include "formats/disk/Bytes.h"

namespace zxp::boot {

namespace {

constexpr std::size_t kLimbs = kRsaModulusBytes / 8;
using Limb = std::uint64_t;
__extension__ typedef unsigned __int128 Wide;

struct Number
{
    Limb v[kLimbs]; // little-endian limbs
};

// Limb 0 comes from the last eight bytes, 504 to 511, and limb 63 from bytes 0 to 7.
void fromBigEndian(const std::uint8_t* bytes, Number* out)
{
    for (std::size_t i = 0; i < kLimbs; ++i) {
        Limb limb = 0;
        for (std::size_t b = 0; b < 8; ++b)
            limb = limb << 8 | bytes[kRsaModulusBytes - 8 * (i + 1) + b];
        out->v[i] = limb;
    }
}

void toBigEndian(const Number& n, std::uint8_t* bytes)
{
    for (std::size_t i = 0; i < kLimbs; ++i)
        for (std::size_t b = 0; b < 8; ++b)
            bytes[kRsaModulusBytes - 1 - (8 * i + b)] = static_cast<std::uint8_t>(n.v[i] >> (8 * b));
}

// -1, 0, 1 as a < b, a == b, a > b.
int compare(const Number& a, const Number& b)
{
    for (std::size_t i = kLimbs; i-- > 0;)
        if (a.v[i] != b.v[i])
            return a.v[i] < b.v[i] ? -1 : 1;
    return 0;
}

// a -= b; answers the borrow.
Limb subtract(Number* a, const Number& b)
{
    Limb borrow = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
        // When the limb is too small the 128-bit difference wraps and its upper half becomes
        // nonzero, which marks the borrow.
        const Wide d = static_cast<Wide>(a->v[i]) - b.v[i] - borrow;
        a->v[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 64) != 0 ? 1 : 0;
    }
    return borrow;
}

// -n^-1 mod 2^64 by Newton's iteration (n odd).
Limb negativeInverse(Limb n0)
{
    Limb x = n0; // correct to 3 bits for odd n0
    // Each round doubles the correct low bits, 3, 6, 12, 24, 48, 96, so six rounds more than cover
    // the 64 needed.
    for (int i = 0; i < 6; ++i)
        x *= 2 - n0 * x;
    return 0 - x;
}

// out = a * b * R^-1 mod n (CIOS); a, b < n.
void montgomeryMultiply(const Number& a, const Number& b, const Number& n, Limb n0inv, Number* out)
{
    Limb t[kLimbs + 2] = {};
    for (std::size_t i = 0; i < kLimbs; ++i) {
        Limb carry = 0;
        for (std::size_t j = 0; j < kLimbs; ++j) {
            // The sum cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
            const Wide s = static_cast<Wide>(a.v[j]) * b.v[i] + t[j] + carry;
            t[j] = static_cast<Limb>(s);
            carry = static_cast<Limb>(s >> 64);
        }
        Wide s = static_cast<Wide>(t[kLimbs]) + carry;
        t[kLimbs] = static_cast<Limb>(s);
        t[kLimbs + 1] = static_cast<Limb>(s >> 64);

        // m is chosen so that adding m * n clears the lowest limb. The loop below can then store
        // each limb one place down, which divides by 2^64.
        const Limb m = t[0] * n0inv;
        s = static_cast<Wide>(m) * n.v[0] + t[0];
        carry = static_cast<Limb>(s >> 64);
        for (std::size_t j = 1; j < kLimbs; ++j) {
            s = static_cast<Wide>(m) * n.v[j] + t[j] + carry;
            t[j - 1] = static_cast<Limb>(s);
            carry = static_cast<Limb>(s >> 64);
        }
        s = static_cast<Wide>(t[kLimbs]) + carry;
        t[kLimbs - 1] = static_cast<Limb>(s);
        t[kLimbs] = t[kLimbs + 1] + static_cast<Limb>(s >> 64);
    }
    // The product is built apart from *out because the exponentiation passes the same Number as
    // input and output.
    Number result;
    for (std::size_t i = 0; i < kLimbs; ++i)
        result.v[i] = t[i];
    // The value is below 2n here, so one subtraction is enough. If t[kLimbs] is set, the borrow
    // that subtract answers cancels it and may be ignored.
    if (t[kLimbs] != 0 || compare(result, n) >= 0)
        subtract(&result, n);
    *out = result;
}

// R^2 mod n with R = 2^4096, by doubling 1 modulo n 8192 times.
void montgomerySquareOfR(const Number& n, Number* out)
{
    Number x{};
    x.v[0] = 1;
    for (int i = 0; i < 2 * 64 * static_cast<int>(kLimbs); ++i) {
        // The bit shifted out stands for 2^4096. Since x was below n, the doubled value is below
        // 2n and one subtraction brings it back.
        const Limb top = x.v[kLimbs - 1] >> 63;
        for (std::size_t j = kLimbs; j-- > 1;)
            x.v[j] = x.v[j] << 1 | x.v[j - 1] >> 63;
        x.v[0] <<= 1;
        if (top != 0 || compare(x, n) >= 0)
            subtract(&x, n);
    }
    *out = x;
}

// The DER prefix of a DigestInfo naming SHA-1.
constexpr std::uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                            0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

} // namespace

bool RsaVerifyPkcs1Sha1(const RsaPublicKey& key, const std::uint8_t* sha1Digest, const std::uint8_t* signature,
                        std::size_t signatureLength)
{
    if (signatureLength != kRsaModulusBytes || (key.modulus[0] & 0x80) == 0 ||
        (key.modulus[kRsaModulusBytes - 1] & 1) == 0)
        return false;
    const std::uint32_t exponent =
        static_cast<std::uint32_t>(key.exponent[0]) << 16 | key.exponent[1] << 8 | key.exponent[2];
    if (exponent < 3 || (exponent & 1) == 0)
        return false;

    Number n, s, r2, base, acc, one{};
    fromBigEndian(key.modulus, &n);
    fromBigEndian(signature, &s);
    if (compare(s, n) >= 0)
        return false;
    const Limb n0inv = negativeInverse(n.v[0]);
    montgomerySquareOfR(n, &r2);
    montgomeryMultiply(s, r2, n, n0inv, &base);
    acc = base;
    int top = 31;
    // The exponent is at least 3, so a set bit is found. For 65537 top stops at 16, and the loop
    // below squares 16 times and multiplies by base once, at bit 0.
    while ((exponent >> top & 1) == 0)
        --top;
    for (int bit = top - 1; bit >= 0; --bit) {
        montgomeryMultiply(acc, acc, n, n0inv, &acc);
        if ((exponent >> bit & 1) != 0)
            montgomeryMultiply(acc, base, n, n0inv, &acc);
    }
    one.v[0] = 1;
    // Multiplying by a plain 1 takes the factor R out again.
    montgomeryMultiply(acc, one, n, n0inv, &acc);

    std::uint8_t em[kRsaModulusBytes];
    toBigEndian(acc, em);
    // 00 01 FF .. FF 00 DigestInfo digest, the padding filling everything in front.
    constexpr std::size_t kTail = sizeof kSha1DigestInfo + 20;
    bool ok = em[0] == 0x00 && em[1] == 0x01 && em[kRsaModulusBytes - kTail - 1] == 0x00;
    // kTail is 15 + 20 = 35, so the zero separator sits at byte 476 and bytes 2 to 475 must all be
    // FF. Fixing the padding length leaves no room for other bytes in the block.
    for (std::size_t i = 2; i < kRsaModulusBytes - kTail - 1; ++i)
        ok = ok && em[i] == 0xFF;
    ok = ok && __builtin_memcmp(em + kRsaModulusBytes - kTail, kSha1DigestInfo, sizeof kSha1DigestInfo) == 0;
    ok = ok && __builtin_memcmp(em + kRsaModulusBytes - 20, sha1Digest, 20) == 0;
    disk::wipeBytes(em, sizeof em);
    return ok;
}

} // namespace zxp::boot
