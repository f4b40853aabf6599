// The open handler: decrypting next to the file with the conflict and delete dialogs, and the
// private copy of a file opened from a temporary folder, kept while its viewer holds it.
#include "FakeShellCalls.h"

#include "desktop/shell/OpenFileHandler.h"
#include "desktop/shell/ShellDialogs.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zxp::shell;
using namespace zxp::shell::testing;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

// Permission bits with set-id and sticky, the file type masked off. A path that cannot be read
// gives 0, which no test expects, so a missing file shows as a wrong mode.
mode_t modeOf(const fs::path& p)
{
    struct stat st
    {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test starts with an emptied folder and a tmp folder below it that counts as temporary, so a
// file's place normally picks the route: dir() for decrypting in place, dir()/tmp for a private
// copy. use is built from calls and so must be declared after it.
class OpenHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::path(std::getenv("ZENTROX_USER_DIR")) / "open";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "tmp");
        // With 1 the in-place tests meet no delete dialog;
        // ExistingOutputAsksThenTheDeletePromptFollows sets 2 to get one.
        calls.deleteAction = 1;
        options.temporaryFolders = {m_dir / "tmp"};
        options.linger = std::chrono::milliseconds(0);
        options.poll = std::chrono::milliseconds(10);
    }
    // The copies lie outside m_dir, so SetUp would not clear them.
    // CopiesOfEndedOwnersAreRemovedAtTheNextStart makes this root with mkdir and fails if an
    // earlier test left it.
    void TearDown() override { fs::remove_all(privateCopiesRoot()); }
    fs::path dir() const { return m_dir; }
    // Writes a fake encrypted file and returns its path for use in the same expression. With
    // password set, the handler has to ask for one before it can decrypt.
    fs::path enc(const fs::path& p, bool password = false, const std::string& content = "secret")
    {
        writeAll(p, fakeEncrypted(content, password));
        return p;
    }
    // The copy folders that exist now.
    std::vector<fs::path> copies() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        // A root that does not exist yields no entries instead of an exception, so no copies and
        // no root both read as empty.
        for (const auto& e : fs::directory_iterator(privateCopiesRoot(), ec))
            out.push_back(e.path());
        return out;
    }

    FakeShellCalls calls;
    ScopedShellCalls use{calls};
    zxp::ui::ScriptedPrompts prompts;
    OpenOptions options;
    fs::path m_dir;
};

TEST_F(OpenHandlerTest, MessagesForNoLoginAndNoFile)
{
    const fs::path e = enc(dir() / "a.txt.zxp");
    struct Case
    {
        const char* name;
        bool loggedIn;
        fs::path path;
        QString text;
    };
    // The first row uses a file that exists, so only the login can be the cause; the folder row
    // shows that a path which exists but is no file is told like a missing one.
    const Case cases[] = {
        {"not logged in", false, e, "Unable to decrypt file because you are not logged in to Zentrox+."},
        {"missing", true, dir() / "gone.zxp", "Unable to decrypt file as a valid filename could not be obtained"},
        {"folder", true, dir(), "Unable to decrypt file as a valid filename could not be obtained"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.clear();
        calls.loggedIn = c.loggedIn;
        ZXPOpenFileHandlerW(nullptr, c.path, options);
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text, c.text);
        EXPECT_EQ(prompts.shown()[0].caption, "Zentrox+");
        EXPECT_EQ(prompts.shown()[0].icon(), zxp::ui::MB_ICONERROR);
    }
    EXPECT_TRUE(calls.decrypted.empty());
}

TEST_F(OpenHandlerTest, NamesWithQuotesAndBlanksArePassedUnchanged)
{
    const fs::path e = enc(dir() / "say \"hi\" now.txt.zxp");
    bool viewed = false;
    options.viewer = [&](const fs::path&) { return viewed = true; };
    ZXPOpenFileHandlerW(nullptr, e, options);
    EXPECT_EQ(readAll(dir() / "say \"hi\" now.txt"), "secret");
    EXPECT_FALSE(viewed) << "a file decrypted in its own folder is not opened";
}

