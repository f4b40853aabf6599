// The removable-media policy carried out on volumes: against recorded seams for every verdict, and
// as root on a loop device with the kernel's own read-only switch.
#include "services/folderfilter/MediaPolicing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/registry/RegistryKey.h"
#include "platform/volume/VolumeMap.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/FilterSeams.h"
#include "testing/Capabilities.h"
#include "testing/LoopDevice.h"
#include "testing/TestEnvironment.h"

namespace zxp::folderfilter {
namespace {

namespace fs = std::filesystem;

struct Recorder
{
    std::uint32_t word = 0;
    std::optional<std::u16string> list;
    std::vector<std::string> calls;
    PolicingSeams seams;

    Recorder()
    {
        seams.removable = [](platform::DeviceNumber d) { return d.major == 8; };
        seams.exclusions = [this] { return list; };
        seams.policyWord = [this] { return word; };
        seams.setReadOnly = [this](platform::DeviceNumber d, bool on) {
            calls.push_back("ro " + std::to_string(d.minor) + (on ? " on" : " off"));
            return true;
        };
        seams.remountReadOnly = [this](const fs::path& p) {
            calls.push_back("remount " + p.filename().string());
            return true;
        };
        seams.unmount = [this](platform::DeviceNumber, const fs::path& p) {
            calls.push_back("unmount " + p.filename().string());
            return true;
        };
    }
};

platform::MountEntry mounted(unsigned major, unsigned minor, const fs::path& at)
{
    platform::MountEntry e;
    e.major = major;
    e.minor = minor;
    e.root = "/";
    e.mountPoint = at.string();
    e.fsType = "vfat";
    return e;
}

TEST(MediaPolicing, EachVerdictOnceForTheVolumesItCovers)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path plain = env.root() / "plain", encrypted = env.root() / "encrypted",
                   internal = env.root() / "internal";
    for (const auto& p : {plain, encrypted, internal})
        fs::create_directories(p);
    DriveBlock block{};
    storeLe32(block.data(), BLOCK_FILE_MODE);
    ASSERT_EQ(writeDriveBlock(encrypted, block), 0u);
    const std::vector<platform::MountEntry> table{mounted(8, 17, plain), mounted(8, 33, encrypted),
                                                  mounted(259, 1, internal)};
    const struct
    {
        std::uint32_t word;
        std::vector<std::string> calls;
    } cases[] = {
        {0, {}},
        {1, {"unmount plain", "unmount encrypted"}},
        {2, {"ro 17 on", "remount plain", "ro 33 on", "remount encrypted"}},
        {3, {"ro 17 on", "remount plain"}},
        {0x14, {"unmount plain"}},
        {0x21, {"unmount plain", "unmount encrypted"}},
        {6, {}},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.word = c.word;
        MediaPolice police(r.seams);
        police.police(table);
        EXPECT_EQ(r.calls, c.calls) << "word " << c.word;
        // The same table again changes nothing more.
        r.calls.clear();
        police.police(table);
        EXPECT_TRUE(r.calls.empty()) << "word " << c.word;
    }
    // A volume the detector marked excluded is served.
    Recorder r;
    r.word = 1;
    MediaPolice police(r.seams);
    police.police(table, {5}, [&](const fs::path& p) -> std::optional<std::uint32_t> {
        return p == plain ? std::optional<std::uint32_t>(5) : std::nullopt;
    });
    EXPECT_EQ(r.calls, (std::vector<std::string>{"unmount encrypted"}));
}

TEST(MediaPolicing, TheUdevHelperBlocksOnlyRemovableMediaUnderModeOne)
{
    Recorder r;
    r.seams.removable = [](platform::DeviceNumber) { return true; };
    r.word = 1;
    // Any block node stands for the device here; its number is what counts.
    struct stat st
    {};
    const char* node = ::stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode) ? "/dev/loop0" : nullptr;
    if (node == nullptr)
        GTEST_SKIP() << "no block device node /dev/loop0 to ask about";
    EXPECT_EQ(udevVerdict(node, r.seams), "UDISKS_IGNORE=1\n");
    r.word = 2;
    EXPECT_EQ(udevVerdict(node, r.seams), "");
    r.word = 1;
    r.seams.removable = [](platform::DeviceNumber) { return false; };
    EXPECT_EQ(udevVerdict(node, r.seams), "");
    EXPECT_EQ(udevVerdict("/nonexistent/node", r.seams), "");
}

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), p) != nullptr)
            out += buffer.data();
        ::pclose(p);
    }
    return out;
}

