// Every program the suite installs, run as a person runs it: `--help` and `--version` answer at
// once, and a start on a machine with no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM
// unset, or a DISPLAY that answers not) either does its work, or says in one line that it needs a
// window, and never aborts.
#include "RunProgram.h"
#include "WindowStarts.h"

#include "base/Version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <sys/syscall.h>

using namespace zxp::testing;
namespace fs = std::filesystem;

namespace {

// Every program of the tree, as the build finds them (see zxp_programs_under).
const char* const kPrograms[] = {
#include "Programs.inc"
};

// Programs the machine's services, the build or another program start, never a person; they need
// not keep a person's promises (their callers are tested with them). Each says why.
struct Exception
{
    const char* program;
    const char* why;
};
const Exception kExceptions[] = {
    {"zxpassetgen", "the build runs it to draw the graphics-asset bundle; it is not installed"},
    {"zxphelpgen", "the build runs it to write the help page from the documentation; it is not installed"},
};

bool excepted(std::string_view program)
{
    return std::any_of(std::begin(kExceptions), std::end(kExceptions),
                       [&](const Exception& e) { return program == e.program; });
}

// The programs a person runs.
std::vector<std::string> personsPrograms()
{
    std::vector<std::string> programs;
    for (const char* program : kPrograms) {
        if (!excepted(program))
            programs.emplace_back(program);
    }
    return programs;
}

// The screenshot galleries are tools of the tree, not installed; these answer as programs do.
const char* const kAnsweringGalleries[] = {"zxpuigallery", "zxpfegallery", "zxpkeygallery", "zxpcplgallery"};

std::size_t lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

fs::path scratch(const std::string& name)
{
    const fs::path p = fs::path(std::getenv("ZENTROX_USER_DIR")) / name;
    fs::create_directories(p);
    return p;
}

// An empty folder of its own to start a program in, so that a file it should not write shows.
fs::path emptyFolder(const std::string& program, const std::string& purpose)
{
    return scratch("cwd/" + program + "/" + purpose);
}

std::vector<std::string> listed(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return names;
}

TEST(EveryProgram, TheBuildFindsThemAndEveryExceptionIsOne)
{
    const std::vector<std::string> all(std::begin(kPrograms), std::end(kPrograms));
    // A few that a person starts from each corner of the tree.
    for (const char* program : {"ZxpFE", "zxpshell", "zxpsrv", "zovo", "ZXPRoam", "zxpconsole", "bootadm"})
        EXPECT_NE(std::find(all.begin(), all.end(), program), all.end()) << program;
    for (const std::string& program : all) {
        EXPECT_EQ(program.find("test"), std::string::npos) << program;
        EXPECT_EQ(program.find("gallery"), std::string::npos) << program;
    }
    for (const Exception& e : kExceptions)
        EXPECT_NE(std::find(all.begin(), all.end(), e.program), all.end()) << e.program << " is no program any more";
}

TEST(EveryProgram, AnswersHelpWithItsUsageAndExitsZero)
{
    std::vector<std::string> programs = personsPrograms();
    programs.insert(programs.end(), std::begin(kAnsweringGalleries), std::end(kAnsweringGalleries));
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        ProgramOptions options;
        options.cwd = emptyFolder(program, "help");
        const ProgramRun run = runProgram(program, {"--help"}, options);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(run.out.rfind("usage: ", 0), 0u) << describe(run);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(listed(options.cwd), std::vector<std::string>{});
    }
}

TEST(EveryProgram, AnswersVersionWithTheSuitesVersion)
{
    std::vector<std::string> programs = personsPrograms();
    programs.insert(programs.end(), std::begin(kAnsweringGalleries), std::end(kAnsweringGalleries));
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        ProgramOptions options;
        options.cwd = emptyFolder(program, "version");
        const ProgramRun run = runProgram(program, {"--version"}, options);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(run.out, program + " (Zentrox+) " + zxp::kVersionString + "\n");
        EXPECT_EQ(listed(options.cwd), std::vector<std::string>{});
    }
}

// An option no program knows is refused at once with a word on standard error: not served, not
// taken as a file name to write, not ignored.
TEST(EveryProgram, RefusesAnUnknownOptionWithAMessageAndWritesNothing)
{
    for (const std::string& program : personsPrograms()) {
        SCOPED_TRACE(program);
        ProgramOptions options;
        options.cwd = emptyFolder(program, "bad-argument");
        options.limit = std::chrono::seconds(10);
        const ProgramRun run = runProgram(program, {"--no-such-option"}, options);
        EXPECT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.signal, 0) << describe(run);
        EXPECT_GT(run.exitCode, 0) << describe(run);
        // Refused before it looks for a display: the window it would open is not what went wrong.
        EXPECT_NE(run.exitCode, 69) << describe(run);
        EXPECT_NE(run.err, "") << describe(run);
        EXPECT_EQ(listed(options.cwd), std::vector<std::string>{});
    }
}

