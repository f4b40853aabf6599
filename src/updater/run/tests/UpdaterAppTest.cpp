// The updater's state machine with scripted windows, against an HTTPS update server on loopback
// that offers a package made by scripts/make-update-package under a test maker root.
#include "updater/run/UpdaterApp.h"
#include "platform/registry/RegistryKey.h"
#include "updater/package/testing/UpdateServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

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
        CUpdaterApp app(CUpdaterCmdLine::Parse(args), ui, host, env);
        return app.Run();
    }
    void policy(std::u16string_view name, std::uint32_t value)
    {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
        k.writeDword(name, value);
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

} // namespace
} // namespace zxp::updater
