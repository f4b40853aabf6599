// zxpfsd: the folder-encryption filter service, and the access-control filter's device beside it.
// Every process of the machine may open them; what a request may do is decided by the caller's
// kernel-reported identity. Beside its device it carries
// out the removable-media policy on removable volumes as they are mounted; `--udev-verdict DEVICE`
// is the udev rule's helper that keeps udisks from mounting a blocked medium.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceServer.h"
#include "devices/devicelink/ServiceMain.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/process/Process.h"
#include "platform/sys/MountTableWatch.h"
#include "platform/volume/VolumeMap.h"
#include "services/folderfilter/AccessControl.h"
#include "services/folderfilter/FilterService.h"
#include "services/folderfilter/MediaPolicing.h"
#include "services/folderfilter/UdevRule.h"
#include "services/folderfilter/VolumeRoots.h"

namespace {

// Installs or removes the udev rule for this very program; udev is told to read its rules again
// when the rule goes into the system's folder.
int udevRuleCommand(bool install, const char* folder)
{
    const std::filesystem::path into = folder != nullptr ? folder : zxp::folderfilter::kUdevRulesFolder;
    std::string error;
    const bool done = install
                          ? zxp::folderfilter::installUdevRule(zxp::platform::executableDir() / "zxpfsd", into, error)
                          : zxp::folderfilter::removeUdevRule(into, error);
    if (!done) {
        std::fprintf(stderr, "zxpfsd: %s\n", error.c_str());
        return 1;
    }
    if (folder == nullptr) {
        const std::string reload[] = {"control", "--reload"};
        (void)zxp::platform::runSystemTool("udevadm", reload);
    }
    return 0;
}

// A blocked medium must stay unmounted without an administrator's hand step: the service, when it
// is the machine's own (root, with the machine's state, which is what the helper udev runs reads),
// puts the rule in udev's run-time folder and has udev read it. Nothing happens where udev does not
// run, and a failure leaves the service as it was, with the hand-written rule still possible.
void refreshUdevRule()
{
    if (::geteuid() != 0 || std::getenv("ZENTROX_MACHINE_DIR") != nullptr)
        return;
    const std::filesystem::path folder = zxp::folderfilter::kUdevRuntimeRulesFolder;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder.parent_path(), ec))
        return;
    // udev's own folder is open to every account to read; the unit's umask would make it root's alone.
    if (std::filesystem::create_directory(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
    std::string error;
    if (!zxp::folderfilter::installUdevRule(zxp::platform::executableDir() / "zxpfsd", folder, error)) {
        std::fprintf(stderr, "zxpfsd: no udev rule keeps udisks from mounting blocked media: %s\n", error.c_str());
        return;
    }
    const std::string reload[] = {"control", "--reload"};
    (void)zxp::platform::runSystemTool("udevadm", reload);
}

constexpr zxp::platform::ProgramText kProgram{
    "zxpfsd", "usage: zxpfsd [--udev-verdict DEVICE | --install-udev-rule [FOLDER] | --remove-udev-rule [FOLDER]]\n"
              "  The folder-encryption filter service: serves its device until SIGTERM or SIGINT.\n"
              "  --udev-verdict       print UDISKS_IGNORE=1 when the removable-media policy blocks DEVICE\n"
              "  --install-udev-rule  write the udev rule that asks this program for that verdict\n"
              "                       (into /etc/udev/rules.d unless FOLDER is given)\n"
              "  --remove-udev-rule   take that rule away again\n"};

// Polices the removable volumes at start and at every change of the mount table: every mounted
// removable medium, whether or not the machine service gave it a letter. A medium without one (no
// letter free, no identity to key it by, the service's map not written yet) is no less writable,
// and the read-only and block policies hold for it all the same. The map gives the disk numbers
// the detector's exclusion marks name.
void policeVolumes(zxp::folderfilter::FilterService& service, const std::atomic<bool>& stop)
{
    zxp::folderfilter::MediaPolice police;
    const auto removable = zxp::folderfilter::defaultPolicingSeams().removable;
    zxp::platform::MountTableWatch watch;
    bool first = true;
    while (!stop.load()) {
        if (first || watch.wait(1000)) {
            first = false;
            const auto volumes = zxp::platform::mountedVolumes();
            const auto table = watch.watching() ? watch.read() : zxp::platform::mountTable();
            // Roots are noted as soon as a removable volume is mounted, before its letter is given
            // and before a view can be mounted over it.
            zxp::folderfilter::volumeRoots().update(table, removable);
            police.police(table, service.excludedDisks(),
                          [&volumes](const std::filesystem::path& mountPoint) -> std::optional<std::uint32_t> {
                              for (const auto& volume : volumes)
                                  if (volume.root == mountPoint)
                                      return volume.disk;
                              return std::nullopt;
                          });
        }
        if (!watch.watching())
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc == 3 && std::string_view(argv[1]) == "--udev-verdict") {
        std::fputs(zxp::folderfilter::udevVerdict(argv[2], zxp::folderfilter::defaultPolicingSeams()).c_str(), stdout);
        return 0;
    }
    const std::string_view verb = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
    if ((verb == "--install-udev-rule" || verb == "--remove-udev-rule") && argc <= 3)
        return udevRuleCommand(verb == "--install-udev-rule", argc == 3 ? argv[2] : nullptr);
    if (argc != 1)
        return zxp::platform::usageError(kProgram);
    // Before the policing thread and the access-control device start theirs.
    (void)zxp::devicelink::blockStopSignals();
    refreshUdevRule();
    zxp::folderfilter::FilterService service;
    std::atomic<bool> stop{false};
    std::thread police([&] { policeVolumes(service, stop); });
    // The access-control filter's device: without it the marks go unrecorded, and its callers
    // ignore that.
    zxp::folderfilter::AccessControlService access;
    zxp::devicelink::DeviceServerOptions accessOptions;
    accessOptions.socketPath = zxp::devicelink::devicePath(zxp::folderfilter::kAccessControlDeviceName);
    accessOptions.socketMode = 0666;
    zxp::devicelink::DeviceServer accessServer(
        accessOptions, [&access](const zxp::devicelink::PeerCredentials& peer) { return access.makeSession(peer); });
    if (!accessServer.start())
        std::fputs("zxpfsd: the access-control device cannot be served\n", stderr);
    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(zxp::folderfilter::kFilterDeviceName);
    options.socketMode = 0666;
    const int status =
        zxp::devicelink::runDeviceService("zxpfsd", options, [&service](const zxp::devicelink::PeerCredentials& peer) {
            return service.makeSession(peer);
        });
    accessServer.stop();
    stop.store(true);
    police.join();
    return status;
}
