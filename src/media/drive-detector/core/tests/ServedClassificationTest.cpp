// Drives classified through the detector's real clients: the folder filter served in this process
// and a running zxpsrv in front of a driver host that answers as the test says.
#include <gtest/gtest.h>

#include <fstream>

#include "base/ByteOrder.h"
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "media/drive-detector/core/DriveDiscovery.h"
#include "media/drive-detector/core/DriveList.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/RemovableService.h"
#include "media/drive-detector/core/SetupFlows.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "services/service/tests/FakeDriver.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace ff = folderfilter;

DriveFacts stick(std::uint32_t disk)
{
    DriveFacts f;
    f.busType = bus::Usb;
    f.diskNumber = disk;
    f.label = u"STICK";
    f.fileSystem = u"FAT32";
    f.capacity = 1ull << 30;
    return f;
}

TEST(ServedClassification, FullDiskStatesComeFromTheService)
{
    zxp::testing::ScopedTestEnvironment env;
    testing::ServedFilter filter;
    filter.addDrive('E', env.root() / "converting", 4);
    filter.addDrive('F', env.root() / "foreign", 64);
    filter.addDrive('G', env.root() / "plain", 3);
    service::testing::FakeDriver driver;
    driver.hostDisks = 8;
    driver.media[3] = {};
    driver.media[4] = {true, true, false};
    service::testing::FakeHost host(driver);
    devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());
    ASSERT_TRUE(OpenFolderFilterDevice());
    // The plain medium's whole disk, which the detector reads under raw access.
    std::ofstream(env.root() / "plain" / "disk.img") << std::string(4096, '\0');

    // A full-disk medium whose decryption is paused, and one with a block on a disk the host does
    // not serve.
    DriveBlock block{};
    storeLe32(block.data(), ff::BLOCK_FULL_DISK | BLOCK_CONVERTING);
    ASSERT_EQ(ZXKFS_WriteRemovableDriveBlock('E', 4, block), 0u);
    storeLe32(block.data(), ff::BLOCK_FILE_MODE);
    ASSERT_EQ(ZXKFS_WriteRemovableDriveBlock('F', 64, block), 0u);

    ScriptedDriveSource source;
    source.set('E', stick(4));
    source.set('F', stick(64));
    DriveFacts exfat = stick(3);
    exfat.fileSystem = u"exFAT";
    source.set('G', exfat);
    DriveSeams seams = defaultDriveSeams();
    DriveTable table;
    BuildDriveTable(table, source, seams, 0);

    const DriveEntry e = table.snapshot('E');
    EXPECT_EQ(e.kind, DriveKind::FullDiskPaused);
    EXPECT_TRUE(e.decrypting);
    // Nobody is logged in and the drive has no portable-reader password.
    EXPECT_EQ(e.state, 18u);
    // A file-mode stick on a disk no host serves is read by its block like any other.
    const DriveEntry f = table.snapshot('F');
    EXPECT_EQ(f.kind, DriveKind::FileMode);
    EXPECT_EQ(f.state, 18u);
    const DriveEntry g = table.snapshot('G');
    EXPECT_EQ(g.state, 17u);
    EXPECT_EQ(GetDriveStatusText(g), u"File System exFAT not supported");
    // Raw access for the look at a plain volume was withdrawn again.
    EXPECT_FALSE(OpenOverriddenDisk(3).valid());
    {
        // The full-disk medium went to the host for its key.
        std::lock_guard guard(driver.lock);
        EXPECT_EQ(driver.reauths, (std::vector<std::uint32_t>{4}));
    }
    CloseFolderFilterDevice();
}

