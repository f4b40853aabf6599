// New media blocks from a real logged-in key-file, read back by the reader's format code and by
// independent peers (Python's hashlib for PBKDF2, openssl for AES-256-CTR).
#include <cstring>

#include "base/ByteOrder.h"
#include "base/KeyCheck.h"
#include "media/optical/MediaBlockBuilder.h"
#include "media/optical/tests/OpticalFixture.h"
#include "platform/time/Time.h"

namespace zxp::optical {
namespace {

using testing::Bytes;
using testing::hex;

class MediaBlockBuilding : public testing::OpticalFixture
{
protected:
    // A failed build is recorded but does not stop the test; the caller then gets the block as far
    // as it was filled.
    BuiltMediaBlock build(bool access, std::string_view pw)
    {
        BuiltMediaBlock built;
        EXPECT_TRUE(BuildMediaBlock(serial, keyId, subId, access, pw, tokenName, built));
        return built;
    }
};

// Copies n raw bytes from offset at, so the tests check the stored layout itself and not just the
// struct's members. The range must lie within the block; it is not checked here.
Bytes field(const media::MediaBlock& b, std::size_t at, std::size_t n)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&b);
    return Bytes(p + at, p + at + n);
}

TEST_F(MediaBlockBuilding, FieldsSitAtTheirOffsetsWithAndWithoutPassword)
{
    for (const bool access : {false, true}) {
        SCOPED_TRACE(access);
        const BuiltMediaBlock built = build(access, access ? "pässword" : "");
        const media::MediaBlock& b = built.block;
        EXPECT_EQ(field(b, 0, 6), (Bytes{'Z', 'X', 'R', 'S', 1, 0}));
        // The two values differ only in bit 0x20, which is set when a password opens the disc.
        EXPECT_EQ(loadLe32(b.flags), access ? 0x32u : 0x12u);
        EXPECT_EQ(loadLe32(b.keyId), keyId);
        EXPECT_EQ(loadLe16(b.keySubId), subId);
        // The key name fills its 16 bytes completely, so the length is given instead of relying on
        // a terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.keyName), 16), "Disc key sixteen");
        EXPECT_EQ(field(b, 53, 1), Bytes{0});
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.tokenName)), tokenName.substr(0, 16));
        EXPECT_EQ(b.algorithm, 9) << "AES (the token library's 3) as stored";
        EXPECT_EQ(field(b, 192, 60), Bytes(60, 0));
        EXPECT_NE(field(b, 252, 32), Bytes(32, 0)) << "salt is random even without access";
        // Without access the password copy must be all zero; with access it must not be.
        EXPECT_EQ(field(b, 128, 32) == Bytes(32, 0), !access);
        // The file IV: the seed, then its first 12 bytes again.
        ASSERT_EQ(built.fileIv.size(), 32u);
        // The block stores just the 20-byte seed and a reader rebuilds the rest: byte 20 equals
        // byte 0, and byte 31 equals byte 11.
        EXPECT_EQ(Bytes(built.fileIv.data(), built.fileIv.data() + 20), field(b, 10, 20));
        EXPECT_EQ(Bytes(built.fileIv.data() + 20, built.fileIv.data() + 32), field(b, 10, 12));
        // The key check decrypts to the constant under the data key, as every reader checks it.
        std::uint8_t check[8];
        // TransformBody works in place, so it gets a copy and the block stays as built.
        std::memcpy(check, b.keyCheck, 8);
        ASSERT_TRUE(media::TransformBody(built.dataKey.data(), b, 0, check, 8));
        EXPECT_EQ(Bytes(check, check + 8), Bytes(kKeyCheckConstant.begin(), kKeyCheckConstant.end()));
        // The token copy unwraps with the user's key.
        Bytes unwrapped = field(b, 96, 32);
        // Encrypting the wrapped key once more gives the plain key, because the cipher only
        // combines the data with a key stream. It needs the key-file that SetUp logged in.
        ASSERT_EQ(Zxp_Encrypt(serial, keyId, subId, b.tokenIv, 0, unwrapped.data(), 32, unwrapped.data(), 32), 0u);
        EXPECT_EQ(unwrapped, Bytes(built.dataKey.data(), built.dataKey.data() + 32));
        // The creation time is UTC.
        win::SYSTEMTIME now{};
        win::GetSystemTime(&now);
        EXPECT_EQ(loadLe16(b.creationTime), now.wYear);
        EXPECT_NEAR(loadLe16(b.creationTime + 8), now.wHour, 1);
    }
}

