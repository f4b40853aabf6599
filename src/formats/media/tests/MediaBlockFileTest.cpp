#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/media/MediaBlockFileIo.h"
#include "formats/media/tests/TestMedia.h"
#include "testing/ReadRest.h"

namespace zxp::media {
namespace {

namespace fs = std::filesystem;

const roam::DeviceIdentity kStick{"Vendor  ", "Stick", 0xABCD1234u, 1u << 30};

std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

class MediaBlockFileOnDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("zxpmedia_file_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        m_path = (m_dir / "zxpmblk.dat").string();
        ASSERT_TRUE(create(makeBlock(3, 3, "Grüße")));
        if (!m_key)
            GTEST_SKIP() << "the temporary folder's file system reports no creation time";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Writes a fresh file holding block, sealed under the file's own birth time.
    bool create(const MediaBlock& block)
    {
        ::unlink(m_path.c_str());
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0)
            return false;
        m_key = BirthTimeKey(fd);
        MediaBlockFile file{};
        for (int i = 0; i < 32; ++i)
            file.header[i] = static_cast<std::uint8_t>(0xC0 + i);
        const bool ok = !m_key || (SealMediaBlockFile(file, block, kStick, *m_key) &&
                                   ::pwrite(fd, &file, sizeof file, 0) == static_cast<ssize_t>(sizeof file));
        ::close(fd);
        return ok;
    }

    MediaBlockFileRead read(const roam::DeviceIdentity& device = kStick)
    {
        return ReadMediaBlockFile(m_path, device, false, 0);
    }

    fs::path m_dir;
    std::string m_path;
    std::optional<std::uint64_t> m_key;
};

TEST_F(MediaBlockFileOnDisk, WrongAndRightPasswordsRewriteTheCounters)
{
    auto opened = read();
    ASSERT_EQ(opened.result, kMediaOk);
    SecureBuffer key;
    ASSERT_FALSE(UnlockMediaBlock(opened.block, "wrong", key));
    ASSERT_TRUE(CountWrongPassword(opened.block));
    ASSERT_TRUE(RewriteMediaBlockFile(m_path, opened.block, kStick, opened.timeKey));

    opened = read();
    ASSERT_EQ(opened.result, kMediaOk) << "the rewrite kept the birth time the key is bound to";
    EXPECT_EQ(TriesLeft(opened.block), 2u);
    EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::owner_write, fs::perms::none) << "still read-only";
    ASSERT_TRUE(UnlockMediaBlock(opened.block, "Grüße", key));
    ASSERT_TRUE(ResetTries(opened.block));
    ASSERT_TRUE(RewriteMediaBlockFile(m_path, opened.block, kStick, opened.timeKey));
    EXPECT_EQ(TriesLeft(read().block), 3u);
    EXPECT_EQ(fs::file_size(m_path), kMediaBlockFileSize);
}

