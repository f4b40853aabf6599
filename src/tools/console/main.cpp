// zxpconsole: the suite's command-line front door while the tray program is not there yet. It shows
// where Zentrox+ keeps its state, moves settings in and out as registry text, reports the token and
// lists the disks the full-disk driver host serves.
#include "common/diskmodel/DiskModel.h"
#include "outside/errortext/ResultText.h"
#include "outside/service/ZxpComm.h"
#include "outside/zxpapi/zxpapi.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/registry/RegText.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "tools/console/DiskListing.h"

#include <cstdio>
#include <string>
#include <string_view>

using namespace zxp::platform;
namespace win = zxp::win;

namespace {

constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client";

constexpr ProgramText kProgram{
    "zxpconsole", "usage: zxpconsole [places]          where the suite keeps its state\n"
                  "       zxpconsole settings export [user|machine]   (registry text on standard output)\n"
                  "       zxpconsole settings import                  (registry text from standard input)\n"
                  "       zxpconsole token             the key-file token's state\n"
                  "       zxpconsole disks             the disks the full-disk driver host serves\n"
                  "       zxpconsole --help | --version\n"};

int usage()
{
    return usageError(kProgram);
}

int places()
{
    std::printf("machine state   %s\n", placePath(Place::MachineState).c_str());
    std::printf("user state      %s\n", placePath(Place::UserState).c_str());
    std::printf("session runtime %s\n", placePath(Place::SessionRuntime).c_str());
    std::printf("install folder  %s\n", placePath(Place::InstallDir).c_str());
    return 0;
}

int exportSettings(std::string_view scope)
{
    win::HKEY root = scope == "machine" ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
    std::string text;
    win::LSTATUS rc = exportRegText(root, kClientKey, text);
    if (rc == win::ERROR_FILE_NOT_FOUND) {
        std::fprintf(stderr, "No settings are stored yet.\n");
        return 1;
    }
    if (rc != win::ERROR_SUCCESS) {
        std::fprintf(stderr, "The settings could not be read: %s\n",
                     zxp::errortext::describeWindowsError(static_cast<std::uint32_t>(rc)).c_str());
        return 1;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int importSettings()
{
    // Plain reads: the stream-iterator form makes optimised builds warn inside the standard library.
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
        text.append(chunk, n);
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "Nothing was imported: standard input could not be read.\n");
        return 1;
    }
    RegTextError error;
    win::LSTATUS rc = importRegText(text, &error);
    if (rc != win::ERROR_SUCCESS) {
        if (error.line != 0)
            std::fprintf(stderr, "Nothing was imported: line %zu: %s\n", error.line, error.message.c_str());
        else
            std::fprintf(stderr, "Nothing was imported: %s\n",
                         zxp::errortext::describeWindowsError(static_cast<std::uint32_t>(rc)).c_str());
        return 1;
    }
    std::printf("Imported.\n");
    return 0;
}

int token()
{
    if (Zxp_Initialise() < 0) {
        std::fprintf(stderr, "The token library could not start.\n");
        return 1;
    }
    std::uint32_t serial = 0;
    if (Zxp_FindFirstToken(&serial) != 0) {
        std::printf("No key-file token is attached.\n");
        Zxp_Uninitialise();
        return 0;
    }
    for (;;) {
        char name[17] = {};
        Zxp_GetTokenNameA(serial, name, sizeof name);
        const bool loggedIn = Zxp_IsTokenLoggedIn(serial) == 0;
        std::printf("token %08X  \"%s\"  %s\n", serial, name, loggedIn ? "logged in" : "logged out");
        if (Zxp_FindNextToken(&serial) != 0)
            break;
    }
    Zxp_Uninitialise();
    return 0;
}

int disks()
{
    zxp::diskmodel::CDiskModel& model = zxp::diskmodel::TheDiskModel();
    if (const std::uint32_t st = model.Refresh(); st != 0) {
        std::fprintf(stderr, "The disks could not be listed: %s\n", zxp::errortext::describeResult(st).c_str());
        return 1;
    }
    const auto encryption = [](std::uint32_t disk, zxp::console::DiskEncryption& e) {
        std::uint32_t b = 0, c = 0, d = 0;
        if (ZXPCOMM_FDE_GetVolumeStatus(disk, 0xFFFFFFFF, &e.state, &b, &c, &d) != 0)
            return false;
        if (ZXPCOMM_FDE_GetDriveStatusEx(disk, 0xFFFFFFFF, &e.partitions) != 0)
            e.partitions = 0;
        return true;
    };
    const std::string listing = zxp::console::listDisks(model, encryption);
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    std::string_view cmd = argc > 1 ? argv[1] : "places";
    if (cmd == "places")
        return places();
    if (cmd == "settings" && argc >= 3) {
        std::string_view sub = argv[2];
        if (sub == "export")
            return exportSettings(argc > 3 ? argv[3] : "user");
        if (sub == "import")
            return importSettings();
    }
    if (cmd == "token")
        return token();
    if (cmd == "disks")
        return disks();
    return usage();
}
