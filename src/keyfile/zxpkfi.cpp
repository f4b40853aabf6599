// zxpkfi: installs a key-file an administrator prepared as a `.keyfile`.
#include "desktop/shell/Integration.h"
#include "keyfile/Introducer.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxpkfi",
                                              "usage: zxpkfi [/open: FILE.keyfile] | /i | /u\n"
                                              "  Installs the key-file in FILE.keyfile, made for your e-mail address,\n"
                                              "  in place of your key-file (which is kept under a backup name).\n"
                                              "  /i and /u add and remove the file association of .keyfile files.\n"};

} // namespace

int main(int argc, char** argv)
{
    // Help, version and unknown options are settled before any window start, so they answer
    // without a display; a value in the optional is the exit code.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kProgram))
        return *refused;
    // Skips the program name, so a bare call leaves an empty list for the parser.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const zxp::keyfile::IntroducerCommand command = zxp::keyfile::parseIntroducerArguments(args);
    // The association kinds do not pass the window start further down: the starter goes to
    // runAssociationCommand as a callable instead of being run here.
    if (command.kind != zxp::keyfile::IntroducerCommand::Kind::Dialog) {
        const auto places = zxp::shell::integrationPlaces();
        // A non-dialog kind other than Register takes the removal branch.
        const bool install = command.kind == zxp::keyfile::IntroducerCommand::Kind::Register;
        const int exitCode = zxp::keyfile::runAssociationCommand(
            command.kind,
            [&](std::string* error) {
                // The places are looked up outside, but their absence is reported in here, so that
                // it reaches runAssociationCommand as an error text and a nonzero result, like a
                // failure of the install or removal itself.
                if (!places) {
                    *error = "no folder for the file association";
                    return EINVAL;
                }
                return install ? zxp::shell::installKeyFileAssociation(zxp::platform::executableDir() / "zxpkfi",
                                                                       *places, error)
                               : zxp::shell::removeKeyFileAssociation(*places, error);
            },
            [] { return zxp::ui::startWindows(); });
        return zxp::ui::finishProgram(exitCode);
    }
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    zxp::keyfile::install::Seams seams;
    // A real sleep: it blocks the calling thread for at least the asked time.
    seams.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return zxp::ui::finishProgram(zxp::keyfile::runIntroducer(command, std::move(seams)));
}