// A block file that lost its read-only mark (copied back by hand, a file manager's properties) is
// marked again by the next rewrite, as the drive's set-up leaves it.
TEST_F(MediaBlockFileOnDisk, ARewriteLeavesTheBlockReadOnlyEvenWhenItWasNot)
{
    fs::permissions(m_path, fs::perms::owner_write, fs::perm_options::add);
    auto opened = read();
    ASSERT_EQ(opened.result, kMediaOk);
    ASSERT_TRUE(CountWrongPassword(opened.block));
    ASSERT_TRUE(RewriteMediaBlockFile(m_path, opened.block, kStick, opened.timeKey));
    EXPECT_EQ(fs::status(m_path).permissions() &
                  (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
    EXPECT_EQ(TriesLeft(read().block), 2u);
}

TEST_F(MediaBlockFileOnDisk, AnotherDriveOrARecreatedFileGives131)
{
    EXPECT_EQ(read(roam::DeviceIdentity{"Vendor  ", "Stick", 0xABCD1235u, 1u << 30}).result, kMediaBlockElsewhere);
    const std::string bytes = readBytes(m_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::unlink(m_path.c_str());
    std::ofstream(m_path, std::ios::binary) << bytes;
    EXPECT_EQ(read().result, kMediaBlockElsewhere);
    EXPECT_EQ(ReadMediaBlockFile((m_dir / "missing").string(), kStick, false, 0).result, kNoMediaBlock);
}

TEST_F(MediaBlockFileOnDisk, EveryKillPointLeavesAMediumThatOpens)
{
    for (const char* point : {"before-write", "after-write", "after-fsync"}) {
        SCOPED_TRACE(point);
        auto opened = read();
        ASSERT_EQ(opened.result, kMediaOk);
        MediaBlock next = opened.block;
        ASSERT_TRUE(CountWrongPassword(next));
        const pid_t child = ::fork();
        if (child == 0) {
            RewriteHooks hooks;
            hooks.commitPoint = [point](const char* at) {
                if (std::strcmp(at, point) == 0)
                    ::_exit(0);
            };
            const bool ok = RewriteMediaBlockFile(m_path, next, kStick, opened.timeKey, hooks);
            ::_exit(ok ? 1 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const auto after = read();
        ASSERT_EQ(after.result, kMediaOk);
        SecureBuffer key;
        EXPECT_TRUE(UnlockMediaBlock(after.block, "Grüße", key));
        ::chmod(m_path.c_str(), 0444); // the killed rewrite had no chance to mark it again
    }
}

TEST_F(MediaBlockFileOnDisk, FailedWritesPutThePreviousImageBack)
{
    const std::string before = readBytes(m_path);
    auto opened = read();
    MediaBlock next = opened.block;
    ASSERT_TRUE(CountWrongPassword(next));
    RewriteHooks shortWrite;
    shortWrite.write = [](int fd, const void* data, std::size_t length, long offset) {
        return static_cast<long>(::pwrite(fd, data, length / 2, offset)); // torn: half the new image
    };
    EXPECT_FALSE(RewriteMediaBlockFile(m_path, next, kStick, opened.timeKey, shortWrite));
    EXPECT_EQ(readBytes(m_path), before);
    RewriteHooks failedWrite;
    failedWrite.write = [](int, const void*, std::size_t, long) { return -1L; };
    EXPECT_FALSE(RewriteMediaBlockFile(m_path, next, kStick, opened.timeKey, failedWrite));
    EXPECT_EQ(readBytes(m_path), before);
}

TEST(MediaBlockFileTimes, FatMountOffsets)
{
    const struct
    {
        const char* options;
        int minutesWest, offset;
    } cases[] = {{"rw,relatime,fmask=0022,tz=UTC", -120, 0},
                 {"rw,time_offset=60,codepage=437", -120, 60},
                 {"rw,time_offset=-90", 0, -90},
                 {"rw,relatime,codepage=437", -120, 120},
                 {"", 300, -300}};
    for (const auto& c : cases)
        EXPECT_EQ(FatTimeOffsetMinutes(c.options, c.minutesWest), c.offset) << c.options;

    const std::uint64_t utc = 133500000000000000ull;
    const auto keys = TimeKeyCandidates(utc, true, 60);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], utc + 60ull * 60 * 10000000);
    EXPECT_EQ(keys[1], utc) << "a medium written under UTC is tried next";
    EXPECT_EQ(TimeKeyCandidates(utc, false, 60).front(), utc);
}

TEST_F(MediaBlockFileOnDisk, MediumWrittenUnderAnotherOffsetStillOpens)
{
    // Read as if from a FAT mount with time_offset=60 while the block was sealed under UTC.
    const auto opened = ReadMediaBlockFile(m_path, kStick, true, 60);
    EXPECT_EQ(opened.result, kMediaOk);
    EXPECT_EQ(opened.timeKey, *m_key);
}

} // namespace
} // namespace zxp::media
