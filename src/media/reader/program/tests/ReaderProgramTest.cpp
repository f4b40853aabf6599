#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "formats/reader/DeviceKey.h"
#include "media/reader/app/ReaderStartup.h"
#include "media/reader/app/ShareMapping.h"
#include "media/reader/app/VersionRecord.h"
#include "media/reader/controls/StaticFader.h"
#include "media/reader/program/ProgramParts.h"
#include "media/reader/program/ReaderProgram.h"
#include "media/reader/server/tests/TestSockets.h"
#include "media/reader/store/tests/ZxpEncDrive.h"
#include "media/reader/webdav/tests/PeerDrive.h"
#include "media/reader/windows/MainWindow.h"
#include "media/reader/windows/NotificationPopup.h"
#include "media/reader/windows/PasswordDialog.h"
#include "platform/sys/Worker.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "testing/Unprivileged.h"
#include "ui/ControlHost.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/Prompts.h"
#include "ui/UiConstants.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            output.append(buffer.data(), got);
        ::pclose(pipe);
    }
    return output;
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReaderProgram, ArgumentsRootAndTray)
{
    ProgramOptions options;
    std::vector<std::string> runArgs;
    std::string error;
    ASSERT_TRUE(
        ParseProgramArguments({"--root", "/media/ann/STICK", "--no-tray", "changesize"}, options, runArgs, error));
    EXPECT_EQ(options.driveRoot, "/media/ann/STICK");
    EXPECT_FALSE(options.useTray);
    EXPECT_EQ(runArgs, std::vector<std::string>{"changesize"});
    ProgramOptions other;
    runArgs.clear();
    EXPECT_FALSE(ParseProgramArguments({"--root"}, other, runArgs, error));
    EXPECT_FALSE(ParseProgramArguments({"--identity", "x"}, other, runArgs, error));
    EXPECT_EQ(error, "unknown option --identity");
}

