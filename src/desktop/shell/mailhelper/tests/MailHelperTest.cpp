// The mail helper: what is mailed and what is removed under the removal switch, the day-old sweep
// (with a clock the test moves), links that are never followed, and the real `msgapihlp` started
// by a sender and handing the files to a stand-in for xdg-email.
#include "desktop/shell/mailhelper/MailHelper.h"

#include "platform/Environment.h"
#include "platform/ipc/MessageBus.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary that closes at the end of the statement, so the content is on file
// before the caller goes on.
void writeFile(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Gives an empty string for a file that cannot be opened, so a comparison with expected text fails
// instead of stopping the test.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::u16string u16(const fs::path& p)
{
    return platform::toUtf16Lossy(p.string());
}

// Gives each test a mail root with one fresh mail folder, and a helper whose mail program, removal
// values and clock are plain members of the fixture. Tests steer the helper by setting those
// members and read what it mailed from m_mailed.
class MailHelperTest : public ::testing::Test
{
protected:
    // Must bear being called more than once in a test, since the table test calls it per case: the
    // base folder may already exist, and m_folder moves to the newly made mail folder.
    void SetUp() override
    {
        // The test's name keeps the folders of different tests apart.
        m_base = platform::placePath(platform::Place::UserState) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_base);
        m_root = m_base / "mail";
        int error = 0;
        const auto folder = makeMailFolder(m_root, error);
        ASSERT_TRUE(folder) << error;
        m_folder = *folder;
    }

    // The callbacks hold the fixture's address and read its members when called, not when built. A
    // test can therefore change m_user or m_clockAhead after the helper has been constructed.
    HelperCalls calls()
    {
        HelperCalls c;
        c.root = m_root;
        // Notes the files before returning the exit code, so refused mailings are recorded too.
        c.mail = [this](const std::vector<fs::path>& files) {
            m_mailed.push_back(files);
            return m_mailExit;
        };
        c.removalValue = [this](bool machine) { return machine ? m_machine : m_user; };
        // Files carry real times, so the clock is moved relative to the real one: an offset of 25h
        // makes a folder created just now look 25 hours old.
        c.now = [this] { return std::chrono::system_clock::now() + m_clockAhead; };
        return c;
    }

    fs::path m_base;
    fs::path m_root;
    fs::path m_folder;
    // 0 stands for files handed over; the tests use 3 for a refusal and -1 for a mail program that
    // is missing.
    int m_mailExit = 0;
    // Empty means that no value is set, which is different from 0: an empty value leaves the
    // decision to the next source.
    std::optional<std::uint32_t> m_machine;
    std::optional<std::uint32_t> m_user;
    std::chrono::hours m_clockAhead{0};
    std::vector<std::vector<fs::path>> m_mailed;
};

