#include "platform/sys/StorageBus.h"

#include <fstream>

#include "platform/sys/UsbParents.h"

namespace zxp::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 16;

std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// The name of the bus or class a sysfs device folder belongs to ("scsi", "mmc", "nvme"); empty
// when it has none.
std::string subsystemOf(const fs::path& folder)
{
    std::error_code ec;
    const fs::path link = fs::read_symlink(folder / "subsystem", ec);
    return ec ? std::string() : link.filename().string();
}

// The bus of the first folder on the way up that names one. USB is asked first: a stick or card
// reader shows SCSI units below its USB interface, and those are not its bus.
std::uint32_t busOf(DeviceNumber disk, const fs::path& sysRoot)
{
    if (usbDeviceOf(disk, sysRoot))
        return storagebus::Usb;
    std::error_code ec;
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec)
        return storagebus::Unknown;
    fs::path at =
        fs::canonical(sysRoot / "dev/block" / (std::to_string(disk.major) + ":" + std::to_string(disk.minor)), ec);
    if (ec)
        return storagebus::Unknown;
    bool scsi = false;
    for (int depth = 0; depth < kMaxDepth; ++depth, at = at.parent_path()) {
        const fs::path inside = at.lexically_relative(root);
        if (inside.empty() || inside == "." || *inside.begin() == "..")
            break;
        const std::string subsystem = subsystemOf(at);
        const std::string name = at.filename().string();
        if (subsystem == "firewire" || subsystem == "ieee1394")
            return storagebus::Ieee1394;
        if (subsystem == "mmc")
            return firstLine(at / "type") == "MMC" ? storagebus::Mmc : storagebus::Sd;
        if (subsystem == "nvme" || subsystem == "nvme-subsystem")
            return storagebus::Nvme;
        if (subsystem == "virtio")
            return storagebus::Virtual;
        if (name.rfind("end_device-", 0) == 0)
            return storagebus::Sas;
        if (name.size() > 3 && name.rfind("ata", 0) == 0 &&
            name.find_first_not_of("0123456789", 3) == std::string::npos)
            return fs::exists(at / ("link" + name.substr(3)) / "ata_link" / ("link" + name.substr(3)) / "sata_spd", ec)
                       ? storagebus::Sata
                       : storagebus::Ata;
        scsi = scsi || subsystem == "scsi";
    }
    return scsi ? storagebus::Scsi : storagebus::Unknown;
}

} // namespace

std::optional<StorageFacts> storageFactsOf(DeviceNumber device, const fs::path& sysRoot)
{
    const auto disk = wholeDiskOf(device, sysRoot);
    if (!disk)
        return std::nullopt;
    const fs::path folder = sysRoot / "dev/block" / (std::to_string(disk->major) + ":" + std::to_string(disk->minor));
    StorageFacts facts;
    facts.bus = busOf(*disk, sysRoot);
    facts.removableMedia = firstLine(folder / "removable") == "1";
    facts.vendor = firstLine(folder / "device" / "vendor");
    facts.product = firstLine(folder / "device" / "model");
    if (facts.product.empty())
        facts.product = firstLine(folder / "device" / "name"); // an MMC or SD card's name
    return facts;
}

} // namespace zxp::platform
