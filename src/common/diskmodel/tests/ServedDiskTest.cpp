// The disk model end to end: images partitioned and formatted by the real tools, served by a real
// driver host and described by a real service, read through the service client library.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "base/codes/DiskModelCodes.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "common/diskmodel/DiskModel.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::diskmodel {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

class ServedDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zxp-served-disk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_log = m_folder / "tools.log";
        if (!run("command -v sfdisk && command -v sgdisk && command -v mkfs.vfat"))
            GTEST_SKIP() << "sfdisk, sgdisk and mkfs.vfat (fdisk, gdisk, dosfstools) are needed";
        // A UEFI machine: the service finds firmware variables in this folder.
        fs::create_directories(m_folder / "firmware");
        m_service = std::make_unique<ServiceProcess>(
            "zxpsrv", service::serviceSocketPath(),
            std::vector<std::string>{"--firmware-dir", (m_folder / "firmware").string()});
        ASSERT_TRUE(m_service->running());
        ASSERT_EQ(
            ZXPCOMM_CORE_MakeAdjustments(u"Software\\Zentrox\\Client\\Client", u"ImageDiskBusType", 4, 11, nullptr, 0),
            0u);
    }
    void TearDown() override
    {
        m_host.reset();
        m_service.reset();
        fs::remove_all(m_folder);
    }

    bool run(const std::string& command)
    {
        const std::string line = "export PATH=/usr/sbin:/sbin:$PATH; (" + command + ") >>'" + m_log.string() + "' 2>&1";
        return std::system(line.c_str()) == 0;
    }

    // A 64 MiB image partitioned by `tool` from `script`, then `formatted` (commands with IMG).
    fs::path image(const std::string& name, const std::string& partition, const std::vector<std::string>& format = {})
    {
        const fs::path path = m_folder / name;
        const std::string quoted = "'" + path.string() + "'";
        if (!run("truncate -s 64M " + quoted) || !run(partition + " " + quoted))
            return {};
        for (const std::string& command : format)
            if (!run(command + " " + quoted + " 10240"))
                return {};
        return path;
    }

    // Serves the image under a fresh host and waits until the service describes it.
    bool serve(const fs::path& path)
    {
        m_host.reset();
        m_host = std::make_unique<ServiceProcess>("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                                                  std::vector<std::string>{"--disk", path.string()});
        std::vector<std::uint8_t> record(kDiskDescriptionSize);
        DiskDescription d;
        return m_host->running() && eventually([&] {
                   return ZXPCOMM_FDE_GetDiskDescription(0, record.data()) == 0 && readDiskDescription(record, d) &&
                          d.path == path.string();
               });
    }

    std::string listing()
    {
        const fs::path out = m_folder / "listing";
        if (!run("'" + (zxp::testing::testExecutableDir() / "zxpconsole").string() + "' disks >'" + out.string() + "'"))
            return {};
        std::ifstream in(out);
        return zxp::testing::readRest(in);
    }

    fs::path m_folder;
    fs::path m_log;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<ServiceProcess> m_host;
};

