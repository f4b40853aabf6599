// The archive entries: which archive application runs are made, in which order and with which
// arguments, and what stops them.
#include "desktop/shell/ArchiveCommands.h"
#include "desktop/shell/Host.h"

#include <gtest/gtest.h>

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

TEST(ArchiveCommands, ExtractionsRunOneAfterAnotherWithPathsUnchanged)
{
    const fs::path odd = "/home/kim/-x \"q\"\nline.ZPK";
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
        {"here", {"/home/kim/a.zpk"}, false, true, {}, {{"/extract", "/home/kim/a.zpk", "/home/kim"}}, kExitOk},
        {"by name, two archives",
         {"/home/kim/a.zpk", "/tmp/b.v2.zpk"},
         true,
         true,
         {},
         {{"/extract", "/home/kim/a.zpk", "/home/kim/a"}, {"/extract", "/tmp/b.v2.zpk", "/tmp/b.v2"}},
         kExitOk},
        {"awkward names", {odd}, true, true, {}, {{"/extract", odd.string(), "/home/kim/-x \"q\"\nline"}}, kExitOk},
        {"the first fails, the second still runs",
         {"/home/kim/a.zpk", "/home/kim/b.zpk"},
         false,
         true,
         {1, 0},
         {{"/extract", "/home/kim/a.zpk", "/home/kim"}, {"/extract", "/home/kim/b.zpk", "/home/kim"}},
         kExitFailed},
        {"cannot start",
         {"/home/kim/a.zpk"},
         false,
         true,
         {-1},
         {{"/extract", "/home/kim/a.zpk", "/home/kim"}},
         kExitFailed},
        {"an archive and a text file", {"/home/kim/a.zpk", "/home/kim/notes.txt"}, true, true, {}, {}, kExitFailed},
        {"a name that only contains .zpk", {"/home/kim/a.zpk.txt"}, false, true, {}, {}, kExitFailed},
        {"no archive application", {"/home/kim/a.zpk"}, false, false, {}, {}, kExitFailed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeArchiver archiver;
        archiver.installed = r.installed;
        archiver.codes = r.codes;
        EXPECT_EQ(runExtract(r.archives, r.byName, archiver.calls()), r.exit);
        EXPECT_EQ(archiver.runs, r.runs);
    }
}

} // namespace
} // namespace zxp::shell
