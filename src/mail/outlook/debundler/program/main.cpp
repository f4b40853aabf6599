// Debundler: lists the encrypted attachments of a bundle ("Encrypted Message.Zentrox"), opens one
// or decrypts them into a folder. The file manager starts it for *.zentrox files, the mail window
// for bundle attachments. The path is taken as the one argument it is, never re-split or unquoted.
#include "mail/outlook/bundle/AttachmentBundle.h"
#include "mail/outlook/debundler/DebundlerCalls.h"
#include "mail/outlook/debundler/DebundlerDialog.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr zxp::platform::ProgramText kDebundlerProgram{"Debundler", "usage: Debundler [--] FILE\n"
                                                                    "       Debundler --help | --version\n"};

// Why a path cannot be shown, in words: the program may have been started from a terminal, and a
// bare exit code tells nobody what was wrong with the file.
std::string whyNotABundle(std::uint32_t status, int openError)
{
    namespace code = zxp::mail::bundle::code;
    if (status == code::NotBundle)
        return "is not an attachment bundle (no bundle header)";
    if (status == code::ReadFailed)
        return "is too short or cannot be read as an attachment bundle";
    if (openError != 0)
        return std::string("cannot be opened: ") + std::strerror(openError);
    return "is no file that can be read as an attachment bundle";
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kDebundlerProgram))
        return *answered;
    // One path; "--" lets a path that starts with '-' through, any other option is refused.
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--") == 0)
        first = 2;
    if (argc != first + 1 || argv[first][0] == '\0')
        return zxp::platform::usageError(kDebundlerProgram);
    const char* path = argv[first];
    if (first == 1 && path[0] == '-') {
        std::fprintf(stderr, "Debundler: unknown option %s\n", path);
        return zxp::platform::usageError(kDebundlerProgram);
    }
    // A file that is no bundle ends the program without a window, saying why.
    zxp::mail::bundle::BundleHandle probe;
    errno = 0;
    if (const std::uint32_t opened = zxp::mail::bundle::OpenBundle(probe, path); opened != zxp::codes::Ok) {
        const int openError = errno;
        std::fprintf(stderr, "Debundler: %s %s\n", path, whyNotABundle(opened, openError).c_str());
        return 1;
    }
    probe.close();
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    return zxp::ui::finishProgram(zxp::debundler::runDebundler(path, zxp::debundler::libraryCalls()));
}
