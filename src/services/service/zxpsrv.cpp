// zxpsrv: the suite's machine service. Serves the service client library's requests to every
// process of the machine until SIGTERM or SIGINT; who asks is taken from the socket.
//
//     zxpsrv [--admin-group NAME]... [--firmware-dir PATH] [--esp PATH]
//
// Administrators (root and the members of the machine's administrators' groups, the same rule the
// driver host and the front end apply) may make the changes that need one, as the service's own
// account may. Each --admin-group names a group whose members count, in place of the machine's list.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/service/ServiceProtocol.h"
#include "common/CrashReports.h"
#include "devices/devicelink/ServiceMain.h"
#include "disk/sso/LoginSessions.h"
#include "disk/sso/SsoCredential.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/account/Administrators.h"
#include "platform/file/Folders.h"
#include "services/service/FdeControl.h"
#include "services/service/FdeQueries.h"
#include "services/service/RemovableFde.h"
#include "services/service/RemovableVolumes.h"
#include "services/service/Service.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpsrv", "usage: zxpsrv [--admin-group NAME]... [--firmware-dir PATH] [--esp PATH]\n"
              "  The machine service: serves the suite's requests until SIGTERM or SIGINT.\n"
              "  --admin-group   a group whose members count as administrators (repeatable)\n"
              "  --firmware-dir  where the firmware's variables are read\n"
              "  --esp           the EFI system partition's folder (default: the mounted one)\n"};

// The enterprise clients of all sessions take turns at their workstation checks through this
// service, which holds an flock for each on a file in a folder only root may enter: an account that
// could lock the file itself could stall every other session's checks. A folder an older
// installation left open to all is closed here.
void makeWorkstationLock()
{
    const std::filesystem::path file = zxp::enterprise::WorkstationLock::DefaultPath();
    const std::error_code made = zxp::makeFolders(file.parent_path(), 0700);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made || fd < 0) {
        std::fprintf(stderr, "zxpsrv: cannot make the workstation lock in %s\n", file.parent_path().c_str());
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    // Blocked before the crash reporter or the service can start a thread: a stop signal taken by
    // such a thread would end the process at once instead of reaching the service's clean stop.
    (void)zxp::devicelink::blockStopSignals();
    // The service handles administrator and user passwords on their way to the driver host.
    zxp::common::armProgramCrashReporter("zxpsrv", true);
    zxp::service::ServiceOptions options;
    options.owner = ::geteuid();
    std::vector<std::string> adminGroups;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--admin-group") == 0 && i + 1 < argc) {
            adminGroups.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--firmware-dir") == 0 && i + 1 < argc) {
            options.firmwareDir = argv[++i];
        } else if (std::strcmp(argv[i], "--esp") == 0 && i + 1 < argc) {
            options.espFolder = argv[++i];
        } else {
            return zxp::platform::usageError(kProgram);
        }
    }
    for (const std::string& name : adminGroups) {
        if (!zxp::platform::systemAccounts().groupId(name)) {
            std::fprintf(stderr, "zxpsrv: no group named %s\n", name.c_str());
            return 2;
        }
    }
    if (!adminGroups.empty())
        options.administrators = zxp::platform::AdministratorPolicy::forGroupNames(adminGroups);

    makeWorkstationLock();
    // A driver host the boot started still sees the initramfs it was started in and keeps its state
    // in a folder under /run: now that the system is up it takes up the system's root and this
    // machine state, and does the work that waited for them (Safe Start's outcome, the loader's
    // volume, the conversions a restart interrupted).
    if (::geteuid() == 0) {
        zxp::service::DriverHostControl host;
        const std::uint32_t adopted =
            zxp::service::fdeAdoptSystemRoot(host, zxp::platform::placePath(zxp::platform::Place::MachineState));
        if (adopted != zxp::fde::kResultSuccess && adopted != zxp::fde::kResultNotServed)
            std::fprintf(stderr, "zxpsrv: the driver host did not take up the system's root (%08X)\n",
                         static_cast<unsigned>(adopted));
    }
    zxp::service::Service service(options);
    // No virtual-disk mount outlives the machine's start; a session whose mounts outlived only the
    // service claims their letters again at its next mount.
    service.driveSlots().releaseAll(
        [](const std::string& key) { return key.rfind(zxp::service::kMountSlotPrefix, 0) == 0; });
    zxp::service::RemovableVolumes removable(
        service.driveSlots(), zxp::platform::volumeMapPath(),
        [](zxp::platform::DeviceNumber device) { return zxp::service::probeMedium(device); },
        [] {
            zxp::service::DriverHostControl host;
            return zxp::service::hostDisksByDevice(host);
        },
        [] { return zxp::platform::servedStandInDevices(); });
    zxp::service::RemovableVolumeWatch removableWatch(removable);
    if (!removableWatch.start())
        std::fprintf(stderr, "zxpsrv: removable media get no drive letters (no event descriptor)\n");
    // A pre-boot password kept for single sign-on is for the first user session only: once one has
    // begun, however it began, the driver host drops whatever it still keeps.
    const auto firstSession =
        zxp::sso::FirstSessionWatch::start([] { return zxp::sso::dropPendingCredential(zxp::sso::kDefaultTimeoutMs); });
    if (!firstSession)
        std::fprintf(stderr, "zxpsrv: the first user session is not watched (no thread for it)\n");
    zxp::devicelink::DeviceServerOptions serverOptions;
    serverOptions.socketPath = zxp::service::serviceSocketPath();
    serverOptions.socketMode = 0666; // every process of the machine; what it may do is decided per request
    // Each process of the suite keeps its handle open for as long as it runs.
    serverOptions.maxHandles = 1024;
    serverOptions.maxHandlesPerUser = 256;
    return zxp::devicelink::runDeviceService(
        "zxpsrv", serverOptions,
        [&service](const zxp::devicelink::PeerCredentials& peer) { return service.makeSession(peer); });
}
