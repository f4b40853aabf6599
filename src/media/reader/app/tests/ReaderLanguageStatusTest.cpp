/*
 * Checks three independent parts of the reader: the choice of its language from an identifier or a
 * locale name, the version record written to and found again in a real file, and the password
 * dialog's status for each state of the attempt counters. The language and status tests are tables
 * of inputs and results. The record test goes through a temporary file, and the last test also
 * follows a counter that the caller keeps between calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "media/reader/app/Language.h"
#include "media/reader/app/PasswordStatus.h"
#include "media/reader/app/VersionRecord.h"

namespace zxp::roam {
namespace {

TEST(ReaderLanguage, StoredOrLocaleLanguageMapsToOneOfTheTen)
{
    struct Case
    {
        std::uint32_t lang;
        std::uint32_t chosen;
    };
    // Variants share the low ten bits of their identifier and end at one language: 2055, 3079 and
    // 1031 all have 7 there, so the first two give 1031. Identifiers without a match, such as
    // 1040, 0 and 0xFFFF, fall back to 2057.
    const Case cases[] = {{2055, 1031}, {1033, 2057}, {1045, 1045}, {2057, 2057}, {3079, 1031},  {2058, 3082},
                          {1040, 2057}, {4100, 1028}, {2067, 1043}, {0, 2057},    {0xFFFF, 2057}};
    for (const auto& c : cases)
        EXPECT_EQ(ChooseLanguage(c.lang), c.chosen) << c.lang;
}

TEST(ReaderLanguage, LocaleNamesBecomeIdentifiers)
{
    struct Case
    {
        const char* name;
        std::uint32_t lcid;
    };
    // The encoding after "." and the modifier after "@" do not change the result. An unknown
    // region keeps its language (de_XX gives 1031), while an unknown language gives 1033, as "C"
    // does.
    const Case cases[] = {
        {"de_CH.UTF-8", 2055}, {"en_US.UTF-8", 1033}, {"en_GB", 2057}, {"de_DE@euro", 1031}, {"fr", 1036},
        {"pl_PL.utf8", 1045},  {"zh_TW", 1028},       {"C", 1033},     {"POSIX", 1033},      {"", 1033},
        {"xx_YY", 1033},       {"de_XX", 1031}};
    for (const auto& c : cases)
        EXPECT_EQ(LcidFromLocaleName(c.name), c.lcid) << c.name;
    EXPECT_EQ(ChooseLanguage(LcidFromLocaleName("de_CH.UTF-8")), 1031u);
}

TEST(ReaderVersionRecord, FoundInAFileWhereverItSits)
{
    // The process number keeps test runs going on at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("zxproam_version_" + std::to_string(::getpid()));
    const auto record = MakeVersionRecord({7, 2, 513, 65535});
    // The length is given because the text holds zero bytes. 513 is 0x0201 and so is stored low
    // byte first as 01 02.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()), 20),
              std::string("ZXPVERSION\0\0\x07\0\x02\0\x01\x02\xFF\xFF", 20));
    // Across the reader's piece boundary, after a decoy marker without its zeros.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{(1 << 20) - 7}, std::size_t{3 << 20}}) {
        {
            // The stream lives in its own block so that it is flushed and closed before the file
            // is read back.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // Agrees with the marker in its first ten bytes and differs in the last two, so the
            // search must go on past it.
            out << "ZXPVERSIONxx";
            out << std::string(offset, 'q');
            out.write(reinterpret_cast<const char*>(record.data()), record.size());
            out << "tail";
        }
        VersionNumbers read;
        ASSERT_TRUE(ReadVersionRecord(path.string(), read)) << offset;
        EXPECT_EQ(read, (VersionNumbers{7, 2, 513, 65535}));
    }
    std::ofstream(path, std::ios::trunc) << "no record here";
    VersionNumbers none;
    EXPECT_FALSE(ReadVersionRecord(path.string(), none));
    EXPECT_FALSE(ReadVersionRecord(path.string() + ".missing", none));
    std::filesystem::remove(path);
}

TEST(ReaderPasswordStatus, TextsForEveryCounterState)
{
    struct Case
    {
        const char* what;
        bool first;
        bool readOnly;
        AttemptCounters counters;
        PasswordStatus status;
    };
    // The number in the expected status is the attempts left where the text names them, otherwise
    // -1. The last flag says that the dialog ends. Read-only wins over the counters: 3 of 5
    // attempts left still gives 140.
    const Case cases[] = {
        {"limit 5, none used", true, false, {true, 5, 5}, {}},
        {"limit 5, 3 left", true, false, {true, 5, 3}, {135, 3, false}},
        {"limit 5, 1 left at start", true, false, {true, 5, 1}, {134, -1, false}},
        {"limit 5, wrong, 3 left", false, false, {true, 5, 3}, {136, 3, false}},
        {"limit 5, wrong, 1 left", false, false, {true, 5, 1}, {134, -1, false}},
        {"limit 5, wrong, 0 left", false, false, {true, 5, 0}, {133, -1, true}},
        {"limit 5, 0 left at start", true, false, {true, 5, 0}, {133, -1, true}},
        {"read-only", false, true, {true, 5, 3}, {140, -1, true}},
        {"failed query", true, false, {false, 0, 0}, {139, -1, true}},
        {"no limit at start", true, false, {true, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so no row depends on the misses counted by an earlier one.
        int unlimited = kAttemptsWithoutLimit;
        EXPECT_EQ(NextPasswordStatus(c.first, c.readOnly, c.counters, unlimited), c.status) << c.what;
    }
    // Without a limit: two misses warn, the third ends the dialog.
    int unlimited = kAttemptsWithoutLimit;
    // With a limit of 0 the misses are counted in the caller's variable, which the three calls
    // share and bring down to 0, so their order matters.
    const AttemptCounters none{true, 0, 0};
    EXPECT_EQ(NextPasswordStatus(false, false, none, unlimited), (PasswordStatus{137, -1, false}));
    EXPECT_EQ(NextPasswordStatus(false, false, none, unlimited), (PasswordStatus{137, -1, false}));
    EXPECT_EQ(NextPasswordStatus(false, false, none, unlimited), (PasswordStatus{138, -1, true}));
    EXPECT_EQ(unlimited, 0);
}

} // namespace
} // namespace zxp::roam
