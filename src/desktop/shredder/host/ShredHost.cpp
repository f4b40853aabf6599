/*
 * Turns a command verb into one of four flows and an exit code. Both path verbs first check
 * access, then ask the user, and only a yes lets a list reach calls.invoke; the window verbs show
 * one dialog under a named mutex that both share. runShredHost judges the arguments before it
 * starts the window system, so a bad command line gives 2 with nothing shown. Access, hand-over,
 * the running check and the folder test go through HostCalls, which realHostCalls fills with the
 * real functions.
 */
#include "desktop/shredder/host/ShredHost.h"

#include "clients/folderfilter/FolderMarkerCheck.h"
#include "desktop/shredder/HandOver.h"
#include "desktop/shredder/PathBlock.h"
#include "desktop/shredder/ShredTexts.h"
#include "desktop/shredder/host/ShredDialogs.h"
#include "platform/named/NamedObjects.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

namespace zxp::shredder {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitNotDone = 1;
constexpr int kExitUsage = 2;

QString q(std::uint32_t id)
{
    return ui::qs(shredText(id));
}

// Tells the user the reason itself when access is refused, so callers just return without a
// further message.
bool mayShred(const HostCalls& calls)
{
    const ShredderAccess access = CheckShredderAccess(calls.access);
    if (access == ShredderAccess::Allowed)
        return true;
    (void)ui::PromptService::messageBox(nullptr, q(accessRefusalText(access)), q(shredtxt::Product),
                                        ui::MB_OK | ui::MB_ICONINFORMATION);
    return false;
}

bool confirmed()
{
    // The second button, No, is the default, so pressing Enter at once shreds nothing. Any result
    // other than IDYES counts as a refusal.
    return ui::PromptService::messageBoxWithPicture(
               nullptr, q(shredtxt::ConfirmShred), q(shredtxt::ConfirmShredCaption),
               ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON2 | ui::MB_TOPMOST | ui::MB_SETFOREGROUND,
               kShredderPicture) == ui::IDYES;
}

// Only a "--" right after the verb is dropped: {"send", "--", "--"} gives the one path "--".
std::vector<std::filesystem::path> pathArguments(const std::vector<std::string>& args)
{
    std::vector<std::filesystem::path> out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i == 1 && args[i] == "--")
            continue;
        out.emplace_back(args[i]);
    }
    return out;
}

int drop(const std::vector<std::filesystem::path>& paths, const HostCalls& calls)
{
    // The order matters: a user without access is refused before the question is asked.
    if (!mayShred(calls) || !confirmed())
        return kExitNotDone;
    // What the program makes of the list is its own report; a failed hand-over is not told here.
    bool notStarted = true;
    (void)calls.invoke(paths, &notStarted);
    return notStarted ? kExitNotDone : kExitDone;
}

int send(const std::vector<std::filesystem::path>& selected, const HostCalls& calls)
{
    if (!mayShred(calls) || !confirmed())
        return kExitNotDone;
    // A run in progress: nothing is started and nothing is said.
    if (calls.running && calls.running())
        return kExitNotDone;
    std::vector<std::filesystem::path> paths;
    // Filtered only after the yes, so a selection of roots alone is still asked about and then
    // ends with 1.
    for (const auto& p : selected) {
        if (!isRootLeftOut(p, calls.isEncryptedFolder))
            paths.push_back(p);
    }
    if (paths.empty())
        return kExitNotDone;
    // Starts as true, so an invoke that leaves the flag untouched counts as not started.
    bool notStarted = true;
    const std::uint32_t result = calls.invoke(paths, &notStarted);
    if (notStarted) {
        (void)ui::PromptService::messageBox(nullptr,
                                            q(result == kE_FAIL ? shredtxt::NotStarted : shredtxt::NotInstalled),
                                            q(shredtxt::LaunchErrorCaption), ui::MB_OK | ui::MB_ICONERROR);
        return kExitNotDone;
    }
    return kExitDone;
}

template <typename DialogType> int oneWindow()
{
    platform::NamedMutex open;
    // The mutex lives until this function returns, which keeps other windows out for as long as
    // DoModal runs.
    if (open.create(kDialogOpenMutex, true) != win::ERROR_SUCCESS)
        return kExitNotDone; // one is open already (or the flag cannot be made): nothing more opens
    DialogType dialog;
    (void)dialog.DoModal();
    return kExitDone;
}

} // namespace

HostCalls realHostCalls(AccessCalls access)
{
    HostCalls calls;
    calls.access = std::move(access);
    calls.invoke = [](std::span<const std::filesystem::path> paths, bool* notStarted) {
        return InvokeShredder(paths, notStarted);
    };
    calls.running = [] { return shredderRunning(); };
    calls.isEncryptedFolder = [](const std::filesystem::path& folder) {
        return folderfilter::holdsFolderMarker(folder);
    };
    return calls;
}

int runShredHost(const std::vector<std::string>& args, const HostCalls& calls)
{
    if (args.empty())
        return kExitUsage;
    const std::string& verb = args[0];
    const bool takesPaths = verb == "drop" || verb == "send";
    if (!takesPaths && verb != "about" && verb != "settings")
        return kExitUsage;
    // Only send needs a path; drop without one is valid and leads to the about box.
    if (verb == "send" && pathArguments(args).empty())
        return kExitUsage;
    if (!ui::startWindows())
        return platform::kExitNoDisplay;
    // The launcher opened without files (a double-click) shows the about box.
    if (verb == "drop" && pathArguments(args).empty())
        return oneWindow<ShredAboutDialog>();
    if (verb == "drop")
        return drop(pathArguments(args), calls);
    if (verb == "send")
        return send(pathArguments(args), calls);
    if (verb == "about")
        return oneWindow<ShredAboutDialog>();
    // The verb check above leaves only "settings" here.
    return oneWindow<ShredOptionsDialog>();
}

} // namespace zxp::shredder
