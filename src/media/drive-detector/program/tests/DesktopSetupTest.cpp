// A stick set up from the detector on a desktop, as its user does it: the detector's window and
// worker bound as the program binds them, on a real X server with a session bus of its own, the real
// token agent and key-file, the front end's real login and key chooser, the detector's own questions
// and password dialogs, the real folder filter, crypto core and zxpsrv. The test only answers the
// windows as they come up; at the end the portable reader's store opens the stick.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/folderfilter/DrivePasswords.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "formats/disk/MediaRecord.h"
#include "frontend-api/keydialogs/LoginDialog.h"
#include "frontend-api/keydialogs/PickerDialog.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/RemovableService.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/drive-detector/core/tests/DriveFakes.h"
#include "media/drive-detector/core/tests/ReaderChecks.h"
#include "media/drive-detector/program/DriveWork.h"
#include "media/drive-detector/windows/MainWindow.h"
#include "media/drive-detector/windows/PasswordDialogs.h"
#include "platform/Environment.h"
#include "platform/volume/VolumeMap.h"
#include "testing/ReadRest.h"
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

// What the user's desktop holds for a stick: the key-file with two keys (not logged in), the crypto
// core, the folder filter, zxpsrv (and, for a full-disk stick, the driver host holding the stick's
// image as a removable medium), and the detector as the program puts it together, its window on
// the X server. The stick's mounted volume stands in as a folder; `rawDisk` is what the detector
// reads of its whole disk under raw access.
class Desktop
{
public:
    zxpapi::testing::TestAgent agent;
    std::uint32_t serial = 0;
    fs::path root = agent.env().root() / "stick";
    testing::FolderIdentities identities;
    ScriptedDriveSource drives;
    std::unique_ptr<devicelink::DeviceServer> crypt;
    std::optional<testing::ServedFilter> filter;
    std::optional<devicelink::testing::ServiceProcess> host, zxpsrv;
    std::vector<Bytes> views;
    DriveTable table;
    std::optional<DriveEvents> events;
    std::optional<MainWindow> window;
    std::optional<DriveWork> work;
    WindowScript script;

    // Everything up to the detector's window; `hostArguments` empty: no driver host.
    void start(std::uint32_t disk, const fs::path& rawDisk, const std::vector<std::string>& hostArguments,
               std::u16string fileSystem = u"FAT32")
    {
        serial = agent.installKeyFile(kTokenPassword, [](zxpapi::keyfile::Body& body) {
            namespace kf = zxpapi::keyfile;
            ASSERT_TRUE(kf::addKey(body, 1, zxpapi::Algorithm::Aes, kf::toName(u"First"), 0));
            ASSERT_TRUE(kf::addKey(body, 2, zxpapi::Algorithm::Aes, kf::toName(u"Second"), 0));
        });
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        fs::create_directories(root);
        // The install's RoamFiles hold the stand-in reader a set-up copies; the windows' images stay.
        const fs::path install = agent.env().root() / "install";
        reader = testing::placeStandInReader(install / "RoamFiles");
        fs::create_directory_symlink(zxp::testing::testExecutableDir() / "share", install / "share");
        ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);

        // The stick as udisks describes it; the filter and the reader see the same device.
        identities.byRoot[root.string()] = {"Acme    ", "Flash", 0x1234ABCD, 8u << 30};
        ff::setDeviceIdentitySourceForTesting(&identities);
        DriveFacts facts = stick(disk);
        facts.root = root;
        facts.fileSystem = std::move(fileSystem);
        drives.set('E', facts);

