// The volume operations of the set-up flows on folders standing in for drives.
#include "media/drive-detector/core/VolumeOperations.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "platform/sys/UniqueFd.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace code = codes::detector;
namespace ff = folderfilter;
namespace fs = std::filesystem;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Fixture for the tests below: a folder plays the drive's root, and the two seams append their
// name to `calls`, so a test can compare the exact order of raw access, block write and window
// calls. The last block handed to `writeBlock` is kept in `written`.
class VolumeOperations : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    // Built from `env`, so it has to be declared after it: members are initialised in the order of
    // declaration.
    fs::path root = env.root() / "drive";
    std::vector<std::string> calls;
    ff::DriveBlock written{};
    DriveSeams seams;
    DriveEntry entry;

    void SetUp() override
    {
        fs::create_directories(root);
        entry.letter = 'E';
        entry.diskNumber = 64;
        entry.kind = DriveKind::FileMode;
        // The block's first four bytes are its little-endian flag word, which the tests read back
        // from `written` with loadLe32.
        storeLe32(entry.block.data(), ff::BLOCK_PRESENT | ff::BLOCK_FILE_MODE);
        seams.setDiskAccessOverride = [this](std::uint32_t, bool on) {
            calls.push_back(on ? "raw on" : "raw off");
            return 0u;
        };
        seams.writeBlock = [this](char, std::uint32_t, const ff::DriveBlock& block) {
            calls.push_back("write");
            written = block;
            return 0u;
        };
    }
    void fill()
    {
        ASSERT_EQ(ZXPRDD_CreateDriveEncryptionFolder(root), 0u);
        fs::create_directories(root / "zxpenc/sub");
        std::ofstream(root / "zxpenc/a") << "a";
        std::ofstream(root / "zxpenc/sub/b") << "b";
        std::ofstream(root / "kept.txt") << "kept";
    }
    // The callbacks keep the pointer `steps`, so the counter has to live as long as the returned
    // object. With `opens` false they play a window that cannot be opened.
    RemovalProgress progress(std::uint64_t* steps = nullptr, bool opens = true)
    {
        RemovalProgress p;
        p.open = [this, steps, opens](std::uint64_t count, char letter) {
            calls.push_back("open " + std::to_string(count) + " " + letter);
            if (steps != nullptr)
                *steps = 0;
            return opens;
        };
        p.step = [steps] {
            if (steps != nullptr)
                ++*steps;
        };
        p.close = [this] { calls.push_back("close"); };
        return p;
    }
};

TEST_F(VolumeOperations, EncryptionFolderAndMarker)
{
    EXPECT_EQ(CheckEncryptionFolder(root), code::EncryptionFolderMissing);
    const auto log = env.root() / "rdd.log";
    SetDiagLogFile(log);
    EXPECT_EQ(ZXPRDD_CreateDriveEncryptionFolder(root), 0u);
    SetDiagLogFile({});
    EXPECT_TRUE(fs::is_directory(root / "zxpenc"));
    EXPECT_EQ(readAll(root / ".hidden"), "zxpenc");
    EXPECT_EQ(CheckEncryptionFolder(root), 0u);
    // A second run finds the folder there and still succeeds.
    EXPECT_EQ(ZXPRDD_CreateDriveEncryptionFolder(root), 0u);
    const std::string text = readAll(log);
    std::string finished;
    // The log holds two bytes a character, low byte first, so the 12 characters are searched for
    // as 24 bytes with a zero after each.
    for (char c : std::string("Finished (0)")) {
        finished.push_back(c);
        finished.push_back('\0');
    }
    EXPECT_NE(text.find(finished), std::string::npos);
    EXPECT_EQ(ZXPRDD_CreateDriveEncryptionFolder(env.root() / "gone"), code::EncryptionFolderMissing);

    // A marker planted as a link is never written through.
    fs::remove(root / ".hidden");
    // The link's target does not exist, so a write that followed the link would create it. That
    // `victim` stays absent is therefore the proof.
    fs::create_symlink(env.root() / "victim", root / ".hidden");
    EXPECT_EQ(ZXPRDD_CreateDriveEncryptionFolder(root), 0u);
    EXPECT_FALSE(fs::exists(env.root() / "victim"));
}

