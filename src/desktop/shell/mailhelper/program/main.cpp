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
    // Whoever starts the helper passes nothing and only wants its window to exist, so any argument
    // is a mistake of the person who typed it.
    if (argc > 1)
        return zxp::platform::usageError(kHelperProgram);
    return zxp::mail::runMailHelperProgram();
}