        crypt = testing::serveCryptCore();
        ASSERT_EQ(StartCryptoCore(false), 0u);
        filter.emplace();
        filter->addDrive('E', root, disk);
        filter->seams.disk = [rawDisk](const ff::DriveInfo&) {
            return platform::UniqueFd(::open(rawDisk.c_str(), O_RDONLY | O_CLOEXEC));
        };
        // The console's user is this one; the filter reaches its token agent in its session's place.
        filter->seams.console = [] { return std::optional<uid_t>(::geteuid()); };
        filter->seams.runtimePlace = [](uid_t) { return platform::placePath(platform::Place::SessionRuntime); };
        ff::setFilterSeamsForTesting(filter->seams);
        if (!hostArguments.empty()) {
            host.emplace("zxpfde", devicelink::devicePath(fde::kPublicDeviceName), hostArguments);
            ASSERT_TRUE(host->running());
        }
        zxpsrv.emplace("zxpsrv", service::serviceSocketPath());
        ASSERT_TRUE(zxpsrv->running());
        // zxpsrv keeps the map of mounted letters; once it has written this machine's, the stick's
        // letter goes in as it would for a stick mounted now.
        for (int i = 0; i < 500 && !fs::exists(platform::volumeMapPath()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(platform::volumeMapPath()));
        std::ofstream(platform::volumeMapPath()) << platform::formatVolumeMap({{'E', disk, true, root}});
        ASSERT_TRUE(OpenFolderFilterDevice());
        ff::setDriveViewRequestForTesting([this](const std::string& at, std::span<const std::uint8_t> keyAndIv) {
            if (at == root.string())
                views.emplace_back(keyAndIv.begin(), keyAndIv.end());
        });

        events.emplace(table, drives, defaultDriveEventSeams(), DriveEventCalls{});
        MainWindowCalls calls;
        calls.hideIsExit = [] { return false; };
        calls.policyWord = [] { return RemovableMediaPolicyWord(); };
        calls.finished = [](int) {};
        calls.balloons.show = [](const QString&, const QString&) {};
        calls.balloons.hide = [] {};
        calls.balloons.rootOf = [this](char) { return std::optional<fs::path>(root); };
        calls.balloons.open = [](const fs::path&) {};
        window.emplace(*events, std::move(calls));
        events->setCalls(window->eventCalls());
        // The folder standing in for the volume has nothing to unmount; nothing is formatted.
        VolumeActions volumes;
        volumes.dismount = [](const fs::path&, std::string&) { return true; };
        volumes.format = [](const fs::path&, const std::u16string&, std::string& error) {
            error = "no format here";
            return false;
        };
        work.emplace(*events, *window, drives, std::move(volumes));
        work->install();
        ASSERT_EQ(events->start([] {}), 0u);
        ASSERT_TRUE(window->Create(false));
        window->showStarted(true);
        ASSERT_EQ(Zxp_AddTokenEventCallback(&onTokenEvent, &*window), 0u);
        tokenEvents = true;
    }

    // The stick arrives; the script answers the windows until it is through and the worker idle.
    void plugIn(std::chrono::seconds bound)
    {
        act([this] { events->arrival('E', EventKind::Volume); }, bound);
    }

