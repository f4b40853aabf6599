// zxpfde: runs the full-disk encryption driver in the driver host until the system stops it.
// SIGTERM (or SIGINT) is the clean shutdown: the driver records it, stops its conversions, drains
// its queues and wipes its key material before the process ends.
#include "disk/driver/host/HostMain.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "clients/errortext/ResultText.h"
#include "common/EspFinder.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/ServiceMain.h"
#include "devices/kernel/PhysicalMemory.h"
#include "devices/kernel/System.h"
#include "disk/driver/AttachedDisk.h"
#include "disk/driver/BootDiskInformation.h"
#include "disk/driver/ContiguousFile.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/ConversionStart.h"
#include "disk/driver/DeviceNotifications.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/FatImagePlacement.h"
#include "disk/driver/FilterControl.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/Reinitialise.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/SystemRootRequest.h"
#include "disk/driver/host/ProtectedDisk.h"
#include "disk/driver/host/SleepWatch.h"
#include "disk/driver/host/SystemRoot.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/crash/CrashReporter.h"
#include "platform/registry/Registry.h"
#include "platform/sys/KernelNbd.h"
#include "platform/volume/VolumeMap.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpfde", "usage: zxpfde [--low-memory <image>] [--disk <image> [--nbd <socket> [--nbd-device <device>]]\n"
              "              [--read-only] [--removable]] [--resume] [--root-storage]\n"
              "              [--loader-volume <mount point> --loader-partition <first sector>]\n"
              "              [--loader-fat-partition <first sector>] [--hold-conversions <file>]\n"
              "  Runs the full-disk encryption driver until SIGTERM or SIGINT: its control devices always,\n"
              "  and the attached disk when one is given.\n"
              "  --low-memory  memory image (or /dev/mem) that holds the pre-boot hand-over block\n"
              "  --disk        disk image or block device to attach under the filter\n"
              "  --nbd         local socket on which the attached disk is exported over NBD\n"
              "  --nbd-device  hand the export to the kernel as this block device (/dev/nbdN, or \"auto\" for the\n"
              "                first free one): the system mounts the disk's partitions as /dev/nbdNpK\n"
              "  --read-only   attach and export the disk read-only\n"
              "  --removable   the attached disk is a removable medium (a stick's image): its encryption is\n"
              "                described by the medium's own record, as an inserted stick's is. A USB or\n"
              "                FireWire disk, or a memory card the kernel calls removable, is one without it\n"
              "  --resume      resume the conversions that the last run left paused (with --root-storage:\n"
              "                once the system's root is taken up)\n"
              "  --root-storage  the disk holds the system's root file system: the host is left running\n"
              "                until the very end of a shutdown, so that no write is lost, stays in memory,\n"
              "                refuses hibernation, and waits for the system's service to hand it the\n"
              "                system's root and machine state before it does the work that needs them;\n"
              "                then it resumes the conversions that the machine's going down or a sleep\n"
              "                interrupted (on mains power), and places the loader on the disk's first\n"
              "                mounted partition unless a loader volume is given; only the\n"
              "                disk that /etc/zentrox/fde-boot.conf names is served so\n"
              "  --loader-volume     where the attached disk's first volume is mounted: the loader file goes there\n"
              "  --loader-partition  that volume's partition's first sector on the attached disk\n"
              "  --loader-fat-partition  an unmounted FAT partition of the attached image (not a block device):\n"
              "                      the loader file goes there, written into the volume directly\n"
              "  --hold-conversions  (tests) while <file> exists, a conversion waits after each chunk until it\n"
              "                      is paused or stopped\n"};

int usage()
{
    return zxp::platform::usageError(kProgram);
}

std::string described(zxp::kernel::NTSTATUS status)
{
    return zxp::errortext::describeResult(static_cast<std::uint32_t>(status));
}

