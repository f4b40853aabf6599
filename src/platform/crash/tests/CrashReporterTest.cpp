/*
 * Runs a separate victim program to its end and checks how it ended and what it left on disk. The
 * crash happens in a forked child, so the test process survives it and reads the signal from the
 * wait status. runVictim starts the child in its own folder and gathers the result into an Ending,
 * which the tests compare with the expected signal, report text and file mode. The missing-parent
 * test forks by itself because runVictim would create the parent folder. The stem test needs no
 * child.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/CrashReporter.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::platform {
namespace {

namespace fs = std::filesystem;

struct Ending
{
    // The raw value from waitpid, to be read with WIFSIGNALED, WEXITSTATUS and the like, not an
    // exit code.
    int status = -1;
    std::string report; // empty when none was written
    fs::perms mode = fs::perms::none;
    // With more than one file, report and mode hold whichever was read last, so the tests check
    // that this is 1 before they rely on them.
    int reports = 0;
};

// Runs the victim in its own empty working folder (where a core file would land), with the
// sanitizers' own signal handling off so that the reporter sees the signals.
Ending runVictim(const fs::path& root, const char* how)
{
    // One folder for each way to die, so the cases of a loop can share one root without seeing
    // each other's files.
    const fs::path work = root / how;
    // Only named here, not created: its absence afterwards shows that no report was written.
    const fs::path folder = work / "CrashDump";
    fs::create_directories(work);
    const std::string victim = (testing::testExecutableDir() / "zxpcrashvictim").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Codes 120 and 121 tell a failed chdir from a failed exec, and neither is a code the
        // victim returns itself. _exit leaves the test runner's exit handlers and copied output
        // buffers alone.
        if (::chdir(work.c_str()) != 0)
            ::_exit(120);
        ::setenv("ASAN_OPTIONS",
                 "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                 "allow_user_segv_handler=1:detect_leaks=0",
                 1);
        ::setenv("UBSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0", 1);
        ::execl(victim.c_str(), victim.c_str(), how, folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    Ending ending;
    ::waitpid(pid, &ending.status, 0);
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            ++ending.reports;
            std::ifstream in(entry.path(), std::ios::binary);
            ending.report = zxp::testing::readRest(in);
            ending.mode = fs::status(entry.path()).permissions();
            EXPECT_EQ(entry.path().filename().string().rfind("zxpcrashvictim_", 0), 0u);
            EXPECT_EQ(entry.path().extension(), ".log");
        }
    }
    for (const auto& entry : fs::directory_iterator(work))
        EXPECT_EQ(entry.path().filename().string().find("core"), std::string::npos) << "a core file appeared";
    return ending;
}

struct CrashCase
{
    const char* how;
    int signal;
    const char* frame;  // a frame the call stack must show
    const char* module; // where the program counter was
};

TEST(CrashReporter, ReportOfEachWayToDie)
{
    const testing::ScopedTestEnvironment env;
    // abort raises its signal inside the C library, so the module is libc and main is the frame to
    // look for further up. The overflow case has no ordinary stack left, so its handler can run
    // only on the alternate one.
    const CrashCase cases[] = {
        {"null", SIGSEGV, "crashByNullPointer", "zxpcrashvictim"},
        {"abort", SIGABRT, "main", "libc.so.6"},
        {"overflow", SIGSEGV, "overflow", "zxpcrashvictim"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.how);
        const Ending ending = runVictim(env.root(), c.how);
        // Fatal on failure, since WTERMSIG has a meaning only for a child that a signal ended.
        ASSERT_TRUE(WIFSIGNALED(ending.status)) << ending.status;
        EXPECT_EQ(WTERMSIG(ending.status), c.signal) << "the signal went on to its default action";
        EXPECT_FALSE(WCOREDUMP(ending.status));
        ASSERT_EQ(ending.reports, 1);
        EXPECT_EQ(ending.mode, fs::perms(0600));
        const std::string& r = ending.report;
        EXPECT_EQ(r.rfind("Exception Report Generated at ", 0), 0u);
        char code[32];
        // Eight hex digits of the signal number: SIGSEGV, 11 on Linux, reads 0x0000000b.
        std::snprintf(code, sizeof code, "   Code: 0x%08x\r\n", static_cast<unsigned>(c.signal));
        EXPECT_NE(r.find(code), std::string::npos);
        EXPECT_NE(r.find("\r\nAddress: 0x"), std::string::npos);
        EXPECT_NE(r.find(std::string(" Module: ") + c.module + "\r\n"), std::string::npos) << r;
        // The victim arms with "1.2.3"; the report adds a fourth part, 0.
        EXPECT_NE(r.find("Version: [1] [2] [3] [0]\r\n"), std::string::npos);
        const std::size_t modules = r.find("\r\nLoaded Modules:\r\nstart    end        module name\r\n");
        const std::size_t stack = r.find("\r\nCall Stack:\r\n");
        // Both headings must be there before the text is cut at them: substr throws when it starts
        // at npos.
        ASSERT_NE(modules, std::string::npos);
        ASSERT_NE(stack, std::string::npos);
        // Searched only between the two headings, so that a line of the call stack cannot stand in
        // for a missing module entry.
        EXPECT_NE(r.substr(modules, stack - modules).find("/zxpcrashvictim\r\n"), std::string::npos);
        const std::string frames = r.substr(stack);
        EXPECT_NE(frames.find(" zxpcrashvictim+0x"), std::string::npos) << frames;
        EXPECT_NE(frames.find(c.frame), std::string::npos) << frames;
        EXPECT_LE(r.size(), 20481u);
        EXPECT_EQ(r.back(), '\0') << "the text ends with one zero byte";
    }
}

// A process with many long-named files mapped lists more modules than a report holds: the report
// is cut at 20,480 characters, and its zero follows.
TEST(CrashReporter, AReportLongerThanTheLimitIsCutThere)
{
    const testing::ScopedTestEnvironment env;
    // Names of about 1,200 characters, 40 of them: twice what a report can hold.
    fs::path folder = env.root() / "maps";
    // Four nested folders of 240 characters, each within the usual limit of 255 for one name. With
    // the slashes and a file name of 239 that makes 4 * 241 + 1 + 239 = 1,204 characters below the
    // maps folder.
    for (char part = 'a'; part < 'e'; ++part)
        folder /= std::string(240, part);
    fs::create_directories(folder);
    // The names run from 100 to 139, so each starts with the "1" searched for below. The 4,096
    // bytes of content match the length the victim maps.
    for (int i = 0; i < 40; ++i)
        std::ofstream(folder / (std::to_string(100 + i) + std::string(236, 'm'))) << std::string(4096, 'x');
    // Reaches the victim through the environment, which fork and execl pass on.
    const testing::ScopedVariable maps("ZXP_CRASH_VICTIM_MAPS", folder.string());

    const Ending ending = runVictim(env.root(), "mapped");
    ASSERT_TRUE(WIFSIGNALED(ending.status)) << ending.status;
    EXPECT_EQ(WTERMSIG(ending.status), SIGSEGV);
    ASSERT_EQ(ending.reports, 1);
    const std::string& r = ending.report;
    EXPECT_EQ(r.rfind("Exception Report Generated at ", 0), 0u);
    EXPECT_NE(r.find(folder.string() + "/1"), std::string::npos) << "the mapped files fill the list";
    EXPECT_EQ(r.size(), 20481u) << "20,480 characters and the zero";
    // The first zero is also the last character, so the text before it is unbroken.
    EXPECT_EQ(r.find('\0'), 20480u) << "one zero, at the end";
}

TEST(CrashReporter, NormalEndLeavesNoFolder)
{
    const testing::ScopedTestEnvironment env;
    const Ending ending = runVictim(env.root(), "exit");
    ASSERT_TRUE(WIFEXITED(ending.status));
    // Also shows that arming worked, since the victim returns 3 when it does not.
    EXPECT_EQ(WEXITSTATUS(ending.status), 0);
    EXPECT_FALSE(fs::exists(env.root() / "exit" / "CrashDump"));
}

TEST(CrashReporter, MissingParentMeansNoReportButTheProgramStillEnds)
{
    const testing::ScopedTestEnvironment env;
    const std::string victim = (testing::testExecutableDir() / "zxpcrashvictim").string();
    // Two levels are absent: the reporter may make CrashDump but not its parent, so it has nowhere
    // to write.
    const std::string folder = (env.root() / "missing" / "CrashDump").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ASAN_OPTIONS", "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0", 1);
        ::execl(victim.c_str(), victim.c_str(), "null", folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // Fails if the reporter ever starts to create the parents too.
    EXPECT_FALSE(fs::exists(env.root() / "missing"));
}

TEST(CrashReporter, StemNamesProgramAndTime)
{
    // One-digit parts are padded to two digits, which keeps names in order of time when sorted.
    EXPECT_EQ(crashReportStem("zxpsde", 2026, 1, 2, 3, 4, 5), "zxpsde_2026-01-02-03-04-05");
}

} // namespace
} // namespace zxp::platform
