// The Updater program end to end, offscreen, on a managed workstation whose policy installs at the
// tray's start: a first -startup run downloads the package from the loopback HTTPS server, the
// second finds it valid and relaunches the updater with -install, which has the test's own zxpsrv
// verify and install it.
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/Environment.h"
#include "platform/ipc/MessageBus.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/PipeRun.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "updater/package/testing/UpdateServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>

#include <unistd.h>

namespace zxp::updater {
namespace {

namespace fs = std::filesystem;

fs::path ownFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// How the tests start the updater: in the test's own places, offscreen, bounded in time.
platform::PipeRunOptions updaterRun()
{
    platform::PipeRunOptions options;
    options.keepEnvironment = {"PATH",
                               "HOME",
                               "ZENTROX_MACHINE_DIR",
                               "ZENTROX_USER_DIR",
                               "ZENTROX_RUNTIME_DIR",
                               "ZENTROX_INSTALL_DIR",
                               "QT_QPA_PLATFORM",
                               "ASAN_OPTIONS",
                               "LSAN_OPTIONS",
                               "UBSAN_OPTIONS"};
    options.timeout = std::chrono::seconds(90);
    return options;
}

std::string readLog()
{
    std::ifstream in(platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "Updater.Log");
    return zxp::testing::readRest(in);
}

bool installed()
{
    platform::RegistryKey k;
    return k.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\NeedsReboot_Install") == win::ERROR_SUCCESS;
}

TEST(UpdaterProgram, DownloadsRelaunchesAndInstallsThroughTheService)
{
    const fs::path dir = platform::placePath(platform::Place::MachineState) / "updater-e2e";
    zxp::testing::UpdateServer server(dir / "server");
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    // The install folder: the test maker root, and the updater itself for its relaunch.
    const fs::path install = dir / "install";
    fs::create_directories(install / "share" / "zxp" / "updater");
    fs::copy_file(server.factory().root(), install / "share" / "zxp" / "updater" / "maker-root.pem");
    fs::create_symlink(ownFolder() / "Updater", install / "Updater");
    ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
    k.writeDword(u"InstallVersion", 0x00040001);
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    k.writeDword(u"DeploymentActive", 1);
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    k.writeDword(u"AllowUpdater", 1);
    k.writeDword(u"UpdaterForceInstallAtStartup", 1);
    k.writeDword(u"UpdaterLog", 1);
    server.configure();

    devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(service.running());

    const platform::PipeRunOptions options = updaterRun();
    const std::vector<std::string> startup = {"-startup"};
    for (int run = 0; run < 2; ++run) {
        platform::PipeRunResult result;
        ASSERT_EQ(platform::runWithInput(ownFolder() / "Updater", startup, {}, options, result), win::ERROR_SUCCESS);
        EXPECT_FALSE(result.timedOut) << run;
        EXPECT_EQ(result.exitCode, 0) << run << ": " << result.standardError;
    }
    EXPECT_EQ(server.downloads, 1);
    // The relaunched copy hands the package to the service, which installs it.
    for (int i = 0; i < 900 && !(installed() && fs::exists(install / "marker")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(installed());
    std::ifstream marker(install / "marker");
    EXPECT_EQ(zxp::testing::readRest(marker), "installed " + install.string() + "\n");
    // Wait for the install run to end (its mutex goes with it) before the folders go.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const fs::path log = platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "Updater.Log";
    std::ifstream in(log);
    const std::string text = zxp::testing::readRest(in);
    EXPECT_NE(text.find("INFO - Force startup"), std::string::npos) << text;
    EXPECT_NE(text.find("Install session"), std::string::npos) << text;
    // One event per line, each line ended.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.find("Force startup") != std::string::npos &&
                     line.find("Install session") != std::string::npos)
            << "two events on one line: " << line;
    }
    ::unsetenv("ZENTROX_INSTALL_DIR");
}

// While one updater runs, a second start hands over to it: the first one's notification window is
// asked to show itself, the second notes that it was blocked and ends without a check of its own.
TEST(UpdaterProgram, ASecondCopyAsksTheFirstToShowItselfAndEnds)
{
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    k.writeDword(u"UpdaterLog", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const fs::path log = platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "Updater.Log";
    std::error_code ec;
    fs::remove(log, ec);

    // The test stands in for the first updater: it holds the single-instance mutex and owns the
    // window of that title.
    constexpr char16_t kInstance[] = u"{E7C2DF07-A4D5-4BAB-BFC6-6CF38CEBED13}";
    const win::HANDLE first = win::CreateMutexW(nullptr, FALSE, kInstance);
    ASSERT_NE(first, nullptr);
    int showRequests = 0;
    platform::WindowEndpoint window;
    ASSERT_EQ(window.create(u"UpdaterNotification", kInstance,
                            [&](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) -> win::LRESULT {
                                if (message == win::WM_USER + 1)
                                    ++showRequests;
                                return 0;
                            }),
              win::ERROR_SUCCESS);

    const platform::PipeRunOptions options = updaterRun();
    const std::vector<std::string> startup = {"-startup"};
    platform::PipeRunResult result;
    ASSERT_EQ(platform::runWithInput(ownFolder() / "Updater", startup, {}, options, result), win::ERROR_SUCCESS);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    // The request was posted before the second copy ended; a bounded wait only collects it.
    for (int i = 0; i < 100 && showRequests == 0; ++i)
        window.waitAndDispatch(100);
    EXPECT_EQ(showRequests, 1);

    std::ifstream in(log);
    const std::string text = zxp::testing::readRest(in);
    EXPECT_NE(text.find("INFO - Blocked Second Copy Of Updater ("), std::string::npos) << text;
    EXPECT_EQ(text.find("Updater Started"), std::string::npos) << text;
    window.close();
    win::CloseHandle(first);
}

// The session's end stops the updater while it waits for the user: the end is noted, the waiting
// stage answers Quit, and the run still finishes its bookkeeping and its log.
TEST(UpdaterProgram, TheEndOfTheSessionEndsAWaitingRunThroughItsLog)
{
    const fs::path dir = platform::placePath(platform::Place::MachineState) / "updater-end";
    zxp::testing::UpdateServer server(dir / "server");
    // The server's tools come with the project's own packages: a missing one fails, it does not skip.
    ASSERT_TRUE(server.missing().empty()) << server.missing();
    const fs::path install = dir / "install";
    fs::create_directories(install);
    fs::create_symlink(ownFolder() / "Updater", install / "Updater");
    ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
    k.writeDword(u"InstallVersion", 0x00040001);
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    k.writeDword(u"UpdaterLog", 1);
    server.configure();
    std::error_code ec;
    fs::remove(platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "Updater.Log", ec);

    // A manual run finds the update and waits for the user's answer to the offer.
    const std::vector<std::string> manual = {"-manual"};
    platform::StartedProcess updater;
    ASSERT_EQ(platform::startProgram("Vovoror64.exe", manual, {}, &updater), win::ERROR_SUCCESS);
    for (int i = 0; i < 600 && readLog().find("WAIT - Offer Update Dialog") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(readLog().find("WAIT - Offer Update Dialog"), std::string::npos) << readLog();

    ASSERT_EQ(::kill(updater.pid(), SIGTERM), 0);
    int exitCode = 0;
    ASSERT_EQ(updater.wait(std::chrono::seconds(60), &exitCode), win::ERROR_SUCCESS);
    EXPECT_EQ(exitCode, 128 + SIGTERM);
    const std::string text = readLog();
    char endSession[64];
    std::snprintf(endSession, sizeof endSession, "Notification Window - Got EndSession (%08X)",
                  static_cast<unsigned>(updater.pid()));
    const std::size_t ended = text.find(endSession);
    EXPECT_NE(ended, std::string::npos) << text;
    const std::size_t quit = text.find("WAKE - Notification Window - Quit", ended);
    EXPECT_NE(quit, std::string::npos) << text;
    EXPECT_NE(text.find("EXIT - Application Exit", quit), std::string::npos) << text;
    EXPECT_EQ(server.downloads, 0);
    ::unsetenv("ZENTROX_INSTALL_DIR");
}

} // namespace
} // namespace zxp::updater
