// The drive view through a real FUSE mount served in this process, over a temporary folder
// standing in for a drive: what reaches the drive must be what `openssl enc -aes-256-ctr` makes of
// the plaintext, and what the portable reader store reads back.
#include "services/folderfilter/overlay/DriveView.h"
#include "clients/zxpapi/Codes.h"
#include "formats/media/MediaBlock.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "media/reader/store/tests/ZxpEncDrive.h"
#include "platform/SecureBuffer.h"
#include "platform/registry/RegistryKey.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/overlay/OverlayDaemon.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zxp::folderfilter::overlay {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
const auto& kDataKey = roam::testing::kDriveDataKey;

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

void writeFile(const fs::path& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string hex(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += "0123456789abcdef"[data[i] >> 4];
        out += "0123456789abcdef"[data[i] & 15];
    }
    return out;
}

Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
    return b;
}

std::set<std::string> listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

class DriveViewMount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        drive = fs::temp_directory_path() / ("zxp-driveview-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(drive);
        fs::create_directories(drive / "Plain");
        writeFile(drive / "readme.txt", Bytes{'p', 'l', 'a', 'i', 'n'});
        writeFile(drive / "autorun.inf", Bytes{'[', ']'});
        blockWritten = roam::testing::WriteDriveBlock(drive.string(), stick.m_identity, "pass word", 3);
        for (int i = 0; i < 16; ++i)
            iv[i] = static_cast<std::uint8_t>(0xF0 + i); // the data IV WriteDriveBlock puts in the block
        ZXP_REQUIRE(zxp::testing::Capability::Fuse);
        int error = 0;
        view = DriveView::mount(drive, std::span<const std::uint8_t, 32>(kDataKey, 32), iv, error);
        ASSERT_TRUE(view) << "the drive view did not mount: " << std::strerror(error);
        stored = "/proc/self/fd/" + std::to_string(view->storedRoot());
    }
    void TearDown() override
    {
        view.reset();
        std::error_code ec;
        fs::remove_all(drive, ec);
    }

    // What `openssl enc -aes-256-ctr` makes of `plain` with the drive's key and IV.
    Bytes openssl(const Bytes& plain)
    {
        const fs::path in = fs::temp_directory_path() / ("zxp-driveview-in-" + std::to_string(::getpid()));
        const fs::path out = in.string() + ".enc";
        writeFile(in, plain);
        const std::string command = "openssl enc -aes-256-ctr -nosalt -K " + hex(kDataKey, 32) + " -iv " +
                                    hex(iv.data(), 16) + " -in " + in.string() + " -out " + out.string();
        const int rc = std::system(command.c_str());
        Bytes result = rc == 0 ? readFile(out) : Bytes{};
        fs::remove(in);
        fs::remove(out);
        return result;
    }

    roam::testing::FakeStick stick;
    roam::testing::DriveBlock blockWritten = roam::testing::DriveBlock::failed;
    std::array<std::uint8_t, 16> iv{};
    fs::path drive, stored;
    std::unique_ptr<DriveView> view;
};

