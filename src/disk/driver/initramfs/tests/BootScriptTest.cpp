// The boot script decides which device init mounts as / and resumes from. A protected disk's plain
// partitions carry the same UUID and label on the raw device as on the served one; the script must
// name the served one, and refuse when only the raw one carries the name. Both disks are loop devices
// over identical images here (their partitions loop devices of their own, listed to the script
// through a sysfs-shaped folder, since a kernel may scan no partition tables), probed by the real blkid.
// The udev rule that keeps the raw disk's links and udisks away runs through `udevadm test` against a
// real loop device, in a mount namespace where its rules folder, /run and /sys/block are the test's.
// The host serves as the root's disk only the device the boot settings name, by whatever name.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/driver/host/ProtectedDisk.h"
#include "testing/Capabilities.h"
#include "testing/LoopDevice.h"

namespace fs = std::filesystem;
using zxp::testing::Capability;
using zxp::testing::ScopedLoopDevice;

namespace {

constexpr char kRootUuid[] = "3f0c2a6e-8d41-4b7e-9a52-6c1d0e7f2b93";
constexpr char kSwapUuid[] = "b7d94e21-05c3-4f6a-8e1b-2a9c7d3e4f50";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kRootStart = 1 * kMiB, kRootSize = 16 * kMiB;
constexpr std::uint64_t kSwapStart = kRootStart + kRootSize, kSwapSize = 8 * kMiB;
constexpr std::uint64_t kImageSize = kSwapStart + kSwapSize + kMiB;

std::string slurp(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int shell(const std::string& command)
{
    return std::system(("PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " >/dev/null 2>&1").c_str());
}

std::string name(const std::string& node)
{
    return fs::path(node).filename().string();
}

// An LVM physical volume's label in the second sector of `node`, as the probe knows it.
bool writeLvmLabel(const std::string& node)
{
    static constexpr std::uint32_t kTable[] = {0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4,
                                               0x4db26158, 0x5005713c, 0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c,
                                               0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c};
    std::string label(512, '\0');
    label.replace(0, 8, "LABELONE");
    label[8] = 1;   // the sector it lies in
    label[20] = 32; // where its header follows
    label.replace(24, 8, "LVM2 001");
    label.replace(32, 32, "zxpvzxpvzxpvzxpvzxpvzxpvzxpvzxpv");
    std::uint32_t crc = 0xf597a6cf;
    for (std::size_t i = 20; i < label.size(); ++i) {
        crc ^= static_cast<std::uint8_t>(label[i]);
        crc = (crc >> 4) ^ kTable[crc & 0xf];
        crc = (crc >> 4) ^ kTable[crc & 0xf];
    }
    for (int i = 0; i < 4; ++i)
        label[16 + i] = static_cast<char>(crc >> (8 * i));
    std::fstream device(node, std::ios::in | std::ios::out | std::ios::binary);
    device.seekp(512);
    device.write(label.data(), static_cast<std::streamsize>(label.size()));
    device.flush();
    return device.good();
}

// Two identical disks of two partitions each: an ext4 root and a swap area, with fixed UUIDs and labels.
class BootRootResolution : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZXP_REQUIRE(Capability::Root, Capability::LoopDevices);
        char folder[] = "/tmp/zxp-bootscript.XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_work = folder;
        const fs::path raw = m_work / "raw.img";
        const fs::path root = m_work / "root.fs", swap = m_work / "swap.fs";
        ASSERT_EQ(shell("truncate -s " + std::to_string(kImageSize) + " '" + raw.string() + "'"), 0);
        ASSERT_EQ(shell("mkfs.ext4 -q -F -L zxroot -U " + std::string(kRootUuid) + " '" + root.string() + "' " +
                        std::to_string(kRootSize / 1024)),
                  0);
        ASSERT_EQ(shell("truncate -s " + std::to_string(kSwapSize) + " '" + swap.string() +
                        "' && mkswap -L zxswap -U " + kSwapUuid + " '" + swap.string() + "'"),
                  0);
        for (const auto& [file, start] : {std::pair{root, kRootStart}, std::pair{swap, kSwapStart}})
            ASSERT_EQ(shell("dd if='" + file.string() + "' of='" + raw.string() +
                            "' bs=1M seek=" + std::to_string(start / kMiB) + " conv=notrunc"),
                      0);
        fs::copy_file(raw, m_work / "served.img");
        m_raw = attachDisk(raw);
        m_served = attachDisk(m_work / "served.img");
        ASSERT_FALSE(HasFatalFailure());

        fs::create_directories(m_work / "run");
        std::ofstream(m_work / "cmdline") << "BOOT_IMAGE=/vmlinuz ro quiet\n";
        std::ofstream(m_work / "fde-boot.conf")
            << "ZXP_FDE_DISK=" << m_raw.disk->node() << "\nZXP_FDE_HOST=" << (m_work / "host").string()
            << "\nZXP_FDE_WAIT=5\n";
        hostThatServes(true);
    }

    void TearDown() override
    {
        endHost();
        m_raw = {};
        m_served = {};
        if (!m_work.empty())
            fs::remove_all(m_work);
    }

    // The host a boot left serving.
    void endHost()
    {
        if (m_work.empty())
            return;
        const int pid = std::atoi(slurp(m_work / "run/boot-host/zxpfde.pid").c_str());
        if (pid > 0)
            ::kill(pid, SIGKILL);
        fs::remove(m_work / "run/boot-host/zxpfde.pid");
    }

    struct Disk
    {
        std::shared_ptr<ScopedLoopDevice> disk, root, swap;
        std::string rootNode, swapNode; // as the script lists them
    };

    // The whole disk as one loop device, each partition as another, listed under the disk's kernel name.
    Disk attachDisk(const fs::path& image)
    {
        Disk disk;
        disk.disk = std::make_shared<ScopedLoopDevice>(image);
        disk.root = std::make_shared<ScopedLoopDevice>(image, kRootStart, kRootSize);
        disk.swap = std::make_shared<ScopedLoopDevice>(image, kSwapStart, kSwapSize);
        EXPECT_FALSE(disk.disk->node().empty() || disk.root->node().empty() || disk.swap->node().empty())
            << "no loop device for " << image;
        const std::string kernel = name(disk.disk->node());
        int number = 2;
        for (const auto* part : {disk.root.get(), disk.swap.get()}) {
            const std::string partName = kernel + "p" + std::to_string(number);
            fs::create_directories(m_work / "sys/class/block" / kernel / partName);
            std::ofstream(m_work / "sys/class/block" / kernel / partName / "partition") << number << "\n";
            fs::create_directories(m_work / "dev");
            fs::create_symlink(part->node(), m_work / "dev" / partName);
            (number == 2 ? disk.rootNode : disk.swapNode) = (m_work / "dev" / partName).string();
            ++number;
        }
        return disk;
    }

    // The stand-in host: it says what it was asked and either serves until it is ended, as the
    // real one does, or gives up at once.
    void hostThatServes(bool serves)
    {
        std::ofstream(m_work / "host") << "#!/bin/sh\necho \"$@\" >'" << (m_work / "host.args").string() << "'\n"
                                       << (serves ? "echo 'ready: served'\nexec sleep 600\n"
                                                  : "echo 'cannot open the disk'\nexit 1\n");
        fs::permissions(m_work / "host", fs::perms::owner_all);
    }

    // Runs the script as init runs it, with ROOT and resume as init exported them; answers what it
    // handed back through param.conf, one NAME=value per line.
    std::string boot(const std::string& root, const std::string& resume)
    {
        const std::string command =
            "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ROOT='" + root + "' resume='" + resume + "' ZXP_FDE_CONF='" +
            (m_work / "fde-boot.conf").string() + "' ZXP_FDE_CMDLINE='" + (m_work / "cmdline").string() +
            "' ZXP_FDE_PARAM_CONF='" + (m_work / "conf/param.conf").string() + "' ZXP_FDE_SERVED='" +
            m_served.disk->node() + "' ZXP_FDE_RUN='" + (m_work / "run").string() + "' ZXP_FDE_CONSOLE='" +
            (m_work / "console").string() + "' ZXP_FDE_SYS='" + (m_work / "sys").string() + "' ZXP_FDE_DEV='" +
            (m_work / "dev").string() + "' /bin/sh " + ZXP_BOOT_SCRIPT;
        EXPECT_EQ(std::system(command.c_str()), 0) << "the script failed; console: " << console();
        return slurp(m_work / "conf/param.conf");
    }

    std::string console() { return slurp(m_work / "console"); }

    fs::path m_work;
    Disk m_raw, m_served;
};

TEST_F(BootRootResolution, NamesOnBothCopiesResolveToTheServedPartitionOnly)
{
    struct Case
    {
        std::string root, resume;
    };
    const std::vector<Case> cases = {
        {std::string("UUID=") + kRootUuid, std::string("UUID=") + kSwapUuid},
        {"LABEL=zxroot", "LABEL=zxswap"},
        {std::string("/dev/disk/by-uuid/") + kRootUuid, "/dev/disk/by-label/zxswap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        fs::remove_all(m_work / "conf");
        EXPECT_EQ(boot(c.root, c.resume), "ROOT=" + m_served.rootNode + "\nresume=" + m_served.swapNode + "\n");
        endHost();
    }
    const std::string args = slurp(m_work / "host.args");
    EXPECT_NE(args.find("--disk " + m_raw.disk->node() + " "), std::string::npos) << args;
    EXPECT_NE(args.find("--nbd-device " + m_served.disk->node() + " --root-storage"), std::string::npos) << args;
}

TEST_F(BootRootResolution, NamesThatReachOnlyTheRawDiskStopTheBoot)
{
    // What init is handed, and what the console must say, when a name reaches the raw disk.
    struct Case
    {
        const char* what;
        bool hostServes;
        bool servedRootUnreadable; // the served copy reads otherwise: a partition served without its key
        std::string root, resume;
        std::string param;
        const char* said;
    };
    const std::string rawRootPath = (m_work / "dev" / (name(m_raw.disk->node()) + "p2")).string();
    const std::vector<Case> cases = {
        {"root by UUID only on the raw disk", true, true, std::string("UUID=") + kRootUuid,
         std::string("UUID=") + kSwapUuid, "ROOT=/dev/zentrox-fde/refused-root\nresume=" + m_served.swapNode + "\n",
         "is found only on"},
        {"root by the raw partition's path", true, false, rawRootPath, "", "ROOT=/dev/zentrox-fde/refused-root\n",
         "a raw partition of the protected disk"},
        {"no host: every name reaches the raw disk", false, false, std::string("UUID=") + kRootUuid, "LABEL=zxswap",
         "ROOT=/dev/zentrox-fde/refused-root\nresume=\n", "the driver host did not start"},
        {"the served partition by its path stays", true, false, m_served.rootNode, "", "", nullptr},
        {"a name of another disk stays", true, false, "UUID=0b1e2d3c-4a5b-6c7d-8e9f-a0b1c2d3e4f5", "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_work / "conf");
        fs::remove(m_work / "console");
        hostThatServes(c.hostServes);
        if (c.servedRootUnreadable) {
            ASSERT_EQ(shell("wipefs -a " + m_served.root->node()), 0);
        }
        EXPECT_EQ(boot(c.root, c.resume), c.param);
        if (c.said != nullptr) {
            EXPECT_NE(console().find(c.said), std::string::npos) << console();
        }
        if (c.servedRootUnreadable) {
            ASSERT_EQ(shell("dd if='" + (m_work / "raw.img").string() + "' of='" + m_served.root->node() +
                            "' bs=1M skip=" + std::to_string(kRootStart / kMiB) + " count=1 conv=fsync"),
                      0);
        }
        endHost();
    }
}

// LVM would assemble the raw copy of a physical volume beside the served one: a volume on the disk
// stops the boot whatever the root's name.
TEST_F(BootRootResolution, AnLvmPhysicalVolumeOnTheDiskStopsTheBoot)
{
    ASSERT_TRUE(writeLvmLabel(m_served.swap->node()));
    EXPECT_EQ(boot(std::string("UUID=") + kRootUuid, ""), "ROOT=/dev/zentrox-fde/refused-root\nresume=\n");
    EXPECT_NE(console().find("LVM and RAID on the protected disk are not supported"), std::string::npos) << console();
}

// The raw disk's device as udev makes it while the list of served devices names it, and while it does
// not count.
TEST(RawDiskUdevRule, HidesTheListedRawDiskOnlyWhileItsHostServesAndKeepsItsLinks)
{
    ZXP_REQUIRE(Capability::Root, Capability::LoopDevices, Capability::PrivateMounts);
    char folder[] = "/tmp/zxp-bootrule.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const fs::path work = folder;
    ASSERT_EQ(shell("truncate -s 16M '" + (work / "raw.img").string() + "' && mkfs.ext4 -q -F -L zxrawdisk '" +
                    (work / "raw.img").string() + "'"),
              0);
    {
        ScopedLoopDevice raw(work / "raw.img");
        ASSERT_FALSE(raw.node().empty());
        const std::string kernel = name(raw.node());
        const std::string live = std::to_string(::getpid()), gone = "999999999";
        struct Case
        {
            const char* what;
            std::string listed; // the nbd-devices line, empty: no list at all
            std::string nbdPid; // what /sys/block/nbd3/pid says
            bool hidden;
        };
        const std::vector<Case> cases = {
            {"listed, its host serving", "nbd3 43:48 0 f " + kernel, live, true},
            {"listed, its host gone", "nbd3 43:48 0 f " + kernel, gone, false},
            {"listed, the NBD device renumbered since", "nbd3 43:99 0 f " + kernel, live, false},
            {"another raw disk listed", "nbd3 43:48 0 f " + kernel + "x", live, false},
            {"no list", "", live, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const fs::path out = work / "properties";
            const std::string script =
                "set -e; mount -t tmpfs rules /etc/udev/rules.d; cp '" + std::string(ZXP_UDEV_RULE) +
                "' /etc/udev/rules.d/; mount -t tmpfs run /run; mkdir -p /run/zentrox; mount -t tmpfs block "
                "/sys/block; mkdir /sys/block/nbd3; echo 43:48 >/sys/block/nbd3/dev; echo " +
                c.nbdPid + " >/sys/block/nbd3/pid; " +
                (c.listed.empty() ? std::string() : "echo '" + c.listed + "' >/run/zentrox/nbd-devices; ") +
                "udevadm test --action=add /sys/class/block/" + kernel + " 2>/dev/null | grep -E '^[A-Z_]+=' >'" +
                out.string() + "'";
            ASSERT_EQ(std::system(("unshare -m --propagation private sh -c \"" + script + "\"").c_str()), 0);
            const std::string properties = slurp(out);
            EXPECT_EQ(properties.find("UDISKS_IGNORE=1") != std::string::npos, c.hidden) << properties;
            // The whole disk keeps every link of its own (fde-boot.conf names it by one) and stays a
            // device systemd sees; only its partitions give theirs up.
            EXPECT_NE(properties.find("/dev/disk/by-label/zxrawdisk"), std::string::npos) << properties;
            EXPECT_EQ(properties.find("UDEV_DISABLE_PERSISTENT_STORAGE_RULES_FLAG"), std::string::npos) << properties;
            EXPECT_EQ(properties.find("SYSTEMD_READY=0"), std::string::npos) << properties;
        }
    }
    fs::remove_all(work);
}

// Two loop devices over one image show the same bytes and are still two disks: only the one the
// settings name, by any name of it, is served as the root's.
TEST(RootStorageDisk, OnlyTheDeviceTheBootSettingsNameIsServed)
{
    ZXP_REQUIRE(Capability::LoopDevices);
    char folder[] = "/tmp/zxp-bootdisk.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const fs::path work = folder;
    std::ofstream(work / "disk.img").close();
    fs::resize_file(work / "disk.img", 4 * kMiB);
    {
        ScopedLoopDevice protectedDisk(work / "disk.img"), other(work / "disk.img");
        ASSERT_FALSE(protectedDisk.node().empty() || other.node().empty());
        // Stands for /dev/disk/by-id/...: a link to the kernel's node.
        fs::create_symlink(protectedDisk.node(), work / "by-id");
        struct Case
        {
            const char* what;
            std::string settings; // empty: no settings file
            std::string disk;
            const char* refusal; // empty: served
        };
        const std::vector<Case> cases = {
            {"named by its id, served by its kernel name", "ZXP_FDE_DISK=" + (work / "by-id").string() + "\n",
             protectedDisk.node(), ""},
            {"named quoted, served by the same name", "# boot\nZXP_FDE_DISK=\"" + protectedDisk.node() + "\"\n",
             protectedDisk.node(), ""},
            {"another disk with the same bytes", "ZXP_FDE_DISK=" + (work / "by-id").string() + "\n", other.node(),
             "is not the protected disk"},
            {"the last setting counts",
             "ZXP_FDE_DISK=" + other.node() + "\nZXP_FDE_DISK=" + (work / "by-id").string() + "\n", other.node(),
             "is not the protected disk"},
            {"the named disk is missing", "ZXP_FDE_DISK=" + (work / "gone").string() + "\n", protectedDisk.node(),
             "is not there"},
            {"settings that name no disk", "ZXP_FDE_HOST=/usr/local/lib/zentrox/zxpfde\n", other.node(), ""},
            {"no settings", "", other.node(), ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove(work / "fde-boot.conf");
            if (!c.settings.empty())
                std::ofstream(work / "fde-boot.conf") << c.settings;
            const std::string refusal = zxp::fde::RootStorageRefusal(c.disk, work / "fde-boot.conf");
            if (*c.refusal == '\0') {
                EXPECT_EQ(refusal, "");
            } else {
                EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
                EXPECT_NE(refusal.find(c.disk), std::string::npos) << refusal;
            }
        }
    }
    fs::remove_all(work);
}

} // namespace
