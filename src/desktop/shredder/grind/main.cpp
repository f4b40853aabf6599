// zxpgrind: the shredding program. The launcher host hands it the paths over its standard input;
// `zxpgrind ShredRecycle` shreds the user's trash.
#include "clients/folderfilter/FolderMarkerCheck.h"
#include "clients/folderfilter/OverlayClient.h"
#include "desktop/shredder/grind/GrindApp.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <unistd.h>

namespace {

constexpr zxp::platform::ProgramText kGrindProgram{
    "zxpgrind", "usage: zxpgrind [/ShredRecycle]\n"
                "  Shreds the paths a Zentrox+ Shredder request hands over on standard input,\n"
                "  or with /ShredRecycle every item of your trash.\n"};

} // namespace

int main(int argc, char** argv)
{
    // Help, version and unknown options are settled before runGrind, so they neither claim the
    // single-instance mutex nor consume standard input.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kGrindProgram))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kGrindProgram))
        return *refused;
    // The program's own name is left out, since parseGrindArguments looks at every element it is
    // given.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The encrypted-folder functions are passed in here, so runGrind itself needs no include of
    // the folder filter clients and can be run with other functions in their place.
    return zxp::ui::finishProgram(zxp::shredder::runGrind(args, STDIN_FILENO, zxp::folderfilter::holdsFolderMarker,
                                                          zxp::folderfilter::overlay::overlayShredStored,
                                                          zxp::folderfilter::overlay::overlayServesMount));
}
