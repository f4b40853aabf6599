// The folder entries: which selections start the wizard and with which argv, the refusals, and
// "Delete encrypted folder..." with its question and a reported failure.
#include "desktop/shell/FolderCommands.h"
#include "FakeShellCalls.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/ShellTexts.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include <gtest/gtest.h>

#include <set>

namespace zxp::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeShellCalls;

// A folder tree held in memory: no path in it has to exist on disk. Tests change the sets and
// statuses, and the functions made by calls() answer from them and record what was started or
// deleted.
struct Folders
{
    // Lookups match whole paths. "inner" is a folder but is not marked itself, so it counts as
    // encrypted only through its parent.
    std::set<fs::path> folders{"/home/u/Plain", "/home/u/Secret", "/home/u/Secret/inner", "/home/u/System"};
    std::set<fs::path> marked{"/home/u/Secret"};
    std::set<fs::path> notEncryptable{"/home/u/System"};
    std::uint32_t canEncrypt = 0;
    std::uint32_t deleteable = 0;
    std::uint32_t deleteStatus = 0;
    std::int32_t startStatus = 0;
    std::vector<std::vector<std::string>> started;
    std::vector<fs::path> deleted;

    // The functions capture `this`, so they must not outlive this object. They read the fields
    // when called, so a status changed later still takes effect.
    FolderCalls calls()
    {
        FolderCalls c;
        c.canEncryptFolders = [this](std::uint32_t) { return canEncrypt; };
        c.pathIsFolder = [this](const fs::path& p) { return folders.count(p) != 0; };
        // 0 is the "yes" answer here, as in the two checks that follow; a non-zero status means
        // "no".
        c.isFolderProtected = [this](const fs::path& p) { return marked.count(p) != 0 ? 0u : 0xC0230002u; };
        c.isFolderEncryptable = [this](const fs::path& p) { return notEncryptable.count(p) != 0 ? 0xC0230003u : 0u; };
        c.hasProtectedParent = [this](const fs::path& p) {
            for (const fs::path& m : marked)
                if (p.string().starts_with(m.string() + "/"))
                    return 0u;
            return 0xC0230002u;
        };
        c.isFolderDeleteable = [this](const fs::path&) { return deleteable; };
        c.deleteEncryptedFolder = [this](const fs::path& p) {
            // Recorded before the status is returned, so a deletion that fails still counts as
            // attempted.
            deleted.push_back(p);
            return deleteStatus;
        };
        c.startWizard = [this](const std::vector<std::string>& args) {
            started.push_back(args);
            return startStatus;
        };
        return c;
    }
};

TEST(FolderCommand, ChoosesTheWizardsVerbOrRefuses)
{
    struct Row
    {
        const char* name;
        std::vector<fs::path> paths;
        // Changes the fresh fakes of one row before the choice is made; `none` keeps the defaults,
        // under which nothing is refused by policy or key-file.
        std::function<void(FakeShellCalls&, Folders&)> arrange;
        // Either the verb is set and the refusal is 0, or the verb is empty and the refusal names
        // the text to show.
        std::string verb;
        std::uint32_t refusal;
    };
    const auto none = [](FakeShellCalls&, Folders&) {};
    const Row table[] = {
        {"plain folder", {"/home/u/Plain"}, none, "encrypt", 0},
        {"encrypted folder", {"/home/u/Secret"}, none, "decrypt", 0},
        {"two folders", {"/home/u/Plain", "/home/u/Secret"}, none, "", txt::FolderCommandOneFolder},
        {"a file", {"/home/u/file.txt"}, none, "", txt::FolderCommandOneFolder},
        {"neither", {"/home/u/System"}, none, "", txt::FolderCommandOneFolder},
        {"policy bit 0",
         {"/home/u/Plain"},
         [](FakeShellCalls& s, Folders&) { s.policyFlags = 1; },
         "",
         txt::FolderCommandRefused},
        {"policy unreadable",
         {"/home/u/Plain"},
         [](FakeShellCalls& s, Folders&) { s.policyStatus = 0xC01C0001; },
         "",
         txt::FolderCommandRefused},
        {"key-file may not",
         {"/home/u/Plain"},
         [](FakeShellCalls&, Folders& f) { f.canEncrypt = 0xC01E0030; },
         "",
         txt::FolderCommandRefused},
        {"logged out: the key-file is not asked",
         {"/home/u/Plain"},
         [](FakeShellCalls& s, Folders& f) {
             // The failing key-file answer stays in place, so the verb "encrypt" proves that it
             // was not used.
             s.loggedIn = false;
             f.canEncrypt = 0xC01E0030;
         },
         "encrypt",
         0},
        {"no token: policy is not asked",
         {"/home/u/Plain"},
         [](FakeShellCalls& s, Folders&) {
             // Policy flag 1 alone leads to a refusal in an earlier row; here the missing token
             // must keep it from having any effect.
             s.tokenStatus = 0xC01C0002;
             s.policyFlags = 1;
         },
         "encrypt",
         0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // New fakes for each row, so no answer or record carries over. The scope object is
        // declared after the shell it points the handlers to, and so is destroyed before it.
        FakeShellCalls shell;
        ScopedShellCalls use(shell);
        Folders folders;
        row.arrange(shell, folders);
        const FolderCommandChoice choice = chooseFolderCommand(row.paths, folders.calls());
        EXPECT_EQ(choice.verb, row.verb);
        EXPECT_EQ(choice.refusal, row.refusal);
    }
}

TEST(FolderCommand, StartsTheLauncherWithThePathUnchanged)
{
    FakeShellCalls shell;
    ScopedShellCalls use(shell);
    Folders folders;
    // A dash, quotes and a line break would be altered by shell quoting or splitting. The path
    // must arrive as one argument, byte for byte.
    const fs::path awkward = "/home/u/-odd \"name\"\nline";
    // Without this the path would not be a folder to the fake calls and the command would be
    // refused.
    folders.folders.insert(awkward);
    EXPECT_EQ(runFolderCommand({awkward}, folders.calls()), kExitOk);
    ASSERT_EQ(folders.started.size(), 1u);
    EXPECT_EQ(folders.started[0], (std::vector<std::string>{"encrypt", awkward.string()}));

    ui::ScriptedPrompts prompts;
    prompts.answer(ui::IDOK);
    // Any non-zero start status would do: the handler must then show its message and report
    // failure.
    folders.startStatus = 2;
    EXPECT_EQ(runFolderCommand({awkward}, folders.calls()), kExitFailed);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, ui::qs(text(txt::WizardNotStarted)));
}

