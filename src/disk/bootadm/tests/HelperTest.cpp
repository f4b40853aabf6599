// zxphlpr: its record checks (in process and through the installed program) and its disk requests
// on a GPT image whose data partition is FAT, as the pre-boot core's image builder makes it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/ByteOrder.h"
#include "disk/bootadm/BootAdm.h"
#include "disk/bootadm/HelperClient.h"
#include "disk/bootadm/helper/HelperDisk.h"
#include "disk/bootadm/helper/HelperServer.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "disk/format/Hash.h"
#include "disk/format/PrebootFiles.h"
#include "disk/format/Zxpfs.h"
#include "disk/preboot/testing/Qemu.h"
#include "outside/service/DiskDescriber.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::bootadm {
namespace {

namespace fs = std::filesystem;

std::uint32_t serve(std::uint32_t code, HelperRecord& record)
{
    HelperContext context;
    return ServeHelperRequest(code, {record.data(), kHelperRecordSize}, context) ? record.result() : 0xDEADu;
}

TEST(HelperRecordTest, RecordChecksAndVersion)
{
    HelperRecord version;
    EXPECT_EQ(serve(IOCTL_ZXPHLPR_GETVERSION, version), 0u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(version.u32(helperoff::version + 4 * i), kHelperVersion[i]);

    HelperRecord wrongTag;
    wrongTag.data()[0] ^= 1;
    EXPECT_EQ(serve(IOCTL_ZXPHLPR_GETVERSION, wrongTag), kHelperWrongTag);
    HelperRecord wrongSize;
    wrongSize.setU32(helperoff::size, 4095);
    EXPECT_EQ(serve(IOCTL_ZXPHLPR_GETVERSION, wrongSize), kHelperWrongSize);
    for (const std::uint32_t code : {0x80052004u, 0x8005200Cu, 0u, 0x80052028u}) {
        HelperRecord unknown;
        EXPECT_EQ(serve(code, unknown), kHelperUnknownRequest) << std::hex << code;
    }
    // Without disk handlers, a disk request fails; it never reports a success it did not earn.
    HelperRecord query;
    EXPECT_EQ(serve(IOCTL_ZXPHLPR_QUERYKEYBOARDS, query), kHelperUnknownRequest);
}

TEST(HelperRecordTest, TextsThatDoNotFitAreRefusedNotCut)
{
    HelperRecord record;
    EXPECT_TRUE(record.setText(helperoff::upgradeFolder, helperoff::upgradeFolderChars, std::string(259, 'a')));
    std::string back;
    EXPECT_TRUE(record.text(helperoff::upgradeFolder, helperoff::upgradeFolderChars, back));
    EXPECT_EQ(back, std::string(259, 'a'));
    EXPECT_FALSE(record.setText(helperoff::upgradeFolder, helperoff::upgradeFolderChars, std::string(260, 'b')));
    EXPECT_TRUE(record.text(helperoff::upgradeFolder, helperoff::upgradeFolderChars, back));
    EXPECT_EQ(back, std::string(259, 'a'));
}

class InstalledHelper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The built program runs from its own folder, where its libraries are.
        ::setenv("ZENTROX_INSTALL_DIR", fs::path(ZXP_HELPER_PROGRAM).parent_path().c_str(), 1);
        m_install = fs::path(::testing::TempDir()) / ("zxphlpr-" + std::to_string(::getpid()));
        fs::create_directories(m_install);
    }
    void TearDown() override
    {
        ::unsetenv("ZENTROX_INSTALL_DIR");
        fs::remove_all(m_install);
    }
    fs::path m_install;
};

TEST_F(InstalledHelper, AnswersOneRequestAndRefusesAnUnsafeCopy)
{
    HelperRecord version;
    EXPECT_EQ(RunHelper(IOCTL_ZXPHLPR_GETVERSION, version), 0u);
    EXPECT_EQ(version.u32(helperoff::version + 12), 17u);
    HelperRecord wrongTag;
    wrongTag.data()[7] ^= 0x80;
    EXPECT_EQ(RunHelper(IOCTL_ZXPHLPR_GETVERSION, wrongTag), kHelperWrongTag);

    // A copy anyone of the group could have replaced is never run.
    ::setenv("ZENTROX_INSTALL_DIR", m_install.c_str(), 1);
    fs::copy_file(ZXP_HELPER_PROGRAM, m_install / kHelperProgram);
    ::chmod((m_install / kHelperProgram).c_str(), 0775);
    HelperRecord again;
    EXPECT_EQ(RunHelper(IOCTL_ZXPHLPR_GETVERSION, again), kHelperMissing);
    fs::remove(m_install / kHelperProgram);
    EXPECT_EQ(RunHelper(IOCTL_ZXPHLPR_GETVERSION, again), kHelperMissing);
}

