#pragma once
// The machine's drives as udisks describes them over the system bus, with the letters of the
// drive-slot table. Volume label, file system, serial and size come from the block device, vendor,
// product, bus and media kind from its drive, the USB identifiers and sibling units from sysfs.
// A letter whose volume udisks has not published yet is reported as still being installed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "media/drive-detector/core/DriveDiscovery.h"

namespace zxp::rdd {

class UdisksDriveSource : public DriveInfoSource
{
public:
    // Nothing when no system bus runs or udisks does not answer. Needs a QCoreApplication.
    static std::unique_ptr<UdisksDriveSource> connect();
    ~UdisksDriveSource() override;

    std::uint32_t presentLetters() override;
    std::optional<DriveFacts> facts(char letter) override;
    // The facts of the file system mounted at a folder, or of a block device node, letters aside.
    std::optional<DriveFacts> factsForMountPoint(const std::filesystem::path& mountPoint);
    std::optional<DriveFacts> factsForDevice(const std::filesystem::path& node);
    // Unmounts the file system mounted at the folder through udisks (Filesystem.Unmount), as the
    // user's desktop would; false with udisks' own message when it refuses (a file manager may
    // still have the folder open: there is no portable way to close its windows first).
    bool DismountVolume(const std::filesystem::path& mountPoint, std::string& error);
    // Formats the volume mounted at the folder as FAT (Block.Format "vfat") with `label`, as the
    // desktop's own format would; false with udisks' message when it refuses.
    bool FormatVolume(const std::filesystem::path& mountPoint, const std::u16string& label, std::string& error);

private:
    UdisksDriveSource() = default;
    struct Objects;
    std::unique_ptr<Objects> load() const;
};

} // namespace zxp::rdd
