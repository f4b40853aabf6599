// A stick encrypted whole from the detector against the real driver host: a FAT image attached to
// zxpfde as a removable medium, the real filter writing the medium's record, zxpsrv starting the
// conversion, the sectors encrypted on the image and read back in plain through the host's export,
// then decrypted back to the stick as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/zxpapi/tests/OtherUserAgent.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/driver/tests/KeylessHost.h"
#include "formats/disk/MediaRecord.h"
#include "formats/disk/StatusBlock.h"
#include "media/drive-detector/core/DriveDiscovery.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/RemovableService.h"
#include "media/drive-detector/core/SetupFlows.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/drive-detector/core/tests/StickSetUp.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

#include <fcntl.h>
#include <unistd.h>

namespace zxp::rdd {
namespace {

namespace ff = folderfilter;
using testing::conversionEnds;
using testing::StickFlows;
namespace mediarec = disk::mediarec;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kStickSectors = 16384; // 8 MiB

Bytes readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

bool run(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// An 8 MiB FAT16 stick image holding a 3 MiB file.
struct StickImage
{
    explicit StickImage(const std::filesystem::path& folder)
        : image(folder / "stick.img"), payload(folder / "payload.bin")
    {
        {
            std::ofstream out(payload, std::ios::binary);
            for (int i = 0; i < 3 * 1024 * 1024; ++i)
                out.put(static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3));
        }
        if (run("mkfs.vfat -C -F 16 -s 2 -n STICK " + image.string() + " " + std::to_string(kStickSectors / 2)) &&
            run("mcopy -i " + image.string() + " " + payload.string() + " ::/PAYLOAD.BIN"))
            original = readAll(image);
    }
    bool made() const { return original.size() == kStickSectors * 512; }

    std::filesystem::path image, payload;
    Bytes original;
};

TEST(FullDiskMedium, StickEncryptedThroughTheDriverHostAndDecryptedBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the filter writes the medium's record through the host's root-only sector requests";
    if (!run("command -v mkfs.vfat && command -v mcopy && command -v nbdcopy"))
        GTEST_SKIP() << "mkfs.vfat, mcopy and nbdcopy (dosfstools, mtools, libnbd-bin) are needed";
    zxp::testing::ScopedTestEnvironment env;
    const StickImage stick(env.root());
    ASSERT_TRUE(stick.made());
    const std::filesystem::path& image = stick.image;
    const std::filesystem::path& payload = stick.payload;
    const Bytes& original = stick.original;

    testing::ServedFilter filter;
    filter.withTestKey();
    // The drive's mounted volume stands in as a folder; its disk is the host's first.
    filter.addDrive('E', env.root() / "stick", 0);
    const std::filesystem::path socket = env.root() / "stick.nbd";
    devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                                             {"--disk", image.string(), "--removable", "--nbd", socket.string()});
    ASSERT_TRUE(host.running());
    devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());
    ASSERT_TRUE(OpenFolderFilterDevice());

    StickFlows flows;
    SetupSeams& s = flows.s;
    std::vector<std::u16string>& reports = flows.reports;

    DriveEntry e;
    e.letter = 'E';
    e.diskNumber = 0;
    e.present = true;
    e.block = testing::testFullDiskBlock();
    ASSERT_TRUE(SetupFullDiskEncryption(e, 0, s))
        << (reports.empty() ? "" : std::string(reports[0].begin(), reports[0].end()));
    ASSERT_TRUE(conversionEnds(0, image, disk::statblk::kFlagEncrypted));
    e.kind = DriveKind::FullDiskEncrypted;
    e.decrypting = false;
    ConversionEnded(e, s);
    EXPECT_TRUE(reports.empty());

    // On the image: the record in the boot sector, which keeps the volume's parameters, and every
    // sector behind it changed.
    const Bytes encrypted = readAll(image);
    const int at = disk::FindRemovableRecordOffset(encrypted.data());
    ASSERT_GE(at, 62) << "the record leaves the FAT16 parameter block alone";
    EXPECT_TRUE(std::equal(original.begin() + 11, original.begin() + 62, encrypted.begin() + 11));
    std::size_t unchanged = 0;
    for (std::size_t sector = 1; sector < kStickSectors; ++sector)
        unchanged += std::equal(original.begin() + sector * 512, original.begin() + (sector + 1) * 512,
                                encrypted.begin() + sector * 512);
    EXPECT_EQ(unchanged, 0u);

    // A host without the key (its machine folder empty: no filter service to ask) keeps the converted
    // medium locked: no write reaches it.
    {
        fde::test::KeylessLayout layout;
        layout.image = env.root() / "keyless.img";
        std::filesystem::copy_file(image, layout.image);
        layout.arguments = {"--removable"};
        layout.encrypted = {{1, 8}, {kStickSectors / 2, 128}, {kStickSectors - 8, 8}, {0, 8}};
        layout.ciphertextReadable = false;
        fde::test::ExpectKeylessHostKeepsTheCiphertext(layout, env.root());
    }

