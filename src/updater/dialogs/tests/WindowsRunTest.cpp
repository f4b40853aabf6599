// A manual run with the real windows, offscreen, against the loopback update server: the offer is
// answered with Download, the progress dialog runs the download, "Install Now?" is answered and
// the updater relaunches itself with -install.
#include "platform/registry/RegistryKey.h"
#include "updater/dialogs/QtUpdaterUi.h"
#include "updater/dialogs/UpdaterDialogs.h"
#include "updater/package/testing/UpdateServer.h"
#include "updater/run/UpdaterApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace zxp::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterWindowsRun, ManualRunThroughTheDialogs)
{
    // The process id in the name keeps test runs side by side out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("zxpupdwin-" + std::to_string(::getpid()));
    zxp::testing::UpdateServer server(dir);
    // Whatever the server lacks on this machine skips the test with its name instead of failing
    // it.
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
    // 4 in the high half and 1 in the low half, so the installed version is 4.1. It is written
    // before the run, which has to find an offer above it.
    k.writeDword(u"InstallVersion", 0x00040001);
    server.configure();

    UpdaterHost host;
    QtUpdaterUi ui(host.log);
    UpdaterEnvironment env;
    env.downloadPath = dir / "UpdaterDownload.zup";
    // Makes the run verify packages against the root of the server's own factory instead of the
    // installed one.
    env.makerRoot = server.factory().root();
    std::vector<std::string> relaunched;
    // Records the arguments and reports success, so no second process is started.
    env.relaunch = [&](const std::vector<std::string>& args) {
        relaunched = args;
        return true;
    };
    std::vector<std::string> seen;
    std::atomic<bool> finished{false};
    CUpdaterApp app(CUpdaterCmdLine::Parse({"-manual"}), ui, host, env);
    // The machine blocks while a dialog waits for its answer, so it gets its own thread and this
    // one plays the user.
    std::thread machine([&] {
        (void)app.Run();
        finished = true;
    });
    // The user: Download on the offer, Install Now on the question.
    QElapsedTimer clock;
    clock.start();
    // The window clicked last. It can stay current and visible for some passes after the click,
    // and must not be clicked again.
    QWidget* answered = nullptr;
    while (!finished && clock.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QWidget* current = ui.current();
        if (current == nullptr || current == answered || !current->isVisible())
            continue;
        if (auto* offer = dynamic_cast<OfferDialog*>(current)) {
            seen.push_back("offer");
            answered = current;
            offer->control<QPushButton>(OfferDialog::Download)->click();
        } else if (auto* question = dynamic_cast<InstallNowDialog*>(current)) {
            seen.push_back("installNow");
            answered = current;
            question->control<QPushButton>(ui::IDOK)->click();
        } else if (dynamic_cast<DownloadDialog*>(current) != nullptr && (seen.empty() || seen.back() != "download")) {
            // The progress window is met on many passes; the test of seen.back() enters it once.
            seen.push_back("download");
        }
    }
    // Reached after 120 seconds without an end: quit() breaks off the stage, and the loop below
    // keeps events running until Run() has returned.
    if (!finished)
        ui.quit();
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    machine.join();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(seen, (std::vector<std::string>{"offer", "download", "installNow"}));
    // The new process is told to install exactly the file that this run downloaded.
    EXPECT_EQ(relaunched, (std::vector<std::string>{"-install", env.downloadPath.string()}));
    EXPECT_EQ(server.downloads, 1);
    std::error_code ec;
    // With an error code the removal reports failure instead of throwing, so leftovers do not fail
    // the test.
    fs::remove_all(dir, ec);
}

} // namespace
} // namespace zxp::updater
