/*
 * Tests the search for mounted EFI system partitions on an invented mount table and invented
 * device properties, so no real disk is needed. Each test fills a FakeSource and passes it to
 * mountedEsps or findEsp. An empty folder argument means searching the table, while a named folder
 * must exist on disk, which is why the last two tests create one in a scratch environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/EspFinder.h"
#include "testing/TestEnvironment.h"

namespace zxp::common {
namespace {

using Properties = std::map<std::string, std::string>;

// A device absent from the map answers nullopt, as 0:30 for /run does in the first test.
class FakeSource final : public EspSource
{
public:
    std::vector<platform::MountEntry> table;
    std::map<std::pair<unsigned, unsigned>, Properties> devices;
    std::vector<platform::MountEntry> mounts() override { return table; }
    std::optional<Properties> properties(unsigned major, unsigned minor) override
    {
        const auto found = devices.find({major, minor});
        if (found == devices.end())
            return std::nullopt;
        return found->second;
    }
};

// A root other than "/" describes a bind mount of a subfolder. The file system is vfat throughout,
// so these tests tell partitions apart by their properties alone.
platform::MountEntry mount(unsigned major, unsigned minor, std::string point, std::string root = "/")
{
    return {major, minor, std::move(root), std::move(point), "vfat", "/dev/x"};
}

// The UUID is given in upper case so that the lower-casing expected of the result can be seen.
Properties partition(std::string type, std::string number = "1")
{
    return {{"ID_PART_ENTRY_TYPE", std::move(type)},
            {"ID_PART_ENTRY_UUID", "0A1B2C3D-0000-4000-8000-00000000ABCD"},
            {"ID_PART_ENTRY_OFFSET", "2048"},
            {"ID_PART_ENTRY_NUMBER", std::move(number)},
            {"ID_PART_ENTRY_DISK", "8:16"}};
}

TEST(EspFinder, FirstMountedEspIsFoundWithItsPartition)
{
    FakeSource source;
    // Device 8:17 appears three times: the bind mount of /EFI is passed over although it comes
    // first, /boot/efi is taken, and /again is dropped as a repeat. With 8:33 that leaves two
    // results.
    source.table = {mount(8, 2, "/"),          mount(0, 30, "/run"),   mount(8, 17, "/sub-bind", "/EFI"),
                    mount(8, 17, "/boot/efi"), mount(8, 17, "/again"), mount(8, 33, "/second")};
    source.devices[{8, 2}] = partition("0fc63daf-8483-4772-8e79-3d69d8477de4");
    // One type is in upper case and the next in lower case; both must match.
    source.devices[{8, 17}] = partition("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "1");
    source.devices[{8, 33}] = partition("c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "3");

    const std::vector<EspLocation> all = mountedEsps(source);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].mountPoint, "/boot/efi");
    EXPECT_EQ(all[1].mountPoint, "/second");
    EXPECT_EQ(all[1].partitionNumber, 3u);

    const auto esp = findEsp({}, source);
    ASSERT_TRUE(esp);
    EXPECT_EQ(esp->mountPoint, "/boot/efi");
    EXPECT_EQ(esp->major, 8u);
    EXPECT_EQ(esp->minor, 17u);
    EXPECT_EQ(esp->diskMajor, 8u);
    EXPECT_EQ(esp->diskMinor, 16u);
    EXPECT_EQ(esp->startSector, 2048u);
    EXPECT_EQ(esp->partitionUuid, "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_FALSE(esp->named);
}

TEST(EspFinder, NoEspIsNothing)
{
    FakeSource source;
    source.table = {mount(8, 2, "/"), mount(8, 3, "/data")};
    source.devices[{8, 2}] = partition("0fc63daf-8483-4772-8e79-3d69d8477de4");
    // A device udev does not know, an MBR partition of type 0xef and a mangled type are no GPT ESP.
    source.devices[{8, 3}] = partition("c12a7328-f81f-11d2-ba4b-00a0c93ec93");
    // The mangled type is the ESP GUID without its last digit, so a comparison by prefix would
    // accept it.
    EXPECT_FALSE(findEsp({}, source));
    source.devices[{8, 3}] = partition("0xef");
    EXPECT_FALSE(findEsp({}, source));
}

TEST(EspFinder, NamedFolderMustExist)
{
    FakeSource source;
    source.table = {mount(8, 17, "/boot/efi")};
    source.devices[{8, 17}] = partition(std::string(kEspTypeGuid));
    const testing::ScopedTestEnvironment env;
    const std::filesystem::path folder = env.root() / "esp";
    // The table does hold a mounted ESP, yet a named folder that is missing must not fall back to
    // it.
    EXPECT_FALSE(findEsp(folder, source)) << "a missing folder is never made up";
    std::filesystem::create_directories(folder);
    const auto esp = findEsp(folder, source);
    ASSERT_TRUE(esp);
    EXPECT_TRUE(esp->named);
    EXPECT_EQ(esp->mountPoint, std::filesystem::canonical(folder));
    // The folder is not a mount point in the table, so the partition fields keep their zeros even
    // though an ESP is listed.
    EXPECT_EQ(esp->major, 0u) << "a plain folder is no partition";
}

TEST(EspFinder, NamedPartitionRootSaysWhichPartition)
{
    const testing::ScopedTestEnvironment env;
    const std::filesystem::path folder = env.root() / "mounted";
    std::filesystem::create_directories(folder);
    FakeSource source;
    // The result carries the canonical path, so the table entry uses it too; a scratch root
    // reached through a link would otherwise not match.
    source.table = {mount(8, 17, std::filesystem::canonical(folder).string())};
    source.devices[{8, 17}] = partition(std::string(kEspTypeGuid), "2");
    const auto esp = findEsp(folder, source);
    ASSERT_TRUE(esp);
    EXPECT_EQ(esp->minor, 17u);
    EXPECT_EQ(esp->partitionNumber, 2u);
}

} // namespace
} // namespace zxp::common
