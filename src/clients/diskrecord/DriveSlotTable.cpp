/*
 * Reads and writes the text table that maps drive slots to volume names, and derives such names
 * from a raw drive layout. loadDriveSlots reads a file up to the size limit and hands the text to
 * parseDriveSlots, which takes the lines that formatDriveSlots writes. Names travel as hex, so a
 * newline or any other byte in a device path cannot break the line format. namedLayoutEntries
 * builds the names themselves, and a table entry matches a volume only if both sides build the
 * name byte for byte alike.
 */
#include "clients/diskrecord/DriveSlotTable.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "base/ByteOrder.h"
#include "clients/diskrecord/DiskDescription.h"

namespace zxp::diskmodel {
namespace {

// The head holds the style at offset 0, the entry count at 4 and, for MBR, the disk signature at
// 8; the entries follow it back to back.
constexpr std::size_t kLayoutHead = 48;
constexpr std::size_t kLayoutEntry = 144;
constexpr std::uint32_t kGpt = 1;
constexpr std::uint32_t kMbr = 0;

std::string hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Accepts just what hex writes: lower-case digits in pairs, at least one pair. "6162" gives "ab";
// "616" and "6A" are refused.
std::optional<std::string> unhex(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[i + j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

} // namespace

bool parseDriveSlots(std::string_view text, DriveSlotMap& slots)
{
    slots.clear();
    if (text.size() > kMaxDriveSlotTable)
        return false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack its newline. An empty line elsewhere is refused below, since it
        // is shorter than three characters.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // 'C' - 'A' = 2, so "C 6162" puts "ab" in slot 2. The value stays signed, so a character
        // below 'A' turns negative and fails the range test instead of wrapping to a large slot.
        const int letter = line.empty() ? 0 : line[0] - 'A';
        if (line.size() < 3 || line[1] != ' ' || letter < static_cast<int>(kFirstDriveSlot) ||
            letter > static_cast<int>(kLastDriveSlot))
            return false;
        const auto name = unhex(line.substr(2));
        // emplace does not replace an existing key, so a letter given twice shows up as a failed
        // insertion.
        if (!name || !slots.emplace(static_cast<std::uint32_t>(letter), *name).second)
            return false;
    }
    return true;
}

// The map is ordered by slot, so equal maps give equal text. Slots must lie in 2..25 and names
// must not be empty for parseDriveSlots to take the text back.
std::string formatDriveSlots(const DriveSlotMap& slots)
{
    std::string text;
    for (const auto& [slot, name] : slots)
        text += std::string(1, static_cast<char>('A' + slot)) + " " + hex(name) + "\n";
    return text;
}

bool loadDriveSlots(const std::filesystem::path& file, DriveSlotMap& slots)
{
    slots.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::string text;
    char chunk[4096];
    // The last, partly filled chunk makes read fail but still reports its bytes through gcount;
    // the next read yields 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxDriveSlotTable)
            return false;
    }
    return parseDriveSlots(text, slots);
}

std::vector<NamedEntry> namedLayoutEntries(std::span<const std::uint8_t> layout, std::string_view devicePath)
{
    std::vector<NamedEntry> entries;
    if (layout.size() < kLayoutHead)
        return entries;
    const std::uint32_t style = loadLe32(layout.data());
    const std::size_t count = loadLe32(layout.data() + 4);
    // Dividing the room left avoids a product of an unchecked count: 624 bytes have room for (624
    // - 48) / 144 = 4 entries.
    if (count > (layout.size() - kLayoutHead) / kLayoutEntry)
        return entries;
    char signature[16];
    std::snprintf(signature, sizeof signature, "%08X", loadLe32(layout.data() + 8));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = layout.data() + kLayoutHead + i * kLayoutEntry;
        // The index counts skipped entries too, so it stays the position in the layout and may
        // have gaps in the result.
        NamedEntry entry{i, loadLe64(e + 8), loadLe64(e + 16), 0, std::string(devicePath) + "|"};
        if (entry.length == 0)
            continue;
        if (style == kGpt) {
            Guid id{};
            std::copy_n(e + 48, id.size(), id.begin());
            entry.name += "gpt:" + std::string(guidText(id).data());
        } else if (style == kMbr) {
            entry.mbrType = e[32];
            if (entry.mbrType == 0 || entry.mbrType == 0x05 || entry.mbrType == 0x0F)
                continue;
            // A signature of 0x0A1B2C3D and a start of 1048576 give
            // "<device>|mbr:0A1B2C3D+1048576". Moving the partition therefore changes its name,
            // while a GPT name follows the GUID alone.
            entry.name += "mbr:" + std::string(signature) + "+" + std::to_string(entry.start);
        } else {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace zxp::diskmodel