TEST_F(MailHelperTest, MailedFilesStayForTheMailClientAndRefusedOnesGoByTheSwitch)
{
    struct Case
    {
        const char* what;
        int mailExit;
        std::optional<std::uint32_t> machine, user;
        std::uint32_t requestDefault;
        Served served;
        bool removed;
    };
    // Removal matters only after a refusal. When the mail program takes the files they stay even
    // with the switch on, because the mail client may still have to read them.
    const Case cases[] = {
        {"handed over: kept for the mail client", 0, {}, {}, 1, Served::Mailed, false},
        {"refused, switch on by default", 3, {}, {}, 1, Served::Refused, true},
        {"refused, the request keeps them", 3, {}, {}, 0, Served::Refused, false},
        {"refused, machine 1 but user 0", 3, 1u, 0u, 1, Served::Refused, false},
        {"refused, machine 0 and no user value", 3, 0u, {}, 1, Served::Refused, false},
        {"refused, machine 0 but user 1", 3, 0u, 1u, 0, Served::Refused, true},
        {"mail program missing", -1, {}, {}, 1, Served::Refused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has run this once already, but every case needs a folder of its own, as
        // the case before it ended by removing the whole root.
        SetUp();
        writeFile(m_folder / "a.zxp", "A");
        writeFile(m_folder / "b c.zxp", "B");
        m_mailExit = c.mailExit;
        m_machine = c.machine;
        m_user = c.user;
        // The record of mailings grows over the life of the fixture, and the checks below expect
        // the one made by this case.
        m_mailed.clear();
        MailHelper helper(calls());
        EXPECT_EQ(helper.serveList({u16(m_folder) + u"/", {u"a.zxp", u"b c.zxp"}, c.requestDefault}), c.served);
        // Stops here when nothing was mailed, because the next line reads the first entry.
        ASSERT_EQ(m_mailed.size(), 1u);
        // The paths arrive joined to the folder and in the order of the list; the name with a
        // space stays one path.
        EXPECT_EQ(m_mailed[0], (std::vector<fs::path>{m_folder / "a.zxp", m_folder / "b c.zxp"}));
        EXPECT_EQ(fs::exists(m_folder), !c.removed);
        fs::remove_all(m_root);
    }
}

TEST_F(MailHelperTest, AMissingFileOrALinkRefusesTheWholeMailAndOnlyTheFolderIsCleared)
{
    const fs::path outside = m_base / "outside.txt";
    writeFile(outside, "not ours to remove");
    writeFile(m_folder / "a.zxp", "A");
    // The target exists, so a refusal of this name comes from its being a link and not from a
    // missing file.
    fs::create_symlink(outside, m_folder / "link.zxp");
    MailHelper helper(calls());
    // Keeps the files through the first refusal, because the second request needs a.zxp to be
    // there still.
    m_user = 0;
    EXPECT_EQ(helper.serveList({u16(m_folder), {u"a.zxp", u"gone.zxp"}, 1}), Served::Refused);
    EXPECT_TRUE(fs::exists(m_folder / "a.zxp"));
    // Without a user or machine value the request's own 1 decides, and the second refusal clears
    // the folder.
    m_user.reset();
    EXPECT_EQ(helper.serveList({u16(m_folder), {u"a.zxp", u"link.zxp"}, 1}), Served::Refused);
    EXPECT_TRUE(m_mailed.empty()) << "nothing is mailed through a link or with a file missing";
    // Looks at the link itself, so a link left behind would be noticed whatever became of its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_folder / "link.zxp")));
    EXPECT_FALSE(fs::exists(m_folder));
    // Removing the link must leave its target alone; the content shows that it was neither deleted
    // nor overwritten.
    EXPECT_EQ(readFile(outside), "not ours to remove");
}

TEST_F(MailHelperTest, RequestsOutsideTheMailFoldersAreDroppedUntouched)
{
    writeFile(m_folder / "a.zxp", "A");
    const fs::path other = m_base / "elsewhere";
    fs::create_directories(other);
    writeFile(other / "a.zxp", "A");
    // Set for the last request of the test, which is accepted, refused by the mail program and
    // then cleared away.
    m_mailExit = 3;
    MailHelper helper(calls());
    // In order: a file outside the root, a way through dot-dot, a file directly in the root, and a
    // bare name without a folder.
    const std::u16string requests[] = {u16(other / "a.zxp"), u16(m_folder / ".." / "Email x" / "a.zxp"),
                                       u16(m_root / "a.zxp"), u"a.zxp"};
    for (const std::u16string& r : requests)
        EXPECT_EQ(helper.serveFile(r), Served::Dropped) << platform::toUtf8Lossy(r);
    EXPECT_EQ(helper.serveList({u16(other), {u"a.zxp"}, 1}), Served::Dropped);
    EXPECT_TRUE(m_mailed.empty());
    EXPECT_TRUE(fs::exists(other / "a.zxp"));
    // The contrast to the dropped requests: this one reaches the mail program. A single file
    // carries no removal wish of its own, and with no value set it is removed on refusal.
    EXPECT_EQ(helper.serveFile(u16(m_folder / "a.zxp")), Served::Refused);
    EXPECT_FALSE(fs::exists(m_folder)) << "a single refused file goes with its folder";
}

TEST_F(MailHelperTest, TheSweepRemovesMailFoldersOlderThanADayAndNothingElse)
{
    writeFile(m_folder / "a.zxp", "A");
    const fs::path outside = m_base / "outside";
    fs::create_directories(outside);
    writeFile(outside / "keep.txt", "K");
    // The link has the name of a mail folder and leads to a real folder, so only its being a link
    // can keep the sweep out of it.
    fs::create_directory_symlink(outside, m_root / "Email link");
    MailHelper helper(calls());

    // An hour short of a day: nothing is old enough yet.
    m_clockAhead = 23h;
    EXPECT_EQ(helper.sweep(), 0);
    EXPECT_TRUE(fs::exists(m_folder / "a.zxp"));

    m_clockAhead = 25h;
    // The folder is now past a day, so the switch alone holds the sweep back.
    m_user = 0;
    EXPECT_EQ(helper.sweep(), 0) << "the switch is off";
    EXPECT_TRUE(fs::exists(m_folder / "a.zxp"));

    m_user.reset();
    // With neither value set the sweep does remove. The count of 1 is the mail folder; the link is
    // not counted.
    EXPECT_EQ(helper.sweep(), 1);
    EXPECT_FALSE(fs::exists(m_folder));
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link in the mail root is never followed";
}

TEST_F(MailHelperTest, TheReceivedBytesDecideTheRequest)
{
    writeFile(m_folder / "a.zxp", "A");
    MailHelper helper(calls());
    const auto list = encodeMailFileList({u16(m_folder) + u"/", {u"a.zxp"}, 1});
    // Cutting the last two bytes takes the closing NUL away and leaves a total larger than what
    // arrived.
    helper.receive(kMailFileList, std::span(list).first(list.size() - 2));
    helper.receive(0x12345678, list);
    // Lists are served on a thread of their own, so the check that nothing was mailed means
    // something only once that thread is done.
    helper.waitIdle();
    EXPECT_TRUE(m_mailed.empty()) << "a cut record and an unknown kind are dropped";
    helper.receive(kMailFileList, list);
    // The worker and the next call both append to m_mailed without a lock, so the worker must have
    // finished first.
    helper.waitIdle();
    // A single file is served inside the call, which is why the count can be checked without
    // waiting. The file is still there because the first mailing succeeded.
    helper.receive(kMailFile, encodeMailFile(u16(m_folder / "a.zxp")));
    EXPECT_EQ(m_mailed.size(), 2u);
}

TEST_F(MailHelperTest, AListThatFindsNoThreadIsDroppedAndItsFilesStay)
{
    writeFile(m_folder / "a.zxp", "A");
    MailHelper helper(calls());
    const auto list = encodeMailFileList({u16(m_folder) + u"/", {u"a.zxp"}, 1});
    ::testing::internal::CaptureStderr();
    {
        // Makes thread starts fail for as long as it lives; the braces end that before the request
        // is repeated.
        platform::FailWorkerStartForTesting noThreads;
        helper.receive(kMailFileList, list);
    }
    helper.waitIdle();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("msgapihlp: a mail request was dropped: no thread could be started"), std::string::npos)
        << said;
    EXPECT_TRUE(m_mailed.empty());
    // The request asks for removal, yet a dropped request is not a refused mailing, so the file
    // must stay for another try.
    EXPECT_EQ(readFile(m_folder / "a.zxp"), "A");
    // With threads again the same request is served.
    helper.receive(kMailFileList, list);
    helper.waitIdle();
    EXPECT_EQ(m_mailed.size(), 1u);
}

