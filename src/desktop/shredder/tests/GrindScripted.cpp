// The shredding program as the hand-over tests start it: the real start-up and windows, with every
// message box written to the file named by ZXP_GRIND_PROMPTS (one text a line) and answered with
// its default button, since no one can press it offscreen.
#include "desktop/shredder/grind/GrindApp.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class RecordingPrompts : public zxp::ui::PromptBackend
{
public:
    int messageBox(QWidget*, const QString& text, const QString&, std::uint32_t style) override
    {
        if (const char* file = std::getenv("ZXP_GRIND_PROMPTS"))
            std::ofstream(file, std::ios::app) << text.toStdString() << "\n";
        return zxp::ui::messageBoxDefault(style);
    }
    std::optional<QStringList> fileDialog(zxp::ui::PromptKind, const zxp::ui::FileDialogRequest&) override
    {
        return std::nullopt;
    }
    std::optional<QString> folderDialog(const zxp::ui::FolderRequest&) override { return std::nullopt; }
    void balloon(const zxp::ui::BalloonRequest&) override {}
};

bool markerEncrypted(const std::filesystem::path& folder)
{
    struct stat st
    {};
    return ::lstat((folder / "zxkpdir.info").c_str(), &st) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    RecordingPrompts prompts;
    zxp::ui::PromptService::setBackend(&prompts);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return zxp::ui::finishProgram(zxp::shredder::runGrind(args, STDIN_FILENO, markerEncrypted));
}
