/*
 * Carries one shredding request from the command line to an exit code. runGrind claims the
 * single-instance mutex, builds the engine backend and then takes one of two ways: the trash, when
 * the switch asks for it, or the path block received from the input descriptor, which a
 * GrindDialog shreds. Either way the window system must have started before readMethod() runs,
 * because that may show a message box itself.
 */
#include "desktop/shredder/grind/GrindApp.h"

#include "desktop/shredder/HandOver.h"
#include "desktop/shredder/PathBlock.h"
#include "desktop/shredder/ShredSettings.h"
#include "desktop/shredder/ShredTexts.h"
#include "desktop/shredder/Trash.h"
#include "desktop/shredder/grind/GrindDialog.h"
#include "desktop/shredder/grind/RecycleRun.h"
#include "platform/named/NamedObjects.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <cstdio>

#include <unistd.h>

namespace zxp::shredder {

namespace {

constexpr int kExitDone = 0;
// Also the code of a run that was declined, cancelled or aborted, or of a path block with at least
// one failed entry.
constexpr int kExitRefused = 1;

// Every message of the program has the product's name as its caption.
void tell(std::uint32_t textId, std::uint32_t icon = ui::MB_ICONINFORMATION)
{
    const std::u16string text = grindText(textId);
    // With no display the text goes to standard error, so a refusal is still reported.
    if (!ui::startWindows()) {
        std::fprintf(stderr, "zxpgrind: %s\n", platform::toUtf8Lossy(text).c_str());
        return;
    }
    (void)ui::PromptService::messageBox(nullptr, ui::qs(text), ui::qs(grindText(grindtxt::Product)), ui::MB_OK | icon);
}

int readMethod()
{
    // A failed read is reported but does not stop the run, which goes on with the method the
    // structure then holds.
    ShredSettings settings;
    if (ReadShredSettings(settings) != 0) {
        (void)ui::PromptService::messageBox(nullptr, ui::qs(grindText(grindtxt::SettingsReadFailed)),
                                            ui::qs(grindText(grindtxt::ErrorCaption)), ui::MB_OK);
    }
    return static_cast<int>(settings.method);
}

} // namespace

GrindOptions parseGrindArguments(const std::vector<std::string>& args)
{
    GrindOptions options;
    for (const std::string& a : args) {
        // A lone slash or dash is too short to be a switch. Just one leading character is removed,
        // so "-quiet" matches while "--quiet" is compared as "-quiet" and does not.
        if (a.size() < 2 || (a[0] != '/' && a[0] != '-'))
            continue;
        const std::string_view name = std::string_view(a).substr(1);
        if (platform::equalsNoCase(name, "ShredRecycle"))
            options.shredRecycle = true;
        else if (platform::equalsNoCase(name, "quiet"))
            options.quiet = true;
    }
    return options;
}

int runGrind(const std::vector<std::string>& args, int input, EncryptedFolderTest isEncrypted, StoredShred storedShred,
             ServedFolderTest isServed)
{
    // Declared before the backend and the dialog, so it is destroyed after both and spans the
    // whole run.
    platform::NamedMutex instance;
    const win::LSTATUS made = instance.create(kSingleInstanceMutex, true);
    if (made == win::ERROR_ALREADY_EXISTS) {
        // The sender of this request sees the channel close when this program ends.
        tell(grindtxt::AlreadyRunning);
        return kExitRefused;
    }
    if (made != win::ERROR_SUCCESS) {
        tell(grindtxt::NoKeyEvent, ui::MB_ICONERROR);
        return kExitRefused;
    }
    auto backend = makeEngineBackend(std::move(isEncrypted), std::move(storedShred), std::move(isServed));

    const GrindOptions options = parseGrindArguments(args);
    if (options.shredRecycle) {
        if (!ui::startWindows())
            return platform::kExitNoDisplay;
        const auto folders = userTrashFolders(::getuid(), homeTrashFolder(), mountedTrashTops());
        const RecycleResult result = ShredRecycleBin(folders, readMethod(), *backend);
        return result == RecycleResult::Completed ? kExitDone : kExitRefused;
    }

    std::vector<std::uint8_t> block;
    const HandOverStatus status = receivePathBlock(input, block);
    // Done whatever the status is, and before a message box can hold the program up.
    acknowledgeHandOver(input);
    if (status == HandOverStatus::NotHandedOver) {
        tell(grindtxt::NotHandedOver);
        return kExitRefused;
    }
    if (status == HandOverStatus::Unreadable) {
        tell(grindtxt::ListUnreadable, ui::MB_ICONERROR);
        return kExitRefused;
    }
    std::vector<fs::path> paths =
        shredPathsFromBlock(block, [&backend](const fs::path& folder) { return backend->isEncryptedFolder(folder); });
    if (!ui::startWindows())
        return platform::kExitNoDisplay;
    GrindDialog dialog(std::move(paths), readMethod(), *backend);
    (void)dialog.DoModal();
    // The result is complete here because DoModal returns only after the dialog has ended.
    return dialog.run().failures == 0 && !dialog.run().aborted ? kExitDone : kExitRefused;
}

} // namespace zxp::shredder
