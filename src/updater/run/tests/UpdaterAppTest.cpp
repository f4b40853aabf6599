// The updater's state machine with scripted windows, against an HTTPS update server on loopback
// that offers a package made by scripts/make-update-package under a test maker root.
#include "updater/run/UpdaterApp.h"
#include "platform/registry/RegistryKey.h"
#include "updater/package/testing/UpdateServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <unistd.h>

namespace zxp::updater {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 133'000'000'000'000'000ull;

class ScriptedUi : public UpdaterUi
{
public:
    std::vector<std::string> calls;
    OfferChoice offerChoice = OfferChoice::Download;
    InstallChoice installChoice{InstallChoice::InstallNow, 0};
    std::vector<std::uint32_t> postponeOffered;
    bool restart = false;
    // Set: the download window ends so without running the download (the user cancelled, or quit).
    std::optional<DownloadOutcome> downloadEnd;

    void message(const std::string& text, MessageIcon) override { calls.push_back("message:" + text); }
    CheckOutcome check(bool, const std::function<bool()>& work) override
    {
        calls.push_back("check");
        return work() ? CheckOutcome::Succeeded : CheckOutcome::Failed;
    }
    OfferChoice offer(const UpdaterVersion& offered, const UpdaterVersion&, const std::string&) override
    {
        calls.push_back("offer:" + FormatVersion(&offered, true));
        return offerChoice;
    }
    DownloadOutcome download(const UpdaterVersion&, bool, const DownloadWork& work) override
    {
        calls.push_back("download");
        if (downloadEnd)
            return *downloadEnd;
        DownloadControl control;
        return work([](const DownloadProgress&) {}, control) == 0 ? DownloadOutcome::Done : DownloadOutcome::Failed;
    }
    InstallChoice installNow(const UpdaterVersion&, const std::vector<std::uint32_t>& postpone, bool) override
    {
        calls.push_back("installNow");
        postponeOffered = postpone;
        return installChoice;
    }
    void installing(const UpdaterVersion&, const std::function<void()>& work) override
    {
        calls.push_back("installing");
        work();
    }
    bool askRestart() override
    {
        calls.push_back("askRestart");
        return restart;
    }
};

class UpdaterAppTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = fs::temp_directory_path() / ("zxpupdrun-" + std::to_string(::getpid()));
        server = std::make_unique<zxp::testing::UpdateServer>(dir);
    }
    static void TearDownTestSuite()
    {
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        if (!server->missing().empty())
            GTEST_SKIP() << server->missing();
        server->checks = 0;
        server->downloads = 0;
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
        k.writeDword(u"InstallVersion", 0x00040001);
        server->configure();
        env.downloadPath = dir / "UpdaterDownload.zup";
        fs::remove(env.downloadPath);
        env.makerRoot = server->factory().root();
        env.clock = [this] { return now; };
        env.relaunch = [this](const std::vector<std::string>& args) {
            relaunched = args;
            return true;
        };
        env.sleep = [](std::chrono::milliseconds) {};
    }
    void TearDown() override
    {
        for (win::HKEY root : {win::HKEY_LOCAL_MACHINE, win::HKEY_CURRENT_USER}) {
            platform::RegistryKey k;
            if (k.open(root, u"Software", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
                (void)k.deleteTree(u"Zentrox");
        }
    }
    CUpdaterApp::Exit run(std::vector<std::string> args)
    {
        host.message = nullptr; // each run's messages go to its own windows
        CUpdaterApp app(CUpdaterCmdLine::Parse(args), ui, host, env);
        return app.Run();
    }
    void policy(std::u16string_view name, std::uint32_t value)
    {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
        k.writeDword(name, value);
    }

    void managed()
    {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        k.writeDword(u"DeploymentActive", 1);
    }
    // Whether an automatic start now would stop at its postponement before asking the server.
    bool postponed()
    {
        const int before = server->checks;
        ScriptedUi quiet;
        quiet.offerChoice = UpdaterUi::OfferChoice::RemindLater;
        host.message = nullptr;
        CUpdaterApp app(CUpdaterCmdLine::Parse({}), quiet, host, env);
        const bool stopped = app.Run() == CUpdaterApp::Exit::Postponed;
        EXPECT_EQ(server->checks, before + (stopped ? 0 : 1));
        return stopped;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const std::string& c : ui.calls)
            if (c.starts_with("message:"))
                out.push_back(c.substr(8));
        return out;
    }

    const zxp::testing::PackageFactory& factory() const { return server->factory(); }

    static inline fs::path dir;
    static inline std::unique_ptr<zxp::testing::UpdateServer> server;
    std::uint64_t now = kNow;
    ScriptedUi ui;
    UpdaterHost host;
    UpdaterEnvironment env;
    std::vector<std::string> relaunched;
};