// The server's start, its wait and the share's mapping run off the windows' thread; a system out
// of threads is answered, never fatal, and the step is then not taken.
TEST(ReaderProgram, ABlockingStepRunsOnAWorkerOrIsAnsweredNotTaken)
{
    std::thread::id ranOn;
    EXPECT_TRUE(OffGuiThread([&ranOn] { ranOn = std::this_thread::get_id(); }));
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    platform::FailWorkerStartForTesting noThreads;
    bool ran = false;
    EXPECT_FALSE(OffGuiThread([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
}

// Where the key block is looked for: beside the program, else in a given root's own places (a
// disc's copy at its top, a drive's ZXPRoam folder); without a root, a program beside a disc's key
// block and tree serves that folder.
TEST(ReaderProgram, TheKeyBlockIsFoundWhereTheMediumKeepsIt)
{
    const fs::path base = fs::temp_directory_path() / ("zxproam_places_" + std::to_string(::getpid()));
    fs::remove_all(base);
    const auto folder = [&](const std::string& name, bool block, bool tree) {
        fs::create_directories(base / name);
        if (block)
            std::ofstream(base / name / "zxpmblk.dat") << "block";
        if (tree)
            fs::create_directories(base / name / "zxpenc");
        return (base / name).string();
    };
    const std::string elsewhere = folder("RoamFiles", false, false);
    const std::string disc = folder("disc", true, true);
    const std::string stick = folder("stick", false, true);
    folder("stick/ZXPRoam", true, false);
    const std::string copiedWithoutBlock = folder("bare", false, true);
    const std::string plain = folder("plain", false, false);
    MountInfo mount;
    ASSERT_TRUE(FindMount(base.string(), mount));
    const struct
    {
        const char* name;
        std::string program, root, blockFolder, driveRoot;
        bool treeWithoutBlock;
    } cases[] = {
        {"program on the stick", stick + "/ZXPRoam", stick, stick + "/ZXPRoam", stick, false},
        {"copied disc, program elsewhere", elsewhere, disc, disc, disc, false},
        {"stick, program elsewhere", elsewhere, stick, stick + "/ZXPRoam", stick, false},
        {"tree without block", elsewhere, copiedWithoutBlock, elsewhere, copiedWithoutBlock, true},
        {"nothing at all", elsewhere, plain, elsewhere, plain, false},
        {"program inside a copied disc", disc, "", disc, disc, false},
        {"program in a stick's folder", stick + "/ZXPRoam", "", stick + "/ZXPRoam", mount.mountPoint, false},
    };
    for (const auto& c : cases) {
        const MediumPlaces places = FindMediumPlaces(c.program, c.root);
        EXPECT_EQ(places.keyBlockFolder, c.blockFolder) << c.name;
        EXPECT_EQ(places.driveRoot, c.driveRoot) << c.name;
        EXPECT_EQ(TreeWithoutKeyBlock(places), c.treeWithoutBlock) << c.name;
    }
    fs::remove_all(base);
}

TEST(ReaderProgram, LinksNoSuiteLibraryAndCarriesItsVersion)
{
    const std::string libraries = run("ldd '" ZXP_ROAM_PROGRAM "' 2>&1");
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libzxp"), std::string::npos) << libraries;
    VersionNumbers version;
    ASSERT_TRUE(ReadVersionRecord(ZXP_ROAM_PROGRAM, version));
    EXPECT_EQ(version, ReaderVersion());
    EXPECT_EQ(ReaderServerName(),
              "Zentrox+Roam/" + std::to_string(version.major) + "." + std::to_string(version.minor));
    // The size-change run of other systems ends at once; an unknown option is a usage error.
    EXPECT_EQ(run("QT_QPA_PLATFORM=offscreen timeout 30 '" ZXP_ROAM_PROGRAM "' changesize >/dev/null 2>&1; echo $?"),
              "0\n");
    EXPECT_EQ(run("timeout 30 '" ZXP_ROAM_PROGRAM "' --bogus 2>&1 >/dev/null | head -1"),
              "ZXPRoam: unknown option --bogus\n");
    // The build tree keeps the name the drive writers deploy.
    EXPECT_TRUE(fs::exists(fs::path(ZXP_ROAM_PROGRAM).parent_path() / "RoamFiles" / "ZXPROAM.EXE"));
}

TEST(ReaderProgram, SettingsAndOneReaderPerSession)
{
    ReaderSettings settings;
    EXPECT_EQ(settings.ReadDword("LANGID", 77), 77u);
    settings.WriteDword("LANGID", 1045);
    settings.WriteString("LogFilename", "/media/ann/STICK/log é.log");
    EXPECT_EQ(settings.ReadDword("LANGID", 77), 1045u);
    EXPECT_EQ(settings.ReadString("LogFilename"), "/media/ann/STICK/log é.log");
    SingleInstance first;
    SingleInstance second;
    EXPECT_TRUE(first.Take());
    EXPECT_FALSE(second.Take());
    // No running reader's window: nothing to show.
    EXPECT_FALSE(ShowRunningInstance());
    EXPECT_FALSE(FullSuiteInstalled());
    // The full suite's folder filter answering on its device: the reader stays out of its way.
    const fs::path device = devicelink::devicePath(folderfilter::kFilterDeviceName);
    fs::create_directories(device.parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", device.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_TRUE(FullSuiteInstalled());
    ::close(listener);
    fs::remove(device);
    EXPECT_FALSE(FullSuiteInstalled());
}

TEST(ReaderProgram, ASecondStartShowsTheRunningReadersDrive)
{
    MainWindowCalls calls;
    calls.location = [] { return QStringLiteral("dav://127.0.0.1:4000/zxpenc/"); };
    MainWindow window(calls);
    bool found = false;
    QTimer::singleShot(0, [&] {
        // What a second start does once it finds the session's reader object taken.
        found = ShowRunningInstance();
    });
    // The command travels over the session's message bus; the window shows the drive when it lands.
    const QString wanted = QStringLiteral("The Encrypted Drive is dav://127.0.0.1:4000/zxpenc/");
    QTimer poll;
    int polls = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window.Popup()->Text() == wanted || ++polls > 500)
            window.OnCommand(kCommandExit);
    });
    poll.start(10);
    EXPECT_EQ(window.Run(false), kMainWindowSecured);
    EXPECT_TRUE(found);
    EXPECT_EQ(window.Popup()->Text(), wanted);
    // The window is gone with its run: a later start finds nobody to hand over to.
    EXPECT_FALSE(ShowRunningInstance());
}

TEST(ReaderProgram, TheLogSwitchAsksForAFileAndTurnsOffAgain)
{
    ReaderSettings settings;
    MainWindow window(MainWindowCalls{});
    const fs::path log = fs::temp_directory_path() / ("zxproam_log_" + std::to_string(::getpid()) + ".log");
    {
        ui::ScriptedPrompts prompts;
        prompts.answerPath(QString::fromStdString(log.string()));
        SwitchLog(settings, window);
        ASSERT_EQ(prompts.shown(ui::PromptKind::SaveFile).size(), 1u);
    }
    EXPECT_TRUE(LogFileOn());
    EXPECT_EQ(settings.ReadDword("LogToFile", 0), 1u);
    EXPECT_EQ(settings.ReadString("LogFilename"), log.string());
    // A UTF-16LE file with its byte-order mark.
    EXPECT_EQ(slurp(log).substr(0, 2), "\xFF\xFE");
    SwitchLog(settings, window);
    EXPECT_FALSE(LogFileOn());
    EXPECT_EQ(settings.ReadDword("LogToFile", 1), 0u);
    // Cancelling the file dialog changes nothing.
    {
        ui::ScriptedPrompts prompts;
        prompts.answerCancel();
        SwitchLog(settings, window);
    }
    EXPECT_FALSE(LogFileOn());
    fs::remove(log);
}

// A session bus of the test's own, so gvfs's daemons start for it and go with it.
class SessionBus
{
public:
    // Empty when the bus runs; otherwise what is missing.
    std::string Start()
    {
        if (std::system("command -v gio >/dev/null && command -v dbus-daemon >/dev/null && "
                        "test -x /usr/libexec/gvfsd-dav") != 0)
            return "gio, dbus-daemon and gvfs-backends (gvfsd-dav)";
        const std::string output = run("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
        std::istringstream lines(output);
        std::string address, pid;
        if (!std::getline(lines, address) || !std::getline(lines, pid) || address.empty())
            return "a session bus (dbus-daemon did not start)";
        m_pid = static_cast<pid_t>(std::stol(pid));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return {};
    }
    ~SessionBus()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    pid_t m_pid = -1;
};

// A private configuration and runtime folder for one run of the program.
class ReaderFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("zxproam_e2e_" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "config");
        fs::create_directories(m_dir / "runtime");
        ::chmod((m_dir / "runtime").c_str(), 0700);
        ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        if (std::getenv("XDG_RUNTIME_DIR") == nullptr)
            ::setenv("XDG_RUNTIME_DIR", (m_dir / "runtime").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(m_dir);
    }
    fs::path Bookmarks() const { return m_dir / "config" / "gtk-3.0" / "bookmarks"; }
    // A file-mode drive at m_dir/name: its zxpenc tree and its key block in its ZXPRoam folder for
    // "pw", the password typed when the reader asks for it, and the run's options for the drive (no
    // tray, no file manager) in `options`. `noBirthTime` when the temporary folder's file system
    // reports no creation times, which the key block is bound to (the caller skips); `failed` when the
    // writer could not make the block (the caller fails).
    testing::DriveBlock PasswordDrive(const std::string& name, ProgramOptions& options)
    {
        const fs::path root = m_dir / name;
        fs::create_directories(root / "zxpenc");
        fs::create_directories(root / "ZXPRoam");
        const testing::DriveBlock made =
            testing::WriteDriveBlock((root / "ZXPRoam").string(), m_stick.m_identity, "pw", 0);
        if (made != testing::DriveBlock::written)
            return made;
        ui::testing::whenModal([](QWidget* box) {
            static_cast<QLineEdit*>(ui::findControl(box, 1000))->insert(QStringLiteral("pw"));
            ui::testing::clickControl(box, ui::IDOK);
        });
        options = {};
        options.programFolder = (root / "ZXPRoam").string();
        options.driveRoot = root.string();
        options.identity = &m_stick;
        options.useTray = false;
        options.openFileManager = false;
        return made;
    }

    fs::path m_dir;
    testing::FakeStick m_stick;
};

class ReaderEndToEnd : public ReaderFolders
{
protected:
    void SetUp() override
    {
        ReaderFolders::SetUp();
        const std::string missing = m_bus.Start();
        if (!missing.empty())
            GTEST_SKIP() << "needs " << missing;
    }

    SessionBus m_bus;
};

// A file-mode drive made in a temporary folder, opened with its password through the password
// dialog, served, mounted through gio, written and read through the mount, then secured from the
// main window's Exit.
TEST_F(ReaderEndToEnd, DriveOpensMountsReadsWritesAndIsSecured)
{
    ZXP_REQUIRE(zxp::testing::Capability::Gvfs);
    const fs::path root = m_dir / "STICK";
    fs::create_directories(root / "zxpenc");
    fs::create_directories(root / "ZXPRoam");
    testing::FakeStick stick;
    const std::string password = "Grüße 42";
    // The drive writers put the key block beside the program.
    const testing::DriveBlock made =
        testing::WriteDriveBlock((root / "ZXPRoam").string(), stick.m_identity, password, 0);
    if (made == testing::DriveBlock::noBirthTime)
        GTEST_SKIP() << "needs a file system that reports creation times";
    ASSERT_EQ(made, testing::DriveBlock::written) << "the drive's key block could not be written";
    const std::string payload(300000, 'z');
    std::ofstream(m_dir / "in.bin", std::ios::binary) << payload;

    ui::testing::whenModal([&](QWidget* box) {
        auto* edit = static_cast<QLineEdit*>(ui::findControl(box, 1000));
        edit->insert(QString::fromStdString(password));
        ui::testing::clickControl(box, ui::IDOK);
    });
    std::string uri, bookmarks, records, listing, gioOutput;
    ProgramOptions options;
    options.programFolder = (root / "ZXPRoam").string();
    options.driveRoot = root.string();
    options.identity = &stick;
    options.useTray = false;
    options.openFileManager = false;
    options.onServing = [&](const std::string& served, MainWindow& window) {
        uri = served;
        bookmarks = slurp(Bookmarks());
        records = slurp(DefaultMappingRecordFile());
        // The client works on a thread of its own while the program serves it.
        std::thread([&, served, window = &window] {
            const std::string in = (m_dir / "in.bin").string(), out = (m_dir / "out.bin").string();
            gioOutput = run("timeout 60 gio mkdir '" + served +
                            "Docs' 2>&1; "
                            "timeout 60 gio copy '" +
                            in + "' '" + served +
                            "Docs/in.bin' 2>&1; "
                            "timeout 60 gio copy '" +
                            served + "Docs/in.bin' '" + out + "' 2>&1");
            listing = run("timeout 30 gio list '" + served + "Docs/' 2>&1");
            QMetaObject::invokeMethod(
                window, [window] { window->OnCommand(kCommandExit); }, Qt::QueuedConnection);
        }).detach();
    };
    const int result = RunReaderProgram({}, options);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(uri.starts_with("dav://127.0.0.1:")) << uri << "; " << gioOutput;
    EXPECT_NE(bookmarks.find(uri + " Zentrox+ Roam on 'STICK'\n"), std::string::npos) << bookmarks;
    EXPECT_NE(records.find("\t" + uri + "\t"), std::string::npos) << records;
    const std::string readBack = slurp(m_dir / "out.bin");
    EXPECT_TRUE(readBack == payload) << readBack.size() << " bytes read back; " << gioOutput;
    EXPECT_NE(listing.find("in.bin"), std::string::npos) << listing;
    // Stored encrypted under its own name in the drive's tree.
    bool storedEncrypted = false;
    for (const auto& entry : fs::recursive_directory_iterator(root / "zxpenc"))
        storedEncrypted =
            storedEncrypted || (entry.is_regular_file() && entry.path().filename().string().starts_with("in.bin") &&
                                slurp(entry.path()).find(std::string(64, 'z')) == std::string::npos);
    EXPECT_TRUE(storedEncrypted);
    // Secured: no bookmark, no record, no mount left.
    EXPECT_EQ(slurp(Bookmarks()).find("zxpenc"), std::string::npos);
    EXPECT_FALSE(fs::exists(DefaultMappingRecordFile()));
    EXPECT_EQ(run("timeout 30 gio mount -l 2>&1").find("127.0.0.1"), std::string::npos);
}

// A folder with an encrypted tree but no key block is named for what it is; a folder without
// either is still "not protected".
TEST_F(ReaderFolders, AFolderWithoutItsKeyBlockSaysWhatItIs)
{
    const struct
    {
        const char* name;
        bool tree;
        const char* textStart;
    } cases[] = {
        {"tree", true, "This folder holds encrypted files of Zentrox+ Roam, but not the file zxpmblk.dat"},
        {"plain", false, "This drive is not protected with Zentrox+ Roam"},
    };
    for (const auto& c : cases) {
        const fs::path root = m_dir / c.name;
        fs::create_directories(c.tree ? root / "zxpenc" : root);
        fs::create_directories(m_dir / "RoamFiles");
        QString shown;
        ui::testing::whenModal([&](QWidget* box) {
            if (auto* label = qobject_cast<QLabel*>(ui::findControl(box, 1001)))
                shown = label->text();
            ui::testing::clickControl(box, ui::IDOK);
        });
        ProgramOptions options;
        options.programFolder = (m_dir / "RoamFiles").string();
        options.driveRoot = root.string();
        options.useTray = false;
        options.openFileManager = false;
        EXPECT_EQ(RunReaderProgram({}, options), 1) << c.name;
        EXPECT_TRUE(shown.startsWith(QString::fromUtf8(c.textStart))) << c.name << ": " << shown.toStdString();
    }
}

// A disc burnt with an attempt limit: the counters cannot be written back to it, so the right
// password still does not open it, and the password window says why; the disc's block is untouched.
TEST_F(ReaderFolders, ADiscWithAnAttemptLimitSaysItCannotBeUnlocked)
{
    const fs::path root = m_dir / "DISC";
    fs::create_directories(root / "zxpenc");
    ASSERT_TRUE(testing::WriteDiscBlock(root.string(), "disc pw", 3));
    const std::string blockBefore = slurp(root / "zxpmblk.dat");
    QString status;
    ui::testing::whenModal([&](QWidget* box) {
        static_cast<QLineEdit*>(ui::findControl(box, 1000))->insert(QStringLiteral("disc pw"));
        ui::testing::clickControl(box, ui::IDOK);
        if (auto* dialog = dynamic_cast<PasswordDialog*>(box))
            status = dialog->Status()->Text();
        ui::testing::clickControl(box, ui::IDCANCEL);
    });
    ProgramOptions options;
    options.programFolder = root.string();
    options.driveRoot = root.string();
    options.useTray = false;
    options.openFileManager = false;
    options.onServing = [](const std::string&, MainWindow& window) { window.OnCommand(kCommandExit); };
    (void)RunReaderProgram({}, options);
    EXPECT_TRUE(status.startsWith(QStringLiteral("Zentrox+ Roam cannot unlock the drive."))) << status.toStdString();
    EXPECT_EQ(slurp(root / "zxpmblk.dat"), blockBefore);
}

// A disc's files copied to a folder, opened by a reader started elsewhere with --root: the disc's
// key block opens with its password, and it is never written (a disc keeps no counters).
TEST_F(ReaderEndToEnd, ACopiedDiscOpensThroughItsRootFromElsewhere)
{
    ZXP_REQUIRE(zxp::testing::Capability::Gvfs);
    const fs::path root = m_dir / "DISC";
    fs::create_directories(root / "zxpenc");
    fs::create_directories(m_dir / "RoamFiles");
    ASSERT_TRUE(testing::WriteDiscBlock(root.string(), "disc pw", 0));
    const std::string blockBefore = slurp(root / "zxpmblk.dat");
    int asked = 0;
    ui::testing::whenModal([&](QWidget* box) {
        ++asked;
        static_cast<QLineEdit*>(ui::findControl(box, 1000))->insert(QStringLiteral("disc pw"));
        ui::testing::clickControl(box, ui::IDOK);
    });
    std::string uri;
    ProgramOptions options;
    options.programFolder = (m_dir / "RoamFiles").string();
    options.driveRoot = root.string();
    options.useTray = false;
    options.openFileManager = false;
    options.onServing = [&](const std::string& served, MainWindow& window) {
        uri = served;
        QMetaObject::invokeMethod(
            &window, [target = &window] { target->OnCommand(kCommandExit); }, Qt::QueuedConnection);
    };
    EXPECT_EQ(RunReaderProgram({}, options), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(uri.starts_with("dav://127.0.0.1:")) << uri;
    EXPECT_EQ(slurp(root / "zxpmblk.dat"), blockBefore);
}

// Many connections that stall or drip half a request line beside the file manager's share: an
// ordinary request is still answered while they hold on, and the reader drops every one of them.
TEST_F(ReaderEndToEnd, SlowClientsDoNotStarveAnOrdinaryRequest)
{
    ZXP_REQUIRE(zxp::testing::Capability::Gvfs);
    const fs::path root = m_dir / "STICK";
    ProgramOptions options;
    const testing::DriveBlock made = PasswordDrive("STICK", options);
    if (made == testing::DriveBlock::noBirthTime)
        GTEST_SKIP() << "needs a file system that reports creation times";
    ASSERT_EQ(made, testing::DriveBlock::written) << "the drive's key block could not be written";
    std::string uri, answer;
    int connected = 0, closedByServer = 0;
    bool answeredWhileHeld = false;
    options.onServing = [&](const std::string& served, MainWindow& window) {
        uri = served;
        std::thread([&, served, window = QPointer<MainWindow>(&window)] {
            const auto port =
                static_cast<std::uint16_t>(std::stoi(served.substr(std::string("dav://127.0.0.1:").size())));
            {
                // More than the reader has workers.
                testing::SlowClients slow(port, 20, 20, std::chrono::seconds(1), std::chrono::seconds(60));
                connected = slow.Connected();
                const int plain = testing::connectTo(port);
                testing::sendAll(plain, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                answer = testing::readAll(plain, std::chrono::seconds(30));
                ::close(plain);
                answeredWhileHeld = slow.WithinLimit();
                slow.Join();
                closedByServer = slow.ClosedByServer();
            }
            QMetaObject::invokeMethod(
                qApp,
                [window] {
                    if (window)
                        window->OnCommand(kCommandExit);
                },
                Qt::QueuedConnection);
        }).detach();
    };
    const int result = RunReaderProgram({}, options);
    ASSERT_FALSE(uri.empty()) << "the share was not mounted through gvfs";
    EXPECT_EQ(result, 0);
    ASSERT_EQ(connected, 40);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    EXPECT_TRUE(answeredWhileHeld) << "the ordinary request was answered only after the slow clients gave up";
    EXPECT_EQ(closedByServer, 40) << "slow clients were still held after a minute";
}

// Unmounting the share in the file manager ends the run as pulling the drive does.
TEST_F(ReaderEndToEnd, UnmountingTheShareEndsTheRun)
{
    ZXP_REQUIRE(zxp::testing::Capability::Gvfs);
    const fs::path root = m_dir / "STICK";
    ProgramOptions options;
    const testing::DriveBlock made = PasswordDrive("STICK", options);
    if (made == testing::DriveBlock::noBirthTime)
        GTEST_SKIP() << "needs a file system that reports creation times";
    ASSERT_EQ(made, testing::DriveBlock::written) << "the drive's key block could not be written";
    std::string uri;
    auto exitedByTest = std::make_shared<std::atomic<bool>>(false);
    auto runEnded = std::make_shared<std::atomic<bool>>(false);
    options.onServing = [&, runEnded](const std::string& served, MainWindow& window) {
        uri = served;
        // Should the program miss the unmount, the test ends the run itself after a while.
        auto fallback = [exitedByTest, target = QPointer<MainWindow>(&window)] {
            if (target) {
                *exitedByTest = true;
                target->OnCommand(kCommandExit);
            }
        };
        std::thread([served, fallback, runEnded] {
            run("timeout 30 gio mount -u '" + served + "' 2>&1");
            for (int wait = 0; wait < 200 && !*runEnded; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!*runEnded)
                QMetaObject::invokeMethod(qApp, fallback, Qt::QueuedConnection);
        }).detach();
    };
    const int result = RunReaderProgram({}, options);
    *runEnded = true;
    ASSERT_FALSE(uri.empty()) << "the share was not mounted through gvfs";
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(*exitedByTest) << "the run went on after its share was unmounted";
    EXPECT_EQ(slurp(Bookmarks()).find(uri), std::string::npos);
    EXPECT_FALSE(fs::exists(DefaultMappingRecordFile()));
}

// As root without gvfs: davfs2 mounts the share on a private folder and its daemon's user is
// admitted; the folder goes again when the drive is secured.
TEST_F(ReaderEndToEnd, Davfs2MountServesTheDriveWhenRunAsRoot)
{
    ZXP_REQUIRE(zxp::testing::Capability::Root, zxp::testing::Capability::Fuse);
    if (std::system("test -x /usr/sbin/mount.davfs -o -x /sbin/mount.davfs") != 0)
        GTEST_SKIP() << "davfs2 (mount.davfs) is not installed";
    const fs::path root = m_dir / "DISC";
    ProgramOptions options;
    const testing::DriveBlock made = PasswordDrive("DISC", options);
    if (made == testing::DriveBlock::noBirthTime)
        GTEST_SKIP() << "needs a file system that reports creation times";
    ASSERT_EQ(made, testing::DriveBlock::written) << "the drive's key block could not be written";
    const std::string payload = std::string(70000, 'q') + "end";
    std::string uri, readBack, copyOutput;
    options.mountTool = ProgramOptions::MountTool::Davfs;
    options.onServing = [&](const std::string& served, MainWindow& window) {
        uri = served;
        std::thread([&, folder = served.substr(7), window = &window] {
            std::ofstream(m_dir / "in.txt", std::ios::binary) << payload;
            copyOutput = run("timeout 60 cp '" + (m_dir / "in.txt").string() + "' '" + folder +
                             "/in.txt' 2>&1 && sync && timeout 60 cp '" + folder + "/in.txt' '" +
                             (m_dir / "out.txt").string() + "' 2>&1");
            readBack = slurp(m_dir / "out.txt");
            QMetaObject::invokeMethod(
                window, [window] { window->OnCommand(kCommandExit); }, Qt::QueuedConnection);
        }).detach();
    };
    const int result = RunReaderProgram({}, options);
    ASSERT_FALSE(uri.empty()) << "davfs2 did not mount the share";
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(uri.starts_with("file:///run/zxproam-")) << uri;
    EXPECT_TRUE(readBack == payload) << readBack.size() << " bytes read back; " << copyOutput;
    EXPECT_FALSE(fs::exists(uri.substr(7)));
    EXPECT_EQ(slurp(Bookmarks()).find(uri), std::string::npos);
}

// Root's run on a machine without gio (gio hidden in a mount namespace of the test's own) picks davfs2
// by itself, and the decrypted tree it mounts is root's alone: another local user can neither list
// the folder nor read a file in it.
TEST_F(ReaderFolders, RootsDavfs2MountWithoutGioIsClosedToOtherUsers)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::Root, Capability::Fuse, Capability::PrivateMounts);
    if (std::system("test -x /usr/sbin/mount.davfs -o -x /sbin/mount.davfs") != 0)
        GTEST_SKIP() << "davfs2 (mount.davfs) is not installed";
    ASSERT_EQ(zxp::testing::enterPrivateMountNamespace(), "");
    std::vector<std::string> hidden;
    for (const char* gio : {"/usr/bin/gio", "/bin/gio", "/usr/local/bin/gio"}) {
        if (::access(gio, X_OK) == 0 && ::mount("/dev/null", gio, nullptr, MS_BIND, nullptr) == 0)
            hidden.emplace_back(gio);
    }
    ASSERT_TRUE(GioPath().empty()) << "gio could not be hidden";
    const fs::path root = m_dir / "DISC";
    ProgramOptions options;
    const testing::DriveBlock made = PasswordDrive("DISC", options);
    if (made == testing::DriveBlock::noBirthTime)
        GTEST_SKIP() << "needs a file system that reports creation times";
    ASSERT_EQ(made, testing::DriveBlock::written) << "the drive's key block could not be written";
    std::string uri, copyOutput;
    struct stat folderInfo
    {};
    int otherUser = -1;
    options.onServing = [&](const std::string& served, MainWindow& window) {
        uri = served;
        std::thread([&, folder = served.substr(7), window = &window] {
            std::ofstream(m_dir / "in.txt") << "root's secret\n";
            copyOutput = run("timeout 60 cp '" + (m_dir / "in.txt").string() + "' '" + folder + "/in.txt' 2>&1");
            ::stat(folder.c_str(), &folderInfo);
            // 0: both refused; 1: the folder could be listed; 2: the file could be read.
            otherUser = zxp::testing::runUnprivileged([&folder] {
                const int listing = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
                const int file = ::open((folder + "/in.txt").c_str(), O_RDONLY);
                return listing >= 0 ? 1 : file >= 0 ? 2 : 0;
            });
            QMetaObject::invokeMethod(
                window, [window] { window->OnCommand(kCommandExit); }, Qt::QueuedConnection);
        }).detach();
    };
    const int result = RunReaderProgram({}, options);
    for (const auto& gio : hidden)
        ::umount(gio.c_str());
    ASSERT_FALSE(uri.empty()) << "the share was not mounted through davfs2";
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(uri.starts_with("file:///run/zxproam-")) << uri;
    EXPECT_TRUE(copyOutput.empty()) << copyOutput;
    EXPECT_EQ(folderInfo.st_uid, ::getuid());
    EXPECT_EQ(folderInfo.st_gid, ::getgid());
    EXPECT_EQ(folderInfo.st_mode & 07777, 0700u);
    EXPECT_EQ(otherUser, 0) << "another user reached the decrypted tree";
    EXPECT_FALSE(fs::exists(uri.substr(7)));
}

// A run that died leaves its mount, bookmark and record; the next start clears them.
TEST_F(ReaderEndToEnd, ADeadRunsMountIsRemovedAtTheNextStart)
{
    ZXP_REQUIRE(zxp::testing::Capability::Gvfs);
    testing::PeerDrive drive;
    const std::string missing = drive.Open(kStoreKindFileMode, "stale");
    if (!missing.empty())
        GTEST_SKIP() << "needs " << missing;
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(drive.Url().substr(17)));
    {
        ShareMapper crashed(GioRunner(), DefaultMappingRecordFile(), DefaultBookmarksFile());
        ASSERT_TRUE(crashed.Connect(port, "OLD")) << "the share was not mounted through gvfs";
    }
    const std::string uri = ShareUri(port);
    ASSERT_NE(run("timeout 30 gio mount -l 2>&1").find("127.0.0.1"), std::string::npos);
    // The record now names a process that is gone.
    auto records = ParseMappingRecords(slurp(DefaultMappingRecordFile()));
    ASSERT_EQ(records.size(), 1u);
    records[0].pid = 999999;
    std::ofstream(DefaultMappingRecordFile(), std::ios::trunc) << FormatMappingRecords(records);

    ShareMapper next(GioRunner(), DefaultMappingRecordFile(), DefaultBookmarksFile());
    next.RemoveStale();
    EXPECT_EQ(run("timeout 30 gio mount -l 2>&1").find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(slurp(Bookmarks()).find(uri), std::string::npos);
    EXPECT_FALSE(fs::exists(DefaultMappingRecordFile()));
}

} // namespace
} // namespace zxp::roam