// A mistyped command line is refused with the word that was not understood, in one place: a person
// at a terminal learns what to correct, not only what the program would take.
TEST(EveryProgram, AMistypedCommandLineNamesTheWordNotUnderstood)
{
    const struct
    {
        const char* program;
        std::vector<std::string> args;
        int code;
        std::string named;
    } cases[] = {
        {"zxpconsole", {"launch-rockets"}, 2, "unknown command \"launch-rockets\""},
        {"zxpshell", {"launch-rockets", "a.txt"}, 2, "unknown command \"launch-rockets\""},
        {"zxpack", {"/bogus", "a.zpk"}, 1, "/bogus"},
        {"ZxpVDMan", {"/create"}, 2, "/create"},
        {"ZxpVDMan", {"/create", "c.mnt", "many"}, 2, "/create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
        ProgramOptions options;
        options.cwd = emptyFolder(c.program, "mistyped");
        options.limit = std::chrono::seconds(20);
        const ProgramRun run = runProgram(c.program, c.args, options);
        EXPECT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.exitCode, c.code) << describe(run);
        EXPECT_NE(run.err.find(c.named), std::string::npos) << describe(run);
        // One error, not a box's failure after it: nothing says a window is needed.
        EXPECT_EQ(run.err.find("needs a window"), std::string::npos) << describe(run);
        EXPECT_EQ(listed(options.cwd), std::vector<std::string>{});
    }
}

// The threads of a serving process a stop signal would end it through: neither blocking it (for a
// sigwait elsewhere) nor waiting for it in sigwait (which unblocks it while it waits), in a process
// that does not handle it. Read the moment the program serves, so a thread started before the
// signal was blocked is seen every time, not only when the signal happens to hit it.
std::vector<std::string> threadsTheSignalKills(int pid, int signal)
{
    const fs::path process = "/proc/" + std::to_string(pid);
    std::vector<std::string> killed;
    if (signalInStatus(process / "status", "SigCgt:", signal))
        return killed;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(process / "task", ec)) {
        long call = -1;
        std::ifstream(task.path() / "syscall") >> call;
        if (!signalInStatus(task.path() / "status", "SigBlk:", signal) && call != SYS_rt_sigtimedwait)
            killed.push_back(task.path().filename().string());
    }
    return killed;
}

// How a program ends when started with no display.
enum class Ends
{
    Exits,              // does its work (or fails at it) and exits with `code`
    NeedsWindow,        // one line on standard error, exit 69
    ServesUntilStopped, // still running when told to stop, then exits 0
};

struct Start
{
    const char* program;
    std::vector<std::string> args;
    Ends ends;
    int code = 0;
    std::string readyText = {};
    fs::path readyPath = {}; // a socket the program listens on once it serves
    std::vector<std::string> env = {};
};

