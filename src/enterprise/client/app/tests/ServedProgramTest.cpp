// The zxploy2 program on a managed machine, as a session runs it: its own token agent, the
// crypto-core daemon and zxpsrv over a stand-in driver host. Once it runs, the front end finds its
// window and asks it for a check instead of starting a second client.
#include "TestAgent.h"
#include "clients/cryptcore/CryptCoreEngine.h"
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/tests/FakeDriver.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::enterprise {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// The client as the session starts it, offscreen; ended with SIGTERM at the end of the case.
class ClientProcess
{
public:
    explicit ClientProcess(const fs::path& output)
    {
        const std::string program = ZXP_CLIENT_PROGRAM;
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ClientProcess()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;
    bool started() const { return m_pid > 0; }
    bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
};

TEST(Zxploy2Served, TheFrontEndAsksTheRunningClientForACheckAndStartsNoSecond)
{
    // First, so that the places it makes are the ones the service, the host and the client use.
    zxpapi::testing::TestAgent agent;
    service::testing::FakeDriver driver;
    driver.secret.fill(0x42);
    service::testing::FakeHost host(driver);
    ServiceProcess crypto("zxpcryptcored", devicelink::devicePath(cryptcore::kCryptCoreDeviceName));
    ASSERT_TRUE(crypto.running());
    ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());

    // A managed machine whose server does not answer (nothing listens on port 1).
    platform::RegistryKey central;
    ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"DeploymentActive", 1), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeString(u"DeploymentCompanyUID", u"CompanyKey"), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeString(u"Server", u"127.0.0.1"), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"Port", 1), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"Secure", 1), win::ERROR_SUCCESS);

    const fs::path root = agent.env().root();
    const fs::path log = platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "zxploy2.log";
    const fs::path output = root / "zxploy2.out";
    ClientProcess client(output);
    ASSERT_TRUE(client.started());
    const bool up = eventually([&] {
        const std::string text = readAll(log);
        return text.find("Initialized ZXPloy2 Successfully") != std::string::npos &&
               text.find("END: Done checking") != std::string::npos &&
               win::FindWindowW(nullptr, u"Zentrox+ Enterprise Deployment Client") != nullptr;
    });
    ASSERT_TRUE(up) << readAll(log) << readAll(output);

    // The front end, with an install folder whose client is a stand-in that notes each start.
    const fs::path install = root / "install";
    const fs::path started = root / "started";
    fs::create_directories(install);
    std::ofstream(install / "zxploy2") << "#!/bin/sh\necho started >> '" << started.string() << "'\n";
    fs::permissions(install / "zxploy2", fs::perms::owner_all);
    // The client's first check logs its end a moment before it is over, and a request that comes
    // while a check runs is dropped (only a login's is kept), as it is for a user who clicks then;
    // so the front end is asked again, as that user would, until the client checks.
    const auto checked = [&] {
        const std::string text = readAll(log);
        return text.find("CDeployDlg::ProcessUserMessage_Sync : 7 0") != std::string::npos &&
               text.find("BEGIN: Checking for updates... [7]") != std::string::npos;
    };
    ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
    bool asked = false;
    for (int attempt = 0; attempt < 10 && !asked; ++attempt) {
        ZxpFEApi_RunEnterpriseClient();
        asked = zxpapi::testing::waitFor(checked, std::chrono::seconds(3));
    }
    ::unsetenv("ZENTROX_INSTALL_DIR");
    EXPECT_TRUE(asked) << readAll(log);
    EXPECT_TRUE(client.running());
    ::usleep(300 * 1000);
    EXPECT_FALSE(fs::exists(started)) << "a second client was started";

    central.writeDword(u"DeploymentActive", 0);
}

} // namespace
} // namespace zxp::enterprise
