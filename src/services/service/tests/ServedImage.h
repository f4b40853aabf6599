#pragma once
// An MBR image (a loader partition, ext4, and one FAT data partition of 10 MB) served by a real
// driver host `zxpfde` in a mount namespace of its own, where the loader partition is mounted, as a
// BIOS machine's boot disk 0. Needs root (the mount) and sfdisk, mkfs.vfat, mkfs.ext4 and unshare.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "formats/disk/HandoverBlock.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"

namespace zxp::service::testing {

class ServedMbrImage
{
public:
    static constexpr std::uint64_t kLoaderPartitionStart = 2048;
    static constexpr std::uint32_t kDataBit = 0x2; // the second primary partition

    enum class Ready
    {
        Yes,
        Skip,   // the machine cannot do it: `why` says what is missing
        Failed, // it should have worked: `why` says where to look
    };

    ServedMbrImage()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zxp-served-mbr-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            folder = pattern;
    }
    ~ServedMbrImage()
    {
        host.reset();
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }

    // Builds the image and starts the host on it.
    Ready start(std::string& why)
    {
        if (folder.empty())
            return why = "no temporary folder", Ready::Failed;
        const auto image = folder / "disk.img";
        const auto mount = folder / "loader";
        std::filesystem::create_directories(mount);
        // The host's loader volume is the image's own partition, mounted from a loop device.
        for (const auto capability : {zxp::testing::Capability::LoopDevices, zxp::testing::Capability::PrivateMounts,
                                      zxp::testing::Capability::Ext4Mount})
            if (std::string missing = zxp::testing::missing(capability); !missing.empty())
                return why = std::string("this machine cannot: ") + zxp::testing::capabilityName(capability) + " (" +
                             missing + ")",
                       Ready::Skip;
        if (!run("command -v sfdisk && command -v mkfs.vfat && command -v mkfs.ext4 && command -v unshare"))
            return why = "sfdisk, mkfs.vfat, mkfs.ext4 and unshare (fdisk, dosfstools, e2fsprogs, util-linux) are "
                         "needed",
                   Ready::Skip;
        const std::string quoted = "'" + image.string() + "'";
        const std::string offset = std::to_string(kLoaderPartitionStart * 512);
        if (!(run("truncate -s 32M " + quoted) &&
              run("printf 'label: dos\\nstart=2048, size=20480, type=7\\nstart=22528, size=20480, type=c\\n' | "
                  "sfdisk --no-reread --no-tell-kernel " +
                  quoted) &&
              run("mkfs.ext4 -q -F -E offset=" + offset + " " + quoted + " 10240k") &&
              run("mkfs.vfat -F 16 -n DATA1 --offset 22528 " + quoted + " 10240")))
            return why = "the image could not be made: see " + log().string(), Ready::Failed;
        if (!run("unshare -m sh -c 'mount -t ext4 -o loop,offset=" + offset + " " + quoted + " " + mount.string() +
                 " && umount " + mount.string() + "'"))
            return why = "the image's partition does not mount: see " + log().string(), Ready::Failed;
        if (!boot::testing::WriteHandoverMemory(folder / "low.img", disk::handover::kFlagAlwaysSet,
                                                disk::handover::kLoginAdministrator))
            return why = "no hand-over memory file", Ready::Failed;
        const std::string mountThenHost =
            "mount -t ext4 -o loop,offset=" + offset + " \"$1\" \"$2\" && shift 2 && exec \"$@\"";
        host = std::make_unique<devicelink::testing::ServiceProcess>(
            "/usr/bin/unshare", devicelink::devicePath(fde::kPublicDeviceName),
            std::vector<std::string>{"-m", "--propagation", "private", "sh", "-c", mountThenHost, "sh", image.string(),
                                     mount.string(), (zxp::testing::testExecutableDir() / "zxpfde").string(), "--disk",
                                     image.string(), "--low-memory", (folder / "low.img").string(), "--loader-volume",
                                     mount.string(), "--loader-partition", std::to_string(kLoaderPartitionStart)});
        if (!host->running())
            return why = "the driver host did not start: see " + log().string(), Ready::Failed;
        return Ready::Yes;
    }

    // The code-free loader image the build writes, copied into `dir` (made 0755, the file 0644), where
    // the service takes it from.
    bool placeLoaderImage(const std::filesystem::path& dir) const
    {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::filesystem::copy_file(zxp::testing::testExecutableDir().parent_path() / "share" / "zentrox" / "zxpldr.bin",
                                   dir / "zxpldr.bin", std::filesystem::copy_options::overwrite_existing, ec);
        return !ec && ::chmod(dir.c_str(), 0755) == 0 && ::chmod((dir / "zxpldr.bin").c_str(), 0644) == 0;
    }

    bool run(const std::string& command) const
    {
        const std::string line = "export PATH=/usr/sbin:/sbin:$PATH; (" + command + ") >>'" + log().string() + "' 2>&1";
        return std::system(line.c_str()) == 0;
    }
    std::filesystem::path log() const { return folder / "tools.log"; }

    std::filesystem::path folder;
    std::unique_ptr<devicelink::testing::ServiceProcess> host;
};

} // namespace zxp::service::testing