TEST(EveryProgram, StartsWithoutADisplay)
{
    const fs::path home = scratch("home");
    const fs::path shots = scratch("shots");
    const fs::path plain = scratch("files") / "plain.txt";
    {
        std::ofstream(plain) << "text";
    }
    // An empty attachment bundle: its header and its end record.
    const fs::path bundle = scratch("files") / "Encrypted Message.Zentrox";
    {
        std::ofstream(bundle, std::ios::binary)
            << std::string("ZXPBUNDL\0\0\1\0\0\0\0\0ENDF", 20) << std::string(12, '\0');
    }
    const std::string disk = (scratch("disk") / "disk.img").string();
    {
        std::ofstream(disk, std::ios::binary);
    }
    fs::resize_file(disk, 1 << 20);
    const std::string nbd = (scratch("disk") / "nbd.sock").string();
    const fs::path devices = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) / "devices";
    const fs::path runtime = std::getenv("ZENTROX_RUNTIME_DIR");

    const Start starts[] = {
        {"zxpshell", {}, Ends::Exits, 2},
        {"zxpshell", {"install"}, Ends::Exits, 0},
        {"zxpshell", {"remove"}, Ends::Exits, 0},
        {"zxpshell", {"info", plain.string()}, Ends::Exits, 1},
        {"zxpshell", {"process", plain.string()}, Ends::NeedsWindow},
        {"zxpshell", {"decrypt-to", plain.string()}, Ends::NeedsWindow},
        {"zxpopenwith", {plain.string()}, Ends::NeedsWindow},
        {"zxpopenwith", {"--", (scratch("files") / "missing.txt").string()}, Ends::Exits, 1},
        {"zxpconsole", {}, Ends::Exits, 0},
        {"zxpmail", {}, Ends::NeedsWindow},
        {"zxpmail", {"--folder"}, Ends::Exits, 2},
        {"zxpmail", {"list", "NoSuchFolder"}, Ends::Exits, 1},
        {"selfenrol", {}, Ends::Exits, 1},
        {"zxtsbk", {"-show"}, Ends::Exits, 1},
        {"Layoutpicker", {}, Ends::NeedsWindow},
        {"ZxpFE", {}, Ends::NeedsWindow},
        {"ZxpFE", {"extra"}, Ends::Exits, 2},
        {"zxpreg", {}, Ends::NeedsWindow},
        {"zxpkfi", {}, Ends::NeedsWindow},
        {"zxptsu", {"-restore"}, Ends::NeedsWindow},
        // A DISPLAY that names no running X server, as a stale one over ssh does.
        {"Layoutpicker", {}, Ends::NeedsWindow, 0, {}, {}, {"DISPLAY=:987"}},
        {"zxpshell", {"process", plain.string()}, Ends::NeedsWindow, 0, {}, {}, {"DISPLAY=:987"}},
        {"ZXPRoam", {}, Ends::NeedsWindow, 0, {}, {}, {"DISPLAY=:987"}},
        {"zxpuigallery", {"--out", shots.string(), "kit-messagebox"}, Ends::Exits, 0},
        {"zxpfegallery", {"--out", shots.string(), "fe-quality-bars"}, Ends::Exits, 0},
        {"zxpkeygallery", {"--out", shots.string(), "key-slot-list"}, Ends::Exits, 0},
        {"zxpcpl3uni", {}, Ends::NeedsWindow},
        {"zovo", {}, Ends::NeedsWindow},
        {"zovo", {"extra"}, Ends::Exits, 64},
        {"ZXPRDD", {}, Ends::NeedsWindow},
        {"ZXPRDD", {"-hide"}, Ends::NeedsWindow},
        // Started by hand, with no list on its standard input: it says it cannot be run so.
        {"zxpgrind", {}, Ends::Exits, 1},
        {"zxpgrind", {"/ShredRecycle"}, Ends::NeedsWindow},
        {"Debundler", {}, Ends::Exits, 2},
        {"zxproamtool", {}, Ends::Exits, 2},
        {"ZxpVDMan", {}, Ends::NeedsWindow},
        {"ZXPRoam", {}, Ends::NeedsWindow},
        {"zxproamtool", {plain.string(), "ls"}, Ends::Exits, 1},
        // A file that is no bundle ends it without a window; a bundle needs one.
        {"Debundler", {plain.string()}, Ends::Exits, 1},
        {"Debundler", {bundle.string()}, Ends::NeedsWindow},
        {"zxpshred", {}, Ends::Exits, 2},
        {"zxpshred", {"drop", plain.string()}, Ends::NeedsWindow},
        {"zxpshred", {"settings"}, Ends::NeedsWindow},
        // The folder wizard's launcher: its usage goes to standard error.
        {"ZxpFldrWizard", {}, Ends::Exits, 2},
        {"ZxpFldrWizard", {"shred", plain.string()}, Ends::Exits, 2},
        {"ZxpFldrWizard", {"encrypt", plain.string()}, Ends::NeedsWindow},
        // A switch bootadm does not know, or a word that is no switch, is refused before it logs.
        {"bootadm", {"--no-such-option"}, Ends::Exits, 2},
        {"bootadm", {"-l:1031", "extra"}, Ends::Exits, 2},
        {"zxbtscfa", {"--no-such-option"}, Ends::Exits, 2},
        {"zxpldrplaceholder", {"--no-such-option"}, Ends::Exits, 2},
        {"zxpcplgallery", {"--out", shots.string(), "cpl-inactivity"}, Ends::Exits, 0},
        {"zxpfde", {}, Ends::ServesUntilStopped, 0, "zxpfde: ready: control devices at "},
        {"zxpfde",
         {"--disk", disk, "--nbd", nbd, "--read-only"},
         Ends::ServesUntilStopped,
         0,
         "zxpfde: ready: " + disk + " exported over NBD at " + nbd + ", 1048576 bytes, read-only\n"},
        {"zxptokend", {"--foreground"}, Ends::ServesUntilStopped, 0, {}, runtime / "zxptokend.sock"},
        {"zxpsrv", {}, Ends::ServesUntilStopped, 0, {}, devices / "zxpsrv"},
        {"zxpcryptcored", {}, Ends::ServesUntilStopped, 0, {}, devices / "ZXPCryptCore"},
        {"zxpfsd", {}, Ends::ServesUntilStopped, 0, {}, devices / "ZXKPFSD_Device"},
        {"zxpfolderd", {"--foreground"}, Ends::ServesUntilStopped, 0, {}, runtime / "zxpfolderd.sock"},
    };
    for (const Start& start : starts) {
        std::string args;
        for (const std::string& a : start.args)
            args += " " + a;
        SCOPED_TRACE(start.program + args);
        ProgramOptions options;
        options.set = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                       "XDG_CONFIG_HOME=" + (home / "config").string()};
        options.set.insert(options.set.end(), start.env.begin(), start.env.end());
        if (start.ends == Ends::ServesUntilStopped) {
            options.stopSignal = SIGTERM;
            options.readyText = start.readyText;
            options.readyPath = start.readyPath;
            ASSERT_TRUE(!start.readyText.empty() || !start.readyPath.empty());
            options.whenReady = [](int pid) {
                EXPECT_EQ(threadsTheSignalKills(pid, SIGTERM), std::vector<std::string>{})
                    << "threads that SIGTERM would end before the clean stop";
            };
        }
        const ProgramRun run = runProgram(start.program, start.args, options);
        EXPECT_EQ(run.signal, 0) << describe(run);
        EXPECT_FALSE(run.timedOut) << describe(run);
        switch (start.ends) {
        case Ends::Exits:
            EXPECT_EQ(run.exitCode, start.code) << describe(run);
            break;
        case Ends::NeedsWindow:
            EXPECT_EQ(run.exitCode, 69) << describe(run);
            EXPECT_EQ(lines(run.err), 1u) << describe(run);
            EXPECT_NE(run.err.find("this needs a window, but "), std::string::npos) << describe(run);
            break;
        case Ends::ServesUntilStopped:
            EXPECT_EQ(run.exitCode, 0) << describe(run);
            if (!start.readyText.empty()) {
                EXPECT_NE(run.out.find(start.readyText), std::string::npos) << describe(run);
            }
            break;
        }
    }
    EXPECT_TRUE(fs::exists(shots / "kit-messagebox.png"));
}