// What the firmware started from, so that re-initialisation can tell a UEFI start from its EFI
// system partition; without a mounted one the driver works as on a BIOS start.
void findStartPartition(zxp::fde::CZXPFDE_Driver& context)
{
    const auto esp = zxp::common::findEsp({}, zxp::common::systemEspSource());
    if (!esp)
        return;
    // Requests read what is found; one found after the re-initialisation tells the start anew.
    const std::lock_guard lock(zxp::fde::ControlRequestLock());
    if (zxp::fde::BootDiskInformationFromEsp(*esp, zxp::common::systemEspSource(), context.bootDiskInformation)) {
        context.bootDiskInformationValid = true;
        if (context.reinitDone.load())
            zxp::fde::UpdateEfiStart(context);
    }
}

// Re-initialisation waits for the disks: the boot disk may hold the system data block, the users
// and the Safe Start boot's log.
void reinitialise(zxp::fde::CZXPFDE_Driver& context, const zxp::fde::ReinitOptions& options, bool placed)
{
    const zxp::fde::ReinitOutcome reinit = zxp::fde::ZXPFDE_ReinitRoutine(context, options);
    if (reinit.ran && !zxp::kernel::NT_SUCCESS(reinit.systemData))
        std::fprintf(stderr, "zxpfde: no system data block: %s\n", described(reinit.systemData).c_str());
    if (reinit.statusBlocksRewritten != 0)
        std::fprintf(stderr, "zxpfde: wrote %u status block(s) whose last write had failed\n",
                     static_cast<unsigned>(reinit.statusBlocksRewritten));
    // A disk on the old fixed-sector layout moves into a loader file once a loader volume is given;
    // without one it keeps working on its fixed sectors.
    if (reinit.migration.migrated != 0)
        std::fprintf(stderr, "zxpfde: moved %u disk(s) from the fixed-sector layout into the loader file\n",
                     static_cast<unsigned>(reinit.migration.migrated));
    if (reinit.migration.failed != 0)
        std::fprintf(stderr, "zxpfde: %u disk(s) could not leave the fixed-sector layout and stay on it\n",
                     static_cast<unsigned>(reinit.migration.failed));
    if (reinit.migration.kept != 0)
        std::fprintf(stderr, "zxpfde: %u disk(s) stay on the fixed-sector layout%s\n",
                     static_cast<unsigned>(reinit.migration.kept),
                     placed ? "" : ": give --loader-volume and --loader-partition to move them into a loader file");
    if (options.resumeConversions && reinit.ran && reinit.resume != 0)
        std::fprintf(stderr, "zxpfde: the paused conversions were not resumed: %s\n",
                     zxp::errortext::describeResult(reinit.resume).c_str());
    std::fflush(stderr);
}

// One line once the driver serves: what a person or a script waiting on it can use now.
void sayReady(const zxp::fde::AttachOptions& attach, zxp::fde::AttachedDisk* disk,
              const zxp::platform::KernelNbd* kernel)
{
    const std::string controls = zxp::devicelink::devicePath(zxp::fde::kPublicDeviceName).string();
    if (disk == nullptr) {
        std::printf("zxpfde: ready: control devices at %s; no disk attached (give --disk <image> [--nbd "
                    "<socket>] to serve one)\n",
                    controls.c_str());
    } else {
        const zxp::fde::ZxpFdeDisk& d = disk->disk();
        const unsigned long long bytes = static_cast<unsigned long long>(d.totalSectors) * d.sectorSize;
        // Writes into ciphertext the host holds no key for are refused: say so before anyone tries.
        const char* access = attach.readOnly                    ? "read-only"
                             : zxp::fde::EncryptedWithoutKey(d) ? "read-only: no key for the encrypted region"
                                                                : "read-write";
        if (attach.nbdSocket.empty())
            std::printf("zxpfde: ready: %s attached, %llu bytes, %s, not exported (give --nbd <socket>)\n",
                        attach.image.c_str(), bytes, access);
        else
            std::printf("zxpfde: ready: %s exported over NBD at %s, %llu bytes, %s%s%s\n", attach.image.c_str(),
                        attach.nbdSocket.c_str(), bytes, access, kernel ? ", attached as " : "",
                        kernel ? kernel->device().c_str() : "");
    }
    std::fflush(stdout);
}