TEST_F(OpenHandlerTest, ExistingOutputAsksThenTheDeletePromptFollows)
{
    const fs::path e = enc(dir() / "report.txt.zxp");
    writeAll(dir() / "report.txt", "older");
    calls.deleteAction = 2;
    std::vector<QString> seen;
    // The handler blocks while a dialog is up, so the answers are armed beforehand. The second is
    // armed from inside the first, since the delete dialog comes only after the conflict dialog
    // closes, still within the same handler call.
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<NameConflictDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        seen.push_back(dlg->windowTitle());
        seen.push_back(dlg->itemText(NameConflictDialog::NewNameEdit));
        clickControl(dlg, NameConflictDialog::NewName);
        clickControl(dlg, zxp::ui::IDOK);
        whenModal([&](QWidget* next) {
            seen.push_back(dynamic_cast<DeleteOriginalsDialog*>(next) != nullptr ? "delete" : "other");
            clickControl(next, zxp::ui::IDCANCEL);
        });
    });
    ZXPOpenFileHandlerW(nullptr, e, options);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Decrypt File");
    // report.txt is taken, so the proposed name is the same with a 1 before the extension.
    EXPECT_EQ(seen[1], QString::fromStdString((dir() / "report 1.txt").string()));
    EXPECT_EQ(seen[2], "delete");
    EXPECT_EQ(readAll(dir() / "report.txt"), "older");
    EXPECT_EQ(readAll(dir() / "report 1.txt"), "secret");
    EXPECT_TRUE(fs::exists(e));
}

// Taking off .zxp leaves "report pdf", a name with no dot; the blank before pdf becomes the dot,
// giving report.pdf.
TEST_F(OpenHandlerTest, OutputNameWithoutExtensionGetsItsDotBack)
{
    const fs::path e = enc(dir() / "report pdf.zxp");
    ZXPOpenFileHandlerW(nullptr, e, options);
    EXPECT_EQ(readAll(dir() / "report.pdf"), "secret");
}

// The copy exists only while the handler runs, so the viewer callback records its name, content
// and modes for the checks afterwards. The name goes from "report pdf (2).zxp" to "report pdf"
// without the extension and the copy number, then to report.pdf.
TEST_F(OpenHandlerTest, TemporaryFileIsViewedAsAPrivateReadOnlyCopyAndRemoved)
{
    const fs::path e = enc(dir() / "tmp" / "report pdf (2).zxp", true, "attachment");
    fs::path seenFile;
    std::string seenContent;
    mode_t fileMode = 0;
    mode_t folderMode = 0;
    options.viewer = [&](const fs::path& file) {
        seenFile = file;
        seenContent = readAll(file);
        fileMode = modeOf(file);
        folderMode = modeOf(file.parent_path());
        EXPECT_EQ(cleanStaleCopies(), 0u) << "a copy whose owner lives is kept";
        return true;
    };
    ZXPOpenFileHandlerW(nullptr, e, options);
    ASSERT_EQ(calls.passwordPrompts.size(), 1u);
    EXPECT_EQ(calls.passwordPrompts[0], u"Please enter decrypt password");
    EXPECT_EQ(seenFile.filename(), "report.pdf");
    EXPECT_EQ(seenFile.parent_path().parent_path(), privateCopiesRoot());
    EXPECT_EQ(seenContent, "attachment");
    EXPECT_EQ(fileMode, 0400u);
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_EQ(modeOf(privateCopiesRoot()), 0700u);
    EXPECT_FALSE(fs::exists(seenFile));
    EXPECT_TRUE(copies().empty());
    EXPECT_FALSE(fs::exists(dir() / "tmp" / "zxp")) << "nothing is written beside the attachment";
    EXPECT_TRUE(fs::exists(e));
    EXPECT_TRUE(prompts.shown().empty()) << "no delete prompt";
}

