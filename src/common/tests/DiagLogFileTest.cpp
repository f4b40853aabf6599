/*
 * Runs the diagnostic log on real files in a scratch folder and compares what ends up on disk byte
 * for byte. The table of builds drives the two tests about entries, since builds differ in prefix,
 * in when the separator is written and in debug output; the other tests pick one build. The
 * fixture hands each log a fixed clock and a callback that collects debug text, which makes the
 * expected bytes predictable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/DiagLogFile.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::common {
namespace {

namespace fs = std::filesystem;

// tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2026, 03:04:05. Day and month
// differ, so swapping them in a format would show.
std::tm fixedTime()
{
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    return t;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

class DiagLog : public ::testing::Test
{
protected:
    DiagLogOptions options(DiagLogBuild build)
    {
        DiagLogOptions o;
        o.build = build;
        o.localTime = [] { return fixedTime(); };
        // The callback captures the fixture and appends, so text from several logs piles up in
        // debug until a test clears it.
        o.debugOutput = [this](std::string_view text) { debug += text; };
        return o;
    }
    // Open takes UTF-16. Each byte becomes one unit here, which is right for ASCII paths only.
    std::u16string path(const char* name) const
    {
        const std::string p = (env.root() / name).string();
        return std::u16string(p.begin(), p.end());
    }
    testing::ScopedTestEnvironment env;
    std::string debug;
};

struct BuildCase
{
    DiagLogBuild build;
    const char* prefix;   // of every entry
    bool separatorOnOpen; // an existing log gets its separator at Open
};

// The standalone build holds its separator back until the first entry after reopening; the other
// two write it as soon as they open an existing log.
const BuildCase kBuilds[] = {
    {DiagLogBuild::ProgressIndicator, "01/02/26 03:04:05 : ", true},
    {DiagLogBuild::BootLoaderAdmin, "", true},
    {DiagLogBuild::Standalone, "01/02/26 03:04:05 : ", false},
};

TEST_F(DiagLog, EntriesOfEachBuild)
{
    for (const BuildCase& c : kBuilds) {
        SCOPED_TRACE(static_cast<int>(c.build));
        const std::string prefix = c.prefix;
        const std::string separator = prefix + std::string(80, '-') + "\r\n";
        const std::u16string file = path("entries.log");
        // The builds share one file name, so each round has to begin without the file.
        fs::remove(env.root() / "entries.log");
        {
            DiagLogFile log(options(c.build));
            ASSERT_TRUE(log.Open(file.c_str()));
            EXPECT_TRUE(log.WriteLine(u"one\ntwo\n"));
            EXPECT_TRUE(log.WriteLine(nullptr));
            // Exactly kMaxDiagText characters pass unchanged, while one more replaces the whole
            // entry with the marker text. This entry has no newline, so the next prefix follows on
            // the same line. The null line before it succeeds and adds nothing.
            const std::u16string fits(kMaxDiagText, u'x');
            EXPECT_TRUE(log.Printf(u"%s", fits.c_str()));
            const std::u16string over(kMaxDiagText + 1, u'y');
            EXPECT_TRUE(log.Printf(u"%s", over.c_str()));
            EXPECT_TRUE(log.Printf(u"n=%d %s\n", 7, u"\u00e9"));
        }
        const std::string first = prefix + "one\r\ntwo\r\n" + prefix + std::string(kMaxDiagText, 'x') + prefix +
                                  "<<< INVALID BUFFER >>> [StringCchVPrintf Failed]\r\n" + prefix + "n=7 \xc3\xa9\r\n";
        EXPECT_EQ(readFile(env.root() / "entries.log"), first) << "a new log starts without a separator";

        {
            DiagLogFile log(options(c.build));
            ASSERT_TRUE(log.Open(file.c_str()));
            // Read while the log is still open, so a separator written by Open must already have
            // reached the file.
            EXPECT_EQ(readFile(env.root() / "entries.log"), c.separatorOnOpen ? first + separator : first);
            EXPECT_TRUE(log.WriteLine(u"again\n"));
        }
        EXPECT_EQ(readFile(env.root() / "entries.log"), first + separator + prefix + "again\r\n");
        // Even the admin build sends nothing to debug output as long as its file is open.
        EXPECT_EQ(debug, "");
    }
}

TEST_F(DiagLog, ClosedLogWritesNothingButTheAdminBuildsDebugOutput)
{
    for (const BuildCase& c : kBuilds) {
        debug.clear();
        DiagLogFile log(options(c.build));
        EXPECT_FALSE(log.Open(nullptr));
        // Writes report success although Open failed, so callers need not guard their logging.
        EXPECT_TRUE(log.WriteLine(u"lost\n"));
        EXPECT_TRUE(log.Printf(u"%d\n", 5));
        EXPECT_EQ(debug, c.build == DiagLogBuild::BootLoaderAdmin ? "lost\n5\n" : "");
    }
}

TEST_F(DiagLog, OnlyARegularFileIsWritten)
{
    fs::create_directories(env.root() / "elsewhere");
    const fs::path target = env.root() / "elsewhere" / "victim";
    {
        std::ofstream(target) << "keep";
    }
    // Opening through the link would reach a file outside the log's own path, so the target's
    // content is checked as well as the refusal.
    fs::create_symlink(target, env.root() / "link.log");
    DiagLogFile log(options(DiagLogBuild::ProgressIndicator));
    EXPECT_FALSE(log.Open(path("link.log").c_str()));
    EXPECT_TRUE(log.WriteLine(u"x\n"));
    EXPECT_EQ(readFile(target), "keep");

    // Nobody reads from this pipe, and a blocking open for writing would wait for a reader and
    // hang the test.
    ASSERT_EQ(::mkfifo((env.root() / "fifo.log").c_str(), 0600), 0);
    EXPECT_FALSE(log.Open(path("fifo.log").c_str())) << "a pipe neither stalls nor takes the log";
    fs::create_directories(env.root() / "folder.log");
    EXPECT_FALSE(log.Open(path("folder.log").c_str()));
}

TEST_F(DiagLog, NewLogIsReadableByAll)
{
    // With the umask at 0 the file shows exactly the mode the log asked for. The old mask is put
    // back before the assertion, which may leave the test early.
    const mode_t old = ::umask(0);
    DiagLogFile log(options(DiagLogBuild::ProgressIndicator));
    const bool opened = log.Open(path("mode.log").c_str());
    ::umask(old);
    ASSERT_TRUE(opened);
    EXPECT_EQ(fs::status(env.root() / "mode.log").permissions(), fs::perms(0644));
}

TEST_F(DiagLog, TimeStampAndHexDump)
{
    DiagLogFile log(options(DiagLogBuild::BootLoaderAdmin));
    ASSERT_TRUE(log.Open(path("dump.log").c_str()));
    EXPECT_TRUE(log.WriteTimeStamp());
    // 18 bytes give one full row of 16 and a short row of 2. Values such as 0x01, 0x7F and 0x80
    // appear as dots in the text column.
    const unsigned char bytes[18] = {'Z', 'X', 'S', 'C', 0,   1,   0x7F, 0x80, 'a',
                                     'b', 'c', 'd', 'e', 'f', 'g', 'h',  0xFF, '!'};
    EXPECT_TRUE(log.WriteHexDump(bytes, sizeof bytes));
    EXPECT_TRUE(log.WriteHexDump(nullptr, 0));
    // The short row lacks 14 bytes, so 14 * 3 blanks keep its text column in line with the row
    // above. The null dump of length 0 adds no row.
    EXPECT_EQ(readFile(env.root() / "dump.log"),
              std::string("02.01.2026 03:04.05\r\n"
                          "00000000: 5A 58 53 43 00 01 7F 80 61 62 63 64 65 66 67 68  ZXSC....abcdefgh\r\n"
                          "00000010: FF 21 ") +
                  std::string(14 * 3, ' ') + " .!\r\n");
}

} // namespace
} // namespace zxp::common
