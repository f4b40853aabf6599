// The disk section over images partitioned by the real tools and served by the real driver host
// through the real service: what the report says agrees with sfdisk and sgdisk, and the layout
// checksum follows the table.
#include "enterprise/sysinfo/DiskModel.h"
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "clients/diskrecord/DiskDescription.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/Capabilities.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

namespace zxp::sysinfo::testing {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

// What a shell command prints on standard output. The sbin folders are put first in PATH because
// the partitioning tools often live there and an ordinary account may not search them. Errors are
// dropped and the exit status is not looked at, so a command that fails usually shows up as empty
// text.
std::string output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(("export PATH=/usr/sbin:/sbin:$PATH; " + command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// True only for exit status 0. The parentheses make the redirection cover the whole command: in "a
// && b" it would otherwise apply to b alone.
bool run(const std::string& command)
{
    return std::system(("export PATH=/usr/sbin:/sbin:$PATH; (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Each test gets its own folder and its own service. The host is not started here but by served(),
// since it needs an image on its command line.
class ServedImages : public ::testing::Test
{
protected:
    // A skip or a failed assertion returns from here at once, and TearDown still runs. That is why
    // it has to cope with an empty folder name and with processes that were never started.
    void SetUp() override
    {
        if (!run("command -v sfdisk && command -v sgdisk"))
            GTEST_SKIP() << "missing: sfdisk and sgdisk (fdisk, gdisk)";
        // mkdtemp replaces the six X characters inside this string, so the folder's name is taken
        // from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "zxp-sysinfo-images-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        fs::create_directories(m_folder / "firmware");
        m_service = std::make_unique<ServiceProcess>(
            "zxpsrv", service::serviceSocketPath(),
            std::vector<std::string>{"--firmware-dir", (m_folder / "firmware").string()});
        ASSERT_TRUE(m_service->running());
        // Images stand in for fixed SATA disks, which the report lists.
        ASSERT_EQ(
            ZXPCOMM_CORE_MakeAdjustments(u"Software\\Zentrox\\Client\\Client", u"ImageDiskBusType", 4, 11, nullptr, 0),
            0u);
    }
    // The host goes before the service it works with, and both before the folder that holds the
    // image and the firmware directory. An empty m_folder means SetUp stopped before making one.
    void TearDown() override
    {
        m_host.reset();
        m_service.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    // Makes a 64 MiB sparse file and runs the partitioning command on it. The quoted path is
    // appended as the last argument, so in a pipeline it goes to the last program. An empty path
    // means that one of the two steps failed.
    fs::path image(const std::string& name, const std::string& partition)
    {
        const fs::path path = m_folder / name;
        const std::string quoted = "'" + path.string() + "'";
        if (!run("truncate -s 64M " + quoted) || !run(partition + " " + quoted))
            return {};
        return path;
    }

    // A primary FAT partition (active), an extended one with an NTFS and a Linux logical drive.
    fs::path mbrImage()
    {
        // In sectors: the primary partition covers 2048 to 22527, and the extended one starts
        // right behind it at 22528 and, having no size, takes the rest. The first logical drive
        // covers 24576 to 45055, and sfdisk chooses where the second begins. The doubled
        // backslashes leave the line breaks for printf to produce.
        return image("mbr.img", "printf 'label: dos\\nstart=2048, size=20480, type=c, bootable\\n"
                                "start=22528, type=5\\nstart=24576, size=20480, type=7\\n"
                                "size=20480, type=83\\n' | sfdisk --no-reread --no-tell-kernel");
    }

    // A fresh host for the image, as it starts at boot; then the disk section.
    Json::Value served(const fs::path& path)
    {
        // Without this reset the new process would be started while the old one still runs,
        // because the assignment destroys the old object only after the new one has been built.
        // Both would use the same device path.
        m_host.reset();
        m_host = std::make_unique<ServiceProcess>("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                                                  std::vector<std::string>{"--disk", path.string()});
        EXPECT_TRUE(m_host->running());
        // The record only serves to show that the service can describe disk 0. The checks here are
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        std::vector<std::uint8_t> record(diskmodel::kDiskDescriptionSize);
        EXPECT_TRUE(eventually([&] { return ZXPCOMM_FDE_GetDiskDescription(0, record.data()) == 0; }));
        ReportText out;
        EXPECT_EQ(generateReport(kDisks, 0, realSources(), out), kOk);
        return parseJson(out.text)["SystemInformation"]["DiskInformation"];
    }

    // Empty until SetUp has made the folder.
    fs::path m_folder;
    std::unique_ptr<ServiceProcess> m_service;
    // Null until the first served() call, and again once a test stops the host to see what the
    // service does alone.
    std::unique_ptr<ServiceProcess> m_host;
};

// sfdisk reads the same file independently and supplies the expected values, so the test does not
// depend on where sfdisk put the second logical drive.
TEST_F(ServedImages, AnMbrTableAgreesWithSfdisk)
{
    const fs::path path = mbrImage();
    ASSERT_FALSE(path.empty());
    const Json::Value info = served(path);
    ASSERT_EQ(info["DeviceCount"].asUInt(), 1u) << info.toStyledString();
    const Json::Value& disk = info["Disk"][0];
    EXPECT_EQ(disk["PartitionScheme"].asUInt(), 0u);
    EXPECT_EQ(disk["Size"].asUInt64(), 64u << 20);
    EXPECT_EQ(disk["Pdo"].asString(), path.string());

    // sfdisk lists four entries, but the extended partition, type 5, is only a container. Leaving
    // it out gives the three that the report should hold, in the same order.
    const Json::Value table = parseJson(output("sfdisk --json '" + path.string() + "'"))["partitiontable"];
    std::vector<Json::Value> expected;
    for (const Json::Value& p : table["partitions"])
        if (p["type"].asString() != "5")
            expected.push_back(p);
    ASSERT_EQ(disk["Partitions"].size(), expected.size());
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Json::Value& got = disk["Partitions"][i];
        // sfdisk counts in sectors and the report in bytes: start 2048 becomes 1048576.
        EXPECT_EQ(got["PartitionStart"].asUInt64(), expected[i]["start"].asUInt64() * 512);
        EXPECT_EQ(got["PartitionSize"].asUInt64(), expected[i]["size"].asUInt64() * 512);
        // sfdisk gives the type as hexadecimal text without a prefix, so "c" is 12.
        EXPECT_EQ(got["PartitionType"].asUInt(), std::stoul(expected[i]["type"].asString(), nullptr, 16));
    }
    // The bit is 1 << (number - 1) in sfdisk's numbering. The primary partition is number 1 and
    // gives 1; logical drives start at number 5, so the first gives 1 << 4 = 16.
    EXPECT_EQ(disk["Partitions"][0]["PartitionBit"].asUInt(), 1u);
    EXPECT_EQ(disk["Partitions"][1]["PartitionBit"].asUInt(), 16u);
    EXPECT_TRUE(disk["Partitions"][2]["InExtended"].asBool());
    EXPECT_FALSE(disk["EncryptableHint"].asBool()) << "the Linux logical drive";

    // The boot flag moves: the checksum follows; put back, it is the same again.
    const std::uint32_t hash = info["DiskInfoHash"].asUInt();
    // --activate sets the flag on the named partition and clears it on the others. Each served()
    // call starts a new host, which has to read the changed table afresh.
    ASSERT_TRUE(run("sfdisk --no-reread --no-tell-kernel --activate '" + path.string() + "' 5"));
    EXPECT_NE(served(path)["DiskInfoHash"].asUInt(), hash);
    // This restores the first table exactly. An equal hash then shows that restarting the host or
    // rewriting the table does not affect it.
    ASSERT_TRUE(run("sfdisk --no-reread --no-tell-kernel --activate '" + path.string() + "' 1"));
    EXPECT_EQ(served(path)["DiskInfoHash"].asUInt(), hash);
}

TEST_F(ServedImages, AGptTableAgreesWithSgdisk)
{
    // A start of 0 lets sgdisk take the next free place. Partition 2 gets attribute bit 62, so the
    // attribute comparison below has a nonzero value to check.
    const fs::path path = image("gpt.img", "sgdisk -n 1:2048:+10M -t 1:ef00 -n 2:0:+10M -t 2:0700 -A 2:set:62 "
                                           "-n 3:0:+10M -t 3:8300");
    ASSERT_FALSE(path.empty());
    const Json::Value info = served(path);
    ASSERT_EQ(info["DeviceCount"].asUInt(), 1u) << info.toStyledString();
    const Json::Value& parts = info["Disk"][0]["Partitions"];
    ASSERT_EQ(parts.size(), 3u);
    for (Json::ArrayIndex i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        // sgdisk numbers partitions from 1 and the report's array from 0, hence i + 1.
        std::istringstream detail(output("sgdisk -i " + std::to_string(i + 1) + " '" + path.string() + "'"));
        std::string line, typeGuid, idGuid, attributes;
        std::uint64_t first = 0, last = 0;
        while (std::getline(detail, line)) {
            const auto after = [&line](const char* label) { return line.substr(std::string(label).size()); };
            // The type line continues with a readable name after the GUID, so only the 36
            // characters of the GUID are kept.
            if (line.rfind("Partition GUID code: ", 0) == 0)
                typeGuid = after("Partition GUID code: ").substr(0, 36);
            else if (line.rfind("Partition unique GUID: ", 0) == 0)
                idGuid = after("Partition unique GUID: ");
            else if (line.rfind("First sector: ", 0) == 0)
                first = std::stoull(after("First sector: "));
            else if (line.rfind("Last sector: ", 0) == 0)
                last = std::stoull(after("Last sector: "));
            else if (line.rfind("Attribute flags: ", 0) == 0)
                attributes = after("Attribute flags: ");
        }
        EXPECT_EQ(parts[i]["PartitionTypeGUID"].asString(), "{" + typeGuid + "}");
        EXPECT_EQ(parts[i]["PartitionIdGUID"].asString(), "{" + idGuid + "}");
        EXPECT_EQ(parts[i]["PartitionStart"].asUInt64(), first * 512);
        // The last sector belongs to the partition, hence the + 1: 2048 to 22527 is 20480 sectors,
        // or 10485760 bytes.
        EXPECT_EQ(parts[i]["PartitionSize"].asUInt64(), (last - first + 1) * 512);
        EXPECT_EQ(parts[i]["GPTAttributes"].asUInt64(), std::stoull(attributes, nullptr, 16));
        EXPECT_EQ(parts[i]["PartitionBit"].asUInt(), 1u << i);
    }
    EXPECT_EQ(parts[0]["PartitionTypeGUID_Desc"].asString(), "EFI System Partition");
    EXPECT_EQ(parts[1]["PartitionTypeGUID_Desc"].asString(), "Basic Data");
    EXPECT_FALSE(parts[2].isMember("PartitionTypeGUID_Desc"));
    EXPECT_TRUE(parts[1]["EncryptableHint"].asBool());

    const std::uint32_t hash = info["DiskInfoHash"].asUInt();
    // Bit 63 joins bit 62 while starts, sizes and GUIDs stay as they were, so only the attributes
    // can account for a different hash.
    ASSERT_TRUE(run("sgdisk -A 2:set:63 '" + path.string() + "'"));
    EXPECT_NE(served(path)["DiskInfoHash"].asUInt(), hash) << "a changed attribute";
}

// The layout checksum of a disk as the report computes it, from the service's answer.
std::uint32_t layoutChecksum(std::uint32_t disk)
{
    // Returns 0 when the service gives no usable record, so a caller has to rule out 0 before it
    // takes two equal results as agreement.
    void* block = nullptr;
    std::uint32_t size = 0;
    std::uint64_t length = 0;
    // The size test also keeps the unsigned subtraction below from wrapping around.
    if (ZXPCOMM_GetLayoutInfo(disk, &block, &size, &length) != 0 || size <= 512)
        return 0;
    DiskLayout layout;
    // The layout record starts 512 bytes into the block: a block of 700 bytes leaves 188 for it.
    // It is parsed before the block is released.
    const bool read = readLayoutRecord(std::span(static_cast<const std::uint8_t*>(block) + 512, size - 512), layout);
    ZXPCOMM_ReleaseLayoutInfo(block);
    return read ? layout.checksum : 0;
}

// With no host running the service reads a disk's tables itself: the image as one of the machine's
// disks (the DiskImages setting), and the same image attached by the kernel with its partitions,
// give the layout checksum the host gave.
TEST_F(ServedImages, WithoutAHostTheServiceReadsTheSameLayoutItself)
{
    // The host's answer is recorded first and serves as the reference for both later readings.
    const fs::path path = mbrImage();
    ASSERT_FALSE(path.empty());
    const Json::Value hosted = served(path);
    ASSERT_EQ(hosted["DeviceCount"].asUInt(), 1u) << hosted.toStyledString();
    const std::uint32_t checksum = layoutChecksum(0);
    ASSERT_NE(checksum, 0u);
    // With one disk, the report's hash is a single fold of that disk's checksum into 0.
    EXPECT_EQ(hosted["DiskInfoHash"].asUInt(), foldWord(0, checksum)) << "the checksum the report folds";
    m_host.reset();

    // The report's entry for `device` among the machine's disks, with no host.
    const auto unhosted = [](const std::string& device) {
        // Each call overwrites the DiskImages list with this one device, so the image file is no
        // longer listed there when the loop device is examined.
        platform::RegistryKey settings;
        EXPECT_EQ(settings.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client"), 0);
        EXPECT_EQ(settings.writeMultiString(u"DiskImages", {platform::toUtf16(device).value_or(u"")}), 0);
        ReportText out;
        EXPECT_EQ(generateReport(kDisks, 0, realSources(), out), kOk);
        const std::string name = "/" + fs::path(device).filename().string();
        const Json::Value report = parseJson(out.text);
        for (const Json::Value& disk : report["SystemInformation"]["DiskInformation"]["Disk"]) {
            const std::string pdo = disk["Pdo"].asString();
            // The entry may carry the given path itself or a longer one ending in the same file
            // name. The leading slash in `name` forces a whole component to match: "/loop1" does
            // not match a path ending in "/xloop1".
            if (pdo == device || (pdo.size() > name.size() && pdo.ends_with(name)))
                return disk;
        }
        return Json::Value();
    };
    const Json::Value file = unhosted(path.string());
    ASSERT_FALSE(file.isNull()) << "the image is one of the machine's disks";
    // The disk is looked up by its reported number because the machine's own disks may be listed
    // too, so the image need not be number 0.
    EXPECT_EQ(layoutChecksum(file["DiskNumber"].asUInt()), checksum);
    EXPECT_EQ(file["Partitions"], hosted["Disk"][0]["Partitions"]);

    // The checks on the image file need no loop device and are already done at this point.
    ZXP_REQUIRE(zxp::testing::Capability::LoopDevices);
    // -P has the kernel scan the partition table, and --show prints the chosen device followed by
    // a line break, which is trimmed below.
    std::string loop = output("losetup -P --find --show '" + path.string() + "'");
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' '))
        loop.pop_back();
    // If losetup fails, the text is normally empty and the test stops here, before there is a
    // device to detach.
    ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << "losetup -P --find: " << loop;
    // Detaches the device however the test body ends, including by a failed assertion, and does so
    // before TearDown removes the image behind it.
    struct Detach
    {
        std::string device;
        ~Detach() { run("losetup -d '" + device + "'"); }
    } detach{loop};
    const Json::Value attached = unhosted(loop);
    ASSERT_FALSE(attached.isNull()) << loop;
    EXPECT_EQ(layoutChecksum(attached["DiskNumber"].asUInt()), checksum);
}

} // namespace
} // namespace zxp::sysinfo::testing
