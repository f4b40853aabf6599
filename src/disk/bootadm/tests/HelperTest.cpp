// zxphlpr: its record checks (in process and through the installed program) and its disk requests
// on a GPT image whose data partition is FAT, as the pre-boot core's image builder makes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/bootadm/BootAdm.h"
#include "disk/bootadm/HelperClient.h"
#include "disk/bootadm/tests/HelperImageFixture.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "disk/preboot/testing/Qemu.h"
#include "formats/disk/Hash.h"
#include "formats/disk/PrebootFiles.h"
#include "formats/disk/Zxpfs.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "services/bootadm-helper/HelperDisk.h"
#include "services/bootadm-helper/HelperServer.h"
#include "services/service/DiskDescriber.h"

namespace zxp::bootadm {
namespace {

namespace fs = std::filesystem;

// Tests a privileged helper's request handling at three levels: requests served in process with an
// empty context, the built program started through RunHelper, and disk requests handled directly
// on a GPT image. In process, serve returns the result stored in the record, or 0xDEAD when the
// request was not served at all. The disk tests share the fixture's image, options and saved copy
// of sector 0. Most of them place the loader with safeStart() first, because the keyboard, string
// table and upgrade requests work on a disk that already carries it. Results are then checked by
// reading raw sectors back and, for preparations, the driver's registry parameters.
std::uint32_t serve(std::uint32_t code, HelperRecord& record)
{
    HelperContext context;
    return ServeHelperRequest(code, {record.data(), kHelperRecordSize}, context) ? record.result() : 0xDEADu;
}

TEST(HelperRecordTest, RecordChecksAndVersion)
{
    HelperRecord version;
    EXPECT_EQ(serve(IOCTL_ZXPHLPR_GETVERSION, version), 0u);
    // The version is four 32-bit numbers, 4 bytes apart, so the last one starts at byte 12 of the
    // field.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(version.u32(helperoff::version + 4 * i), kHelperVersion[i]);

    HelperRecord wrongTag;
    // One flipped bit in the first byte of the record is enough for the tag to be refused.
    wrongTag.data()[0] ^= 1;
    EXPECT_EQ(serve(IOCTL_ZXPHLPR_GETVERSION, wrongTag), kHelperWrongTag);
    HelperRecord wrongSize;
    wrongSize.setU32(helperoff::size, 4095);
    EXPECT_EQ(serve(IOCTL_ZXPHLPR_GETVERSION, wrongSize), kHelperWrongSize);
    // Codes outside the known set, zero included, must get the unknown request result instead of
    // being served.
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
    // The limit is tested from both sides: 259 characters are stored and read back whole, 260 are
    // refused.
    EXPECT_TRUE(record.setText(helperoff::upgradeFolder, helperoff::upgradeFolderChars, std::string(259, 'a')));
    std::string back;
    EXPECT_TRUE(record.text(helperoff::upgradeFolder, helperoff::upgradeFolderChars, back));
    EXPECT_EQ(back, std::string(259, 'a'));
    EXPECT_FALSE(record.setText(helperoff::upgradeFolder, helperoff::upgradeFolderChars, std::string(260, 'b')));
    // The refused text must leave the field untouched, so the earlier 259 characters are still
    // there and no cut-off part of the new text is.
    EXPECT_TRUE(record.text(helperoff::upgradeFolder, helperoff::upgradeFolderChars, back));
    EXPECT_EQ(back, std::string(259, 'a'));
}

// Runs the helper as a separate program. ZENTROX_INSTALL_DIR decides which folder RunHelper takes
// it from, so a test can switch from the built program to a copy in m_install by changing the
// variable.
class InstalledHelper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The built program runs from its own folder, where its libraries are.
        ::setenv("ZENTROX_INSTALL_DIR", fs::path(ZXP_HELPER_PROGRAM).parent_path().c_str(), 1);
        // The process id keeps test processes running at the same time out of each other's folder.
        m_install = fs::path(::testing::TempDir()) / ("zxphlpr-" + std::to_string(::getpid()));
        fs::create_directories(m_install);
    }
    void TearDown() override
    {
        ::unsetenv("ZENTROX_INSTALL_DIR");
        // The variable is process-wide, so it is cleared along with the folder; otherwise later
        // tests would look for the helper in a folder that is gone.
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
    // The record test changes byte 0 of the tag; this one changes the top bit of byte 7, so a
    // comparison of just the first bytes would not pass.
    wrongTag.data()[7] ^= 0x80;
    EXPECT_EQ(RunHelper(IOCTL_ZXPHLPR_GETVERSION, wrongTag), kHelperWrongTag);

    // A copy anyone of the group could have replaced is never run.
    ::setenv("ZENTROX_INSTALL_DIR", m_install.c_str(), 1);
    // The copy's mode is set explicitly afterwards: 0775 includes the group write bit, which is
    // what makes RunHelper refuse it.
    fs::copy_file(ZXP_HELPER_PROGRAM, m_install / kHelperProgram);
    ::chmod((m_install / kHelperProgram).c_str(), 0775);
    HelperRecord again;
    EXPECT_EQ(RunHelper(IOCTL_ZXPHLPR_GETVERSION, again), kHelperMissing);
    fs::remove(m_install / kHelperProgram);
    // An absent program gives the same result as a refused copy, so callers cannot tell the two
    // apart by this code.
    EXPECT_EQ(RunHelper(IOCTL_ZXPHLPR_GETVERSION, again), kHelperMissing);
}

class HelperDiskTest : public testing::HelperImageFixture
{
protected:
    // After a Safe Start preparation: the loader on the data partition, sector 0 saved in its file
    // system, the driver's parameters set.
    void expectSafeStartPlaced();
};

// Follows the chain from sector 0 to the loader, from the loader's header to its file system, and
// from there to the saved sector. The ASSERT macros return from this function alone, not from the
// calling test, so calls to it belong at the end of a test.
void HelperDiskTest::expectSafeStartPlaced()
{
    const std::string first = sector(0);
    ASSERT_TRUE(fde::CarriesLoaderId(reinterpret_cast<const std::uint8_t*>(first.data())));
    // The partition table stays.
    EXPECT_EQ(first.substr(446, 64), m_original.substr(446, 64));
    // The sector number stored in sector 0 counts from the start of the disk, so it can be passed
    // to sector() and compared with the data partition's start directly.
    const std::uint64_t loader = loadLe64(first.data() + disk::loadermark::kLoaderLba);
    EXPECT_GT(loader, m_dataStart);
    const std::string header = sector(loader);
    // Bits 0x10 and 0x04 must both be set; the mask leaves other flags out of the comparison.
    EXPECT_EQ(loadLe32(header.data() + disk::loaderheader::kFlags) & 0x14u, 0x14u);
    const std::uint64_t fsStart = loadLe64(header.data() + disk::loaderheader::kFsStart);
    // The file system begins 128 sectors, or 64 KiB, after the loader's first sector.
    EXPECT_EQ(fsStart, loader + 128);
    // oldmbr holds the sector the loader replaced.
    std::string fsHeader = sector(fsStart) + sector(fsStart + 1);
    // The mount is given the first two sectors, 1024 bytes, and the start sector, so file
    // locations come out as disk sectors that sector() can read.
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, reinterpret_cast<const std::uint8_t*>(fsHeader.data()), fsStart, 1024),
              disk::ZxpfsStatus::Ok);
    const disk::ZxpfsLocation oldmbr = disk::ZxpfsFindFile(&volume, "oldmbr", -1, false, true);
    EXPECT_EQ(sector(oldmbr.sector), m_original);
    platform::RegistryKey parameters;
    ASSERT_EQ(parameters.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(parameters.readDword(u"SafeStart"), 1u);
    // The driver's parameter and the mark in sector 0 must name the same loader sector.
    EXPECT_EQ(parameters.readQword(u"DaisyFile"), loader);
}

