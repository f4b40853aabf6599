// Update packages installed by a running zxpsrv through ZXPCOMM_RunMsiPackage, with the machine
// state and the install folder in the test's temporary folders and a test maker root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/PackageInstall.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"
#include "updater/package/testing/PackageFactory.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::service {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

// Nothing here reports a file that fails to open. The tests compare the whole text, final newline
// included, so a missing marker or payload shows up as a mismatch at the caller.
std::string read(const fs::path& file)
{
    std::ifstream in(file);
    return zxp::testing::readRest(in);
}

// An empty result means the value could not be read, which keeps "not recorded yet" apart from a
// recorded 0. The read-only folder test waits on exactly that difference.
std::optional<std::uint32_t> machineDword(std::u16string_view key, std::u16string_view name)
{
    platform::RegistryKey k;
    if (k.open(win::HKEY_LOCAL_MACHINE, key) != win::ERROR_SUCCESS)
        return std::nullopt;
    return k.readDword(name);
}

// Each test gets its own package factory, install folder and running service. A test hands over a
// package with ZXPCOMM_RunMsiPackage and then judges the outcome from outside the service, by the
// registry values and by the files in the install folder. Environment, root certificate and
// starting version have to be in place before the service starts, because a child process gets its
// environment at launch.
class UpdateInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = platform::placePath(platform::Place::MachineState) / "update-test";
        factory = std::make_unique<zxp::testing::PackageFactory>(dir / "pki");
        // GTEST_SKIP returns from SetUp, so the test body does not run. TearDown still does, and
        // resetting the empty service pointer there is harmless.
        if (!factory->missing().empty())
            GTEST_SKIP() << factory->missing();
        install = dir / "install";
        fs::create_directories(install / "share" / "zxp" / "updater");
        // copy_file creates no parent folders, so the updater folder has to exist first. The
        // factory's root takes the maker root's place, which lets packages signed under the test's
        // own keys pass.
        fs::copy_file(factory->root(), install / "share" / "zxp" / "updater" / "maker-root.pem");
        ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
        k.writeDword(u"InstallVersion", 0x00040001);
        service = startService("zxpsrv");
        ASSERT_TRUE(service->running());
    }
    // The service as its unit runs it, under UMask=0077.
    static std::unique_ptr<ServiceProcess> startService(const std::string& program,
                                                        const std::vector<std::string>& args = {})
    {
        // The umask belongs to the whole process and is inherited by children. It is narrowed just
        // around the launch and put back, so that files the test creates later keep their usual
        // modes.
        const mode_t before = ::umask(077);
        auto started = std::make_unique<ServiceProcess>(program, serviceSocketPath(), args);
        ::umask(before);
        return started;
    }
    // What the installer wrote is for every account to read, whatever the service's umask.
    void expectInstalledForEveryone() const
    {
        // A file created with mode 0666 under umask 077 ends up as 0600. Finding 0644 therefore
        // shows that the service's umask did not decide the mode. A failed ASSERT leaves this
        // helper, not the test that called it.
        for (const char* name : {"marker", "payload.txt"}) {
            struct stat st
            {};
            ASSERT_EQ(::stat((install / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
        }
    }
    void TearDown() override
    {
        // The service goes before its folder is deleted, so it is not still working in there. The
        // error_code overload keeps a failed cleanup from throwing out of TearDown.
        service.reset();
        ::unsetenv("ZENTROX_INSTALL_DIR");
        ::unsetenv("ZENTROX_MACHINE_MOUNT_NAMESPACE");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The key's existence is the signal and no value in it is read. Being static, the function can
    // be handed to eventually() as it is.
    static bool installed() { return platform::RegistryKey().open(win::HKEY_LOCAL_MACHINE, kNeedsRebootKey) == 0; }

    static constexpr std::u16string_view kNeedsRebootKey = u"Software\\Zentrox\\Client\\NeedsReboot_Install";
    fs::path dir;
    fs::path install;
    std::unique_ptr<zxp::testing::PackageFactory> factory;
    std::unique_ptr<ServiceProcess> service;
};

TEST_F(UpdateInstall, RunsTheVerifiedCopyAndRecordsTheVersion)
{
    const fs::path package = dir / "UpdaterDownload.zup";
    ASSERT_TRUE(factory->make({}, package));
    // A return of 0 means the installation was accepted, not that it has finished, so the results
    // below have to be waited for.
    ASSERT_EQ(ZXPCOMM_RunMsiPackage(package.u16string().c_str()), 0u);
    // Replaced right after the call: what gets installed is what the service copied.
    fs::remove(package);
    // The replacement would leave "evil" in the marker and 4.9 as the recorded version. A service
    // that went back to the caller's path after returning would be caught by the checks below.
    ASSERT_TRUE(
        factory->make({.version = "4.9.0.1", .installScript = "#!/bin/sh\necho evil > \"$2/marker\"\n"}, package));
    // The checks that follow do not wait again, so they depend on the completion key appearing no
    // earlier than the files and values they read.
    ASSERT_TRUE(eventually(installed));
    EXPECT_EQ(read(install / "marker"), "installed " + install.string() + "\n");
    EXPECT_EQ(read(install / "payload.txt"), "version 4.2.0.17\n");
    expectInstalledForEveryone();
    EXPECT_EQ(machineDword(u"Software\\Zentrox\\Client", u"InstallVersion"), 0x00040002u);
    EXPECT_EQ(machineDword(u"Software\\Zentrox\\Client", u"InstallBuild"), 17u);
    EXPECT_EQ(machineDword(u"Software\\Zentrox\\Client\\UpdateInstall", u"LastResult"), 0u);
    // Nothing is left in the staging folder.
    const fs::path staging = platform::placePath(platform::Place::MachineState) / "updates";
    // Cleanup may end after the completion key appears, hence the second wait.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(staging); }));
}

// The service as systemd runs it: in a mount namespace of its own where the install folder is
// read-only. The installer still writes the folder, in the machine's namespace (the test's own here).
TEST_F(UpdateInstall, InstallsIntoAFolderTheServiceSeesReadOnly)
{
    ZXP_REQUIRE(zxp::testing::Capability::Root, zxp::testing::Capability::PrivateMounts);
    // The first service has to release the socket path before another one takes it. The test's own
    // pid is written into the namespace path because /proc/self would mean the service once the
    // service opened it.
    service.reset();
    ::setenv("ZENTROX_MACHINE_MOUNT_NAMESPACE", ("/proc/" + std::to_string(::getpid()) + "/ns/mnt").c_str(), 1);
    // The service starts only when its namespace really has the folder read-only.
    const std::string sandbox =
        "mount --bind -o ro \"$0\" \"$0\" && ! touch \"$0/.writable\" 2>/dev/null && exec \"$1\"";
    // With sh -c, the first argument after the script becomes $0, here the install folder, and the
    // next becomes $1, the zxpsrv binary. Private propagation keeps the read-only mount out of the
    // test's namespace, and exec turns the shell into the service without changing its pid.
    service =
        startService("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", sandbox,
                                          install.string(), (zxp::testing::testExecutableDir() / "zxpsrv").string()});
    ASSERT_TRUE(service->running()) << "zxpsrv did not start with the install folder read-only";
    ASSERT_FALSE(fs::exists(install / ".writable"));

    const fs::path package = dir / "UpdaterDownload.zup";
    ASSERT_TRUE(factory->make({}, package));
    ASSERT_EQ(ZXPCOMM_RunMsiPackage(package.u16string().c_str()), 0u);
    // Waiting for a recorded result instead of the completion key lets a failed installation end
    // the wait too, and the next check then shows its code.
    ASSERT_TRUE(eventually(
        [] { return machineDword(u"Software\\Zentrox\\Client\\UpdateInstall", u"LastResult").has_value(); }));
    EXPECT_EQ(machineDword(u"Software\\Zentrox\\Client\\UpdateInstall", u"LastResult"), 0u);
    EXPECT_EQ(read(install / "marker"), "installed " + install.string() + "\n");
    EXPECT_EQ(read(install / "payload.txt"), "version 4.2.0.17\n");
    expectInstalledForEveryone();
    EXPECT_EQ(machineDword(u"Software\\Zentrox\\Client", u"InstallVersion"), 0x00040002u);
}

TEST_F(UpdateInstall, RefusesWhatFailsItsCheckAndReportsFailedInstallers)
{
    struct Case
    {
        const char* name;
        zxp::testing::PackageSpec spec;
        std::uint32_t result;
    };
    // Each spec changes one field of the default package, which the first test installs, so the
    // expected code can be tied to that field. These refusals arrive as the call's return value,
    // before an installer is started.
    const Case cases[] = {
        {"older", {.version = "4.0.9"}, kPackageRefusedBase + 4},
        {"outsider", {.signer = "outsider"}, kPackageRefusedBase + 1},
        {"x86", {.type = "x86"}, kPackageRefusedBase + 2},
    };
    for (const Case& c : cases) {
        const fs::path package = dir / c.name;
        ASSERT_TRUE(factory->make(c.spec, package));
        EXPECT_EQ(ZXPCOMM_RunMsiPackage(package.u16string().c_str()), c.result) << c.name;
    }
    EXPECT_EQ(ZXPCOMM_RunMsiPackage((dir / "absent.zup").u16string().c_str()), 0xE0000002u);
    EXPECT_FALSE(fs::exists(install / "marker"));

    // An installer that fails: started, then recorded as failed, and no completion key.
    const fs::path failing = dir / "failing.zup";
    ASSERT_TRUE(factory->make({.installScript = "#!/bin/sh\nexit 3\n"}, failing));
    ASSERT_EQ(ZXPCOMM_RunMsiPackage(failing.u16string().c_str()), 0u);
    // value_or(0) treats a missing result like success, so the wait goes on until a nonzero result
    // is recorded.
    ASSERT_TRUE(eventually(
        [] { return machineDword(u"Software\\Zentrox\\Client\\UpdateInstall", u"LastResult").value_or(0) != 0; }));
    EXPECT_FALSE(installed());
    EXPECT_EQ(machineDword(u"Software\\Zentrox\\Client", u"InstallVersion"), 0x00040001u);
}

// An installation runs as root: another local account may not have one run, and the machine's
// policy holds whoever asks.
TEST_F(UpdateInstall, OnlyTheConsoleUserOrAnAdministratorInstallsAndOnlyWhatPolicyAllows)
{
    const fs::path package = dir / "signed.zup";
    ASSERT_TRUE(factory->make({}, package));
    // First, so that the child cannot inherit a connection this process opened as root.
    zxp::testing::grantUnprivilegedAccess(serviceSocketPath());
    zxp::testing::grantUnprivilegedAccess(package);
    // The lambda's 0 or 1 is what comes back from the unprivileged run, so the comparison with
    // kAccessDenied has to happen inside it.
    const int asUser = zxp::testing::runUnprivileged(
        [&] { return ZXPCOMM_RunMsiPackage(package.u16string().c_str()) == kAccessDenied ? 0 : 1; });
    EXPECT_EQ(asUser, 0) << "an ordinary account had a maker-signed package installed";

    struct Case
    {
        const char* name;
        std::optional<std::uint32_t> allowUpdater;
        bool managed;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"policy off", 0, false, kUpdatesNotAllowed},
        {"managed, no policy", std::nullopt, true, kUpdatesNotAllowed},
        {"policy off on a managed machine", 0, true, kUpdatesNotAllowed},
    };
    // Registry values outlast a pass of the loop, so both inputs are set anew each time. The
    // second case needs AllowUpdater deleted because the first one wrote 0 there.
    for (const Case& c : cases) {
        platform::RegistryKey policy;
        ASSERT_EQ(policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
        if (c.allowUpdater)
            policy.writeDword(u"AllowUpdater", *c.allowUpdater);
        else
            policy.deleteValue(u"AllowUpdater");
        platform::RegistryKey central;
        ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"),
                  win::ERROR_SUCCESS);
        central.writeDword(u"DeploymentActive", c.managed ? 1 : 0);
        EXPECT_EQ(ZXPCOMM_RunMsiPackage(package.u16string().c_str()), c.result) << c.name;
    }
    EXPECT_FALSE(fs::exists(install / "marker"));
    EXPECT_FALSE(installed());
}

} // namespace
} // namespace zxp::service