// A clean GPT image: an EFI system partition and a FAT data partition for the loader file.
class HelperDiskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"sgdisk", "mformat", "mcopy"})
            if (!boot::testing::ToolAvailable(tool))
                GTEST_SKIP() << tool << " is missing (gdisk, mtools)";
        m_root = fs::path(::testing::TempDir()) / ("zxphlpr-disk-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_root / "zxpcore");
        m_zxpcore = fs::canonical(m_root / "zxpcore");
        std::string error;
        ASSERT_TRUE(boot::testing::MakeEspImage(m_root / "disk.img", 34, 40, &m_esp, &error)) << error;
        m_dataStart = m_esp.espFirstSector + m_esp.espSectors;
        const std::uint64_t dataSectors = fs::file_size(m_esp.path) / 512 - m_dataStart - 2048;
        ASSERT_EQ(
            boot::testing::RunTool({"mformat", "-i", m_esp.path.string() + "@@" + std::to_string(m_dataStart * 512),
                                    "-T", std::to_string(dataSectors), "-v", "DATA", "::"},
                                   &error),
            0)
            << error;
        const std::vector<std::uint8_t> loader = fde::PlaceholderLoaderImage();
        write(m_zxpcore / "zxpldr.bin", std::string(loader.begin(), loader.end()));
        m_original = sector(0);
        options.zxpcore = m_zxpcore;
        options.resolveDisk = [this](std::uint32_t disk, std::string& path) {
            if (disk != 0 && disk != kHelperBootDisk)
                return 0xC0010009u;
            path = m_esp.path.string();
            return 0u;
        };
    }
    void TearDown() override { fs::remove_all(m_root); }

    static void write(const fs::path& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string sector(std::uint64_t n)
    {
        std::ifstream in(m_esp.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(n * 512));
        std::string out(512, '\0');
        in.read(out.data(), 512);
        return out;
    }
    std::uint32_t safeStart()
    {
        HelperRecord record;
        record.setU32(helperoff::safeStartDisk, 0);
        record.setU32(helperoff::safeStartPartition, 2);
        record.setText(helperoff::safeStartImage, helperoff::safeStartImageChars, (m_zxpcore / "zxpldr.bin").string());
        return HandleDiskRequest(IOCTL_ZXPHLPR_AUTOSAFESTART, record, options);
    }
    std::uint32_t keyboards(std::uint32_t& count)
    {
        HelperRecord record;
        record.setU32(helperoff::keyboardCount, 0xFFFFFFFFu);
        const std::uint32_t result = HandleDiskRequest(IOCTL_ZXPHLPR_QUERYKEYBOARDS, record, options);
        count = record.u32(helperoff::keyboardCount);
        return result;
    }
    std::uint32_t installMap(const std::string& content)
    {
        write(m_zxpcore / "keymap.dat", content);
        HelperRecord record;
        record.setText(helperoff::keymapPath, helperoff::keymapPathChars, (m_zxpcore / "keymap.dat").string());
        return HandleDiskRequest(IOCTL_ZXPHLPR_INSTALLKEYBOARDS, record, options);
    }
    std::uint32_t stringTable(std::size_t length)
    {
        HelperRecord record;
        record.setU32(helperoff::tableOperation, kStringTableFromRecord);
        record.view().setU16(helperoff::tableLength, static_cast<std::uint16_t>(length));
        record.setU32(helperoff::tableDisk, 0);
        std::vector<std::uint8_t> table(length, 'T');
        if (length >= 4)
            std::memcpy(table.data(), "ZXSC", 4);
        record.view().put(helperoff::tableData, table);
        return HandleDiskRequest(IOCTL_ZXPHLPR_MODIFYSTRINGTABLE, record, options);
    }

    HelperDiskOptions options;
    boot::testing::EspImage m_esp;
    std::uint64_t m_dataStart = 0;
    fs::path m_root;
    fs::path m_zxpcore;
    std::string m_original;
};

