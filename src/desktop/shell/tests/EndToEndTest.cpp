// The host program's verbs against the real libraries: a logged-in key-file in a fake machine of
// its own, the front end's picker and password prompt answered as a user would, and the real
// message-and-file library writing and reading the files. The host program file itself is run
// for the integration.
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/ShellDialogs.h"
#include "desktop/shell/ShellHelpers.h"
#include "desktop/shell/mailhelper/MailHandover.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/dialogs/SessionDialogs.h"
#include "frontend-api/keydialogs/PickerDialog.h"
#include "platform/Environment.h"
#include "platform/ipc/MessageBus.h"
#include "testing/ReadRest.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. One test passes the environment on to a child as
// it is, another copies and changes it first.
extern char** environ;

using namespace zxp::shell;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

constexpr std::u16string_view kKeyFilePassword = u"key-file password";

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the verb
// run next sees the complete file.
void writeAll(const fs::path& p, const std::string& s)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// One agent with one logged-in key-file serves the whole suite, while each test gets its own
// folder and its own options. Verbs run inside the test process and block on their dialogs, so a
// test arranges the answers with whenModal or ScriptedPrompts first and calls runHost afterwards.
class EndToEndTest : public ::testing::Test
{
public:
    // The order matters: the agent supplies the environment the key-file is installed in, and the
    // login needs the serial that installKeyFile returns. The password goes in as pointer and
    // length in UTF-16 units.
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        s_serial = s_agent->installKeyFile(kKeyFilePassword);
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kKeyFilePassword.data(),
                                         static_cast<std::uint32_t>(kKeyFilePassword.size())),
                  0u);
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
    }

protected:
    void SetUp() override
    {
        // The folder is named after the running test, so files left by one test cannot meet those
        // of another.
        m_dir = s_agent->env().root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir / "docs");
        fs::create_directories(m_dir / "mail");
        // Only the mail folder counts as temporary here; the test's own folders lie below /tmp.
        options.open.temporaryFolders = {m_dir / "mail"};
        // Short waits for the open verb; the attachment test expects the private copy to be gone
        // as soon as runHost returns.
        options.open.linger = std::chrono::milliseconds(0);
        options.open.poll = std::chrono::milliseconds(10);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The picker comes up with the password choice (the key-file holds no keys): type it twice.
    static void choosePassword(const QString& password)
    {
        // Only arranges the answer and returns before the picker exists, which is why the password
        // is captured by value.
        whenModal([password](QWidget* w) {
            auto* picker = dynamic_cast<zxp::feapi::keys::PickerDialog*>(w);
            ASSERT_NE(picker, nullptr) << "the picker";
            picker->setItemText(zxp::feapi::keys::PickerDialog::Password, password);
            picker->setItemText(zxp::feapi::keys::PickerDialog::Confirm, password);
            ASSERT_TRUE(clickControl(picker, zxp::ui::IDOK));
        });
    }
    // The password prompt, then what follows it.
    static void enterPassword(const QString& password, std::function<void()> next = {})
    {
        // The follow-up is arranged before OK is clicked, because that click lets the verb go on
        // to the dialog which the follow-up answers.
        whenModal([password, next](QWidget* w) {
            auto* dlg = dynamic_cast<zxp::ui::Dialog*>(w);
            ASSERT_NE(dlg, nullptr);
            // A dialog built just for its resource id tells the password prompt apart from other
            // dialogs of the same base class, so the password is not typed into the wrong window.
            ASSERT_EQ(dlg->resourceId(), zxp::feapi::dialogs::EnterPasswordDialog(nullptr, {}).resourceId());
            dlg->setItemText(zxp::feapi::dialogs::SessionId::Password, password);
            if (next)
                next();
            ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
        });
    }

    static inline zxp::zxpapi::testing::TestAgent* s_agent = nullptr;
    static inline std::uint32_t s_serial = 0;
    fs::path m_dir;
    // Handed to each runHost call; a test may change it first, as the attachment test does with
    // the viewer.
    HostOptions options;
};

