/*
 * Gives each test a scratch folder with a disk image and an ESP tree, runs the manager on
 * simulated firmware over them, and reads back the screen and the data partition. The order is
 * makeImage, boot, queue keys, run. A second boot in the same test replaces firmware and state but
 * keeps folder and image, so what one run wrote to disk meets the next.
 */
#pragma once
// A machine for the manager's host tests: an image a login can unlock as the only disk, a boot
// volume folder that holds the system's moved boot manager, and the manager's state.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/host/HostFirmware.h"
#include "disk/preboot/manager/Manager.h"
#include "disk/preboot/testing/UnlockableImage.h"

namespace zxp::boot {

class ManagerFixture : public ::testing::Test
{
public:
    void SetUp() override
    {
        // The skip returns from SetUp before a folder is made; the test body does not run.
        for (const char* tool : {"sgdisk", "mformat"})
            if (!testing::ToolAvailable(tool))
                GTEST_SKIP() << "missing: " << tool;
        m_folder =
            std::filesystem::temp_directory_path() / ("zxbtmgr-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder / "esp" / "EFI" / "Microsoft" / "Boot");
        std::filesystem::create_directories(m_folder / "esp" / "EFI" / "Boot");
        std::ofstream(m_folder / "esp" / "EFI" / "Microsoft" / "Boot" / "_defmgfw.efi") << "MZ";
        std::ofstream(m_folder / "esp" / "EFI" / "Boot" / "_boot.efi") << "MZ";
    }
    // Also runs after a skip, when m_folder is still empty and nothing is removed.
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    bool makeImage(const testing::UnlockOptions& options = {})
    {
        std::string error;
        const bool made = testing::MakeUnlockableImage(m_folder / "disk.img", options, &m_image, &error);
        EXPECT_TRUE(made) << error;
        return made;
    }

    // A fresh machine over the image as it is now.
    void boot()
    {
        // Queued keys, start hooks and recorded output go with the old firmware, so tests set them
        // after this call.
        m_firmware = std::make_unique<host::HostFirmware>();
        ASSERT_TRUE(m_firmware->AddDisk(m_image.esp.path, true));
        m_firmware->SetBootVolume(m_folder / "esp");
        m_firmware->AddFileSystem(m_folder / "esp");
        m_state = std::make_unique<ManagerState>();
    }

    // Menu item 1, then name and password.
    void typeLogin(const std::u16string& name, const std::u16string& password)
    {
        m_firmware->TypeText(u"1" + name + u"\r" + password + u"\r");
    }

    Status run() { return ZxbtMain(*m_firmware, m_state.get()); }

    std::size_t dataDevice()
    {
        for (std::size_t d = 0; d < m_firmware->BlockDeviceCount(); ++d) {
            BlockDeviceInfo info{};
            // Type 2 marks a GUID signature, the only kind for which comparing 16 bytes makes
            // sense.
            if (m_firmware->GetBlockDeviceInfo(d, &info) == kSuccess && info.signatureType == 2 &&
                std::memcmp(info.partitionSignature, m_image.dataGuid, 16) == 0)
                return d;
        }
        ADD_FAILURE() << "no data partition handle";
        // The failure is already recorded; the caller goes on with device 0.
        return 0;
    }

    std::vector<std::uint8_t> readData(std::size_t device)
    {
        // Sized like the plaintext so that a test can compare the two directly.
        std::vector<std::uint8_t> data(m_image.plaintext.size());
        EXPECT_EQ(m_firmware->ReadBlocks(device, 0, data.size(), data.data()), kSuccess);
        return data;
    }

    std::string screenText() const
    {
        std::string out;
        // One byte per UTF-16 unit: U+2588 becomes a single '?', so ASCII text stays searchable.
        for (char16_t c : m_firmware->Output())
            out += c < 0x80 ? static_cast<char>(c) : '?';
        return out;
    }

    std::filesystem::path m_folder;
    testing::UnlockableImage m_image;
    std::unique_ptr<host::HostFirmware> m_firmware;
    std::unique_ptr<ManagerState> m_state;
};

} // namespace zxp::boot
