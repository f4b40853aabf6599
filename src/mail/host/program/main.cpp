// zxpmail: the mail host. Without a verb it opens the mail window; its verbs list the Maildir, show
// what the host reads from a message, run the send path of the loaded integration as a
// sendmail-compatible wrapper, and register the integrations. Verbs of the integrations come with
// them.
#include "mail/host/MailCommand.h"
#include "mail/window/MailWindowProgram.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"

#include <csignal>
#include <string>
#include <vector>

namespace {

constexpr zxp::platform::ProgramText kMailProgram{
    "zxpmail", "usage: zxpmail [--maildir DIR] [--host-version VERSION] [--folder NAME] [FILE|ENTRYID]\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] list [FOLDER]\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] info FILE|ENTRYID|-\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] sendmail [--encrypt] [sendmail options] [--] "
               "[recipients]\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] encrypt FILE|ENTRYID|-\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] decrypt FILE|ENTRYID|-\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] detach FILE|ENTRYID|- --to DIR\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] message-info FILE|ENTRYID|- [--request]\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] key-request FILE|ENTRYID|-\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] key-issue FILE|ENTRYID|- [--key NAME]\n"
               "       zxpmail [--maildir DIR] [--host-version VERSION] key-update FILE|ENTRYID|- [--yes]\n"
               "       zxpmail addins register|unregister|list\n"
               "       zxpmail --help | --version\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kMailProgram))
        return *answered;
    // A sendmail program that goes away early must not end this one before it reports.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (zxp::mail::window::wantsWindow(args)) {
        const int shown = zxp::mail::window::runMailWindow(argc, argv, args);
        return shown == zxp::mail::kMailUsage ? zxp::platform::usageError(kMailProgram) : shown;
    }
    const bool windows = zxp::mail::window::startDesktopForVerb(args);
    const int result = zxp::mail::runMailCommand(args);
    if (result == zxp::mail::kMailUsage)
        return zxp::platform::usageError(kMailProgram);
    return windows ? zxp::ui::finishProgram(result) : result;
}
