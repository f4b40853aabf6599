/*
 * Checks the launcher by letting a small probe stand in for the suite's programs and for xdg-open.
 * The fixture points the install folder and the probe's output at a scratch folder through
 * environment variables; a test links the probe there under a program's name, starts it through
 * the public calls and reads back the record it wrote. That record has one fixed path, so it has
 * to be removed before a start whose result or absence is to be judged. The tests at the end need
 * no fixture: they cover the system tools, the umask of a piped program and the telling apart of
 * processes by start time.
 */
#include "platform/process/Process.h"
#include "platform/process/ProcessStart.h"

#include "platform/file/Folders.h"
#include "platform/process/PipeRun.h"

#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zxp;
using namespace zxp::platform;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Cross-process waits are generous: a loaded machine running sanitised binaries is slow to start them.
constexpr milliseconds kPatience{60'000};

// What the probe saw: its working folder, extra descriptors, process id and arguments.
struct Record
{
    // "?" when the probe could not read its folder.
    std::string cwd;
    // The numbers above 2, with a blank after each, so an empty text means that nothing extra was
    // inherited.
    std::string descriptors;
    // Stays 0 in a default record, which is how a caller notices that the probe never reported.
    pid_t pid = 0;
    // Includes the program's own name as element 0; the arguments given start at element 1.
    std::vector<std::string> argv;
};

class ProcessTest : public ::testing::Test
{
protected:
    // Clears the probe's two control variables so that values from the surrounding environment
    // cannot make it wait or end with another exit code.
    ProcessTest()
        : m_install(m_env.root() / "install"), m_out(m_env.root() / "probe.out"),
          m_installVar("ZENTROX_INSTALL_DIR", m_install.string()), m_outVar("ZXP_PROBE_OUT", m_out.string())
    {
        fs::create_directories(m_install);
        ::unsetenv("ZXP_PROBE_RELEASE");
        ::unsetenv("ZXP_PROBE_EXIT");
    }
    ~ProcessTest() override
    {
        ::unsetenv("ZXP_PROBE_RELEASE");
        ::unsetenv("ZXP_PROBE_EXIT");
    }

    // Takes the install folder's name, not the Windows one: starting "zxpvdman64.exe" needs a link
    // called "ZxpVDMan". Creating a link that exists throws, so a test installs a name only once.
    void install(const std::string& ours) { fs::create_symlink(ZXP_PROCESS_PROBE, m_install / ours); }

    // Puts a probe named xdg-open first on PATH, so nothing is really opened.
    zxp::testing::ScopedVariable fakeDesktop()
    {
        const fs::path bin = m_env.root() / "bin";
        fs::create_directories(bin);
        // Lets a test call this twice; creating the link again would throw.
        if (!fs::exists(bin / "xdg-open"))
            fs::create_symlink(ZXP_PROCESS_PROBE, bin / "xdg-open");
        const char* path = std::getenv("PATH");
        // The probe's folder goes in front, so its xdg-open wins the search, and the old folders
        // stay behind it for other tools.
        return zxp::testing::ScopedVariable("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }

    // Splits the file at its NULs, keeping empty fields so that an empty argument can be told from
    // none. Folder "/tmp", no descriptors, process id 7 and arguments "p" and "" give the fields
    // "/tmp", "", "7", "p", "". Nothing while the file is absent; the probe renames it into place
    // after writing, so a half-written one is not seen.
    std::optional<Record> record() const
    {
        std::ifstream in(m_out, std::ios::binary);
        if (!in)
            return std::nullopt;
        const std::string raw = zxp::testing::readRest(in);
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\0') {
                fields.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        }
        // Folder, descriptors and process id come before the arguments; with fewer fields the
        // indexes and begin() + 3 below would run past the end.
        if (fields.size() < 3)
            return std::nullopt;
        return Record{fields[0], fields[1], static_cast<pid_t>(std::stol(fields[2])),
                      std::vector<std::string>(fields.begin() + 3, fields.end())};
    }

    // For a child that is still running or was started without a handle, where no wait can tell
    // when the record is there. After the time limit it notes a failure and returns a default
    // record, so the caller has to check the pid before using it.
    Record awaitRecord() const
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = record())
                return *r;
            std::this_thread::sleep_for(milliseconds(10));
        }
        ADD_FAILURE() << "the probe never ran";
        return {};
    }

    // Starts, waits for the end and returns what the probe saw.
    Record run(std::string_view windowsName, const std::vector<std::string>& args, const StartOptions& options = {})
    {
        // Without this, a failed start would be judged by the record of the run before. The checks
        // below are EXPECT because ASSERT works only in functions returning void; after a failure
        // the caller may therefore get an empty record.
        fs::remove(m_out);
        StartedProcess p;
        EXPECT_EQ(startProgram(windowsName, args, options, &p), win::ERROR_SUCCESS) << windowsName;
        int code = -1;
        EXPECT_EQ(p.wait(kPatience, &code), win::ERROR_SUCCESS);
        EXPECT_EQ(code, 0);
        return record().value_or(Record{});
    }

    // The order of these members matters: both paths are built from the environment's root, and
    // the variables from the paths.
    zxp::testing::ScopedTestEnvironment m_env;
    fs::path m_install;
    fs::path m_out;
    zxp::testing::ScopedVariable m_installVar;
    zxp::testing::ScopedVariable m_outVar;
};

