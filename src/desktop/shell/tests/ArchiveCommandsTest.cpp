// The archive entries: which archive application runs are made, in which order and with which
// arguments, and what stops them.
#include "desktop/shell/ArchiveCommands.h"
#include "desktop/shell/Host.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace zxp::shell {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct FakeArchiver
{
    bool installed = true;
    std::vector<int> codes; // exit codes of the runs, in order; 0 when none is left
    std::vector<Args> runs;

    ArchiveCalls calls()
    {
        ArchiveCalls c;
        c.archiverPath = [this]() -> std::optional<fs::path> {
            return installed ? std::optional<fs::path>("/opt/zentrox/zxpack") : std::nullopt;
        };
        c.runArchiver = [this](const Args& args) {
            runs.push_back(args);
            return runs.size() <= codes.size() ? codes[runs.size() - 1] : 0;
        };
        return c;
    }
};

// Real files in a folder of the test's own: the archives begin as archives do, the impostors not.
struct ArchiveCommandsTest : ::testing::Test
{
    fs::path dir = fs::temp_directory_path() / ("zxpshell-extract-" + std::to_string(::getpid()));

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
    const std::string member("ZX\x03\x04rest", 8), empty("ZX\x05\x06rest", 8);
    const fs::path a = write("a.zpk", member), b = write("b.v2.zpk", member);
    const fs::path odd = write("-x \"q\"\nline.ZPK", member);
    const fs::path blank = write("blank.zpk", empty);
    const fs::path notes = write("notes.txt", member), inner = write("a.zpk.txt", member);
    const fs::path impostor = write("impostor.zpk", "PK\x03\x04 a zip, not ours");
    const fs::path shortFile = write("short.zpk", "ZX");
    const fs::path missing = dir / "missing.zpk";
    const std::string d = dir.string();
    const struct
    {
        const char* name;
        std::vector<fs::path> archives;
        bool byName;
        bool installed;
        std::vector<int> codes;
        std::vector<Args> runs;
        int exit;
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
        {"cannot start", {a}, false, true, {-1}, {{"/extract", a.string(), d}}, kExitFailed},
        {"an archive and a text file", {a, notes}, true, true, {}, {}, kExitFailed},
        {"a name that only contains .zpk", {inner}, false, true, {}, {}, kExitFailed},
        {"a .zpk that is not an archive", {a, impostor}, false, true, {}, {}, kExitFailed},
        {"a .zpk shorter than a signature", {shortFile}, false, true, {}, {}, kExitFailed},
        {"a .zpk that is not there", {missing}, false, true, {}, {}, kExitFailed},
        {"no archive application", {a}, false, false, {}, {}, kExitFailed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeArchiver archiver;
        archiver.installed = r.installed;
        archiver.codes = r.codes;
        EXPECT_EQ(runExtract(r.archives, r.byName, archiver.calls()), r.exit);
        EXPECT_EQ(archiver.runs, r.runs);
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
