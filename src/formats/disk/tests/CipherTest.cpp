/*
 * Compares the AES block cipher, its key schedules, CFB mode and the XOR helper with published
 * vectors and with OpenSSL. The openSsl helper supplies the reference output, and seeded
 * generators make the random cases repeatable. Suites derived from PerImplementation are
 * parameterised, so the same checks can run against each AES implementation; the plain TEST cases
 * run once. CFB objects are built on a keyed AesEncryptor and carry their position from call to
 * call, so every new message in these tests starts with a new object.
 */
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "TestSupport.h"
#include "formats/disk/Cipher.h"

namespace zxp::disk {
namespace {

using test::hex;
using test::toHex;

std::vector<std::uint8_t> randomBytes(std::mt19937& rng, std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// Runs one message through OpenSSL and returns output of the same length. For ECB the input must
// be whole 16-byte blocks, while CFB takes any length. The checks are EXPECT because ASSERT cannot
// be used in a function that returns a value.
std::vector<std::uint8_t> openSsl(const EVP_CIPHER* cipher, const std::vector<std::uint8_t>& key,
                                  const std::uint8_t* iv, const std::vector<std::uint8_t>& in, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> out(in.size() + 16);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    // With padding left on, ECB encryption would append a further 16-byte block and no comparison
    // would match.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

class Aes128Schedule : public test::PerImplementation
{};

// FIPS 197 appendix C.1.
TEST_P(Aes128Schedule, Fips197VectorBothDirections)
{
    const auto key = hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = hex("00112233445566778899aabbccddeeff");
    AesKeySchedule enc, dec;
    AesExpandEncryptKey(key.data(), &enc);
    AesExpandDecryptKey(key.data(), &dec);
    // The marker is 16 times the round count, so the ten rounds of AES-128 give 160.
    EXPECT_EQ(enc.bytes[kAesRoundMarkerOffset], 160);
    EXPECT_EQ(dec.bytes[kAesRoundMarkerOffset], 160);

    std::uint8_t block[16];
    ASSERT_EQ(AesEncryptBlock(plain.data(), block, &enc), 0);
    EXPECT_EQ(toHex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    ASSERT_EQ(AesDecryptBlock(block, block, &dec), 0); // in place
    EXPECT_EQ(toHex(block, 16), toHex(plain));
}

TEST_P(Aes128Schedule, WrongRoundMarkerAnswersMinusOneWithoutOutput)
{
    const auto key = hex("000102030405060708090a0b0c0d0e0f");
    // 192 and 224 would claim 12 and 14 rounds, whose keys an AES-128 schedule does not hold.
    for (std::uint8_t marker : {0, 16, 159, 161, 192, 224, 255}) {
        SCOPED_TRACE(int(marker));
        AesKeySchedule enc, dec;
        AesExpandEncryptKey(key.data(), &enc);
        AesExpandDecryptKey(key.data(), &dec);
        // Both schedules are properly expanded first and only the marker is altered, so a refusal
        // can come from nothing else.
        enc.bytes[kAesRoundMarkerOffset] = marker;
        dec.bytes[kAesRoundMarkerOffset] = marker;
        std::uint8_t in[16] = {1, 2, 3}, out[16];
        // The fill pattern shows whether a refused call wrote anything: all 16 bytes must still be
        // 0x5A afterwards.
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(AesEncryptBlock(in, out, &enc), -1);
        EXPECT_EQ(AesDecryptBlock(in, out, &dec), -1);
        EXPECT_EQ(toHex(out, 16), toHex(std::vector<std::uint8_t>(16, 0x5A)));
    }
}

TEST_P(Aes128Schedule, RandomBlocksMatchOpenSsl)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 64; ++i) {
        const auto key = randomBytes(rng, 16);
        const auto plain = randomBytes(rng, 16);
        AesKeySchedule enc, dec;
        AesExpandEncryptKey(key.data(), &enc);
        AesExpandDecryptKey(key.data(), &dec);
        std::uint8_t c[16], p[16];
        ASSERT_EQ(AesEncryptBlock(plain.data(), c, &enc), 0);
        ASSERT_EQ(AesDecryptBlock(c, p, &dec), 0);
        EXPECT_EQ(toHex(c, 16), toHex(openSsl(EVP_aes_128_ecb(), key, nullptr, plain, true)));
        EXPECT_EQ(toHex(p, 16), toHex(plain));
    }
}

ZXP_INSTANTIATE_PER_IMPLEMENTATION(Aes128Schedule);

TEST(Aes128Schedule, LayoutIsRoundKeysMarkerThenZeros)
{
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    AesKeySchedule enc;
    // Filling the structure beforehand proves that the zeros after the marker are written by the
    // expansion and were not there by chance.
    std::memset(&enc, 0xEE, sizeof enc);
    AesExpandEncryptKey(key.data(), &enc);
    // FIPS 197 appendix A.1: the key itself, then w[43] = b6630ca6 closes the round keys.
    EXPECT_EQ(toHex(enc.bytes, 16), toHex(key));
    // Eleven round keys of 16 bytes take bytes 0 to 175, so the last word, w[43], starts at 4 * 43
    // = 172 and the marker follows at 176.
    EXPECT_EQ(toHex(enc.bytes + 172, 4), "b6630ca6");
    EXPECT_EQ(enc.bytes[176], 160);
    for (std::size_t i = 177; i < sizeof enc.bytes; ++i)
        EXPECT_EQ(enc.bytes[i], 0) << i;
}

class AesObject : public test::PerImplementation
{};

// FIPS 197 appendix C.1 to C.3.
TEST_P(AesObject, Fips197VectorsForEveryKeyLength)
{
    const struct
    {
        const char* key;
        int rounds;
        const char* cipher;
    } vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 14, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& v : vectors) {
        const auto key = hex(v.key);
        AesEncryptor aes(key.data(), key.size());
        ASSERT_TRUE(aes.IsKeyed());
        EXPECT_EQ(aes.Rounds(), v.rounds);
        auto block = hex("00112233445566778899aabbccddeeff");
        aes.ProcessBlock(block.data());
        EXPECT_EQ(toHex(block), v.cipher);
    }
}

TEST_P(AesObject, RandomKeysMatchOpenSsl)
{
    std::mt19937 rng(12);
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    for (int i = 0; i < 48; ++i) {
        // Key lengths cycle through 16, 24 and 32 bytes, and the same i % 3 picks the OpenSSL
        // cipher to match, giving 16 random keys for each length.
        const std::size_t keyLength = 16 + 8 * (i % 3);
        const auto key = randomBytes(rng, keyLength);
        const auto plain = randomBytes(rng, 16);
        AesEncryptor aes(key.data(), key.size());
        std::uint8_t c[16];
        aes.ProcessBlock(plain.data(), c);
        EXPECT_EQ(toHex(c, 16), toHex(openSsl(ciphers[i % 3], key, nullptr, plain, true)));
    }
}

// Many blocks at once (in place and not, counts around the eight in flight) give what openssl's ECB
// gives for the same blocks.
TEST_P(AesObject, ManyBlocksMatchOpenSsl)
{
    std::mt19937 rng(13);
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    for (const std::size_t blocks : {1u, 7u, 8u, 9u, 17u, 64u}) {
        for (int k = 0; k < 3; ++k) {
            const auto key = randomBytes(rng, 16 + 8 * static_cast<std::size_t>(k));
            const auto plain = randomBytes(rng, 16 * blocks);
            const std::string expected = toHex(openSsl(ciphers[k], key, nullptr, plain, true));
            AesEncryptor aes(key.data(), key.size());
            std::vector<std::uint8_t> out(plain.size());
            aes.ProcessBlocks(plain.data(), out.data(), blocks);
            EXPECT_EQ(toHex(out), expected) << blocks << " blocks, key " << key.size();
            // The second run uses one buffer as source and target. An implementation that wrote a
            // block before reading all the input it still needed would differ here.
            auto inPlace = plain;
            aes.ProcessBlocks(inPlace.data(), inPlace.data(), blocks);
            EXPECT_EQ(toHex(inPlace), expected) << blocks << " blocks in place, key " << key.size();
        }
    }
}

ZXP_INSTANTIATE_PER_IMPLEMENTATION(AesObject);

TEST(AesObject, UnsupportedKeyLengthLeavesTheObjectUnkeyed)
{
    // The array has 33 bytes so that even the longest refused length stays within it.
    const std::uint8_t key[33] = {};
    for (std::size_t length : {0, 8, 15, 17, 20, 31, 33}) {
        AesEncryptor aes(key, length);
        EXPECT_FALSE(aes.IsKeyed()) << length;
        std::uint8_t block[16];
        std::memset(block, 0xA5, sizeof block);
        aes.ProcessBlock(block);
        // An unkeyed object zeroes the block instead of leaving the 0xA5 input in place, so a
        // caller that forgets IsKeyed gets zeros and no error.
        EXPECT_EQ(toHex(block, 16), std::string(32, '0'));
    }
}

// The expected ciphertext is 64 bytes, four CFB segments. Plaintext and IV are shared by all three
// key lengths and are therefore kept outside the table.
struct CfbVector
{
    const char* name;
    const char* key;
    const char* cipher;
};

// NIST SP 800-38A F.3.13 to F.3.18: the encrypt vectors, and their decrypt counterparts read backwards.
const CfbVector kCfbVectors[] = {
    {"F.3.13/14 AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"F.3.15/16 AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"F.3.17/18 AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
};
const char* kCfbPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kCfbIv = "000102030405060708090a0b0c0d0e0f";

class Cfb128 : public test::PerImplementation
{};

TEST_P(Cfb128, NistVectorsByteByByte)
{
    const auto plain = hex(kCfbPlain);
    const auto iv = hex(kCfbIv);
    for (const auto& v : kCfbVectors) {
        SCOPED_TRACE(v.name);
        const auto key = hex(v.key);
        AesEncryptor aes(key.data(), key.size());
        // CFB uses the forward block cipher in both directions, so one AesEncryptor serves the
        // encryptor and the decryptor. Each of the two still needs its own start from the IV.
        CfbEncryptor enc(&aes, iv.data());
        CfbDecryptor dec(&aes, iv.data());
        std::vector<std::uint8_t> c, p;
        for (std::uint8_t b : plain)
            c.push_back(enc.ProcessByte(b));
        for (std::uint8_t b : c)
            p.push_back(dec.ProcessByte(b));
        EXPECT_EQ(toHex(c), v.cipher);
        EXPECT_EQ(toHex(p), kCfbPlain);
    }
}

TEST_P(Cfb128, SplitAnywhereEqualsOneCall)
{
    const auto plain = hex(kCfbPlain);
    const auto iv = hex(kCfbIv);
    for (const auto& v : kCfbVectors) {
        const auto key = hex(v.key);
        AesEncryptor aes(key.data(), key.size());
        // Both ends are included: a split at 0 or 64 makes one of the calls empty. A split at 21
        // ends the first call five bytes into the second segment, and the second call must carry
        // on from there.
        for (std::size_t split = 0; split <= plain.size(); ++split) {
            SCOPED_TRACE(testing::Message() << v.name << " split at " << split);
            // The object remembers where the previous call stopped, so each split needs a new one;
            // reusing it would continue the old key stream.
            CfbEncryptor enc(&aes, iv.data());
            std::vector<std::uint8_t> c(plain.size());
            enc.ProcessString(c.data(), plain.data(), split);
            enc.ProcessString(c.data() + split, plain.data() + split, plain.size() - split);
            EXPECT_EQ(toHex(c), v.cipher);

            CfbDecryptor dec(&aes, iv.data());
            dec.ProcessString(c.data(), split); // in place
            dec.ProcessString(c.data() + split, c.size() - split);
            EXPECT_EQ(toHex(c), kCfbPlain);
        }
    }
}

// The metadata areas the objects wrap: 384-byte user block areas, the 128-byte security area and the
// 64 bytes of a removable medium's key; plus lengths that end inside a segment.
TEST_P(Cfb128, OddLengthsRoundTripAndMatchOpenSsl)
{
    std::mt19937 rng(13);
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_cfb128(), EVP_aes_192_cfb128(), EVP_aes_256_cfb128()};
    for (std::size_t length : {1, 15, 17, 64, 100, 128, 383, 384}) {
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << length << " bytes, key " << 16 + 8 * k);
            const auto key = randomBytes(rng, 16 + 8 * static_cast<std::size_t>(k));
            const auto iv = randomBytes(rng, 16);
            const auto plain = randomBytes(rng, length);
            AesEncryptor aes(key.data(), key.size());
            CfbEncryptor enc(&aes, iv.data());
            std::vector<std::uint8_t> c(length);
            enc.ProcessString(c.data(), plain.data(), length);
            // The comparison has to come before the decryption, which overwrites the ciphertext in
            // the same buffer.
            EXPECT_EQ(toHex(c), toHex(openSsl(ciphers[k], key, iv.data(), plain, true)));
            CfbDecryptor dec(&aes, iv.data());
            dec.ProcessString(c.data(), length);
            EXPECT_EQ(toHex(c), toHex(plain));
        }
    }
}