// Signal 0 delivers nothing and only asks whether the number is in use. A zombie still counts as
// existing, so true means the child has been reaped, not merely ended.
bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

TEST_F(ProcessTest, ArgumentsArriveExactlyAsGiven)
{
    install("zxploy2");
    // Rows that a joined command line or a shell would alter: no arguments against one empty
    // argument, blanks, quotes, a trailing backslash, text beyond ASCII, and shell syntax that
    // must arrive as plain text.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"", "", "x"},
        {"a b", "c"},
        {"say \"hi\"", "back\\slash\\", "'single'"},
        {"Größe", "暗号化 \xF0\x9F\x94\x92"},
        {"$(touch pwned)", "; rm -rf /", "*", "`id`", "a|b", ">out"},
        {"-show", "-manual"},
    };
    for (const auto& args : cases) {
        const Record r = run("zxploy2.exe", args);
        EXPECT_EQ(r.argv.size(), args.size() + 1);
        // The size check above does not stop the test, so an empty record must not reach argv[0]
        // or begin() + 1.
        if (!r.argv.empty()) {
            EXPECT_EQ(r.argv[0], (m_install / "zxploy2").string());
            EXPECT_EQ(std::vector<std::string>(r.argv.begin() + 1, r.argv.end()), args);
        }
    }
    EXPECT_FALSE(fs::exists(m_env.root() / "pwned"));
}

