// zxpconsole: the suite's command-line front door, beside the tray program's menu. It shows
// where Zentrox+ keeps its state, moves settings in and out as registry text, reports the token and
// lists the disks the full-disk driver host serves and prints the system information report.
#include "clients/errortext/ResultText.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "common/EspFinder.h"
#include "common/EspVolume.h"
#include "common/diskmodel/DiskModel.h"
#include "disk/sso/NetworkProvider.h"
#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "enterprise/sysinfo/zxpsysinfo.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/registry/RegText.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "tools/console/DiskListing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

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
                  "       zxpconsole disks stop        stop every disk conversion on a chunk boundary (root)\n"
                  "       zxpconsole enterprise check  one workstation-updates request to the enterprise server\n"
                  "       zxpconsole enterprise proxy-password   seal your proxy password (read from standard input)\n"
                  "       zxpconsole sysinfo [sections] [format]   the system information report (4095, 0x20)\n"
                  "       zxpconsole provider register|unregister   the single-sign-on network provider\n"
                  "       zxpconsole --help | --version\n"};

int usage()
{
    return usageError(kProgram);
}

int places()
{
    std::printf("machine state   %s\n", placePath(Place::MachineState).c_str());
    std::printf("machine runtime %s\n", placePath(Place::MachineRuntime).c_str());
    std::printf("user state      %s\n", placePath(Place::UserState).c_str());
    std::printf("session runtime %s\n", placePath(Place::SessionRuntime).c_str());
    std::printf("install folder  %s\n", placePath(Place::InstallDir).c_str());
    // Where the service writes the pre-boot files, found as the service finds it: the machine's setting
    // when it names a folder, else the mounted EFI system partition. The unit installer opens it to the
    // service. A disk image named by the setting has no folder to tell.
    const std::string configured = zxp::common::configuredEspPlace();
    if (!configured.empty()) {
        if (std::error_code ec; std::filesystem::is_directory(configured, ec))
            std::printf("EFI partition   %s\n", configured.c_str());
    } else if (const auto esp = zxp::common::findEsp({}, zxp::common::systemEspSource())) {
        std::printf("EFI partition   %s\n", esp->mountPoint.c_str());
    }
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

// Without the machine service a listing is empty for want of it, not because the machine has no
// disk: say so where the user looks, and how to start it.
void noServiceNote(const char* what)
{
    if (ZXPCOMM_IsServiceRunning() != 0)
        return;
    std::fprintf(stderr,
                 "Note: %s the machine service zxpsrv, which is not running; start the machine side with "
                 "`bash scripts/services start`.\n",
                 what);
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
    if (model.disks().empty())
        noServiceNote("the disks are described by");
    return 0;
}

// Before the machine goes down: the driver host stops every conversion on a chunk boundary, as it does
// before a sleep, and keeps serving its disks, the root among them, until the very end. Root only.
int stopConversions()
{
    constexpr std::uint32_t kStopCodeShutdown = 4;
    zxp::fde::client::FdeControlClient control;
    if (!control.open(zxp::fde::client::Device::Private)) {
        std::fprintf(stderr, "The full-disk driver does not run here, or does not take this account's requests.\n");
        return 1;
    }
    zxp::fde::client::FdeRequest record;
    // The selector that names every disk.
    record.setU16(zxp::fde::kRecordSelector, 0xFFFF);
    record.setU32(zxp::fde::kRecordSelector + 2, 0xFFFFFFFFu);
    record.setU32(zxp::fde::kRecordParameters, kStopCodeShutdown);
    const zxp::kernel::NTSTATUS status = control.call(zxp::fde::IOCTL_ZXPFDE_STOPOPERATION, record);
    const std::uint32_t result = status != 0 ? static_cast<std::uint32_t>(status) : record.u32(zxp::fde::kRecordResult);
    if (result != 0) {
        std::fprintf(stderr, "The conversions could not be stopped: %s\n",
                     zxp::errortext::describeResult(result).c_str());
        return 1;
    }
    std::printf("Every disk conversion has stopped; the disks stay served.\n");
    return 0;
}

// The updates of an answer are counted and left alone: the check carries nothing out.
std::uint32_t countUpdates(zxp::enterprise::CEnterpriseProxyCallbackItem& item)
{
    if (item.kind == 3)
        ++*static_cast<int*>(item.context);
    return 0;
}

// A fresh folder that no other account can have planted or entered: a shared temporary folder
// lets anyone make the name first, with links inside, and a run as root would write through them.
std::optional<std::filesystem::path> privateScratchFolder()
{
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return std::nullopt;
    std::string pattern = (base / "zxpconsole-check-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    struct stat st
    {};
    if (::lstat(pattern.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "%s is not a private folder of this account: refused.\n", pattern.c_str());
        return std::nullopt;
    }
    return std::filesystem::path(pattern);
}

int enterpriseCheck()
{
    using namespace zxp::enterprise;
    zxp::platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl") != win::ERROR_SUCCESS) {
        std::fprintf(stderr, "No enterprise settings (CentralCtrl) on this machine.\n");
        return 1;
    }
    const auto company = key.readString(u"DeploymentCompanyUID");
    const auto address = key.readString(u"Server");
    if (!company || !address || address->empty()) {
        std::fprintf(stderr, "The enterprise settings lack DeploymentCompanyUID or Server.\n");
        return 1;
    }
    // "host/path" names the server and the folder its pages live in.
    std::u16string host = *address, path;
    if (const std::size_t slash = host.find(u'/'); slash != std::u16string::npos) {
        path = host.substr(slash + 1);
        host.resize(slash);
        if (path.empty() || path.back() != u'/')
            path += u'/';
        path.insert(path.begin(), u'/');
    }
    const std::uint32_t port = key.readDword(u"Port").value_or(0);
    const bool secure = key.readDword(u"Secure").value_or(0) != 0;
    ClientProxySettings proxy;
    LoadClientProxySettings(proxy);

    // A store of its own in a temporary folder: the check leaves the client's state alone.
    const std::optional<std::filesystem::path> made = privateScratchFolder();
    if (!made) {
        std::fprintf(stderr, "No private temporary folder could be made for the check.\n");
        return 1;
    }
    const std::filesystem::path& scratch = *made;
    std::error_code ec;
    int updates = 0;
    std::uint32_t result = 0;
    {
        CZXPEnterpriseProxyManager manager(scratch / "zxploy_upd_db.xml");
        manager.SetProxySettings(&proxy);
        manager.SetWorkstationLock(WorkstationLock::DefaultPath(), std::chrono::seconds(5));
        manager.SetWorkstationTurn([](bool take) { return ZXPCOMM_ES_WorkstationCheckTurn(take ? 1 : 0); });
        result = manager.Configure(host, path, secure, port);
        if (result == 0)
            result = manager.GetWorkstationUpdates(toUtf8Lossy(*company), nullptr, &countUpdates, &updates);
    }
    std::filesystem::remove_all(scratch, ec);
    std::printf("server   %s://%s:%u%s\n", secure ? "https" : "http", toUtf8Lossy(host).c_str(), port,
                toUtf8Lossy(path).c_str());
    const char16_t* transport = TransportResultText(result);
    std::printf("result   0x%08X (%u) %s\n", result, result,
                transport != nullptr ? toUtf8Lossy(transport).c_str() : zxp::errortext::describeResult(result).c_str());
    if (result == 0)
        std::printf("updates  %d waiting\n", updates);
    return result == 0 ? 0 : 1;
}

std::optional<std::uint32_t> flagsArgument(int argc, char** argv, int index, std::uint32_t fallback)
{
    if (argc <= index)
        return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(argv[index], &end, 0);
    if (errno != 0 || end == argv[index] || *end != '\0' || value > 0xFFFFFFFFul)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The user's proxy password, sealed so that the settings never hold it in clear.
int enterpriseProxyPassword()
{
    if (::isatty(STDIN_FILENO))
        std::fprintf(stderr, "Proxy password: ");
    std::string password;
    const bool got = readLineWithoutEcho(password);
    if (::isatty(STDIN_FILENO))
        std::fprintf(stderr, "\n");
    const auto rc = got ? zxp::enterprise::StoreClientProxyPassword(password) : win::ERROR_INVALID_PARAMETER;
    zxp::secureWipe(password.data(), password.size());
    if (rc == win::ERROR_INVALID_PARAMETER) {
        std::fprintf(stderr, "The proxy password must be 1 to 255 bytes.\n");
        return kExitUsage;
    }
    if (rc != win::ERROR_SUCCESS) {
        std::fprintf(stderr, "The proxy password could not be stored (%s).\n",
                     zxp::errortext::describeWindowsError(static_cast<std::uint32_t>(rc)).c_str());
        return 1;
    }
    std::printf("The proxy password is stored sealed for this user.\n");
    return 0;
}

// The report as the enterprise server would get it, for a person to read.
int systemInformation(int argc, char** argv)
{
    const auto sections = flagsArgument(argc, argv, 2, 4095);
    const auto format = flagsArgument(argc, argv, 3, 0x20);
    if (!sections || !format || argc > 4)
        return usage();
    SystemInformationReport* report = nullptr;
    const std::uint32_t rc = GenerateSystemInformationReport(*sections, *format, &report);
    if (rc != 0) {
        std::fprintf(stderr, "The report could not be made: 0x%08X %s\n", rc,
                     zxp::errortext::describeResult(rc).c_str());
        return 1;
    }
    std::fwrite(report->text, 1, report->length, stdout);
    if (report->length == 0 || report->text[report->length - 1] != '\n')
        std::fputc('\n', stdout);
    FreeSystemInformationReport(report);
    constexpr std::uint32_t kDiskSection = 0x004;
    if ((*sections & kDiskSection) != 0)
        noServiceNote("the disk section comes from");
    return 0;
}

// The network provider in or out of the machine's provider lists: the login side acts only while
// it is registered.
int provider(std::string_view action)
{
    const bool add = action == "register";
    if (!add && action != "unregister")
        return usage();
    const std::int32_t hr = add ? DllRegisterServer() : DllUnregisterServer();
    if (hr != 0) {
        std::fprintf(stderr, "The provider could not be %s: 0x%08X\n", add ? "registered" : "unregistered",
                     static_cast<std::uint32_t>(hr));
        return 1;
    }
    std::printf("The single-sign-on provider is %s.\n", add ? "registered" : "unregistered");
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
    if (cmd == "disks" && argc == 3 && std::string_view(argv[2]) == "stop")
        return stopConversions();
    if (cmd == "disks")
        return disks();
    if (cmd == "enterprise" && argc >= 3 && std::string_view(argv[2]) == "check")
        return enterpriseCheck();
    if (cmd == "enterprise" && argc >= 3 && std::string_view(argv[2]) == "proxy-password")
        return enterpriseProxyPassword();
    if (cmd == "sysinfo")
        return systemInformation(argc, argv);
    if (cmd == "provider" && argc == 3)
        return provider(argv[2]);
    static constexpr std::string_view kCommands[] = {"places",     "settings", "token",   "disks",
                                                     "enterprise", "sysinfo",  "provider"};
    if (std::find(std::begin(kCommands), std::end(kCommands), cmd) == std::end(kCommands))
        return unknownCommand(kProgram, cmd);
    return usage();
}