TEST_F(HelperDiskTest, SafeStartPlacesTheLoaderOnTheDataPartitionAndSavesSectorZero)
{
    ASSERT_EQ(safeStart(), 0u);
    expectSafeStartPlaced();
}

// A loop device over the image, partitions scanned, detached at the end.
class LoopDevice
{
public:
    explicit LoopDevice(const fs::path& image)
    {
        std::string out;
        // losetup prints the new node followed by a line end, so "/dev/loop3\n" is kept as
        // "/dev/loop3". On failure or other output m_node stays empty, which the test takes as a
        // reason to skip.
        if (boot::testing::RunTool({"losetup", "--find", "--show", "--partscan", image.string()}, &out) == 0 &&
            out.rfind("/dev/loop", 0) == 0)
            m_node = out.substr(0, out.find_first_of(" \n"));
    }
    ~LoopDevice()
    {
        if (!m_node.empty())
            boot::testing::RunTool({"losetup", "--detach", m_node});
    }
    // A copy would detach the same device a second time, by then perhaps in use for something
    // else.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& node() const { return m_node; }

private:
    std::string m_node;
};

// The same preparation on a block device as on the image file; never beneath a mounted partition.
TEST_F(HelperDiskTest, SafeStartOnALoopDeviceAndNotWhileItIsClaimed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set up a loop device";
    if (!boot::testing::ToolAvailable("losetup"))
        GTEST_SKIP() << "losetup (mount) is missing";
    // As a local of the test body it is destroyed before TearDown removes the image, also when the
    // test skips or fails early.
    LoopDevice loop(m_esp.path);
    if (loop.node().empty())
        GTEST_SKIP() << "no loop device could be set up (losetup --partscan)";
    // From here both the helper's disk 0 and the fixture's sector() go through the loop device
    // instead of the image file.
    m_disk = loop.node();
    {
        // A mounted partition's file system claims its disk so; the helper then writes nothing.
        const int claim = ::open(loop.node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(claim, 0);
        EXPECT_EQ(safeStart(), fde::kResultVolumeNotFound);
        ::close(claim);
        EXPECT_EQ(sector(0), m_original) << "nothing is written while the disk is claimed";
    }
    // The same request succeeds once the claim is closed, which shows that the claim was the cause
    // of the refusal.
    ASSERT_EQ(safeStart(), 0u);
    expectSafeStartPlaced();
}

TEST_F(HelperDiskTest, KeyboardFileQueriedInstalledAndBounded)
{
    std::uint32_t count = 0;
    // No loader on the disk yet.
    EXPECT_NE(keyboards(count), 0u);
    ASSERT_EQ(safeStart(), 0u);
    // With a loader but no map yet, the answer is its own result code, which callers can tell from
    // success.
    EXPECT_EQ(keyboards(count), kKeyboardNotInstalled);
    // The smallest map the test needs: two sectors with the tag, a version and a count of 3, which
    // the query must report back.
    std::string map(1024, '\0');
    map.replace(0, 4, "ZXKB");
    map[disk::keybd::kVersion] = 1;
    map[disk::keybd::kCount] = 3;
    EXPECT_EQ(installMap(map), 0u);
    EXPECT_EQ(keyboards(count), 0u);
    EXPECT_EQ(count, 3u);
    // 128 sectors are 65536 bytes. The content lacks the ZXKB tag as well, yet the result names
    // the size.
    EXPECT_EQ(installMap(std::string(128 * 512, 'K')), kKeyboardFileTooLarge);
    EXPECT_EQ(keyboards(count), 0u);
    // The refused file must not have replaced the installed map. keyboards() presets the count to
    // 0xFFFFFFFF, so a 3 here was really written by the query.
    EXPECT_EQ(count, 3u);
    HelperRecord fix;
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH, fix, options), 0u);
}