// A decryption that fails is reported with the file's name and the library's two codes; nothing is
// viewed, no delete prompt follows, and a private copy folder made for it is gone again.
TEST_F(OpenHandlerTest, AFailedDecryptionIsReportedAndLeavesNothingBehind)
{
    for (const bool temporary : {false, true}) {
        SCOPED_TRACE(temporary ? "from a temporary folder" : "in place");
        prompts.clear();
        calls.errors.clear();
        // An empty middle part adds nothing but a separator, so the first round gives
        // dir()/plans.txt.zxp. The same path is the key in failing, so it must match what the
        // handler passes on.
        const fs::path e = enc(dir() / (temporary ? "tmp" : "") / "plans.txt.zxp");
        calls.failing[e] = 0xC0150007;
        calls.lastError = 0x57;
        bool viewed = false;
        options.viewer = [&](const fs::path&) { return viewed = true; };
        ZXPOpenFileHandlerW(nullptr, e, options);
        ASSERT_EQ(calls.errors.size(), 1u);
        EXPECT_EQ(calls.errors[0].status, 0xC0150007u);
        EXPECT_EQ(calls.errors[0].second, 0x57u);
        EXPECT_EQ(calls.errors[0].text,
                  u"The file \"" + zxp::platform::toUtf16Lossy(e.string()) + u"\" could not be decrypted.");
        EXPECT_FALSE(viewed);
        EXPECT_TRUE(prompts.shown().empty()) << "no delete prompt after a failure";
        EXPECT_TRUE(copies().empty()) << "the private copy folder is removed";
        EXPECT_TRUE(fs::exists(e));
        EXPECT_FALSE(fs::exists(e.parent_path() / "plans.txt"));
    }
}