// A FAT primary (0x0C), an extended partition with a FAT logical drive typed NTFS (0x07) and an
// unformatted Linux one (0x83).
TEST_F(ServedDisk, AnMbrImageWithLogicalDrives)
{
    const fs::path path =
        image("mbr.img",
              "printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=20480, type=c\\n"
              "start=22528, type=5\\nstart=24576, size=20480, type=7\\nsize=20480, type=83\\n' | "
              "sfdisk --no-reread --no-tell-kernel",
              {"mkfs.vfat -F 16 -n ZXPBOOT --offset 2048", "mkfs.vfat -F 16 -n ZXPDATA --offset 24576"});
    ASSERT_FALSE(path.empty()) << "see " << m_log;
    ASSERT_TRUE(serve(path));

    // A buffer of the length callers of every build allocate, on the heap so that a byte written
    // past it is caught.
    constexpr std::size_t kCallersRecord = 388 + 128 * 396;
    const auto buffer = std::make_unique<std::uint8_t[]>(kCallersRecord);
    ASSERT_EQ(ZXPCOMM_FDE_GetDiskDescription(0, buffer.get()), 0u);
    const std::span<const std::uint8_t> record(buffer.get(), kCallersRecord);
    DiskDescription d;
    ASSERT_TRUE(readDiskDescription(record, d));
    EXPECT_EQ(d.bus, kBusSata) << "the machine setting names the image's bus";
    EXPECT_EQ(d.length, 64u << 20);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].fsType, "vfat");
    EXPECT_EQ(d.entries[0].label, "ZXPBOOT");
    EXPECT_EQ(d.entries[0].slot, 2u);
    EXPECT_EQ(d.entries[1].label, "ZXPDATA");
    EXPECT_EQ(d.entries[1].slot, 3u);
    EXPECT_EQ(d.entries[2].fsType, "");
    EXPECT_EQ(d.entries[2].slot, 0u) << "no file system, no letter";
    EXPECT_EQ(ZXPCOMM_FDE_GetDiskDescription(1, buffer.get()), fde::kResultDiskNotFound);

    // The model over the same service, twice: same objects, same letters.
    CDiskModel model(serviceClient());
    ASSERT_EQ(model.Refresh(), 0u);
    ASSERT_EQ(model.disks().size(), 1u);
    CPhysicalDisk* disk = model.FindDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->partitionStyle, kStyleMbr);
    ASSERT_EQ(disk->partitions.size(), 3u);
    EXPECT_EQ(disk->partitions[0]->bit, 1u);
    EXPECT_EQ(disk->partitions[1]->bit, 16u);
    EXPECT_EQ(disk->partitions[2]->bit, 32u);
    EXPECT_TRUE(disk->partitions[1]->inExtended);
    EXPECT_TRUE(disk->hasExtended);
    EXPECT_FALSE(disk->supported) << "the Linux logical drive";
    EXPECT_FALSE(disk->dynamic);
    EXPECT_EQ(disk->busType, kBusSata);
    ASSERT_NE(disk->partitions[0]->volume, nullptr);
    EXPECT_EQ(disk->partitions[0]->volume->rootPath, u"C:\\");
    ASSERT_EQ(model.Refresh(), 0u);
    EXPECT_EQ(model.FindDiskByNumber(0), disk);
    ASSERT_NE(disk->partitions[1]->volume, nullptr);
    EXPECT_EQ(disk->partitions[1]->volume->rootPath, u"D:\\");
    CPhysicalDisk* holder = nullptr;
    EXPECT_EQ(model.FindDiskOfDriveLetter(u'D', holder), 0u);
    EXPECT_EQ(holder, disk);
    EXPECT_EQ(model.FindDiskOfDriveLetter(u'E', holder), codes::diskmodel::LetterNotFound);

    // What a person sees of it.
    const std::string text = listing();
    EXPECT_NE(text.find("disk 0  " + path.string() + "  64.0 MiB, SATA, MBR, cannot be encrypted, not encrypted\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  bit 0x00000001  C:  at 1048576, 10.0 MiB  type 0x0C  vfat \"ZXPBOOT\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  bit 0x00000010  D:  at 12582912, 10.0 MiB, logical  type 0x07  vfat \"ZXPDATA\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  bit 0x00000020  --  at"), std::string::npos) << text;

    // The host took the letters as the service gave them (the service asks it to refresh when it
    // hands one out): the logical FAT drive answers the volume request under D, with its place in
    // the layout; and again after a refresh asked for by hand.
    fde::client::FdeControlClient control;
    ASSERT_TRUE(control.open(fde::client::Device::Private));
    for (bool refreshFirst : {false, true}) {
        if (refreshFirst) {
            fde::client::FdeRequest refresh;
            refresh.setU32(520, 2);
            ASSERT_EQ(control.call(fde::IOCTL_ZXPFDE_REFRESHDISKS, refresh), kernel::STATUS_SUCCESS);
            EXPECT_EQ(refresh.result(), 0u);
        }
        fde::client::FdeRequest info;
        info.selectDiskNumber(0);
        info.setU8(520, 3);
        ASSERT_EQ(control.call(fde::IOCTL_ZXPFDE_GETVOLUMEINFO, info), kernel::STATUS_SUCCESS);
        EXPECT_EQ(info.result(), 0u) << (refreshFirst ? "after a refresh" : "as the letters were given");
        EXPECT_EQ(info.u64(532 + 8), 24576u * 512) << "the volume's starting offset";
    }
}

// An EFI system partition, a basic data partition and an LDM data partition; then a table of 33.
TEST_F(ServedDisk, GptImagesBootDynamicAndTooManyPartitions)
{
    const fs::path path =
        image("gpt.img", "sgdisk -n 1:2048:+10M -t 1:ef00 -n 2:0:+10M -t 2:0700 -n 3:0:+10M -t 3:4200",
              {"mkfs.vfat -F 16 -n ZXPESP --offset 2048"});
    ASSERT_FALSE(path.empty()) << "see " << m_log;
    ASSERT_TRUE(serve(path));
    CDiskModel model(serviceClient());
    ASSERT_EQ(model.Refresh(), 0u);
    CPhysicalDisk* disk = model.FindDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->partitionStyle, kStyleGpt);
    ASSERT_EQ(disk->partitions.size(), 3u);
    EXPECT_EQ(disk->partitions[0]->typeGuid, kEfiSystemType);
    EXPECT_TRUE(disk->partitions[1]->encryptable);
    EXPECT_TRUE(disk->dynamic);
    std::uint32_t boot = 99;
    EXPECT_EQ(model.FindBootDisk(boot), 0u);
    EXPECT_EQ(boot, 0u);
    CPhysicalDisk* holder = nullptr;
    EXPECT_EQ(model.FindDiskOfDriveLetter(u'Q', holder), codes::diskmodel::LetterNotFoundDynamic);

    std::string many = "sgdisk";
    for (int i = 1; i <= 33; ++i)
        many += " -n " + std::to_string(i) + ":0:+1M";
    const fs::path crowded = image("crowded.img", many);
    ASSERT_FALSE(crowded.empty()) << "see " << m_log;
    ASSERT_TRUE(serve(crowded));
    CDiskModel second(serviceClient());
    ASSERT_EQ(second.Refresh(), 0u);
    ASSERT_NE(second.FindDiskByNumber(0), nullptr);
    EXPECT_FALSE(second.FindDiskByNumber(0)->supported);
}

} // namespace
} // namespace zxp::diskmodel
