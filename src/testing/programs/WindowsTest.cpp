// Every window program started as a person starts it: on a real X server (and, for the tray and the
// drive detector, in a desktop session with its bus), with a key-file logged in at the token agent.
// It shows a window, and ends cleanly when told to stop: no abort, no sanitizer report.
#include "RunProgram.h"
#include "TestAgent.h"
#include "WindowStarts.h"

#include "clients/zxpapi/zxpapi.h"
#include "testing/Capabilities.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace zxp::testing;
namespace fs = std::filesystem;

namespace zxp::testing {

const std::vector<WindowStart>& windowStarts()
{
    static const std::vector<WindowStart> starts = {
        // The tray's window is its icon, and a bare X server has no notification area to show it.
        {"ZxpFE", {}, true, "No notification area is available in this session yet"},
        {"ZXPRDD", {}, true},
        {"Layoutpicker", {}},
        {"zxpreg", {}},
        {"zxpkfi", {}},
        {"zxptsu", {"-restore"}},
        {"zxpcpl3uni", {}},
        {"zovo", {}},
        {"ZxpVDMan", {}},
        {"ZXPRoam", {}},
        {"zxpmail", {}},
        {"zxpshell", {"process", "{file}"}},
        {"zxpopenwith", {"{file}"}},
        {"zxpshred", {"settings"}},
        {"ZxpFldrWizard", {"encrypt", "{file}"}},
        {"Debundler", {"{bundle}"}},
        {"zxpack", {}},
        {"zxptxtenc", {}},
        {"zxpfdesso", {}},
        {"zxpfdeucp", {}},
        {"zxpsde", {}},
        {"zxtsbk", {"-manual"}},
    };
    return starts;
}

const std::vector<std::string>& windowProgramsWithNothingToShow()
{
    // They need a display to start, but on a machine like the test's they have nothing to show and
    // end by themselves: zxpepic (no disk conversion is under way), zxploy2 (the machine is not
    // managed), Updater (no update server is set: it says so on its terminal), zxpgrind /ShredRecycle
    // (an empty recycle bin).
    static const std::vector<std::string> programs = {"zxpepic", "zxploy2", "Updater", "zxpgrind"};
    return programs;
}

void PrintTo(const WindowStart& start, std::ostream* out)
{
    *out << start.program;
    for (const std::string& a : start.args)
        *out << ' ' << a;
}

} // namespace zxp::testing

namespace {

constexpr std::u16string_view kPassword = u"window password";

// The machine side a person's desktop finds running (as scripts/services starts it): each serves at
// its device socket until the end of the case, then is stopped and waited for.
class MachineServices
{
public:
    MachineServices() = default;
    void start(const fs::path& logFolder)
    {
        const fs::path devices = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) / "devices";
        for (const auto& [program, socket] : {std::pair{"zxpcryptcored", "ZXPCryptCore"},
                                              std::pair{"zxpfsd", "ZXKPFSD_Device"}, std::pair{"zxpsrv", "zxpsrv"}}) {
            const std::string path = (programFolder() / program).string();
            const std::string log = (logFolder / (std::string(program) + ".log")).string();
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
            pid_t pid = -1;
            const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(spawned, 0) << program;
            m_pids.push_back(pid);
            // Bounded: a service that never serves fails the case rather than holding it.
            for (int i = 0; i < 300 && !fs::exists(devices / socket); ++i)
                ::usleep(100 * 1000);
            ASSERT_TRUE(fs::exists(devices / socket)) << program << " did not serve";
        }
    }
    ~MachineServices()
    {
        for (auto pid = m_pids.rbegin(); pid != m_pids.rend(); ++pid) {
            ::kill(*pid, SIGTERM);
            int status = 0;
            while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    MachineServices(const MachineServices&) = delete;
    MachineServices& operator=(const MachineServices&) = delete;

private:
    std::vector<pid_t> m_pids;
};

bool installed(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class WindowProgram : public ::testing::TestWithParam<WindowStart>
{};

TEST_P(WindowProgram, ShowsItsWindowAndEndsCleanlyOnSigterm)
{
    const WindowStart& start = GetParam();
    ZXP_REQUIRE(Capability::XServer);
    if (start.sessionBus) {
        ZXP_REQUIRE(Capability::BusDaemon);
    }
    for (const char* tool : {"xdotool", "timeout"})
        ASSERT_TRUE(installed(tool)) << tool << " is missing although scripts/deps installs it";

    zxp::zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);

    const fs::path root = agent.env().root();
    const fs::path home = root / "home";
    fs::create_directories(home);
    MachineServices services;
    services.start(root);
    if (HasFatalFailure())
        return;
    const fs::path file = home / "plain.txt";
    std::ofstream(file) << "text";
    // An empty attachment bundle: its header and its end record.
    const fs::path bundle = home / "Encrypted Message.Zentrox";
    std::ofstream(bundle, std::ios::binary) << std::string("ZXPBUNDL\0\0\1\0\0\0\0\0ENDF", 20) << std::string(12, '\0');

    // Parallel runs each look for a free display from a number of their own. The server must not
    // reset when its last client leaves: the probe that waits for it is such a client, and a program
    // connecting during the reset would be refused.
    const std::string display = std::to_string(1000 + ::getpid() % 30000);
    std::vector<std::string> args = {"-k", "5", "130"};
    if (start.sessionBus)
        args.insert(args.end(), {"dbus-run-session", "--"});
    args.insert(args.end(),
                {"xvfb-run", "-a", "-n", display, "-s", "-nolisten tcp -noreset", std::string(ZXP_WINDOW_RUN), "250",
                 start.saysInstead.empty() ? "-" : start.saysInstead, (programFolder() / start.program).string()});
    for (const std::string& a : start.args)
        args.push_back(a == "{file}" ? file.string() : a == "{bundle}" ? bundle.string() : a);

    ProgramOptions options;
    options.set = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                   "XDG_CONFIG_HOME=" + (home / "config").string(),
                   // The X libraries keep a little memory for the life of the process and read strings
                   // past their ends as they are allowed to: only the program's own faults count.
                   "ASAN_OPTIONS=detect_leaks=0:strict_string_checks=0"};
    options.cwd = home;
    options.limit = std::chrono::seconds(140);
    const ProgramRun run = runProgram("/usr/bin/timeout", args, options);

    EXPECT_FALSE(run.timedOut) << describe(run);
    // The probe said this machine starts X servers, so a case's own server that never answered fails
    // too; once it answered, a program that cannot reach it or shows nothing fails.
    ASSERT_NE(run.out.find("server up\n"), std::string::npos)
        << "the X server of this case did not answer within its wait:\n"
        << describe(run);
    EXPECT_NE(run.out.find("window shown\n"), std::string::npos) << describe(run);
    // Told to stop, it ends by itself (0) or by the signal (143), never by an abort or a crash.
    const bool clean = run.out.find("exit 0\n") != std::string::npos || run.out.find("exit 143\n") != std::string::npos;
    EXPECT_TRUE(clean) << describe(run);
    for (const char* fault : {"Sanitizer", "runtime error:", "Must construct a QApplication"})
        EXPECT_EQ(run.err.find(fault), std::string::npos) << describe(run);
}

std::string caseName(const ::testing::TestParamInfo<WindowStart>& info)
{
    std::string name = info.param.program;
    for (const std::string& a : info.param.args) {
        for (const char c : a) {
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(AsAPersonStartsIt, WindowProgram, ::testing::ValuesIn(windowStarts()), caseName);

} // namespace