// Tells the service and udev which kernel device stands for the served disk, so the volumes on it get
// the medium's letters and the raw device's partitions stay hidden. `raw` is the block device under the
// disk (nothing for an image file), whose partitions udev looks at again.
bool publishStandIn(const zxp::platform::KernelNbd& kernel, zxp::fde::AttachedDisk& disk,
                    const std::filesystem::path& image, std::optional<zxp::platform::DeviceNumber>& raw)
{
    const auto device = zxp::platform::blockDeviceNumber(kernel.device());
    if (!device)
        return false;
    zxp::platform::StandInDevice record;
    record.name = kernel.device().filename().string();
    record.device = *device;
    record.disk = disk.disk().diskNumber;
    record.removable = disk.disk().removableMedia();
    raw = zxp::platform::blockDeviceNumber(image);
    if (raw)
        record.raw = zxp::platform::blockDeviceName(*raw);
    if (!zxp::platform::publishStandInDevices({record})) {
        std::fprintf(stderr, "zxpfde: cannot write %s: the system gives %s no drive letter\n",
                     zxp::platform::standInDevicesPath().c_str(), record.name.c_str());
        return false;
    }
    if (raw)
        zxp::platform::announceBlockDeviceChange(*raw);
    return true;
}

} // namespace

namespace zxp::fde {

int RunDriverHost(int argc, char** argv, const HostSeams& seams)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    std::string lowMemoryPath;
    zxp::fde::AttachOptions attach;
    attach.wrapLower = seams.wrapLower;
    zxp::fde::ReinitOptions reinitOptions;
    zxp::fde::MountedVolumeConfig loaderVolume;
    bool loaderPartitionGiven = false;
    bool fatPartitionGiven = false;
    std::string kernelDevice;
    bool rootStorage = false;
    std::uint64_t fatPartitionStart = 0;
    std::filesystem::path conversionHold;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--low-memory") == 0 && i + 1 < argc) {
            lowMemoryPath = argv[++i];
        } else if (std::strcmp(argv[i], "--disk") == 0 && i + 1 < argc) {
            attach.image = argv[++i];
        } else if (std::strcmp(argv[i], "--nbd") == 0 && i + 1 < argc) {
            attach.nbdSocket = argv[++i];
        } else if (std::strcmp(argv[i], "--nbd-device") == 0 && i + 1 < argc) {
            kernelDevice = argv[++i];
        } else if (std::strcmp(argv[i], "--root-storage") == 0) {
            rootStorage = true;
        } else if (std::strcmp(argv[i], "--removable") == 0) {
            attach.removableMedia = true;
        } else if (std::strcmp(argv[i], "--read-only") == 0) {
            attach.readOnly = true;
        } else if (std::strcmp(argv[i], "--loader-volume") == 0 && i + 1 < argc) {
            loaderVolume.mountPoint = argv[++i];
        } else if (std::strcmp(argv[i], "--loader-partition") == 0 && i + 1 < argc) {
            char* end = nullptr;
            loaderVolume.partitionStart = std::strtoull(argv[++i], &end, 10);
            loaderPartitionGiven = end != nullptr && *end == '\0' && end != argv[i];
            if (!loaderPartitionGiven) {
                return usage();
            }
        } else if (std::strcmp(argv[i], "--loader-fat-partition") == 0 && i + 1 < argc) {
            char* end = nullptr;
            fatPartitionStart = std::strtoull(argv[++i], &end, 10);
            fatPartitionGiven = end != nullptr && *end == '\0' && end != argv[i];
            if (!fatPartitionGiven) {
                return usage();
            }
        } else if (std::strcmp(argv[i], "--hold-conversions") == 0 && i + 1 < argc) {
            conversionHold = argv[++i];
        } else if (std::strcmp(argv[i], "--resume") == 0) {
            reinitOptions.resumeConversions = true;
        } else {
            return usage();
        }
    }
    if (!loaderVolume.mountPoint.empty() && (!loaderPartitionGiven || attach.image.empty()))
        return usage();
    if (fatPartitionGiven && (attach.image.empty() || !loaderVolume.mountPoint.empty()))
        return usage();
    if (!kernelDevice.empty() && attach.nbdSocket.empty())
        return usage();
    if (rootStorage) {
        if (const std::string refused = RootStorageRefusal(attach.image, kBootSettings); !refused.empty()) {
            std::fprintf(stderr, "zxpfde: %s\n", refused.c_str());
            return 1;
        }
    }
    // The shutdown's last killing pass spares a process whose name starts with '@': the host of the
    // root file system must outlive every writer to it.
    if (rootStorage && argv[0] != nullptr && argv[0][0] != '\0')
        argv[0][0] = '@';
    // Before any thread starts: every thread's memory is locked as it is touched.
    if (rootStorage) {
        for (const std::string& failure : zxp::fde::ShieldRootServer())
            std::fprintf(stderr, "zxpfde: %s\n", failure.c_str());
        // The root's server outlives what it writes to: the journal goes before it at shutdown, and
        // the console the boot started it on may hang up. Neither may end it.
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
    }
    // Opened while the boot's /proc is still in sight of the host's own root.
    zxp::fde::InitRoot initRoot;
    std::optional<zxp::fde::HibernationRefusal> hibernation;
    if (rootStorage) {
        hibernation.emplace();
        if (!hibernation->written())
            std::fprintf(stderr, "zxpfde: cannot write %s: hibernation is not refused while the root is served\n",
                         hibernation->file().c_str());
    }

    // Before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals = zxp::devicelink::blockStopSignals();
    // Before the hand-over block is read: the host holds the disk keys and the pre-boot password.
    zxp::platform::keepSecretsOutOfDumps();

    std::unique_ptr<zxp::kernel::PhysicalMemory> lowMemory;
    if (!lowMemoryPath.empty()) {
        lowMemory = zxp::kernel::openPhysicalMemoryImage(lowMemoryPath);
        if (!lowMemory)
            std::fprintf(stderr, "zxpfde: cannot open %s; no hand-over block will be taken\n", lowMemoryPath.c_str());
    }

    // The service's Parameters key in the machine hive.
    zxp::fde::RegistryParameterStore parameters;
    zxp::fde::DriverHost host;
    host.parameters = &parameters;
    host.lowMemory = lowMemory.get();
    host.safeModeBoot = zxp::kernel::isSafeModeBoot();
    host.conversionHold = conversionHold;

    const zxp::kernel::NTSTATUS status = zxp::fde::DriverEntry(host);
    if (status == zxp::kernel::STATUS_NOT_SUPPORTED) {
        std::fputs("zxpfde: another instance of the driver is running\n", stderr);
        return 1;
    }
    if (!zxp::kernel::NT_SUCCESS(status)) {
        std::fprintf(stderr, "zxpfde: the driver did not start: %s\n", described(status).c_str());
        return 1;
    }
    zxp::fde::CZXPFDE_Driver* context = zxp::fde::ZxpFdeContext();
    if (context == nullptr || !context->privateDevice || !context->publicDevice) {
        std::fputs("zxpfde: the control devices could not be created\n", stderr);
        zxp::fde::ZxpFdeUnload();
        return 1;
    }

    // The disk object stays in the driver's table until the driver unloads, so it outlives the unload.
    std::unique_ptr<zxp::fde::AttachedDisk> disk;
    if (!attach.image.empty()) {
        zxp::kernel::NTSTATUS attachStatus = zxp::kernel::STATUS_SUCCESS;
        disk = zxp::fde::AttachedDisk::attach(attach, attachStatus);
        if (!zxp::kernel::NT_SUCCESS(attachStatus)) {
            std::fprintf(stderr, "zxpfde: cannot attach %s: %s\n", attach.image.c_str(),
                         described(attachStatus).c_str());
            zxp::fde::ZxpFdeUnload();
            return 1;
        }
    }

    // Without a mounted volume the loader file cannot be placed, and installations are refused.
    std::unique_ptr<zxp::fde::MountedVolumePlacement> placement;
    if (disk && !loaderVolume.mountPoint.empty()) {
        const zxp::kernel::NTSTATUS placed = zxp::fde::UseMountedLoaderVolume(disk->disk(), loaderVolume, placement);
        if (!zxp::kernel::NT_SUCCESS(placed))
            std::fprintf(stderr, "zxpfde: cannot use %s for the loader file: %s\n", loaderVolume.mountPoint.c_str(),
                         described(placed).c_str());
    }
    std::unique_ptr<zxp::fde::FatImagePlacement> fatPlacement;
    if (disk && fatPartitionGiven) {
        const zxp::kernel::NTSTATUS placed =
            zxp::fde::UseFatImageLoaderVolume(disk->disk(), attach.image, fatPartitionStart, fatPlacement);
        if (!zxp::kernel::NT_SUCCESS(placed))
            std::fprintf(stderr, "zxpfde: cannot use the FAT partition at %llu of %s for the loader file: %s\n",
                         static_cast<unsigned long long>(fatPartitionStart), attach.image.c_str(),
                         described(placed).c_str());
    }

    // The boot's host sees neither the system's files nor its EFI system partition yet: both wait
    // until the system's service hands it the system's root.
    if (!rootStorage) {
        findStartPartition(*context);
        reinitialise(*context, reinitOptions, placement || fatPlacement);
    }

    // Volumes come and go with mounts, and a block device can leave under the driver.
    auto notifications = zxp::fde::DeviceNotifications::start(*context, disk.get());
    if (!notifications)
        std::fputs("zxpfde: volumes and device removal are not followed: no thread for them\n", stderr);

    // Sleep and hibernation stop every conversion on a chunk boundary before the machine goes down.
    auto sleepWatch = zxp::fde::SleepWatch::start([context](std::uint32_t action) {
        zxp::fde::ZxpFdeLog("Machine going to %s: conversions stop\n", action == 3 ? "hibernate" : "sleep");
        zxp::fde::SystemPowerDown(*context, action);
    });

    // Handed to the kernel, a converted medium is read at once (partitions, udev's probes, a mount): its
    // key was loaded at attach, from the filter service; without it the medium stays locked.
    if (disk && !zxp::kernel::NT_SUCCESS(disk->mediumKey()))
        std::fprintf(stderr, "zxpfde: no key for the medium: %s\n", described(disk->mediumKey()).c_str());

    std::unique_ptr<zxp::platform::KernelNbd> kernel;
    if (disk && !kernelDevice.empty()) {
        const std::filesystem::path device =
            kernelDevice == "auto" ? zxp::platform::freeNbdDevice() : std::filesystem::path(kernelDevice);
        std::string error = device.empty() ? "no free /dev/nbdN (is the kernel's nbd module loaded?)" : "";
        if (!device.empty())
            kernel = zxp::platform::KernelNbd::attach(attach.nbdSocket, attach.exportName, device, error);
        if (!kernel) {
            std::fprintf(stderr, "zxpfde: cannot attach the export as a block device: %s\n", error.c_str());
            disk->stopExport();
            zxp::fde::DispatchShutdown();
            zxp::fde::ZxpFdeUnload();
            zxp::fde::SetLoaderFilePlacement(nullptr);
            return 1;
        }
    }

    std::optional<zxp::platform::DeviceNumber> hiddenRaw;
    const bool published = kernel && publishStandIn(*kernel, *disk, attach.image, hiddenRaw);

    // The system's service, once the system is up, hands the boot's host the system's root and its
    // machine state; everything opened by name from then on is the system's.
    std::atomic<bool> interruptedResumed{false};
    std::atomic<bool> rootTakenUp{false};
    std::atomic<bool> rootReleased{false};
    // Where the boot had the host keep its state: a folder under /run, which the system keeps.
    const std::filesystem::path bootState = zxp::platform::placePath(zxp::platform::Place::MachineState);
    if (rootStorage) {
        zxp::fde::SetSystemRootAdopter([&](const std::filesystem::path& stateFolder) -> std::uint32_t {
            std::string error;
            if (!initRoot.adopt(error)) {
                std::fprintf(stderr, "zxpfde: cannot take up the system's root: %s\n", error.c_str());
                return zxp::fde::kResultRefused;
            }
            zxp::platform::adoptPlace(zxp::platform::Place::MachineState, stateFolder);
            std::fputs("zxpfde: took up the system's root; what follows goes to the journal where there is one\n",
                       stderr);
            std::fflush(stderr);
            zxp::fde::WriteOutputToJournal();
            zxp::fde::ReloadDriverParameters();
            // The EFI system partition and the loader's partition may be mounted only later (an
            // automount): looked for again at every change of the mount table until found.
            const auto takeUpMounts = [&] {
                if (rootReleased.load())
                    return;
                if (!context->bootDiskInformationValid)
                    findStartPartition(*context);
                // On an installed machine the loader file goes on the served disk's first mounted
                // partition (its EFI system partition), which only the system mounts.
                if (!disk || !kernel || placement || fatPlacement)
                    return;
                const auto first = zxp::fde::FirstMountedPartition(kernel->device());
                if (!first)
                    return;
                loaderVolume.mountPoint = first->mountPoint;
                loaderVolume.partitionStart = first->firstSector;
                const zxp::kernel::NTSTATUS placed =
                    zxp::fde::UseMountedLoaderVolume(disk->disk(), loaderVolume, placement);
                if (!zxp::kernel::NT_SUCCESS(placed))
                    std::fprintf(stderr, "zxpfde: cannot use %s for the loader file: %s\n",
                                 loaderVolume.mountPoint.c_str(), described(placed).c_str());
                std::fflush(stderr);
            };
            // The mount table watch reads the table as the host saw it when it opened it.
            notifications.reset();
            takeUpMounts();
            zxp::fde::DeviceNotificationOptions watch;
            watch.mountsChanged = takeUpMounts;
            notifications = zxp::fde::DeviceNotifications::start(*context, disk.get(), std::move(watch));
            zxp::fde::OnVolumeInterfaceChange(*context);
            if (sleepWatch)
                sleepWatch->retry();
            reinitialise(*context, reinitOptions, placement != nullptr);
            // What a restart interrupted goes on without anyone logged on, once: the checks are the
            // progress indicator's own, so nothing its owner stopped is taken up.
            if (!interruptedResumed.exchange(true) && !reinitOptions.resumeConversions) {
                const std::lock_guard lock(zxp::fde::ControlRequestLock());
                if (const std::uint32_t resumed = zxp::fde::ResumeInterruptedConversions(*context); resumed != 0)
                    std::fprintf(stderr, "zxpfde: resumed %u conversion(s) that the last run left interrupted\n",
                                 static_cast<unsigned>(resumed));
            }
            rootTakenUp = true;
            std::fprintf(stderr, "zxpfde: serving the system's root with its machine state in %s\n",
                         stateFolder.c_str());
            std::fflush(stderr);
            return zxp::fde::kResultSuccess;
        });
        // The machine goes down (the shutdown's stop of every conversion): the last records are
        // written while the file systems take them, and then nothing of the root or the EFI system
        // partition stays open, so that both are unmounted or remounted read-only at the very end
        // while the host still serves them.
        zxp::fde::SetSystemRootRelease([&] {
            if (!rootTakenUp.load() || rootReleased.exchange(true))
                return;
            zxp::fde::DispatchShutdown();
            if (placement) {
                zxp::fde::SetLoaderFilePlacement(nullptr);
                placement.reset();
            }
            zxp::platform::adoptPlace(zxp::platform::Place::MachineState, bootState);
            zxp::win::RegCloseCachedHives();
            std::fputs("zxpfde: the machine goes down: the system's files are let go, the disk stays served\n", stderr);
            std::fflush(stderr);
            // The journal ends before the host: the kernel's log takes what it says from here on.
            zxp::fde::WriteOutputToKernelLog();
        });
    }
    sayReady(attach, disk.get(), kernel.get());
    int signal = 0;
    sigwait(&stopSignals, &signal);
    zxp::fde::SetSystemRootAdopter(nullptr);
    zxp::fde::SetSystemRootRelease(nullptr);
    sleepWatch.reset();
    notifications.reset();
    // The kernel's device goes first: what it still holds is written through the export.
    if (kernel)
        kernel->detach();
    if (published) {
        zxp::platform::publishStandInDevices({});
        if (hiddenRaw)
            zxp::platform::announceBlockDeviceChange(*hiddenRaw);
    }
    if (disk)
        disk->stopExport();
    zxp::fde::DispatchShutdown();
    zxp::fde::ZxpFdeUnload();
    zxp::fde::SetLoaderFilePlacement(nullptr);
    return 0;
}

} // namespace zxp::fde