// A FAT image on a loop device, as root; the test is skipped naming what the machine lacks.
class LoopMedium : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::LoopDevices);
        const fs::path image = env.root() / "stick.img";
        std::ofstream(image, std::ios::binary).write(std::string(8 << 20, '\0').data(), 8 << 20);
        if (std::system(("mkfs.vfat -n STICK -i 1234ABCD " + image.string() + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "mkfs.vfat (dosfstools) is missing";
        loop = std::make_unique<zxp::testing::ScopedLoopDevice>(image);
        ASSERT_FALSE(loop->node().empty()) << "no loop device could be set up (losetup)";
        struct stat st
        {};
        ASSERT_EQ(::stat(loop->node().c_str(), &st), 0);
        device = {major(st.st_rdev), minor(st.st_rdev)};
        mountPoint = env.root() / "mnt";
        fs::create_directories(mountPoint);
        // The loop device taken as a medium; everything else as the filter does it.
        seams = defaultPolicingSeams();
        seams.removable = [this](platform::DeviceNumber d) { return d == device; };
        seams.policyWord = [this] { return word; };
    }

    zxp::testing::ScopedTestEnvironment env;
    std::unique_ptr<zxp::testing::ScopedLoopDevice> loop;
    platform::DeviceNumber device;
    fs::path mountPoint;
    std::uint32_t word = 0;
    PolicingSeams seams;
};

TEST_F(LoopMedium, ReadOnlyVerdictSetsTheKernelsSwitch)
{
    word = 2;
    MediaPolice police(seams);
    police.police({mounted(device.major, device.minor, mountPoint)});
    EXPECT_EQ(run("blockdev --getro " + loop->node()), "1\n");
    EXPECT_EQ(platform::blockDeviceReadOnly(device), std::optional<bool>(true));
    ASSERT_TRUE(platform::setBlockDeviceReadOnly(device, false));
    EXPECT_EQ(run("blockdev --getro " + loop->node()), "0\n");
}

TEST_F(LoopMedium, TheUdevHelperKeepsABlockedMediumUnmounted)
{
    // The service's own view never takes a loop device for a medium, whatever the policy.
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kServiceKey), 0);
    ASSERT_EQ(key.writeDword(kRemovableMediaPolicyValue, 1), 0);
    EXPECT_EQ(udevVerdict(loop->node(), defaultPolicingSeams()), "");
    word = 1;
    EXPECT_EQ(udevVerdict(loop->node(), seams), "UDISKS_IGNORE=1\n");
    word = 2;
    EXPECT_EQ(udevVerdict(loop->node(), seams), "");
}

TEST_F(LoopMedium, BlockVerdictUnmounts)
{
    ZXP_REQUIRE(zxp::testing::Capability::VfatMount);
    ASSERT_EQ(std::system(("mount -t vfat " + loop->node() + " " + mountPoint.string()).c_str()), 0);
    word = 1;
    MediaPolice police(seams);
    police.police(platform::mountTable());
    const std::string left = run("findmnt -n " + mountPoint.string());
    EXPECT_EQ(left, "");
    if (!left.empty()) {
        EXPECT_EQ(std::system(("umount " + mountPoint.string()).c_str()), 0) << "the test's own mount stays";
    }
}

