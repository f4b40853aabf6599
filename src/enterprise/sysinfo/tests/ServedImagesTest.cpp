// The disk section over images partitioned by the real tools and served by the real driver host
// through the real service: what the report says agrees with sfdisk and sgdisk, and the layout
// checksum follows the table.
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "common/diskmodel/DiskDescription.h"
#include "disk/driver/client/FdeProtocol.h"
#include "outside/devicelink/DeviceLink.h"
#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/service/ZxpComm.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

namespace zxp::sysinfo::testing {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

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

bool run(const std::string& command)
{
    return std::system(("export PATH=/usr/sbin:/sbin:$PATH; (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

class ServedImages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!run("command -v sfdisk && command -v sgdisk"))
            GTEST_SKIP() << "missing: sfdisk and sgdisk (fdisk, gdisk)";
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
    void TearDown() override
    {
        m_host.reset();
        m_service.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    fs::path image(const std::string& name, const std::string& partition)
    {
        const fs::path path = m_folder / name;
        const std::string quoted = "'" + path.string() + "'";
        if (!run("truncate -s 64M " + quoted) || !run(partition + " " + quoted))
            return {};
        return path;
    }

    // A fresh host for the image, as it starts at boot; then the disk section.
    Json::Value served(const fs::path& path)
    {
        m_host.reset();
        m_host = std::make_unique<ServiceProcess>("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                                                  std::vector<std::string>{"--disk", path.string()});
        EXPECT_TRUE(m_host->running());
        std::vector<std::uint8_t> record(diskmodel::kDiskDescriptionSize);
        EXPECT_TRUE(eventually([&] { return ZXPCOMM_FDE_GetDiskDescription(0, record.data()) == 0; }));
        ReportText out;
        EXPECT_EQ(generateReport(kDisks, 0, realSources(), out), kOk);
        return parseJson(out.text)["SystemInformation"]["DiskInformation"];
    }

    fs::path m_folder;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<ServiceProcess> m_host;
};

TEST_F(ServedImages, AnMbrTableAgreesWithSfdisk)
{
    const fs::path path = image("mbr.img", "printf 'label: dos\\nstart=2048, size=20480, type=c, bootable\\n"
                                           "start=22528, type=5\\nstart=24576, size=20480, type=7\\n"
                                           "size=20480, type=83\\n' | sfdisk --no-reread --no-tell-kernel");
    ASSERT_FALSE(path.empty());
    const Json::Value info = served(path);
    ASSERT_EQ(info["DeviceCount"].asUInt(), 1u) << info.toStyledString();
    const Json::Value& disk = info["Disk"][0];
    EXPECT_EQ(disk["PartitionScheme"].asUInt(), 0u);
    EXPECT_EQ(disk["Size"].asUInt64(), 64u << 20);
    EXPECT_EQ(disk["Pdo"].asString(), path.string());

    const Json::Value table = parseJson(output("sfdisk --json '" + path.string() + "'"))["partitiontable"];
    std::vector<Json::Value> expected;
    for (const Json::Value& p : table["partitions"])
        if (p["type"].asString() != "5")
            expected.push_back(p);
    ASSERT_EQ(disk["Partitions"].size(), expected.size());
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Json::Value& got = disk["Partitions"][i];
        EXPECT_EQ(got["PartitionStart"].asUInt64(), expected[i]["start"].asUInt64() * 512);
        EXPECT_EQ(got["PartitionSize"].asUInt64(), expected[i]["size"].asUInt64() * 512);
        EXPECT_EQ(got["PartitionType"].asUInt(), std::stoul(expected[i]["type"].asString(), nullptr, 16));
    }
    EXPECT_EQ(disk["Partitions"][0]["PartitionBit"].asUInt(), 1u);
    EXPECT_EQ(disk["Partitions"][1]["PartitionBit"].asUInt(), 16u);
    EXPECT_TRUE(disk["Partitions"][2]["InExtended"].asBool());
    EXPECT_FALSE(disk["EncryptableHint"].asBool()) << "the Linux logical drive";

    // The boot flag moves: the checksum follows; put back, it is the same again.
    const std::uint32_t hash = info["DiskInfoHash"].asUInt();
    ASSERT_TRUE(run("sfdisk --no-reread --no-tell-kernel --activate '" + path.string() + "' 5"));
    EXPECT_NE(served(path)["DiskInfoHash"].asUInt(), hash);
    ASSERT_TRUE(run("sfdisk --no-reread --no-tell-kernel --activate '" + path.string() + "' 1"));
    EXPECT_EQ(served(path)["DiskInfoHash"].asUInt(), hash);
}

TEST_F(ServedImages, AGptTableAgreesWithSgdisk)
{
    const fs::path path = image("gpt.img", "sgdisk -n 1:2048:+10M -t 1:ef00 -n 2:0:+10M -t 2:0700 -A 2:set:62 "
                                           "-n 3:0:+10M -t 3:8300");
    ASSERT_FALSE(path.empty());
    const Json::Value info = served(path);
    ASSERT_EQ(info["DeviceCount"].asUInt(), 1u) << info.toStyledString();
    const Json::Value& parts = info["Disk"][0]["Partitions"];
    ASSERT_EQ(parts.size(), 3u);
    for (Json::ArrayIndex i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        std::istringstream detail(output("sgdisk -i " + std::to_string(i + 1) + " '" + path.string() + "'"));
        std::string line, typeGuid, idGuid, attributes;
        std::uint64_t first = 0, last = 0;
        while (std::getline(detail, line)) {
            const auto after = [&line](const char* label) { return line.substr(std::string(label).size()); };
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
        EXPECT_EQ(parts[i]["PartitionSize"].asUInt64(), (last - first + 1) * 512);
        EXPECT_EQ(parts[i]["GPTAttributes"].asUInt64(), std::stoull(attributes, nullptr, 16));
        EXPECT_EQ(parts[i]["PartitionBit"].asUInt(), 1u << i);
    }
    EXPECT_EQ(parts[0]["PartitionTypeGUID_Desc"].asString(), "EFI System Partition");
    EXPECT_EQ(parts[1]["PartitionTypeGUID_Desc"].asString(), "Basic Data");
    EXPECT_FALSE(parts[2].isMember("PartitionTypeGUID_Desc"));
    EXPECT_TRUE(parts[1]["EncryptableHint"].asBool());

    const std::uint32_t hash = info["DiskInfoHash"].asUInt();
    ASSERT_TRUE(run("sgdisk -A 2:set:63 '" + path.string() + "'"));
    EXPECT_NE(served(path)["DiskInfoHash"].asUInt(), hash) << "a changed attribute";
}

} // namespace
} // namespace zxp::sysinfo::testing
