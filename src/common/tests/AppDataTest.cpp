/*
 * Tests how a user token becomes a SID and how the common application data folder is placed,
 * created and protected. The folder tests set up a ScopedTestEnvironment first and take their
 * directories from it. The expected place and mode depend on whether the tests run as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/AppData.h"
#include "testing/TestEnvironment.h"

namespace zxp::common {
namespace {

namespace fs = std::filesystem;

TEST(AppData, SidBlockNamesTheTokensUser)
{
    const UserToken token{1234, true};
    void* sid = nullptr;
    ASSERT_TRUE(CopyTokenUserSid(&token, &sid));
    // The last four bytes are the user id, 1234 = 0x04D2, low byte first.
    const std::uint8_t expected[16] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xD2, 0x04, 0, 0};
    EXPECT_EQ(std::memcmp(sid, expected, sizeof expected), 0);
    FreeTokenUserSid(sid);
    EXPECT_EQ(unixUserSidText(1234), u"S-1-22-1-1234");

    // The false in the token makes the copy fail, and a failed copy must leave the out pointer
    // alone.
    void* untouched = nullptr;
    const UserToken noQuery{1234, false};
    EXPECT_FALSE(CopyTokenUserSid(&noQuery, &untouched));
    EXPECT_EQ(untouched, nullptr);
    EXPECT_FALSE(CopyTokenUserSid(&token, nullptr));
    EXPECT_EQ(OpenOwnToken().user, ::geteuid());
}

TEST(AppData, FolderIsMadeOnceAndOwnedByTheCaller)
{
    const testing::ScopedTestEnvironment env;
    const fs::path expected = (::geteuid() == 0 ? env.machineDir() : env.userDir()) / "Zentrox+";
    std::u16string first = u"unchanged";
    ASSERT_TRUE(CreateCommonAppDataFolder(first));
    EXPECT_EQ(fs::path(first), expected);
    EXPECT_EQ(fs::status(expected).permissions(), fs::perms(::geteuid() == 0 ? 0755 : 0700));
    std::u16string second;
    ASSERT_TRUE(CreateCommonAppDataFolder(second)) << "a folder already there is fine";
    EXPECT_EQ(second, first);

    // The subfolder gets 0700 even under root, where its parent has 0755.
    fs::path crashes;
    ASSERT_TRUE(privateSubfolder(expected, "CrashDump", crashes));
    EXPECT_EQ(fs::status(crashes).permissions(), fs::perms(0700));
}

TEST(AppData, LinkInPlaceOfTheFolderIsRefused)
{
    const testing::ScopedTestEnvironment env;
    const fs::path place = ::geteuid() == 0 ? env.machineDir() : env.userDir();
    // The parent is a real directory with mode 0700, which leaves the link as the reason for the
    // refusal.
    fs::create_directories(place);
    ::chmod(place.c_str(), 0700);
    fs::create_directories(env.root() / "elsewhere");
    fs::create_directory_symlink(env.root() / "elsewhere", place / "Zentrox+");
    std::u16string folder = u"unchanged";
    EXPECT_FALSE(CreateCommonAppDataFolder(folder));
    EXPECT_EQ(folder, u"unchanged");
}

} // namespace
} // namespace zxp::common
