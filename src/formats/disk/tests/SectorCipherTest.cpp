/*
 * Checks the XTS-AES sector transform against the IEEE vectors, against OpenSSL and against itself
 * across the AES code paths. KeyObject holds an expanded key for the length of a test; transform
 * runs one unit through the code under test, and openSslXts produces the reference. The TEST_P
 * cases run once per path through their fixture, while two of the plain tests switch paths in a
 * loop. That choice holds for the whole process, so it has to be put back afterwards.
 */
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "IeeeXtsVectors.h"
#include "TestSupport.h"
#include "formats/disk/SectorCipher.h"

namespace zxp::disk {
namespace {

using test::hex;
using test::toHex;

// Ties a ZxpFdeKeyObject to a scope: the constructor expands the key and the destructor wipes it,
// also when an ASSERT leaves the test early.
struct KeyObject
{
    explicit KeyObject(const std::vector<std::uint8_t>& keyMaterial)
    {
        // SetKey is given a 64-byte buffer. Shorter material is padded with zeros and longer
        // material is cut off, so the copy stays inside the array.
        std::uint8_t material[64] = {};
        std::memcpy(material, keyMaterial.data(), std::min<std::size_t>(keyMaterial.size(), 64));
        ZxpFdeKeyObjectSetKey(&object, material);
    }
    ~KeyObject() { ZxpFdeKeyObjectWipe(&object); }
    ZxpFdeKeyObject object{};
};

std::vector<std::uint8_t> randomBytes(std::mt19937_64& rng, std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    // Takes one generator draw per byte and keeps its low eight bits. Changing the order or size
    // of the requests changes the data that later calls receive.
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// Runs one unit into a fresh buffer and returns it. The status is checked with EXPECT because
// gtest's ASSERT macros work only in functions returning void; after a failure the caller still
// gets a buffer of the input's size.
std::vector<std::uint8_t> transform(const ZxpFdeKeyObject& key, std::uint32_t direction, std::uint64_t unit,
                                    const std::vector<std::uint8_t>& in)
{
    std::vector<std::uint8_t> out(in.size());
    EXPECT_EQ(
        XtsAesSectorTransform(direction, unit, static_cast<std::uint32_t>(in.size()), in.data(), out.data(), &key), 0);
    return out;
}

// The unit number as a 16-byte little-endian tweak is exactly the disk's on-disk format.
std::vector<std::uint8_t> openSslXts(const std::vector<std::uint8_t>& key32, bool encrypt, std::uint64_t unit,
                                     const std::vector<std::uint8_t>& in)
{
    // The low unit byte goes first and the upper eight bytes stay zero: unit 0x123456789AB becomes
    // AB 89 67 45 23 01, followed by ten zero bytes.
    std::uint8_t iv[16] = {};
    for (int i = 0; i < 8; ++i)
        iv[i] = static_cast<std::uint8_t>(unit >> (8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> out(in.size());
    int n = 0;
    // EVP_aes_128_xts takes both AES keys as one 32-byte string, the data key first and the tweak
    // key after it.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_xts(), nullptr, key32.data(), iv, encrypt ? 1 : 0), 1);
    // The whole unit goes through a single Update, because OpenSSL treats each XTS Update as a
    // complete data unit.
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Adds nothing of its own. The base class selects the path before a test and restores the
// automatic choice after it.
class SectorCipher : public test::PerImplementation
{};

TEST_P(SectorCipher, IeeeVectorsBothDirections)
{
    std::vector<std::uint8_t> plain4(512);
    // The cast wraps at 256, so the sector holds 00 to FF twice.
    for (std::size_t i = 0; i < plain4.size(); ++i)
        plain4[i] = static_cast<std::uint8_t>(i);
    // The vectors form two chains: the ciphertext of 4 is the plaintext of 5, and that of 5 the
    // plaintext of 6; 7 starts again with its own plaintext, which leads on to 8 and 9.
    const struct
    {
        int number;
        std::uint64_t unit;
        std::vector<std::uint8_t> plain;
        const char* cipher;
    } vectors[] = {
        {4, 0, plain4, test::kIeeeXtsVector4Cipher},
        {5, 1, hex(test::kIeeeXtsVector4Cipher), test::kIeeeXtsVector5Cipher},
        {6, 2, hex(test::kIeeeXtsVector5Cipher), test::kIeeeXtsVector6Cipher},
        {7, 0xfd, hex(test::kIeeeXtsVector7Plain), test::kIeeeXtsVector7Cipher},
        {8, 0xfe, hex(test::kIeeeXtsVector7Cipher), test::kIeeeXtsVector8Cipher},
        {9, 0xff, hex(test::kIeeeXtsVector8Cipher), test::kIeeeXtsVector9Cipher},
    };
    KeyObject key(hex(test::kIeeeXtsKey));
    for (const auto& v : vectors) {
        SCOPED_TRACE(testing::Message() << "vector " << v.number);
        const auto cipher = transform(key.object, kXtsEncrypt, v.unit, v.plain);
        // Passing the constant through hex and toHex drops spaces and line breaks and makes the
        // letters lower-case, so only the byte values are compared.
        EXPECT_EQ(toHex(cipher), toHex(hex(v.cipher)));
        EXPECT_EQ(toHex(transform(key.object, kXtsDecrypt, v.unit, cipher)), toHex(v.plain));
    }
}

// Random sectors at unit numbers around 2^32 and up to 2^64 - 1, where the upper bytes of the tweak
// come into play.
TEST_P(SectorCipher, MatchesOpenSslXtsOverRandomSectors)
{
    std::mt19937_64 rng(21);
    // The two drawn values add a unit from the full 64-bit range and one below 2^44. Elements of a
    // braced list are evaluated from left to right, so the draws come in a fixed order.
    const std::uint64_t units[] = {
        0,     1,     0xFFFFFFFFull, 0x100000000ull, 0x100000001ull, 0x123456789ABull, 0x8000000000000000ull,
        ~0ull, rng(), rng() >> 20};
    for (std::uint64_t unit : units) {
        SCOPED_TRACE(unit);
        const auto material = randomBytes(rng, 64);
        // OpenSSL gets only the first 32 of the 64 bytes of material. A match therefore also shows
        // that the second half has no influence on the output.
        const std::vector<std::uint8_t> key32(material.begin(), material.begin() + 32);
        KeyObject key(material);
        const auto plain = randomBytes(rng, 512);
        const auto cipher = transform(key.object, kXtsEncrypt, unit, plain);
        EXPECT_EQ(toHex(cipher), toHex(openSslXts(key32, true, unit, plain)));
        EXPECT_EQ(toHex(transform(key.object, kXtsDecrypt, unit, cipher)), toHex(plain));
        // Decrypting data that was never encrypted compares the decrypt direction with OpenSSL
        // directly, not just as the inverse of our own encryption.
        EXPECT_EQ(toHex(transform(key.object, kXtsDecrypt, unit, plain)), toHex(openSslXts(key32, false, unit, plain)));
    }
}

TEST_P(SectorCipher, InPlaceEqualsSeparateBuffers)
{
    std::mt19937_64 rng(22);
    KeyObject key(randomBytes(rng, 64));
    const auto plain = randomBytes(rng, 512);
    for (std::uint32_t direction : {kXtsEncrypt, kXtsDecrypt}) {
        auto buffer = plain;
        // Source and target are the same buffer, so an input block must be read before its output
        // overwrites it.
        ASSERT_EQ(XtsAesSectorTransform(direction, 77, 512, buffer.data(), buffer.data(), &key.object), 0);
        EXPECT_EQ(toHex(buffer), toHex(transform(key.object, direction, 77, plain)));
    }
}

TEST_P(SectorCipher, SamePlaintextAtTwoUnitsDiffers)
{
    KeyObject key(hex(test::kIeeeXtsKey));
    const std::vector<std::uint8_t> zeros(512, 0);
    // The plaintext and key are equal on both sides, so only the tweak made from the unit number
    // can cause the difference.
    EXPECT_NE(toHex(transform(key.object, kXtsEncrypt, 5, zeros)), toHex(transform(key.object, kXtsEncrypt, 6, zeros)));
    // Only the low eight tweak bytes carry the unit: 2^32 must differ from 0.
    EXPECT_NE(toHex(transform(key.object, kXtsEncrypt, 0x100000000ull, zeros)),
              toHex(transform(key.object, kXtsEncrypt, 0, zeros)));
}

TEST_P(SectorCipher, ZeroLengthLeavesTheTargetAlone)
{
    KeyObject key(hex(test::kIeeeXtsKey));
    std::uint8_t source[16] = {1}, target[16];
    std::memset(target, 0x33, sizeof target);
    // A length of zero counts as success, not as an error, and no target byte may change.
    EXPECT_EQ(XtsAesSectorTransform(kXtsEncrypt, 0, 0, source, target, &key.object), 0);
    for (std::uint8_t b : target)
        EXPECT_EQ(b, 0x33);
}

// Every direction value but 1 encrypts.
TEST_P(SectorCipher, AnyDirectionButOneEncrypts)
{
    KeyObject key(hex(test::kIeeeXtsKey));
    const std::vector<std::uint8_t> plain(512, 0x42);
    const auto reference = toHex(transform(key.object, kXtsEncrypt, 9, plain));
    // The two values catch shortcuts in the direction check: a test for nonzero would decrypt on
    // 2, and a test of the lowest bit would decrypt on 0xFFFFFFFF.
    for (std::uint32_t direction : {2u, 0xFFFFFFFFu})
        EXPECT_EQ(toHex(transform(key.object, direction, 9, plain)), reference);
}

TEST_P(SectorCipher, DamagedKeyObjectIsRefusedWithoutOutput)
{
    KeyObject key(hex(test::kIeeeXtsKey));
    std::uint8_t source[512] = {}, target[512];
    std::memset(target, 0x77, sizeof target);
    EXPECT_EQ(XtsAesSectorTransform(kXtsEncrypt, 0, 512, source, target, nullptr), -1);
    // An object of zero bytes is also what ZxpFdeKeyObjectWipe leaves behind, so this covers use
    // of a key after it was wiped.
    ZxpFdeKeyObject cleared{};
    EXPECT_EQ(XtsAesSectorTransform(kXtsDecrypt, 0, 512, source, target, &cleared), -1);
    // Damages one schedule only, the one that encrypts the tweak; the rest of the object stays as
    // SetKey left it.
    key.object.tweakEncrypt.bytes[kAesRoundMarkerOffset] = 0;
    EXPECT_EQ(XtsAesSectorTransform(kXtsEncrypt, 0, 512, source, target, &key.object), -1);
    // One look at the end covers the three refused calls, since a write by any of them would have
    // disturbed the 0x77 fill.
    for (std::uint8_t b : target)
        ASSERT_EQ(b, 0x77);
}

ZXP_INSTANTIATE_PER_IMPLEMENTATION(SectorCipher);

// Units of several lengths, so that the wide path's masked tail runs too.
TEST(SectorCipher, EveryPathGivesTheSameBytes)
{
    std::mt19937_64 rng(23);
    // The key is expanded once, before a path is chosen, so the same schedules must serve the four
    // paths.
    KeyObject key(randomBytes(rng, 64));
    const auto plain = randomBytes(rng, 4096);
    std::vector<std::string> results;
    for (auto path :
         {test::AesPath::HardwareWide, test::AesPath::Hardware, test::AesPath::ConstantTime, test::AesPath::Table}) {
        if (!test::selectAesPath(path))
            continue;
        std::string all;
        // A 512-bit register holds four 16-byte blocks. 64, 512 and 4096 leave no tail, 16, 80 and
        // 528 leave one block over, and 48 and 496 leave three.
        for (std::size_t length : {16, 48, 64, 80, 496, 512, 528, 4096}) {
            const std::vector<std::uint8_t> unit(plain.begin(), plain.begin() + static_cast<long>(length));
            // The unit number varies with the length and starts at 2^31: 0x7FFFFFF0 + 16 is
            // 0x80000000.
            const auto cipher = transform(key.object, kXtsEncrypt, 0x7FFFFFF0ull + length, unit);
            all += toHex(cipher);
            EXPECT_EQ(toHex(transform(key.object, kXtsDecrypt, 0x7FFFFFF0ull + length, cipher)), toHex(unit));
        }
        results.push_back(all);
    }
    // Restored before the ASSERT below, which would otherwise leave the function with the last
    // path still selected.
    test::restoreAesPath();
    // With a single result the loop below would compare it only with itself and prove nothing.
    ASSERT_GE(results.size(), 2u);
    for (const auto& r : results)
        EXPECT_EQ(r, results.front());
}

// A run of units gives the bytes of one call per unit on every path: runs that fill the batches of
// four tweaks, runs that leave one to three units over, and unit numbers that wrap.
TEST(SectorCipher, UnitRunsEqualOneCallPerUnit)
{
    std::mt19937_64 rng(25);
    KeyObject key(randomBytes(rng, 64));
    const auto plain = randomBytes(rng, 9 * 512);
    for (auto path :
         {test::AesPath::HardwareWide, test::AesPath::Hardware, test::AesPath::ConstantTime, test::AesPath::Table}) {
        if (!test::selectAesPath(path))
            continue;
        // The last start value is 2^64 - 3, so a run of four or more passes the top: the fourth
        // unit has number 0, and a run of nine ends at 5.
        for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{0x123456789}, ~std::uint64_t{0} - 2}) {
            for (std::size_t units : {1, 3, 4, 5, 8, 9}) {
                for (std::uint32_t direction : {kXtsEncrypt, kXtsDecrypt}) {
                    const std::vector<std::uint8_t> in(plain.begin(), plain.begin() + static_cast<long>(units * 512));
                    std::vector<std::uint8_t> expected(in.size());
                    // Builds the reference from single-unit calls on the same path. first + i is
                    // unsigned and wraps to 0 like the run itself has to.
                    for (std::size_t i = 0; i < units; ++i)
                        ASSERT_EQ(XtsAesSectorTransform(direction, first + i, 512, in.data() + 512 * i,
                                                        expected.data() + 512 * i, &key.object),
                                  0);
                    std::vector<std::uint8_t> out(in.size());
                    ASSERT_EQ(XtsAesSectorTransformUnits(direction, first, units, in.data(), out.data(), &key.object),
                              0);
                    EXPECT_EQ(toHex(out), toHex(expected)) << static_cast<int>(path) << " " << first << " " << units;
                    // The second entry point takes the key object first and is run in place, so a
                    // whole batch must be read correctly although its output lands on its input.
                    std::vector<std::uint8_t> inPlace = in;
                    ASSERT_EQ(
                        ZxpFdeTransformUnits(&key.object, direction, first, units, inPlace.data(), inPlace.data()), 0);
                    EXPECT_EQ(toHex(inPlace), toHex(expected)) << static_cast<int>(path) << " " << first;
                }
            }
        }
    }
    test::restoreAesPath();
}

TEST(SectorCipher, UnitRunsRefuseADamagedKeyObjectWithoutOutput)
{
    std::mt19937_64 rng(26);
    KeyObject key(randomBytes(rng, 64));
    const auto plain = randomBytes(rng, 1024);
    std::vector<std::uint8_t> out(1024, 0xEE);
    EXPECT_EQ(XtsAesSectorTransformUnits(kXtsEncrypt, 0, 2, plain.data(), out.data(), nullptr), -1);
    EXPECT_EQ(ZxpFdeTransformUnits(nullptr, kXtsEncrypt, 0, 2, plain.data(), out.data()), -1);
    // Flips a single bit of the marker, so it must be compared for its exact value; a check for
    // nonzero might let this through.
    key.object.tweakEncrypt.bytes[kAesRoundMarkerOffset] ^= 1;
    EXPECT_EQ(XtsAesSectorTransformUnits(kXtsEncrypt, 0, 2, plain.data(), out.data(), &key.object), -1);
    EXPECT_EQ(ZxpFdeTransformUnits(&key.object, kXtsEncrypt, 0, 2, plain.data(), out.data()), -1);
    EXPECT_EQ(out, std::vector<std::uint8_t>(1024, 0xEE));
}

TEST(SectorCipher, KeyObjectCarriesTheKeyAndTheRoutine)
{
    std::mt19937_64 rng(24);
    const auto material = randomBytes(rng, 64);
    KeyObject key(material);
    EXPECT_EQ(key.object.active, 1);
    EXPECT_EQ(key.object.keySet, 1);
    EXPECT_EQ(key.object.cipherKind, kCipherKindXtsAes128);
    EXPECT_EQ(key.object.spare, 0u);
    EXPECT_EQ(toHex(key.object.keyMaterial, 64), toHex(material));
    ASSERT_NE(key.object.transform, nullptr);

    AesKeySchedule expected;
    // Bytes 16 to 31 of the material are the tweak key. The memcmp covers the whole schedule
    // structure, so the marker and any other bytes in it must agree as well as the round keys.
    AesExpandDecryptKey(material.data() + 16, &expected);
    EXPECT_EQ(std::memcmp(&expected, &key.object.tweakDecrypt, sizeof expected), 0);

    const auto plain = randomBytes(rng, 512);
    std::vector<std::uint8_t> viaPointer(512);
    // The object carries a pointer to its transform routine; a call through it must give the same
    // bytes as the direct call.
    ZxpFdeSectorTransform routine = key.object.transform;
    EXPECT_EQ(routine(kXtsEncrypt, 3, 512, plain.data(), viaPointer.data(), &key.object), 0);
    EXPECT_EQ(toHex(viaPointer), toHex(transform(key.object, kXtsEncrypt, 3, plain)));

    // The destructor of KeyObject wipes the object once more at the end of the test, so wiping
    // twice must do no harm.
    ZxpFdeKeyObjectWipe(&key.object);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&key.object);
    // Looks at the raw bytes of the whole object, which includes the schedules, the flags and the
    // routine pointer besides the key material.
    for (std::size_t i = 0; i < sizeof key.object; ++i)
        ASSERT_EQ(raw[i], 0) << i;
}

} // namespace
} // namespace zxp::disk
