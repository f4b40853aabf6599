// A stick set up from the detector on a desktop, as its user does it: the detector's window and
// worker bound as the program binds them, on a real X server with a session bus of its own, the real
// token agent and key-file, the front end's real login and key chooser, the detector's own questions
// and password dialogs, the real folder filter, crypto core and zxpsrv. The test only answers the
// windows as they come up; at the end the portable reader's store opens the stick.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <deque>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "common/ByteOrder.h"
#include "frontend-api/keydialogs/LoginDialog.h"
#include "frontend-api/keydialogs/PickerDialog.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/drive-detector/core/tests/DriveFakes.h"
#include "media/drive-detector/core/tests/ReaderChecks.h"
#include "media/drive-detector/program/DriveWork.h"
#include "media/drive-detector/windows/MainWindow.h"
#include "media/drive-detector/windows/PasswordDialogs.h"
#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/folderfilter/DrivePasswords.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/zxpapi/tests/TestAgent.h"
#include "platform/volume/VolumeMap.h"
#include "testing/XServerRun.h"
#include "ui/ControlHost.h"
#include "ui/DialogTesting.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;
namespace ff = folderfilter;
using Bytes = std::vector<std::uint8_t>;
using ui::testing::clickControl;
using ui::testing::whenModal;

constexpr char16_t kTokenPassword[] = u"token p\u00e4ssword";
constexpr char kReaderPassword[] = "r\xC3\xB6\x61m password";

QString labelText(QWidget* window, int id)
{
    auto* label = qobject_cast<QLabel*>(ui::findControl(window, id));
    return label != nullptr ? label->text() : QString();
}

// The windows the test expects, in order: each is answered as the user would, and what came up is
// kept to compare at the end.
class WindowScript
{
public:
    struct Step
    {
        std::string name;
        std::function<bool(QWidget*)> answer; // false: the window was not the one expected
    };

    void expect(std::string name, std::function<bool(QWidget*)> answer)
    {
        m_steps.push_back({std::move(name), std::move(answer)});
    }
    void start() { armNext(); }
    bool done() const { return m_steps.empty(); }
    const std::vector<std::string>& seen() const { return m_seen; }
    const std::vector<std::string>& faults() const { return m_faults; }
    const std::vector<std::string>& headings() const { return m_headings; }

private:
    void armNext()
    {
        if (m_steps.empty())
            return;
        whenModal(
            [this](QWidget* window) {
                Step step = std::move(m_steps.front());
                m_steps.pop_front();
                m_seen.push_back(step.name);
                m_headings.push_back(labelText(window, ctl::Heading).toStdString());
                armNext();
                window->activateWindow();
                (void)QTest::qWaitForWindowActive(window, 5000);
                if (!step.answer(window)) {
                    m_faults.push_back(step.name + ": not the window expected (" +
                                       labelText(window, ctl::Heading).toStdString() + ")");
                    // Closed as by Cancel, so that the worker waiting on it can end.
                    window->close();
                }
            },
            [this] { m_faults.push_back("no window came up for " + m_steps.front().name); }, 60000);
    }

    std::deque<Step> m_steps;
    std::vector<std::string> m_seen, m_faults, m_headings;
};