TEST_F(HelperDiskTest, StringTablesUpToTheLoadersRoom)
{
    ASSERT_EQ(safeStart(), 0u);
    // 2048 bytes is the largest length accepted; one more byte and an empty table get the same
    // refusal.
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
    // The handler answers in the record it is given, so each request works on its own copy of the
    // prepared one.
    HelperRecord first = upgrade;
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_UPGRADELOADER, first, options), 0xC0010019u) << "no loader yet";
    ASSERT_EQ(safeStart(), 0u);
    const std::uint64_t loader = loadLe64(sector(0).data() + disk::loadermark::kLoaderLba);
    const std::string before = sector(loader);
    std::vector<std::uint8_t> renewed = fde::PlaceholderLoaderImage();
    // Byte 600 lies in the image's second sector, at offset 88, which is where it is looked for
    // after the upgrade.
    renewed[600] ^= 0xFF; // a newer build
    write(m_zxpcore / "zxpldr.bin", std::string(renewed.begin(), renewed.end()));
    HelperRecord second = upgrade;
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_UPGRADELOADER, second, options), 0u);
    const std::string after = sector(loader);
    // Bytes 10 to 29 of the loader's first sector were filled in for this disk by the preparation;
    // taking them from the new image would lose the way to the file system.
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
    // This path begins with the permitted folder and leaves it through "..", so comparing the
    // beginning of the text would not be enough.
    record.setText(helperoff::safeStartImage, helperoff::safeStartImageChars,
                   (m_zxpcore / ".." / "elsewhere.bin").string());
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_AUTOSAFESTART, record, options), 0xC0010005u);
    // Here the name itself lies inside the folder and just the link's target is outside, so the
    // link has to be resolved before the check.
    fs::create_symlink(m_root / "elsewhere.bin", m_zxpcore / "link.bin");
    record.setText(helperoff::safeStartImage, helperoff::safeStartImageChars, (m_zxpcore / "link.bin").string());
    EXPECT_EQ(HandleDiskRequest(IOCTL_ZXPHLPR_AUTOSAFESTART, record, options), 0xC0010005u);
    EXPECT_EQ(sector(0), m_original);
}

