// zxpsde: full-disk encryption without a server, for the workstation's administrator.
#include <QApplication>
#include <QCoreApplication>

#include <string_view>
#include <vector>

#include "common/CrashReports.h"
#include "common/diskmodel/DiskModel.h"
#include "disk/standalone/ui/CommandLine.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/LibraryHost.h"
#include "disk/standalone/ui/MainDialog.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpsde",
    "usage: zxpsde                manage encrypted disks and pre-boot users of this machine\n"
    "       zxpsde --safe-start   activate Safe Start without a display; restart through the pre-boot manager "
    "afterwards\n"
    "       zxpsde --encrypt DISK [--partitions MASK] --user NAME [--user NAME]...\n"
    "                             start the first encryption of disk DISK (as `zxpconsole disks` numbers it)\n"
    "                             without a display, once Safe Start passed; MASK the partition bits, by\n"
    "                             default the whole disk where it may be encrypted whole, else all its drives.\n"
    "                             Standard input holds the administrator password, then each user's password,\n"
    "                             one a line\n"
    "       zxpsde --help | --version\n"};

// The commands that need no display: their output is text, and texts need only the core application.
int runCommand(int argc, char** argv)
{
    using namespace zxp::sde;
    const std::string_view command = argv[1];
    std::vector<std::string_view> words(argv + 2, argv + argc);
    std::optional<EncryptCommand> encrypt;
    if (command == "--encrypt") {
        std::string error;
        encrypt = parseEncryptArguments(words, error);
        if (!encrypt) {
            std::fprintf(stderr, "zxpsde: %s\n", error.c_str());
            return zxp::platform::usageError(kProgram);
        }
    } else if (command != "--safe-start") {
        return zxp::platform::unknownCommand(kProgram, command);
    } else if (!words.empty()) {
        return zxp::platform::unknownCommand(kProgram, words.front());
    }
    // Passwords pass through this process: its crash reports must not hold them.
    (void)zxp::common::armProgramCrashReporter("zxpsde", true);
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    SdeHost& host = libraryHost();
    const std::unique_ptr<WizardCalls> calls = serviceWizardCalls(progressWhereShown(host, stdout), {});
    CommandMachine machine{host, *calls, serviceCalls(), [](std::vector<DiskSnapshot>& disks) -> std::uint32_t {
                               zxp::diskmodel::CDiskModel& model = zxp::diskmodel::TheDiskModel();
                               if (const std::uint32_t result = model.Refresh(); result != 0)
                                   return result;
                               disks = diskSnapshots(model);
                               return 0;
                           }};
    return encrypt ? runEncryptCommand(machine, *encrypt, standardInputSecrets()) : runSafeStartCommand(machine);
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc > 1)
        return runCommand(argc, argv);
    // Passwords pass through this process: its crash reports must not hold them.
    (void)zxp::common::armProgramCrashReporter("zxpsde", true);
    // Names and passwords typed here must be typable at the pre-boot prompt, which has no input
    // method: none composes text for this program's windows.
    qputenv("QT_IM_MODULE", "none");
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    const int code = zxp::sde::runTool(zxp::sde::libraryHost());
    return zxp::ui::finishProgram(code);
}
