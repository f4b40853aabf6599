// Debundler: lists the encrypted attachments of a bundle ("Encrypted Message.Zentrox"), opens one
// or decrypts them into a folder. The file manager starts it for *.zentrox files, the mail window
// for bundle attachments. The path is taken as the one argument it is, never re-split or unquoted.
#include "mail/outlook/bundle/AttachmentBundle.h"
#include "mail/outlook/debundler/DebundlerCalls.h"
#include "mail/outlook/debundler/DebundlerDialog.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kDebundlerProgram{"Debundler", "usage: Debundler FILE\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kDebundlerProgram))
        return *answered;
    if (argc != 2 || argv[1][0] == '\0')
        return zxp::platform::usageError(kDebundlerProgram);
    // A file that is no bundle ends the program without a window.
    zxp::mail::bundle::BundleHandle probe;
    if (zxp::mail::bundle::OpenBundle(probe, argv[1]) != zxp::codes::Ok)
        return 1;
    probe.close();
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    return zxp::ui::finishProgram(zxp::debundler::runDebundler(argv[1], zxp::debundler::libraryCalls()));
}