TEST_F(HelperDiskTest, SafeStartPlacesTheLoaderOnTheDataPartitionAndSavesSectorZero)
{
    ASSERT_EQ(safeStart(), 0u);
    const std::string first = sector(0);
    ASSERT_TRUE(fde::CarriesLoaderId(reinterpret_cast<const std::uint8_t*>(first.data())));
    // The partition table stays.
    EXPECT_EQ(first.substr(446, 64), m_original.substr(446, 64));
    const std::uint64_t loader = loadLe64(first.data() + disk::loadermark::kLoaderLba);
    EXPECT_GT(loader, m_dataStart);
    const std::string header = sector(loader);
    EXPECT_EQ(loadLe32(header.data() + disk::loaderheader::kFlags) & 0x14u, 0x14u);
    const std::uint64_t fsStart = loadLe64(header.data() + disk::loaderheader::kFsStart);
    EXPECT_EQ(fsStart, loader + 128);
    // oldmbr holds the sector the loader replaced.
    std::string fsHeader = sector(fsStart) + sector(fsStart + 1);
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, reinterpret_cast<const std::uint8_t*>(fsHeader.data()), fsStart, 1024),
              disk::ZxpfsStatus::Ok);
    const disk::ZxpfsLocation oldmbr = disk::ZxpfsFindFile(&volume, "oldmbr", -1, false, true);
    EXPECT_EQ(sector(oldmbr.sector), m_original);
    platform::RegistryKey parameters;
    ASSERT_EQ(parameters.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(parameters.readDword(u"SafeStart"), 1u);
    EXPECT_EQ(parameters.readQword(u"DaisyFile"), loader);
}

TEST_F(HelperDiskTest, KeyboardFileQueriedInstalledAndBounded)
{
    std::uint32_t count = 0;
    // No loader on the disk yet.
    EXPECT_NE(keyboards(count), 0u);
    ASSERT_EQ(safeStart(), 0u);
    EXPECT_EQ(keyboards(count), kKeyboardNotInstalled);
    std::string map(1024, '\0');
    map.replace(0, 4, "ZXKB");
    map[disk::keybd::kVersion] = 1;
    map[disk::keybd::kCount] = 3;
    EXPECT_EQ(installMap(map), 0u);
    EXPECT_EQ(keyboards(count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(installMap(std::string(128 * 512, 'K')), kKeyboardFileTooLarge);
    EXPECT_EQ(keyboards(count), 0u);
    EXPECT_EQ(count, 3u);
    HelperRecord fix;
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH, fix, options), 0u);
}

TEST_F(HelperDiskTest, StringTablesUpToTheLoadersRoom)
{
    ASSERT_EQ(safeStart(), 0u);
    EXPECT_EQ(stringTable(2048), 0u);
    EXPECT_EQ(stringTable(2049), 0xC0010002u);
    EXPECT_EQ(stringTable(0), 0xC0010002u);
}

TEST_F(HelperDiskTest, UpgradeRenewsTheLoaderAndKeepsItsTies)
{
    HelperRecord upgrade;
    upgrade.setU32(helperoff::upgradeDisk, 0);
    upgrade.setText(helperoff::upgradeFolder, helperoff::upgradeFolderChars, m_zxpcore.string() + "/");
    upgrade.setText(helperoff::upgradeImage, helperoff::upgradeImageChars, "zxpldr.bin");
    HelperRecord first = upgrade;
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_UPGRADELOADER, first, options), 0xC0010019u) << "no loader yet";
    ASSERT_EQ(safeStart(), 0u);
    const std::uint64_t loader = loadLe64(sector(0).data() + disk::loadermark::kLoaderLba);
    const std::string before = sector(loader);
    std::vector<std::uint8_t> renewed = fde::PlaceholderLoaderImage();
    renewed[600] ^= 0xFF; // a newer build
    write(m_zxpcore / "zxpldr.bin", std::string(renewed.begin(), renewed.end()));
    HelperRecord second = upgrade;
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_UPGRADELOADER, second, options), 0u);
    const std::string after = sector(loader);
    EXPECT_EQ(after.substr(10, 20), before.substr(10, 20)) << "flags and the file system's place are kept";
    EXPECT_EQ(static_cast<std::uint8_t>(sector(loader + 1)[600 - 512]), renewed[600]);
    EXPECT_TRUE(fde::CarriesLoaderId(reinterpret_cast<const std::uint8_t*>(sector(0).data())));
    EXPECT_EQ(sector(0).substr(446, 64), m_original.substr(446, 64));
}

TEST_F(HelperDiskTest, FilesOutsideZxpcoreAreRefused)
{
    write(m_root / "elsewhere.bin", "x");
    HelperRecord record;
    record.setU32(helperoff::safeStartPartition, 2);
    record.setText(helperoff::safeStartImage, helperoff::safeStartImageChars, (m_root / "elsewhere.bin").string());
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_AUTOSAFESTART, record, options), 0xC0010005u);
    record.setText(helperoff::safeStartImage, helperoff::safeStartImageChars,
                   (m_zxpcore / ".." / "elsewhere.bin").string());
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_AUTOSAFESTART, record, options), 0xC0010005u);
    fs::create_symlink(m_root / "elsewhere.bin", m_zxpcore / "link.bin");
    record.setText(helperoff::safeStartImage, helperoff::safeStartImageChars, (m_zxpcore / "link.bin").string());
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_AUTOSAFESTART, record, options), 0xC0010005u);
    EXPECT_EQ(sector(0), m_original);
}

