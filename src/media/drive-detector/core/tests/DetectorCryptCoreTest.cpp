/*
 * Drives the crypto-core client functions through an engine served inside the test process and
 * compares their digests with OpenSSL's SHA-1. The session belongs to the whole process, so order
 * matters: a server has to be listening, then StartCryptoCore succeeds, and only then do digests
 * and random bytes work. Tests that need the engine hold their own server in a local variable, and
 * the fixture stops the core after the body. The FIPS test needs no engine, because it only reads
 * a registry value.
 */
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/RoamPasswords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "base/codes/CryptCoreCodes.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

// Reference digest made without the code under test. The length is passed explicitly, so the hash
// covers exactly text.size() bytes and an empty view is valid input.
std::array<std::uint8_t, 20> sha1(std::string_view text)
{
    std::array<std::uint8_t, 20> d{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    return d;
}

class DetectorCryptCore : public ::testing::Test
{
protected:
    // Runs after the test body has returned, so a server held in a local there is already gone. It
    // also runs when an ASSERT ends the body early or when the core was never started.
    void TearDown() override { StopCryptoCore(); }
    zxp::testing::ScopedTestEnvironment env;
};

TEST_F(DetectorCryptCore, MissingDeviceAndUnstartedCoreAreTheirOwnCodes)
{
    // Nothing is listening yet, so the start itself fails. The NoSession answers that follow show
    // that a failed start leaves no half-open session behind.
    EXPECT_EQ(StartCryptoCore(false), codes::cryptcore::RequestFailed);
    std::uint64_t context = 0;
    EXPECT_EQ(OpenRandomContext(context), codes::cryptcore::NoSession);
    EXPECT_EQ(OpenHashContext(context), codes::cryptcore::NoSession);
    EXPECT_EQ(CloseContext(context), codes::cryptcore::NoSession);
    std::array<std::uint8_t, 8> b{};
    EXPECT_EQ(GetRandomBytes(b), codes::cryptcore::NoSession);

    auto server = testing::serveCryptCore();
    ASSERT_EQ(StartCryptoCore(false), 0u);
    EXPECT_EQ(GetRandomBytes(b), 0u);
    EXPECT_EQ(StopCryptoCore(), 0u);
    EXPECT_EQ(GetRandomBytes(b), codes::cryptcore::NoSession) << "stopped means not started";
    EXPECT_EQ(StopCryptoCore(), 0u) << "a second stop is harmless";
}

// The digest is what the drive and the reader know a password by: it must be the standard SHA-1 of
// the narrow bytes, the empty password included (a data request of length 0 before the final one).
TEST_F(DetectorCryptCore, PasswordDigestIsSha1OfTheNarrowBytes)
{
    auto server = testing::serveCryptCore();
    ASSERT_EQ(StartCryptoCore(false), 0u);
    // The lengths are 0, 3, 9 and 5000 bytes. The last spans many 64-byte SHA-1 blocks, and the
    // third holds a two-byte UTF-8 letter that must be hashed as it stands.
    for (const std::string& text : std::vector<std::string>{"", "abc", "p\xC3\xA4sswort", std::string(5000, 'x')}) {
        SecureBuffer digest;
        ASSERT_EQ(PasswordDigest(text, digest), 0u) << text.size();
        const auto want = sha1(text);
        ASSERT_EQ(digest.size(), 20u);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), digest.data())) << text.size();
    }
}

// A typed password (UTF-16, as the entry holds it) is known by the SHA-1 of its UTF-8 bytes, the
// form the portable reader hashes on another machine; broken UTF-16 is refused, not guessed.
TEST_F(DetectorCryptCore, TypedPasswordDigestIsSha1OfItsUtf8)
{
    auto server = testing::serveCryptCore();
    ASSERT_EQ(StartCryptoCore(false), 0u);
    // The pairs cover UTF-8 lengths of one to four bytes. The last one starts with a surrogate
    // pair: three UTF-16 units, or 6 bytes, become 5 bytes of UTF-8.
    const struct
    {
        std::u16string typed;
        std::string utf8;
    } cases[] = {{u"", ""},
                 {u"abc", "abc"},
                 {u"p\u00e4ss\u20ac", "p\xC3\xA4ss\xE2\x82\xAC"},
                 {u"\U0001F511k", "\xF0\x9F\x94\x91k"}};
    for (const auto& c : cases) {
        // The buffer counts bytes while the string counts 16-bit units, hence the factor of two.
        const SecureBuffer typed(c.typed.data(), c.typed.size() * 2);
        SecureBuffer digest;
        ASSERT_EQ(RoamPasswordDigest(typed, digest), 0u);
        const auto want = sha1(c.utf8);
        ASSERT_EQ(digest.size(), 20u);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), digest.data())) << c.utf8;
    }
    // A high surrogate followed by "b" instead of a low surrogate. The literal is split because
    // "b" is a hex digit and would otherwise be read as part of the escape.
    const std::u16string lone = u"a\xD800"
                                u"b";
    SecureBuffer digest;
    EXPECT_EQ(RoamPasswordDigest(SecureBuffer(lone.data(), lone.size() * 2), digest), 0xC02B1005u);
}

TEST_F(DetectorCryptCore, RandomBytesFillTheWholeBufferAndDiffer)
{
    auto server = testing::serveCryptCore();
    ASSERT_EQ(StartCryptoCore(false), 0u);
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_EQ(GetRandomBytes(a), 0u);
    ASSERT_EQ(GetRandomBytes(b), 0u);
    EXPECT_NE(a, b);
    // Two buffers also differ when just one of them was written, so this rules out an all-zero
    // first buffer. Single zero bytes are legitimate random output.
    EXPECT_NE(std::count(a.begin(), a.end(), 0), 32);
}

TEST_F(DetectorCryptCore, ForceFipsComesFromTheMachineSetting)
{
    EXPECT_FALSE(readForceFips()) << "missing key";
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\services\\ZXPCRYPT\\parameters"),
              win::ERROR_SUCCESS);
    EXPECT_FALSE(readForceFips()) << "missing value";
    // Writing 2 rather than 1 shows that a nonzero value turns the setting on, not just the value
    // 1.
    ASSERT_EQ(key.writeDword(u"ForceFIPS", 2), win::ERROR_SUCCESS);
    EXPECT_TRUE(readForceFips());
    ASSERT_EQ(key.writeDword(u"ForceFIPS", 0), win::ERROR_SUCCESS);
    EXPECT_FALSE(readForceFips());
}

} // namespace
} // namespace zxp::rdd
