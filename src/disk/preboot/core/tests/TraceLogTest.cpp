/*
 * Tests the life of TraceLog around its configuration: lines added early are held in memory,
 * Configure decides whether they reach the log file, and later lines are appended directly. The
 * fixture gives each test its own boot volume in a temporary folder and reads the file back from
 * disk. Both the file and the early buffer are bounded, and lines that do not fit are counted by
 * Dropped.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "disk/preboot/core/TraceLog.h"
#include "disk/preboot/host/HostFirmware.h"
#include "testing/ReadRest.h"

namespace zxp::boot {
namespace {

class TraceLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name together give each test its own folder, also when several run
        // at once.
        m_root =
            std::filesystem::temp_directory_path() / ("zxbttrace-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_root / "efi" / "ZENTROX");
        m_firmware.SetBootVolume(m_root);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    // Opens the file anew on each call, so it sees what has reached the disk while m_log is still
    // in use.
    std::string log() const
    {
        std::ifstream in(m_root / "efi" / "ZENTROX" / "zxbtmgrx.log", std::ios::binary);
        return zxp::testing::readRest(in);
    }
    bool logExists() const { return std::filesystem::exists(m_root / "efi" / "ZENTROX" / "zxbtmgrx.log"); }

    std::filesystem::path m_root;
    host::HostFirmware m_firmware;
    TraceLog m_log;
};

TEST_F(TraceLogTest, EarlyLinesWaitForTheConfiguration)
{
    m_log.Add(m_firmware, "first\n");
    m_log.Add(m_firmware, "second\n");
    EXPECT_FALSE(logExists());
    // Bit 0 turns the file on. The two held lines must be written here, before "third", to keep
    // the order.
    m_log.Configure(m_firmware, 0x1);
    m_log.Add(m_firmware, "third\n");
    EXPECT_EQ(log(), "first\nsecond\nthird\n");
    // A second run appends to what the first left.
    TraceLog again;
    again.Add(m_firmware, "fourth\n");
    // 0x3 also has bit 0 set; the other bit does not disturb the file.
    again.Configure(m_firmware, 0x3);
    EXPECT_EQ(log(), "first\nsecond\nthird\nfourth\n");
}

TEST_F(TraceLogTest, NoSinkWithoutBitZero)
{
    m_log.Add(m_firmware, "first\n");
    // 0x2 lacks bit 0, so the held line is discarded and later ones are not written either.
    m_log.Configure(m_firmware, 0x2);
    m_log.Add(m_firmware, "second\n");
    EXPECT_FALSE(logExists());
    EXPECT_FALSE(m_log.Enabled());
}

TEST_F(TraceLogTest, StopsAtOneMebibyteWithWholeLines)
{
    m_log.Configure(m_firmware, 1);
    const std::string line(1000, 'x');
    // 1100 lines of 1001 bytes are 1,101,100 bytes, above the 1,048,576 of a mebibyte; at most
    // 1047 whole lines fit.
    for (int i = 0; i < 1100; ++i)
        m_log.Add(m_firmware, (line + "\n").c_str());
    const std::string text = log();
    EXPECT_LE(text.size(), kTraceLogLimit);
    // A remainder would mean that a line was cut at the limit.
    EXPECT_EQ(text.size() % 1001, 0u);
    EXPECT_GT(m_log.Dropped(), 0u);
}

TEST_F(TraceLogTest, EarlyBufferOverflowDropsLinesNotMemory)
{
    const std::string line(1000, 'y');
    for (int i = 0; i < 20; ++i)
        m_log.Add(m_firmware, (line + "\n").c_str());
    m_log.Configure(m_firmware, 1);
    // The early buffer takes eight of the 1001-byte lines, 8008 bytes, and refuses the other
    // twelve whole. The count of dropped lines survives Configure.
    EXPECT_EQ(log().size(), 8u * 1001);
    EXPECT_EQ(m_log.Dropped(), 12u);
}

} // namespace
} // namespace zxp::boot
