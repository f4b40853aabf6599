/*
 * Finds the loader files that the firmware's boot entries name, by parsing the raw variables under
 * efivars. Both public functions take entry numbers from BootCurrent and BootOrder; for each
 * number entryLoader reads the Boot#### variable, walks its device path to the first file path
 * node and hands that node's text to partitionPath. Nothing is written and no state is kept
 * between calls. Whatever is missing, truncated or not a plain path ends as an empty string.
 */
#include "disk/bootadm/BootEntry.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/file/AtomicFile.h"

namespace zxp::bootadm {

namespace {

// efivarfs names a file after the variable, a dash and the vendor GUID; the dash is part of this
// constant.
constexpr char kGlobalVendor[] = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr std::size_t kMaxVariable = 64 * 1024;
constexpr std::size_t kAttributesSize = 4; // efivarfs puts the variable's attributes first
constexpr std::uint8_t kMediaPath = 4, kFilePathNode = 4, kEndPath = 0x7F;

std::optional<std::vector<std::uint8_t>> variable(const std::filesystem::path& firmwareDir, const std::string& name)
{
    std::vector<std::uint8_t> data;
    if (readWholeFile(firmwareDir / "efivars" / (name + kGlobalVendor), kMaxVariable, data, false) ||
        data.size() < kAttributesSize)
        return std::nullopt;
    data.erase(data.begin(), data.begin() + kAttributesSize);
    return data;
}

// The caller must have checked that at + 1 is still inside the data.
std::uint16_t le16(const std::vector<std::uint8_t>& data, std::size_t at)
{
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

// A path as the firmware writes it ("\EFI\debian\shimx64.efi", UTF-16) turned into one on the
// partition; empty when it is not a plain one.
std::string partitionPath(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t end)
{
    std::string path;
    for (std::size_t at = from; at + 1 < end; at += 2) {
        const std::uint16_t c = le16(data, at);
        if (c == 0)
            break;
        if (c < 0x20 || c > 0x7E)
            return {};
        path += c == '\\' ? '/' : static_cast<char>(c);
    }
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    std::size_t part = 0;
    // The <= lets the loop see an empty last piece: for "EFI/" part becomes 4, the path's size,
    // and the piece there is empty, so a trailing slash is refused, as is an empty path.
    while (part <= path.size()) {
        const std::size_t next = std::min(path.find('/', part), path.size());
        const std::string piece = path.substr(part, next - part);
        if (piece.empty() || piece == "." || piece == "..")
            return {};
        part = next + 1;
    }
    return path;
}

// The file path of boot entry `entry` (Boot####); empty as for BootEntryLoader.
std::string entryLoader(const std::filesystem::path& firmwareDir, std::uint16_t entry)
{
    char name[16];
    // Four upper-case hex digits, so entry 10 is read from Boot000A.
    std::snprintf(name, sizeof name, "Boot%04X", entry);
    const auto option = variable(firmwareDir, name);
    // Attributes (32 bits), the length of the device path list (16 bits), the description (UTF-16,
    // NUL-terminated), then the list.
    if (!option || option->size() < 6)
        return {};
    const std::vector<std::uint8_t>& data = *option;
    const std::size_t listLength = le16(data, 4);
    std::size_t at = 6;
    while (at + 1 < data.size() && le16(data, at) != 0)
        at += 2;
    at += 2;
    // A description without its terminator leaves at beyond the data and is caught here, before
    // the subtraction could wrap.
    if (at > data.size() || listLength > data.size() - at)
        return {};
    const std::size_t end = at + listLength;
    while (at + 4 <= end) {
        const std::uint8_t type = data[at], subtype = data[at + 1];
        const std::size_t length = le16(data, at + 2);
        // A node's length includes its own four header bytes; a smaller one would keep the walk
        // from moving on.
        if (length < 4 || length > end - at || type == kEndPath)
            return {};
        if (type == kMediaPath && subtype == kFilePathNode)
            return partitionPath(data, at + 4, at + length);
        at += length;
    }
    return {};
}

} // namespace

std::string BootEntryLoader(const std::filesystem::path& firmwareDir)
{
    // A readable BootCurrent decides alone: if its entry yields no path, BootOrder is not
    // consulted.
    if (const auto current = variable(firmwareDir, "BootCurrent"); current && current->size() >= 2)
        return entryLoader(firmwareDir, le16(*current, 0));
    if (const auto order = variable(firmwareDir, "BootOrder"); order && order->size() >= 2)
        return entryLoader(firmwareDir, le16(*order, 0));
    return {};
}

std::vector<std::string> BootEntryLoaders(const std::filesystem::path& firmwareDir)
{
    std::vector<std::uint16_t> entries;
    if (const auto current = variable(firmwareDir, "BootCurrent"); current && current->size() >= 2)
        entries.push_back(le16(*current, 0));
    if (const auto order = variable(firmwareDir, "BootOrder"))
        for (std::size_t at = 0; at + 1 < order->size(); at += 2)
            entries.push_back(le16(*order, at));
    std::vector<std::string> loaders;
    // BootCurrent's entry usually stands in BootOrder too, so duplicates are dropped here, by
    // exact path.
    for (const std::uint16_t entry : entries) {
        std::string path = entryLoader(firmwareDir, entry);
        if (!path.empty() && std::find(loaders.begin(), loaders.end(), path) == loaders.end())
            loaders.push_back(std::move(path));
    }
    return loaders;
}

} // namespace zxp::bootadm
