/*
 * Finds the USB device behind a block device by resolving its dev/block link and climbing the
 * sysfs folders until one holds the USB identifier files. The folder found there is also the root
 * of the downward search for CD-ROM and floppy units. Unreadable attributes come back as empty
 * strings, which hex16 refuses.
 */
#include "platform/sys/UsbParents.h"

#include <cstdio>
#include <fstream>

namespace zxp::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 12;

std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::optional<std::uint16_t> hex16(const std::string& text)
{
    // Four digits at most, so the value fits 16 bits: "0951" gives 0x0951, while five digits are
    // refused, not cut.
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The device's own folder, links resolved, kept inside sysfs.
std::optional<fs::path> deviceFolder(DeviceNumber device, const fs::path& sysRoot)
{
    std::error_code ec;
    const fs::path link = sysRoot / "dev/block" / (std::to_string(device.major) + ":" + std::to_string(device.minor));
    const fs::path folder = fs::canonical(link, ec);
    if (ec)
        return std::nullopt;
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec)
        return std::nullopt;
    // A folder inside gives something like "devices/pci0000:00", one outside starts with "..".
    const auto rel = folder.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
        return std::nullopt;
    return folder;
}

bool isUsbDevice(const fs::path& folder)
{
    std::error_code ec;
    return fs::exists(folder / "idVendor", ec) && fs::exists(folder / "idProduct", ec);
}

} // namespace

std::optional<UsbDevice> usbDeviceOf(DeviceNumber device, const fs::path& sysRoot)
{
    const auto folder = deviceFolder(device, sysRoot);
    if (!folder)
        return std::nullopt;
    fs::path at = *folder;
    // The nearest match has to win, because the hubs further up carry idVendor and idProduct too.
    for (int depth = 0; depth < kMaxDepth && at.has_relative_path(); ++depth, at = at.parent_path()) {
        if (!isUsbDevice(at))
            continue;
        const auto vendor = hex16(firstLine(at / "idVendor"));
        const auto product = hex16(firstLine(at / "idProduct"));
        if (!vendor || !product)
            return std::nullopt;
        // A missing revision counts as 0, whereas a missing vendor or product above gives no
        // device.
        return UsbDevice{*vendor, *product, hex16(firstLine(at / "bcdDevice")).value_or(0), at};
    }
    return std::nullopt;
}

std::vector<std::string> usbHardwareIds(const UsbDevice& device)
{
    char full[64], shortId[64];
    std::snprintf(full, sizeof full, "USB\\VID_%04X&PID_%04X&REV_%04X", device.vendor, device.product, device.revision);
    std::snprintf(shortId, sizeof shortId, "USB\\VID_%04X&PID_%04X", device.vendor, device.product);
    return {full, shortId};
}

// The disk must be a whole disk: from 2:0:0:0/block/sdb two steps up reach the unit 2:0:0:0, but
// from its partition sdb1 they would stop at block.
bool usbDeviceHasForeignUnit(DeviceNumber disk, const fs::path& sysRoot)
{
    const auto usb = usbDeviceOf(disk, sysRoot);
    const auto own = deviceFolder(disk, sysRoot);
    if (!usb || !own)
        return false;
    std::error_code ec;
    // The disk's own SCSI unit: the folder that holds its block folder.
    const fs::path ownUnit = own->parent_path().parent_path();
    fs::recursive_directory_iterator it(usb->path, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Entries at depth 7 are neither examined nor entered, which bounds the walk.
        if (it.depth() > 6) {
            it.disable_recursion_pending();
            continue;
        }
        // Links in sysfs, such as subsystem or driver, lead out of the device's own tree.
        if (it->is_symlink(ec) || !it->is_directory(ec))
            continue;
        const fs::path& entry = it->path();
        if (firstLine(entry / "bInterfaceSubClass") == "04")
            return true; // a UFI floppy interface
        // The disk's own unit is passed over, so a CD-ROM drive is not foreign to itself.
        if (entry != ownUnit && fs::exists(entry / "scsi_level", ec) && firstLine(entry / "type") == "5")
            return true;
    }
    return false;
}

} // namespace zxp::platform
