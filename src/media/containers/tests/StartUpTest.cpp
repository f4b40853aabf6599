/*
 * Checks the manager's start-up against a fake machine, then the real hand-over of a path between
 * two managers, the remembered folder and the sparse-file query. FakeStart supplies the calls that
 * runStartUp makes and logs those with an effect, so a test compares one ordered list with the
 * list it expects. RunningManager plays the receiving side on a second thread, so
 * handOverToManager meets a live window. The last-path test changes a user setting and an
 * environment variable, so it mustn't run beside code that uses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/containers/HandOver.h"
#include "media/containers/ManagerSettings.h"
#include "media/containers/StartUp.h"
#include "media/containers/VdManTexts.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zxp::vdman {
namespace {

// A machine as the start sees it; every call it makes is written to `log` in order.
struct FakeStart
{
    // Zero is success, as for loginStatus. The defaults describe a logged-in token, the first
    // instance, a display and no policy against the manager.
    std::uint32_t tokenStatus = 0;
    bool loggedIn = true;
    std::uint32_t loginStatus = 0;
    bool firstInstance = true;
    HandOverResult handOver = HandOverResult::Activated;
    bool policyOff = false;
    bool display = true;
    std::vector<std::string> log;
    ManagerStart started;

    // The lambdas hold this, so the object must stay in place and outlive the calls; a copied
    // FakeStart has to be asked for calls of its own.
    StartUpCalls calls()
    {
        StartUpCalls c;
        c.offlineStandalone = [] { return false; };
        c.windows = [this] { return display; };
        c.message = [this](std::uint32_t id, std::uint32_t style) {
            log.push_back("box " + std::to_string(id) + " " + std::to_string(style));
        };
        c.messageWithCheck = [this](std::uint32_t id, std::uint32_t style, std::u16string_view key) {
            log.push_back("notice " + std::to_string(id) + " " + std::to_string(style) + " " +
                          platform::toUtf8Lossy(key));
        };
        c.automount = [this] { log.push_back("automount"); };
        // The fake takes any path and size, even an empty path and 0, and reports success; the
        // exit code 0 in the /create rows below comes from here.
        c.createHeadless = [this](const std::string& path, std::uint64_t mib) {
            log.push_back("create " + path + " " + std::to_string(mib));
            return 0;
        };
        c.initialise = [this] { log.push_back("init"); };
        c.uninitialise = [this] { log.push_back("uninit"); };
        c.loadLastPath = [] { return std::u16string(u"/home/u/Documents/"); };
        c.loggedInToken = [this](std::uint32_t& serial, bool& in) {
            // 41 marks the token found at the start and 42 the one a login brings, so the later
            // policy and dialog entries show which serial was carried on.
            serial = tokenStatus == 0 ? 41 : 0;
            in = loggedIn;
            return tokenStatus;
        };
        c.login = [this](std::uint32_t& serial) {
            log.push_back("login");
            if (loginStatus == 0)
                serial = 42;
            return loginStatus;
        };
        c.errorReport = [this](std::uint32_t status, std::uint32_t id) {
            log.push_back("error " + std::to_string(status) + " " + std::to_string(id));
        };
        c.takeSingleInstance = [this] {
            log.push_back("mutex");
            return firstInstance;
        };
        c.handOver = [this](bool add, std::u16string_view path) {
            log.push_back(std::string("handover ") + (add ? "add " : "front ") + platform::toUtf8Lossy(path));
            return handOver;
        };
        c.policyFlag = [this](std::uint32_t serial, std::uint32_t mask) {
            log.push_back("policy " + std::to_string(serial) + " " + std::to_string(mask));
            return policyOff;
        };
        c.runDialog = [this](const ManagerStart& s) {
            started = s;
            log.push_back("dialog " + std::to_string(s.serial) + " " + platform::toUtf8Lossy(s.addPath));
            return 0;
        };
        return c;
    }
};

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += p + "; ";
    return out;
}

TEST(StartUpTable, EachWayOutInItsOrder)
{
    const std::string notice = "notice 156 64 ZXP_VDMAN_LOGIN_MSG";
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        FakeStart world;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, std::vector<std::string> args, auto setUp, std::vector<std::string> expected) {
        // Each row starts from a default world and changes only what it needs. The case stores a
        // copy, so calls() is asked for later, on that copy.
        FakeStart world;
        setUp(world);
        cases.push_back({name, std::move(args), world, std::move(expected)});
    };
    // A refused command line shows its box before init, so no uninit follows; once init has run,
    // each way out in this table ends with uninit.
    add("bad command line", {"/add"}, [](FakeStart&) {}, {"box 155 16"});
    add("automount needs nothing else", {"-AUTOMOUNT"}, [](FakeStart&) {}, {"automount"});
    add("logged in", {}, [](FakeStart&) {}, {"init", "mutex", "policy 41 4", "dialog 41 ", "uninit"});
    add("logged in with a path", {"/add", "/srv/c.mnt"}, [](FakeStart&) {},
        {"init", "mutex", "policy 41 4", "dialog 41 /srv/c.mnt", "uninit"});
    add("logged out, then logs in", {}, [](FakeStart& w) { w.loggedIn = false; },
        {"init", notice, "login", "mutex", "policy 42 4", "dialog 42 ", "uninit"});
    add("no token at all", {}, [](FakeStart& w) { w.tokenStatus = 0xC01C0002; },
        {"init", notice, "login", "mutex", "policy 42 4", "dialog 42 ", "uninit"});
    add("login cancelled ends", {}, [](FakeStart& w) { w.loggedIn = false, w.loginStatus = kLoginCancelled; },
        {"init", notice, "login", "uninit"});
    // The failed login leaves the serial alone, so after the error with text 157 the start goes on
    // with 41, which the token query gave.
    add("login failed goes on", {}, [](FakeStart& w) { w.loggedIn = false, w.loginStatus = 0xC01C0007; },
        {"init", notice, "login", "error " + std::to_string(0xC01C0007u) + " 157", "mutex", "policy 41 4", "dialog 41 ",
         "uninit"});
    add("second start brings the first to the front", {}, [](FakeStart& w) { w.firstInstance = false; },
        {"init", "mutex", "handover front ", "uninit"});
    add("second start hands its path over", {"/srv/c.mnt", "-add"}, [](FakeStart& w) { w.firstInstance = false; },
        {"init", "mutex", "handover add /srv/c.mnt", "uninit"});
    // Being second is found out only at the mutex, after the login. The policy isn't asked on this
    // way, as no policy entry follows.
    add("second start logs in before it looks", {"/add", "/srv/c.mnt"},
        [](FakeStart& w) { w.firstInstance = false, w.loggedIn = false; },
        {"init", notice, "login", "mutex", "handover add /srv/c.mnt", "uninit"});
    add("second start without a window to find", {},
        [](FakeStart& w) { w.firstInstance = false, w.handOver = HandOverResult::WindowNotFound; },
        {"init", "mutex", "handover front ", "box 159 0", "uninit"});
    add("policy forbids", {}, [](FakeStart& w) { w.policyOff = true; },
        {"init", "mutex", "policy 41 4", "box 160 64", "uninit"});
    for (Case& c : cases) {
        runStartUp(c.args, c.world.calls());
        EXPECT_EQ(joined(c.world.log), joined(c.expected)) << c.name;
    }
}

// Without a display the interactive start ends with the no-display code before it asks anything;
// the automount pass, a creation from the command line and a refused command line need none.
TEST(StartUp, WithoutADisplayTheManagerEndsWith69)
{
    const struct
    {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> log;
    } cases[] = {
        {{}, 69, {}},
        {{"/add", "/srv/c.mnt"}, 69, {}},
        {{"/automount"}, 0, {"automount"}},
        {{"/create", "/srv/c.mnt", "16"}, 0, {"create /srv/c.mnt 16"}},
        // What is missing is the creation's to say, on the terminal, not a box's.
        {{"/create"}, 0, {"create  0"}},
        {{"/create", "/srv/c.mnt", "many"}, 0, {"create /srv/c.mnt 0"}},
    };
    for (const auto& c : cases) {
        FakeStart world;
        world.display = false;
        // Logged out as well: if the display were checked after the login notice, that notice
        // would appear in the log, which must be empty for code 69.
        world.loggedIn = false;
        EXPECT_EQ(runStartUp(c.args, world.calls()), c.code) << joined(c.args);
        EXPECT_EQ(joined(world.log), joined(c.log));
    }
}

TEST(StartUp, OfflineStandaloneEndsBeforeEvenTheCommandLine)
{
    FakeStart world;
    StartUpCalls calls = world.calls();
    // Replaced after calls() filled the struct. The arguments hold no known switch, which would
    // otherwise bring the command-line box, so the empty log shows that this question comes first.
    calls.offlineStandalone = [] { return true; };
    EXPECT_EQ(runStartUp({"/nonsense"}, calls), 0);
    EXPECT_TRUE(world.log.empty()) << joined(world.log);
}

TEST(StartUp, ThePathAndKeptFolderReachTheDialog)
{
    FakeStart world;
    const std::string cwd = std::filesystem::current_path().string();
    // The quotes belong to the name and stay in it; the relative path is joined to the current
    // folder, and the switch matches in capitals too.
    EXPECT_EQ(runStartUp({"/ADD", "\"quoted\" name.mnt"}, world.calls()), 0);
    EXPECT_TRUE(world.started.add);
    EXPECT_EQ(world.started.addPath, platform::toUtf16Lossy(cwd + "/\"quoted\" name.mnt"));
    EXPECT_EQ(world.started.lastPath, u"/home/u/Documents/");
}

// The receiving manager's window on its own thread, dispatching as its event loop would.
class RunningManager
{
public:
    // Returns only once the window has opened or failed. The wait also keeps opened valid: it's a
    // local that the thread writes through a reference, once, before the constructor ends.
    explicit RunningManager(std::u16string title)
    {
        std::atomic<int> opened{0};
        m_thread = std::thread([this, title, &opened] {
            ManagerWindowLink link;
            ManagerWindowLink::Handlers h;
            // Runs on the window's thread. The vector has no lock, so a test may read it only when
            // no send is under way; the counters are atomic because a test polls them while
            // messages arrive.
            h.openPath = [this](const std::u16string& p) { paths.push_back(p); };
            h.activate = [this] { ++activations; };
            h.refresh = [this] { ++refreshes; };
            // A failed open stores -1, which ends the constructor's wait too, so the failure shows
            // in ok and doesn't hang the test.
            opened = link.open(title, h) == win::ERROR_SUCCESS ? 1 : -1;
            // The short wait makes the loop look at m_stop again even when no message comes.
            while (!m_stop)
                link.endpoint().waitAndDispatch(20);
            link.close();
        });
        while (opened == 0)
            std::this_thread::yield();
        ok = opened == 1;
    }
    ~RunningManager()
    {
        // The flag comes first, or join would wait forever; without the join, destroying a running
        // std::thread ends the process.
        m_stop = true;
        m_thread.join();
    }
    template <typename F> bool waitFor(F done)
    {
        // At most 500 waits of 10 ms, about five seconds, after which one last call of done
        // decides.
        for (int i = 0; i < 500 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }

    bool ok = false;
    std::vector<std::u16string> paths;
    std::atomic<int> activations{0};
    std::atomic<int> refreshes{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(HandOver, APathArrivesAndWithoutOneOnlyActivation)
{
    const std::u16string title = managerText(txt::WindowTitle);
    EXPECT_EQ(handOverToManager(title, false, u""), HandOverResult::WindowNotFound);
    RunningManager manager(title);
    ASSERT_TRUE(manager.ok);

    // Sent, not posted: the path has been taken when the call returns.
    const std::u16string path = u"/home/u/Ünïcode \"c\".mnt";
    EXPECT_EQ(handOverToManager(title, true, path), HandOverResult::PathSent);
    ASSERT_EQ(manager.paths.size(), 1u);
    EXPECT_EQ(manager.paths[0], path);
    EXPECT_EQ(manager.activations, 0);

    // Without add the path is dropped and only the activation goes out. It may arrive after the
    // call has returned, so the test waits for it.
    EXPECT_EQ(handOverToManager(title, false, u"/ignored"), HandOverResult::Activated);
    EXPECT_TRUE(manager.waitFor([&] { return manager.activations == 1; }));
    EXPECT_EQ(manager.paths.size(), 1u);

    // What the tray posts after it mounted something.
    const win::HWND window = win::FindWindowW(nullptr, title.c_str());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(win::PostMessageW(window, kRefreshMessage, 0, 0));
    EXPECT_TRUE(manager.waitFor([&] { return manager.refreshes == 1; }));

    // A path the records cannot hold is not sent.
    EXPECT_EQ(handOverToManager(title, true, std::u16string(kMaxHandedPathBytes / 2 + 1, u'\u00e9')),
              HandOverResult::Failed);
    // Half the limit plus one letters, at two UTF-8 bytes each, exceed the limit by at least one
    // byte, so nothing arrives and the count stays at one.
    EXPECT_EQ(manager.paths.size(), 1u);
}

TEST(HandOver, OnlyWholeTerminatedPathsThatFitAreTaken)
{
    struct Case
    {
        const char* name;
        std::u16string units; // as sent, terminator included where there is one
        // The size the sender states, which need not match units: 13 bytes for seven units cut the
        // last one in half, and that row must be refused.
        std::size_t byteCount;
        win::ULONG_PTR dwData;
        bool taken;
    };
    // The limit counts UTF-8 bytes while the message carries UTF-16, so this path fills it with
    // half as many units; the row with one more ASCII letter goes a byte over.
    const std::u16string fits(kMaxHandedPathBytes / 2, u'\u00e9'); // two UTF-8 bytes each
    const Case cases[] = {
        {"plain", std::u16string(u"/a.mnt\0", 7), 14, 0, true},
        {"longest", fits + u'\0', (fits.size() + 1) * 2, 0, true},
        {"one byte too long", fits + u"p" + u'\0', (fits.size() + 2) * 2, 0, false},
        {"lone surrogate", std::u16string(u"/a\xD800z\0", 5), 10, 0, false},
        {"no terminator", u"/a.mnt", 12, 0, false},
        {"odd byte count", std::u16string(u"/a.mnt\0", 7), 13, 0, false},
        {"inner terminator", std::u16string(u"/a\0b\0", 5), 10, 0, false},
        {"empty", std::u16string(u"\0", 1), 2, 0, false},
        {"another request", std::u16string(u"/a.mnt\0", 7), 14, 1, false},
    };
    for (const Case& c : cases) {
        // The message points into this string, so it has to live through the decode.
        std::u16string copy = c.units;
        const win::COPYDATASTRUCT data{c.dwData, static_cast<win::DWORD>(c.byteCount), copy.data()};
        EXPECT_EQ(decodeHandedPath(data).has_value(), c.taken) << c.name;
    }
}

TEST(LastPath, DocumentsFirstThenTheFolderOfWhatWasChosen)
{
    const char* oldDocs = std::getenv("XDG_DOCUMENTS_DIR");
    ::setenv("XDG_DOCUMENTS_DIR", "/srv/docs", 1);
    platform::RegistryKey key;
    // With no stored value the load has to fall back to the documents folder, here the one from
    // the variable just set.
    if (key.open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
        (void)key.deleteValue(kLastPathValue);
    std::u16string last = loadLastPath();
    EXPECT_EQ(last, u"/srv/docs/");

    struct Case
    {
        std::u16string chosen, folder;
    };
    const Case cases[] = {
        {u"/home/u/disks/c.mnt", u"/home/u/disks/"},
        {u"\\\\server\\share\\deep\\c.mnt", u"\\\\server\\share\\deep\\"},
        {u"E:\\c.mnt", u"E:\\"},
    };
    for (const Case& c : cases) {
        // A save updates last and the stored value together, so both are compared. The folder
        // keeps the separators of the chosen path, including the final one.
        EXPECT_TRUE(saveLastPath(c.chosen, last));
        EXPECT_EQ(last, c.folder);
        EXPECT_EQ(loadLastPath(), c.folder);
    }
    // A name beyond its field is refused and the kept folder stays.
    EXPECT_FALSE(saveLastPath(u"/tmp/" + std::u16string(300, u'n'), last));
    // 300 letters exceed the name's field. Both values still hold the folder of the table's last
    // row, so the refusal changed neither.
    EXPECT_EQ(last, u"E:\\");
    EXPECT_EQ(loadLastPath(), u"E:\\");

    if (oldDocs != nullptr)
        ::setenv("XDG_DOCUMENTS_DIR", oldDocs, 1);
    else
        ::unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(SparseFiles, TheFileSystemDecides)
{
    struct statfs shm
    {};
    if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != 0x01021994)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    EXPECT_TRUE(volumeSupportsSparseFiles("/dev/shm"));
    // A container not made yet is judged by the folder it goes to.
    EXPECT_TRUE(volumeSupportsSparseFiles("/dev/shm/not/made/yet.mnt"));
    // A path on /proc and an empty path both get a plain false, so a caller needs no separate
    // error case for them.
    EXPECT_FALSE(volumeSupportsSparseFiles("/proc/self"));
    EXPECT_FALSE(volumeSupportsSparseFiles(""));
}

} // namespace
} // namespace zxp::vdman