// Full-disk set-up, pause, resume and decryption through the real filter and zxpsrv, with a host
// that answers as a removable medium's would (the driver host cannot attach an image as a removable
// medium, so its answers come from the test's host).
TEST(ServedClassification, FullDiskFlowsReachTheFilterAndTheService)
{
    zxp::testing::ScopedTestEnvironment env;
    testing::ServedFilter filter;
    filter.withTestKey();
    filter.addDrive('E', env.root() / "stick", 4);
    service::testing::FakeDriver driver;
    driver.hostDisks = 8;
    driver.media[4] = {};
    // The medium's sectors read as zeros and take the filter's record.
    driver.otherResult = 0;
    service::testing::FakeHost host(driver);
    devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());
    ASSERT_TRUE(OpenFolderFilterDevice());

    DriveSeams drive = defaultDriveSeams();
    DeploymentSeams deploy;
    std::vector<std::u16string> reports;
    deploy.showMessage = [](Message m, const DriveEntry&, const MessageValues&) {
        return m == Message::DecryptionPaused || m == Message::EncryptionPaused ? pausebtn::Resume : btn::Yes;
    };
    SetupSeams s;
    s.drive = &drive;
    s.deploy = &deploy;
    s.encryptDisk = EncryptRemovableDisk;
    s.decryptDisk = DecryptRemovableDisk;
    s.pauseDisk = PauseEncryption;
    s.resumeDisk = ResumeEncryption;
    s.dismountVolume = [](const DriveEntry&) { return 0u; };
    s.startProgressTimer = [] {};
    s.report = [&](const std::u16string& heading, std::uint32_t, const DriveEntry&) { reports.push_back(heading); };
    s.writeProtected = [](const DriveEntry&) { return false; };
    s.diskTakesFullDisk = [&](const DriveEntry& e) {
        return drive.queryRemovableDisk(static_cast<std::uint32_t>(e.diskNumber)).result != kDiskNotTakeable;
    };
    s.driveChanged = [](const DriveEntry&) {};
    s.clearBalloon = [](char) {};
    s.showDrive = [](char) {};

    DriveEntry e;
    e.letter = 'E';
    e.diskNumber = 4;
    e.present = true;
    const auto conversions = [&] {
        std::lock_guard guard(driver.lock);
        return std::count_if(driver.codes.begin(), driver.codes.end(), [](std::uint32_t c) {
            return c == fde::IOCTL_ZXPFDE_ENCRYPTDISK || c == fde::IOCTL_ZXPFDE_DECRYPTDISK;
        });
    };

    // The service refuses: the block written a moment before is marked removed again.
    driver.conversionResult = 0xC001000E;
    e.block = testing::testFullDiskBlock();
    EXPECT_FALSE(SetupFullDiskEncryption(e, 0x20000, s));
    EXPECT_EQ(reports, (std::vector<std::u16string>{u"Failed to Start Encryption for Drive E:"}));
    DriveBlock back{};
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 4, back), 0u);
    EXPECT_EQ(loadLe32(back.data()) & ff::BLOCK_PRESENT, 0u) << "the drive holds no block";
    EXPECT_EQ(conversions(), 1);

    driver.conversionResult = 0;
    reports.clear();
    e.block = testing::testFullDiskBlock();
    ASSERT_TRUE(SetupFullDiskEncryption(e, 0, s));
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 4, back), 0u);
    EXPECT_EQ(loadLe32(back.data()) & 0xE0030007u, 0x20000005u) << "no dirty flag carried over";
    EXPECT_EQ(e.kind, DriveKind::FullDiskConverting);

    // Pause, then Resume from the question; then a decryption that the service refuses.
    PauseConversion(e, s);
    EXPECT_EQ(e.kind, DriveKind::FullDiskConverting);
    e.kind = DriveKind::FullDiskPaused;
    driver.conversionResult = 0xC0010099;
    ResumeOrDecrypt(e, true, s);
    EXPECT_EQ(e.kind, DriveKind::FullDiskPaused);
    EXPECT_EQ(reports, (std::vector<std::u16string>{u"Failed To Start Decryption"}));
    driver.conversionResult = 0;
    ResumeOrDecrypt(e, true, s);
    EXPECT_EQ(e.kind, DriveKind::FullDiskConverting);
    EXPECT_TRUE(e.decrypting);
    EXPECT_FALSE(OpenOverriddenDisk(4).valid()) << "raw access ended with the start";
    {
        std::lock_guard guard(driver.lock);
        for (const std::uint32_t c : {fde::IOCTL_ZXPFDE_STOPOPERATION, fde::IOCTL_ZXPFDE_RESUME})
            EXPECT_NE(std::find(driver.codes.begin(), driver.codes.end(), c), driver.codes.end()) << std::hex << c;
        EXPECT_GE(driver.reauths.size(), 4u);
    }
    EXPECT_EQ(conversions(), 4);
    CloseFolderFilterDevice();
}

} // namespace
} // namespace zxp::rdd