TEST_F(EndToEndTest, EncryptWithAPasswordThenOpenAndDecryptNextToIt)
{
    // Spaces and double quotes in the name show that the path survives the whole way, and that the
    // encrypted name is the full old name with .zxp added.
    const fs::path plain = m_dir / "docs" / "report \"final\".txt";
    // 200000 letters and 8 closing characters make 200008 bytes, so content that is cut short or
    // out of order at the end shows in the comparison.
    const std::string content = std::string(200000, 'r') + " the end";
    writeAll(plain, content);

    choosePassword("open sesame");
    ASSERT_EQ(runHost({"process", "--", plain.string()}, options), kExitOk);
    const fs::path encrypted = m_dir / "docs" / "report \"final\".txt.zxp";
    ASSERT_TRUE(hasEncryptedFileSignature(encrypted));
    EXPECT_EQ(readAll(plain), content) << "the source stays";

    // With the source gone, the later comparison can only succeed if the open verb has written the
    // file again.
    fs::remove(plain);
    bool deleteAsked = false;
    enterPassword("open sesame", [&] {
        whenModal([&](QWidget* w) {
            deleteAsked = dynamic_cast<DeleteOriginalsDialog*>(w) != nullptr;
            clickControl(w, zxp::ui::IDOK); // Yes: delete the encrypted file
        });
    });
    ASSERT_EQ(runHost({"open", encrypted.string()}, options), kExitOk);
    EXPECT_EQ(readAll(plain), content);
    EXPECT_TRUE(deleteAsked);
    EXPECT_FALSE(fs::exists(encrypted));
}

// The mail folder is the one listed as temporary in SetUp, and this makes the open verb show a
// private copy instead of decrypting next to the file.
TEST_F(EndToEndTest, AnAttachmentIsViewedFromAPrivateCopyThatGoes)
{
    const fs::path plain = m_dir / "mail" / "minutes.txt";
    writeAll(plain, "minutes of the meeting");
    choosePassword("pw 2");
    ASSERT_EQ(runHost({"process", plain.string()}, options), kExitOk);
    fs::remove(plain);

    std::string seen;
    fs::path copy;
    // Takes the place of a real viewer. The content is read inside the callback because the copy
    // no longer exists once runHost has returned.
    options.open.viewer = [&](const fs::path& file) {
        copy = file;
        seen = readAll(file);
        return true;
    };
    enterPassword("pw 2");
    ASSERT_EQ(runHost({"open", (m_dir / "mail" / "minutes.txt.zxp").string()}, options), kExitOk);
    EXPECT_EQ(seen, "minutes of the meeting");
    // The copy lies two levels below the root, in a folder of its own, and so can keep the plain
    // name minutes.txt.
    EXPECT_EQ(copy.parent_path().parent_path(), privateCopiesRoot());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(plain)) << "nothing beside the attachment";
    EXPECT_TRUE(fs::exists(m_dir / "mail" / "minutes.txt.zxp"));
}

TEST_F(EndToEndTest, DecryptToFolderAsksForTheFolderAndThePasswordOnce)
{
    const fs::path a = m_dir / "docs" / "a.txt";
    const fs::path b = m_dir / "docs" / "b.txt";
    writeAll(a, "first");
    writeAll(b, "second");
    choosePassword("shared");
    ASSERT_EQ(runHost({"process", a.string(), b.string()}, options), kExitOk);
    const fs::path target = m_dir / "target";
    fs::create_directories(target);

    zxp::ui::ScriptedPrompts prompts;
    prompts.answerPath(QString::fromStdString(target.string()));
    int deletePrompts = 0;
    // One password answer is arranged for two encrypted files, so the second has to reuse what was
    // typed for the first.
    enterPassword("shared", [&] {
        whenModal([&](QWidget* w) {
            deletePrompts += dynamic_cast<DeleteOriginalsDialog*>(w) != nullptr ? 1 : 0;
            clickControl(w, zxp::ui::IDCANCEL); // No: keep the encrypted files
        });
    });
    // The third path is a plain file: its presence among the encrypted ones must not turn the exit
    // code into a failure.
    ASSERT_EQ(runHost({"decrypt-to", "--", a.string() + ".zxp", b.string() + ".zxp", a.string()}, options), kExitOk);
    ASSERT_EQ(prompts.shown(zxp::ui::PromptKind::Folder).size(), 1u);
    EXPECT_EQ(prompts.shown()[0].caption, "Choose the folder to decrypt into");
    EXPECT_EQ(readAll(target / "a.txt"), "first");
    EXPECT_EQ(readAll(target / "b.txt"), "second");
    EXPECT_EQ(deletePrompts, 1);
    EXPECT_TRUE(fs::exists(a.string() + ".zxp"));
}

