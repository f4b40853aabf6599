// Drives classified through the detector's real clients: the folder filter served in this process
// and a running zxpsrv in front of a driver host that answers as the test says.
#include <gtest/gtest.h>

#include <fstream>

#include "common/ByteOrder.h"
#include "media/drive-detector/core/DriveDiscovery.h"
#include "media/drive-detector/core/DriveList.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/service/tests/FakeDriver.h"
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
    const DriveEntry f = table.snapshot('F');
    EXPECT_EQ(f.state, 28u);
    EXPECT_EQ(GetDriveStatusText(f), u"Device Not Supported");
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

} // namespace
} // namespace zxp::rdd
