// Key expansion, the table-driven AES and the bitsliced constant-time AES.
#include "formats/disk/AesInternal.h"
#include "formats/disk/Bytes.h"

namespace zxp::disk::aes {

namespace {

// GF(2^8) arithmetic modulo x^8 + x^4 + x^3 + x + 1 without data-dependent branches or indexing.
constexpr std::uint8_t gfMul(std::uint8_t a, std::uint8_t b)
{
    std::uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        // The mask -(b & 1) is 0 or all ones, so a is added without a branch; the same trick folds
        // a bit shifted out of the byte back in as 0x1B. gfMul(0x80, 2) adds nothing in the first
        // pass, turns a into 0x1B, and adds that in the second.
        p = static_cast<std::uint8_t>(p ^ (a & -(b & 1)));
        const std::uint8_t high = static_cast<std::uint8_t>(-(a >> 7));
        a = static_cast<std::uint8_t>((a << 1) ^ (0x1B & high));
        b = static_cast<std::uint8_t>(b >> 1);
    }
    return p;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n)
{
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// x^254 is the multiplicative inverse, and maps 0 to 0 as the S-box wants.
constexpr std::uint8_t gfInverse(std::uint8_t x)
{
    // The exponents add up along a fixed chain: four squarings take x^15 to x^240, and 240 + 12 +
    // 2 = 254. The sequence of steps is the same whatever x is.
    const std::uint8_t x2 = gfMul(x, x);
    const std::uint8_t x3 = gfMul(x2, x);
    const std::uint8_t x12 = gfMul(gfMul(x3, x3), gfMul(x3, x3));
    const std::uint8_t x15 = gfMul(x12, x3);
    std::uint8_t x240 = x15;
    for (int i = 0; i < 4; ++i)
        x240 = gfMul(x240, x240);
    return gfMul(gfMul(x240, x12), x2);
}

constexpr std::uint8_t sbox(std::uint8_t x)
{
    const std::uint8_t b = gfInverse(x);
    return static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

// Undoes sbox in reverse order, affine step first. For 0x63 the rotations 0xC6, 0x1B and 0xD8
// combine to 0x05, the constant clears that, and gfInverse keeps 0 at 0.
constexpr std::uint8_t inverseSbox(std::uint8_t s)
{
    const std::uint8_t b = static_cast<std::uint8_t>(rotl8(s, 1) ^ rotl8(s, 3) ^ rotl8(s, 6) ^ 0x05);
    return gfInverse(b);
}

// s and si serve the last round, which has no column mixing. te and td merge the S-box with the
// mixing, so a column of the other rounds costs four lookups and a key word; their first index is
// the row the byte comes from.
struct Tables
{
    std::uint8_t s[256];
    std::uint8_t si[256];
    std::uint32_t te[4][256];
    std::uint32_t td[4][256];
};

constexpr std::uint32_t rotl32(std::uint32_t x, int n)
{
    // A shift by 32 would be undefined, and makeTables passes n = 0 for k = 0.
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

constexpr std::uint32_t packColumn(std::uint8_t r0, std::uint8_t r1, std::uint8_t r2, std::uint8_t r3)
{
    return std::uint32_t(r0) | (std::uint32_t(r1) << 8) | (std::uint32_t(r2) << 16) | (std::uint32_t(r3) << 24);
}

constexpr Tables makeTables()
{
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        const auto s = sbox(static_cast<std::uint8_t>(x));
        const auto si = inverseSbox(static_cast<std::uint8_t>(x));
        t.s[x] = s;
        t.si[x] = si;
        // Column words hold row 0 in the low byte, as a little-endian load of the state gives them.
        const std::uint32_t e = packColumn(gfMul(s, 2), s, s, gfMul(s, 3));
        const std::uint32_t d = packColumn(gfMul(si, 14), gfMul(si, 9), gfMul(si, 13), gfMul(si, 11));
        for (int k = 0; k < 4; ++k) {
            // A byte in row k contributes the same column moved down k rows, which is a rotation
            // by 8k bits.
            t.te[k][x] = rotl32(e, 8 * k);
            t.td[k][x] = rotl32(d, 8 * k);
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables.s[0x00] == 0x63 && kTables.s[0x53] == 0xED && kTables.si[0x63] == 0x00);

std::uint32_t subWord(std::uint32_t w)
{
    // Computes the S-box instead of reading kTables, so that no memory address depends on key
    // bytes.
    return packColumn(sbox(static_cast<std::uint8_t>(w)), sbox(static_cast<std::uint8_t>(w >> 8)),
                      sbox(static_cast<std::uint8_t>(w >> 16)), sbox(static_cast<std::uint8_t>(w >> 24)));
}

std::uint32_t invMixColumn(std::uint32_t w)
{
    const std::uint8_t a[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                               static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
    std::uint8_t r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = static_cast<std::uint8_t>(gfMul(a[i], 14) ^ gfMul(a[(i + 1) & 3], 11) ^ gfMul(a[(i + 2) & 3], 13) ^
                                         gfMul(a[(i + 3) & 3], 9));
    return packColumn(r[0], r[1], r[2], r[3]);
}

// ---- bitsliced form -------------------------------------------------------------------------------
// Four blocks share eight 64-bit planes; plane i holds bit i of every state byte. The byte of block b
// in row r and column c sits at bit 16r + 4c + b, so a row is one 16-bit lane: ShiftRows rotates
// inside lanes and MixColumns rotates whole lanes.

using Planes = std::uint64_t[8];

// Swaps bit 8k + j with bit 8j + k: the transpose of an 8 x 8 bit matrix.
inline std::uint64_t transpose8x8(std::uint64_t x)
{
    // Swaps single bits, then 2 x 2 blocks, then 4 x 4 blocks: bit 1 trades with bit 8, bit 2 with
    // bit 16, bit 4 with bit 32. Applied twice it gives back x, which lets slice and unslice share
    // it.
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// state[p] is the byte at bit position p of the planes.
void slice(const std::uint8_t state[64], Planes q)
{
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        q[i] = 0;
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
        // After the transpose, byte i of y holds bit i of the eight state bytes in group g, and
        // becomes byte g of plane i.
        const std::uint64_t y = transpose8x8(loadLe64(state + 8 * g));
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            q[i] |= ((y >> (8 * i)) & 0xFF) << (8 * g);
    }
}

void unslice(const Planes q, std::uint8_t state[64])
{
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
        std::uint64_t y = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            y |= ((q[i] >> (8 * g)) & 0xFF) << (8 * i);
        storeLe64(state + 8 * g, transpose8x8(y));
    }
}

inline int position(int block, int index)
{
    // State bytes run down the columns, so the low two bits of index are the row. Block 2, index 7
    // is row 3, column 1, at bit 48 + 4 + 2 = 54.
    const int row = index & 3;
    const int column = index >> 2;
    return 16 * row + 4 * column + block;
}

// Folds x^14 .. x^8 back with x^8 = x^4 + x^3 + x + 1.
void reducePlanes(std::uint64_t t[15], Planes out)
{
#pragma GCC unroll 8
    // Must go from the top down: folding x^14 adds to x^10 and x^9, which are folded later
    // themselves.
    for (int k = 14; k >= 8; --k) {
        t[k - 4] ^= t[k];
        t[k - 5] ^= t[k];
        t[k - 7] ^= t[k];
        t[k - 8] ^= t[k];
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        out[i] = t[i];
}

void gfMulPlanes(const Planes a, const Planes b, Planes out)
{
    // Multiplies 64 byte pairs at once, with AND as the bit product and XOR as the sum. Collecting
    // in t lets out be the same planes as a or b.
    std::uint64_t t[15] = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            t[i + j] ^= a[i] & b[j];
    reducePlanes(t, out);
}

// Squaring is linear in GF(2^8): bit i moves to bit 2i before the reduction.
void gfSquarePlanes(const Planes a, Planes out)
{
    std::uint64_t t[15] = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        t[2 * i] = a[i];
    reducePlanes(t, out);
}

void gfInversePlanes(Planes q)
{
    // Follows the chain of gfInverse. After the four squarings t holds x^240; x3 is then reused
    // for x^252, and x2 completes x^254 in q.
    Planes x2, x3, x12, x15, t;
    gfSquarePlanes(q, x2);
    gfMulPlanes(x2, q, x3);
    gfSquarePlanes(x3, t);
    gfSquarePlanes(t, x12);
    gfMulPlanes(x12, x3, x15);
    gfSquarePlanes(x15, t);
    gfSquarePlanes(t, t);
    gfSquarePlanes(t, t);
    gfSquarePlanes(t, t);
    gfMulPlanes(t, x12, x3);
    gfMulPlanes(x3, x2, q);
}

constexpr std::uint64_t bitMask(std::uint8_t value, int bit)
{
    return ((value >> bit) & 1) ? ~0ull : 0ull;
}

void subBytesPlanes(Planes q)
{
    gfInversePlanes(q);
    Planes s;
#pragma GCC unroll 8
    // A left rotation by n takes bit i from bit i - n, so index i + 7 modulo 8 is the rotation by
    // 1 in sbox. The sums go to s because they still need the old planes.
    for (int i = 0; i < 8; ++i)
        s[i] = q[i] ^ q[(i + 4) & 7] ^ q[(i + 5) & 7] ^ q[(i + 6) & 7] ^ q[(i + 7) & 7] ^ bitMask(0x63, i);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        q[i] = s[i];
}

void invSubBytesPlanes(Planes q)
{
    Planes b;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        b[i] = q[(i + 2) & 7] ^ q[(i + 5) & 7] ^ q[(i + 7) & 7] ^ bitMask(0x05, i);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        q[i] = b[i];
    gfInversePlanes(q);
}

// A positive direction moves row r left by r columns, as ShiftRows does; a negative one moves it
// back. Columns are four bits wide, so row 1 rotates right by 4 and its byte in column 1, at lane
// bit 4, lands at bit 0.
inline std::uint64_t rotateLanes(std::uint64_t w, int direction)
{
    std::uint64_t out = w & 0xFFFF;
#pragma GCC unroll 8
    for (int r = 1; r < 4; ++r) {
        const int n = 4 * r;
        std::uint64_t x = (w >> (16 * r)) & 0xFFFF;
        x = direction > 0 ? ((x >> n) | (x << (16 - n))) : ((x << n) | (x >> (16 - n)));
        out |= (x & 0xFFFF) << (16 * r);
    }
    return out;
}

void shiftRowsPlanes(Planes q)
{
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        q[i] = rotateLanes(q[i], 1);
}

void invShiftRowsPlanes(Planes q)
{
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        q[i] = rotateLanes(q[i], -1);
}

inline std::uint64_t rotr64(std::uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

void xtimePlanes(const Planes a, Planes out)
{
    // Doubling moves each plane up by one and folds old plane 7 into planes 0, 1, 3 and 4, the
    // bits of 0x1B. out must not be a, which is still read after out[0] is written.
    out[0] = a[7];
    out[1] = a[0] ^ a[7];
    out[2] = a[1];
    out[3] = a[2] ^ a[7];
    out[4] = a[3] ^ a[7];
    out[5] = a[4];
    out[6] = a[5];
    out[7] = a[6];
}

void mixColumnsPlanes(Planes q)
{
    Planes sum, doubled;
    std::uint64_t r1[8], r23[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        r1[i] = rotr64(q[i], 16);
        r23[i] = rotr64(q[i], 32) ^ rotr64(q[i], 48);
        sum[i] = q[i] ^ r1[i];
    }
    xtimePlanes(sum, doubled);
#pragma GCC unroll 8
    // With a0 to a3 as the rows from r on, this is 2(a0 + a1) + a1 + a2 + a3, or 2a0 + 3a1 + a2 +
    // a3 with a single doubling.
    for (int i = 0; i < 8; ++i)
        q[i] = doubled[i] ^ r1[i] ^ r23[i];
}

void invMixColumnsPlanes(Planes q)
{
    // Adding 4(a0 + a2) to each row first lets the forward mixing finish the inverse: in field
    // arithmetic the weight of a0 becomes 2 x 5 + 4 = 14, and that of a2 becomes 2 x 4 + 5 = 13.
    Planes pair, twice, four;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        pair[i] = q[i] ^ rotr64(q[i], 32);
    xtimePlanes(pair, twice);
    xtimePlanes(twice, four);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        q[i] ^= four[i];
    mixColumnsPlanes(q);
}

void addRoundKeyPlanes(Planes q, const std::uint64_t* k)
{
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        q[i] ^= k[i];
}

void loadState(const std::uint8_t* in, std::size_t blocks, Planes q)
{
    // blocks must not exceed kCtLanes, or a block would land in the bits of the next column. Lanes
    // without a block stay zero, and storeState leaves them out.
    std::uint8_t state[64] = {};
    for (std::size_t b = 0; b < blocks; ++b)
        for (int j = 0; j < 16; ++j)
            state[position(static_cast<int>(b), j)] = in[16 * b + j];
    slice(state, q);
    wipeBytes(state, sizeof state);
}

void storeState(const Planes q, std::uint8_t* out, std::size_t blocks)
{
    std::uint8_t state[64];
    unslice(q, state);
    for (std::size_t b = 0; b < blocks; ++b)
        for (int j = 0; j < 16; ++j)
            out[16 * b + j] = state[position(static_cast<int>(b), j)];
    wipeBytes(state, sizeof state);
}

} // namespace

void expandKey(const std::uint8_t* key, int nk, std::uint8_t* roundKeys)
{
    // For nk = 4 this is 44 words, the 11 round keys of 10 rounds; for nk = 8 it is 60, which
    // fills w.
    const int words = 4 * (nk + 7);
    std::uint32_t w[4 * (kMaxRounds + 1)];
    for (int i = 0; i < nk; ++i)
        w[i] = loadLe32(key + 4 * i);
    std::uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // The words were loaded little-endian, so rotating right by 8 moves the first byte to
            // the end, and rcon goes into the low byte, the first one in memory.
            t = subWord((t >> 8) | (t << 24)) ^ rcon;
            rcon = gfMul(rcon, 2);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    for (int i = 0; i < words; ++i)
        storeLe32(roundKeys + 4 * i, w[i]);
    wipeBytes(w, sizeof w);
}

void inverseKeys(const std::uint8_t* enc, int rounds, std::uint8_t* dec)
{
    if (dec != enc)
        copyBytes(dec, enc, static_cast<std::size_t>(rounds + 1) * 16);
    // The first and last round keys stay unmixed; for 10 rounds, words 4 to 39 change. Mixing is
    // linear over XOR, so with these keys decryption can mix the state before adding the round
    // key.
    for (int i = 4; i < 4 * rounds; ++i)
        storeLe32(dec + 4 * i, invMixColumn(loadLe32(dec + 4 * i)));
}

void tableEncrypt(const std::uint8_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out)
{
    const auto& t = kTables;
    std::uint32_t s[4], n[4];
    for (int c = 0; c < 4; ++c)
        s[c] = loadLe32(in + 4 * c) ^ loadLe32(rk + 4 * c);
    for (int r = 1; r < rounds; ++r) {
        const std::uint8_t* k = rk + 16 * r;
        // Taking row 1 from column c + 1, row 2 from c + 2 and row 3 from c + 3 performs
        // ShiftRows. Each old column feeds four new ones, so n must be complete before s changes.
        for (int c = 0; c < 4; ++c)
            n[c] = t.te[0][s[c] & 0xFF] ^ t.te[1][(s[(c + 1) & 3] >> 8) & 0xFF] ^
                   t.te[2][(s[(c + 2) & 3] >> 16) & 0xFF] ^ t.te[3][s[(c + 3) & 3] >> 24] ^ loadLe32(k + 4 * c);
        for (int c = 0; c < 4; ++c)
            s[c] = n[c];
    }
    const std::uint8_t* k = rk + 16 * rounds;
    for (int c = 0; c < 4; ++c)
        n[c] = packColumn(t.s[s[c] & 0xFF], t.s[(s[(c + 1) & 3] >> 8) & 0xFF], t.s[(s[(c + 2) & 3] >> 16) & 0xFF],
                          t.s[s[(c + 3) & 3] >> 24]) ^
               loadLe32(k + 4 * c);
    for (int c = 0; c < 4; ++c)
        storeLe32(out + 4 * c, n[c]);
    wipeBytes(s, sizeof s);
    wipeBytes(n, sizeof n);
}

void tableDecrypt(const std::uint8_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out)
{
    const auto& t = kTables;
    std::uint32_t s[4], n[4];
    const std::uint8_t* last = rk + 16 * rounds;
    for (int c = 0; c < 4; ++c)
        s[c] = loadLe32(in + 4 * c) ^ loadLe32(last + 4 * c);
    for (int r = rounds - 1; r >= 1; --r) {
        const std::uint8_t* k = rk + 16 * r;
        // Rows shift the opposite way to tableEncrypt: row 1 comes from column c + 3, that is c -
        // 1. td includes the inverse mixing, so rk must come from inverseKeys.
        for (int c = 0; c < 4; ++c)
            n[c] = t.td[0][s[c] & 0xFF] ^ t.td[1][(s[(c + 3) & 3] >> 8) & 0xFF] ^
                   t.td[2][(s[(c + 2) & 3] >> 16) & 0xFF] ^ t.td[3][s[(c + 1) & 3] >> 24] ^ loadLe32(k + 4 * c);
        for (int c = 0; c < 4; ++c)
            s[c] = n[c];
    }
    for (int c = 0; c < 4; ++c)
        n[c] = packColumn(t.si[s[c] & 0xFF], t.si[(s[(c + 3) & 3] >> 8) & 0xFF], t.si[(s[(c + 2) & 3] >> 16) & 0xFF],
                          t.si[s[(c + 1) & 3] >> 24]) ^
               loadLe32(rk + 4 * c);
    for (int c = 0; c < 4; ++c)
        storeLe32(out + 4 * c, n[c]);
    wipeBytes(s, sizeof s);
    wipeBytes(n, sizeof n);
}

void ctPrepareKeys(const std::uint8_t* roundKeys, int rounds, CtRoundKeys* out)
{
    out->rounds = rounds;
    std::uint8_t state[64];
    for (int r = 0; r <= rounds; ++r) {
        // Repeating the round key in the four lanes lets addRoundKeyPlanes XOR whole planes. This
        // only rearranges bits, so it suits the keys of either direction.
        for (int b = 0; b < static_cast<int>(kCtLanes); ++b)
            for (int j = 0; j < 16; ++j)
                state[position(b, j)] = roundKeys[16 * r + j];
        slice(state, out->planes[r]);
    }
    wipeBytes(state, sizeof state);
}

void ctEncrypt(const CtRoundKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
{
    Planes q;
    loadState(in, blocks, q);
    addRoundKeyPlanes(q, keys.planes[0]);
    for (int r = 1; r < keys.rounds; ++r) {
        subBytesPlanes(q);
        shiftRowsPlanes(q);
        mixColumnsPlanes(q);
        addRoundKeyPlanes(q, keys.planes[r]);
    }
    subBytesPlanes(q);
    shiftRowsPlanes(q);
    addRoundKeyPlanes(q, keys.planes[keys.rounds]);
    storeState(q, out, blocks);
    wipeBytes(q, sizeof q);
}

void ctDecrypt(const CtRoundKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
{
    Planes q;
    loadState(in, blocks, q);
    addRoundKeyPlanes(q, keys.planes[keys.rounds]);
    for (int r = keys.rounds - 1; r >= 1; --r) {
        // Substitution treats bytes singly, so it may come before the row shift. Mixing comes
        // before the key, so the middle round keys must have passed through inverseKeys.
        invSubBytesPlanes(q);
        invShiftRowsPlanes(q);
        invMixColumnsPlanes(q);
        addRoundKeyPlanes(q, keys.planes[r]);
    }
    invSubBytesPlanes(q);
    invShiftRowsPlanes(q);
    addRoundKeyPlanes(q, keys.planes[0]);
    storeState(q, out, blocks);
    wipeBytes(q, sizeof q);
}

} // namespace zxp::disk::aes
