/*
 * Carries out the folder commands of the shell: encrypting and decrypting through a wizard, and
 * deleting, copying, moving and renaming directly. Each run function checks the selection, asks
 * whether the operation is refused, asks the user where needed, and then acts, reporting by
 * message box and exit code. They reach the folder layer through the FolderCalls they are given,
 * which linkedFolderCalls fills with the real functions. In those calls a status of 0 means yes or
 * done, while pathIsFolder and filterPassive answer with a bool.
 */
#include "desktop/shell/FolderCommands.h"

#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>

#pragma weak ZxpFldr_PathIsFolder
#pragma weak ZxpFldr_IsFolderProtected
#pragma weak ZxpFldr_IsFolderEncryptable
#pragma weak ZxpFldr_HasProtectedParent
#pragma weak ZxpFldr_IsFolderDeleteable
#pragma weak ZxpFldr_DeleteEncryptedFolder
#pragma weak ZxpFldr_IsFilterPassive
#pragma weak ZxpFldr_InformFolderRemove
#pragma weak ZxpFldr_InformFolderProtected

namespace zxp::shell {

namespace fs = std::filesystem;

namespace {

// Any nonzero status reads as "no", so without the library a folder counts as neither protected,
// encryptable nor deletable.
constexpr std::uint32_t kLibraryMissing = 0xE000007E;
constexpr std::uint32_t kPolicyNoWizard = 0x1;

std::u16string wide(const fs::path& p)
{
    return platform::toUtf16Lossy(p.string());
}

// Returns the button pressed, which the delete command uses for its question. The box has no owner
// window.
int say(const std::u16string& message, std::uint32_t style)
{
    return ui::PromptService::messageBox(nullptr, ui::qs(message), ui::qs(text(txt::Product)), style);
}

// Takes the function by pointer because a weak function may be null; calling it directly would
// then crash.
template <typename F> std::uint32_t folderCall(F* function, const fs::path& path)
{
    return function != nullptr ? function(wide(path).c_str()) : kLibraryMissing;
}

} // namespace

FolderCalls linkedFolderCalls()
{
    FolderCalls c;
    c.canEncryptFolders = [](std::uint32_t serial) { return Zxp_CanEncryptFolders(serial); };
    // Without the library this is false for every path, so the commands stop at their selection
    // check.
    c.pathIsFolder = [](const fs::path& p) { return folderCall(ZxpFldr_PathIsFolder, p) == 0; };
    c.isFolderProtected = [](const fs::path& p) { return folderCall(ZxpFldr_IsFolderProtected, p); };
    c.isFolderEncryptable = [](const fs::path& p) {
        return ZxpFldr_IsFolderEncryptable != nullptr ? ZxpFldr_IsFolderEncryptable(wide(p).c_str(), 0, nullptr, 0)
                                                      : kLibraryMissing;
    };
    c.hasProtectedParent = [](const fs::path& p) { return folderCall(ZxpFldr_HasProtectedParent, p); };
    c.isFolderDeleteable = [](const fs::path& p) { return folderCall(ZxpFldr_IsFolderDeleteable, p); };
    c.deleteEncryptedFolder = [](const fs::path& p) {
        return ZxpFldr_DeleteEncryptedFolder != nullptr ? ZxpFldr_DeleteEncryptedFolder(wide(p).c_str(), 1)
                                                        : kLibraryMissing;
    };
    // Passive needs all three: the function present, a status of 0 and a value of exactly 1. In
    // doubt the filter counts as active, which keeps the refusals in force.
    c.filterPassive = [] {
        int passive = 0;
        return ZxpFldr_IsFilterPassive != nullptr && ZxpFldr_IsFilterPassive(&passive) == 0 && passive == 1;
    };
    c.informFolderRemove = [](const fs::path& p) { return folderCall(ZxpFldr_InformFolderRemove, p); };
    c.informFolderProtected = [](const fs::path& p) { return folderCall(ZxpFldr_InformFolderProtected, p); };
    c.startWizard = [](const std::vector<std::string>& args) {
        return platform::startProgram("ZxpFldrWizard64.exe", args);
    };
    return c;
}

// Returns either a verb for the wizard or a refusal text, not both. Token and policy are checked
// before the selection, so a user who may not encrypt is told that first, whatever is selected.
FolderCommandChoice chooseFolderCommand(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    std::uint32_t serial = 0;
    BOOL loggedIn = 0;
    // When no token is reported these checks are skipped. Otherwise a policy that cannot be read
    // refuses just as the forbidding flag does, and the right to encrypt is asked only for a
    // logged-in token.
    if (shellCalls().GetLoggedInToken(&serial, &loggedIn) == 0) {
        std::uint32_t flags = 0;
        if (shellCalls().Policy_GetFlagsAbsolute(serial, &flags) != 0 || (flags & kPolicyNoWizard) != 0 ||
            (loggedIn != 0 && calls.canEncryptFolders(serial) != 0))
            return {{}, txt::FolderCommandRefused};
    }
    if (paths.size() != 1 || !calls.pathIsFolder(paths.front()))
        return {{}, txt::FolderCommandOneFolder};
    // Asked before encryptability, so an already protected folder is offered decryption.
    if (calls.isFolderProtected(paths.front()) == 0)
        return {"decrypt", 0};
    if (calls.isFolderEncryptable(paths.front()) == 0)
        return {"encrypt", 0};
    return {{}, txt::FolderCommandOneFolder};
}

// A verb is returned only for a selection of exactly one folder, which is why paths.front() may be
// used after the check.
int runFolderCommand(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    const FolderCommandChoice choice = chooseFolderCommand(paths, calls);
    if (choice.verb.empty()) {
        say(text(choice.refusal), ui::MB_ICONINFORMATION);
        return kExitFailed;
    }
    if (calls.startWizard({choice.verb, paths.front().string()}) != 0) {
        say(text(txt::WizardNotStarted), ui::MB_ICONERROR);
        return kExitFailed;
    }
    return kExitOk;
}

// Tests run from cheap to final: selection, encryption, rights, then the question, so the user is
// not asked about a delete that would be refused. Answering no is the user's choice and gives
// kExitOk, not a failure.
int runDeleteFolder(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    if (paths.size() != 1 || !calls.pathIsFolder(paths.front())) {
        say(text(txt::FolderCommandOneFolder), ui::MB_ICONINFORMATION);
        return kExitFailed;
    }
    const fs::path& folder = paths.front();
    // Refused only when both calls say no: a plain folder inside an encrypted one may be deleted
    // here too.
    if (calls.isFolderProtected(folder) != 0 && calls.hasProtectedParent(folder) != 0) {
        say(ui::res::formatText(text(txt::FolderNotEncrypted), {wide(folder)}), ui::MB_ICONINFORMATION);
        return kExitFailed;
    }
    if (calls.isFolderDeleteable(folder) != 0) {
        say(text(txt::NoDeleteRights), ui::MB_ICONWARNING);
        return kExitFailed;
    }
    // A file manager's own delete cannot be stopped, so this command always asks.
    if (say(text(txt::ConfirmDeleteFolder), ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES)
        return kExitOk;
    if (const std::uint32_t s = calls.deleteEncryptedFolder(folder); s != 0) {
        const std::u16string message = ui::res::formatText(text(txt::FolderDeleteFailed), {wide(folder)});
        (void)shellCalls().ZxpErr_DisplayErrorMsgs(nullptr, s, 0, message.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

namespace {

// The one folder a copy, move or rename works on, without a trailing separator; nothing after
// saying so when the selection is not one folder.
std::optional<fs::path> oneFolder(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    if (paths.size() != 1 || !calls.pathIsFolder(paths.front())) {
        say(text(txt::ChooseOneFolder), ui::MB_ICONINFORMATION);
        return std::nullopt;
    }
    // Normalizing keeps a trailing separator, so "/a/b/" has an empty file name and its parent
    // path is "/a/b". Left in place, it would give chooseTarget an empty name to append.
    fs::path folder = paths.front().lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder;
}

// Like failed below, it reports and returns the exit code, so callers can return its result
// directly.
int refuse(std::uint32_t refusal)
{
    say(text(refusal), ui::MB_ICONWARNING);
    return kExitFailed;
}

int failed(const fs::path& folder, std::error_code error)
{
    say(ui::res::formatText(text(txt::FolderOperationFailed), {wide(folder), platform::toUtf16Lossy(error.message())}),
        ui::MB_ICONERROR);
    return kExitFailed;
}

// Whether `path` is the folder or lies below it (a folder cannot go into itself).
bool isSameOrBelow(const fs::path& path, const fs::path& folder)
{
    std::error_code ec;
    // The target usually does not exist yet; weakly_canonical resolves the part that does, links
    // included, and keeps the rest.
    const fs::path a = fs::weakly_canonical(path, ec);
    const fs::path b = ec ? fs::path() : fs::weakly_canonical(folder, ec);
    if (ec)
        return false;
    // Compares whole path components, not characters. For folder /a/b, the path /a/b/c uses up
    // every component of the folder and counts as below it, while /a/bc differs at the second name
    // and does not.
    const auto [end, rest] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return end == b.end();
}

// Where a copy or move goes: the folder chosen, under the folder's own name; nothing when the user
// chose none.
std::optional<fs::path> chooseTarget(const fs::path& folder, std::uint32_t title)
{
    ui::FolderRequest request;
    request.title = ui::qs(text(title));
    // The chooser opens in the folder's present parent.
    request.folder = QString::fromUtf8(folder.parent_path().c_str());
    const std::optional<QString> chosen = ui::PromptService::browseForFolder(request);
    if (!chosen)
        return std::nullopt;
    // Choosing /mnt/x for /home/u/Docs gives /mnt/x/Docs.
    return fs::path(chosen->toStdString()) / folder.filename();
}

// Renames without replacing what is there.
std::error_code renameNoReplace(const fs::path& from, const fs::path& to)
{
    // The kernel tests for an existing target and renames in one step, so nothing can appear in
    // between; an existing target fails with EEXIST. A rename cannot cross file systems, so such a
    // move fails with EXDEV and is reported.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    return std::error_code(errno, std::generic_category());
}

// Moves or renames, asking first; an encrypted folder's root is let go by the overlay for the
// rename (a served folder is a mount point) and served again where it then is.
int moveOrRename(FolderOperation operation, const fs::path& folder, const fs::path& target, const FolderCalls& calls)
{
    if (const std::uint32_t refusal = folderOperationRefusal(operation, folder, target, calls); refusal != 0)
        return refuse(refusal);
    if (isSameOrBelow(target, folder))
        return failed(folder, std::make_error_code(std::errc::invalid_argument));
    // Asked before the rename, while the folder is still at its old path. A protected folder gets
    // this far in a move only when the filter is passive, but a rename allows it normally.
    const bool served = calls.isFolderProtected(folder) == 0;
    if (served)
        (void)calls.informFolderRemove(folder);
    const std::error_code error = renameNoReplace(folder, target);
    // Runs after a failed rename too, with the old path, so that the folder is not left unserved.
    if (served)
        (void)calls.informFolderProtected(error ? folder : target);
    return error ? failed(folder, error) : kExitOk;
}

} // namespace

// Returns 0 when the operation may go ahead, otherwise the text to show. Move and copy look at the
// source only, so callers may leave the destination empty; rename looks at the destination only,
// which lets an encrypted folder itself be renamed.
std::uint32_t folderOperationRefusal(FolderOperation operation, const fs::path& source, const fs::path& destination,
                                     const FolderCalls& calls)
{
    // A passive filter lifts all three refusals. The entry itself is tested first because it may
    // be left unset.
    if (calls.filterPassive && calls.filterPassive())
        return 0;
    switch (operation) {
    case FolderOperation::Move:
        return calls.isFolderProtected(source) == 0 ? std::uint32_t{txt::MoveRefused} : 0u;
    case FolderOperation::Copy:
        return calls.isFolderProtected(source) == 0 ? std::uint32_t{txt::CopyRefused} : 0u;
    case FolderOperation::Rename:
        return !destination.empty() && calls.isFolderProtected(destination) == 0 ? std::uint32_t{txt::RenameOntoRefused}
                                                                                 : 0u;
    }
    return 0;
}

int runCopyFolder(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    const std::optional<fs::path> folder = oneFolder(paths, calls);
    if (!folder)
        return kExitFailed;
    if (const std::uint32_t refusal = folderOperationRefusal(FolderOperation::Copy, *folder, {}, calls); refusal != 0)
        return refuse(refusal);
    // Cancelling the chooser ends the command with kExitFailed but without a message.
    const std::optional<fs::path> target = chooseTarget(*folder, txt::ChooseCopyTarget);
    if (!target)
        return kExitFailed;
    // A recursive copy into the folder itself would meet its own output.
    if (isSameOrBelow(*target, *folder))
        return failed(*folder, std::make_error_code(std::errc::invalid_argument));
    std::error_code ec;
    // symlink_status does not follow links, so even a link that points nowhere counts as an
    // existing target.
    if (fs::exists(fs::symlink_status(*target, ec)))
        return failed(*folder, std::make_error_code(std::errc::file_exists));
    // Links inside the folder are copied as links, so the copy does not pull in what they point
    // to.
    fs::copy(*folder, *target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    return ec ? failed(*folder, ec) : kExitOk;
}

int runMoveFolder(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    const std::optional<fs::path> folder = oneFolder(paths, calls);
    if (!folder)
        return kExitFailed;
    // Refused before the user is asked where to.
    if (const std::uint32_t refusal = folderOperationRefusal(FolderOperation::Move, *folder, {}, calls); refusal != 0)
        return refuse(refusal);
    const std::optional<fs::path> target = chooseTarget(*folder, txt::ChooseMoveTarget);
    if (!target)
        return kExitFailed;
    // The refusal is checked again inside, now with the chosen target.
    return moveOrRename(FolderOperation::Move, *folder, *target, calls);
}

int runRenameFolder(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    const std::optional<fs::path> folder = oneFolder(paths, calls);
    if (!folder)
        return kExitFailed;
    // A save dialog supplies the new name, starting from the present one. The user may also pick
    // another directory in it, so a rename can move the folder as well.
    ui::FileDialogRequest request;
    request.title = ui::qs(text(txt::RenameFolderTitle));
    request.folder = QString::fromUtf8(folder->parent_path().c_str());
    request.fileName = QString::fromUtf8(folder->filename().c_str());
    const std::optional<QString> chosen = ui::PromptService::saveFile(request);
    if (!chosen)
        return kExitFailed;
    // Trimmed as in oneFolder, so "/a/new/" becomes "/a/new".
    fs::path target = fs::path(chosen->toStdString()).lexically_normal();
    if (!target.has_filename())
        target = target.parent_path();
    return moveOrRename(FolderOperation::Rename, *folder, target, calls);
}

} // namespace zxp::shell
