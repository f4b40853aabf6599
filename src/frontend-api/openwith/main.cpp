// zxpopenwith: the Open With chooser for a document whose type has no program.
//     zxpopenwith [--] FILE
#include "frontend-api/openwith/OpenWithDialog.h"
#include "platform/Program.h"
#include "platform/process/Process.h"
#include "ui/ProgramStart.h"
#include "ui/UiConstants.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxpopenwith", "usage: zxpopenwith [--] FILE\n"
                                                             "  Lets you choose the program that opens FILE.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    // After -- the next argument is taken as the file even if it starts with a dash: for
    // "zxpopenwith -- -a.txt" first becomes 2, and argc - first is 3 - 2 = 1.
    int first = 1;
    if (first < argc && std::string(argv[first]) == "--")
        ++first;
    else if (first < argc && zxp::platform::isOption(argv[first]))
        return zxp::platform::usageError(kProgram);
    if (argc - first != 1)
        return zxp::platform::usageError(kProgram);
    // These overloads report failure in ec instead of throwing, so an unresolvable path and a
    // missing file end in the same message.
    std::error_code ec;
    const std::filesystem::path document = std::filesystem::absolute(argv[first], ec);
    if (ec || !std::filesystem::exists(document, ec)) {
        std::fprintf(stderr, "zxpopenwith: %s does not exist\n", argv[first]);
        return 1;
    }
    // Comes after the argument checks, so wrong usage is reported even without a display.
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    const int code = zxp::feapi::runOpenWith(
        document, zxp::feapi::DesktopFolders::fromEnvironment(),
        [](const std::vector<std::string>& command) { return zxp::platform::startDesktopApplication(command); });
    // Cancelling exits with 1 as well; 0 means an application was started.
    return zxp::ui::finishProgram(code == zxp::ui::IDOK ? 0 : 1);
}
