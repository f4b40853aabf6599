// ZxpFldrWizard: what the file manager's folder command starts, with a command and a folder.
//     ZxpFldrWizard encrypt|decrypt FOLDER
// The wizard's own result is for the wizard to show, so a run of it ends with 0. A wrong command
// line (which the file manager never passes) ends with the usage code, and a start without a
// display with the no-display code, as every program of the suite does.
#include "desktop/folder-wizard/Gatekeeper.h"
#include "desktop/folder-wizard/WizardTexts.h"
#include "desktop/folder-wizard/encwz/Export.h"
#include "platform/Program.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <cstdio>

namespace {

constexpr zxp::platform::ProgramText kLauncher{"ZxpFldrWizard", "usage: ZxpFldrWizard encrypt FOLDER\n"
                                                                "       ZxpFldrWizard decrypt FOLDER\n"};

using namespace zxp::folderwizard;

// A warning of the launcher's own: in a window when there is a display, else on standard error.
void warn(std::uint32_t id)
{
    const std::u16string text = wizardText(id);
    if (zxp::platform::windowSystemNamed() && zxp::ui::startWindows()) {
        (void)zxp::ui::PromptService::messageBox(nullptr, zxp::ui::qs(text),
                                                 zxp::ui::qs(wizardText(wiztxt::LauncherCaption)),
                                                 zxp::ui::MB_OK | zxp::ui::MB_ICONWARNING);
        return;
    }
    std::fprintf(stderr, "%s\n", zxp::platform::toUtf8Lossy(text).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kLauncher))
        return *answered;
    const LauncherCommand command = parseLauncherCommand(argc, argv);
    if (command == LauncherCommand::Usage || command == LauncherCommand::Unknown) {
        warn(command == LauncherCommand::Usage ? wiztxt::Usage : wiztxt::UnknownCommand);
        return zxp::ui::finishProgram(zxp::platform::kExitUsage);
    }
    if (!zxp::ui::startWindows())
        return zxp::platform::kExitNoDisplay;
    const std::u16string folder = zxp::platform::toUtf16Lossy(argv[2]);
    (void)RunFolderEncryptionWizard(nullptr, command == LauncherCommand::Encrypt ? 0 : 1, 0, folder.c_str());
    return zxp::ui::finishProgram(0);
}
