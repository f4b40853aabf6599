// The bus and removable flag of block devices, on sysfs trees laid out as the kernel lays them out
// for each kind of disk.
#include "platform/sys/StorageBus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "testing/TestEnvironment.h"

namespace zxp::platform {
namespace {

namespace fs = std::filesystem;

// One device folder of the tree. `files` holds pairs of file name and text, and an empty list
// leaves only the folder and its subsystem link.
struct Folder
{
    std::string path;      // under <sys>/devices
    std::string subsystem; // empty: none
    std::vector<std::pair<std::string, std::string>> files;
};

// The folders run from the outermost parent down to the disk, since `lay` takes the last one as
// the disk and the one before it as its device.
struct Case
{
    const char* what;
    std::vector<Folder> folders; // the disk's own folder last, named .../block/<name>
    // Written as it stands into the disk's "removable" file, and compared with "1" for the
    // expected flag.
    std::string removable;
    std::uint32_t bus;
    // The expected name: the "model" text of a SCSI or NVMe device, the "name" text of a card, and
    // empty where the tree has neither.
    std::string product;
};

class StorageBus : public ::testing::Test
{
protected:
    // Declared before `sys`, whose initialiser calls env.root(): members are initialised in the
    // order of their declaration.
    zxp::testing::ScopedTestEnvironment env;
    fs::path sys = env.root() / "sys";