// The filter service as systemd runs it, in a mount namespace that is a slave of the machine's (the
// test's own namespace stands for the machine's, and no udisks is there to do the unmount for it): a
// blocked medium goes from the machine's mount table, where the user's desktop sees it, not only
// from the service's copy. A stick's FAT, and ext4 as well (or alone where the kernel has no FAT).
TEST_F(LoopMedium, TheServiceTakesABlockedMediumAwayFromTheMachine)
{
    ZXP_REQUIRE(zxp::testing::Capability::PrivateMounts);
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kServiceKey), 0);
    ASSERT_EQ(key.writeDword(kRemovableMediaPolicyValue, 1), 0);
    // The machine service's map of letters lists the medium, as it does for a stick.
    std::ofstream(platform::volumeMapPath()) << platform::formatVolumeMap({{'D', 64, true, mountPoint}});
    const zxp::testing::ScopedVariable media("ZENTROX_LOOP_MEDIA",
                                             std::to_string(device.major) + ":" + std::to_string(device.minor));
    const zxp::testing::ScopedVariable machine("ZENTROX_MACHINE_MOUNT_NAMESPACE",
                                               "/proc/" + std::to_string(::getpid()) + "/ns/mnt");
    const zxp::testing::ScopedVariable noUdisks("DBUS_SYSTEM_BUS_ADDRESS",
                                                "unix:path=" + (env.root() / "no-bus").string());
    const auto mountedHere = [&] {
        for (const platform::MountEntry& entry : platform::mountTable())
            if (entry.major == device.major && entry.minor == device.minor)
                return true;
        return false;
    };
    const struct
    {
        const char* fsType;
        zxp::testing::Capability mounts;
        const char* mkfs; // nothing: the fixture's FAT
    } cases[] = {{"vfat", zxp::testing::Capability::VfatMount, nullptr},
                 {"ext4", zxp::testing::Capability::Ext4Mount, "mkfs.ext4 -q -F "}};
    int tried = 0;
    for (const auto& c : cases) {
        if (!zxp::testing::missing(c.mounts).empty())
            continue;
        ++tried;
        if (c.mkfs != nullptr) {
            ASSERT_EQ(std::system((c.mkfs + loop->node() + " >/dev/null 2>&1").c_str()), 0) << c.fsType;
        }
        ASSERT_EQ(
            std::system(("mount -t " + std::string(c.fsType) + " " + loop->node() + " " + mountPoint.string()).c_str()),
            0)
            << c.fsType;
        {
            devicelink::testing::ServiceProcess service(
                "/usr/bin/unshare", devicelink::devicePath(kFilterDeviceName),
                {"--mount", "--propagation", "slave", (zxp::testing::testExecutableDir() / "zxpfsd").string()});
            EXPECT_TRUE(service.running()) << c.fsType;
            EXPECT_TRUE(devicelink::testing::eventually([&] { return !mountedHere(); }))
                << c.fsType << ": the blocked medium is still mounted for the machine";
        }
        if (mountedHere()) {
            ASSERT_EQ(std::system(("umount " + mountPoint.string()).c_str()), 0) << "the test's own mount stays";
        }
    }
    if (tried == 0)
        GTEST_SKIP() << "this machine mounts neither vfat nor ext4 from a loop device";
}

