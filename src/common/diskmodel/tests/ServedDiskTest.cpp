// The disk model end to end: an image partitioned and formatted by the real tools, served by a real
// driver host and described by a real service, read through the service client library.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/diskmodel/DiskModel.h"
#include "disk/driver/client/FdeProtocol.h"
#include "outside/devicelink/DeviceLink.h"
#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/service/ZxpComm.h"
#include "testing/TestEnvironment.h"

namespace zxp::diskmodel {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

bool run(const std::string& command, const fs::path& log)
{
    const std::string line = "export PATH=/usr/sbin:/sbin:$PATH; " + command + " >>'" + log.string() + "' 2>&1";
    return std::system(line.c_str()) == 0;
}

bool haveTools(const fs::path& log)
{
    return run("(command -v sfdisk && command -v mkfs.vfat)", log);
}

// 64 MiB: a FAT partition (0x0C) at 1 MiB labelled ZXPBOOT, an unformatted Linux one (0x83) after
// it, and an NTFS-typed one holding a FAT file system (the type does not make the volume).
fs::path makeImage(const fs::path& folder, const fs::path& log)
{
    const fs::path image = folder / "disk.img";
    std::ofstream(folder / "table") << "label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=20480, type=c\n"
                                       "start=22528, size=20480, type=83\nstart=43008, size=20480, type=7\n";
    const std::string img = "'" + image.string() + "'";
    if (!run("truncate -s 64M " + img, log) ||
        !run("sfdisk --no-reread --no-tell-kernel " + img + " <'" + (folder / "table").string() + "'", log) ||
        !run("mkfs.vfat -F 16 -n ZXPBOOT --offset 2048 " + img + " 10240", log) ||
        !run("mkfs.vfat -F 16 -n ZXPDATA --offset 43008 " + img + " 10240", log))
        return {};
    return image;
}

TEST(ServedDisk, TheModelListsAnImageTheHostServes)
{
    std::string pattern = (fs::temp_directory_path() / "zxp-served-disk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const fs::path log = folder / "tools.log";
    if (!haveTools(log)) {
        fs::remove_all(folder);
        GTEST_SKIP() << "sfdisk and mkfs.vfat (fdisk, dosfstools) are needed";
    }
    const fs::path image = makeImage(folder, log);
    ASSERT_FALSE(image.empty()) << "see " << log;

    ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName), {"--disk", image.string()});
    ASSERT_TRUE(host.running());
    ServiceProcess service("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(service.running());
    ASSERT_EQ(
        ZXPCOMM_CORE_MakeAdjustments(u"Software\\Zentrox\\Client\\Client", u"ImageDiskBusType", 4, 11, nullptr, 0), 0u);

    std::vector<std::uint8_t> record(kDiskDescriptionSize);
    ASSERT_TRUE(eventually([&] { return ZXPCOMM_FDE_GetDiskDescription(0, record.data()) == 0; }))
        << "the host attaches its disk after its devices appear";
    DiskDescription d;
    ASSERT_TRUE(readDiskDescription(record, d));
    EXPECT_EQ(d.path, image.string());
    EXPECT_EQ(d.bus, kBusSata) << "the machine setting names the image's bus";
    EXPECT_EQ(d.length, 64u << 20);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].fsType, "vfat");
    EXPECT_EQ(d.entries[0].label, "ZXPBOOT");
    EXPECT_EQ(d.entries[0].slot, 2u);
    EXPECT_EQ(d.entries[1].fsType, "");
    EXPECT_EQ(d.entries[1].slot, 0u) << "no file system, no letter";
    EXPECT_EQ(d.entries[2].label, "ZXPDATA");
    EXPECT_EQ(d.entries[2].slot, 3u);
    EXPECT_EQ(ZXPCOMM_FDE_GetDiskDescription(1, record.data()), fde::kResultDiskNotFound);

    // The model over the same service, twice: same objects, same letters.
    CDiskModel model(serviceClient());
    ASSERT_EQ(model.Refresh(), 0u);
    ASSERT_EQ(model.disks().size(), 1u);
    CPhysicalDisk* disk = model.FindDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->partitionStyle, kStyleMbr);
    ASSERT_EQ(disk->partitions.size(), 3u);
    EXPECT_EQ(disk->partitions[0]->bit, 1u);
    EXPECT_EQ(disk->partitions[2]->bit, 4u);
    EXPECT_FALSE(disk->supported) << "the Linux partition";
    EXPECT_EQ(disk->busType, kBusSata);
    ASSERT_NE(disk->partitions[0]->volume, nullptr);
    EXPECT_EQ(disk->partitions[0]->volume->rootPath, u"C:\\");
    ASSERT_EQ(model.Refresh(), 0u);
    EXPECT_EQ(model.FindDiskByNumber(0), disk);
    ASSERT_NE(disk->partitions[2]->volume, nullptr);
    EXPECT_EQ(disk->partitions[2]->volume->rootPath, u"D:\\");
    CPhysicalDisk* holder = nullptr;
    EXPECT_EQ(model.FindDiskOfDriveLetter(u'D', holder), 0u);
    EXPECT_EQ(holder, disk);

    // What a person sees of it.
    const fs::path listing = folder / "listing";
    ASSERT_TRUE(
        run("('" + (zxp::testing::testExecutableDir() / "zxpconsole").string() + "' disks >'" + listing.string() + "')",
            log));
    std::ifstream in(listing);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("disk 0  " + image.string() + "  64.0 MiB, SATA, MBR, cannot be encrypted, not encrypted\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  bit 0x00000001  C:  at 1048576, 10.0 MiB  type 0x0C  vfat \"ZXPBOOT\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  bit 0x00000002  --  at 11534336, 10.0 MiB  type 0x83"), std::string::npos) << text;
    fs::remove_all(folder);
}

} // namespace
} // namespace zxp::diskmodel
