#include "platform/volume/VolumeMap.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "testing/TestEnvironment.h"

namespace zxp::platform {
namespace {

void writeMap(const std::vector<MountedVolume>& volumes)
{
    std::ofstream(volumeMapPath(), std::ios::trunc) << formatVolumeMap(volumes);
}

TEST(VolumeMap, FoldersOfAnyNameSurviveTheText)
{
    const std::vector<MountedVolume> volumes = {
        {'D', 64, true, "/media/user/MY STICK"},
        {'E', 65, true, "/media/odd\nname/\xC3\xA9"},
        {'Z', 0, false, "/"},
    };
    std::vector<MountedVolume> back;
    ASSERT_TRUE(parseVolumeMap(formatVolumeMap(volumes), back));
    EXPECT_EQ(back, volumes);
    EXPECT_TRUE(parseVolumeMap("", back));
    EXPECT_TRUE(back.empty());
}

TEST(VolumeMap, AMapThatCannotBeTrustedIsRefused)
{
    const std::string folder = "2f6d";
    const std::string damaged[] = {
        "D 64 r " + folder + "\nD 65 r " + folder + "\n", // a letter twice
        "B 64 r " + folder + "\n",                        // A and B are never given
        "D 64 x " + folder + "\n",                        // neither removable nor fixed
        "D 4294967296 r " + folder + "\n",                // disk number beyond 32 bits
        "D 64 r 6d\n",                                    // a relative folder
        "D 64 r 2f00\n",                                  // a NUL in the folder
        "D 64 r 2f6\n",                                   // half a byte
        "D 64 r\n",                                       // no folder
        std::string(70000, 'x'),
    };
    for (const std::string& text : damaged) {
        std::vector<MountedVolume> volumes;
        EXPECT_FALSE(parseVolumeMap(text, volumes)) << text.substr(0, 24);
        EXPECT_TRUE(volumes.empty());
    }
}

TEST(VolumeMap, LettersAndPathsResolveThroughTheMap)
{
    zxp::testing::ScopedTestEnvironment env;
    EXPECT_FALSE(volumeOfLetter('D')) << "no map yet";
    writeMap(
        {{'D', 64, true, "/media/stick"}, {'E', 65, true, "/media/stick/inner"}, {'F', 66, true, "/media/stick2"}});

    const auto d = volumeOfLetter('d');
    ASSERT_TRUE(d);
    EXPECT_EQ(d->root, "/media/stick");
    EXPECT_EQ(d->disk, 64u);
    EXPECT_FALSE(volumeOfLetter('G'));

    const struct
    {
        const char* path;
        std::optional<char> letter;
    } paths[] = {
        {"/media/stick/a/b", 'D'},       {"/media/stick", 'D'},
        {"/media/stick/inner/x", 'E'},   // the deepest folder wins
        {"/media/stick2/x", 'F'},        // a name that only starts like another is not inside it
        {"/media/stick/../stick2", 'F'}, // judged as the path it names
        {"/media/other", std::nullopt},
    };
    for (const auto& c : paths)
        EXPECT_EQ(letterOfPath(c.path), c.letter) << c.path;

    const struct
    {
        std::u16string windows;
        std::optional<std::filesystem::path> native;
    } native[] = {
        {u"D:\\dir\\file.txt", "/media/stick/dir/file.txt"},
        {u"d:/dir//file.txt", "/media/stick/dir/file.txt"},
        {u"D:", "/media/stick"},
        {u"D:\\", "/media/stick"},
        {u"D:\\a\\.\\b", "/media/stick/a/b"},
        {u"D:\\..\\etc\\passwd", std::nullopt},
        {u"D:\\a\\..\\b", std::nullopt},
        {u"G:\\x", std::nullopt},
        {u"D", std::nullopt},
        {std::u16string(u"D:\\a") + char16_t(0) + u"b", std::nullopt},
    };
    for (const auto& c : native)
        EXPECT_EQ(nativePath(c.windows), c.native);
}

// The host's list of the kernel devices standing for its disks: written, read back, and refused
// whole when a line could make a reader look outside /dev or name a disk the host cannot serve.
TEST(StandInDevices, TheHostsListSurvivesTheFileAndDamageIsRefused)
{
    zxp::testing::ScopedTestEnvironment env;
    EXPECT_TRUE(standInDevices().empty()) << "no host has written one";
    const std::vector<StandInDevice> devices = {{"nbd0", {43, 0}, 2, true, "sdb"}, {"nbd1", {43, 32}, 0, false, "-"}};
    ASSERT_TRUE(publishStandInDevices(devices));
    EXPECT_EQ(standInDevices(), devices);
    ASSERT_TRUE(publishStandInDevices({}));
    EXPECT_FALSE(std::filesystem::exists(standInDevicesPath())) << "detached: the list goes";

    const std::string damaged[] = {
        "nbd0 43:0 64 r sdb\n",  // a disk number no host gives
        "nbd0 43:0 2 x sdb\n",   // neither removable nor fixed
        "../sda 43:0 2 r sdb\n", // a name that leaves /dev
        "nbd0 43:0 2 r ..\n",
        "nbd0 43 2 r sdb\n", // no minor
        "nbd0 43:0 2 r\n",   // no raw device
        std::string(70000, 'x'),
    };
    for (const std::string& text : damaged) {
        std::vector<StandInDevice> back;
        EXPECT_FALSE(parseStandInDevices(text, back)) << text.substr(0, 24);
        EXPECT_TRUE(back.empty());
    }
}

// After a crash of the host its list stays behind: a line counts only while the kernel device it
// names carries its number and is connected to a task that still runs. A fake /sys, the real /proc.
TEST(StandInDevices, AListLeftByAHostThatIsGoneIsNotTrusted)
{
    zxp::testing::ScopedTestEnvironment env;
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    struct Case
    {
        const char* what;
        std::string dev;
        std::string pid; // empty: no such file (the device has no connection)
        bool served;
    };
    const Case cases[] = {
        {"connected to a running host", "43:0", std::to_string(::getpid()), true},
        {"disconnected after the host crashed", "43:0", "", false},
        {"connected to a task that is gone", "43:0", std::to_string(gone), false},
        {"the name now stands for another device", "43:32", std::to_string(::getpid()), false},
        {"a pid file that names no task", "43:0", "x1", false},
        {"a pid file that names task 0", "43:0", "0", false},
    };
    const StandInDevice listed{"nbd0", {43, 0}, 2, true, "sdb"};
    const std::filesystem::path sys = env.root() / "sys";
    ASSERT_TRUE(publishStandInDevices({listed}));
    for (const Case& c : cases) {
        std::filesystem::remove_all(sys);
        std::filesystem::create_directories(sys / "block" / "nbd0");
        std::ofstream(sys / "block" / "nbd0" / "dev") << c.dev << "\n";
        if (!c.pid.empty())
            std::ofstream(sys / "block" / "nbd0" / "pid") << c.pid << "\n";
        EXPECT_EQ(standInServed(listed, sys), c.served) << c.what;
        EXPECT_EQ(servedStandInDevices(standInDevicesPath(), sys).size(), c.served ? 1u : 0u) << c.what;
    }
    std::filesystem::remove_all(sys);
    EXPECT_FALSE(standInServed(listed, sys)) << "no such kernel device";
}

} // namespace
} // namespace zxp::platform
