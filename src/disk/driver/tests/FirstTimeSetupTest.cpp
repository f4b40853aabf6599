// The default pre-boot user of a first set-up: its block opens, by OpenSSL alone, with the digest the
// builder reports, and carries the key-block key and the fields the pre-boot loader reads.
#include "disk/driver/FirstTimeSetup.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "disk/driver/tests/UserStoreFixture.h"

namespace zxp::fde {
namespace {

using test::Block;
namespace ub = userblock;

// Fixed inputs shared by the tests. No two bytes within the key or within the secret are equal, so
// a copy that is shifted or cut short fails a memcmp instead of passing by chance.
class FirstTimeSetup : public ::testing::Test
{
protected:
    // The random generator sits in the state the whole driver shares, so its key schedule is
    // allocated once, before the first test runs, and not per test.
    static void SetUpTestSuite() { ASSERT_TRUE(ZxpFdeState().random.allocateKeySchedule()); }

    FirstTimeSetup()
    {
        for (std::size_t i = 0; i < 32; ++i)
            key[i] = static_cast<std::uint8_t>(0xC0 + i);
        // The cast keeps the low byte: index 14 gives 0xFF, index 15 gives 0x110 and so 0x10.
        for (std::size_t i = 0; i < 20; ++i)
            secret[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    }
    // Copies the 512 bytes out because the pool buffer is released on return. A failed build is
    // only a non-fatal failure here and gives an empty Block, so callers must assert the size
    // before they read from it.
    Block build(const DefaultUserRequest& request, std::uint8_t* digestOut)
    {
        kernel::PoolBuffer sealed;
        EXPECT_EQ(BuildDefaultUserBlock(request, sealed, digestOut), kernel::STATUS_SUCCESS);
        return sealed ? Block(sealed.data(), sealed.data() + 512) : Block{};
    }

    std::uint8_t key[32]{};
    std::uint8_t secret[20]{};
};

// Each block is opened twice: by the reference code, to look at the fields, and then by the
// driver's own OpenUserBlock.
TEST_F(FirstTimeSetup, TheDefaultUserOpensWithItsPasswordAndHoldsTheKeyBlockKey)
{
    struct Case
    {
        const char* name;
        const char* expectedName;
        bool gpt;
    };
    // The rows change two things at once: an empty name must become "admin" and a given one must
    // be kept, and the partition style must show in byte 13.
    for (const Case& c : {Case{"", "admin", false}, Case{"helpdesk", "helpdesk", true}}) {
        SCOPED_TRACE(c.expectedName);
        const auto name = test::nameOf(c.name);
        const test::Digest password = test::digestOf("first password");
        DefaultUserRequest request;
        // The request holds bare pointers, so the name, the password digest and the key have to
        // live until the build returns.
        request.name20 = name.data();
        request.digest20 = password.data();
        request.failureLimit = 5;
        request.gpt = c.gpt;
        request.keyBlockKey32 = key;
        std::uint8_t digest[20];
        const Block stored = build(request, digest);
        ASSERT_EQ(stored.size(), 512u);
        // Without the deployment flag the reported digest is simply the one passed in.
        EXPECT_EQ(std::memcmp(digest, password.data(), 20), 0);
        // The checksum is taken over the stored, encrypted form, so it can be verified without a
        // password.
        EXPECT_TRUE(disk::ZxpBlockCrc32Valid(stored.data()));
        EXPECT_NE(std::memcmp(stored.data() + ub::kDiskKey, key, 32), 0); // never in clear

        const Block plain = test::referenceOpen(stored, password.data());
        EXPECT_EQ(zxp::loadLe32(plain.data() + ub::kCheckValue), ub::kCheckValueWord);
        EXPECT_EQ(std::memcmp(plain.data() + ub::kDiskKey, key, 32), 0);
        EXPECT_EQ(zxp::loadLe32(plain.data()), ub::kMagic);
        EXPECT_EQ(zxp::loadLe16(plain.data() + 4), 512);
        EXPECT_EQ(zxp::loadLe32(plain.data() + 6), 1u);
        EXPECT_EQ(plain[12], 2);
        EXPECT_EQ(plain[13], c.gpt ? 1 : 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(plain.data() + ub::kName), c.expectedName);
        EXPECT_EQ(zxp::loadLe32(plain.data() + ub::kFlags), 0xF0u);
        EXPECT_EQ(plain[ub::kCompanionSlot], 255);
        EXPECT_EQ(plain[152], 255);
        EXPECT_EQ(plain[155], 255);
        // The failure limit of 5 from the request is expected at three offsets. Bytes 152 and 155,
        // on either side of the first two, stay 255.
        for (std::size_t at : {std::size_t{153}, std::size_t{154}, std::size_t{507}})
            EXPECT_EQ(plain[at], 5) << at;
        EXPECT_EQ(zxp::loadLe32(plain.data() + 148), 0x80000000u);
        EXPECT_EQ(zxp::loadLe32(plain.data() + 156), 0x80000000u);
        // The identity is random, so only its fixed part can be compared: the high half of byte 6
        // is 4 in a version 4 UUID.
        EXPECT_EQ(plain[ub::kIdentity + 6] & 0xF0, 0x40);

        kernel::PoolBuffer opened;
        EXPECT_EQ(OpenUserBlock(stored.data(), password.data(), opened), kernel::STATUS_SUCCESS);
    }
}

// With the deployment flag the block is sealed under the SHA-1 of the 20-byte machine secret, and
// the builder must report that digest to its caller.
TEST_F(FirstTimeSetup, ADeploymentUserOpensWithTheMachineSecretsDigest)
{
    const auto name = test::nameOf("");
    const test::Digest password = test::digestOf("ignored");
    DefaultUserRequest request;
    request.name20 = name.data();
    // A usable password digest is passed all the same: a builder that took it would fail the
    // comparison with the secret's digest below.
    request.digest20 = password.data();
    request.setupFlags = kSetupDeploymentUser;
    request.keyBlockKey32 = key;
    request.machineSecret20 = secret;
    std::uint8_t digest[20];
    const Block stored = build(request, digest);
    ASSERT_EQ(stored.size(), 512u);
    test::Digest expected{};
    SHA1(secret, 20, expected.data());
    EXPECT_EQ(std::memcmp(digest, expected.data(), 20), 0);
    // Iteration count and type are read from the stored bytes, not the opened ones: both lie in
    // clear.
    EXPECT_EQ(zxp::loadLe16(stored.data() + ub::kIterations), 1234);
    EXPECT_EQ(zxp::loadLe32(stored.data() + ub::kType), 7u);
    const Block plain = test::referenceOpen(stored, expected.data());
    EXPECT_EQ(std::memcmp(plain.data() + ub::kDiskKey, key, 32), 0);

    // The same request without a secret has no digest to seal under, so it must be refused and
    // leave the output buffer empty.
    request.machineSecret20 = nullptr;
    kernel::PoolBuffer sealed;
    EXPECT_EQ(BuildDefaultUserBlock(request, sealed, digest), kernel::STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(sealed);
}

TEST_F(FirstTimeSetup, KeyBlocksWrapTheDiskKeyAnewEachTime)
{
    std::uint8_t diskKey[64];
    for (std::size_t i = 0; i < 64; ++i)
        diskKey[i] = static_cast<std::uint8_t>(i * 3 + 7);
    std::uint8_t identity[16];
    ASSERT_TRUE(NewUuid(identity));
    std::uint8_t a[512];
    std::uint8_t b[512];
    ASSERT_EQ(BuildKeyBlock(6, identity, key, diskKey, a), kernel::STATUS_SUCCESS);
    ASSERT_EQ(BuildKeyBlock(6, identity, key, diskKey, b), kernel::STATUS_SUCCESS);
    // Key, identity and disk key are the same for both blocks, so the 128 encrypted bytes can
    // differ only through a fresh initialisation vector. The identity follows directly at 79 + 128
    // = 207, in clear.
    EXPECT_NE(std::memcmp(a + 79, b + 79, 128), 0);
    EXPECT_EQ(std::memcmp(a + 207, identity, 16), 0);
    EXPECT_EQ(a[9], 6);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(a));

    // OpenSSL alone finds the key and the check value in the encrypted area.
    std::uint8_t plain[128];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // CFB works as a stream: 128 bytes in give 128 bytes out with no padding, so no final call is
    // needed. The vector is the 16 bytes at offset 47.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, a + 47);
    EVP_DecryptUpdate(ctx, plain, &n, a + 79, 128);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::memcmp(plain, diskKey, 64), 0);
    // 150 is an offset in the block; less the 79 where the encrypted area starts, it is byte 71 of
    // the plaintext, behind the 64-byte disk key.
    EXPECT_EQ(std::memcmp(plain + 150 - 79, keyblock::kCheckValue, 16), 0);

    std::uint8_t opened[64] = {};
    EXPECT_EQ(OpenKeyBlock(b, key, opened), kernel::STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(opened, diskKey, 64), 0);
    std::uint8_t wrongKey[32] = {};
    std::uint8_t untouched[64] = {};
    EXPECT_EQ(OpenKeyBlock(b, wrongKey, untouched), kernel::STATUS_UNSUCCESSFUL);
    // A failed open must not hand wrongly decrypted bytes to the caller, so the buffer still holds
    // its zeros.
    EXPECT_EQ(std::memcmp(untouched, std::array<std::uint8_t, 64>{}.data(), 64), 0);
    // Byte 100 is byte 21 of the encrypted area. In CFB the change reaches plaintext byte 21 and
    // bytes 32 to 47, but not the check value at 71, so the refusal has to come from another check
    // than that value.
    b[100] ^= 1;
    EXPECT_EQ(OpenKeyBlock(b, key, opened), kernel::STATUS_UNSUCCESSFUL);
}

} // namespace
} // namespace zxp::fde
