// The archive entries: which archive application runs are made, in which order and with which
// arguments, and what stops them.
#include "desktop/shell/ArchiveCommands.h"
#include "desktop/shell/Host.h"
#include "platform/registry/RegistryKey.h"
#include "ui/resources/tests/ScopedInstallDir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace zxp::shell {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Stands in for the archive application: it answers with prepared exit codes and notes each run,
// the folder it started from and each message shown. The callbacks point back to this object, so
// it must outlive them.
struct FakeArchiver
{
    bool installed = true;
    std::vector<int> codes; // exit codes of the runs, in order; 0 when none is left
    std::vector<Args> runs;
    std::vector<fs::path> folders; // the folder each run was started from
    std::vector<std::u16string> shown;

    ArchiveCalls calls()
    {
        ArchiveCalls c;
        // The folder is given even when the application is not installed, because the message to
        // the user names it.
        c.archiver = [this] { return ArchiverPlace{"/opt/zentrox", installed}; };
        c.runArchiver = [this](const fs::path& folder, const Args& args) {
            folders.push_back(folder);
            runs.push_back(args);
            // The run has been added already, so its code is at size minus one: with codes {1, 0}
            // the first run gets 1, the second 0, and a third would get 0 because none is left.
            return runs.size() <= codes.size() ? codes[runs.size() - 1] : 0;
        };
        c.showError = [this](const std::u16string& message) { shown.push_back(message); };
        return c;
    }
};

// Real files in a folder of the test's own: the archives begin as archives do, the impostors not.
struct ArchiveCommandsTest : ::testing::Test
{
    // The process number keeps test programs running at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("zxpshell-extract-" + std::to_string(::getpid()));

    // Creates the folder on first use and replaces a file of the same name, so tests can call it
    // in any order.
    fs::path write(const std::string& name, const std::string& bytes)
    {
        fs::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
        return dir / name;
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ArchiveCommandsTest, ExtractionsRunOneAfterAnotherWithPathsUnchanged)
{
    // The first four bytes are what mark a file as an archive here; one beginning is for an
    // archive with members, the other for one without.
    const std::string member("ZX\x03\x04rest", 8), empty("ZX\x05\x06rest", 8);
    const fs::path a = write("a.zpk", member), b = write("b.v2.zpk", member);
    // A leading dash, a space, quotes, a line break and an upper-case ending. The name must reach
    // the application unchanged as one argument, and the ending must still count as .zpk.
    const fs::path odd = write("-x \"q\"\nline.ZPK", member);
    const fs::path blank = write("blank.zpk", empty);
    // Both have the content of an archive, so they can be refused only for their names.
    const fs::path notes = write("notes.txt", member), inner = write("a.zpk.txt", member);
    // The reverse case: the name fits, but the content begins with other letters.
    const fs::path impostor = write("impostor.zpk", "PK\x03\x04 a zip, not ours");
    // Right letters, but two bytes are fewer than the four that the check has to compare.
    const fs::path shortFile = write("short.zpk", "ZX");
    const fs::path missing = dir / "missing.zpk";
    const std::string d = dir.string();
    // The archives are checked before the first run: {a, impostor} expects no run at all, not even
    // for the good one. Once running, a failure does not stop the rest but still makes the result
    // kExitFailed.
    const struct
    {
        const char* name;
        std::vector<fs::path> archives;
        // When set, each archive goes into a folder named after it, less its last ending: b.v2.zpk
        // is extracted to b.v2. Otherwise the members go straight into the folder that holds the
        // archive.
        bool byName;
        bool installed;
        std::vector<int> codes;
        std::vector<Args> runs;
        int exit;
        bool shown = false; // the user is told in a box that the archive application cannot run
    } rows[] = {
        {"here", {a}, false, true, {}, {{"/extract", a.string(), d}}, kExitOk},
        {"by name, two archives",
         {a, b},
         true,
         true,
         {},
         {{"/extract", a.string(), d + "/a"}, {"/extract", b.string(), d + "/b.v2"}},
         kExitOk},
        {"awkward names", {odd}, true, true, {}, {{"/extract", odd.string(), d + "/-x \"q\"\nline"}}, kExitOk},
        {"an archive without members", {blank}, false, true, {}, {{"/extract", blank.string(), d}}, kExitOk},
        {"the first fails, the second still runs",
         {a, b},
         false,
         true,
         {1, 0},
         {{"/extract", a.string(), d}, {"/extract", b.string(), d}},
         kExitFailed},
        {"cannot start",
         {a, b},
         false,
         true,
         {-1, -1},
         {{"/extract", a.string(), d}, {"/extract", b.string(), d}},
         kExitFailed,
         true},
        {"an archive and a text file", {a, notes}, true, true, {}, {}, kExitFailed},
        {"a name that only contains .zpk", {inner}, false, true, {}, {}, kExitFailed},
        {"a .zpk that is not an archive", {a, impostor}, false, true, {}, {}, kExitFailed},
        {"a .zpk shorter than a signature", {shortFile}, false, true, {}, {}, kExitFailed},
        {"a .zpk that is not there", {missing}, false, true, {}, {}, kExitFailed},
        {"no archive application", {a}, false, false, {}, {}, kExitFailed, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeArchiver archiver;
        archiver.installed = r.installed;
        archiver.codes = r.codes;
        EXPECT_EQ(runExtract(r.archives, r.byName, archiver.calls()), r.exit);
        EXPECT_EQ(archiver.runs, r.runs);
        // One entry per expected run, each the application's own folder and not the folder of the
        // archive.
        EXPECT_EQ(archiver.folders, std::vector<fs::path>(r.runs.size(), "/opt/zentrox"));
        // Two archives that both fail to start with -1 still give a single message.
        ASSERT_EQ(archiver.shown.size(), r.shown ? 1u : 0u) << "told once, not once per archive";
        if (r.shown) {
            EXPECT_EQ(archiver.shown.front(), archiverUnavailableText("/opt/zentrox"));
            EXPECT_NE(archiver.shown.front().find(u"/opt/zentrox"), std::u16string::npos);
        }
    }
    // The refusal says which file and why.
    FakeArchiver archiver;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runExtract({impostor}, false, archiver.calls()), kExitFailed);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(impostor.string()), std::string::npos) << said;
    EXPECT_NE(said.find("is not a Zentrox+ archive"), std::string::npos) << said;
}

} // namespace
} // namespace zxp::shell