    // Does what the user does, then answers the windows until the script is through.
    void act(const std::function<void()>& what, std::chrono::seconds bound)
    {
        script.start();
        what();
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until && (!script.done() || events->worker().busyCount() != 0) &&
               script.faults().empty())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(script.faults().empty()) << ::testing::PrintToString(script.faults());
    }

    // The first answers of every arrival: log in to encrypt, the token login, encrypt, the kind.
    void expectLoginAndOffer(int kind)
    {
        script.expect("log in to encrypt?", message(QStringLiteral("Drive E: (STICK) is not Encrypted"), btn::Yes));
        script.expect("token login", [](QWidget* w) {
            return ui::findControl(w, feapi::keys::LoginDialog::Password) != nullptr &&
                   type(w, feapi::keys::LoginDialog::Password, QString::fromStdU16String(kTokenPassword)) &&
                   clickControl(w, ui::IDOK);
        });
        script.expect("encrypt?", message(QStringLiteral("Removable Drive E: (STICK) has been connected"), btn::Yes));
        script.expect("file or full disk", [kind](QWidget* w) { return clickControl(w, kind); });
    }

    // The key chooser lists both keys; the second is picked.
    void expectKeyChooser()
    {
        script.expect("key chooser", [](QWidget* w) {
            auto* list = w->findChild<QTreeWidget*>();
            QTreeWidgetItem* second = nullptr;
            for (int i = 0; list != nullptr && i < list->topLevelItemCount(); ++i)
                for (int c = 0; c < list->columnCount(); ++c)
                    if (list->topLevelItem(i)->text(c) == QStringLiteral("Second"))
                        second = list->topLevelItem(i);
            if (second == nullptr)
                return false;
            list->scrollToItem(second);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(second).center());
            return list->currentItem() == second && clickControl(w, ui::IDOK);
        });
    }

    // The desktop with the driver host holding the stick's FAT16 image as a removable medium (its
    // disk 0, exported at `socket`), up to Full Disk chosen, the key picked and the start agreed.
    void startWithTheHostHolding(const fs::path& image, const fs::path& socket,
                                 const std::vector<std::string>& moreHostArguments = {})
    {
        std::vector<std::string> arguments = {"--disk", image.string(), "--removable", "--nbd", socket.string()};
        arguments.insert(arguments.end(), moreHostArguments.begin(), moreHostArguments.end());
        ASSERT_NO_FATAL_FAILURE(start(0, image, arguments, u"FAT"));
        expectLoginAndOffer(ctl::FullDisk);
        expectKeyChooser();
        script.expect("encryption will start",
                      message(QStringLiteral("Drive E: (STICK) is being Encrypted"), btn::Yes));
    }

    // Clicks the selected drive's main button once the window shows it as `text` (its row is
    // refreshed from the worker through the window's queue).
    void clickMainButton(const QString& text)
    {
        window->selectDrive('E');
        auto* button = qobject_cast<QAbstractButton*>(ui::findControl(&*window, mainid::MainButton));
        ASSERT_NE(button, nullptr);
        const auto shows = [&] { return button->isEnabled() && button->text().remove(QLatin1Char('&')) == text; };
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !shows() && std::chrono::steady_clock::now() < until;)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(button->text().remove(QLatin1Char('&')), text);
        EXPECT_TRUE(clickControl(&*window, mainid::MainButton));
    }

    // The stick's block as the filter keeps it, checked to name the key picked.
    DriveBlock blockNamingTheKeyPicked(std::uint32_t disk)
    {
        DriveBlock block{};
        EXPECT_EQ(ZXKFS_ReadRemovableDriveBlock('E', disk, block), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + ff::blockoff::keyName)), "Second")
            << "the block holds the key chosen";
        return block;
    }

    ~Desktop()
    {
        if (tokenEvents)
            Zxp_RemoveTokenEventCallback(&onTokenEvent, &*window);
        if (events)
            events->stop();
        ff::setDriveViewRequestForTesting(nullptr);
        (void)Zxp_Logout(serial);
        CloseFolderFilterDevice();
        StopCryptoCore();
        ff::setDeviceIdentitySourceForTesting(nullptr);
    }

    Bytes reader;

private:
    bool tokenEvents = false;
};

void runOnTheXServer(const std::string& name, int seconds)
{
    zxp::testing::XServerRunOptions options;
    options.sessionBus = true;
    options.seconds = seconds;
    zxp::testing::runCaseUnderXServer("DesktopSetup." + name, options);
}