    // Through the host the stick reads as it was, its boot sector with its marks.
    const std::filesystem::path plain = env.root() / "plain.img";
    ASSERT_TRUE(run("nbdcopy 'nbd+unix:///zxpfde?socket=" + socket.string() + "' " + plain.string()));
    const Bytes exported = readAll(plain);
    ASSERT_EQ(exported.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin() + 512, original.end(), exported.begin() + 512));
    EXPECT_TRUE(std::equal(original.begin() + 3, original.begin() + 62, exported.begin() + 3));
    EXPECT_EQ(exported[510], 0x55);
    EXPECT_EQ(exported[511], 0xAA);
    EXPECT_TRUE(run("mcopy -n -i " + plain.string() + " ::/PAYLOAD.BIN " + (env.root() / "back.bin").string()));
    EXPECT_EQ(readAll(env.root() / "back.bin"), readAll(payload));

    // While the medium holds encrypted data its record is the only way to it: a plain removal of the
    // block is refused, and so is a new set-up over a drive whose block went missing.
    const Bytes before = readAll(image);
    constexpr std::uint32_t kRefused = 0x20000000u | ff::FILTER_ERROR_ALREADY_EXISTS; // as the client reports it
    ff::DriveBlock removal = e.block;
    storeLe32(removal.data(), ff::BLOCK_REMOVE);
    EXPECT_EQ(ZXKFS_WriteRemovableDriveBlock('E', 0, removal), kRefused);
    const std::filesystem::path blockFile = env.root() / "stick" / ff::kDriveBlockFile;
    const std::filesystem::path aside = env.root() / "block.aside";
    std::filesystem::rename(blockFile, aside);
    ff::DriveBlock again = testing::testFullDiskBlock();
    storeLe32(again.data(), 0x20000005);
    EXPECT_EQ(ZXKFS_WriteRemovableDriveBlock('E', 0, again), kRefused);
    EXPECT_FALSE(std::filesystem::exists(blockFile));
    std::filesystem::rename(aside, blockFile);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, readAll(image).begin())) << "the record stays";

    // Decrypted: every sector behind the boot sector is the original again, and once the block goes
    // the record goes with it, leaving the boot sector's parameters and signature as they were.
    e.kind = DriveKind::FullDiskEncrypted;
    ASSERT_TRUE(StartDecryption(e, s));
    ASSERT_TRUE(conversionEnds(0, image, 0));
    e.kind = DriveKind::FullDiskEncrypted;
    e.decrypting = true;
    ConversionEnded(e, s);
    EXPECT_TRUE(reports.empty());
    const Bytes decrypted = readAll(image);
    EXPECT_TRUE(std::equal(original.begin() + 512, original.end(), decrypted.begin() + 512));
    EXPECT_EQ(disk::FindRemovableRecordOffset(decrypted.data()), -1);
    EXPECT_TRUE(std::equal(original.begin() + 3, original.begin() + 62, decrypted.begin() + 3));
    EXPECT_EQ(decrypted[0], 0xEB);
    EXPECT_EQ(decrypted[510], 0x55);
    EXPECT_EQ(decrypted[511], 0xAA);
    ff::DriveBlock back{};
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 0, back), 0u);
    EXPECT_EQ(loadLe32(back.data()) & ff::BLOCK_PRESENT, 0u) << "the drive holds no block";
    CloseFolderFilterDevice();
}