    // Makes the parent folders first, because an ofstream creates a file but no folder and would
    // fail without a word.
    void file(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }
    // The folders, each with its subsystem link, and the last one listed as block device 8:16.
    void lay(const std::vector<Folder>& folders, const std::string& removable)
    {
        for (const Folder& f : folders) {
            const fs::path folder = sys / "devices" / f.path;
            fs::create_directories(folder);
            if (!f.subsystem.empty()) {
                fs::create_directories(sys / "bus" / f.subsystem);
                // The link is relative, as in sysfs: from devices/pci0/usb1 to bus/usb it reads
                // ../../../bus/usb. create_symlink throws if the name is taken, so a tree can be
                // laid only once before `sys` is cleared.
                fs::create_symlink(fs::relative(sys / "bus" / f.subsystem, folder), folder / "subsystem");
            }
            for (const auto& [name, text] : f.files)
                file(folder / name, text);
        }
        // `folders` must hold at least the disk, as back() on an empty vector is undefined.
        const fs::path disk = sys / "devices" / folders.back().path;
        file(disk / "removable", removable);
        file(disk / "dev", "8:16");
        // A lone folder, like that of the loop device, has no device above it and gets no link.
        // Without this test the index 1 - 2 would wrap round to a huge number.
        if (folders.size() > 1)
            fs::create_directory_symlink(fs::relative(sys / "devices" / folders[folders.size() - 2].path, disk),
                                         disk / "device");
        fs::create_directories(sys / "dev/block");
        // This link is the way from a device number to its folder: the tests ask for {8, 16} and
        // name no path.
        fs::create_symlink(fs::relative(disk, sys / "dev/block"), sys / "dev/block/8:16");
    }
};

// The SCSI unit a USB, FireWire or ATA transport shows below itself.
std::vector<Folder> scsiUnit(const std::string& at, const std::string& host, const std::string& disk)
{
    // With "host6" and "sdb" the last path ends in host6/target0:0:0/0:0:0:0/block/sdb. The unit
    // holding "vendor" and "model" stands just before it, so `lay` makes it the target of the
    // disk's "device" link.
    return {{at + "/" + host, "scsi", {}},
            {at + "/" + host + "/target0:0:0", "scsi", {}},
            {at + "/" + host + "/target0:0:0/0:0:0:0", "scsi", {{"vendor", "Maker   "}, {"model", "Disk 1"}}},
            {at + "/" + host + "/target0:0:0/0:0:0:0/block/" + disk, "block", {}}};
}

// `above` is taken by value, so the `usb` folders can be handed in for two cases and stay
// unchanged. Parents stay in front and the disk stays last, as `lay` needs.
std::vector<Folder> joined(std::vector<Folder> above, const std::vector<Folder>& below)
{
    above.insert(above.end(), below.begin(), below.end());
    return above;
}

TEST_F(StorageBus, EachKindOfDiskNamesItsBus)
{
    const std::vector<Folder> usb{{"pci0/usb1", "usb", {}},
                                  {"pci0/usb1/1-1", "usb", {{"idVendor", "0951"}, {"idProduct", "1666"}}},
                                  {"pci0/usb1/1-1/1-1:1.0", "usb", {}}};
    // Both cards get the same folders and differ in the "type" text alone, so that file has to
    // decide between Sd and Mmc.
    const auto card = [](const char* type) {
        return std::vector<Folder>{{"pci0/mmc_host/mmc0", "mmc_host", {}},
                                   {"pci0/mmc_host/mmc0/mmc0:aaaa", "mmc", {{"type", type}, {"name", "SU08G"}}},
                                   {"pci0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "block", {}}};
    };
    // The USB, FireWire, SATA and parallel ATA disks all carry the same SCSI unit, so the bus must
    // come from what lies around it, and Scsi is left for a unit with no such transport. SATA
    // differs from parallel ATA by the ata_link folder with "sata_spd", which lies beside the
    // disk's path and not on it. The flag does not sway the bus: the two USB cases differ in
    // nothing else.
    const std::vector<Case> cases{
        {"a USB stick", joined(usb, scsiUnit("pci0/usb1/1-1/1-1:1.0", "host6", "sdb")), "1", storagebus::Usb, "Disk 1"},
        {"a USB disk with fixed media", joined(usb, scsiUnit("pci0/usb1/1-1/1-1:1.0", "host6", "sdb")), "0",
         storagebus::Usb, "Disk 1"},
        {"an SD card", card("SD"), "0", storagebus::Sd, "SU08G"},
        {"an MMC card", card("MMC"), "0", storagebus::Mmc, "SU08G"},
        {"a FireWire disk",
         joined({{"pci0/fw1", "firewire", {}}, {"pci0/fw1/fw1.0", "firewire", {}}},
                scsiUnit("pci0/fw1/fw1.0", "host7", "sdc")),
         "0", storagebus::Ieee1394, "Disk 1"},
        {"a SATA disk",
         joined({{"pci0/ata1", "", {}}, {"pci0/ata1/link1/ata_link/link1", "ata_link", {{"sata_spd", "6.0 Gbps"}}}},
                scsiUnit("pci0/ata1", "host0", "sda")),
         "0", storagebus::Sata, "Disk 1"},
        {"a parallel ATA disk", joined({{"pci0/ata2", "", {}}}, scsiUnit("pci0/ata2", "host1", "sda")), "1",
         storagebus::Ata, "Disk 1"},
        {"a SCSI disk", scsiUnit("pci0/0000:03:00.0", "host2", "sdd"), "0", storagebus::Scsi, "Disk 1"},
        {"an NVMe disk",
         {{"pci0/nvme", "", {}},
          {"pci0/nvme/nvme0", "nvme", {{"model", "Fast 1"}}},
          {"pci0/nvme/nvme0/nvme0n1", "block", {}}},
         "0",
         storagebus::Nvme,
         "Fast 1"},
        {"a loop device", {{"virtual/block/loop0", "block", {}}}, "0", storagebus::Unknown, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case lists its disk as 8:16, so the link of the case before has to go before `lay`
        // makes it again.
        fs::remove_all(sys);
        lay(c.folders, c.removable);
        const auto facts = storageFactsOf({8, 16}, sys);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->bus, c.bus);
        EXPECT_EQ(facts->removableMedia, c.removable == "1");
        EXPECT_EQ(facts->product, c.product);
    }
}

// A partition has its own number and folder but no bus or media of its own, so the lookup has to
// climb to the disk that holds it.
TEST_F(StorageBus, APartitionAnswersForItsDiskAndAnUnlistedDeviceForNothing)
{
    const std::vector<Folder> card{{"pci0/mmc_host/mmc0", "mmc_host", {}},
                                   {"pci0/mmc_host/mmc0/mmc0:aaaa", "mmc", {{"type", "SD"}}},
                                   {"pci0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "block", {}}};
    lay(card, "1");
    const fs::path partition = sys / "devices/pci0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1";
    file(partition / "partition", "1");
    // The disk says "1" and the partition "0", so a true flag below can only have come from the
    // disk.
    file(partition / "removable", "0");
    fs::create_symlink(fs::relative(partition, sys / "dev/block"), sys / "dev/block/8:17");
    const auto facts = storageFactsOf({8, 17}, sys);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->bus, storagebus::Sd);
    EXPECT_TRUE(facts->removableMedia);
    // No 8:99 link exists under dev/block, and that gives an empty result, not facts with an
    // Unknown bus as for the loop device.
    EXPECT_FALSE(storageFactsOf({8, 99}, sys).has_value());
}

} // namespace
} // namespace zxp::platform
