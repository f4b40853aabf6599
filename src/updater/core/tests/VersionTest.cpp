// Versions, their texts, the command line and the remaining-time texts.
#include "updater/core/Version.h"
#include "updater/core/CommandLine.h"
#include "updater/core/Protocol.h"

#include <gtest/gtest.h>

namespace zxp::updater {
namespace {

// Pins down the updater's plain value logic with tables of inputs and expected results: version
// parsing, formatting and comparison, the command line switches, and the split, wording and
// estimate of the remaining time. The table-driven tests walk local Case rows and print the input
// on failure, so a broken row can be told from its neighbours. No window, network or file is
// touched; the paths are just strings. The texts expected here are the ones the dialogs show, so a
// change of wording has to be made in both places.
TEST(UpdaterVersionTest, ParsesAndFormats)
{
    struct Case
    {
        const char* text;
        UpdaterVersion version;
        const char* three;
        const char* four;
    };
    const Case cases[] = {
        {"4.1.10.123", {0x00040001, 10, 123}, "4.1.10.123", "4.1.10.123"},
        {"4.1.10", {0x00040001, 10, 0}, "4.1.10", "4.1.10.0"},
        {"5", {0x00050000, 0, 0}, "5.0.0", "5.0.0.0"},
        {"0", {0, 0, 0}, "0.0.0", "0.0.0.0"},
        {"", {0, 0, 0}, "0.0.0", "0.0.0.0"},
        {"v4.1", {0, 0, 0}, "0.0.0", "0.0.0.0"},                    // no number where one must start
        {"4,2-3_9 tail", {0x00040002, 3, 9}, "4.2.3.9", "4.2.3.9"}, // any single separator
        {"4..2", {0x00040000, 0, 0}, "4.0.0", "4.0.0.0"},           // two separators end the numbers
        {"1.2.3.4.5", {0x00010002, 3, 4}, "1.2.3.4", "1.2.3.4"},
        {"65536.70000.1.1", {0x00001170, 1, 1}, "0.4464.1.1", "0.4464.1.1"}, // word parts keep 16 bits
    };
    for (const Case& c : cases) {
        const UpdaterVersion v = ParseVersion(c.text);
        EXPECT_EQ(v, c.version) << c.text;
        EXPECT_EQ(FormatVersion(&v), c.three) << c.text;
        EXPECT_EQ(FormatVersion(&v, true), c.four) << c.text;
    }
    // A null pointer is a permitted input and gives a placeholder text.
    EXPECT_EQ(FormatVersion(nullptr), "??.??.??");
}

TEST(UpdaterVersionTest, ComparesMostSignificantFirst)
{
    // a has the larger last number (5 against 0) but is still older than b, since 10 against 11
    // decides first.
    const UpdaterVersion a{0x00040001, 10, 5}, b{0x00040001, 11, 0}, c{0x00040002, 0, 0};
    EXPECT_TRUE(IsVersionNotNewer(a, b));
    EXPECT_FALSE(IsVersionNotNewer(b, a));
    EXPECT_TRUE(IsVersionNotNewer(b, c));
    EXPECT_TRUE(IsVersionNotNewer(a, a));
    // Read as a signed number, 0x80000000 would be negative and pass for older than 5.
    EXPECT_FALSE(IsVersionNotNewer({0x00040001, 10, 0x80000000u}, a)); // unsigned
}

TEST(UpdaterCommandLineTest, Switches)
{
    struct Case
    {
        std::vector<std::string> args;
        bool startup, install, manual;
        const char* path;
    };
    const Case cases[] = {
        {{"-startup"}, true, false, false, ""},
        {{"/MANUAL"}, false, false, true, ""},
        {{"-Install", "/home/u/My Files/UpdaterDownload.zup"},
         false,
         true,
         false,
         "/home/u/My Files/UpdaterDownload.zup"},
        {{"-clean", "-whatever", "/clean"}, false, false, false, ""},
        {{"-install", "/install"}, false, true, false, ""}, // a known switch, never a path
        {{"a.zup", "b.zup"}, false, false, false, "b.zup"}, // the last path wins
        {{"-startup", "-manual", "-clean"}, true, false, true, ""},
    };
    for (const Case& c : cases) {
        const CUpdaterCmdLine line = CUpdaterCmdLine::Parse(c.args);
        // Single-dash and slash switches that are not known are ignored; the next test covers the
        // double dash, which sets this flag.
        EXPECT_FALSE(line.unknown) << c.args[0] << ": a switch the updater does not know changes nothing";
        EXPECT_EQ(line.startup, c.startup) << c.args[0];
        EXPECT_EQ(line.install, c.install) << c.args[0];
        EXPECT_EQ(line.manual, c.manual) << c.args[0];
        EXPECT_EQ(line.packagePath, c.path) << c.args[0];
    }
}

TEST(UpdaterCommandLineTest, AnUnknownLongOptionIsRefused)
{
    EXPECT_TRUE(CUpdaterCmdLine::Parse({"--no-such-option"}).unknown);
    EXPECT_TRUE(CUpdaterCmdLine::Parse({"-manual", "--Clean"}).unknown);
    EXPECT_FALSE(CUpdaterCmdLine::Parse({"-whatever", "/Startup"}).unknown);
}

TEST(UpdaterRemainingTimeTest, SplitsAndReads)
{
    struct Case
    {
        std::uint64_t seconds;
        std::uint64_t s, m, h, d;
        const char* text;
    };
    // The text names at most two units, starting at the largest that is not zero. 3661 seconds
    // split into 1 hour, 1 minute and 1 second, and the second is dropped from the text though the
    // split keeps it.
    const Case cases[] = {
        {0, 0, 0, 0, 0, "Under a second"},
        {1, 1, 0, 0, 0, "1 second"},
        {90, 30, 1, 0, 0, "1 minute and 30 seconds"},
        {300, 0, 5, 0, 0, "5 minutes"},
        {3600 + 61, 1, 1, 1, 0, "1 hour and 1 minute"}, // seconds only without hours
        {30 * 3600, 0, 0, 6, 1, "1 day and 6 hours"},
        {3 * 86400 + 5 * 3600 + 7 * 60 + 9, 9, 7, 5, 3, "3 days and 5 hours"},
    };
    for (const Case& c : cases) {
        DownloadProgress p;
        SplitRemainingTime(c.seconds, p);
        EXPECT_EQ(p.seconds, c.s) << c.seconds;
        EXPECT_EQ(p.minutes, c.m) << c.seconds;
        EXPECT_EQ(p.hours, c.h) << c.seconds;
        EXPECT_EQ(p.days, c.d) << c.seconds;
        EXPECT_EQ(FormatRemainingTime(p.seconds, p.minutes, p.hours, p.days), c.text) << c.seconds;
    }
}

TEST(UpdaterRemainingTimeTest, EstimatesAfterTheFirstDelay)
{
    // Times count in units of 100 nanoseconds, ten million to the second.
    constexpr std::uint64_t second = 10'000'000;
    DownloadProgress p;
    p.startTime = 1000 * second;
    p.total = 10 * 1024 * 1024;
    UpdateDownloadEstimate(p, 1024 * 1024, p.startTime + 2 * second);
    EXPECT_FALSE(p.estimateReady); // not beyond the first-estimate delay yet
    // The rate is taken over the whole time since startTime: 3072 KB in 3 s is 1024 KB/s, and the
    // 7168 KB left take 7 s.
    UpdateDownloadEstimate(p, 3 * 1024 * 1024, p.startTime + 3 * second);
    ASSERT_TRUE(p.estimateReady);
    EXPECT_DOUBLE_EQ(p.rateKBps, 1024.0); // 3 MiB in 3 s
    EXPECT_EQ(p.seconds, 7u);             // 7 MiB left at 1 MiB/s
}

} // namespace
} // namespace zxp::updater