TEST_F(OpenHandlerTest, ACopyStaysWhileAnyProcessHoldsIt)
{
    // The file lies in dir(), not in tmp, so this flag alone sends it the private-copy way.
    calls.secureTemp = true; // a mail program's secure folder, wherever it is
    const fs::path e = enc(dir() / "mail.txt.zxp");
    std::thread holder;
    fs::path copy;
    bool presentWhileHeld = false;
    std::atomic<bool> released{false};
    options.viewer = [&](const fs::path& file) {
        copy = file;
        // Opened before the viewer returns, so there is no moment between the viewer's end and the
        // holder's start in which the copy looks unused.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // A viewer the opener handed the file to, reading it on after the opener ended.
        holder = std::thread([&, fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            presentWhileHeld = fs::exists(copy);
            // Set before the close: once the handler can see the file free, the flag is already
            // true.
            released = true;
            ::close(fd);
        });
        return true;
    };
    ZXPOpenFileHandlerW(nullptr, e, options);
    // Checked before the join, which would itself wait for the holder and make the check
    // worthless.
    EXPECT_TRUE(released.load()) << "the handler waited for the holder";
    holder.join();
    EXPECT_TRUE(presentWhileHeld);
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(OpenHandlerTest, CopiesOfEndedOwnersAreRemovedAtTheNextStart)
{
    const fs::path root = privateCopiesRoot();
    std::error_code ec;
    (void)zxp::platform::ensurePlace(zxp::platform::Place::SessionRuntime, ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // Three ways to have no living owner: a process that is gone, a number now used by another
    // process, and no .owner file at all.
    for (const char* name : {"copy-dead", "copy-reused", "copy-noowner"}) {
        ASSERT_EQ(::mkdir((root / name).c_str(), 0700), 0);
        writeAll(root / name / "left.txt", "plaintext left behind");
    }
    // An .owner line holds a process number and a start value. 999999999 lies above 4194304, the
    // highest limit Linux allows for process numbers, so it cannot belong to a running process.
    writeAll(root / "copy-dead" / ".owner", "999999999 1\n");
    writeAll(root / "copy-reused" / ".owner", std::to_string(::getpid()) + " 1\n"); // same number, other start
    EXPECT_EQ(cleanStaleCopies(), 3u);
    EXPECT_TRUE(copies().empty());

    // The open handler cleans up by itself before its own work.
    ASSERT_EQ(::mkdir((root / "copy-dead").c_str(), 0700), 0);
    writeAll(root / "copy-dead" / "left.txt", "x");
    // The handler stops at the login check here, so the leftover folder can only go if the
    // cleaning comes before that check.
    calls.loggedIn = false;
    ZXPOpenFileHandlerW(nullptr, dir() / "whatever.zxp", options);
    EXPECT_TRUE(copies().empty());
}

// A file whose header the library refuses ends the handler without a word, wherever it lies:
// no password is asked, nothing is written, and no private copy folder is left.
TEST_F(OpenHandlerTest, RefusedHeadersEndSilently)
{
    for (const char* folder : {"", "tmp"}) {
        SCOPED_TRACE(*folder != '\0' ? "from a temporary folder" : "in place");
        prompts.clear();
        const fs::path notEncrypted = dir() / folder / "notes.txt.zxp";
        // The .zxp name is right and only the content is wrong, so the refusal comes from reading
        // the header.
        writeAll(notEncrypted, "plain words, no header");
        EXPECT_FALSE(ZXPOpenFileHandlerW(nullptr, notEncrypted, options));
        EXPECT_TRUE(prompts.shown().empty());
        EXPECT_TRUE(calls.passwordPrompts.empty());
        EXPECT_TRUE(calls.errors.empty());
        EXPECT_TRUE(calls.decrypted.empty());
        EXPECT_TRUE(copies().empty());
        EXPECT_FALSE(fs::exists(notEncrypted.parent_path() / "notes.txt"));
    }
}

TEST_F(OpenHandlerTest, UnwritableTargetIsToldBeforeAnyPassword)
{
    const fs::path e = enc(dir() / "tmp" / "a.txt.zxp", true);
    // The session runtime place cannot be made: under a plain file.
    writeAll(dir() / "plainfile", "x");
    // Copied into a string, because the setenv that follows may invalidate the pointer getenv
    // returned.
    const std::string previous = std::getenv("ZENTROX_RUNTIME_DIR");
    ::setenv("ZENTROX_RUNTIME_DIR", (dir() / "plainfile" / "runtime").c_str(), 1);
    // A folder cannot be made under a plain file whoever asks, root included, so this half needs
    // no change of user.
    ZXPOpenFileHandlerW(nullptr, e, options);
    ::setenv("ZENTROX_RUNTIME_DIR", previous.c_str(), 1);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, "The selected location is not writable.");
    EXPECT_TRUE(calls.passwordPrompts.empty());
    EXPECT_TRUE(calls.decrypted.empty());

    // Folder permissions do not bind root: the handler runs as an ordinary user who owns the files.
    const fs::path locked = dir() / "locked";
    fs::create_directories(locked);
    // Written while the folder still allows it; at 0500 an ordinary user can create nothing in it,
    // which is the state under test.
    const fs::path f = enc(locked / "b.txt.zxp", true);
    zxp::testing::grantUnprivilegedAccess(fs::path(std::getenv("ZENTROX_USER_DIR")).parent_path());
    ::chmod(locked.c_str(), 0500);
    prompts.clear();
    const int failed = zxp::testing::runUnprivileged([&] {
        ZXPOpenFileHandlerW(nullptr, f, options);
        int bits = 0;
        if (prompts.shown().size() != 1 || prompts.shown()[0].text != "The selected location is not writable.")
            bits |= 1;
        if (!calls.passwordPrompts.empty())
            bits |= 2;
        return bits;
    });
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(failed, 0) << "1: not told the place is not writable, 2: asked for a password";
}

TEST_F(OpenHandlerTest, CancelledPasswordEndsSilently)
{
    const fs::path e = enc(dir() / "a.txt.zxp", true);
    // Unlike the codes in AFailedDecryptionIsReportedAndLeavesNothingBehind, this status is the
    // user's own choice, so it ends the handler without a box.
    calls.passwordStatus = 0x401C000A;
    ZXPOpenFileHandlerW(nullptr, e, options);
    EXPECT_TRUE(calls.decrypted.empty());
    EXPECT_TRUE(prompts.shown().empty());
    EXPECT_TRUE(calls.errors.empty());
}

} // namespace
