// msgapihlp: the mail helper. Senders start it when they cannot find its window; it has no window
// of its own to show and runs until its window is closed.
#include "desktop/shell/mailhelper/MailHelper.h"
#include "platform/Program.h"

namespace {

constexpr zxp::platform::ProgramText kHelperProgram{
    "msgapihlp", "usage: msgapihlp      serve the mail requests of the file manager and the archive application\n"
                 "       msgapihlp --help | --version\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kHelperProgram))
        return *answered;
    // Arguments are not used: whoever starts the helper only wants its window to exist.
    return zxp::mail::runMailHelperProgram();
}