// The stick arrives while the key-file is not logged in. The detector asks to log in to encrypt
// it, the front end's login takes the typed password, the login's token event brings the offer
// to encrypt, File is chosen, the key chooser lists both keys of the key-file and the second is
// picked, the portable reader is wanted with a password and a limit of 4 attempts. The drive is
// usable at once, its block names the key picked, and the reader's store opens it.
TEST(DesktopSetup, AStickArrivingIsSetUpInFileModeThroughTheRealDialogsAndOpensInTheReader)
{
    if (!zxp::testing::underXServer())
        return runOnTheXServer("AStickArrivingIsSetUpInFileModeThroughTheRealDialogsAndOpensInTheReader", 150);
    zxp::testing::sayXServerUp();
    Desktop d;
    fs::create_directories(d.root);
    if (!testing::filesHaveBirthTimes(d.root))
        GTEST_SKIP() << "the test folder's file system reports no creation time";
    // A stick on a disk no driver host serves; its whole disk lies beside it.
    const fs::path disk = d.agent.env().root() / "stick.img";
    std::ofstream(disk) << std::string(4096, '\0');
    ASSERT_NO_FATAL_FAILURE(d.start(64, disk, {}));
    d.expectLoginAndOffer(ctl::File);
    d.expectKeyChooser();
    d.script.expect("portable reader?", message(QStringLiteral("Would you like to enable Zentrox+ Roam?"), btn::Yes));
    d.script.expect("reader password", [](QWidget* w) {
        const QString password = QString::fromUtf8(kReaderPassword);
        return type(w, pwid::Entry, password) && type(w, pwid::Confirm, password) &&
               clickControl(w, pwid::LimitCheck) && type(w, pwid::LimitValue, QStringLiteral("4")) &&
               clickControl(w, ui::IDOK);
    });
    d.script.expect("set up", message(QStringLiteral("Drive E: (STICK) Encryption has now been setup"), btn::Ok));
    d.plugIn(std::chrono::seconds(120));
    EXPECT_EQ(d.script.seen(),
              (std::vector<std::string>{"log in to encrypt?", "token login", "encrypt?", "file or full disk",
                                        "key chooser", "portable reader?", "reader password", "set up"}))
        << ::testing::PrintToString(d.script.headings());

    const DriveEntry e = d.table.snapshot('E');
    EXPECT_EQ(e.kind, DriveKind::FileMode);
    EXPECT_EQ(e.state, state::Encrypted);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(d.serial), 0u) << "the login went to the token agent";
    const DriveBlock block = d.blockNamingTheKeyPicked(64);
    EXPECT_EQ(loadLe32(block.data()) & (ff::BLOCK_FILE_MODE | ff::BLOCK_ROAM_PASSWORD),
              ff::BLOCK_FILE_MODE | ff::BLOCK_ROAM_PASSWORD);
    std::uint8_t limit = 0, left = 0;
    ASSERT_EQ(QueryRoamPasswordState('E', false, limit, left), 0u);
    EXPECT_EQ(std::pair(limit, left), std::pair(std::uint8_t{4}, std::uint8_t{4}));
    std::ifstream deployed(d.root / "ZXPROAM.EXE", std::ios::binary);
    EXPECT_EQ(zxp::testing::readRestAs<Bytes>(deployed), d.reader);
    ASSERT_EQ(d.views.size(), 1u) << "the drive's view was opened at once";

    // A file written through the drive's view reads back in the reader's store with the password.
    const Bytes body = {'d', 'e', 's', 'k', '\n'};
    const bool throughView = testing::writeThroughView(d.root, d.views[0], "desk.txt", body);
    testing::expectReaderOpens(d.identities, d.root, kReaderPassword, std::span(d.views[0]).first(32),
                               throughView ? std::optional(std::pair(std::string("desk.txt"), body)) : std::nullopt);
}

// Full Disk chosen for a stick on a disk no driver host serves (the volume map's numbers from 64):
// the detector says at once that the drive cannot take it, before any key is chosen; nothing
// reaches the drive.
TEST(DesktopSetup, FullDiskOnAStickNoDriverHostServesIsRefusedBeforeAnythingIsWritten)
{
    if (!zxp::testing::underXServer())
        return runOnTheXServer("FullDiskOnAStickNoDriverHostServesIsRefusedBeforeAnythingIsWritten", 150);
    zxp::testing::sayXServerUp();
    Desktop d;
    const fs::path disk = d.agent.env().root() / "stick.img";
    std::ofstream(disk) << std::string(4096, '\0');
    ASSERT_NO_FATAL_FAILURE(d.start(64, disk, {}));
    d.expectLoginAndOffer(ctl::FullDisk);
    d.script.expect("not supported", message(QStringLiteral("Drive E: (STICK)"), btn::Ok));
    d.plugIn(std::chrono::seconds(120));
    EXPECT_EQ(d.script.seen(), (std::vector<std::string>{"log in to encrypt?", "token login", "encrypt?",
                                                         "file or full disk", "not supported"}))
        << ::testing::PrintToString(d.script.headings());
    EXPECT_EQ(d.table.snapshot('E').kind, DriveKind::None);
    DriveBlock block{};
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 64, block), 0u);
    EXPECT_EQ(loadLe32(block.data()) & ff::BLOCK_PRESENT, 0u) << "the drive holds no block";
    EXPECT_TRUE(fs::is_empty(d.root));
}

// Cases with the driver host: its sector requests are root's only.
void runWholeDiskCaseOnTheXServer(const std::string& name, int seconds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the filter writes the medium's record through the host's root-only sector requests";
    runOnTheXServer(name, seconds);
}

