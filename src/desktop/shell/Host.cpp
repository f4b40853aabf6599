#include "desktop/shell/Host.h"
#include "mail/host/plugins/PluginHost.h"

#include "desktop/shell/ArchiveCommands.h"
#include "desktop/shell/ContextMenus.h"
#include "desktop/shell/EmblemServer.h"
#include "desktop/shell/FolderCommands.h"
#include "desktop/shell/InfoTip.h"
#include "desktop/shell/Integration.h"
#include "desktop/shell/KeyTransfer.h"
#include "desktop/shell/PropertiesPage.h"
#include "desktop/shell/SendCommands.h"
#include "desktop/shell/Setup.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "desktop/shredder/DesktopLauncher.h"
#include "platform/Program.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include <unistd.h>

namespace zxp::shell {

namespace {

void usage()
{
    std::cerr << kShellProgram.usage << std::flush;
}

// One line on standard error, for a person reading a terminal or a file manager's log.
int fail(int code, const std::string& line)
{
    std::cerr << "zxpshell: " << line << "\n" << std::flush;
    return code;
}

std::string shown(const fs::path& p)
{
    return "\"" + p.string() + "\"";
}

std::filesystem::path thisProgram()
{
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

// A file manager's menus cannot be grayed while no key-file is logged in, so the host offers the
// login first; the handlers then see the token as it is after it.
void offerLogin()
{
    std::uint32_t serial = 0;
    BOOL loggedIn = 0;
    if (shellCalls().GetLoggedInToken(&serial, &loggedIn) == 0 && loggedIn != 0)
        return;
    std::uint32_t out = 0;
    (void)shellCalls().Login(nullptr, serial, &out);
}

// Why a handler had nothing to do, as the host can tell from its answers.
int refused(HRESULT hr, bool loggedIn)
{
    if (hr == kE_FAIL)
        return fail(kExitFailed, "the machine's policy does not allow encrypting files from the file manager");
    if (!loggedIn)
        return fail(kExitFailed, "no key-file is logged in");
    return fail(kExitFailed, "none of the files can be encrypted or decrypted here");
}

int process(const std::vector<fs::path>& paths)
{
    offerLogin();
    DefaultContextMenu menu;
    if (const HRESULT hr = menu.Initialize(paths); hr != kS_OK)
        return refused(hr, true);
    if (menu.InvokeCommand(nullptr, 1) != kS_OK)
        return refused(kE_INVALIDARG, menu.loggedIn());
    return menu.allDone() ? kExitOk : fail(kExitFailed, "not every file was encrypted or decrypted");
}

int decrypt(const std::vector<fs::path>& paths)
{
    if (paths.size() != 1)
        return fail(kExitUsage, "decrypt takes exactly one file");
    offerLogin();
    DefaultAction action;
    if (const HRESULT hr = action.Initialize(paths); hr != kS_OK) {
        if (hr == kE_INVALIDARG)
            return fail(kExitFailed, shown(paths.front()) + " is not an encrypted file");
        return refused(hr, true);
    }
    if (action.InvokeCommand(nullptr, 0) != kS_OK)
        return refused(kE_INVALIDARG, action.loggedIn());
    return action.done() ? kExitOk : fail(kExitFailed, shown(paths.front()) + " was not decrypted");
}

int decryptTo(const std::vector<fs::path>& paths)
{
    ui::FolderRequest request;
    request.title = ui::qs(text(txt::ChooseFolder));
    if (!paths.empty())
        request.folder = QString::fromUtf8(paths.front().parent_path().c_str());
    const auto folder = ui::PromptService::browseForFolder(request);
    if (!folder)
        return fail(kExitFailed, "no folder was chosen, so nothing was decrypted");
    offerLogin();
    DecryptToFolder handler;
    if (const HRESULT hr = handler.Initialize(paths, fs::path(folder->toStdString())); hr != kS_OK) {
        if (hr == kE_INVALIDARG)
            return fail(kExitFailed, "none of the files is an encrypted file, or the folder cannot be used");
        return refused(hr, true);
    }
    if (handler.InvokeCommand(nullptr, 0) != kS_OK)
        return refused(kE_INVALIDARG, handler.loggedIn());
    return handler.allDone() ? kExitOk : fail(kExitFailed, "not every file was decrypted");
}

int open(const std::vector<fs::path>& paths, const OpenOptions& options)
{
    if (paths.size() != 1)
        return fail(kExitUsage, "open takes exactly one file");
    offerLogin();
    if (!ZXPOpenFileHandlerW(nullptr, paths.front(), options))
        return fail(kExitFailed, shown(paths.front()) + " was not decrypted");
    return kExitOk;
}

// On a terminal, or with no display to show a window on, printing the details is the whole job;
// a file manager's entry has no terminal and gets them in a message box.
int info(const std::vector<fs::path>& paths)
{
    if (paths.size() != 1)
        return fail(kExitUsage, "info takes exactly one file");
    InfoTip tip;
    std::u16string textOut;
    if (tip.Load(paths.front()) != kS_OK)
        return fail(kExitFailed, shown(paths.front()) + " is not an encrypted file");
    if (tip.GetInfoTip(textOut) != kS_OK)
        return fail(kExitFailed, "the details of " + shown(paths.front()) + " cannot be read");
    std::cout << platform::toUtf8Lossy(textOut) << std::flush;
    if (::isatty(STDOUT_FILENO) != 0 || !platform::windowSystemNamed() || !ui::startWindows())
        return kExitOk;
    ui::PromptService::messageBox(nullptr, ui::qs(textOut), ui::qs(text(txt::Product)), ui::MB_ICONINFORMATION);
    return kExitOk;
}

int integration(bool install, const HostOptions& options)
{
    const auto places = integrationPlaces();
    if (!places) {
        std::cerr << "zxpshell: neither XDG_DATA_HOME/XDG_CONFIG_HOME nor HOME name a folder\n";
        return kExitFailed;
    }
    std::string error;
    const fs::path host = options.hostProgram.empty() ? thisProgram() : options.hostProgram;
    int err = install ? installIntegration(host, *places, &error) : removeIntegration(*places, &error);
    // Key-file install files open in the key-file introducer, installed beside this program.
    if (err == 0)
        err = install ? installKeyFileAssociation(host.parent_path() / "zxpkfi", *places, &error)
                      : removeKeyFileAssociation(*places, &error);
    // The desktop Shredder launcher, unless the machine turns it off; its failure is only told.
    if (err == 0) {
        if (const int launcher = shredder::InstallDesktopShredder(install); launcher != 0)
            std::cerr << "zxpshell: the desktop Shredder launcher: " << std::strerror(launcher) << "\n";
    }
    // The mail integrations installed beside the programs register with the mail host; a failure is
    // only told, the file-manager integration stands.
    if (err == 0) {
        std::vector<std::string> problems;
        (void)mail::plugins::registerInstalledIntegrations(install, problems);
        for (const std::string& problem : problems)
            std::cerr << "zxpshell: mail integration: " << problem << "\n";
    }
    if (err != 0) {
        std::cerr << "zxpshell: "
                  << platform::toUtf8Lossy(
                         ui::res::formatText(text(txt::InstallFailed), {platform::toUtf16Lossy(error)}))
                  << "\n";
        return kExitFailed;
    }
    std::cout << platform::toUtf8Lossy(text(install ? txt::InstallDone : txt::RemoveDone)) << "\n";
    return kExitOk;
}

} // namespace

int runHost(const std::vector<std::string>& args, const HostOptions& options)
{
    if (args.empty()) {
        usage();
        return kExitUsage;
    }
    const std::string& verb = args.front();
    if (verb == "emblem-server") {
        if (args.size() != 1) {
            usage();
            return kExitUsage;
        }
        return serveEmblems(std::cin, std::cout, linkedEmblemCalls());
    }
    if (verb == "install" || verb == "remove" || verb == "setup") {
        if (args.size() != 1) {
            usage();
            return kExitUsage;
        }
        if (verb == "setup")
            return runSetup(std::cout, std::cerr);
        return integration(verb == "install", options);
    }
    static const std::string kFileVerbs[] = {
        "process",         "decrypt",     "decrypt-to",    "open",   "info",   "folder",     "delete-folder",
        "copy-folder",     "move-folder", "rename-folder", "issue",  "update", "properties", "extract-here",
        "extract-by-name", "add",         "add-named",     "add-to", "send"};
    if (std::find(std::begin(kFileVerbs), std::end(kFileVerbs), verb) == std::end(kFileVerbs)) {
        return platform::unknownCommand(kShellProgram, verb);
    }
    // Everything after the verb (and an optional "--") is a path, taken byte for byte; only
    // relative paths are completed with the current folder.
    std::vector<fs::path> paths;
    std::size_t first = 1;
    if (args.size() > 1 && args[1] == "--")
        first = 2;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::error_code ec;
        fs::path p = fs::absolute(fs::path(args[i]), ec);
        if (ec || args[i].empty())
            return fail(kExitFailed, "\"" + args[i] + "\" is not a usable path");
        // The open handler looks at its file itself, after the login, and says in a box when it is
        // gone: a double-click in a file manager shows nothing written to standard error.
        if (verb != "open" && (!fs::exists(fs::symlink_status(p, ec)) || ec))
            return fail(kExitFailed, shown(args[i]) + ": no such file or folder");
        paths.push_back(std::move(p));
    }
    if (paths.empty())
        return fail(kExitUsage, verb + ": no file given (usage: zxpshell " + verb + " [--] PATH...)");