// The read-only policy holds for a medium the machine service gave no letter (none was free, or its
// table could not be kept): the running service sets the kernel's switch and the volume takes no
// more writes, whatever the map of letters says of other volumes.
TEST_F(LoopMedium, TheServicePolicesAMediumWithoutALetter)
{
    ZXP_REQUIRE(zxp::testing::Capability::PrivateMounts);
    const bool fat = zxp::testing::missing(zxp::testing::Capability::VfatMount).empty();
    if (!fat)
        ZXP_REQUIRE(zxp::testing::Capability::Ext4Mount);
    if (!fat) {
        ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + loop->node() + " >/dev/null 2>&1").c_str()), 0);
    }
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kServiceKey), 0);
    ASSERT_EQ(key.writeDword(kRemovableMediaPolicyValue, 2), 0);
    const zxp::testing::ScopedVariable media("ZENTROX_LOOP_MEDIA",
                                             std::to_string(device.major) + ":" + std::to_string(device.minor));
    const fs::path other = env.root() / "other";
    const struct
    {
        const char* what;
        std::optional<std::string> map;
    } cases[] = {
        {"no map of letters", std::nullopt},
        {"a map of other volumes", platform::formatVolumeMap({{'D', 64, true, other}, {'E', 1, false, other}})},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(platform::volumeMapPath(), ec);
        if (c.map)
            std::ofstream(platform::volumeMapPath()) << *c.map;
        // Each case starts from a writable medium. The previous case's service ended with its own
        // mount namespace, which the kernel takes down a moment later: until then the medium may
        // still count as mounted there.
        ASSERT_EQ(std::system(("blockdev --setrw " + loop->node()).c_str()), 0) << c.what;
        const std::string mount =
            "mount -t " + std::string(fat ? "vfat " : "ext4 ") + loop->node() + " " + mountPoint.string();
        ASSERT_TRUE(devicelink::testing::eventually([&] { return std::system(mount.c_str()) == 0; })) << c.what;
        {
            const mode_t mask = ::umask(0077);
            devicelink::testing::ServiceProcess service(
                "/usr/bin/unshare", devicelink::devicePath(kFilterDeviceName),
                {"--mount", "--propagation", "slave", (zxp::testing::testExecutableDir() / "zxpfsd").string()});
            ::umask(mask);
            EXPECT_TRUE(service.running()) << c.what;
            EXPECT_TRUE(devicelink::testing::eventually([&] {
                return platform::blockDeviceReadOnly(device) == std::optional<bool>(true);
            })) << c.what
                << ": the medium is still writable";
            EXPECT_FALSE(std::ofstream(mountPoint / "written").is_open()) << c.what;
        }
        ASSERT_EQ(std::system(("umount " + mountPoint.string()).c_str()), 0) << c.what;
        ASSERT_TRUE(platform::setBlockDeviceReadOnly(device, false)) << c.what;
    }
}

// Only the medium's own file system goes: where something else is mounted over it, an unmount of the
// folder would take that one, so it stays until the medium is on top again.
TEST_F(LoopMedium, TheMachineUnmountLeavesWhatIsMountedOverTheMedium)
{
    const bool fat = zxp::testing::missing(zxp::testing::Capability::VfatMount).empty();
    if (!fat)
        ZXP_REQUIRE(zxp::testing::Capability::Ext4Mount);
    if (!fat) {
        ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + loop->node() + " >/dev/null 2>&1").c_str()), 0);
    }
    const zxp::testing::ScopedVariable noUdisks("DBUS_SYSTEM_BUS_ADDRESS",
                                                "unix:path=" + (env.root() / "no-bus").string());
    const std::string at = mountPoint.string();
    ASSERT_EQ(std::system(("mount -t " + std::string(fat ? "vfat " : "ext4 ") + loop->node() + " " + at).c_str()), 0);
    ASSERT_EQ(std::system(("mount -t tmpfs over " + at).c_str()), 0);
    EXPECT_FALSE(platform::unmountVolumeOnMachine(device, mountPoint));
    EXPECT_EQ(run("findmnt -n -o SOURCE " + at), loop->node() + "\nover\n");
    ASSERT_EQ(std::system(("umount " + at).c_str()), 0);
    EXPECT_TRUE(platform::unmountVolumeOnMachine(device, mountPoint));
    const std::string left = run("findmnt -n -o SOURCE " + at);
    EXPECT_EQ(left, "");
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::count(left.begin(), left.end(), '\n')); ++i)
        if (std::system(("umount " + at).c_str()) != 0)
            ADD_FAILURE() << "a mount the test left at " << at << " could not be taken away";
}

} // namespace
} // namespace zxp::folderfilter
