#pragma once
// A clean GPT disk image made with the real partitioning and FAT tools (the pre-boot core's image
// builder), its data partition FAT too, for the helper's disk requests and bootadm's runs on it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "disk/bootadm/BootAdm.h"
#include "disk/bootadm/testing/AutoFdeImage.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "disk/preboot/testing/Qemu.h"
#include "services/bootadm-helper/HelperDisk.h"

namespace zxp::bootadm::testing {

namespace fs = std::filesystem;

// An EFI system partition and a FAT data partition for the loader file.
class HelperImageFixture : public ::testing::Test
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
        ASSERT_TRUE(MakeCleanImage(m_root / "disk.img", &m_image, &error)) << error;
        m_esp = m_image.esp;
        m_dataStart = m_image.dataStart;
        const std::vector<std::uint8_t> loader = fde::PlaceholderLoaderImage();
        write(m_zxpcore / "zxpldr.bin", std::string(loader.begin(), loader.end()));
        m_original = sector(0);
        options.zxpcore = m_zxpcore;
        options.resolveDisk = [this](std::uint32_t disk, std::string& path) {
            if (disk != 0 && disk != kHelperBootDisk)
                return 0xC0010009u;
            path = m_disk.empty() ? m_esp.path.string() : m_disk;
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
        std::ifstream in(m_disk.empty() ? m_esp.path.string() : m_disk, std::ios::binary);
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

    std::string espPlace() const { return m_image.espPlace(); }

    // bootadm's automatic mode through the installed helper on this image, as disk N of the machine
    // (the DiskImages setting), on UEFI: `manager` is installed over the system's boot files, which
    // are `systemLoader`. AutoEncrypt 1 and AutoStart 0 afterwards.
    void prepareWithBootadm(const fs::path& manager, const fs::path& systemLoader)
    {
        AutoFdeOutcome outcome;
        std::string error;
        ASSERT_TRUE(PrepareWithBootadm(m_image, m_root, fs::path(ZXP_HELPER_PROGRAM).parent_path(), manager,
                                       systemLoader, &outcome, &error))
            << error;
        EXPECT_TRUE(PreparedSafeStart(outcome, &error)) << error;
    }

    HelperDiskOptions options;
    CleanImage m_image;
    boot::testing::EspImage m_esp;
    std::uint64_t m_dataStart = 0;
    fs::path m_root;
    fs::path m_zxpcore;
    std::string m_original;
    std::string m_disk; // the helper's disk 0 when not the image file itself (a loop device over it)
};

} // namespace zxp::bootadm::testing