TEST_F(UpdaterAppTest, ManualRunDownloadsValidatesAndRelaunches)
{
    EXPECT_EQ(run({"-manual", "-clean"}), CUpdaterApp::Exit::Relaunched);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"check", "offer:4.2.0.17", "download", "installNow"}));
    EXPECT_EQ(relaunched, (std::vector<std::string>{"-install", env.downloadPath.string()}));
    EXPECT_TRUE(fs::exists(env.downloadPath));
    EXPECT_EQ(ui.postponeOffered, (std::vector<std::uint32_t>{10, 60, 240}));
}

TEST_F(UpdaterAppTest, AutomaticStartWithinThePeriodAsksNobody)
{
    // A run that found the user postponing writes the next check; the next automatic start within
    // the period stops before the server; a manual start asks anyway.
    ui.installChoice = {UpdaterUi::InstallChoice::Postpone, 60};
    EXPECT_EQ(run({"-startup"}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(server->checks, 1);
    ui.calls.clear();
    now += 30 * kFileTimeMinute;
    EXPECT_EQ(run({"-startup"}), CUpdaterApp::Exit::Postponed);
    EXPECT_EQ(server->checks, 1);
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(run({"-manual"}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(server->checks, 2);
}

TEST_F(UpdaterAppTest, SkipsAndLocalPackages)
{
    // Skip This Version: the next automatic run after the period does not offer it again ...
    ui.offerChoice = UpdaterUi::OfferChoice::Skip;
    EXPECT_EQ(run({}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(server->downloads, 0);
    now += 2000 * kFileTimeMinute;
    ui.calls.clear();
    EXPECT_EQ(run({}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"check"}));
    // ... while a manual start forgets the skip.
    ui.calls.clear();
    ui.offerChoice = UpdaterUi::OfferChoice::Download;
    ui.installChoice = {UpdaterUi::InstallChoice::Quit, 0};
    EXPECT_EQ(run({"-manual"}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"check", "offer:4.2.0.17", "download", "installNow"}));
    EXPECT_EQ(server->downloads, 1);
    // A valid local package equal to the offer: neither offer nor download again.
    ui.calls.clear();
    EXPECT_EQ(run({"-manual"}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"check", "installNow"}));
    EXPECT_EQ(server->downloads, 1);
    // A local package of another version is deleted before the offer.
    fs::remove(env.downloadPath);
    ASSERT_TRUE(factory().make({.version = "4.1.9"}, env.downloadPath));
    ui.calls.clear();
    ui.offerChoice = UpdaterUi::OfferChoice::RemindLater;
    EXPECT_EQ(run({"-manual"}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"check", "offer:4.2.0.17"}));
    EXPECT_FALSE(fs::exists(env.downloadPath));
}

TEST_F(UpdaterAppTest, ForcedInstallAtStartup)
{
    policy(u"UpdaterForceInstallAtStartup", 1);
    ui.installChoice = {UpdaterUi::InstallChoice::Quit, 0};
    EXPECT_EQ(run({"-manual"}), CUpdaterApp::Exit::Finished); // downloads it
    ui.calls.clear();
    EXPECT_EQ(run({"-startup"}), CUpdaterApp::Exit::Relaunched);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"check"})); // no question
}

