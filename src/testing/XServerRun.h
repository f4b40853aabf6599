#pragma once
// Runs one case of this test binary again on a real X server (xvfb-run), bounded in time, where
// window activation, keyboard focus and typing are the X server's rather than the offscreen
// platform's. The case runs with ZXP_UNDER_XVFB=1 and the xcb platform; it prints kXServerUp first,
// so that a machine where no X server could start skips instead of failing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "testing/Capabilities.h"
#include "testing/ReadRest.h"

namespace zxp::testing {

inline constexpr char kXServerUp[] = "x server up";

struct XServerRunOptions
{
    // Programs the case needs besides xvfb-run (skipped, naming them, when one is missing).
    std::vector<std::string> tools;
    // The case gets a private session bus of its own (dbus-run-session).
    bool sessionBus = false;
    // Further variables for the case, "NAME=value ..." as a shell would take them.
    std::string environment;
    int seconds = 100;
};

// True inside the run this helper started.
inline bool underXServer()
{
    return std::getenv("ZXP_UNDER_XVFB") != nullptr;
}

// Said by the case as soon as it runs on the X server.
inline void sayXServerUp()
{
    std::printf("%s\n", kXServerUp);
    std::fflush(stdout);
}

// Runs `filter` (a --gtest_filter) of this binary under xvfb-run and fails with its output when
// that run fails; skips naming what the machine lacks.
inline void runCaseUnderXServer(const std::string& filter, const XServerRunOptions& options = {})
{
    std::vector<std::string> tools = {"xvfb-run", "timeout"};
    if (options.sessionBus)
        tools.push_back("dbus-run-session");
    tools.insert(tools.end(), options.tools.begin(), options.tools.end());
    for (const std::string& tool : tools)
        if (std::system(("command -v '" + tool + "' >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The run's output goes to a file, not a pipe: daemons the case started (and a killed case
    // left behind) may keep a pipe open for ever.
    char logName[] = "/tmp/zxp-xserver-run-XXXXXX";
    const int logFd = ::mkstemp(logName);
    ASSERT_GE(logFd, 0);
    ::close(logFd);
    // The X libraries keep a little memory for the life of the process and read strings past their
    // ends as they are allowed to: only the run's own faults count. The server does not reset when
    // its last client leaves, so a client connecting just then is not refused.
    const std::string command =
        "ZXP_UNDER_XVFB=1 ZXP_TEST_QPA=xcb " + options.environment +
        " ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0:strict_string_checks=0\" timeout -k 5 " +
        std::to_string(options.seconds) + " " + (options.sessionBus ? "dbus-run-session -- " : "") +
        "xvfb-run -a -s '-nolisten tcp -noreset' '" + self + "' --gtest_filter='" + filter + "' >'" + logName +
        "' 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    std::ifstream log(logName);
    const std::string output = zxp::testing::readRest(log);
    std::filesystem::remove(logName);
    if (output.find(kXServerUp) == std::string::npos) {
        // Where the machine starts X servers, a case that never said so died on its way there.
        ZXP_REQUIRE(Capability::XServer);
        FAIL() << "the case did not come up on the X server:\n" << output;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A case that found something missing on the X server says so here too.
    if (output.find("[  SKIPPED ]") != std::string::npos && output.find("[  FAILED  ]") == std::string::npos)
        GTEST_SKIP() << output;
}

} // namespace zxp::testing
