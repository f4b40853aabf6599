/*
 * Turns a DiskDescription into a flat little-endian record and back, field by field at fixed
 * offsets, so the layout of the C++ struct never matters to the other side. A writer sizes its
 * buffer with describedSize; writeDiskDescription then checks the entry count and the room before
 * it touches a byte, and readDiskDescription makes its own checks on the bytes it is given. Texts
 * pass through putText and getText, which share the rule that a field holds a NUL. guidText stands
 * apart and only formats a GUID.
 */
#include "clients/diskrecord/DiskDescription.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"

namespace zxp::diskmodel {
namespace {

// The field keeps its final NUL, so a reader never runs past it.
void putText(std::uint8_t* field, std::size_t size, std::string_view text)
{
    // Zeroing first gives the copied text its NUL and leaves the field empty when the text is
    // refused.
    std::memset(field, 0, size);
    // Strictly less keeps one byte for the NUL: a 32-byte field takes 31 bytes, and a text of 32
    // is dropped whole. A text with an inner NUL is dropped too, since getText would stop at it
    // and return only a part.
    if (text.size() < size && text.find('\0') == std::string_view::npos)
        std::memcpy(field, text.data(), text.size());
}

bool getText(const std::uint8_t* field, std::size_t size, std::string& text)
{
    // The search is bounded by the field, so a text without a NUL is refused instead of running on
    // into the next field.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
    if (end == nullptr)
        return false;
    text.assign(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
    return true;
}

} // namespace

std::size_t describedSize(std::size_t entries)
{
    // One entry gives 388 + 396 + 4 = 788 bytes. For 128 entries the sum is 51080 and is cut to
    // 51076, which leaves no room for the read error.
    return std::min(readErrorOffset(entries) + kDescReadErrorSize, kDiskDescriptionSize);
}

bool writeDiskDescription(const DiskDescription& d, std::span<std::uint8_t> record)
{
    if (d.entries.size() > kMaxDescribedEntries || record.size() < describedSize(d.entries.size()))
        return false;
    // The check above already made room for the error at smaller counts, so this is false only for
    // 128 entries in a buffer below 51080 bytes.
    const bool errorFits = readErrorOffset(d.entries.size()) + kDescReadErrorSize <= record.size();
    std::uint8_t* r = record.data();
    // Clears the whole buffer, beyond the described size as well, so that none of its earlier
    // bytes travel with the record.
    std::fill(record.begin(), record.end(), std::uint8_t{0});
    storeLe32(r + kDescMagic, kDescriptionMagic);
    storeLe32(r + kDescDisk, d.disk);
    storeLe32(r + kDescBus, d.bus);
    r[kDescRemovable] = d.removable ? 1 : 0;
    r[kDescReadOnly] = d.readOnly ? 1 : 0;
    storeLe16(r + kDescEntryCount, static_cast<std::uint16_t>(d.entries.size()));
    storeLe32(r + kDescSectorSize, d.sectorSize);
    storeLe64(r + kDescLength, d.length);
    storeLe32(r + kDescMajor, d.major);
    storeLe32(r + kDescMinor, d.minor);
    putText(r + kDescPath, kDescPathSize, d.path);
    putText(r + kDescVendor, kDescVendorSize, d.vendor);
    putText(r + kDescModel, kDescModelSize, d.model);
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
        const DescribedEntry& e = d.entries[i];
        std::uint8_t* p = r + kDescEntries + i * kEntrySize;
        storeLe64(p + kEntryStart, e.start);
        storeLe64(p + kEntryLength, e.length);
        storeLe32(p + kEntrySlot, e.slot);
        putText(p + kEntryFsType, kEntryFsTypeSize, e.fsType);
        putText(p + kEntryLabel, kEntryLabelSize, e.label);
        putText(p + kEntryUuid, kEntryUuidSize, e.uuid);
        putText(p + kEntryMount, kEntryMountSize, e.mountPoint);
    }
    if (errorFits)
        storeLe32(r + readErrorOffset(d.entries.size()), d.readError);
    return true;
}

bool readDiskDescription(std::span<const std::uint8_t> record, DiskDescription& d)
{
    d = {};
    // The header offsets are fixed, so this one test covers each header read below; the entries
    // can be checked only once their count is known.
    if (record.size() < kDescEntries)
        return false;
    const std::uint8_t* r = record.data();
    if (loadLe32(r + kDescMagic) != kDescriptionMagic)
        return false;
    const std::size_t count = loadLe16(r + kDescEntryCount);
    // Two entries need 388 + 2 * 396 = 1180 bytes. The four bytes of the read error are not
    // demanded here, because a record may end with its entries.
    if (count > kMaxDescribedEntries || record.size() < readErrorOffset(count))
        return false;
    d.disk = loadLe32(r + kDescDisk);
    d.bus = loadLe32(r + kDescBus);
    d.removable = r[kDescRemovable] != 0;
    d.readOnly = r[kDescReadOnly] != 0;
    d.sectorSize = loadLe32(r + kDescSectorSize);
    d.length = loadLe64(r + kDescLength);
    d.major = loadLe32(r + kDescMajor);
    d.minor = loadLe32(r + kDescMinor);
    if (!getText(r + kDescPath, kDescPathSize, d.path) || !getText(r + kDescVendor, kDescVendorSize, d.vendor) ||
        !getText(r + kDescModel, kDescModelSize, d.model))
        return false;
    d.entries.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        DescribedEntry& e = d.entries[i];
        const std::uint8_t* p = r + kDescEntries + i * kEntrySize;
        e.start = loadLe64(p + kEntryStart);
        e.length = loadLe64(p + kEntryLength);
        e.slot = loadLe32(p + kEntrySlot);
        if (!getText(p + kEntryFsType, kEntryFsTypeSize, e.fsType) ||
            !getText(p + kEntryLabel, kEntryLabelSize, e.label) || !getText(p + kEntryUuid, kEntryUuidSize, e.uuid) ||
            !getText(p + kEntryMount, kEntryMountSize, e.mountPoint))
            return false;
    }
    // Without these bytes readError keeps the 0 that the reset at the top gave it.
    if (record.size() >= readErrorOffset(count) + kDescReadErrorSize)
        d.readError = loadLe32(r + readErrorOffset(count));
    return true;
}

std::array<char, 37> guidText(const Guid& g)
{
    std::array<char, 37> text{};
    // Fills 36 characters and the NUL. The first three fields are loaded as little-endian numbers,
    // so stored bytes 28 73 2A C1 print as C12A7328; the last eight bytes print in stored order.
    std::snprintf(text.data(), text.size(), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", loadLe32(g.data()),
                  loadLe16(g.data() + 4), loadLe16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

} // namespace zxp::diskmodel