TEST_F(UpdaterAppTest, MaximumPostponementNarrowsTheChoices)
{
    policy(u"MaxPostpone_Mins", 30);
    ui.installChoice = {UpdaterUi::InstallChoice::Postpone, 10};
    EXPECT_EQ(run({"-manual"}), CUpdaterApp::Exit::Finished);
    EXPECT_EQ(ui.postponeOffered, (std::vector<std::uint32_t>{10}));
    now += 31 * kFileTimeMinute; // past the maximum: no postponement any more
    EXPECT_EQ(run({"-startup"}), CUpdaterApp::Exit::Finished);
    EXPECT_TRUE(ui.postponeOffered.empty());
}

TEST_F(UpdaterAppTest, InstallRunRefusesAndWaitsBounded)
{
    // An invalid package given with -install is refused before anything is handed over.
    int handed = 0;
    env.runPackage = [&](const fs::path&) {
        ++handed;
        return 0u;
    };
    const fs::path bad = dir / "bad.zup";
    ASSERT_TRUE(factory().make({.signer = "outsider"}, bad));
    EXPECT_EQ(run({"-install", bad.string()}), CUpdaterApp::Exit::InstallFailed);
    EXPECT_EQ(handed, 0);
    EXPECT_FALSE(fs::exists(bad));

    // A completion key left by an earlier installation is no completion; the wait ends as failed.
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\NeedsReboot_Install"), win::ERROR_SUCCESS);
    const fs::path good = dir / "good.zup";
    ASSERT_TRUE(factory().make({}, good));
    env.installLimit = std::chrono::minutes(1);
    EXPECT_EQ(run({"-install", good.string()}), CUpdaterApp::Exit::InstallFailed);
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(ui.calls.back(), "installing");

    // The service's newer key completes it; the user is asked about the restart.
    env.runPackage = [&](const fs::path&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a later last-write time
        platform::RegistryKey done;
        EXPECT_EQ(done.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\NeedsReboot_Install"),
                  win::ERROR_SUCCESS);
        done.writeString(u"Version", u"4.2.0.17");
        return 0u;
    };
    bool rebooted = false;
    env.reboot = [&] { rebooted = true; };
    ui.restart = true;
    EXPECT_EQ(run({"-install", good.string()}), CUpdaterApp::Exit::Installed);
    EXPECT_TRUE(rebooted);
    EXPECT_FALSE(fs::exists(good));
}