// bootadm's automatic mode on a UEFI image through the installed helper: the image is one of the
// machine's disks by the DiskImages setting, its EFI system partition is written through mtools.
TEST_F(HelperDiskTest, BootadmPreparesAnImageThroughTheInstalledHelper)
{
    ::setenv("ZENTROX_INSTALL_DIR", fs::path(ZXP_HELPER_PROGRAM).parent_path().c_str(), 1);
    const fs::path machine = platform::placePath(platform::Place::MachineState);
    const fs::path zxpcore = machine / "zxpcore";
    fs::remove_all(zxpcore);
    fs::create_directories(zxpcore);
    std::vector<std::uint8_t> loader = fde::PlaceholderLoaderImage();
    write(zxpcore / "zxpldr.bin", std::string(loader.begin(), loader.end()));
    loader.resize((loader.size() + 511) / 512 * 512, 0xBC);
    std::uint8_t digest[20];
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest, loader.data(), loader.size());
    write(zxpcore / "zxpldr.bin.chksum", std::string(reinterpret_cast<char*>(digest), 20));
    write(zxpcore / "zxbtmgrx.efi", std::string("manager ") + disk::managermark::kImageMarker);
    write(m_root / "bootmgfw.efi", "boot manager");
    std::string error;
    ASSERT_TRUE(boot::testing::CopyToEsp(m_esp, m_root / "bootmgfw.efi", "/EFI/Microsoft/Boot/bootmgfw.efi", &error));
    ASSERT_TRUE(boot::testing::CopyToEsp(m_esp, m_root / "bootmgfw.efi", "/EFI/Boot/bootx64.efi", &error));

    platform::RegistryKey images;
    ASSERT_EQ(images.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client"), win::ERROR_SUCCESS);
    images.writeMultiString(u"DiskImages", {platform::toUtf16Lossy(m_esp.path.string())});
    platform::RegistryKey policy;
    ASSERT_EQ(policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    policy.writeDword(u"MultiOption", 0x80000);
    const auto imageDisk = static_cast<std::uint32_t>(service::machineDisks({}).size());

    BootAdmEnvironment env;
    env.firmwareDir = m_root;
    env.espPlace = m_esp.path.string() + "@" + std::to_string(m_esp.espFirstSector * 512);
    env.logPath = m_root / "bootadm.log";
    env.queryEncrypted = [](bool& encrypted) {
        encrypted = false;
        return 0u;
    };
    env.espProtect = [](std::uint32_t, bool& wasOn) {
        wasOn = false;
        return folderfilter::EspProtectAnswer::NoFilter;
    };
    env.checkBootloader = [](std::uint32_t& flags) {
        flags = 0;
        return 0u;
    };
    env.checkDrivers = [](std::uint32_t& count) {
        count = 0;
        return 0u;
    };
    env.checkDisk = [imageDisk](CheckDiskAnswer& answer, std::uint32_t) {
        answer = {imageDisk, 2, 0x2, 1};
        return 0u;
    };
    EXPECT_EQ(RunBootAdm({"-{F645DFFB-B36B-452b-851F-2B5AF5DA375F}"}, env), 0);
    platform::RegistryKey client;
    ASSERT_EQ(client.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
    EXPECT_EQ(client.readDword(u"AutoStart"), 0u);
    EXPECT_EQ(client.readDword(u"AutoEncrypt"), 1u);
    EXPECT_TRUE(fde::CarriesLoaderId(reinterpret_cast<const std::uint8_t*>(sector(0).data())));
    const auto esp = common::openNamedEsp(env.espPlace);
    ASSERT_NE(esp, nullptr);
    std::vector<std::uint8_t> kept;
    ASSERT_EQ(esp->read("EFI/Microsoft/Boot/_defmgfw.efi", kept), 0);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "boot manager");
    std::vector<std::uint8_t> manager;
    ASSERT_EQ(esp->read("EFI/Boot/bootx64.efi", manager), 0);
    EXPECT_EQ(std::string(manager.begin(), manager.end()), std::string("manager ") + disk::managermark::kImageMarker);
    platform::RegistryKey parameters;
    ASSERT_EQ(parameters.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(parameters.readDword(u"SafeStart"), 1u);
    ::unsetenv("ZENTROX_INSTALL_DIR");
}

} // namespace
} // namespace zxp::bootadm
