#include "desktop/shell/Host.h"

#include "desktop/shell/ContextMenus.h"
#include "desktop/shell/InfoTip.h"
#include "desktop/shell/Integration.h"
#include "desktop/shell/Setup.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <iostream>

#include <unistd.h>

namespace zxp::shell {

namespace {

void usage()
{
    std::cerr << "usage: zxpshell process|decrypt|decrypt-to|open|info [--] PATH...\n"
                 "       zxpshell install|remove|setup\n";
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

int menuResult(HRESULT hr)
{
    return hr == kS_OK ? kExitOk : kExitFailed;
}

int process(const std::vector<fs::path>& paths)
{
    offerLogin();
    DefaultContextMenu menu;
    if (const HRESULT hr = menu.Initialize(paths); hr != kS_OK)
        return menuResult(hr);
    return menuResult(menu.InvokeCommand(nullptr, 1));
}

int decrypt(const std::vector<fs::path>& paths)
{
    offerLogin();
    DefaultAction action;
    if (const HRESULT hr = action.Initialize(paths); hr != kS_OK)
        return menuResult(hr);
    return menuResult(action.InvokeCommand(nullptr, 0));
}

int decryptTo(const std::vector<fs::path>& paths)
{
    ui::FolderRequest request;
    request.title = ui::qs(text(txt::ChooseFolder));
    if (!paths.empty())
        request.folder = QString::fromUtf8(paths.front().parent_path().c_str());
    const auto folder = ui::PromptService::browseForFolder(request);
    if (!folder)
        return kExitOk;
    offerLogin();
    DecryptToFolder handler;
    if (const HRESULT hr = handler.Initialize(paths, fs::path(folder->toStdString())); hr != kS_OK)
        return menuResult(hr);
    return menuResult(handler.InvokeCommand(nullptr, 0));
}

int open(const std::vector<fs::path>& paths, const OpenOptions& options)
{
    if (paths.size() != 1)
        return kExitUsage;
    offerLogin();
    ZXPOpenFileHandlerW(nullptr, paths.front(), options);
    return kExitOk;
}

int info(const std::vector<fs::path>& paths)
{
    if (paths.size() != 1)
        return kExitUsage;
    InfoTip tip;
    std::u16string textOut;
    if (tip.Load(paths.front()) != kS_OK || tip.GetInfoTip(textOut) != kS_OK)
        return kExitFailed;
    std::cout << platform::toUtf8Lossy(textOut) << std::flush;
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
    const int err = install ? installIntegration(host, *places, &error) : removeIntegration(*places, &error);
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
    if (verb == "install" || verb == "remove") {
        if (args.size() != 1) {
            usage();
            return kExitUsage;
        }
        return integration(verb == "install", options);
    }
    if (verb == "setup") {
        if (args.size() != 1) {
            usage();
            return kExitUsage;
        }
        return runSetup(std::cout, std::cerr);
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
            continue;
        paths.push_back(std::move(p));
    }
    int rc = kExitUsage;
    if (verb == "process")
        rc = process(paths);
    else if (verb == "decrypt")
        rc = decrypt(paths);
    else if (verb == "decrypt-to")
        rc = decryptTo(paths);
    else if (verb == "open")
        rc = open(paths, options.open);
    else if (verb == "info")
        rc = info(paths);
    if (rc == kExitUsage)
        usage();
    return rc;
}

} // namespace zxp::shell