// Programs that serve until they are stopped: the machine, the session or another program starts
// them, and their starts are in the table above with a stop signal (msgapihlp: the senders start it
// when they find no mail helper, and it serves them until it is stopped).
const char* const kServes[] = {"zxpfde", "zxptokend", "zxpsrv", "zxpcryptcored", "zxpfsd", "zxpfolderd", "msgapihlp"};

// Started with no argument on a machine without a display, every program ends by itself; one that
// needs a window says so in one line, exits 69, and is among the window programs started on an X
// server (WindowsTest.cpp), so that none is left out there.
TEST(EveryProgram, ABareStartWithoutADisplayEndsAndAWindowProgramSaysSo)
{
    const fs::path home = scratch("bare-home");
    for (const std::string& program : personsPrograms()) {
        if (std::find(std::begin(kServes), std::end(kServes), program) != std::end(kServes))
            continue;
        SCOPED_TRACE(program);
        ProgramOptions options;
        options.set = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                       "XDG_CONFIG_HOME=" + (home / "config").string()};
        options.cwd = emptyFolder(program, "bare");
        const ProgramRun run = runProgram(program, {}, options);
        EXPECT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.signal, 0) << describe(run);
        if (run.exitCode != 69)
            continue;
        EXPECT_EQ(lines(run.err), 1u) << describe(run);
        EXPECT_NE(run.err.find("this needs a window, but "), std::string::npos) << describe(run);
        const auto& windows = windowStarts();
        const auto& idle = windowProgramsWithNothingToShow();
        EXPECT_TRUE(
            std::any_of(windows.begin(), windows.end(), [&](const WindowStart& w) { return w.program == program; }) ||
            std::find(idle.begin(), idle.end(), program) != idle.end())
            << program << " needs a window but is not started on an X server";
    }
}

// A program that prints a result code prints its text beside it.
TEST(EveryProgram, ResultCodesComeWithTheirText)
{
    const std::string missing = (scratch("disk") / "missing.img").string();
    const ProgramRun run = runProgram("zxpfde", {"--disk", missing});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_EQ(run.err,
              "zxpfde: cannot attach " + missing + ": The system cannot find the file specified. (0xC0000034)\n");
}

// A modal wait ends when the program is told to stop: the folder chooser of `decrypt-to` is up
// (on the offscreen platform), or about to come up, when SIGTERM or SIGINT comes.
TEST(EveryProgram, AModalWaitEndsOnSigterm)
{
    const fs::path plain = scratch("files") / "waiting.txt";
    {
        std::ofstream(plain) << "text";
    }
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ProgramOptions options;
        options.set = {"QT_QPA_PLATFORM=offscreen"};
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.stopSignal = sig;
        options.readyWhenCaught = true;
        const ProgramRun run = runProgram("zxpshell", {"decrypt-to", plain.string()}, options);
        EXPECT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.signal, 0) << describe(run);
        EXPECT_EQ(run.exitCode, 128 + sig) << describe(run);
    }
}

} // namespace
