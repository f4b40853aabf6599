#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "common/ByteOrder.h"
#include "media/format/MediaBlockFileIo.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

class FakeStick final : public DeviceIdentitySource
{
public:
    bool GetDeviceIdentity(const std::string&, DeviceIdentity& identity) override
    {
        identity = m_identity;
        return true;
    }
    DeviceIdentity m_identity{"Vendor  ", "Stick", 0x11223344u, 2ull << 30};
};

const std::uint8_t kDataKey[32] = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                                   7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// A drive root with a reader folder holding zxpmblk.dat and a small zxpenc tree.
class ZxpEncStore : public ::testing::Test
{
protected:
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

        media::MediaBlock block{};
        std::memcpy(block.magic, "ZXRS", 4);
        storeLe32(block.flags, 0x12u | (3u << 8) | (3u << 12));
        for (int i = 0; i < 32; ++i)
            block.salt[i] = block.passwordIv[i] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(media::WriteKeyCheck(block, kDataKey));
        ASSERT_TRUE(media::WrapDataKey(block, kDataKey, "Grüße"));
        const std::string path = (m_root / "zxpmblk.dat").string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        ASSERT_GE(fd, 0);
        const auto key = media::BirthTimeKey(fd);
        if (!key) {
            ::close(fd);
            GTEST_SKIP() << "the temporary folder's file system reports no creation time";
        }
        media::MediaBlockFile file{};
        ASSERT_TRUE(media::SealMediaBlockFile(file, block, m_stick.m_identity, *key));
        ASSERT_EQ(::pwrite(fd, &file, sizeof file, 0), static_cast<ssize_t>(sizeof file));
        ::close(fd);
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
    FakeStick m_stick;
};

TEST_F(ZxpEncStore, UnlocksWithThePasswordAndKeepsCounters)
{
    FileSysAccessZxpEnc store(&m_stick);
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string()), 0);
    EXPECT_EQ(store.GetStoreKind(), 1);
    std::uint8_t limit = 0, left = 0;
    ASSERT_TRUE(store.GetAttemptCounters(limit, left));
    EXPECT_EQ(limit, 3);
    EXPECT_EQ(left, 3);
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
    other.m_identity.serial ^= 0x10;
    FileSysAccessZxpEnc store(&other);
    EXPECT_EQ(store.OpenStore(m_root.string(), m_root.string()), 131);
    FileSysAccessZxpEnc empty(&m_stick);
    EXPECT_EQ(empty.OpenStore((m_root / "zxpenc").string(), m_root.string()), 112);
}

TEST_F(ZxpEncStore, ListsOnlyTheTreesEntriesAndNeverLeavesIt)
{
    FileSysAccessZxpEnc store(&m_stick);
    ASSERT_EQ(store.OpenStore(m_root.string(), m_root.string()), 0);
    std::vector<StoreEntry> entries;
    ASSERT_TRUE(store.ListFolder("zxpenc", entries)) << std::strerror(errno);
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.name + (entry.directory ? "/" : ""));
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
    EXPECT_LT(store.OpenEntry("zxpenc/../../etc/passwd", O_RDONLY), 0);
    EXPECT_LT(store.OpenEntry("/etc/passwd", O_RDONLY), 0);
}

} // namespace
} // namespace zxp::roam