bool run(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

Bytes readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// The same arrival with Full Disk chosen, on a stick's FAT image that the driver host holds as a
// removable medium (its disk 0): the root filter proves the key picked and writes the medium's
// record through the user's own token agent, zxpsrv starts the host's conversion, the detector's
// poll follows it to its end and says so. On the image every sector behind the boot sector is
// encrypted; through the host's export the stick reads as it was. Decrypt from the window then
// gives the stick back as it was.
TEST(DesktopSetup, AStickArrivingIsEncryptedWholeThroughTheRealDialogsFilterServiceAndDriverHost)
{
    if (!zxp::testing::underXServer())
        return runWholeDiskCaseOnTheXServer(
            "AStickArrivingIsEncryptedWholeThroughTheRealDialogsFilterServiceAndDriverHost", 200);
    zxp::testing::sayXServerUp();
    if (!run("command -v mkfs.vfat && command -v mcopy && command -v nbdcopy"))
        GTEST_SKIP() << "mkfs.vfat, mcopy and nbdcopy (dosfstools, mtools, libnbd-bin) are needed";
    Desktop d;
    const fs::path image = d.agent.env().root() / "stick.img";
    const fs::path payload = d.agent.env().root() / "payload.bin";
    {
        std::ofstream out(payload, std::ios::binary);
        for (int i = 0; i < 2 * 1024 * 1024; ++i)
            out.put(static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3));
    }
    ASSERT_TRUE(run("mkfs.vfat -C -F 16 -s 2 -n STICK " + image.string() + " 8192"));
    ASSERT_TRUE(run("mcopy -i " + image.string() + " " + payload.string() + " ::/PAYLOAD.BIN"));
    const Bytes original = readAll(image);
    const fs::path socket = d.agent.env().root() / "stick.nbd";
    ASSERT_NO_FATAL_FAILURE(d.startWithTheHostHolding(image, socket));
    d.script.expect("encrypted", message(QStringLiteral("Encryption Complete for Drive E: (STICK)"), btn::Ok));
    d.plugIn(std::chrono::seconds(170));
    EXPECT_EQ(d.script.seen(),
              (std::vector<std::string>{"log in to encrypt?", "token login", "encrypt?", "file or full disk",
                                        "key chooser", "encryption will start", "encrypted"}))
        << ::testing::PrintToString(d.script.headings());

    const DriveEntry e = d.table.snapshot('E');
    EXPECT_EQ(e.kind, DriveKind::FullDiskEncrypted);
    EXPECT_EQ(e.state, state::Encrypted);
    const DriveBlock block = d.blockNamingTheKeyPicked(0);
    EXPECT_EQ(loadLe32(block.data()) & (ff::BLOCK_FULL_DISK | BLOCK_CONVERTING), ff::BLOCK_FULL_DISK);

    const Bytes encrypted = readAll(image);
    ASSERT_EQ(encrypted.size(), original.size());
    EXPECT_GE(disk::FindRemovableRecordOffset(encrypted.data()), 62) << "the medium's record in the boot sector";
    std::size_t unchanged = 0;
    for (std::size_t at = 512; at < original.size(); at += 512)
        unchanged += std::equal(original.begin() + at, original.begin() + at + 512, encrypted.begin() + at);
    EXPECT_EQ(unchanged, 0u);
    const fs::path plain = d.agent.env().root() / "plain.img";
    ASSERT_TRUE(run("nbdcopy 'nbd+unix:///zxpfde?socket=" + socket.string() + "' " + plain.string()));
    const Bytes exported = readAll(plain);
    ASSERT_EQ(exported.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin() + 512, original.end(), exported.begin() + 512));
    EXPECT_TRUE(run("mcopy -n -i " + plain.string() + " ::/PAYLOAD.BIN " + (d.agent.env().root() / "back").string()));
    EXPECT_EQ(readAll(d.agent.env().root() / "back"), readAll(payload));

    // Decrypt from the window's main button: the warning (No by default) answered Yes, the host's
    // decryption followed to its end. The stick is as it was, and its block and record are gone.
    d.script.expect("decrypt?", message(QStringLiteral("Decrypt Drive E: (STICK)"), btn::Yes));
    d.script.expect("decrypted", message(QStringLiteral("Decryption Complete for Drive E: (STICK)"), btn::Ok));
    d.act([&] { d.clickMainButton(QStringLiteral("Decrypt")); }, std::chrono::seconds(170));
    EXPECT_EQ(d.script.seen().size(), 9u) << ::testing::PrintToString(d.script.headings());
    EXPECT_EQ(d.table.snapshot('E').kind, DriveKind::None);
    const Bytes decrypted = readAll(image);
    EXPECT_TRUE(std::equal(original.begin() + 512, original.end(), decrypted.begin() + 512));
    EXPECT_EQ(disk::FindRemovableRecordOffset(decrypted.data()), -1);
    DriveBlock gone{};
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 0, gone), 0u);
    EXPECT_EQ(loadLe32(gone.data()) & ff::BLOCK_PRESENT, 0u) << "the drive holds no block";
}

