/*
 * Compares the protocol helpers with fixed expected values, and checks the deploy log by writing
 * real files and reading the raw bytes back. A log test opens a CDeployLog on its own file name,
 * writes UTF-16 text, then looks in the file for the " : " that precedes the message and for the
 * line end after it. The tests share no objects, but most of their files go to the folder that
 * ZENTROX_MACHINE_DIR names. That variable must be set, and the folder must hold no files from an
 * earlier run.
 */
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace zxp::enterprise {
namespace {

namespace fs = std::filesystem;

// Gives a view, not a copy, so the text must outlive the span; the string literals used here do.
std::span<const std::uint8_t> bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

fs::path temp(const char* name)
{
    return fs::path(std::getenv("ZENTROX_MACHINE_DIR")) / name;
}

// The usual CRC-32 of "123456789" is CBF43926, and the helper must give its complement, 340BC6D9.
// Empty input gives FFFFFFFF.
TEST(ProtocolUtil, Crc32IsTheComplementOfTheUsualOne)
{
    const struct
    {
        std::string_view text;
        std::uint32_t crc;
    } cases[] = {
        {"abc", 0xCADBBE3D},
        {"", 0xFFFFFFFF},
        {"123456789", ~0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", ~0x414FA339u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProtocolCrc32(bytes(c.text)), c.crc) << c.text;
    EXPECT_EQ(static_cast<std::int32_t>(ProtocolCrc32(bytes("abc"))), -891568579);
    std::uint32_t actual = 0;
    EXPECT_TRUE(CheckProtocolCrc32(bytes("abc"), 0xCADBBE3D, &actual));
    EXPECT_FALSE(CheckProtocolCrc32(bytes("abd"), 0xCADBBE3D, &actual));
    // After a mismatch the out value must differ from the expected number, so a match left by the
    // call before may not remain in it.
    EXPECT_NE(actual, 0xCADBBE3Du);
}

TEST(ProtocolUtil, NamesAndGuids)
{
    EXPECT_EQ(EsCommandName(1), u"ES_COMMAND_STARTFDEENCRYPT");
    EXPECT_EQ(EsCommandName(21), u"ES_COMMAND_FORCEKFHANGEPASSWORD");
    EXPECT_EQ(EsCommandName(40), u"ES_COMMAND_SENDFDESTATUS_EX");
    // 20 lies between known commands and still has no name; the fallback prints it as eight hex
    // digits, 00000014.
    EXPECT_EQ(EsCommandName(20), u"Unknown ES Command [00000014]");
    EXPECT_EQ(EsCommandName(26), u"Unknown ES Command [0000001A]");
    EXPECT_EQ(EsCommandName(0xFFFFFFFF), u"Unknown ES Command [FFFFFFFF]");
    const WorkstationGuid guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(FormatWorkstationGuid(guid, false), u"01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(FormatWorkstationGuid(guid, true), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    const std::int64_t now = GetUnixTime();
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(DeployLog, SeparatorOnlyOnAnExistingFile)
{
    const fs::path path = temp("sep.log");
    {
        CDeployLog log;
        ASSERT_TRUE(log.Open(path));
        // The block ends before the file is read, and the log is destroyed with it. The "\n"
        // reaches the disk as "\r\n".
        log.Printf(u"first %d\n", 1);
    }
    std::string text = readAll(path);
    EXPECT_EQ(text.find("---"), std::string::npos);
    EXPECT_TRUE(text.ends_with(" : first 1\r\n")) << text;
    {
        CDeployLog log;
        ASSERT_TRUE(log.Open(path));
        log.WriteLine(u"already\r\n");
    }
    text = readAll(path);
    EXPECT_NE(text.find(" : " + std::string(80, '-') + "\r\n"), std::string::npos);
    // Only the "\n" is expanded, so a "\r" already in the text stays and the line ends in
    // "\r\r\n".
    EXPECT_TRUE(text.ends_with(" : already\r\r\n"));
    CDeployLog none;
    EXPECT_FALSE(none.Open({}));
    EXPECT_EQ(none.Printf(u"nothing\n"), 1);
}

TEST(DeployLog, FormattedMessageLimit)
{
    const fs::path path = temp("limit.log");
    CDeployLog log;
    ASSERT_TRUE(log.Open(path));
    // 4095 characters with the line's own "\n"; one more is refused whole.
    log.Printf(u"%s\n", std::u16string(4094, u'x').c_str());
    log.Printf(u"%s\n", std::u16string(4095, u'y').c_str());
    // The log is still open here, so a line has to be in the file by the time Printf returns.
    const std::string text = readAll(path);
    EXPECT_NE(text.find(" : " + std::string(4094, 'x') + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find("yy"), std::string::npos);
    EXPECT_NE(text.find("<<< INVALID BUFFER : Buffer > 4096 Bytes >>>\r\n"), std::string::npos);
}

TEST(DeployLog, ThreadsInterleaveOnlyWholeLines)
{
    // Each line is written through to the disk; a memory file system keeps the test quick.
    const fs::path path = fs::is_directory("/dev/shm")
                              ? fs::path("/dev/shm") / ("zxp-threads-" + std::to_string(::getpid()) + ".log")
                              : temp("threads.log");
    CDeployLog log;
    ASSERT_TRUE(log.Open(path));
    auto writer = [&](char16_t c) {
        for (int i = 0; i < 1000; ++i)
            log.Printf(u"%s %d\n", std::u16string(100, c).c_str(), i);
    };
    std::thread a(writer, u'a'), b(writer, u'b');
    a.join();
    b.join();
    std::ifstream in(path, std::ios::binary);
    int lines = 0;
    // getline removes the "\n" and leaves the "\r". A torn line would mix a and b within the 100
    // characters after " : ", and a lost one would spoil the count of 2 x 1000.
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_TRUE(line.ends_with("\r")) << line;
        const std::size_t at = line.find(" : ");
        ASSERT_NE(at, std::string::npos);
        const std::string body = line.substr(at + 3, 100);
        EXPECT_TRUE(body == std::string(100, 'a') || body == std::string(100, 'b')) << line;
    }
    EXPECT_EQ(lines, 2000);
    fs::remove(path);
}

TEST(DeployLog, NeverWritesThroughALink)
{
    const fs::path target = temp("target.txt");
    std::ofstream(target) << "keep";
    const fs::path link = temp("link.log");
    fs::create_symlink(target, link);
    CDeployLog log;
    // Open must refuse the link itself; the target's unchanged text shows that nothing was
    // appended or truncated through it.
    EXPECT_FALSE(log.Open(link));
    EXPECT_EQ(readAll(target), "keep");
}

} // namespace
} // namespace zxp::enterprise