// Types into an edit with the keyboard, as the user would.
bool type(QWidget* window, int id, const QString& text)
{
    auto* edit = qobject_cast<QLineEdit*>(ui::findControl(window, id));
    if (edit == nullptr)
        return false;
    edit->setFocus();
    edit->selectAll();
    for (const QChar c : text) {
        // Qt's test keys know ASCII only; other characters come as the text of a key.
        if (c.unicode() < 0x80)
            QTest::keyClick(edit, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    return edit->text() == text;
}

// One of the detector's messages, told by its heading, answered with `button`.
std::function<bool(QWidget*)> message(const QString& heading, int button)
{
    return [heading, button](QWidget* w) { return labelText(w, ctl::Heading) == heading && clickControl(w, button); };
}

// Token events come on the token library's thread; the program posts them to its window.
void onTokenEvent(std::uint32_t, std::uint32_t event, void* context)
{
    auto* window = static_cast<MainWindow*>(context);
    QMetaObject::invokeMethod(
        window, [window, event] { window->postMessage(RDD_MSG_TOKEN_EVENT, 0, static_cast<ui::LPARAM>(event)); },
        Qt::QueuedConnection);
}

// The stick arrives while the key-file is not logged in. The detector asks to log in to encrypt
// it, the front end's login takes the typed password, the login's token event brings the offer
// to encrypt, File is chosen, the key chooser lists both keys of the key-file and the second is
// picked, the portable reader is wanted with a password and a limit of 4 attempts. The drive is
// usable at once, its block names the key picked, and the reader's store opens it.
TEST(DesktopSetup, AStickArrivingIsSetUpInFileModeThroughTheRealDialogsAndOpensInTheReader)
{
    if (!zxp::testing::underXServer()) {
        zxp::testing::XServerRunOptions options;
        options.sessionBus = true;
        options.seconds = 150;
        zxp::testing::runCaseUnderXServer(
            "DesktopSetup.AStickArrivingIsSetUpInFileModeThroughTheRealDialogsAndOpensInTheReader", options);
        return;
    }
    zxp::testing::sayXServerUp();

    zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kTokenPassword, [](zxpapi::keyfile::Body& body) {
        namespace kf = zxpapi::keyfile;
        ASSERT_TRUE(kf::addKey(body, 1, zxpapi::Algorithm::Aes, kf::toName(u"First"), 0));
        ASSERT_TRUE(kf::addKey(body, 2, zxpapi::Algorithm::Aes, kf::toName(u"Second"), 0));
    });
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    const fs::path root = agent.env().root() / "stick";
    fs::create_directories(root);
    if (!testing::filesHaveBirthTimes(root))
        GTEST_SKIP() << "the test folder's file system reports no creation time";
    // The stand-in reader the set-up copies, from the install's RoamFiles; the windows' images stay.
    const fs::path install = agent.env().root() / "install";
    const Bytes reader = testing::placeStandInReader(install / "RoamFiles");
    fs::create_directory_symlink(zxp::testing::testExecutableDir() / "share", install / "share");
    ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);

    // The stick as the service maps it and udisks describes it: a removable disk no driver host
    // serves. The filter and the reader see the same device.
    testing::FolderIdentities identities;
    identities.byRoot[root.string()] = {"Acme    ", "Flash", 0x1234ABCD, 8u << 30};
    ff::setDeviceIdentitySourceForTesting(&identities);
    DriveFacts facts = stick(64);
    facts.root = root;
    ScriptedDriveSource drives;
    drives.set('E', facts);

    const auto crypt = testing::serveCryptCore();
    ASSERT_EQ(StartCryptoCore(false), 0u);
    testing::ServedFilter filter;
    filter.addDrive('E', root, 64);
    // The stick's whole disk, which the detector looks at under raw access, lies beside it.
    const fs::path disk = agent.env().root() / "stick.img";
    std::ofstream(disk) << std::string(4096, '\0');
    filter.seams.disk = [disk](const ff::DriveInfo&) {
        return platform::UniqueFd(::open(disk.c_str(), O_RDONLY | O_CLOEXEC));
    };
    ff::setFilterSeamsForTesting(filter.seams);
    devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());
    // zxpsrv keeps the map of mounted letters; once it has written this machine's, the stick's
    // letter goes in as it would for a stick mounted now.
    for (int i = 0; i < 500 && !fs::exists(platform::volumeMapPath()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(platform::volumeMapPath()));
    std::ofstream(platform::volumeMapPath()) << platform::formatVolumeMap({{'E', 64, true, root}});
    ASSERT_TRUE(OpenFolderFilterDevice());
    std::vector<Bytes> views;
    ff::setDriveViewRequestForTesting([&](const std::string& at, std::span<const std::uint8_t> keyAndIv) {
        if (at == root.string())
            views.emplace_back(keyAndIv.begin(), keyAndIv.end());
    });

    // The detector as the program puts it together.
    DriveTable table;
    DriveEvents events(table, drives, defaultDriveEventSeams(), DriveEventCalls{});
    MainWindowCalls calls;
    calls.hideIsExit = [] { return false; };
    calls.policyWord = [] { return RemovableMediaPolicyWord(); };
    calls.finished = [](int) {};
    calls.balloons.show = [](const QString&, const QString&) {};
    calls.balloons.hide = [] {};
    calls.balloons.rootOf = [&](char) { return std::optional<fs::path>(root); };
    calls.balloons.open = [](const fs::path&) {};
    MainWindow window(events, std::move(calls));
    events.setCalls(window.eventCalls());
    VolumeActions volumes;
    volumes.dismount = [](const fs::path&, std::string& error) {
        error = "not in file mode";
        return false;
    };
    volumes.format = [](const fs::path&, const std::u16string&, std::string& error) {
        error = "not in file mode";
        return false;
    };
    DriveWork work(events, window, drives, std::move(volumes));
    work.install();
    ASSERT_EQ(events.start([] {}), 0u);
    ASSERT_TRUE(window.Create(false));
    window.showStarted(true);
    ASSERT_EQ(Zxp_AddTokenEventCallback(&onTokenEvent, &window), 0u);

    WindowScript script;
    script.expect("log in to encrypt?", message(QStringLiteral("Drive E: (STICK) is not Encrypted"), btn::Yes));
    script.expect("token login", [&](QWidget* w) {
        return ui::findControl(w, feapi::keys::LoginDialog::Password) != nullptr &&
               type(w, feapi::keys::LoginDialog::Password, QString::fromStdU16String(kTokenPassword)) &&
               clickControl(w, ui::IDOK);
    });
    script.expect("encrypt?", message(QStringLiteral("Removable Drive E: (STICK) has been connected"), btn::Yes));
    script.expect("file or full disk", [](QWidget* w) { return clickControl(w, ctl::File); });
    script.expect("key chooser", [](QWidget* w) {
        auto* list = qobject_cast<QTreeWidget*>(ui::findControl(w, feapi::keys::PickerDialog::List));
        if (list == nullptr)
            list = w->findChild<QTreeWidget*>();
        if (list == nullptr)
            return false;
        QTreeWidgetItem* second = nullptr;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            for (int c = 0; c < list->columnCount(); ++c)
                if (list->topLevelItem(i)->text(c) == QStringLiteral("Second"))
                    second = list->topLevelItem(i);
        if (second == nullptr)
            return false;
        list->scrollToItem(second);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(second).center());
        return list->currentItem() == second && clickControl(w, ui::IDOK);
    });
    script.expect("portable reader?", message(QStringLiteral("Would you like to enable Zentrox+ Roam?"), btn::Yes));
    script.expect("reader password", [](QWidget* w) {
        const QString password = QString::fromUtf8(kReaderPassword);
        return type(w, pwid::Entry, password) && type(w, pwid::Confirm, password) &&
               clickControl(w, pwid::LimitCheck) && type(w, pwid::LimitValue, QStringLiteral("4")) &&
               clickControl(w, ui::IDOK);
    });
    script.expect("set up", message(QStringLiteral("Drive E: (STICK) Encryption has now been setup"), btn::Ok));
    script.start();

    events.arrival('E', EventKind::Volume);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until && (!script.done() || events.worker().busyCount() != 0) &&
           script.faults().empty())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    Zxp_RemoveTokenEventCallback(&onTokenEvent, &window);
    events.stop();
    ff::setDriveViewRequestForTesting(nullptr);
    EXPECT_TRUE(script.faults().empty()) << ::testing::PrintToString(script.faults());
    EXPECT_EQ(script.seen(),
              (std::vector<std::string>{"log in to encrypt?", "token login", "encrypt?", "file or full disk",
                                        "key chooser", "portable reader?", "reader password", "set up"}))
        << ::testing::PrintToString(script.headings());

    const DriveEntry e = table.snapshot('E');
    EXPECT_EQ(e.kind, DriveKind::FileMode);
    EXPECT_EQ(e.state, state::Encrypted);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), 0u) << "the login went to the token agent";
    DriveBlock block{};
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 64, block), 0u);
    EXPECT_EQ(loadLe32(block.data()) & (ff::BLOCK_FILE_MODE | ff::BLOCK_ROAM_PASSWORD),
              ff::BLOCK_FILE_MODE | ff::BLOCK_ROAM_PASSWORD);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + ff::blockoff::keyName)), "Second")
        << "the block holds the key chosen";
    std::uint8_t limit = 0, left = 0;
    ASSERT_EQ(QueryRoamPasswordState('E', false, limit, left), 0u);
    EXPECT_EQ(std::pair(limit, left), std::pair(std::uint8_t{4}, std::uint8_t{4}));
    std::ifstream deployed(root / "ZXPROAM.EXE", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(deployed), {}), reader);
    ASSERT_EQ(views.size(), 1u) << "the drive's view was opened at once";

    // A file written through the drive's view reads back in the reader's store with the password.
    const Bytes body = {'d', 'e', 's', 'k', '\n'};
    const bool throughView = testing::writeThroughView(root, views[0], "desk.txt", body);
    testing::expectReaderOpens(identities, root, kReaderPassword, std::span(views[0]).first(32),
                               throughView ? std::optional(std::pair(std::string("desk.txt"), body)) : std::nullopt);

    (void)Zxp_Logout(serial);
    CloseFolderFilterDevice();
    StopCryptoCore();
    ff::setDeviceIdentitySourceForTesting(nullptr);
}

} // namespace
} // namespace zxp::rdd
