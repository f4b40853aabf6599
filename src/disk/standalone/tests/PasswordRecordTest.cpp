/*
 * Follows the password record from page text to file: filling the HTML template, judging the place
 * it is to be saved in, and creating the file. The tests work on real files in a scratch folder
 * that is rebuilt before each test and removed after it. The medium of that folder is supplied by
 * a lambda, so no USB disk or share is needed.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "disk/standalone/PasswordRecord.h"
#include "testing/ReadRest.h"

namespace zxp::sde {
namespace {

namespace fs = std::filesystem;
using platform::FolderMedium;

// Only a view: the text must outlive the span, which holds for the string literals passed here.
std::span<const std::uint8_t> bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class PasswordRecord : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart; SetUp still clears
        // leftovers of an earlier run that had the same id.
        folder = fs::temp_directory_path() / ("zxpsde-record-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(PasswordRecord, EveryPlaceholderIsReplacedAndEscaped)
{
    const std::string templ =
        "\xEF\xBB\xBF<p>$DATE$|$WORKSTATIONID$|$PCNAME$|$PASSWORD$|$PHONETICS$|$PCNAME$|$NOPE$</p>";
    RecordFields fields{"14.12.2026 10:00", "0A0B0C0D-0001-0002-0304-05060708090A", "<b>host&\"'</b>"};
    SecureBuffer record;
    ASSERT_TRUE(buildAdminPasswordHtml(templ, fields, bytes("aB3<"), bytes("alfa BRAVO THREE"), record));
    // Both $PCNAME$ places are filled, the unknown $NOPE$ stays as written, and the byte order
    // mark passes through. Escaping touches the inserted values, not the template's own markup.
    EXPECT_EQ(text(record), "\xEF\xBB\xBF<p>14.12.2026 10:00|0A0B0C0D-0001-0002-0304-05060708090A|"
                            "&lt;b&gt;host&amp;&quot;&#39;&lt;/b&gt;|aB3&lt;|alfa BRAVO THREE|"
                            "&lt;b&gt;host&amp;&quot;&#39;&lt;/b&gt;|$NOPE$</p>");
    // An empty template is refused instead of giving an empty record.
    EXPECT_FALSE(buildAdminPasswordHtml("", fields, bytes("x"), bytes("x"), record));

    // The page the program carries names the administrator and takes all five.
    ASSERT_TRUE(buildAdminPasswordHtml(kAdminPasswordTemplate, fields, bytes("Secret1"), bytes("SIERRA"), record));
    const std::string page = text(record);
    // None of the values used here contains a dollar sign, so one found in the page could only be
    // a placeholder left unfilled.
    EXPECT_EQ(page.find('$'), std::string::npos);
    EXPECT_NE(page.find("<td>admin</td>"), std::string::npos);
    EXPECT_NE(page.find("Secret1"), std::string::npos);
}

TEST_F(PasswordRecord, OnlyRemovableMediaAndSharesAndNeverAnExistingFile)
{
    struct Case
    {
        const char* what;
        FolderMedium medium;
        bool exists;
        SaveOutcome outcome;
    };
    const Case cases[] = {
        {"a USB disk the system reports as fixed is removable here", FolderMedium::Removable, false,
         SaveOutcome::Saved},
        {"a network share", FolderMedium::Network, false, SaveOutcome::Saved},
        {"an internal disk", FolderMedium::LocalDisk, false, SaveOutcome::NotRemovable},
        {"memory, optical media, anything unknown", FolderMedium::Other, false, SaveOutcome::NotRemovable},
        {"an earlier record", FolderMedium::Removable, true, SaveOutcome::Exists},
    };
    const fs::path file = folder / "adminpassword.htm";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the file of an earlier row would turn later results into Exists.
        fs::remove(file);
        if (c.exists)
            std::ofstream(file) << "earlier";
        fs::path asked;
        EXPECT_EQ(checkSaveLocation(file,
                                    [&](const fs::path& f) {
                                        asked = f;
                                        return c.medium;
                                    }),
                  c.outcome);
        // The medium is asked of the parent folder, since the file itself normally does not exist
        // yet.
        EXPECT_EQ(asked, folder);
    }
    // A dangling link in the file's place counts as existing.
    fs::remove(file);
    // fs::exists follows links and would call this one missing, so the check has to look at the
    // link itself.
    fs::create_symlink(folder / "elsewhere", file);
    EXPECT_EQ(checkSaveLocation(file, [](const fs::path&) { return FolderMedium::Removable; }), SaveOutcome::Exists);
    // Memory is not a place for the record, by the system's own classification.
    EXPECT_EQ(platform::classifyMount("tmpfs", false), FolderMedium::Other);
    EXPECT_EQ(platform::classifyMount("nfs4", false), FolderMedium::Network);
}

TEST_F(PasswordRecord, TheFileIsNewPrivateAndNeverWrittenThroughALink)
{
    const fs::path file = folder / "adminpassword.htm";
    // Not zero, so that the check for 0 below proves the call has set it.
    int error = -1;
    ASSERT_EQ(writeRecordFile(file, bytes("<html>record</html>"), error), SaveOutcome::Saved);
    EXPECT_EQ(error, 0);
    struct stat st
    {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    EXPECT_EQ(zxp::testing::readRest(in), "<html>record</html>");

    EXPECT_EQ(writeRecordFile(file, bytes("other"), error), SaveOutcome::Exists);
    const fs::path target = folder / "target";
    std::ofstream(target) << "kept";
    const fs::path link = folder / "link.htm";
    fs::create_symlink(target, link);
    // Which refusal is reported is left open; what counts is that the link's target keeps its
    // content.
    EXPECT_NE(writeRecordFile(link, bytes("other"), error), SaveOutcome::Saved);
    std::ifstream kept(target);
    EXPECT_EQ(zxp::testing::readRest(kept), "kept");

    // A write that fails half-way (the file-size limit stops it) leaves no file behind.
    struct rlimit before
    {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the file-size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with EFBIG instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered, so the old one can be restored without privileges. Of the 31
    // bytes of the record, 4 fit.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const fs::path cut = folder / "cut.htm";
    const SaveOutcome outcome = writeRecordFile(cut, bytes("a record longer than four bytes"), error);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    // Checked only once limit and signal handler are restored, because a failure report written to
    // a file would run into the 4-byte limit as well.
    EXPECT_EQ(outcome, SaveOutcome::CannotOpen);
    EXPECT_EQ(error, EFBIG);
    EXPECT_FALSE(fs::exists(cut));
}

} // namespace
} // namespace zxp::sde