    if (verb == "info")
        return info(paths);
    // Every other verb asks for passwords, folders or keys in windows.
    if (!ui::startWindows())
        return kExitNoDisplay;
    if (verb == "process")
        return process(paths);
    if (verb == "decrypt")
        return decrypt(paths);
    if (verb == "decrypt-to")
        return decryptTo(paths);
    if (verb == "folder")
        return runFolderCommand(paths, linkedFolderCalls());
    if (verb == "delete-folder")
        return runDeleteFolder(paths, linkedFolderCalls());
    if (verb == "copy-folder")
        return runCopyFolder(paths, linkedFolderCalls());
    if (verb == "move-folder")
        return runMoveFolder(paths, linkedFolderCalls());
    if (verb == "rename-folder")
        return runRenameFolder(paths, linkedFolderCalls());
    if (verb == "properties")
        return runProperties(paths);
    if (verb == "extract-here" || verb == "extract-by-name")
        return runExtract(paths, verb == "extract-by-name", linkedArchiveCalls());
    if (verb == "add" || verb == "add-named" || verb == "add-to") {
        offerLogin();
        return runArchiveAdd(verb, paths, linkedSendToCalls());
    }
    if (verb == "send") {
        offerLogin();
        return runSend(paths, linkedSendToCalls());
    }
    if (verb == "issue" || verb == "update")
        return runKeyTransfer(verb == "issue", paths, linkedKeyTransferCalls());
    return open(paths, options.open);
}

} // namespace zxp::shell
