// Firmware identification, the USB devices and the extended BIOS data area.
#include "enterprise/sysinfo/Sections.h"
#include "enterprise/sysinfo/SysFiles.h"
#include "enterprise/sysinfo/SysinfoCodes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

namespace zxp::sysinfo {

namespace fs = std::filesystem;

namespace {

// Reads sysfs attributes and the firmware's entry point into JSON, leaving out whatever is missing
// or malformed. Values travel as optionals: the parsers turn bad text into nullopt, and putText
// then writes nothing. Folders under sys are resolved through sysFolder before their attributes
// are read. Only the USB listing returns a code, and it gathers and sorts its devices before
// writing the first.
std::optional<std::uint32_t> hexNumber(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return std::nullopt;
    std::uint32_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value, 16);
    // from_chars stops at the first character that is no hex digit, so without the end test "12g4"
    // would pass as 0x12. A number too large for 32 bits is reported in ec.
    if (ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

// An absent value leaves the member out instead of writing null.
void putText(Json::Value& node, const char* member, const std::optional<std::string>& text)
{
    if (text)
        node[member] = *text;
}

// "MM/DD/YYYY" as the firmware stores it → "D/M/YYYY".
std::optional<std::string> releaseDate(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    unsigned month = 0, day = 0, year = 0;
    char tail = 0;
    // Exactly three conversions are wanted: the %c picks up any character after the year, making
    // it four, and the text is refused. "02/09/2021" becomes "9/2/2021". The day is not checked
    // against the month, so 02/31 passes.
    if (std::sscanf(text->c_str(), "%2u/%2u/%4u%c", &month, &day, &year, &tail) != 3 || month < 1 || month > 12 ||
        day < 1 || day > 31)
        return std::nullopt;
    char out[32];
    std::snprintf(out, sizeof out, "%u/%u/%u", day, month, year);
    return std::string(out);
}

} // namespace

void addSmbiosInformation(const SystemSources& src, Json::Value& hardware)
{
    const auto dmi = sysFolder(src.root, src.root / "sys/class/dmi/id");
    auto attribute = [&](std::string_view name) { return dmi ? readSysAttribute(*dmi, name) : std::nullopt; };
    // Subscripting creates the nodes, so SMBIOS and BIOS appear, as null, even when no attribute
    // can be read.
    Json::Value& smbios = hardware["SMBIOS"];
    Json::Value& bios = smbios["BIOS"];
    putText(bios, "Release", releaseDate(attribute("bios_date")));
    putText(bios, "Vendor", attribute("bios_vendor"));
    // The entry point is readable by root only; others get no version numbers.
    const auto tables = sysFolder(src.root, src.root / "sys/firmware/dmi/tables");
    if (const auto entry = tables ? readSysFile(*tables, "smbios_entry_point") : std::nullopt) {
        const std::string& e = *entry;
        // The two kinds of entry point keep the version at different offsets, 7 and 8 here against
        // 6 and 7 below. Each size test makes sure that the last byte read exists. Going through
        // unsigned char keeps bytes above 127 from turning negative.
        if (e.size() >= 9 && e.compare(0, 5, "_SM3_") == 0) {
            bios["Version"]["Major"] = static_cast<unsigned>(static_cast<unsigned char>(e[7]));
            bios["Version"]["Minor"] = static_cast<unsigned>(static_cast<unsigned char>(e[8]));
        } else if (e.size() >= 8 && e.compare(0, 4, "_SM_") == 0) {
            bios["Version"]["Major"] = static_cast<unsigned>(static_cast<unsigned char>(e[6]));
            bios["Version"]["Minor"] = static_cast<unsigned>(static_cast<unsigned char>(e[7]));
        }
    }
    if (const auto version = attribute("bios_version"))
        bios["Version"]["String"] = *version;
    putText(smbios["System"], "Manufacturer", attribute("sys_vendor"));
    putText(smbios["System"], "Product", attribute("product_name"));
}

std::uint32_t addUsbDevices(const SystemSources& src, Json::Value& usb)
{
    const fs::path folder = src.root / "sys/bus/usb/devices";
    std::error_code ec;
    // A machine without a USB bus (containers, some virtual machines) has no devices to list; only a
    // folder that is there and cannot be read fails the report.
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return kOk;
    std::vector<fs::path> devices;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return kDeviceListFailed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Interfaces ("1-1:1.0") have no idVendor; devices and root hubs do.
        if (fs::exists(it->path() / "idVendor"))
            devices.push_back(it->path());
    }
    // A failed increment also turns the iterator into the end one, so the loop finishes as if the
    // folder were done. Only ec tells a broken listing from a complete one.
    if (ec)
        return kDeviceListFailed;
    // Directory order is unspecified; sorting keeps the array indexes steady between reports. The
    // order is by text, so "1-10" comes before "1-2".
    std::sort(devices.begin(), devices.end());
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        Json::Value& element = usb[i];
        // A device whose folder lies outside sys/ keeps its place and gives nothing.
        const auto real = sysFolder(src.root, devices[i]);
        if (!real)
            continue;
        auto attribute = [&](std::string_view name) { return readSysAttribute(*real, name); };
        const auto product = attribute("product");
        putText(element, "DeviceDesc", product);
        const auto vendor = hexNumber(attribute("idVendor"));
        const auto productId = hexNumber(attribute("idProduct"));
        const auto revision = hexNumber(attribute("bcdDevice"));
        // The three numbers are written together or not at all, so one unreadable attribute drops
        // all of them while the texts are still reported.
        if (vendor && productId && revision) {
            element["VendorID"] = *vendor;
            element["ProductID"] = *productId;
            element["Revision"] = *revision;
        }
        putText(element, "Manufacturer", attribute("manufacturer"));
        putText(element, "Friendly Name", product);
    }
    return kOk;
}

// When the query fails, the EBDA member is not created.
void addEbda(const SystemSources& src, Json::Value& hardware)
{
    std::uint64_t address = 0;
    std::uint32_t size = 0;
    if (src.ebda(address, size) != 0)
        return;
    hardware["EBDA"]["Address"] = static_cast<Json::UInt64>(address);
    hardware["EBDA"]["Size"] = size;
}

} // namespace zxp::sysinfo