// An updater that policy does not enable stops before the server: a manual start on a managed
// workstation says why, an automatic one stays silent; a manual start on an unmanaged workstation
// goes on regardless of the machine's policy, but not past the user's own setting.
TEST_F(UpdaterAppTest, AnUpdaterThatIsNotEnabledStopsBeforeTheServer)
{
    struct Case
    {
        const char* label;
        bool managed;
        bool machineAllows;
        bool userAllows;
        std::vector<std::string> args;
        bool stops;
        bool told;
    };
    const Case cases[] = {
        {"managed, manual", true, false, true, {"-manual"}, true, true},
        {"managed, automatic", true, false, true, {"-startup"}, true, false},
        {"unmanaged, machine policy off, manual", false, false, true, {"-manual"}, false, false},
        {"unmanaged, machine policy off, automatic", false, false, true, {"-startup"}, true, false},
        {"unmanaged, user setting off, automatic", false, true, false, {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        if (c.managed)
            managed();
        policy(u"AllowUpdater", c.machineAllows ? 1 : 0);
        if (!c.userAllows) {
            platform::RegistryKey k;
            ASSERT_EQ(k.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings"), win::ERROR_SUCCESS);
            k.writeDword(u"AllowUpdater", 0);
        }
        ui.calls.clear();
        server->checks = 0;
        const CUpdaterApp::Exit exit = run(c.args);
        EXPECT_EQ(exit == CUpdaterApp::Exit::NotEnabled, c.stops);
        EXPECT_EQ(server->checks, c.stops ? 0 : 1);
        if (c.told) {
            EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Zentrox+ Updater is not enabled. Contact your network administrator."}));
        } else {
            EXPECT_EQ(messages(), std::vector<std::string>{});
        }
    }
}

// Runs that stop before asking the server: in a remote session, and a check asked for by hand
// with no update server set. Only a run the user started tells the user, each with its own text;
// a remote session also postpones the next automatic start.
TEST_F(UpdaterAppTest, ARemoteSessionOrAMissingServerStopsBeforeTheServer)
{
    const std::string noServer = "There was an error checking for an update.\n\nNo update server is set for this "
                                 "computer. Contact your network administrator.";
    struct Case
    {
        const char* label;
        bool remote;
        bool serverSet;
        std::vector<std::string> args;
        CUpdaterApp::Exit exit;
        std::vector<std::string> told;
        const char* logged;
        bool postponed;
    };
    const Case cases[] = {
        {"remote, manual",
         true,
         true,
         {"-manual"},
         CUpdaterApp::Exit::TerminalServices,
         {"Zentrox+ Updater is not available in a remote session."},
         "Exit - TS",
         true},
        {"remote, automatic", true, true, {"-startup"}, CUpdaterApp::Exit::TerminalServices, {}, "Exit - TS", true},
        {"remote and no server, manual",
         true,
         false,
         {"-manual"},
         CUpdaterApp::Exit::TerminalServices,
         {"Zentrox+ Updater is not available in a remote session."},
         "Exit - TS",
         true},
        {"no server, manual",
         false,
         false,
         {"-manual"},
         CUpdaterApp::Exit::NoServer,
         {noServer},
         "Exit - No Update Server",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        policy(u"UpdaterLog", 1);
        if (!c.serverSet) {
            platform::RegistryKey k;
            ASSERT_EQ(k.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy", win::KEY_ALL_ACCESS),
                      win::ERROR_SUCCESS);
            ASSERT_EQ(k.deleteValue(u"UpdaterURL"), win::ERROR_SUCCESS);
        }
        env.terminalServices = [&c] { return c.remote; };
        std::vector<std::string> lines;
        host.log.setWriter([&lines](const std::string& line) { lines.push_back(line); });
        ui.calls.clear();
        server->checks = 0;
        EXPECT_EQ(run(c.args), c.exit);
        EXPECT_EQ(server->checks, 0);
        EXPECT_EQ(messages(), c.told);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
        env.terminalServices = [] { return false; };
        if (c.serverSet) {
            EXPECT_EQ(postponed(), c.postponed);
        }
        host.log.setWriter(nullptr);
    }
}

// The machine's log follows the check and the download as they start, each followed by the wait
// it goes back to.
TEST_F(UpdaterAppTest, TheLogFollowsTheCheckAndTheDownloadAsTheyStart)
{
    policy(u"UpdaterLog", 1);
    std::vector<std::string> lines;
    host.log.setWriter([&lines](const std::string& line) { lines.push_back(line); });
    ui.installChoice = {UpdaterUi::InstallChoice::Postpone, 60};
    (void)run({"-manual"});
    host.log.setWriter(nullptr);
    const std::vector<std::string> expected = {
        "WAIT - Checking for update Dialog",
        "WAKE - Checking for update Dialog - Check has started",
        "WAIT - Checking for update Dialog",
        "WAKE - Checking for update Dialog - Check has completed successfully",
        "WAIT - Downloading",
        "WAKE - Download Dialog -> Downloading",
        "WAIT - Downloading",
        "WAKE - Download Dialog > Done",
    };
    std::vector<std::string> seen;
    for (const std::string& line : lines)
        if (std::find(expected.begin(), expected.end(), line) != expected.end())
            seen.push_back(line);
    EXPECT_EQ(seen, expected);
}

// A download the user cancels, one that fails, and an installation that cannot be relaunched all
// forget the postponement, so the next automatic start checks at once instead of after the period.
TEST_F(UpdaterAppTest, AnAbortedDownloadOrAFailedRelaunchClearsThePostponement)
{
    struct Case
    {
        const char* label;
        std::function<void()> arrange;
        const char* toldPrefix; // the message that says so, or null
    };
    const Case cases[] = {
        {"cancelled", [this] { ui.downloadEnd = UpdaterUi::DownloadOutcome::Cancelled; }, nullptr},
        {"quit", [this] { ui.downloadEnd = UpdaterUi::DownloadOutcome::Quit; }, nullptr},
        {"the file cannot be made", [this] { env.downloadPath = dir / "no-such-folder" / "UpdaterDownload.zup"; },
         "There was an error creating the local temporary file."},
        {"relaunch fails", [this] { env.relaunch = [](const std::vector<std::string>&) { return false; }; },
         "There was a problem launching the installation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        ui = ScriptedUi{};
        // A run the user answered "Remind Me Later" postpones the next automatic check ...
        ui.offerChoice = UpdaterUi::OfferChoice::RemindLater;
        EXPECT_EQ(run({}), CUpdaterApp::Exit::Finished);
        ASSERT_TRUE(postponed());
        // ... until a manual run that goes wrong.
        c.arrange();
        ui.offerChoice = UpdaterUi::OfferChoice::Download;
        ui.calls.clear();
        EXPECT_EQ(run({"-manual"}), CUpdaterApp::Exit::Finished);
        EXPECT_TRUE(relaunched.empty());
        const std::vector<std::string> told = messages();
        if (c.toldPrefix != nullptr) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_TRUE(told[0].starts_with(c.toldPrefix)) << told[0];
        } else {
            EXPECT_EQ(told, std::vector<std::string>{});
        }
        EXPECT_FALSE(postponed());
    }
}

// The install run's failures: the service refuses the package (its code is shown), or the
// installation it started reports a failure, which ends the wait at once; neither asks about a
// restart, and the package stays for another attempt.
TEST_F(UpdaterAppTest, AnInstallationTheServiceRefusesOrThatFailsEndsAsFailed)
{
    struct Case
    {
        const char* label;
        std::uint32_t serviceAnswer;
        std::uint32_t outcome; // the installation's last result, written by the service (0: none)
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"refused", 0x80070005, 0, {"Error installing - The error returned was 80070005."}},
        {"installation failed", 0, 1603, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ui = ScriptedUi{};
        ui.restart = true;
        env.runPackage = [&c](const fs::path&) {
            if (c.outcome != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a later last-write time
                platform::RegistryKey k;
                EXPECT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\UpdateInstall"),
                          win::ERROR_SUCCESS);
                k.writeDword(u"LastResult", c.outcome);
            }
            return c.serviceAnswer;
        };
        int waits = 0;
        env.sleep = [&waits](std::chrono::milliseconds) { ++waits; };
        bool rebooted = false;
        env.reboot = [&] { rebooted = true; };
        const fs::path package = dir / "install.zup";
        fs::remove(package);
        ASSERT_TRUE(factory().make({}, package));
        EXPECT_EQ(run({"-install", package.string()}), CUpdaterApp::Exit::InstallFailed);
        EXPECT_EQ(ui.calls.front(), "installing");
        EXPECT_EQ(messages(), c.told);
        EXPECT_EQ(std::count(ui.calls.begin(), ui.calls.end(), "askRestart"), 0);
        EXPECT_FALSE(rebooted);
        EXPECT_EQ(waits, 0); // the failure was seen at the first look, not after the time limit
        EXPECT_TRUE(fs::exists(package));
    }
}

} // namespace
} // namespace zxp::updater