TEST_F(VolumeOperations, RemovingFileModeEncryption)
{
    fill();
    std::uint64_t steps = 0;
    ASSERT_EQ(RemoveFileEncryption(entry, root, seams, progress(&steps)), 0u);
    EXPECT_FALSE(fs::exists(root / "zxpenc"));
    EXPECT_FALSE(fs::exists(root / ".hidden"));
    EXPECT_TRUE(fs::exists(root / "kept.txt"));
    EXPECT_EQ(loadLe32(written.data()) & ff::BLOCK_REMOVE, ff::BLOCK_REMOVE);
    // Raw access brackets the whole run, and the block is written while the progress window is
    // still open. The window is opened with 4, while step runs 3 times.
    EXPECT_EQ(calls, (std::vector<std::string>{"raw on", "open 4 E", "write", "close", "raw off"}));
    EXPECT_EQ(steps, 3u);

    // The folder is gone by now, yet the answer is NotFileMode and not a missing folder: the
    // drive's kind decides.
    entry.kind = DriveKind::FullDiskEncrypted;
    EXPECT_EQ(RemoveFileEncryption(entry, root, seams, progress()), code::NotFileMode);
}

TEST_F(VolumeOperations, RemovalStopsAtAnOpenFileAndAlwaysWithdrawsRawAccess)
{
    fill();
    // A window that does not open ends the removal before zxpenc/a is touched, and raw access is
    // still given back.
    EXPECT_EQ(RemoveFileEncryption(entry, root, seams, progress(nullptr, false)), code::ProgressWindowFailed);
    EXPECT_EQ(calls.back(), "raw off");
    EXPECT_TRUE(fs::exists(root / "zxpenc/a"));

    // Emptied so that the last call and the count of writes below belong to the second run alone.
    calls.clear();
    // Held to the end of the test. One open file deep in the tree has to stop the removal while
    // that file and the marker are still there and before the block is written.
    const platform::UniqueFd open(::open((root / "zxpenc/sub/b").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open.valid());
    EXPECT_EQ(RemoveFileEncryption(entry, root, seams, progress()), code::FileInUse);
    EXPECT_TRUE(fs::exists(root / "zxpenc/sub/b"));
    EXPECT_TRUE(fs::exists(root / ".hidden"));
    EXPECT_EQ(calls.back(), "raw off");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "write"), 0);
}

TEST_F(VolumeOperations, DiscardingAFullDiskBlock)
{
    // SetUp made this a file-mode drive, which is refused; the same entry is taken once its kind
    // is FullDiskPaused.
    EXPECT_FALSE(DiscardFullDiskBlock(entry, seams));
    entry.kind = DriveKind::FullDiskPaused;
    ASSERT_TRUE(DiscardFullDiskBlock(entry, seams));
    // Compared with the whole mask and not with zero, so a block with only one of the two bits
    // fails.
    EXPECT_EQ(loadLe32(written.data()) & 0xC0000000u, 0xC0000000u);
}

TEST_F(VolumeOperations, CopyInPiecesAndWritableTest)
{
    const auto source = env.root() / "source.bin";
    std::string bytes(600 * 1024, 'x');
    // One odd byte near the front makes the comparison notice pieces that were written in the
    // wrong order.
    bytes[5] = 'y';
    std::ofstream(source, std::ios::binary) << bytes;
    std::vector<std::uint64_t> pieces;
    std::uint64_t size = 0;
    ASSERT_TRUE(CopyFileWithProgress(source, root / "copy.bin", size, [&](std::uint64_t p) { pieces.push_back(p); }));
    EXPECT_EQ(size, bytes.size());
    // 600 KiB are 614,400 bytes: two pieces of 262,144 and a rest of 90,112. The callback gets the
    // size of each piece, not a running total.
    EXPECT_EQ(pieces, (std::vector<std::uint64_t>{262144, 262144, 90112}));
    EXPECT_EQ(readAll(root / "copy.bin"), bytes);
    fs::create_symlink(env.root() / "elsewhere", root / "link.bin");
    EXPECT_FALSE(CopyFileWithProgress(source, root / "link.bin", size));
    EXPECT_FALSE(fs::exists(env.root() / "elsewhere"));
    EXPECT_FALSE(CopyFileWithProgress(env.root() / "missing", root / "x.bin", size));

    EXPECT_EQ(TestWritable(root), 0u);
    EXPECT_EQ(TestWritable(env.root() / "gone"), code::VolumeNotOpen);
}

} // namespace
} // namespace zxp::rdd