// Every verb's exit code, and the one line on standard error that says why it failed.
TEST_F(EndToEndTest, EveryVerbsExitCodeSaysWhetherItsWorkWasDone)
{
    const fs::path plain = m_dir / "docs" / "plain.txt";
    const fs::path secret = m_dir / "docs" / "secret.txt";
    const std::string missing = (m_dir / "docs" / "missing.txt").string();
    writeAll(plain, "plain");
    writeAll(secret, "secret");
    choosePassword("right");
    ASSERT_EQ(runHost({"process", secret.string()}, options), kExitOk);
    // Removed so that the last case can write it back; the check after the loop then proves the
    // decryption, and that none of the failing cases had left other content there.
    fs::remove(secret);
    const std::string encrypted = secret.string() + ".zxp";
    // An encrypted file cut short inside its header.
    const fs::path damaged = m_dir / "docs" / "damaged.txt.zxp";
    writeAll(damaged, readAll(encrypted).substr(0, 24));

    zxp::ui::ScriptedPrompts prompts;
    const auto cancel = [](QWidget* w) { ASSERT_TRUE(clickControl(w, zxp::ui::IDCANCEL)); };
    struct Case
    {
        std::vector<std::string> args;
        int code;
        // Run right before the verb to arrange the dialogs of this case alone. An answer left
        // unused would be met by a later case, which the allAnswered check at the end guards
        // against for the scripted prompts.
        std::function<void()> answers = {};
        bool usage = false;         // the usage follows the reason
        const char* says = nullptr; // the reason, where the usage follows it
        const char* box = nullptr;  // the one message box it shows, with the error sign
        bool silent = false;        // it shows no message box
    };
    // The cases share one folder and run in order. The successful decrypt stands last because it
    // creates secret.txt again, which the earlier cases expect to be absent.
    const Case cases[] = {
        {{}, kExitUsage, {}, true},
        {{"frobnicate", "x"}, kExitUsage, {}, true, "zxpshell: unknown command \"frobnicate\"\n"},
        {{"install", "extra"}, kExitUsage, {}, true},
        {{"setup", "extra"}, kExitUsage, {}, true},
        {{"process"}, kExitUsage},
        {{"process", missing}, kExitFailed},
        {{"decrypt"}, kExitUsage},
        {{"decrypt", missing}, kExitFailed},
        {{"decrypt", plain.string()}, kExitFailed},
        {{"decrypt", plain.string(), encrypted}, kExitUsage},
        // The password prompt cancelled, then a wrong password: each time a message says so.
        {{"decrypt", encrypted},
         kExitFailed,
         [&] {
             // Two windows in a row: the password prompt is cancelled, then the message box that
             // reports it is answered with OK.
             whenModal(cancel);
             prompts.answer(zxp::ui::IDOK);
         }},
        {{"decrypt", encrypted},
         kExitFailed,
         [&] {
             enterPassword("wrong");
             prompts.answer(zxp::ui::IDOK);
         }},
        {{"decrypt-to"}, kExitUsage},
        {{"decrypt-to", encrypted}, kExitFailed, [&] { prompts.answerCancel(); }},
        {{"open"}, kExitUsage},
        // Started from a file manager, where standard error is seen by nobody: a vanished file is
        // told in a box; a file whose header is refused ends silently.
        {{"open", missing},
         kExitFailed,
         [&] { prompts.answer(zxp::ui::IDOK); },
         false,
         nullptr,
         "Unable to decrypt file as a valid filename could not be obtained"},
        {{"open", plain.string()}, kExitFailed, {}, false, nullptr, nullptr, true},
        {{"open", damaged.string()}, kExitFailed, {}, false, nullptr, nullptr, true},
        {{"info"}, kExitUsage},
        {{"info", missing}, kExitFailed},
        {{"info", plain.string()}, kExitFailed},
        {{"info", encrypted}, kExitOk, [&] { prompts.answer(zxp::ui::IDOK); }},
        {{"decrypt", encrypted}, kExitOk, [&] { enterPassword("right", [&] { whenModal(cancel); }); }},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE("zxpshell" + line);
        if (c.answers)
            c.answers();
        // The host's own lines go through std::cerr; the shared usage and unknown-command lines
        // are written to the standard error descriptor itself, which a file takes meanwhile.
        std::ostringstream err;
        // The old buffer must go back before err is destroyed, or std::cerr would write into a
        // dead object.
        std::streambuf* saved = std::cerr.rdbuf(err.rdbuf());
        const fs::path stderrFile = m_dir / "stderr.txt";
        // Pushes out text still buffered for the old target, which would otherwise land in the
        // file and count as this case's output.
        std::fflush(stderr);
        const int savedFd = ::dup(2);
        const int fileFd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fileFd, 0);
        ::dup2(fileFd, 2);
        // The list of shown prompts grows over all the cases, so its length before the run marks
        // where this case's boxes begin.
        const std::size_t promptsBefore = prompts.shown().size();
        const int code = runHost(c.args, options);
        // The reverse of the flush above: what the verb left in the buffer has to reach the file
        // before descriptor 2 points back to its old target.
        std::fflush(stderr);
        ::dup2(savedFd, 2);
        ::close(savedFd);
        ::close(fileFd);
        // Both redirections are undone ahead of the checks, since a failing ASSERT below leaves
        // the test at once.
        std::cerr.rdbuf(saved);
        const std::string text = err.str();
        const std::string written = readAll(stderrFile);
        EXPECT_EQ(code, c.code) << text << written;
        const std::vector<zxp::ui::Prompt> boxes(prompts.shown().begin() + static_cast<std::ptrdiff_t>(promptsBefore),
                                                 prompts.shown().end());
        if (c.box != nullptr) {
            // An ASSERT and not an EXPECT, because the next lines index the first box.
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text.toStdString(), c.box);
            EXPECT_EQ(boxes[0].icon(), zxp::ui::MB_ICONERROR);
        }
        if (c.silent) {
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
        }
        if (c.code == kExitOk) {
            EXPECT_EQ(text, "");
        } else if (!c.usage) {
            // rfind with position 0 tests for a prefix. A failure without usage must be a single
            // line that starts with the program's name, so exactly one newline is expected.
            EXPECT_EQ(text.rfind("zxpshell: ", 0), 0u) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        } else {
            // The usage may come through either channel, so both captures are joined. Where a
            // reason is given, it has to open the joined text, ahead of the usage.
            EXPECT_NE((text + written).find("usage: zxpshell"), std::string::npos) << text << written;
            if (c.says != nullptr) {
                EXPECT_EQ((text + written).rfind(c.says, 0), 0u) << text << written;
            }
        }
    }
    EXPECT_EQ(readAll(secret), "secret");
    EXPECT_FALSE(fs::exists(m_dir / "docs" / "damaged.txt"));
    EXPECT_TRUE(prompts.allAnswered());
}