TEST(DeleteFolder, AsksThenDeletesAndReportsAFailure)
{
    struct Row
    {
        const char* name;
        fs::path folder;
        std::uint32_t deleteable;
        // Rows with 0 still get one message box, the refusal, which is answered with OK further
        // down.
        int answer; // 0: no question expected
        std::uint32_t deleteStatus;
        // Whether the deletion is attempted, not whether it works: the row "deletion fails" has
        // true here.
        bool deletes;
        // Answering No ends with kExitOk, since declining is not a failure; a refusal or a failed
        // deletion is.
        int exit;
        // Counts the errors shown through the shell library. A refusal uses a plain message box
        // instead and leaves this at 0.
        std::size_t errors;
    };
    const Row table[] = {
        {"encrypted, yes", "/home/u/Secret", 0, ui::IDYES, 0, true, kExitOk, 0},
        {"inside an encrypted folder", "/home/u/Secret/inner", 0, ui::IDYES, 0, true, kExitOk, 0},
        {"encrypted, no", "/home/u/Secret", 0, ui::IDNO, 0, false, kExitOk, 0},
        {"plain folder", "/home/u/Plain", 0, 0, 0, false, kExitFailed, 0},
        {"no rights", "/home/u/Secret", 0xC0230006, 0, 0, false, kExitFailed, 0},
        {"deletion fails", "/home/u/Secret", 0, ui::IDYES, 0xC0230003, true, kExitFailed, 1},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        FakeShellCalls shell;
        ScopedShellCalls use(shell);
        Folders folders;
        folders.deleteable = row.deleteable;
        folders.deleteStatus = row.deleteStatus;
        ui::ScriptedPrompts prompts;
        prompts.answer(row.answer != 0 ? row.answer : ui::IDOK);
        EXPECT_EQ(runDeleteFolder({row.folder}, folders.calls()), row.exit);
        // One box in every row: the question where an answer is given, the refusal otherwise. A
        // failed deletion adds no second box, as it is reported through the shell library.
        ASSERT_EQ(prompts.shown().size(), 1u);
        if (row.answer != 0) {
            EXPECT_EQ(prompts.shown()[0].text, ui::qs(text(txt::ConfirmDeleteFolder)));
        }
        EXPECT_EQ(folders.deleted.size(), row.deletes ? 1u : 0u);
        ASSERT_EQ(shell.errors.size(), row.errors);
        // The library's status must reach the error display unchanged, here 0xC0230003.
        if (row.errors != 0) {
            EXPECT_EQ(shell.errors[0].status, row.deleteStatus);
            EXPECT_NE(shell.errors[0].text.find(u"/home/u/Secret"), std::u16string::npos) << "names the folder";
        }
    }
}

// The copy, move and rename rules: only an encrypted folder's root is held back, a rename only
// onto an encrypted folder, and nothing while the filter is passive.
TEST(FolderCommand, CopyMoveAndRenameRules)
{
    struct Row
    {
        FolderOperation operation;
        // An empty destination stands for a call that names none.
        fs::path source, destination;
        std::uint32_t refusal;
    };
    const fs::path secret = "/home/u/Secret", inner = "/home/u/Secret/inner", plain = "/home/u/Plain";
    const Row table[] = {
        {FolderOperation::Copy, secret, {}, txt::CopyRefused},
        {FolderOperation::Copy, inner, {}, 0},
        {FolderOperation::Copy, plain, {}, 0},
        {FolderOperation::Move, secret, "/elsewhere/Secret", txt::MoveRefused},
        {FolderOperation::Move, inner, "/elsewhere/inner", 0},
        {FolderOperation::Rename, plain, secret, txt::RenameOntoRefused},
        {FolderOperation::Rename, secret, "/home/u/Secret2", 0},
        {FolderOperation::Rename, plain, {}, 0},
    };
    // One set of folders serves both passes, because the rules only read it.
    Folders f;
    FolderCalls calls = f.calls();
    // The first pass expects the refusals from the table, the second expects 0 for the same rows.
    // A passive filter thus lifts even the refusal to move an encrypted root.
    for (bool passive : {false, true}) {
        calls.filterPassive = [passive] { return passive; };
        for (const Row& r : table)
            EXPECT_EQ(folderOperationRefusal(r.operation, r.source, r.destination, calls), passive ? 0u : r.refusal)
                << r.source << " -> " << r.destination << (passive ? " (passive)" : "");
    }
}

} // namespace
} // namespace zxp::shell