// The real helper, started by the first sender that cannot find it, with a recording stand-in for
// the desktop's mail program first on PATH.
class MailHelperProgramTest : public MailHelperTest
{
protected:
    // The real helper runs as a process of its own and cannot use the callbacks of the fixture.
    // The mail folder is therefore made again under mailRoot(), and the helper is steered through
    // the environment, which must be set before a sender starts it.
    void SetUp() override
    {
        MailHelperTest::SetUp();
        m_root = mailRoot();
        int error = 0;
        const auto folder = makeMailFolder(m_root, error);
        ASSERT_TRUE(folder) << error;
        m_folder = *folder;
        m_install = m_base / "install";
        m_bin = m_base / "bin";
        fs::create_directories(m_install);
        fs::create_directories(m_bin);
        // The built helper is linked into the install folder under the name msgapihlp.
        fs::create_symlink(ZXP_MAIL_HELPER, m_install / "msgapihlp");
        // The script writes one argument per line, closes with "--" and only then renames the file
        // to "calls", so a reader does not see half a call. Its exit code comes from the file
        // "exit", or is 0 when there is none.
        writeFile(m_bin / "xdg-email", "#!/bin/sh\n"
                                       "out=\"" +
                                           (m_base / "calls").string() +
                                           "\"\n"
                                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\n"
                                           "echo -- >> \"$out.part\"; mv \"$out.part\" \"$out\"\n"
                                           "exit \"$(cat \"" +
                                           (m_base / "exit").string() + "\" 2>/dev/null || echo 0)\"\n");
        fs::permissions(m_bin / "xdg-email", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_oldPath = path != nullptr ? path : "/usr/bin:/bin";
        ::setenv("PATH", (m_bin.string() + ":" + m_oldPath).c_str(), 1);
        ::setenv("ZENTROX_INSTALL_DIR", m_install.c_str(), 1);
    }

    void TearDown() override
    {
        // The next test's helper must start with that test's PATH and stand-in.
        if (const win::HWND w = win::FindWindowW(kHelperClass, kHelperTitle))
            (void)win::PostMessageW(w, win::WM_CLOSE, 0, 0);
        // Waits up to 10 seconds (200 times 50 ms) for the helper's window to go, since the next
        // test would otherwise reach the old process.
        for (int i = 0; i < 200 && win::FindWindowW(kHelperClass, kHelperTitle) != nullptr; ++i)
            std::this_thread::sleep_for(50ms);
        ::setenv("PATH", m_oldPath.c_str(), 1);
        ::unsetenv("ZENTROX_INSTALL_DIR");
    }

    // What the stand-in was called with, once it has been; empty when it is not called in time.
    std::string awaitCalls()
    {
        const fs::path calls = m_base / "calls";
        // A list is served after the sender has gone on, so the result is polled for up to 10
        // seconds.
        for (int i = 0; i < 200 && !fs::exists(calls); ++i)
            std::this_thread::sleep_for(50ms);
        return fs::exists(calls) ? readFile(calls) : std::string();
    }

    fs::path m_install;
    fs::path m_bin;
    std::string m_oldPath;
};

TEST_F(MailHelperProgramTest, ASenderStartsTheHelperWhichAttachesTheListedFiles)
{
    writeFile(m_folder / "a.zxp", "A");
    // The leading dash and the space show that each file is passed as one full path that cannot be
    // taken for an option.
    writeFile(m_folder / "-n b.zxp", "B");
    // A helper already running would take the request, and the start by the sender would go
    // untested.
    ASSERT_EQ(win::FindWindowW(kHelperClass, kHelperTitle), nullptr);
    const auto record = encodeMailFileList({u16(m_folder) + u"/", {u"a.zxp", u"-n b.zxp"}, 1});
    ASSERT_TRUE(sendMailRequest(kMailFileList, record, 10s));
    // The last "--" is written by the script as its end mark and is not an argument from the
    // helper.
    EXPECT_EQ(awaitCalls(), "--attach\n" + (m_folder / "a.zxp").string() + "\n--attach\n" +
                                (m_folder / "-n b.zxp").string() + "\n--\n");
    EXPECT_TRUE(fs::exists(m_folder / "a.zxp")) << "kept for the mail client to read";
}

TEST_F(MailHelperProgramTest, ARefusedMailingRemovesTheFilesAtOnce)
{
    writeFile(m_base / "exit", "1\n");
    writeFile(m_folder / "archive.zpk", "Z");
    ASSERT_TRUE(sendMailRequest(kMailFile, encodeMailFile(u16(m_folder / "archive.zpk")), 10s));
    // A single file is served before the sender goes on.
    EXPECT_EQ(readFile(m_base / "calls"), "--attach\n" + (m_folder / "archive.zpk").string() + "\n--\n");
    EXPECT_FALSE(fs::exists(m_folder));
}

} // namespace
} // namespace zxp::mail