TEST_F(ProcessTest, ParameterTextSplitsLikeTheProgramsOwnStartUp)
{
    struct Case
    {
        std::u16string text;
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {u"", {}},
        {u"   \t ", {}},
        {u"-show -manual", {u"-show", u"-manual"}},
        {u"  /automount\t", {u"/automount"}},
        {u"/extract \"C:\\My Files\\a.zpk\" \"D:\\out\"", {u"/extract", u"C:\\My Files\\a.zpk", u"D:\\out"}},
        {u"\"\"", {u""}},
        {u"\"\" x \"\"", {u"", u"x", u""}},
        {u"a\\\\b c\\", {u"a\\\\b", u"c\\"}},
        {u"a\\\"b", {u"a\"b"}},
        {u"a\\\\\\\"b", {u"a\\\"b"}},
        {u"\"a\\\\\" b", {u"a\\", u"b"}},
        {u"\"a\"\"b\" c", {u"a\"b", u"c"}},
        {u"x\"y z\"w", {u"xy zw"}},
        {u"\"unclosed arg", {u"unclosed arg"}},
        {u"Gr\u00f6\u00dfe \"\u6697\u53f7 \U0001F512\"", {u"Gr\u00f6\u00dfe", u"\u6697\u53f7 \U0001F512"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitParameters(c.text), c.args) << toUtf8Lossy(c.text);

    // The same splitting once more, through a real start: the quoted path with a blank has to
    // arrive as one argument.
    install("ZxpVDMan");
    fs::remove(m_out);
    StartedProcess p;
    ASSERT_EQ(startProgram(u"zxpvdman64.exe", u"/automount \"/media/u/My Disk\"", {}, &p), win::ERROR_SUCCESS);
    ASSERT_EQ(p.wait(kPatience), win::ERROR_SUCCESS);
    const auto r = record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->argv, (std::vector<std::string>{(m_install / "ZxpVDMan").string(), "/automount", "/media/u/My Disk"}));
}

TEST_F(ProcessTest, ProgramNamesMapWithoutRegardToCaseAndOthersAreRefused)
{
    // Several Windows names lead to one program, and some share nothing with its file name, so the
    // result cannot be derived by cutting "64.exe". The name returned has the install folder's
    // spelling, whatever the case of the question.
    const std::pair<std::string_view, std::string_view> known[] = {
        {"zxploy2.exe", "zxploy2"},   {"ZXPLOY2.EXE", "zxploy2"},      {"zxpvdman64.exe", "ZxpVDMan"},
        {"ZxpVDMan.exe", "ZxpVDMan"}, {"Vovoror64.exe", "Updater"},    {"Updater.exe", "Updater"},
        {"zxpepic64.exe", "zxpepic"}, {"Zentrox+ Revo64.exe", "zovo"}, {"ZxpRDD64.exe", "ZXPRDD"},
        {"ZXPROAM.EXE", "ZXPRoam"},   {"msgapihlp.exe", "msgapihlp"},  {"ZxpFldrWizard64.exe", "ZxpFldrWizard"},
    };
    for (const auto& [windows, ours] : known)
        EXPECT_EQ(suiteProgramName(windows), ours) << windows;

    // The length 15 keeps the NUL in the last name: 11 characters, the NUL and ".sh". Without it
    // the text would end at the NUL and be a valid name.
    const std::string unknown[] = {
        "",        "zxploy2", "notepad.exe",  "explorer.exe", "../zxploy2.exe",
        "/bin/sh", "sh",      " zxploy2.exe", "zxploy2.exe ", std::string("zxploy2.exe\0.sh", 15)};
    // With the program present, a refusal can only come from the name, and a wrong start would
    // leave a record.
    install("zxploy2");
    for (const auto& name : unknown) {
        EXPECT_FALSE(suiteProgramName(name).has_value()) << name;
        EXPECT_EQ(startProgram(name, std::vector<std::string>{}), win::ERROR_INVALID_NAME) << name;
    }
    EXPECT_EQ(startProgram(u"notepad.exe", u"log.txt"), win::ERROR_INVALID_NAME);
    // Gives a wrongly started probe time to write its record before its absence is checked.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(fs::exists(m_out)) << "a refused name started something";
}

TEST_F(ProcessTest, MissingOrUnrunnableProgramIsReported)
{
    // The name is in the table but nothing was linked for it, so this gets past the name check and
    // fails on the file.
    const auto missing = startProgram("Updater.exe", std::vector<std::string>{});
    EXPECT_EQ(missing, win::ERROR_FILE_NOT_FOUND);
    EXPECT_LE(shellInstanceValue(missing), 32);

    std::ofstream(m_install / "zxpepic") << "not a program";
    // The file exists but has no execute bit, which on Linux stops even root from running it.
    fs::permissions(m_install / "zxpepic", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(startProgram("zxpepic64.exe", std::vector<std::string>{"/encrypt"}), win::ERROR_ACCESS_DENIED);
}

TEST_F(ProcessTest, WaitGivesExitCodeAndTimesOutWhileRunning)
{
    install("zxptxtenc");
    // 255 is the largest status a process can hand back, and TERM ends by signal 15, so 128 + 15 =
    // 143 is expected.
    const std::pair<const char*, int> codes[] = {{"0", 0}, {"1", 1}, {"42", 42}, {"255", 255}, {"TERM", 128 + SIGTERM}};
    for (const auto& [text, expected] : codes) {
        // Has to be set before the start, as the child gets its environment then.
        zxp::testing::ScopedVariable exit("ZXP_PROBE_EXIT", text);
        StartedProcess p;
        ASSERT_EQ(startProgram("zxptxtenc.exe", std::vector<std::string>{}, {}, &p), win::ERROR_SUCCESS);
        int code = -1;
        ASSERT_EQ(p.wait(kPatience, &code), win::ERROR_SUCCESS);
        EXPECT_EQ(code, expected) << text;
    }

    // The probe runs until this file appears, so the time-outs below do not depend on how fast the
    // machine is.
    const fs::path release = m_env.root() / "release";
    zxp::testing::ScopedVariable hold("ZXP_PROBE_RELEASE", release.string());
    zxp::testing::ScopedVariable exit("ZXP_PROBE_EXIT", "3");
    StartedProcess p;
    ASSERT_EQ(startProgram("zxptxtenc.exe", std::vector<std::string>{}, {}, &p), win::ERROR_SUCCESS);
    // Zero only asks and returns. Neither time-out may use up the handle, since the waits below go
    // on with it.
    EXPECT_EQ(p.wait(milliseconds(0)), win::ERROR_WAIT_TIMEOUT);
    EXPECT_EQ(p.wait(milliseconds(50)), win::ERROR_WAIT_TIMEOUT);
    std::ofstream(release).put('x');
    int code = -1;
    ASSERT_EQ(p.wait(std::nullopt, &code), win::ERROR_SUCCESS);
    EXPECT_EQ(code, 3);
    // Reset so that the second wait has to deliver the code itself. The kernel reports an ended
    // child only once, so the answer must come from what the object kept.
    code = -1;
    EXPECT_EQ(p.wait(milliseconds(0), &code), win::ERROR_SUCCESS) << "an ended process must stay ended";
    EXPECT_EQ(code, 3);
    EXPECT_EQ(StartedProcess{}.wait(milliseconds(0)), win::ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTest, StartReturnsAtOnceAndTheChildIsReapedLater)
{
    install("zxpsde");
    const fs::path release = m_env.root() / "release";
    zxp::testing::ScopedVariable hold("ZXP_PROBE_RELEASE", release.string());
    for (const bool keepHandle : {false, true}) {
        SCOPED_TRACE(keepHandle ? "handle dropped" : "no handle");
        // A release file left from the first pass would let the second probe end at once.
        fs::remove(release);
        fs::remove(m_out);
        {
            // The handle goes at the end of this block, while the probe is still held, so reaping
            // has to work without it.
            StartedProcess p;
            // The probe waits for the release file, so returning here shows nobody waited for it.
            ASSERT_EQ(startProgram("zxpsde64.exe", std::vector<std::string>{}, {}, keepHandle ? &p : nullptr),
                      win::ERROR_SUCCESS);
        }
        const Record r = awaitRecord();
        // Shuts out the default record: kill with process id 0 would address the test's own
        // process group.
        ASSERT_GT(r.pid, 0);
        EXPECT_FALSE(processGone(r.pid));
        std::ofstream(release).put('x');
        // Reaping happens in the background at no fixed moment, hence polling with a limit.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!processGone(r.pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_TRUE(processGone(r.pid)) << "the ended child was left as a zombie";
    }
}

TEST_F(ProcessTest, ChildGetsOnlyStandardDescriptorsAndTheAskedFolder)
{
    install("zxpgrind");
    // Opened the careless way, as a library might: without close-on-exec.
    const int leaky = ::open(m_install.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaky, 0);
    int pipeFds[2];
    // Plain pipe() sets no close-on-exec either, so three descriptors are now open that a careless
    // start would pass on.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const fs::path folder = m_env.root() / "work dir";
    fs::create_directories(folder);
    const Record r = run("zxpgrind.exe", {}, StartOptions{folder});
    EXPECT_EQ(r.descriptors, "");
    // The probe reports the resolved folder, so this comparison needs a test root without symbolic
    // links in its path.
    EXPECT_EQ(fs::path(r.cwd), folder);
    ::close(leaky);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // Without a folder in the options, the child starts in the caller's own.
    const Record inherited = run("zxpgrind.exe", {});
    EXPECT_EQ(fs::path(inherited.cwd), fs::current_path());
}

TEST_F(ProcessTest, CommandLineStartsOnlyFromTheInstallFolder)
{
    install("ZxpFldrWizard");
    install("zxpgrind");
    const std::u16string folder = *toUtf16(m_install.string());
    struct Case
    {
        std::u16string line;
        std::vector<std::string> args;
    };
    // The three accepted forms: full path in quotes, full path without them, and the bare name.
    const Case cases[] = {
        {u"\"" + folder + u"/ZxpFldrWizard64.exe\" encrypt \"/home/u/My Folder\"", {"encrypt", "/home/u/My Folder"}},
        {folder + u"/zxpgrind.exe", {}},
        {u"zxpgrind.exe /x \"a b\"", {"/x", "a b"}},
    };
    for (const auto& c : cases) {
        fs::remove(m_out);
        StartedProcess p;
        ASSERT_EQ(startCommandLine(c.line, {}, &p), win::ERROR_SUCCESS) << toUtf8Lossy(c.line);
        ASSERT_EQ(p.wait(kPatience), win::ERROR_SUCCESS);
        const auto r = record();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(std::vector<std::string>(r->argv.begin() + 1, r->argv.end()), c.args);
    }
    // Folder and name are judged apart: a suite name in another folder gives the path error, while
    // a foreign name in the right folder gives the name error.
    EXPECT_EQ(startCommandLine(u"/usr/bin/zxpgrind.exe"), win::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(startCommandLine(u"\"C:\\Program Files\\Zentrox\\zxpgrind.exe\" /x"), win::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(startCommandLine(folder + u"/sh -c id"), win::ERROR_INVALID_NAME);
}

TEST_F(ProcessTest, OnlyWebAndMailAddressesAreHandedToTheDesktop)
{
    const auto path = fakeDesktop();
    // One literal is written in two pieces because a hex escape takes in the hex digits that
    // follow it, and the "c" after \xBC would become part of the number.
    const std::string allowed[] = {
        "http://example.com",
        "HTTPS://support.zentrox.example/kb/271?lang=en#top",
        "https://example.com/a%20b",
        "https://b\xC3\xBC"
        "cher.example/",
        "mailto:support@zentrox.example?subject=Key%20file",
        "MailTo:someone@example.com",
    };
    for (const auto& a : allowed) {
        fs::remove(m_out);
        StartedProcess p;
        ASSERT_EQ(openAddress(a, &p), win::ERROR_SUCCESS) << a;
        ASSERT_EQ(p.wait(kPatience), win::ERROR_SUCCESS);
        const auto r = record();
        ASSERT_TRUE(r.has_value());
        // The first element is the bare "xdg-open", as it is found through PATH, and the address
        // arrives unchanged, including the case of its scheme.
        EXPECT_EQ(r->argv, (std::vector<std::string>{"xdg-open", a}));
    }

    // Removes the record of the last accepted address; otherwise the final check would find it.
    fs::remove(m_out);
    // Besides foreign schemes: web addresses without slashes or host, blanks and control
    // characters at several places, a missing or misplaced colon, a scheme starting with a digit,
    // and a byte that is not UTF-8. The length 24 keeps the NUL in the last one: 19 characters,
    // the NUL and four more.
    const std::string refused[] = {
        "",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "data:text/html,<script>x</script>",
        "ftp://example.com",
        "smb://host/share",
        "-http://example.com",
        "--help",
        " https://example.com",
        "https://example.com/a b",
        "https://exa\nmple.com",
        "https://example.com\x7f",
        "https://example.com\t",
        "http:example.com",
        "http://",
        "https:///etc/passwd",
        "https:?q",
        "example.com",
        "mailto",
        ":mailto:x",
        "1http://x",
        "https://example.com/\xFF",
        std::string("https://example.com\0 --x", 24),
    };
    for (const auto& a : refused)
        EXPECT_EQ(openAddress(a), win::ERROR_INVALID_PARAMETER) << a;
    // Half a surrogate pair has no UTF-8 form, so the text is refused rather than passed on
    // altered.
    EXPECT_EQ(openAddress(std::u16string(1, u'\xD800')), win::ERROR_INVALID_PARAMETER);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(fs::exists(m_out)) << "a refused address reached the desktop";
}

TEST_F(ProcessTest, DocumentsOpenByTheirAbsolutePath)
{
    const auto path = fakeDesktop();
    const fs::path dir = m_env.root() / "My Files";
    fs::create_directories(dir);
    // Given as they stand, these two names would look like an option and like an address to
    // xdg-open; the absolute path rules out both readings.
    std::ofstream(dir / "-rf") << "log";
    std::ofstream(dir / "http:x") << "log";
    const fs::path saved = fs::current_path();
    fs::current_path(dir);
    // The relative rows count from the folder just entered, yet the handler must receive the full
    // path.
    const std::pair<fs::path, fs::path> cases[] = {
        {dir / "-rf", dir / "-rf"}, {"-rf", dir / "-rf"}, {"http:x", dir / "http:x"}, {dir, dir}};
    for (const auto& [given, expected] : cases) {
        fs::remove(m_out);
        StartedProcess p;
        ASSERT_EQ(openDocument(given, &p), win::ERROR_SUCCESS) << given;
        ASSERT_EQ(p.wait(kPatience), win::ERROR_SUCCESS);
        const auto r = record();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->argv, (std::vector<std::string>{"xdg-open", expected.string()}));
    }
    // The current folder belongs to the whole process, and other tests start children in it.
    fs::current_path(saved);
    EXPECT_EQ(openDocument(dir / "missing.log"), win::ERROR_FILE_NOT_FOUND);
    // An empty path is a wrong argument, not a missing file.
    EXPECT_EQ(openDocument(""), win::ERROR_INVALID_PARAMETER);
}

TEST(SystemTool, RunsOnlyTheSystemsOwnToolsAndGivesTheirExitCode)
{
    const std::string none[] = {"unused"};
    EXPECT_EQ(runSystemTool("true", {}), 0);
    // A tool's own failure is a positive code, which keeps it apart from the -1 for a tool that
    // was not started.
    EXPECT_EQ(runSystemTool("false", none), 1);
    EXPECT_EQ(runSystemTool("zxp-no-such-tool", {}), -1);
    // A path is never a tool name: nothing is looked up outside the system's folders.
    EXPECT_EQ(runSystemTool("/usr/bin/true", {}), -1);
    EXPECT_EQ(runSystemTool("../bin/true", {}), -1);
    EXPECT_EQ(runSystemTool("", {}), -1);
}

// A daemon under UMask=0077 runs an installer under the umask it names; the daemon's own threads
// keep theirs, before and after.
TEST(PipeRun, AUmaskGivenIsTheProgramsAlone)
{
    const mode_t before = ::umask(077);
    const struct
    {
        // With no value the program inherits the caller's mask, here 077.
        std::optional<mode_t> umask;
        const char* said;
    } rows[] = {{022, "0022\n"}, {std::nullopt, "0077\n"}};
    for (const auto& r : rows) {
        PipeRunOptions options;
        options.umask = r.umask;
        PipeRunResult result;
        // The shell prints its mask to standard error, because that is the stream compared below.
        const std::vector<std::string> args = {"-c", "umask >&2"};
        ASSERT_EQ(runWithInput("/bin/sh", args, {}, options, result), win::ERROR_SUCCESS);
        EXPECT_EQ(result.standardError, r.said);
        // The mask is shared by all threads of a process, so changing it here, even briefly, would
        // affect files other threads create.
        EXPECT_EQ(currentUmask(), 077u);
    }
    ::umask(before);
}

// A process is told from a later one of its number by its start time, read from a stat line whose
// name may hold blanks and parentheses; an ended process, reaped or not, has none.
TEST(ProcessStart, TellsARunningProcessFromOneThatEnded)
{
    const auto own = processStartTicks(::getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(processStillRuns(::getpid(), *own));
    // One tick more stands for a later process that got the same number.
    EXPECT_FALSE(processStillRuns(::getpid(), *own + 1)) << "another process of the same number";

    const pid_t child = ::fork();
    // Leaves by _exit so that the copy does not run the test program's exit handlers or flush its
    // buffered output a second time.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    // Ended, not yet reaped: the waitid leaves it a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(processStartTicks(child), std::nullopt) << "a zombie";
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // A different path to the same answer: the zombie still had a stat file and was refused for
    // its state Z, while now the file itself is gone.
    EXPECT_EQ(processStartTicks(child), std::nullopt) << "reaped";

    zxp::testing::ScopedTestEnvironment env;
    // Fields count from 3 after the last ')', so in the first row S is field 3 and 123456 is field
    // 22, despite the ")" inside the name. The fourth row stops at field 21, which leaves an empty
    // text that is no number; "9x9" is refused because reading stops after the first 9; the last
    // row has no parenthesis to start from.
    const struct
    {
        const char* stat;
        std::optional<std::uint64_t> ticks;
    } cases[] = {
        {"7 (a) b (c) S 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 123456 1 2\n", 123456},
        {"7 (name) R 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 99\n", 99},
        {"7 (name) Z 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 99\n", std::nullopt},
        {"7 (name) S 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0\n", std::nullopt},
        {"7 (name) S 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 9x9\n", std::nullopt},
        {"7 name S 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 99\n", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::create_directories(env.root() / "proc" / "7");
        // The stream is a temporary, closed at the end of the statement, so the row is on file
        // before it is read. Truncating keeps the rest of a longer row from staying behind.
        std::ofstream(env.root() / "proc" / "7" / "stat", std::ios::trunc) << c.stat;
        EXPECT_EQ(processStartTicks(7, env.root() / "proc"), c.ticks) << c.stat;
    }
}