// bootadm's automatic mode on a UEFI image through the installed helper: the image is one of the
// machine's disks by the DiskImages setting, its EFI system partition is written through mtools.
TEST_F(HelperDiskTest, BootadmPreparesAnImageThroughTheInstalledHelper)
{
    write(m_root / "bootmgfw.efi", "boot manager");
    write(m_root / "zxbtmgrx.efi", std::string("manager ") + disk::managermark::kImageMarker);
    // prepareWithBootadm uses ASSERT, which would end that function alone; the wrapper stops this
    // test too when the preparation fails.
    ASSERT_NO_FATAL_FAILURE(prepareWithBootadm(m_root / "zxbtmgrx.efi", m_root / "bootmgfw.efi"));
    EXPECT_TRUE(fde::CarriesLoaderId(reinterpret_cast<const std::uint8_t*>(sector(0).data())));
    const auto esp = common::openNamedEsp(espPlace());
    ASSERT_NE(esp, nullptr);
    std::vector<std::uint8_t> kept;
    // The system's own boot manager must survive under this second name, since the new manager is
    // installed over its files.
    ASSERT_EQ(esp->read("EFI/Microsoft/Boot/_defmgfw.efi", kept), 0);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "boot manager");
    std::vector<std::uint8_t> manager;
    ASSERT_EQ(esp->read("EFI/Boot/bootx64.efi", manager), 0);
    EXPECT_EQ(std::string(manager.begin(), manager.end()), std::string("manager ") + disk::managermark::kImageMarker);
    platform::RegistryKey parameters;
    ASSERT_EQ(parameters.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(parameters.readDword(u"SafeStart"), 1u);
}

} // namespace
} // namespace zxp::bootadm