TEST_F(MediaBlockBuilding, PasswordCopyOpensInTheReaderAndWithIndependentPeers)
{
    const std::string pw = "pässword";
    const BuiltMediaBlock built = build(true, pw);
    SecureBuffer key;
    ASSERT_TRUE(media::UnlockMediaBlock(built.block, pw, key));
    EXPECT_EQ(Bytes(key.data(), key.data() + 32), Bytes(built.dataKey.data(), built.dataKey.data() + 32));
    SecureBuffer none;
    // A wrong password must be reported as a failure, not yield a wrong key.
    EXPECT_FALSE(media::UnlockMediaBlock(built.block, "password", none));

    // PBKDF2-HMAC-SHA1 over the password's SHA-1, 1500 rounds, by Python; AES-256-CTR by openssl.
    const std::string py = "python3 -c \"import hashlib,sys; pw='" + pw +
                           "'.encode(); print(hashlib.pbkdf2_hmac('sha1', hashlib.sha1(pw).digest(), bytes.fromhex('" +
                           hex(built.block.salt, 32) + "'), 1500, 32).hex())\"";
    // Python ends its output with a newline, which must not get into the openssl command. The 64
    // hex digits are the 32-byte key; without python3 the text is empty and the size check stops
    // the test.
    std::string passwordKey = testing::shell(py);
    while (!passwordKey.empty() && passwordKey.back() == '\n')
        passwordKey.pop_back();
    ASSERT_EQ(passwordKey.size(), 64u);
    const auto dir = std::filesystem::path(agent.env().root()) / "wrap";
    std::filesystem::create_directories(dir);
    // Offset 128 holds the data key as wrapped under the password, so openssl needs only the
    // derived key and the password IV to recover it.
    testing::writeAll(dir / "wrapped", field(built.block, 128, 32));
    int status = -1;
    testing::shell("openssl enc -d -aes-256-ctr -nosalt -K " + passwordKey + " -iv " + hex(built.block.passwordIv, 16) +
                       " -in " + (dir / "wrapped").string() + " -out " + (dir / "plain").string(),
                   &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(testing::readAll(dir / "plain"), Bytes(built.dataKey.data(), built.dataKey.data() + 32));
}

TEST_F(MediaBlockBuilding, EveryDiscGetsItsOwnSecretsAndAMissingKeyOrPasswordGivesNoBlock)
{
    // Both builds get the same password and key, so any difference must come from fresh random
    // values. The fields compared are the IV seed at 10, the salt and the 32 bytes after it at
    // 252, and the wrapped key at 128.
    const BuiltMediaBlock a = build(true, "same");
    const BuiltMediaBlock b = build(true, "same");
    EXPECT_NE(Bytes(a.dataKey.data(), a.dataKey.data() + 32), Bytes(b.dataKey.data(), b.dataKey.data() + 32));
    EXPECT_NE(field(a.block, 10, 20), field(b.block, 10, 20));
    EXPECT_NE(field(a.block, 252, 64), field(b.block, 252, 64));
    EXPECT_NE(field(a.block, 128, 32), field(b.block, 128, 32));

    BuiltMediaBlock none;
    // The key-file holds a single key, so the next id does not exist.
    EXPECT_FALSE(BuildMediaBlock(serial, keyId + 1, subId, false, "", tokenName, none));
    // One object goes through the three failures, and its data key must still be empty after each,
    // so that a caller cannot carry on with a half-made block.
    EXPECT_TRUE(none.dataKey.empty());
    // Password access with no password would make a disc that no password opens.
    EXPECT_FALSE(BuildMediaBlock(serial, keyId, subId, true, "", tokenName, none));
    EXPECT_TRUE(none.dataKey.empty());
    // This comes last because the earlier refusals are to be tested with the channel open.
    // TearDown shuts it down a second time.
    enterprise::CryptCoreShutdown();
    EXPECT_FALSE(BuildMediaBlock(serial, keyId, subId, false, "", tokenName, none));
    EXPECT_TRUE(none.dataKey.empty());
}

} // namespace
} // namespace zxp::optical
