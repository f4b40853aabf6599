/*
 * Checks the diagnostic log from its text helpers up to the file on disk: how a message is given
 * its prefix and cut into lines, how those lines become UTF-16 bytes, and what OpenFile, Log and
 * CloseFile leave behind. The file tests open a log in a temporary folder of their own, write,
 * close it, then read the raw bytes back. The last two tests cover the system name and the version
 * numbers taken from a kernel release string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "formats/reader/DiagnosticLog.h"
#include "testing/ReadRest.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticLog, PrefixCarriesLocalTimeAndThread)
{
    // The numbers are padded to fixed widths, so 7 milliseconds reads 007 and thread 0x1A2B reads
    // as eight hex digits. The blank after the closing bracket belongs to the prefix, and the
    // thread test below cuts lines at that spot.
    EXPECT_EQ(LogPrefix({4, 7, 2026, 9, 5, 3, 7}, 0x1A2B), "(04/07/2026 09:05:03.007) [TID:00001A2B] ");
}

TEST(DiagnosticLog, MessagesBecomeLines)
{
    // Empty lines vanish and get no prefix, and CR LF counts as one line end. A last line without
    // a line end stays without one: "a\n\nb" gives "P:a\nP:b", while a message of nothing but line
    // ends gives no text.
    const struct
    {
        const char* message;
        const char* lines;
    } cases[] = {
        {"Program Started\n", "P:Program Started\n"},
        {"a\n\nb", "P:a\nP:b"},
        {"a\r\nb\r\n", "P:a\nP:b\n"},
        {"\n\n", ""},
        {"one", "P:one"},
        {"x\r\n\r\ny\n\n", "P:x\nP:y\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatLogLines(c.message, "P:"), c.lines) << c.message;
}

TEST(DiagnosticLog, FileIsUtf16WithByteOrderMarkAndCrLf)
{
    // The expected strings carry explicit lengths because they hold zero bytes, at which a plain
    // literal would be cut off. One "\n" becomes CR and LF of two bytes each, so "a\n" makes six
    // bytes.
    EXPECT_EQ(ToUtf16LeCrLf("a\n"), std::string("a\0\r\0\n\0", 6));
    EXPECT_EQ(ToUtf16LeCrLf("\xC3\xBC"), std::string("\xFC\0", 2));                   // ü
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits give 0xD83D and its lower ten give
    // 0xDE00, each stored low byte first.
    EXPECT_EQ(ToUtf16LeCrLf("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4)); // U+1F600 as a pair
    EXPECT_EQ(ToUtf16LeCrLf("\xC0\xAF"), std::string("\xFD\xFF\xFD\xFF", 4));         // overlong: two replacements

    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("zxproam_log_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "roam.log").string();
    DiagnosticLog log;
    EXPECT_FALSE(log.IsOn());
    ASSERT_TRUE(log.OpenFile(path));
    EXPECT_TRUE(log.IsOn());
    log.Log("Program Started\n");
    // The file is closed before it is read, so the checks see what a finished log holds.
    log.CloseFile();
    std::ifstream in(path, std::ios::binary);
    const std::string bytes = zxp::testing::readRest(in);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // The "\n" of the message must reach the disk as CR LF in two-byte units, as the last thing in
    // the file.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
    EXPECT_NE(bytes.find(std::string("P\0r\0o\0g\0r\0a\0m\0", 14)), std::string::npos);
    struct stat st
    {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. What remains says that the owner alone may read and write
    // the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted where the log goes is not followed.
    const std::string link = (dir / "link.log").string();
    // The link's target does not exist, so an open that followed the link would create it. That is
    // why the absence of "target" is checked as well as the refusal.
    fs::create_symlink(dir / "target", link);
    EXPECT_FALSE(log.OpenFile(link));
    EXPECT_FALSE(fs::exists(dir / "target"));
    // A refused open leaves the log off, just as it was after CloseFile.
    EXPECT_FALSE(log.IsOn());
    fs::remove_all(dir);
}

TEST(DiagnosticLog, ThreadsWriteWholeLines)
{
    const fs::path dir = fs::temp_directory_path() / ("zxproam_logmt_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "roam.log").string();
    DiagnosticLog log;
    ASSERT_TRUE(log.OpenFile(path));
    constexpr int kThreads = 16, kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // Each call passes two lines in one message. If the lock were taken per line rather
            // than per message, lines of other threads could land between them. The number t is
            // captured by value because the loop goes on changing it while the threads run.
            for (int m = 0; m < kMessages; ++m)
                log.Log("thread %02d message %03d first\nthread %02d message %03d second\n", t, m, t, m);
        });
    for (auto& thread : threads)
        thread.join();
    log.CloseFile();

    std::ifstream in(path, std::ios::binary);
    std::string bytes = zxp::testing::readRest(in);
    std::string text;
    // Starts behind the two-byte order mark and keeps the low byte of each UTF-16 unit. This is
    // enough because prefix and messages are plain ASCII.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        text += bytes[i];
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        // Text left over without a CR LF means a line was cut short, and the test stops there.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kMessages * 2));
    // Each message's two lines stand together, so no other write came between them.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        // Drops the prefix, which ends at the first "] ". The two lines of a pair may differ in
        // nothing but the last word once it is gone.
        const std::string first = lines[i].substr(lines[i].find("] ") + 2);
        const std::string second = lines[i + 1].substr(lines[i + 1].find("] ") + 2);
        ASSERT_TRUE(first.ends_with(" first")) << first;
        // " first" is six characters long, so "thread 03 message 017 first" becomes "thread 03
        // message 017 second" and must equal the line that follows.
        ASSERT_EQ(first.substr(0, first.size() - 6) + " second", second);
        seen.insert(first);
    }
    // 16 threads with 200 messages give 3200 different first lines. The line count alone would not
    // notice one message written twice in place of another.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kMessages));
    fs::remove_all(dir);
}

TEST(DiagnosticLog, OsDisplayNameNamesTheKernelAndWidth)
{
    const std::string name = GetOsDisplayName();
    EXPECT_NE(name.find("(kernel "), std::string::npos) << name;
    EXPECT_TRUE(name.ends_with(", 64-bit")) << name;
}

TEST(DiagnosticLog, KernelReleasesGiveTheVersionNumbers)
{
    // Up to three numbers are read and missing ones count as 0, so "7" is 7.0.0. A fourth number
    // or a suffix is ignored. Text that does not start with a digit is refused, and the fields are
    // then 0.
    const struct
    {
        const char* release;
        bool read;
        unsigned major, minor, build;
    } cases[] = {
        {"6.8.12-arch1-1", true, 6, 8, 12},
        {"5.15.0-105-generic", true, 5, 15, 0},
        {"6.1", true, 6, 1, 0},
        {"4.19.0.17-cloud", true, 4, 19, 0},
        {"7", true, 7, 0, 0},
        {"", false, 0, 0, 0},
        {"-rc1", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        OsVersion v;
        // A value the parser has to clear, which it does for refused text too. Without it a field
        // left untouched could pass for one set to 0.
        v.servicePackMajor = 9;
        EXPECT_EQ(ParseKernelRelease(c.release, v), c.read) << c.release;
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.build, c.build) << c.release;
        EXPECT_EQ(v.servicePackMajor, 0u) << c.release;
    }
    OsVersion running;
    EXPECT_TRUE(GetOsVersion(running));
    EXPECT_GT(running.major, 0u);
}

} // namespace
} // namespace zxp::roam
