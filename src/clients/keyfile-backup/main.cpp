// zxtsbk: backs up the user's key-file.
//
//     zxtsbk [-show] [-manual]
//
// Without switches the copy goes to <user state>/backups, where the newest copies are kept (see
// keepCopies); only a failure is reported, on standard error. -show also says where the copy
// went: a line on a terminal, or on a desktop a message that offers to open the folder. -manual
// asks for the folder instead: a line read from standard input, or on a desktop the folder
// chooser; nothing is ever removed from a folder the user names.
//
// Exit status: 0 backed up, 1 not backed up, 2 unknown switches, 3 no folder given.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "clients/keyfile-backup/KeyFileBackup.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"

namespace {

namespace fs = std::filesystem;
using namespace zxp;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoFolder = 3;

const char kCaption[] = "Backup Key-File";

constexpr platform::ProgramText kProgram{"zxtsbk",
                                         "usage: zxtsbk [-show] [-manual]\n"
                                         "  Backs up your key-file to the backups folder of your user state.\n"
                                         "  -show    say where the copy went\n"
                                         "  -manual  ask for the folder instead\n"};

bool sameSwitch(std::string_view arg, std::string_view name)
{
    return platform::equalsNoCase(arg, name);
}

// A desktop session without a terminal to talk to: prompts become windows.
bool onDesktop()
{
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    return display && ::isatty(STDIN_FILENO) == 0 && ::isatty(STDOUT_FILENO) == 0;
}

std::optional<fs::path> keyFilePath()
{
    std::u16string buffer(4096, u'\0');
    if (Zxp_GetDefaultPathToTokenStoreW(buffer.data(), static_cast<std::uint32_t>(buffer.size()), 1) != 0)
        return std::nullopt;
    buffer.resize(platform::boundedLength(buffer.data(), buffer.size()));
    const auto utf8 = platform::toUtf8(buffer);
    if (!utf8 || utf8->empty())
        return std::nullopt;
    return fs::path(*utf8);
}

std::optional<fs::path> askFolder(bool desktop)
{
    if (desktop) {
        ui::FolderRequest request;
        request.title = QStringLiteral("Select the folder for the Key-File backup");
        const auto chosen = ui::PromptService::browseForFolder(request);
        if (!chosen || chosen->isEmpty())
            return std::nullopt;
        return fs::path(chosen->toStdString());
    }
    std::fputs("Folder for the key-file backup: ", stdout);
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (line.empty())
        return std::nullopt;
    if (line == "~" || line.rfind("~/", 0) == 0) {
        if (const char* home = std::getenv("HOME"); home != nullptr)
            line = std::string(home) + line.substr(1);
    }
    return fs::path(line);
}

int run(int argc, char** argv)
{
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    bool show = false, manual = false;
    for (int i = 1; i < argc; ++i) {
        if (sameSwitch(argv[i], "-show"))
            show = true;
        else if (sameSwitch(argv[i], "-manual"))
            manual = true;
        else {
            std::fprintf(stderr, "zxtsbk: unknown switch %s\n", argv[i]);
            return platform::usageError(kProgram);
        }
    }

    const bool desktop = (show || manual) && onDesktop() && ui::startWindows();
    const auto tell = [&](const std::string& text, bool failure) {
        std::fprintf(failure ? stderr : stdout, "%s\n", text.c_str());
        if (desktop && failure)
            ui::PromptService::messageBox(nullptr, QString::fromStdString(text), QString::fromLatin1(kCaption),
                                          ui::MB_OK | ui::MB_ICONERROR);
    };

    const auto keyFile = keyFilePath();
    if (!keyFile) {
        tell("The key-file's location is not known, so nothing was backed up.", true);
        return kExitFailed;
    }

    keyfilebackup::BackupRequest request;
    request.keyFile = *keyFile;
    if (manual) {
        const auto folder = askFolder(desktop);
        if (!folder) {
            std::fputs("No folder was given, so nothing was backed up.\n", stderr);
            return kExitNoFolder;
        }
        request.folder = *folder;
    } else {
        request.folder = keyfilebackup::defaultBackupFolder();
        request.keep = keyfilebackup::keepCopies();
        request.createFolder = true;
    }

    const keyfilebackup::BackupResult result = keyfilebackup::backupKeyFile(request);
    const std::string text = keyfilebackup::describe(result, request.keyFile);
    if (result.error != keyfilebackup::BackupError::None) {
        tell(text, true);
        return kExitFailed;
    }
    if (show) {
        if (desktop) {
            const QString offer = QString::fromStdString(text) + QStringLiteral("\n\nOpen the folder?");
            if (ui::PromptService::messageBox(nullptr, offer, QString::fromLatin1(kCaption),
                                              ui::MB_YESNO | ui::MB_ICONINFORMATION) == ui::IDYES)
                (void)platform::openDocument(result.folder);
        } else {
            tell(text, false);
        }
    }
    return kExitDone;
}

} // namespace

int main(int argc, char** argv)
{
    // A window comes up only for -show or -manual on a desktop; finishing ends it.
    return ui::finishProgram(run(argc, argv));
}