namespace zxp::shell {
namespace {

// The real look-up and start: the machine's value names the folder whose archive application runs
// (and no other); without the value the suite's own install folder serves; a value naming a folder
// without it is told to the user and runs nothing. Each folder holds a stand-in that writes down
// how it was started.
TEST_F(ArchiveCommandsTest, TheFolderTheMachineNamesIsTheOneStarted)
{
    const std::string member("ZX\x03\x04rest", 8);
    const fs::path archive = write("a.zpk", member);
    const ui::testing::ScopedInstallDir installed;
    const fs::path named = dir / "named", install = installed.path(), empty = dir / "empty";
    for (const fs::path& folder : {named, install}) {
        fs::create_directories(folder);
        // The script writes the path it was started by and then its arguments, one per line, into
        // "ran" beside itself.
        std::ofstream(folder / "zxpack") << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/ran\"\n";
        fs::permissions(folder / "zxpack", fs::perms::owner_all);
    }
    // The folder exists but holds no program, so the row tests a missing application and not a
    // missing folder.
    fs::create_directories(empty);
    const struct
    {
        const char* name;
        std::optional<fs::path> value; // the machine's zxpackdir
        std::optional<fs::path> ran;   // the folder whose program ran
    } rows[] = {
        {"the machine names a folder", named, named},
        {"no value: the install folder", std::nullopt, install},
        {"a folder without it", empty, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share these folders, so a mark left by the row before would count as a run of
        // this one.
        for (const fs::path& folder : {named, install})
            fs::remove(folder / "ran");
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client"), 0);
        // The value outlives a row, so each row sets or deletes it. A delete that finds nothing is
        // fine and its result is ignored.
        if (r.value)
            ASSERT_EQ(key.writeString(u"zxpackdir", r.value->u16string()), 0);
        else
            (void)key.deleteValue(u"zxpackdir");
        // The look-up and the start stay real; only the message box is replaced, so that the test
        // can read the text and no box waits for a user.
        ArchiveCalls calls = linkedArchiveCalls();
        std::vector<std::u16string> shown;
        calls.showError = [&](const std::u16string& message) { shown.push_back(message); };
        EXPECT_EQ(runExtract({archive}, false, calls), r.ran ? kExitOk : kExitFailed);
        // An empty r.ran equals neither folder, so in the last row both marks must be absent.
        EXPECT_EQ(fs::exists(named / "ran"), r.ran == named);
        EXPECT_EQ(fs::exists(install / "ran"), r.ran == install);
        if (r.ran) {
            std::ifstream in(*r.ran / "ran");
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            // The first line is the full path of the program, so it was started by its place and
            // not looked up on PATH.
            EXPECT_EQ(lines, (std::vector<std::string>{(*r.ran / "zxpack").string(), "/extract", archive.string(),
                                                       dir.string()}));
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            // The message names the folder from the machine's value. A value that leads nowhere
            // does not fall back to the install folder, even though a working program is there.
            EXPECT_NE(shown.front().find(empty.u16string()), std::u16string::npos);
        }
    }
}

} // namespace
} // namespace zxp::shell