TEST_F(DriveViewMount, WritesLandEncryptedInTheTreeAsOpensslMakesThem)
{
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not installed";
    const Bytes small{'h', 'e', 'l', 'l', 'o'};
    const Bytes large = pattern(300000, 7);
    writeFile(drive / "note.txt", small);
    fs::create_directory(drive / "Docs");
    writeFile(drive / "Docs" / "big.bin", large);
    // A write past the end leaves a gap that reads as zeros, stored encrypted like any byte.
    {
        const int fd = ::open((drive / "Docs" / "gap.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, "xyz", 3, 70000), 3);
        ::close(fd);
    }
    Bytes gap(70003, 0);
    gap[70000] = 'x', gap[70001] = 'y', gap[70002] = 'z';

    EXPECT_EQ(readFile(drive / "note.txt"), small);
    EXPECT_EQ(readFile(drive / "Docs" / "big.bin"), large);
    EXPECT_EQ(readFile(drive / "Docs" / "gap.bin"), gap);
    EXPECT_EQ(readFile(stored / "zxpenc" / "note.txt.zxpext"), openssl(small));
    EXPECT_EQ(readFile(stored / "zxpenc" / "Docs.zxpext" / "big.bin.zxpext"), openssl(large));
    EXPECT_EQ(readFile(stored / "zxpenc" / "Docs.zxpext" / "gap.bin.zxpext"), openssl(gap));
    EXPECT_FALSE(fs::exists(stored / "note.txt"));

    // A name stored with its suffix in another case is the same entry.
    writeFile(stored / "zxpenc" / "Other.ZXPEXT", openssl(small));
    EXPECT_EQ(readFile(drive / "other"), small);
}

TEST_F(DriveViewMount, RootMergesPlainEntriesAndHidesTheSuitesNames)
{
    writeFile(drive / "new.txt", Bytes{'n'});
    writeFile(drive / "Plain" / "inside.txt", Bytes{'i'});
    EXPECT_EQ(listing(drive), (std::set<std::string>{"Plain", "new.txt", "readme.txt"}));
    // Plain entries and everything inside a plain folder stay plain.
    EXPECT_EQ(readFile(drive / "readme.txt"), (Bytes{'p', 'l', 'a', 'i', 'n'}));
    EXPECT_EQ(readFile(stored / "Plain" / "inside.txt"), Bytes{'i'});
    // The suite's names are not listed but reachable, as they are.
    EXPECT_EQ(readFile(drive / "autorun.inf"), (Bytes{'[', ']'}));
    EXPECT_TRUE(fs::exists(drive / "zxpmblk.dat"));
    EXPECT_TRUE(fs::is_directory(drive / "zxpenc"));
    // Moving between the plain and the encrypted part must re-encrypt: the view answers EXDEV so
    // programs copy, and the copy lands encrypted.
    EXPECT_EQ(std::rename((drive / "readme.txt").c_str(), (drive / "Docs.txt").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    fs::copy_file(drive / "readme.txt", drive / "copy.txt");
    EXPECT_TRUE(fs::exists(stored / "zxpenc" / "copy.txt.zxpext"));
    EXPECT_NE(readFile(stored / "zxpenc" / "copy.txt.zxpext"), readFile(drive / "readme.txt"));
    // Renames inside the encrypted part keep the suffix.
    fs::rename(drive / "copy.txt", drive / "moved.txt");
    EXPECT_TRUE(fs::exists(stored / "zxpenc" / "moved.txt.zxpext"));
    EXPECT_EQ(readFile(drive / "moved.txt"), (Bytes{'p', 'l', 'a', 'i', 'n'}));
}

TEST_F(DriveViewMount, LinksOnTheDriveAreShownAsLinksNotFollowed)
{
    fs::create_directories(stored / "zxpenc" / "Docs.zxpext");
    writeFile(stored / "zxpenc" / "Docs.zxpext" / "in.zxpext", Bytes{1});
    fs::create_directory_symlink("Docs.zxpext", stored / "zxpenc" / "L.zxpext");
    fs::create_symlink("/etc/hostname", stored / "Plain" / "out");
    // The view hands links to the kernel as links: it never opens through one itself.
    EXPECT_TRUE(fs::is_symlink(drive / "L"));
    EXPECT_EQ(fs::read_symlink(drive / "L"), "Docs.zxpext");
    EXPECT_FALSE(fs::exists(drive / "L" / "in")); // the stored name is no name of the view
    EXPECT_TRUE(fs::is_symlink(drive / "Plain" / "out"));
    errno = 0;
    EXPECT_LT(::open((drive / "Plain" / "out").c_str(), O_RDONLY | O_NOFOLLOW), 0);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(DriveViewMount, UnmountingShowsTheStoredDriveAndTheReaderStoreReadsIt)
{
    const Bytes body = pattern(5000, 3);
    fs::create_directory(drive / "Docs");
    writeFile(drive / "Docs" / "a.bin", body);
    view.reset(); // lock-again, logout or removal
    EXPECT_TRUE(fs::exists(drive / "zxpenc" / "Docs.zxpext" / "a.bin.zxpext"));
    EXPECT_FALSE(fs::exists(drive / "Docs"));

    if (blockWritten == roam::testing::DriveBlock::noBirthTime)
        GTEST_SKIP() << "the temporary folder's file system reports no creation time";
    ASSERT_EQ(blockWritten, roam::testing::DriveBlock::written);
    roam::FileSysAccessZxpEnc store(&stick);
    ASSERT_EQ(store.OpenStore(drive.string(), drive.string()), 0);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("pass word", writeFailed));
    std::vector<roam::StoreEntry> entries;
    ASSERT_TRUE(store.ListFolder("zxpenc/Docs.zxpext", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.bin");
    const int fd = store.OpenEntry("zxpenc/Docs.zxpext/a.bin.zxpext", O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes read(body.size());
    EXPECT_EQ(::pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
    ::close(fd);
    media::MediaBlock block{};
    std::memcpy(block.ivSeed, store.GetDataIV(), sizeof block.ivSeed);
    ASSERT_TRUE(media::TransformBody(store.GetDataKey(), block, 0, read.data(), read.size()));
    EXPECT_EQ(read, body);
}

std::size_t threadCount()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST_F(DriveViewMount, AFileLeftOpenKeepsItsViewUntilItClosesAndThenAllOfItGoes)
{
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not installed";
    view.reset();
    const std::size_t before = threadCount();
    int error = 0;
    view = DriveView::mount(drive, std::span<const std::uint8_t, 32>(kDataKey, 32), iv, error);
    ASSERT_TRUE(view) << std::strerror(error);
    const int fd = ::open((drive / "open.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "first", 5), 5);
    view.reset(); // logout or removal with the file still open
    // The drive shows as stored at once; the open file is still served, and still encrypted.
    EXPECT_TRUE(fs::exists(drive / "zxpenc" / "open.txt.zxpext"));
    EXPECT_FALSE(fs::exists(drive / "open.txt"));
    EXPECT_EQ(::write(fd, "+last", 5), 5);
    ::close(fd);
    // Once the kernel lets go of the file, the serving threads end and free the view's state
    // (a leak here is what the leak checker reports at exit).
    for (int i = 0; i < 100 && threadCount() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(readFile(drive / "zxpenc" / "open.txt.zxpext"),
              openssl(Bytes{'f', 'i', 'r', 's', 't', '+', 'l', 'a', 's', 't'}));
}

TEST_F(DriveViewMount, TheDaemonOpensAndClosesADrivesView)
{
    view.reset();
    OverlayDaemon daemon;
    const std::span<const std::uint8_t, 32> key(kDataKey, 32);
    ASSERT_EQ(daemon.openDrive(drive.string() + "/", key, iv), 0);
    EXPECT_EQ(daemon.openDrive(drive.string(), key, iv), 0); // served once, whatever the spelling
    EXPECT_TRUE(daemon.servesDrive(drive.string()));
    writeFile(drive / "through.txt", Bytes{'t'});
    EXPECT_EQ(listing(drive), (std::set<std::string>{"Plain", "readme.txt", "through.txt"}));
    EXPECT_EQ(daemon.closeDrive(drive.string()), 0); // lock-again
    EXPECT_FALSE(daemon.servesDrive(drive.string()));
    EXPECT_TRUE(fs::exists(drive / "zxpenc" / "through.txt.zxpext"));
    EXPECT_EQ(daemon.closeDrive(drive.string()), ENOENT);
    EXPECT_EQ(daemon.openDrive((drive / "missing").string(), key, iv), ENOENT);
}

// The daemon's drive thread is not running here: each step calls what it would call.
TEST_F(DriveViewMount, TheTokensKeyShowsADriveUntilLogoutLockAgainOrRemoval)
{
    view.reset();
    std::vector<platform::MountedVolume> volumes = {{'D', 64, true, drive}, {'E', 65, false, drive / "Plain"}};
    bool tokenHoldsKey = true;
    DriveSources sources;
    sources.volumes = [&] { return volumes; };
    sources.tokenKey = [&](char letter, SecureBuffer& keyAndIv) -> std::uint32_t {
        if (!tokenHoldsKey || letter != 'D')
            return 1168; // no logged-in token holds it
        keyAndIv = SecureBuffer(48);
        std::memcpy(keyAndIv.data(), kDataKey, 32);
        std::memcpy(keyAndIv.data() + 32, iv.data(), 16);
        return 0;
    };
    OverlayDaemon daemon(tokenKeys(), sources);
    const std::string root = drive.string();

    daemon.refreshDrives(); // start, or the drive arriving
    ASSERT_TRUE(daemon.servesDrive(root));
    EXPECT_FALSE(daemon.servesDrive((drive / "Plain").string())) << "not removable";
    writeFile(drive / "token.txt", Bytes{'t'});
    EXPECT_TRUE(fs::exists(drive / "zxpenc" / "token.txt.zxpext"));

    tokenHoldsKey = false;
    daemon.driveTokenEvent(zxpapi::event::LoggedOut);
    daemon.refreshDrives();
    EXPECT_FALSE(daemon.servesDrive(root));
    EXPECT_FALSE(fs::exists(drive / "token.txt"));

    tokenHoldsKey = true;
    daemon.driveTokenEvent(zxpapi::event::LoggedIn);
    daemon.refreshDrives();
    EXPECT_TRUE(daemon.servesDrive(root));
    EXPECT_EQ(readFile(drive / "token.txt"), Bytes{'t'});

    // Lock-again holds while the token still has the key, until the next login.
    EXPECT_EQ(daemon.closeDrive(root), 0);
    daemon.refreshDrives();
    EXPECT_FALSE(daemon.servesDrive(root));
    daemon.driveTokenEvent(zxpapi::event::LoggedIn);
    daemon.refreshDrives();
    EXPECT_TRUE(daemon.servesDrive(root));

    // A view whose mount somebody else took away is dropped and not forced back.
    ASSERT_EQ(std::system(("fusermount3 -u -z " + root + " 2>/dev/null").c_str()), 0);
    for (int i = 0; i < 100 && fs::exists(drive / "token.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    daemon.refreshDrives();
    EXPECT_FALSE(daemon.servesDrive(root));
    daemon.driveTokenEvent(zxpapi::event::LoggedIn);
    daemon.refreshDrives();
    EXPECT_TRUE(daemon.servesDrive(root));

    // The filter's passive flag lets go of every view and opens none while it is set.
    {
        platform::RegistryKey service;
        ASSERT_EQ(service.create(win::HKEY_LOCAL_MACHINE, kServiceKey), win::ERROR_SUCCESS);
        ASSERT_EQ(service.writeDword(kFilterFlagsValue, 1), win::ERROR_SUCCESS);
        daemon.applyPassive(true);
        daemon.refreshDrives();
        EXPECT_FALSE(daemon.servesDrive(root)) << "passive";
        ASSERT_EQ(service.writeDword(kFilterFlagsValue, 0), win::ERROR_SUCCESS);
        daemon.applyPassive(false);
        daemon.refreshDrives();
        EXPECT_TRUE(daemon.servesDrive(root)) << "active again";
    }

    // Removal: the drive leaves the map.
    volumes.erase(volumes.begin());
    daemon.refreshDrives();
    EXPECT_FALSE(daemon.servesDrive(root));
    EXPECT_TRUE(fs::exists(drive / "zxpenc" / "token.txt.zxpext"));
}

TEST_F(DriveViewMount, TheRunningDaemonFollowsTheVolumeMap)
{
    view.reset();
    DriveSources sources; // the volume map as the service writes it
    sources.tokenKey = [&](char, SecureBuffer& keyAndIv) -> std::uint32_t {
        keyAndIv = SecureBuffer(48);
        std::memcpy(keyAndIv.data(), kDataKey, 32);
        std::memcpy(keyAndIv.data() + 32, iv.data(), 16);
        return 0;
    };
    const fs::path map = platform::volumeMapPath();
    fs::create_directories(map.parent_path());
    fs::remove(map);
    OverlayDaemon daemon(tokenKeys(), sources);
    ASSERT_TRUE(daemon.start());
    const auto waitFor = [&](bool served) {
        for (int i = 0; i < 250 && daemon.servesDrive(drive.string()) != served; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return daemon.servesDrive(drive.string()) == served;
    };
    const auto writeMap = [&](const std::vector<platform::MountedVolume>& volumes) {
        const fs::path next = map.string() + ".new";
        std::ofstream(next) << platform::formatVolumeMap(volumes);
        fs::rename(next, map); // as the service replaces it
    };
    writeMap({{'D', 64, true, drive}});
    EXPECT_TRUE(waitFor(true)) << "arrival";
    writeMap({});
    EXPECT_TRUE(waitFor(false)) << "removal";
    writeMap({{'D', 64, true, drive}});
    EXPECT_TRUE(waitFor(true)) << "arrival again";
    daemon.stop();
    EXPECT_FALSE(daemon.servesDrive(drive.string()));
    fs::remove(map);
}

} // namespace
} // namespace zxp::folderfilter::overlay