ZXP_INSTANTIATE_PER_IMPLEMENTATION(Cfb128);

TEST(XorBytes, EveryLengthAndAlignment)
{
    std::mt19937 rng(14);
    // Only the target is shifted while the source stays at the start of its buffer, so the two
    // alignments differ for every offset but 0. The largest case ends at 7 + 40 = 47, inside the
    // 48 bytes.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; length <= 40; ++length) {
            auto dst = randomBytes(rng, 48);
            const auto src = randomBytes(rng, 48);
            auto expected = dst;
            for (std::size_t i = 0; i < length; ++i)
                expected[offset + i] ^= src[i];
            XorBytes(dst.data() + offset, src.data(), length);
            // Whole buffers are compared, so a write before the offset or past the length fails as
            // well.
            EXPECT_EQ(toHex(dst), toHex(expected)) << offset << "+" << length;
        }
    }
}

TEST(AesImplementationChoice, HardwareIsRefusedWithoutTheInstructions)
{
    // Selecting the hardware code must succeed exactly when the processor has the instructions;
    // the return value is the caller's only notice of a refusal.
    EXPECT_EQ(AesSelectImplementation(AesImplementation::Hardware), AesHardwareAvailable());
    // Automatic must succeed on every machine. It also replaces the choice made above, so tests
    // that run later do not inherit it.
    ASSERT_TRUE(AesSelectImplementation(AesImplementation::Automatic));
    // Without the instructions Automatic falls back to the constant-time code and not to the table
    // version, which has to be selected by name.
    EXPECT_EQ(AesActiveImplementation(),
              AesHardwareAvailable() ? AesImplementation::Hardware : AesImplementation::ConstantTime);
}

} // namespace
} // namespace zxp::disk
