/*
 * Tests the cryptographic building blocks of the pre-boot core: the built-in known-answer run, the
 * XTS sector cipher and AES in CFB mode with 128-bit feedback. The known answers check themselves
 * and report through a callback. The sector cipher is compared with OpenSSL on the same key, unit
 * number and data. The CFB tests need no second implementation: they encrypt once and require that
 * decryption in two pieces gives the plain text back, which depends on the register and position
 * carried from call to call.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "disk/preboot/core/KnownAnswers.h"
#include "disk/preboot/core/Primitives.h"
#include "formats/disk/SectorCipher.h"

namespace zxp::boot {
namespace {

TEST(KnownAnswers, EveryCheckPasses)
{
    // The callback has no captures, so it converts to a plain function pointer; the vector for the
    // failed names travels through the context pointer instead.
    std::vector<std::string> failed;
    const KnownAnswerReport report = RunKnownAnswers(
        [](void* context, const char* name, bool passed) {
            if (!passed)
                static_cast<std::vector<std::string>*>(context)->push_back(name);
        },
        &failed);
    EXPECT_EQ(report.total, 9);
    EXPECT_EQ(report.passed, report.total);
    // The message is only evaluated when the expectation fails, that is when the vector has an
    // element, so front() is never called on an empty one.
    EXPECT_TRUE(failed.empty()) << failed.front();
}

// Encrypts one data unit with OpenSSL as the reference. The 32 key bytes are two AES-128 keys,
// first the data key, then the tweak key.
std::vector<std::uint8_t> opensslXts(const std::uint8_t* key32, std::uint64_t unit, const std::vector<std::uint8_t>& in)
{
    std::uint8_t iv[16] = {};
    // The tweak is the unit number as 16 bytes, little-endian, with the upper eight left zero.
    // Unit 0x123456789AB gives AB 89 67 45 23 01 00 and so on.
    for (int i = 0; i < 8; ++i)
        iv[i] = static_cast<std::uint8_t>(unit >> (8 * i));
    std::vector<std::uint8_t> out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, key32, iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The vectors above were taken from OpenSSL once; this checks the sector cipher against it live,
// for units whose tweak uses the high word.
TEST(KnownAnswers, XtsMatchesOpenSslAcrossTheHighWord)
{
    // The pattern makes the two halves differ: byte 0 is A5, byte 16 is 75. Swapped data and tweak
    // keys would therefore show up as a mismatch.
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 29));
    disk::AesKeySchedule data, tweak;
    // The halves go in the same order that OpenSSL expects, data key first. The tweak is encrypted
    // in XTS, so its schedule is an encryption schedule as well.
    disk::AesExpandEncryptKey(key, &data);
    disk::AesExpandEncryptKey(key + 16, &tweak);
    std::vector<std::uint8_t> plain(512);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i ^ 0x3C);
    // 0xFFFFFFFF is the last unit that fits in 32 bits and 0x100000000 the first that does not. A
    // tweak cut to its low word would make the latter equal to unit 0.
    for (std::uint64_t unit : {0ull, 1ull, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABull}) {
        std::vector<std::uint8_t> ours(512);
        ASSERT_EQ(disk::XtsAesTransformUnit(disk::kXtsEncrypt, unit, 512, plain.data(), ours.data(), &data, &tweak), 0);
        EXPECT_EQ(ours, opensslXts(key, unit, plain)) << "unit " << unit;
    }
}

TEST(AesCfb128, AnySplitEqualsOneCallInBothDirections)
{
    // Byte 17 is not zero, so the 32-byte key is more than the 16-byte key followed by zeros.
    const std::uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    const std::uint8_t iv[16] = {0xF0, 0xE1};
    // 97 bytes are six blocks and one byte, so the data ends inside a block.
    std::vector<std::uint8_t> plain(97);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 3);
    for (std::size_t keyLength : {16u, 32u}) {
        disk::AesEncryptor cipher(key, keyLength);
        std::vector<std::uint8_t> whole(plain.size());
        std::uint8_t reg[16];
        std::copy(iv, iv + 16, reg);
        std::uint32_t position = 0;
        ASSERT_TRUE(AesCfb128(plain.data(), whole.data(), whole.size(), cipher, reg, &position, CfbDirection::Encrypt));
        // The splits cover an empty first piece, both sides of a block boundary, the middle of a
        // block and a last piece of one byte.
        for (std::size_t split : {0u, 1u, 15u, 16u, 17u, 50u, 96u}) {
            std::vector<std::uint8_t> back(plain.size());
            // The previous calls changed the register and position; each round must start again
            // from the IV and 0, or it would decrypt with a leftover key stream.
            std::copy(iv, iv + 16, reg);
            position = 0;
            ASSERT_TRUE(AesCfb128(whole.data(), back.data(), split, cipher, reg, &position, CfbDirection::Decrypt));
            // The position is the offset within the current block and wraps at 16: after 50 bytes,
            // three full blocks, it is 2.
            EXPECT_EQ(position, split % 16);
            // In place for the second piece.
            std::copy(whole.begin() + static_cast<long>(split), whole.end(), back.begin() + static_cast<long>(split));
            // Register and position are deliberately not reset here, as the second piece continues
            // where the first stopped. In CFB decryption the ciphertext is the feedback, so
            // working in place needs each byte saved before it is overwritten.
            ASSERT_TRUE(AesCfb128(back.data() + split, back.data() + split, back.size() - split, cipher, reg, &position,
                                  CfbDirection::Decrypt));
            EXPECT_EQ(back, plain) << "key " << keyLength << " split " << split;
        }
    }
}

TEST(AesCfb128, RefusesAnUnkeyedCipherOrAPositionOutOfRange)
{
    const std::uint8_t key[20] = {};
    // 20 bytes is no AES key length, so this object exists but has no usable key.
    disk::AesEncryptor unkeyed(key, sizeof key);
    disk::AesEncryptor keyed(key, 16);
    std::uint8_t reg[16] = {}, byte = 7, out = 0;
    std::uint32_t position = 0;
    EXPECT_FALSE(AesCfb128(&byte, &out, 1, unkeyed, reg, &position, CfbDirection::Encrypt));
    // Valid positions are 0 to 15. A refused call must leave both the output and the position as
    // they were.
    position = 16;
    EXPECT_FALSE(AesCfb128(&byte, &out, 1, keyed, reg, &position, CfbDirection::Encrypt));
    EXPECT_EQ(out, 0);
    EXPECT_EQ(position, 16u);
}

} // namespace
} // namespace zxp::boot
