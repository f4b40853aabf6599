// New drive blocks from a real logged-in token, through the real filter and crypto core.
#include "media/drive-detector/core/DriveBlockBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/ByteOrder.h"
#include "base/KeyCheck.h"
#include "base/codes/DetectorCodes.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/tests/DetectorServers.h"

namespace zxp::rdd {
namespace {

namespace off = folderfilter::blockoff;
using Bytes = std::vector<std::uint8_t>;

// Holds everything a block is built from: a token with one key, the crypto core for random bytes
// and the folder filter. The members outlive TearDown, so both devices are still served while the
// connections to them are closed.
class DriveBlocks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Records the ids given to the new key, so that the tests can look for them in the blocks.
        // Key number 1 in the calls is slots[0] here.
        serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes,
                                                zxpapi::keyfile::toName(u"A drive key name longer"), 0));
            keyId = body.slots[0].keyId;
            subId = body.slots[0].keySubId;
        });
        // The server has to be listening before the core starts. The filter's server is already
        // up, because that member starts it in its constructor.
        crypt = testing::serveCryptCore();
        ASSERT_EQ(StartCryptoCore(false), 0u);
        ASSERT_TRUE(OpenFolderFilterDevice());
        ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
        // Room for 16 characters and the closing zero.
        char name[17]{};
        ASSERT_EQ(Zxp_GetTokenNameA(serial, name, sizeof name), 0u);
        tokenName = name;
    }
    // The logout result is ignored because a test may already have logged the token out.
    void TearDown() override
    {
        (void)Zxp_Logout(serial);
        CloseFolderFilterDevice();
        StopCryptoCore();
    }

    // Encrypts a copy in place with the token's own key from offset 0. It gives the tests an
    // expected value that doesn't come from the block builder.
    Bytes encrypted(const Bytes& plain, const std::uint8_t* iv)
    {
        Bytes out = plain;
        EXPECT_EQ(Zxp_Encrypt(serial, keyId, subId, iv, 0, out.data(), static_cast<std::uint32_t>(out.size()),
                              out.data(), static_cast<std::uint32_t>(out.size())),
                  0u);
        return out;
    }

    Bytes field(const DriveBlock& b, std::size_t at, std::size_t n)
    {
        return Bytes(b.begin() + at, b.begin() + at + n);
    }

    zxpapi::testing::TestAgent agent;
    const std::u16string password = u"drive password";
    std::uint32_t serial = 0;
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    std::string tokenName;
    std::unique_ptr<devicelink::DeviceServer> crypt;
    testing::ServedFilter filter;
};

// Checks the fields that both kinds of block share. The key name is longer than its field, so just
// the first 16 characters may appear, while the token name is read up to its closing zero.
void expectHead(const DriveBlock& b, std::uint32_t keyId, std::uint16_t subId, const std::string& tokenName)
{
    EXPECT_EQ(loadLe32(b.data() + off::keyId), keyId);
    EXPECT_EQ(loadLe16(b.data() + off::subId), subId);
    EXPECT_EQ(b[off::algorithm], 3) << "AES";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + off::keyName), 16), "A drive key name");
    EXPECT_EQ(b[27], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + off::tokenName)), tokenName.substr(0, 16));
    EXPECT_EQ(b[44], 0);
    EXPECT_GE(loadLe16(b.data() + off::time), 2024) << "the UTC year";
    // Everything from the reserved area to the end must be zero, so no leftover memory gets into a
    // block.
    EXPECT_TRUE(std::all_of(b.begin() + off::reserved, b.end(), [](std::uint8_t c) { return c == 0; }));
}

TEST_F(DriveBlocks, FileModeBlockWrapsAFreshKeyAndProvesTheTokenKey)
{
    DriveBlock b{};
    ASSERT_EQ(BuildFileModeBlock(serial, 1, b), 0u);
    // The first word tells the kinds apart: 0x10 for file mode, 0 for full disk.
    EXPECT_EQ(loadLe32(b.data()), 0x10u);
    expectHead(b, keyId, subId, tokenName);
    const Bytes constant(kKeyCheckConstant.begin(), kKeyCheckConstant.end());
    // The check value is a known constant encrypted under the token's key with the block's own IV.
    // Whoever holds the key can repeat this and compare, without the key being stored.
    EXPECT_EQ(field(b, off::keyCheck, 8), encrypted(constant, b.data() + off::checkIv));
    // The drive key is stored wrapped: unwrapping gives 32 bytes that are not the stored ones.
    const Bytes wrapped = field(b, off::wrappedKey, 32);
    EXPECT_NE(encrypted(wrapped, b.data() + off::wrapIv), wrapped);

    // Same token and slot again: a repeated wrapped key or check IV would mean that the random
    // bytes were not fresh.
    DriveBlock other{};
    ASSERT_EQ(BuildFileModeBlock(serial, 1, other), 0u);
    EXPECT_NE(field(other, off::wrappedKey, 32), wrapped) << "every drive gets its own key";
    EXPECT_NE(field(other, off::checkIv, 20), field(b, off::checkIv, 20));

    EXPECT_TRUE(CheckDriveKey(b, 1));
    EXPECT_EQ(b[off::keySlot], 1);
    // Flipping a single bit of the stored check is enough for the key to be refused.
    b[off::keyCheck] ^= 1;
    EXPECT_FALSE(CheckDriveKey(b, 1)) << "a block whose check does not prove the key";
}

TEST_F(DriveBlocks, FullDiskBlockEncryptsTheKeyCheckAndLeavesTheFileModeFieldsEmpty)
{
    DriveBlock b{};
    ASSERT_EQ(BuildFullDiskBlock(serial, 1, b), 0u);
    EXPECT_EQ(loadLe32(b.data()), 0u);
    expectHead(b, keyId, subId, tokenName);
    const Bytes constant(kKeyCheckConstant.begin(), kKeyCheckConstant.end());
    EXPECT_EQ(field(b, off::keyCheck, 8), encrypted(constant, b.data() + off::checkIv));
    // No drive key is wrapped in this mode, so the 64 bytes from that field on stay zero. The
    // block can still be checked, since it carries the key check.
    EXPECT_EQ(field(b, off::wrappedKey, 64), Bytes(64, 0));
    EXPECT_TRUE(CheckDriveKey(b, 1));
}

TEST_F(DriveBlocks, FailuresNameWhatWasMissing)
{
    DriveBlock b{};
    // A recognisable fill makes a partial write by a failed build visible.
    b.fill(0xAA);
    EXPECT_EQ(BuildFileModeBlock(serial, 9, b), codes::detector::KeyInfoUnreadable) << "an empty slot";
    EXPECT_EQ(b[0], 0xAA) << "the caller's block is untouched";
    EXPECT_EQ(BuildFullDiskBlock(serial + 1, 1, b), codes::detector::KeyInfoUnreadable) << "no such token";
    // The slot and the token are valid here, so the missing random source is the one thing that
    // can fail.
    StopCryptoCore();
    EXPECT_EQ(BuildFileModeBlock(serial, 1, b), codes::detector::RandomFailed);
    // The core is started again so that the next failure comes from the logout alone.
    ASSERT_EQ(StartCryptoCore(false), 0u);
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    EXPECT_NE(BuildFileModeBlock(serial, 1, b), 0u) << "a logged-out token encrypts nothing";
    EXPECT_FALSE(CheckDriveKey(b, 1));
}

} // namespace
} // namespace zxp::rdd
