/*
 * Runs the file-mode store on real files in a per-process temporary folder: a key block,
 * zxpmblk.dat, and a zxpenc tree whose entries carry the .zxpext suffix. The first fixture builds
 * that folder and a matching fake stick; the second derives from it and opens a store for tests of
 * handles, finds, moves, attributes and times. No test on the second fixture unlocks its store, so
 * bodies are compared as the bytes on the medium. The disc and FAT cases stand apart as plain
 * tests with a block or volume of their own, and what a test mounts has to be unmounted before its
 * folder is removed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "media/reader/store/tests/ZxpEncDrive.h"
#include "platform/WinError.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

using testing::FakeStick;
const auto& kDataKey = testing::kDriveDataKey;

// A drive root with a reader folder holding zxpmblk.dat and a small zxpenc tree.
class ZxpEncStore : public ::testing::Test
{
protected:
    // Sets up one entry for each listing rule: a.txt.zxpext and c.ZXPEXT are listed as a.txt and
    // c, b.txt lacks the suffix, .zxpext would leave an empty name, and out.zxpext is a link to a
    // file outside the tree. The listing and find tests expect exactly this set, so a new file
    // here changes their results.
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("zxproam_store_" + std::to_string(::getpid()));
        fs::create_directories(m_root / "zxpenc" / "Docs.zxpext");
        std::ofstream(m_root / "zxpenc" / "a.txt.zxpext") << "aaa";
        std::ofstream(m_root / "zxpenc" / "b.txt") << "b";
        std::ofstream(m_root / "zxpenc" / "c.ZXPEXT") << "cc";
        std::ofstream(m_root / "zxpenc" / ".zxpext") << "";
        std::ofstream(m_root / "secret.txt") << "outside";
        fs::create_symlink(m_root / "secret.txt", m_root / "zxpenc" / "out.zxpext");

        // The seal takes its key from the creation time of zxpmblk.dat itself, so without one
        // there can be no drive block and the test is skipped, not failed. The block is created
        // exclusively, so the folder must not hold one yet.
        const auto written = testing::WriteDriveBlock(m_root.string(), m_stick.m_identity, "Grüße", 3);
        if (written == testing::DriveBlock::noBirthTime)
            GTEST_SKIP() << "the temporary folder's file system reports no creation time";
        ASSERT_EQ(written, testing::DriveBlock::written);
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
    FakeStick m_stick;
};

// Follows the tries left through two store objects: 3 at the start, 2 after a wrong password,
// still 2 for a new object on the same folder, and 3 again once the right password resets them.
TEST_F(ZxpEncStore, UnlocksWithThePasswordAndKeepsCounters)
{
    FileSysAccessZxpEnc store(&m_stick);
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string()), 0);
    EXPECT_EQ(store.GetStoreKind(), 1);
    std::uint8_t limit = 0, left = 0;
    ASSERT_TRUE(store.GetAttemptCounters(limit, left));
    EXPECT_EQ(limit, 3);
    EXPECT_EQ(left, 3);
    // Starts as true so that the check below proves the call clears it: a wrong password whose
    // count was written back is no write failure.
    bool writeFailed = true;
    EXPECT_FALSE(store.UnlockStore("wrong", writeFailed));
    EXPECT_FALSE(writeFailed);
    EXPECT_EQ(store.GetDataKey(), nullptr);
    ASSERT_TRUE(store.GetAttemptCounters(limit, left));
    EXPECT_EQ(left, 2);

    FileSysAccessZxpEnc again(&m_stick); // the counter is on the medium, not in the object
    ASSERT_EQ(again.OpenStore(m_root.string(), m_root.string()), 0);
    ASSERT_TRUE(again.GetAttemptCounters(limit, left));
    EXPECT_EQ(left, 2);
    ASSERT_TRUE(again.UnlockStore("Grüße", writeFailed));
    ASSERT_NE(again.GetDataKey(), nullptr);
    EXPECT_EQ(std::memcmp(again.GetDataKey(), kDataKey, 32), 0);
    ASSERT_TRUE(again.GetAttemptCounters(limit, left));
    EXPECT_EQ(left, 3);
    again.CloseStore();
    EXPECT_EQ(again.GetDataKey(), nullptr);
}

TEST_F(ZxpEncStore, AnotherDriveGives131AndNoBlockGives112)
{
    FakeStick other;
    // Flipping one bit turns the serial 0x11223344 into 0x11223354; the rest of the identity stays
    // the same, so the refusal comes from the serial alone.
    other.m_identity.serial ^= 0x10;
    FileSysAccessZxpEnc store(&other);
    EXPECT_EQ(store.OpenStore(m_root.string(), m_root.string()), 131);
    FileSysAccessZxpEnc empty(&m_stick);
    EXPECT_EQ(empty.OpenStore((m_root / "zxpenc").string(), m_root.string()), 112);
}

// A disc's block (or a copy of a disc's files): the block lies open, bound to no device, so it opens
// where no drive identity can be read; its counters are never written, so a disc burnt with an
// attempt limit cannot be unlocked and says so through the write-failed flag.
TEST(ZxpEncDisc, OpensWithoutADeviceAndNeverRewritesItsCounters)
{
    // Fails on purpose: if a disc's block needed the identity, OpenStore below would not return 0.
    class NoDevice final : public DeviceIdentitySource
    {
    public:
        bool GetDeviceIdentity(const std::string&, DeviceIdentity&) override { return false; }
    };
    // With a limit both passwords end alike: the try can't be counted on the medium, so even the
    // right one is refused and the flag is set. Without a limit the password alone decides.
    struct Case
    {
        const char* name;
        unsigned limit;
        const char* password;
        bool unlocks;
        bool writeFailed;
    };
    const Case cases[] = {
        {"no limit, right password", 0, "disc pw", true, false},
        {"no limit, wrong password", 0, "other", false, false},
        {"limit, right password", 3, "disc pw", false, true},
        {"limit, wrong password", 3, "other", false, true},
    };
    const fs::path root = fs::temp_directory_path() / ("zxproam_disc_" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh folder: WriteDiscBlock creates zxpmblk.dat exclusively and would
        // fail on the block of the case before.
        fs::remove_all(root);
        fs::create_directories(root / "zxpenc");
        ASSERT_TRUE(testing::WriteDiscBlock(root.string(), "disc pw", c.limit));
        std::ifstream before(root / "zxpmblk.dat", std::ios::binary);
        const std::string blockBefore = zxp::testing::readRest(before);
        NoDevice noDevice;
        FileSysAccessZxpEnc store(&noDevice);
        ASSERT_EQ(store.OpenStore(root.string(), root.string()), 0);
        EXPECT_TRUE(store.IsOpticalMode());
        std::uint8_t limit = 0, left = 0;
        ASSERT_TRUE(store.GetAttemptCounters(limit, left));
        EXPECT_EQ(limit, c.limit);
        bool writeFailed = false;
        EXPECT_EQ(store.UnlockStore(c.password, writeFailed), c.unlocks);
        EXPECT_EQ(writeFailed, c.writeFailed);
        if (c.unlocks)
            EXPECT_EQ(std::memcmp(store.GetDataKey(), kDataKey, 32), 0);
        else
            EXPECT_EQ(store.GetDataKey(), nullptr);
        store.CloseStore();
        // Counters stay as they were on the medium: tries left are neither counted down nor reset.
        std::ifstream after(root / "zxpmblk.dat", std::ios::binary);
        EXPECT_EQ(zxp::testing::readRest(after), blockBefore);
    }
    fs::remove_all(root);
}

TEST_F(ZxpEncStore, ListsOnlyTheTreesEntriesAndNeverLeavesIt)
{
    FileSysAccessZxpEnc store(&m_stick);
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string()), 0);
    std::vector<StoreEntry> entries;
    ASSERT_TRUE(store.ListFolder("zxpenc", entries)) << std::strerror(errno);
    std::vector<std::string> names;
    // A trailing slash marks folders, so one comparison checks names and kinds together. "Docs/"
    // sorts first because strings compare by bytes and capitals come before small letters.
    for (const auto& entry : entries)
        names.push_back(entry.name + (entry.IsDirectory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Docs/", "a.txt", "c"}));

    const auto mapped = store.MapUrlToPath("/zxpenc/a.txt");
    ASSERT_TRUE(mapped);
    const int fd = store.OpenEntry(mapped->relative, O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A link inside the tree that points out of it is never followed.
    const auto link = store.MapUrlToPath("/zxpenc/out");
    ASSERT_TRUE(link);
    EXPECT_LT(store.OpenEntry(link->relative, O_RDONLY), 0);
    // These go to OpenEntry without being mapped first: the open has to refuse climbing and
    // absolute paths by itself.
    EXPECT_LT(store.OpenEntry("zxpenc/../../etc/passwd", O_RDONLY), 0);
    EXPECT_LT(store.OpenEntry("/etc/passwd", O_RDONLY), 0);
}

// Adds an open but still locked store to the folder. Names, handles, moves and times need no
// password, since file-mode bodies pass through the handles as stored.
class ZxpEncEntries : public ZxpEncStore
{
protected:
    void SetUp() override
    {
        ZxpEncStore::SetUp();
        // A skip or fatal failure only leaves the function it stands in, so without this check the
        // set-up would go on and open a store with no usable block.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(m_store.OpenStore(m_root.string(), m_root.string(), 0), 0);
    }
    std::string readAll(const std::string& path)
    {
        const StoreHandle h = m_store.OpenFileHandle(path, kOpenExisting | kReadAccess);
        if (h == kInvalidStoreHandle)
            return "<none>";
        std::string text(m_store.GetFileHandleSize(h), '\0');
        text.resize(m_store.ReadFileData(h, text.data(), text.size() + 16));
        m_store.CloseFileHandle(h);
        return text;
    }
    bool writeAll(const std::string& path, std::string_view text)
    {
        const StoreHandle h = m_store.OpenFileHandle(path, kCreateAlways | kWriteAccess);
        if (h == kInvalidStoreHandle)
            return false;
        const bool whole = m_store.WriteFileData(h, text.data(), text.size()) == text.size();
        m_store.CloseFileHandle(h);
        return whole;
    }

    // Members of the base fixture are built before this one and destroyed after it, so m_stick
    // outlives the store that was given its address.
    FileSysAccessZxpEnc m_store{&m_stick};
};

TEST_F(ZxpEncEntries, WritesReadsAndReplacesBodiesThroughHandles)
{
    std::string path;
    FileSysAccessBase& base = m_store;
    ASSERT_TRUE(base.MapUrlToPath("/zxpenc/Docs/new.txt", path));
    EXPECT_EQ(path, "zxpenc/Docs.zxpext/new.txt.zxpext");
    ASSERT_TRUE(writeAll(path, "first body, longer"));
    // Shorter than the first body on purpose: without truncation the six new bytes would leave the
    // old end standing, and the file would read "secondbody, longer".
    ASSERT_TRUE(writeAll(path, "second")); // create-always truncates
    EXPECT_EQ(readAll(path), "second");
    EXPECT_EQ(readAll("zxpenc/missing.zxpext"), "<none>");
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_FILE_NOT_FOUND));

    // A handle never handed out, or already closed, is refused rather than used.
    const StoreHandle h = m_store.OpenFileHandle(path, kOpenExisting | kReadAccess);
    ASSERT_NE(h, kInvalidStoreHandle);
    m_store.CloseFileHandle(h);
    char byte = 0;
    // Zero is also what a read at the end of a file gives, so the last error is what tells the two
    // apart.
    EXPECT_EQ(m_store.ReadFileData(h, &byte, 1), 0u);
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_INVALID_HANDLE));
    EXPECT_EQ(m_store.WriteFileData(12345, "x", 1), 0u);
    // A folder is no file, and neither flag of how to open is a caller's mistake.
    EXPECT_EQ(m_store.OpenFileHandle("zxpenc/Docs.zxpext", kOpenExisting | kReadAccess), kInvalidStoreHandle);
    EXPECT_EQ(m_store.OpenFileHandle(path, kReadAccess), kInvalidStoreHandle);
}

TEST_F(ZxpEncEntries, UploadsReplaceTheirTargetUnlistedAndReadsSeek)
{
    const std::string target = "zxpenc/Docs.zxpext/new.txt.zxpext";
    ASSERT_TRUE(writeAll(target, "old body"));
    // An upload goes through a second name: the whole body is written there first, so one that
    // breaks off leaves the target untouched.
    const std::string temporary = m_store.TemporaryPathFor(target);
    ASSERT_TRUE(writeAll(temporary, "the new body"));
    std::vector<StoreEntry> listed;
    ASSERT_TRUE(m_store.ListFolder("zxpenc/Docs.zxpext", listed));
    for (const StoreEntry& entry : listed)
        EXPECT_EQ(entry.name.find(kTemporarySuffix), std::string::npos) << entry.name;
    EXPECT_EQ(readAll(target), "old body") << "the target stays as it was until it is replaced";

    ASSERT_TRUE(m_store.ReplaceFile(temporary, target));
    EXPECT_EQ(readAll(target), "the new body");
    EXPECT_EQ(readAll(temporary), "<none>");
    const StoreHandle in = m_store.OpenFileHandle(target, kOpenExisting | kReadAccess);
    ASSERT_NE(in, kInvalidStoreHandle);
    // "the new body" has 12 bytes: from offset 8 four are left, so asking for 8 gives 4, while
    // offset 13 lies past the end and is refused.
    ASSERT_TRUE(m_store.SeekFileData(in, 8));
    char tail[8] = {};
    EXPECT_EQ(m_store.ReadFileData(in, tail, sizeof tail), 4u);
    EXPECT_EQ(std::string(tail, 4), "body");
    EXPECT_FALSE(m_store.SeekFileData(in, 13));
    m_store.CloseFileHandle(in);
    // Only a file takes the place of a file: a folder of the target's name stays.
    ASSERT_TRUE(writeAll(temporary, "x"));
    EXPECT_FALSE(m_store.ReplaceFile(temporary, "zxpenc/Docs.zxpext"));
    EXPECT_TRUE(m_store.DeleteStoreFile(temporary));
}

TEST_F(ZxpEncEntries, FindsOnlyListedEntriesWithTheirDetails)
{
    StoreEntry entry;
    std::vector<std::string> names;
    const StoreHandle find = m_store.FindFirstEntry("zxpenc", entry);
    ASSERT_NE(find, kInvalidStoreHandle);
    do {
        names.push_back(entry.name);
        if (entry.name == "a.txt") {
            EXPECT_EQ(entry.size, 3u);
            EXPECT_FALSE(entry.IsDirectory());
            EXPECT_NE(entry.lastWriteTime, 0u);
        }
        if (entry.name == "Docs") {
            EXPECT_TRUE(entry.IsDirectory());
        }
    } while (m_store.FindNextEntry(find, entry));
    // FindNextEntry returns false for a closed handle as well, so only this code says that the
    // listing came to its end.
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_NO_MORE_FILES));
    m_store.CloseFind(find);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "a.txt", "c"}));

    // An empty folder yields no handle, so there is nothing to close; the error code marks it as
    // empty, and Tool::list depends on that same code.
    EXPECT_EQ(m_store.FindFirstEntry("zxpenc/Docs.zxpext", entry), kInvalidStoreHandle); // empty
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(m_store.FindNextEntry(find, entry)); // closed

    m_store.GetRootEntry(entry);
    EXPECT_TRUE(entry.IsDirectory());
    EXPECT_TRUE(entry.name.empty());
}

TEST_F(ZxpEncEntries, MovesWithoutReplacingAndKeepsFoldersWhole)
{
    ASSERT_TRUE(m_store.MoveEntry("zxpenc/a.txt.zxpext", "zxpenc/Docs.zxpext/a.txt.zxpext"));
    EXPECT_EQ(readAll("zxpenc/Docs.zxpext/a.txt.zxpext"), "aaa");
    ASSERT_TRUE(writeAll("zxpenc/z.zxpext", "zzz"));
    // The target name is taken by now, so the move has to fail and keep both bodies, as the two
    // reads below confirm. A plain rename(2) would replace the target.
    EXPECT_FALSE(m_store.MoveEntry("zxpenc/z.zxpext", "zxpenc/Docs.zxpext/a.txt.zxpext"));
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_ALREADY_EXISTS));
    EXPECT_EQ(readAll("zxpenc/Docs.zxpext/a.txt.zxpext"), "aaa");
    EXPECT_EQ(readAll("zxpenc/z.zxpext"), "zzz");

    ASSERT_TRUE(m_store.CreateFolder("zxpenc/New.zxpext"));
    EXPECT_FALSE(m_store.CreateFolder("zxpenc/New.zxpext"));
    EXPECT_FALSE(m_store.RemoveFolder("zxpenc/Docs.zxpext"));
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(m_store.DeleteStoreFile("zxpenc/New.zxpext")); // a folder is not deleted as a file
    EXPECT_TRUE(m_store.RemoveFolder("zxpenc/New.zxpext"));
    EXPECT_TRUE(m_store.DeleteStoreFile("zxpenc/z.zxpext"));
    EXPECT_FALSE(fs::exists(m_root / "zxpenc" / "z.zxpext"));
}

TEST_F(ZxpEncEntries, OnlyTheSameEntryIsTheSameAndAnotherLinkIsReplacedNotRenamed)
{
    // A second hard link gives one file two names that differ only in case. Creating it needs a
    // temporary folder on a file system that tells case apart.
    ASSERT_EQ(::link((m_root / "zxpenc" / "a.txt.zxpext").c_str(), (m_root / "zxpenc" / "A.txt.zxpext").c_str()), 0);
    const struct
    {
        const char* a;
        const char* b;
        // Means the same directory entry, not the same inode or contents. A missing path has no
        // entry and so is not even the same as itself.
        bool same;
    } pairs[] = {
        {"zxpenc/a.txt.zxpext", "zxpenc/a.txt.zxpext", true},
        {"zxpenc/Docs.zxpext", "zxpenc/Docs.zxpext", true},
        {"zxpenc", "zxpenc", true},
        {"zxpenc/a.txt.zxpext", "zxpenc/A.txt.zxpext", false}, // two links: two entries
        {"zxpenc/a.txt.zxpext", "zxpenc/Docs.zxpext", false},
        {"zxpenc/missing.zxpext", "zxpenc/missing.zxpext", false},
    };
    for (const auto& pair : pairs)
        EXPECT_EQ(m_store.IsSameEntry(pair.a, pair.b), pair.same) << pair.a << " " << pair.b;
    // The other link is an existing target like any other: the move is refused and both stay.
    EXPECT_FALSE(m_store.MoveEntry("zxpenc/a.txt.zxpext", "zxpenc/A.txt.zxpext"));
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(m_store.MoveEntry("zxpenc/a.txt.zxpext", "zxpenc/a.txt.zxpext"));
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_ALREADY_EXISTS));
    EXPECT_EQ(readAll("zxpenc/a.txt.zxpext"), "aaa");
    EXPECT_EQ(readAll("zxpenc/A.txt.zxpext"), "aaa");
}

// A stick formatted FAT tells no case apart: a case-only rename reaches the source itself as its
// target, which the kernel refuses as taken (or renames to nothing new).
TEST(ZxpEncOnFat, ACaseOnlyRenameRenamesTheEntry)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::VfatMount);
    const fs::path dir = fs::temp_directory_path() / ("zxproam_fatstore_" + std::to_string(::getpid()));
    fs::create_directories(dir / "mnt");
    fs::create_directories(dir / "reader");
    const std::string image = (dir / "stick.img").string();
    ASSERT_EQ(std::system(("truncate -s 33M " + image + " && mkfs.vfat " + image + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("mount -o loop " + image + " " + (dir / "mnt").string()).c_str()), 0);
    FakeStick stick;
    // Filled while the volume is mounted but compared only after unmounting and clean-up, so a
    // mismatch leaves no mount behind.
    std::vector<std::string> listed;
    std::string body;
    {
        // The inner scope destroys the store before umount, which fails while a descriptor on the
        // volume is still open.
        fs::create_directories(dir / "mnt" / "zxpenc" / "Docs.zxpext");
        std::ofstream(dir / "mnt" / "zxpenc" / "Docs.zxpext" / "report.txt.zxpext") << "kept";
        const auto written = testing::WriteDriveBlock((dir / "reader").string(), stick.m_identity, "Grüße", 3);
        FileSysAccessZxpEnc store(&stick);
        if (written == testing::DriveBlock::written &&
            store.OpenStore((dir / "reader").string(), (dir / "mnt").string(), 0) == 0) {
            EXPECT_TRUE(
                store.IsSameEntry("zxpenc/Docs.zxpext/report.txt.zxpext", "zxpenc/DOCS.zxpext/REPORT.TXT.zxpext"));
            EXPECT_TRUE(
                store.MoveEntry("zxpenc/Docs.zxpext/report.txt.zxpext", "zxpenc/Docs.zxpext/Report.txt.zxpext"));
            EXPECT_TRUE(store.MoveEntry("zxpenc/Docs.zxpext", "zxpenc/docs.zxpext"));
            EXPECT_FALSE(store.MoveEntry("zxpenc/docs.zxpext", "zxpenc/docs.zxpext"));
            store.CloseStore();
        } else {
            ADD_FAILURE() << "the store on the FAT volume did not open";
        }
    }
    EXPECT_EQ(std::system(("umount " + (dir / "mnt").string()).c_str()), 0);
    // Mounted afresh, so that the names are read from the volume rather than from a cache.
    if (std::system(("mount -o loop " + image + " " + (dir / "mnt").string()).c_str()) == 0) {
        // Lookups on FAT ignore case, so opening docs.zxpext would work under the old spelling
        // too; only the listed names prove that the renames reached the volume.
        for (const auto& entry : fs::directory_iterator(dir / "mnt" / "zxpenc"))
            listed.push_back(entry.path().filename().string());
        for (const auto& entry : fs::directory_iterator(dir / "mnt" / "zxpenc" / "docs.zxpext"))
            listed.push_back(entry.path().filename().string());
        std::ifstream(dir / "mnt" / "zxpenc" / "docs.zxpext" / "Report.txt.zxpext") >> body;
        EXPECT_EQ(std::system(("umount " + (dir / "mnt").string()).c_str()), 0);
    } else {
        ADD_FAILURE() << "the FAT volume did not mount again";
    }
    // Has to follow the umount: with the volume still mounted this would delete the files on it
    // and then fail on the mount point.
    fs::remove_all(dir);
    EXPECT_EQ(listed, (std::vector<std::string>{"docs.zxpext", "Report.txt.zxpext"}));
    EXPECT_EQ(body, "kept");
}

TEST_F(ZxpEncEntries, NothingOutsideTheTreeIsReachedOrChanged)
{
    // Nobody opens the other end of this pipe, so a blocking open in the store would hang the
    // checks at the end of the test.
    ASSERT_EQ(::mkfifo((m_root / "zxpenc" / "pipe.zxpext").c_str(), 0600), 0);
    // Both values are taken before the attempts: a create-always open that got through would
    // truncate the block, and a time set through the link would put secret.txt back to 1970.
    const auto blockBefore = fs::file_size(m_root / "zxpmblk.dat");
    const auto secretTime = fs::last_write_time(m_root / "secret.txt");
    const FileTime early = 116444736000000000ull; // 1970
    // In turn: the block beside the tree, a climb out of it, an absolute path, an empty one, a
    // doubled slash, a link as the last and as a middle part, the tree's name in capitals, and its
    // top. A URL may say ZXPENC because mapping rewrites it to zxpenc; these methods take the
    // mapped form.
    for (const std::string path : {"zxpmblk.dat", "zxpenc/../zxpmblk.dat", "/etc/passwd", "", "zxpenc//a.txt.zxpext",
                                   "zxpenc/out.zxpext", "zxpenc/out.zxpext/x", "ZXPENC/a.txt.zxpext", "zxpenc"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(m_store.OpenFileHandle(path, kCreateAlways | kWriteAccess), kInvalidStoreHandle);
        EXPECT_FALSE(m_store.DeleteStoreFile(path));
        EXPECT_FALSE(m_store.RemoveFolder(path));
        EXPECT_FALSE(m_store.MoveEntry(path, "zxpenc/moved.zxpext"));
        EXPECT_FALSE(m_store.SetEntryAttributes(path, kAttrReadOnly));
        // The top is the one path here whose times may be set; for the others the call must fail,
        // so the expected value depends on the path.
        EXPECT_EQ(path == "zxpenc", m_store.SetEntryTimes(path, nullptr, &early, &early));
    }
    EXPECT_EQ(fs::file_size(m_root / "zxpmblk.dat"), blockBefore);
    EXPECT_EQ(fs::last_write_time(m_root / "secret.txt"), secretTime);
    EXPECT_TRUE(fs::is_symlink(m_root / "zxpenc" / "out.zxpext"));
    // A pipe planted in the tree is refused at once instead of holding a server thread.
    EXPECT_EQ(m_store.OpenFileHandle("zxpenc/pipe.zxpext", kOpenExisting | kReadAccess), kInvalidStoreHandle);
    EXPECT_EQ(m_store.OpenFileHandle("zxpenc/pipe.zxpext", kCreateAlways | kWriteAccess), kInvalidStoreHandle);
}

TEST_F(ZxpEncEntries, AttributesAndTimesRoundTrip)
{
    const std::string path = "zxpenc/a.txt.zxpext";
    ASSERT_TRUE(m_store.SetEntryAttributes(path, kAttrReadOnly));
    StoreEntry entry;
    ASSERT_TRUE(m_store.GetEntryInfo(path, entry));
    EXPECT_EQ(entry.attributes & (kAttrReadOnly | kAttrDirectory), kAttrReadOnly);
    // The new value replaces the whole set instead of adding to it: archive without read-only
    // clears read-only again.
    ASSERT_TRUE(m_store.SetEntryAttributes(path, kAttrArchive));
    ASSERT_TRUE(m_store.GetEntryInfo(path, entry));
    EXPECT_EQ(entry.attributes & kAttrReadOnly, 0u);

    // Times count steps of 100 ns. The extra 700 steps are 70 microseconds and the 1234500 are
    // 0.12345 s, so a store that kept only whole seconds or milliseconds would not give these
    // values back.
    const FileTime access = 133000000000000000ull + 1234500, write = 132000000000000000ull + 700;
    const FileTime creation = 120000000000000000ull;
    ASSERT_TRUE(m_store.SetEntryTimes(path, &creation, &access, &write));
    FileTime gotCreation = 0, gotAccess = 0, gotWrite = 0;
    ASSERT_TRUE(m_store.GetEntryTimes(path, &gotCreation, &gotAccess, &gotWrite));
    EXPECT_EQ(gotAccess, access);
    EXPECT_EQ(gotWrite, write);
    EXPECT_NE(gotCreation, creation); // cannot be set, and is left alone
    ASSERT_TRUE(m_store.SetEntryTimes(path, nullptr, nullptr, nullptr));
    // Null means "leave alone" when setting and "not wanted" when reading. The access time is
    // still the one set before the all-null call.
    ASSERT_TRUE(m_store.GetEntryTimes(path, nullptr, &gotAccess, nullptr));
    EXPECT_EQ(gotAccess, access);
    EXPECT_FALSE(m_store.GetEntryInfo("zxpenc/out.zxpext", entry)); // a link is no entry
}

TEST_F(ZxpEncEntries, LastErrorBelongsToTheThreadThatFailed)
{
    EXPECT_FALSE(m_store.DeleteStoreFile("zxpenc/missing.zxpext"));
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_FILE_NOT_FOUND));
    // Starts at a value other than 0, so the 0 found later must come from the call: a new thread
    // begins without an error although this one has already failed.
    std::uint32_t seen = 99;
    std::thread([&] {
        seen = m_store.GetLastStoreError();
        EXPECT_FALSE(m_store.RemoveFolder("zxpenc/Docs.zxpext/none.zxpext"));
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_FILE_NOT_FOUND));
}

TEST_F(ZxpEncEntries, AFullMediumGivesTheShortCountAndDiskFull)
{
    const fs::path small = m_root / "zxpenc" / "Small.zxpext";
    fs::create_directory(small);
    ZXP_REQUIRE(zxp::testing::Capability::Root);
    // A 64 KiB tmpfs mounted inside the tree plays the full medium: the 256 KiB body can't fit, so
    // the write has to stop partway.
    ASSERT_EQ(::mount("zxpstoretest", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    std::string body(256 * 1024, 'x');
    const StoreHandle h = m_store.OpenFileHandle("zxpenc/Small.zxpext/big.zxpext", kCreateAlways | kWriteAccess);
    ASSERT_NE(h, kInvalidStoreHandle);
    const std::size_t written = m_store.WriteFileData(h, body.data(), body.size());
    EXPECT_LT(written, body.size());
    EXPECT_EQ(m_store.GetLastStoreError(), static_cast<std::uint32_t>(win::ERROR_DISK_FULL));
    m_store.CloseFileHandle(h);
    ::umount2(small.c_str(), MNT_DETACH);
}

} // namespace
} // namespace zxp::roam
