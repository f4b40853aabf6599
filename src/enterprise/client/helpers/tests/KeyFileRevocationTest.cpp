// Revoking the user's key-file with the real token agent: the file is emptied only after the token
// was detached, never through a link, and the token is attached again in every case.
#include "enterprise/client/helpers/KeyFileRevocation.h"

#include "TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace zxp::enterprise {
namespace {

namespace fs = std::filesystem;
using zxpapi::testing::TestAgent;

// The option is looked up under HKEY_CURRENT_USER; the tests write it and later look for it to see
// whether revoking removed it.
constexpr std::u16string_view kAutoLoginKey = u"Software\\Zentrox\\Client\\Software";
constexpr std::u16string_view kAutoLoginOptions = u"wlcblb_opt";

std::vector<char> contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<std::vector<char>>(in);
}

void setAutoLogin()
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kAutoLoginKey, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(kAutoLoginOptions, 1), win::ERROR_SUCCESS);
}

// Only the presence of the value counts, not its number. A key that cannot be opened reads as not
// stored.
bool autoLoginStored()
{
    platform::RegistryKey key;
    return key.open(win::HKEY_CURRENT_USER, kAutoLoginKey, win::KEY_READ) == win::ERROR_SUCCESS &&
           key.readDword(kAutoLoginOptions).has_value();
}

// The second argument picks what comes back: 1 the key-file itself, 0 the directory holding it.
// Success is 1 for this call, while the token calls in these tests answer 0.
TEST(KeyFileRevocation, ThePathIsTheAgentsKeyFile)
{
    TestAgent agent;
    std::u16string path;
    ASSERT_EQ(GetTokenStorePath(path, 1), 1u);
    EXPECT_EQ(platform::toUtf8(path), agent.keyFilePath().string());
    ASSERT_EQ(GetTokenStorePath(path, 0), 1u);
    EXPECT_EQ(platform::toUtf8(path), agent.keyFilePath().parent_path().string());
}

TEST(KeyFileRevocation, EmptiesTheKeyFileBetweenDetachAndAttach)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(u"password 1");
    // The token has to be attached and found first, or the failing search after the revocation
    // would prove nothing.
    ASSERT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u);
    std::uint32_t found = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&found), 0u);
    ASSERT_EQ(found, serial);
    setAutoLogin();

    int revoked = 0;
    EXPECT_EQ(RevokeKeyFile(kRevokeStoredAuthentication, [&] { ++revoked; }), 0u);
    EXPECT_EQ(fs::file_size(agent.keyFilePath()), 0u);
    EXPECT_EQ(revoked, 1);
    EXPECT_FALSE(autoLoginStored());
    // The agent was asked to attach what is there now, and an empty file is no token.
    EXPECT_NE(Zxp_FindFirstToken(&found), 0u);

    // Without flag bit 0 the stored authentication stays.
    EXPECT_EQ(RevokeKeyFile(0, [&] { ++revoked; }), 0u);
    // The count is still the 1 of the first call, and revoking a file that is already empty
    // succeeds as well.
    EXPECT_EQ(revoked, 1);
}

TEST(KeyFileRevocation, AFailedDetachLeavesTheFileAndStillAttaches)
{
    TestAgent agent;
    agent.installKeyFile(u"password 1");
    ASSERT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u);
    setAutoLogin();
    // The bytes are compared and not just the size, so a file overwritten at the same length would
    // be noticed too.
    const auto before = contents(agent.keyFilePath());

    // Starts from the library's calls and replaces two of them: the path is still the real one,
    // the detach fails, and the attach is counted before it is passed on.
    KeyFileTokenCalls calls = KeyFileTokenCalls::library();
    int attached = 0;
    calls.detach = [] { return 0xC01C0001u; };
    calls.attach = [&] {
        ++attached;
        return Zxp_EnableKeyFileTokenA(nullptr);
    };
    int revoked = 0;
    // The detach's own code 0xC01C0001 does not come through; the caller sees 0xC00B0001, and
    // neither the callback nor the stored login is touched.
    EXPECT_EQ(RevokeKeyFile(
                  kRevokeStoredAuthentication, [&] { ++revoked; }, calls),
              0xC00B0001u);
    EXPECT_EQ(contents(agent.keyFilePath()), before);
    EXPECT_EQ(attached, 1);
    EXPECT_EQ(revoked, 0);
    EXPECT_TRUE(autoLoginStored());

    // No path: nothing is done at all.
    calls.defaultPath = [](char16_t*, std::uint32_t, std::uint32_t) { return 0xC01C0001u; };
    EXPECT_EQ(RevokeKeyFile(0, {}, calls), 0xC00B0001u);
    // Still the 1 from the call before: without a path the run ends ahead of the attach.
    EXPECT_EQ(attached, 1);
}

TEST(KeyFileRevocation, ALinkAtTheKeyFilesPathIsNotFollowed)
{
    TestAgent agent;
    agent.installKeyFile(u"password 1");
    const fs::path elsewhere = agent.keyFilePath().parent_path() / "elsewhere.dat";
    // The real key-file moves aside and a link takes its name, so following the link would empty a
    // file with content.
    fs::rename(agent.keyFilePath(), elsewhere);
    fs::create_symlink(elsewhere, agent.keyFilePath());
    const auto before = contents(elsewhere);
    // If the file were empty from the start, an emptied one could not be told from an untouched
    // one.
    ASSERT_FALSE(before.empty());

    int revoked = 0;
    EXPECT_EQ(RevokeKeyFile(kRevokeStoredAuthentication, [&] { ++revoked; }), 0xC00B0001u);
    EXPECT_EQ(contents(elsewhere), before);
    // The link is neither removed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(agent.keyFilePath()));
    EXPECT_EQ(revoked, 0);
}

} // namespace
} // namespace zxp::enterprise
