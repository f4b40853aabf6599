#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/ByteOrder.h"
#include "formats/media/MediaBlock.h"
#include "formats/media/MediaNames.h"
#include "formats/media/tests/TestMedia.h"
#include "testing/ReadRest.h"

namespace zxp::media {
namespace {

namespace fs = std::filesystem;

const roam::DeviceIdentity kDevice{"", "Flash Disk      ", 0x1234ABCDu, 0x3E800000u};
constexpr std::uint64_t kTimeKey = 133500000000000000ull;

std::vector<std::uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// Media made by the script, which uses hashlib and the openssl command, never this code.
class GoldenMedia : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("zxpmedia_golden_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        const std::string command =
            std::string("python3 ") + ZXP_GOLDEN_MEDIA_SCRIPT + " " + m_dir.string() + " 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            GTEST_SKIP() << "python3 or the openssl command is missing, so no golden media can be made";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

TEST_F(GoldenMedia, DiscOpensWithItsPassword)
{
    MediaBlock block;
    ASSERT_EQ(FindOpticalMediaBlock(readFile(m_dir / "disc.bin"), block), kMediaOk);
    SecureBuffer key;
    ASSERT_TRUE(UnlockMediaBlock(block, "Grüße", key));
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(std::memcmp(key.data(), kGoldenDataKey, 32), 0);
    EXPECT_FALSE(UnlockMediaBlock(block, "Grusse", key));
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(AttemptLimit(block), 3u);
    EXPECT_EQ(TriesLeft(block), 3u);
}

TEST_F(GoldenMedia, DriveFileOpensOnlyOnItsDeviceAndFile)
{
    const auto bytes = readFile(m_dir / "drive.bin");
    ASSERT_EQ(bytes.size(), kMediaBlockFileSize);
    MediaBlock block;
    ASSERT_EQ(OpenMediaBlockFile(bytes, kDevice, kTimeKey, block), kMediaOk);
    SecureBuffer key;
    EXPECT_TRUE(UnlockMediaBlock(block, "Grüße", key));

    roam::DeviceIdentity other = kDevice;
    other.serial ^= 1;
    EXPECT_EQ(OpenMediaBlockFile(bytes, other, kTimeKey, block), kMediaBlockElsewhere);
    EXPECT_EQ(OpenMediaBlockFile(bytes, kDevice, kTimeKey + 100000, block), kMediaBlockElsewhere)
        << "a re-created file has another creation time";
    EXPECT_EQ(OpenMediaBlockFile(std::span(bytes).first(367), kDevice, kTimeKey, block), kNoMediaBlock);

    // Sealing the same block again under the same identity gives the file byte for byte.
    MediaBlockFile file;
    std::memcpy(file.header, bytes.data(), 32);
    ASSERT_TRUE(SealMediaBlockFile(file, block, kDevice, kTimeKey));
    EXPECT_EQ(std::memcmp(&file, bytes.data(), kMediaBlockFileSize), 0);
}

TEST_F(GoldenMedia, BodyCipherMatchesOpenssl)
{
    MediaBlock block;
    ASSERT_EQ(FindOpticalMediaBlock(readFile(m_dir / "disc.bin"), block), kMediaOk);
    const auto plain = readFile(m_dir / "plain.bin");
    const auto body = readFile(m_dir / "body.bin");
    ASSERT_EQ(plain.size(), body.size());
    for (std::size_t offset : {std::size_t{0}, std::size_t{17}, std::size_t{262140}}) {
        std::vector<std::uint8_t> piece(plain.begin() + static_cast<std::ptrdiff_t>(offset), plain.end());
        ASSERT_TRUE(TransformBody(kGoldenDataKey, block, offset, piece.data(), piece.size()));
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), body.begin() + static_cast<std::ptrdiff_t>(offset)))
            << offset;
    }
}

TEST(MediaBlock, AttemptCounters)
{
    const struct
    {
        unsigned limit, tries;
        bool rewrite;
        unsigned triesAfter;
        bool wiped;
    } wrong[] = {{3, 3, true, 2, false}, {3, 1, true, 0, true}, {3, 0, false, 0, false}, {0, 0, false, 0, false}};
    for (const auto& c : wrong) {
        MediaBlock block = makeBlock(c.limit, c.tries, "pw");
        EXPECT_EQ(CountWrongPassword(block), c.rewrite) << c.limit << "/" << c.tries;
        EXPECT_EQ(TriesLeft(block), c.triesAfter);
        EXPECT_EQ(AttemptLimit(block), c.limit);
        EXPECT_EQ(Flags(block) & 0xFF, 0x32u) << "other flag bits stay";
        SecureBuffer key;
        EXPECT_EQ(UnlockMediaBlock(block, "pw", key), !c.wiped) << "the right password after the count";
        if (c.wiped) {
            const std::uint8_t zero[32] = {};
            EXPECT_EQ(std::memcmp(block.salt, zero, 32), 0);
            EXPECT_EQ(std::memcmp(block.passwordWrappedKey, zero, 32), 0);
            EXPECT_EQ(std::memcmp(block.passwordIv, zero, 32), 0);
        }
    }
    MediaBlock block = makeBlock(3, 2, "pw");
    EXPECT_TRUE(ResetTries(block));
    EXPECT_EQ(TriesLeft(block), 3u);
    MediaBlock unlimited = makeBlock(0, 0, "pw");
    EXPECT_FALSE(ResetTries(unlimited));
}

TEST(MediaBlock, OpticalMagicMustLeaveTheWholeBlockWithinTheBytesRead)
{
    const MediaBlock block = makeBlock(0, 0, "pw");
    const struct
    {
        std::size_t at, fileSize;
        int result;
    } cases[] = {{0, 316, kMediaOk},        {0, 512, kMediaOk},      {196, 512, kMediaOk},
                 {197, 513, kNoMediaBlock}, {0, 315, kNoMediaBlock}, {100, 400, kNoMediaBlock}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> file(c.fileSize, 0);
        std::memcpy(file.data() + c.at, &block, std::min(kMediaBlockSize, c.fileSize - c.at));
        MediaBlock found{};
        EXPECT_EQ(FindOpticalMediaBlock(file, found), c.result) << c.at << " in " << c.fileSize;
        if (c.result == kMediaOk) {
            EXPECT_EQ(std::memcmp(&found, &block, kMediaBlockSize), 0);
        }
    }
}

TEST(MediaNames, SuffixRules)
{
    EXPECT_EQ(StoredEntryName("a.txt"), "a.txt.zxpext");
    const struct
    {
        const char* stored;
        const char* listed; // null: not listed
    } cases[] = {{"a.txt.zxpext", "a.txt"}, {"b.txt", nullptr},      {"c.ZXPEXT", "c"},
                 {".zxpext", nullptr},      {"Docs.ZxpExt", "Docs"}, {"zxpext", nullptr}};
    for (const auto& c : cases) {
        const auto listed = ListedEntryName(c.stored);
        EXPECT_EQ(listed.has_value(), c.listed != nullptr) << c.stored;
        if (listed && c.listed) {
            EXPECT_EQ(*listed, c.listed);
        }
    }
}

} // namespace
} // namespace zxp::media