// "Encrypt and Send" with the real libraries: the picker, the name conflict of two same-named files
// from different folders (skipped), and the real mail helper, started by the sender, handing the one
// encrypted copy to a recording stand-in for the desktop's mail program.
TEST_F(EndToEndTest, EncryptAndSendMailsTheEncryptedCopiesThroughTheHelper)
{
    const fs::path install = m_dir / "install";
    const fs::path bin = m_dir / "bin";
    const fs::path calls = m_dir / "calls";
    fs::create_directories(install);
    fs::create_directories(bin);
    // The sender starts the helper from the install folder, so the link gives the built helper the
    // name it is looked up by.
    fs::create_symlink(ZXP_MAIL_HELPER, install / "msgapihlp");
    // The stand-in install folder keeps the suite's resources, which the key picker's window needs
    // whether or not an earlier test of this process has loaded them.
    const fs::path resources = zxp::platform::placePath(zxp::platform::Place::InstallDir) / "share";
    if (fs::exists(resources))
        fs::create_symlink(resources, install / "share");
    // The script writes its arguments one per line to a .part file and renames it at the end. The
    // wait loop below looks only for the final name, so it cannot read a half-written record.
    writeAll(bin / "xdg-email", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + calls.string() +
                                    ".part\"; done\nmv \"" + calls.string() + ".part\" \"" + calls.string() + "\"\n");
    fs::permissions(bin / "xdg-email", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
    const fs::path first = m_dir / "docs" / "x.txt";
    const fs::path second = m_dir / "mail" / "x.txt";
    writeAll(first, "first");
    writeAll(second, "second");

    bool conflictAsked = false;
    whenModal([&](QWidget* w) {
        auto* picker = dynamic_cast<zxp::feapi::keys::PickerDialog*>(w);
        ASSERT_NE(picker, nullptr) << "the picker";
        picker->setItemText(zxp::feapi::keys::PickerDialog::Password, "mail it");
        picker->setItemText(zxp::feapi::keys::PickerDialog::Confirm, "mail it");
        // The answer to the name conflict is arranged from inside the picker's handler, before its
        // OK lets the sender go on and compare names.
        whenModal([&](QWidget* c) {
            conflictAsked = dynamic_cast<NameConflictDialog*>(c) != nullptr;
            clickControl(c, NameConflictDialog::Skip);
            clickControl(c, zxp::ui::IDOK);
        });
        ASSERT_TRUE(clickControl(picker, zxp::ui::IDOK));
    });
    const int code = runHost({"send", "--", first.string(), second.string()}, options);
    // The helper is a separate process and may still be working when runHost returns. The wait
    // ends as soon as the record appears, or after 200 turns of 50 ms, about 10 seconds.
    for (int i = 0; i < 200 && !fs::exists(calls); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The helper outlives the send, so its window is asked to close here. This and the restored
    // environment come before the first ASSERT, so a failing check does not leak them into later
    // tests.
    if (const zxp::win::HWND helper = zxp::win::FindWindowW(u"MSGAPIHLP", nullptr))
        (void)zxp::win::PostMessageW(helper, zxp::win::WM_CLOSE, 0, 0);
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("ZENTROX_INSTALL_DIR");

    ASSERT_EQ(code, kExitOk);
    EXPECT_TRUE(conflictAsked);
    const std::string recorded = readAll(calls);
    ASSERT_EQ(recorded.rfind("--attach\n", 0), 0u) << recorded;
    // Cuts off the 9 characters of "--attach" with its newline and the closing newline: a
    // 22-character record holds a 12-character path. A second attachment would leave its lines
    // inside the path and break the folder check below.
    const fs::path attached = recorded.substr(9, recorded.size() - 10);
    EXPECT_EQ(attached.filename(), "x.txt.zxp");
    EXPECT_EQ(attached.parent_path().parent_path(), zxp::mail::mailRoot());
    EXPECT_TRUE(hasEncryptedFileSignature(attached)) << "kept for the mail program to read";
}

// On a terminal the details are the whole answer: no message box waits, even where a window could
// be shown.
TEST_F(EndToEndTest, InfoOnATerminalPrintsTheDetailsAndEnds)
{
    const fs::path secret = m_dir / "docs" / "details.txt";
    writeAll(secret, "details");
    choosePassword("pw");
    ASSERT_EQ(runHost({"process", secret.string()}, options), kExitOk);

    // O_NOCTTY keeps the new terminal from becoming the controlling one of the test process. The
    // other end can be opened only after grantpt and unlockpt have succeeded.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    // Strings and not literals, because argv needs writable character pointers that stay valid
    // through the spawn.
    std::string program = ZXP_SHELL_PROGRAM, verb = "info", file = secret.string() + ".zxp";
    char* argv[] = {program.data(), verb.data(), file.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output becomes the terminal; standard input and standard error are inherited
    // from the test.
    posix_spawn_file_actions_addopen(&actions, 1, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    std::string shown;
    int status = 0;
    // A hung-up terminal polls ready at once, so the wait counts real time, not loop turns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd in{master, POLLIN, 0};
        char buffer[512];
        ssize_t n = 0;
        if (::poll(&in, 1, 20) > 0)
            n = ::read(master, buffer, sizeof buffer);
        // A failed read gives -1 and adds nothing. The terminal may report a hang-up while the
        // child is not yet reaped, and the short sleep keeps the loop from spinning until then.
        if (n > 0)
            shown.append(buffer, static_cast<std::size_t>(n));
        else if (in.revents != 0)
            ::usleep(20000);
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Marks the child as already reaped, so the block after the loop does not signal or
            // wait for a process that is gone.
            pid = -1;
            break;
        }
    }
    // Reached with a live child only when the deadline passed. It is killed and then reaped, so no
    // process stays behind, and the failure reports what it had printed so far.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "zxpshell info still waited after 30 s; it printed: " << shown;
    }
    ::close(master);
    // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_NE(shown.find("Type: Zentrox+ Encrypted File"), std::string::npos) << shown;
}

// These calls end before a dialog opens, so no answers are arranged.
TEST_F(EndToEndTest, UnknownVerbsAndMissingPathsAreUsageErrors)
{
    EXPECT_EQ(runHost({}, options), kExitUsage);
    EXPECT_EQ(runHost({"frobnicate", "x"}, options), kExitUsage);
    EXPECT_EQ(runHost({"open"}, options), kExitUsage);
    EXPECT_EQ(runHost({"install", "extra"}, options), kExitUsage);
}

TEST_F(EndToEndTest, TheHostProgramInstallsAndRemovesTheIntegration)
{
    const fs::path data = m_dir / "data";
    const fs::path config = m_dir / "config";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        // The old settings are left out and not merely followed by new ones, because with two
        // entries of one name it is not certain which one the child reads.
        if (s.rfind("XDG_DATA_HOME=", 0) != 0 && s.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
            s.rfind("XDG_DESKTOP_DIR=", 0) != 0)
            env.push_back(s);
    }
    env.push_back("XDG_DATA_HOME=" + data.string());
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    // The desktop Shredder launcher goes to the desktop folder: a private one here.
    env.push_back("XDG_DESKTOP_DIR=" + (m_dir / "desktop").string());
    // The pointers refer to the strings in env, so env must not change after this point. The
    // closing null marks the end of the list for posix_spawn.
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // Returns the exit code, or -1 when the program could not be started or was ended by a signal,
    // so neither can pass for success.
    auto runProgram = [&](const char* verb) {
        std::string program = ZXP_SHELL_PROGRAM;
        std::string v = verb;
        char* argv[] = {program.data(), v.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(runProgram("install"), 0);
    const std::string entry = readAll(data / "applications/zentrox-open.desktop");
    // The program path is canonical and quoted, so that spaces in it do not split the command. The
    // "--" ahead of %f keeps a file name with a leading dash from being read as an option.
    EXPECT_NE(entry.find("Exec=\"" + fs::canonical(ZXP_SHELL_PROGRAM).string() + "\" open -- %f"), std::string::npos)
        << entry;
    EXPECT_TRUE(fs::exists(m_dir / "desktop/zentrox-shredder.desktop"));
    // Removal runs with the same private folders as the install, so the checks below look for the
    // very files that were seen above.
    ASSERT_EQ(runProgram("remove"), 0);
    EXPECT_FALSE(fs::exists(data / "applications/zentrox-open.desktop"));
    EXPECT_FALSE(fs::exists(m_dir / "desktop/zentrox-shredder.desktop"));
}

} // namespace
