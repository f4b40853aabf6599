#include "desktop/shell/FolderCommands.h"

#include "desktop/shell/Host.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "file-api/ZXPMAFApi.h"
#include "outside/zxpapi/zxpapi.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#pragma weak ZxpFldr_PathIsFolder
#pragma weak ZxpFldr_IsFolderProtected
#pragma weak ZxpFldr_IsFolderEncryptable
#pragma weak ZxpFldr_HasProtectedParent
#pragma weak ZxpFldr_IsFolderDeleteable
#pragma weak ZxpFldr_DeleteEncryptedFolder

namespace zxp::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLibraryMissing = 0xE000007E;
constexpr std::uint32_t kPolicyNoWizard = 0x1;

std::u16string wide(const fs::path& p)
{
    return platform::toUtf16Lossy(p.string());
}

int say(const std::u16string& message, std::uint32_t style)
{
    return ui::PromptService::messageBox(nullptr, ui::qs(message), ui::qs(text(txt::Product)), style);
}

template <typename F> std::uint32_t folderCall(F* function, const fs::path& path)
{
    return function != nullptr ? function(wide(path).c_str()) : kLibraryMissing;
}

} // namespace

FolderCalls linkedFolderCalls()
{
    FolderCalls c;
    c.canEncryptFolders = [](std::uint32_t serial) { return Zxp_CanEncryptFolders(serial); };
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
    c.startWizard = [](const std::vector<std::string>& args) {
        return platform::startProgram("ZxpFldrWizard64.exe", args);
    };
    return c;
}

FolderCommandChoice chooseFolderCommand(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    std::uint32_t serial = 0;
    BOOL loggedIn = 0;
    if (shellCalls().GetLoggedInToken(&serial, &loggedIn) == 0) {
        std::uint32_t flags = 0;
        if (shellCalls().Policy_GetFlagsAbsolute(serial, &flags) != 0 || (flags & kPolicyNoWizard) != 0 ||
            (loggedIn != 0 && calls.canEncryptFolders(serial) != 0))
            return {{}, txt::FolderCommandRefused};
    }
    if (paths.size() != 1 || !calls.pathIsFolder(paths.front()))
        return {{}, txt::FolderCommandOneFolder};
    if (calls.isFolderProtected(paths.front()) == 0)
        return {"decrypt", 0};
    if (calls.isFolderEncryptable(paths.front()) == 0)
        return {"encrypt", 0};
    return {{}, txt::FolderCommandOneFolder};
}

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

int runDeleteFolder(const std::vector<fs::path>& paths, const FolderCalls& calls)
{
    if (paths.size() != 1 || !calls.pathIsFolder(paths.front())) {
        say(text(txt::FolderCommandOneFolder), ui::MB_ICONINFORMATION);
        return kExitFailed;
    }
    const fs::path& folder = paths.front();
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

} // namespace zxp::shell
