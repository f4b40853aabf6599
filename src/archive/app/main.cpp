// zxpack: the archive application. Without arguments, or with an archive, it opens the archive
// window; the file manager and mail run its batch verbs /add, /multi, /addnmail and /extract.
#include "archive/app/CommandLine.h"
#include "archive/app/PackProgram.h"
#include "archive/operations/PackTexts.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <cstdio>

namespace {

constexpr zxp::platform::ProgramText kPackProgram{
    "zxpack", "usage: zxpack [ARCHIVE.zpk]\n"
              "       zxpack /newfile ARCHIVE.zpk\n"
              "       zxpack /add FILE...\n"
              "       zxpack /multi ARCHIVE.zpk FILE...\n"
              "       zxpack /addnmail ARCHIVE.zpk FILE...\n"
              "       zxpack /extract ARCHIVE.zpk FOLDER\n"
              "  Creates, opens and extracts Zentrox+ archives; /addnmail builds an archive and hands it\n"
              "  to your mail program.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kPackProgram))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kPackProgram))
        return *refused;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // A mistyped switch needs no window to be refused: at a terminal without a display the line
    // says which word was wrong instead of asking for a window.
    using namespace zxp::archive::app;
    if (const Decision refused = decide(parseCommandLine(args), false);
        refused.action == Action::Fail && !zxp::platform::windowSystemNamed()) {
        std::fprintf(stderr, "zxpack: error: %s\n", refused.message.c_str());
        return 1;
    }
    if (!zxp::ui::startWindows())
        return zxp::platform::kExitNoDisplay;
    return zxp::ui::finishProgram(zxp::archive::app::runPack(args));
}
