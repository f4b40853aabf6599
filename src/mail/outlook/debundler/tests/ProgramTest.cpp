// The Debundler program as the file manager or a person at a terminal starts it: what it answers
// and says before any window, for files that are no bundle and for arguments it does not take.
#include "RunProgram.h"

#include "base/Version.h"
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;
using zxp::testing::describe;
using zxp::testing::ProgramRun;
using zxp::testing::runProgram;

namespace {

TEST(DebundlerProgram, SaysWhatIsWrongBeforeAnyWindow)
{
    const fs::path dir = zxp::platform::placePath(zxp::platform::Place::UserState) / "debundler-program";
    fs::create_directories(dir / "folder");
    const fs::path plain = dir / "notes.txt";
    std::ofstream(plain) << "nothing but text, long enough to fill a bundle header";
    const fs::path shortFile = dir / "short.Zentrox";
    std::ofstream(shortFile) << "ZXPB";
    const fs::path bundle = dir / "-Encrypted Message.Zentrox"; // a name that looks like an option
    std::ofstream(bundle, std::ios::binary) << std::string("ZXPBUNDL\0\0\1\0\0\0\0\0ENDF", 20) << std::string(12, '\0');

    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> environment; // beyond no display at all
        int exitCode;
        std::string said; // on standard error, on one line
    };
    const Case cases[] = {
        {"a text file", {plain.string()}, {}, 1, plain.string() + " is not an attachment bundle"},
        {"a text file with a display named", {plain.string()}, {"DISPLAY=:987"}, 1, "is not an attachment bundle"},
        {"a file too short", {shortFile.string()}, {}, 1, "is too short"},
        {"a missing file", {(dir / "gone.Zentrox").string()}, {}, 1, "cannot be opened: No such file or directory"},
        {"a folder", {(dir / "folder").string()}, {}, 1, "can be read as an attachment bundle"},
        {"an unknown option", {"--bogus"}, {}, 2, "unknown option --bogus"},
        {"two files", {plain.string(), plain.string()}, {}, 2, "usage: Debundler"},
        {"a bundle needs a window", {"--", bundle.string()}, {}, 69, "this needs a window, but "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zxp::testing::ProgramOptions options;
        options.set = c.environment;
        const ProgramRun run = runProgram("Debundler", c.args, options);
        EXPECT_EQ(run.signal, 0) << describe(run);
        EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << describe(run);
        EXPECT_EQ(run.out, "") << describe(run);
        if (c.exitCode == 1) {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << describe(run);
        }
    }
    // Help and version answer on standard output and end well.
    const ProgramRun help = runProgram("Debundler", {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: Debundler", 0), 0u) << describe(help);
    const ProgramRun version = runProgram("Debundler", {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("Debundler (Zentrox+) ") + zxp::kVersionString + "\n");
}

} // namespace