// A stick's conversion paused from the window's main button while it runs: the paused
// question is answered with Pause and the host holds the conversion; Resume from the window (the
// same question, answered Resume) takes it to its end, and the stick reads as it was through the
// host's export. The host is told to wait after each chunk until the test lets go, so that the
// conversion cannot end before the window's Pause is clicked however fast it runs.
TEST(DesktopSetup, AWholeDiskConversionPausedFromTheWindowWaitsAndResumes)
{
    if (!zxp::testing::underXServer())
        return runWholeDiskCaseOnTheXServer("AWholeDiskConversionPausedFromTheWindowWaitsAndResumes", 300);
    zxp::testing::sayXServerUp();
    if (!run("command -v mkfs.vfat && command -v nbdcopy"))
        GTEST_SKIP() << "mkfs.vfat and nbdcopy (dosfstools, libnbd-bin) are needed";
    Desktop d;
    const fs::path image = d.agent.env().root() / "stick.img";
    ASSERT_TRUE(run("mkfs.vfat -C -F 16 -n STICK " + image.string() + " 16384"));
    const Bytes original = readAll(image);
    const fs::path socket = d.agent.env().root() / "stick.nbd";
    const fs::path hold = d.agent.env().root() / "hold-conversions";
    std::ofstream(hold) << "held until paused\n";
    ASSERT_NO_FATAL_FAILURE(d.startWithTheHostHolding(image, socket, {"--hold-conversions", hold.string()}));
    d.plugIn(std::chrono::seconds(120));
    // Under way: the poll has seen the conversion move.
    const auto moving = [&d] {
        const DriveEntry e = d.table.snapshot('E');
        return e.kind == DriveKind::FullDiskConverting && e.progressDone > 0;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !moving() && std::chrono::steady_clock::now() < until;)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(moving()) << "the conversion never started";

    d.script.expect("paused: stay", message(QStringLiteral("Encryption on Drive E: (STICK) Paused"), ctl::Pause));
    d.act([&] { d.clickMainButton(QStringLiteral("Pause")); }, std::chrono::seconds(60));
    EXPECT_EQ(d.table.snapshot('E').kind, DriveKind::FullDiskPaused);
    std::uint32_t paused = 0, encrypting = 0, decrypting = 0;
    ASSERT_EQ(QueryRemovableDisk(0, 0, paused, encrypting, decrypting), 0u);
    EXPECT_EQ(paused, 1u) << "the host holds the conversion";
    fs::remove(hold);

    d.script.expect("paused: resume", message(QStringLiteral("Encryption on Drive E: (STICK) Paused"), ctl::Resume));
    d.script.expect("encrypted", message(QStringLiteral("Encryption Complete for Drive E: (STICK)"), btn::Ok));
    d.act([&] { d.clickMainButton(QStringLiteral("Resume")); }, std::chrono::seconds(200));
    EXPECT_EQ(d.script.seen().size(), 9u) << ::testing::PrintToString(d.script.headings());
    EXPECT_EQ(d.table.snapshot('E').kind, DriveKind::FullDiskEncrypted);
    const Bytes encrypted = readAll(image);
    EXPECT_GE(disk::FindRemovableRecordOffset(encrypted.data()), 62);
    const fs::path plain = d.agent.env().root() / "plain.img";
    ASSERT_TRUE(run("nbdcopy 'nbd+unix:///zxpfde?socket=" + socket.string() + "' " + plain.string()));
    const Bytes exported = readAll(plain);
    ASSERT_EQ(exported.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin() + 512, original.end(), exported.begin() + 512));
    EXPECT_FALSE(std::equal(original.begin() + 512, original.end(), encrypted.begin() + 512));
}

} // namespace
} // namespace zxp::rdd