// What the detector writes through the filter, written by the desktop's user: a child that runs as
// that user opens its own connection to the filter. The filter's answer, or 0xFFFFFFFF when the
// child could not ask.
std::uint32_t writeBlockAsUser(char letter, std::uint32_t disk, const ff::DriveBlock& block)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return 0xFFFFFFFF;
    const int status = zxp::testing::runUnprivileged([&] {
        CloseFolderFilterDevice(); // the parent's connection speaks for root
        if (!OpenFolderFilterDevice())
            return 1;
        const std::uint32_t r = ZXKFS_WriteRemovableDriveBlock(letter, disk, block);
        CloseFolderFilterDevice();
        return ::write(pipe[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 2;
    });
    ::close(pipe[1]);
    std::uint32_t r = 0xFFFFFFFF;
    if (status != 0 || ::read(pipe[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        r = 0xFFFFFFFF;
    ::close(pipe[0]);
    return r;
}

// The same stick set up by a desktop user whose key lives only in that user's own token agent: the
// filter (root) writes the medium's record with that user's key, and answers the host's key requests
// with the key of the user on the console, each time through the user's agent.
TEST(FullDiskMedium, TheKeysOfAUsersStickComeFromTheUsersOwnAgent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the filter writes the medium's record through the host's root-only sector requests";
    if (!run("command -v mkfs.vfat && command -v mcopy && command -v nbdcopy"))
        GTEST_SKIP() << "mkfs.vfat, mcopy and nbdcopy (dosfstools, mtools, libnbd-bin) are needed";
    zxp::testing::ScopedTestEnvironment env;
    zxpapi::testing::OtherUserAgent user(env.root() / "user");
    if (!user.missing().empty())
        GTEST_SKIP() << "needs " << user.missing();
    ASSERT_EQ(user.failure(), "");
    ASSERT_TRUE(user.login());
    const StickImage stick(env.root());
    ASSERT_TRUE(stick.made());

    // No transform seam: the keys come from the user's agent. Logind is not asked here: the
    // console is the user's.
    testing::ServedFilter filter;
    filter.seams.console = [&user] { return std::optional<uid_t>(user.uid()); };
    filter.seams.runtimePlace = [&](uid_t uid) {
        return uid == user.uid() ? user.runtimePlace() : env.root() / "none";
    };
    ff::setFilterSeamsForTesting(filter.seams);
    filter.addDrive('E', env.root() / "stick", 0);
    // The stick's file system is the user's, as the desktop mounts it; the filter's device is open
    // to every account.
    zxp::testing::grantUnprivilegedAccess(env.root() / "stick");
    zxp::testing::grantUnprivilegedAccess(devicelink::devicePath(ff::kFilterDeviceName));
    const std::filesystem::path socket = env.root() / "stick.nbd";
    devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                                             {"--disk", stick.image.string(), "--removable", "--nbd", socket.string()});
    ASSERT_TRUE(host.running());
    devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());

    StickFlows flows;
    flows.drive.writeBlock = writeBlockAsUser;
    // The block the detector builds from the user's key: its key check is the user's own transform.
    DriveEntry e;
    e.letter = 'E';
    e.diskNumber = 0;
    e.present = true;
    namespace off = ff::blockoff;
    storeLe32(e.block.data() + off::keyId, user.keyId());
    storeLe16(e.block.data() + off::subId, user.keySubId());
    e.block[off::algorithm] = 3;
    for (std::size_t i = 0; i < 20; ++i)
        e.block[off::checkIv + i] = static_cast<std::uint8_t>(i * 11 + 1);
    const auto check = user.transformAsUser(std::span<const std::uint8_t, 20>(e.block.data() + off::checkIv, 20), 0,
                                            Bytes(kKeyCheckConstant.begin(), kKeyCheckConstant.end()));
    ASSERT_TRUE(check.has_value() && check->size() == 8);
    std::copy(check->begin(), check->end(), e.block.begin() + off::keyCheck);

    ASSERT_TRUE(SetupFullDiskEncryption(e, 0, flows.s));
    ASSERT_TRUE(OpenFolderFilterDevice());
    ASSERT_TRUE(conversionEnds(0, stick.image, disk::statblk::kFlagEncrypted));
    e.kind = DriveKind::FullDiskEncrypted;
    e.decrypting = false;
    ConversionEnded(e, flows.s);

    // Encrypted on the image, plain through the host, which had the key from the user's agent.
    const Bytes encrypted = readAll(stick.image);
    std::size_t unchanged = 0;
    for (std::size_t sector = 1; sector < kStickSectors; ++sector)
        unchanged += std::equal(stick.original.begin() + sector * 512, stick.original.begin() + (sector + 1) * 512,
                                encrypted.begin() + sector * 512);
    EXPECT_EQ(unchanged, 0u);
    const std::filesystem::path plain = env.root() / "plain.img";
    ASSERT_TRUE(run("nbdcopy 'nbd+unix:///zxpfde?socket=" + socket.string() + "' " + plain.string()));
    EXPECT_TRUE(run("mcopy -n -i " + plain.string() + " ::/PAYLOAD.BIN " + (env.root() / "back.bin").string()));
    EXPECT_EQ(readAll(env.root() / "back.bin"), readAll(stick.payload));

    // Decrypted back by the user: the stick is as it was.
    e.kind = DriveKind::FullDiskEncrypted;
    ASSERT_TRUE(StartDecryption(e, flows.s));
    ASSERT_TRUE(conversionEnds(0, stick.image, 0));
    e.kind = DriveKind::FullDiskEncrypted;
    e.decrypting = true;
    ConversionEnded(e, flows.s);
    const Bytes decrypted = readAll(stick.image);
    EXPECT_TRUE(std::equal(stick.original.begin() + 512, stick.original.end(), decrypted.begin() + 512));
    EXPECT_EQ(disk::FindRemovableRecordOffset(decrypted.data()), -1);
    EXPECT_TRUE(flows.reports.empty());
    CloseFolderFilterDevice();
}

} // namespace
} // namespace zxp::rdd
