/*
 * Turns disk snapshots into the rows a user may tick and turns ticks back into one disk with a
 * partition mask. Rows are built and sorted once; the tick vectors run parallel to them by index,
 * so the rows must not be reordered while ticks are held. Selections made from a mask or by
 * default are converted to ticks first and take the same path as a user's choice, so all of them
 * obey the same rules.
 */
#include "disk/standalone/DiskChoice.h"

#include <algorithm>

namespace zxp::sde {

std::uint32_t conversionMode(std::uint32_t style, bool wholeDisk)
{
    if (style == 1)
        return wholeDisk ? 7 : 6;
    return wholeDisk ? 0 : 1;
}

PickList buildPickList(const std::vector<DiskSnapshot>& disks)
{
    PickList list;
    for (const DiskSnapshot& disk : disks) {
        if (disk.style > 1)
            continue;
        // Added before the refusals, so a refused disk is still among the groups although it gets
        // no rows.
        list.disks.push_back(disk.number);
        // Eleven entries pass and twelve are refused. As this test comes first, a dynamic GPT disk
        // with too many entries gets this one refusal only.
        if (disk.style == 1 && disk.partitionEntries > kMostGptEntries) {
            list.refusals.push_back({disk.number, disk.displayName, false});
            continue;
        }
        if (disk.dynamic) {
            list.refusals.push_back({disk.number, disk.displayName, true});
            continue;
        }
        std::vector<PickRow> rows;
        for (const VolumeSnapshot& volume : disk.volumes) {
            if (!volume.hasPartition || !volume.encryptable)
                continue;
            PickRow row;
            row.disk = disk.number;
            row.style = disk.style;
            row.letterIndex = volume.letterIndex;
            row.bit = volume.selector;
            row.label = volume.label;
            row.length = volume.length;
            rows.push_back(std::move(row));
        }
        // A whole-disk row only stands for drives that may be encrypted.
        if (disk.supported && !rows.empty()) {
            PickRow whole;
            whole.disk = disk.number;
            whole.style = disk.style;
            whole.wholeDisk = true;
            whole.raid = disk.busType == kRaidBus;
            list.rows.push_back(std::move(whole));
        }
        // Added even when the disk gets no whole-disk row, so its drives can still be chosen one
        // by one.
        for (PickRow& row : rows)
            list.rows.push_back(std::move(row));
    }
    // By drive letter, whole-disk rows (letter index 0) first; rows of a letter keep disk order.
    std::stable_sort(list.rows.begin(), list.rows.end(), [](const PickRow& a, const PickRow& b) {
        const std::uint32_t x = a.wholeDisk ? 0 : a.letterIndex;
        const std::uint32_t y = b.wholeDisk ? 0 : b.letterIndex;
        return x < y;
    });
    return list;
}

void applyExclusion(const std::vector<PickRow>& rows, std::vector<bool>& ticked, std::size_t index)
{
    // Ticks that do not match the rows are left untouched. The tick of the chosen row itself is
    // never set here; the caller has done that.
    if (index >= rows.size() || ticked.size() != rows.size())
        return;
    const PickRow& chosen = rows[index];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == index)
            continue;
        // Ticking a drive on disk 1 clears every row of other disks and disk 1's whole-disk row
        // but keeps its other drives; ticking the whole-disk row clears everything else.
        if (rows[i].disk != chosen.disk || chosen.wholeDisk || rows[i].wholeDisk)
            ticked[i] = false;
    }
}

std::optional<DiskSelection> selectionOf(const std::vector<PickRow>& rows, const std::vector<bool>& ticked)
{
    std::optional<DiskSelection> selection;
    for (std::size_t i = 0; i < rows.size() && i < ticked.size(); ++i) {
        if (!ticked[i])
            continue;
        const PickRow& row = rows[i];
        if (!selection) {
            selection = DiskSelection{};
            selection->disk = row.disk;
            selection->style = row.style;
        } else if (row.disk != selection->disk) {
            continue;
        }
        // The whole-disk mask wins in either order: it replaces bits already gathered, and later
        // drives no longer add theirs.
        if (row.wholeDisk)
            selection->mask = kWholeDiskMask;
        else if (selection->mask != kWholeDiskMask)
            selection->mask |= row.bit;
    }
    if (!selection)
        return selection;
    // Needs a second pass because a whole-disk choice covers drives whose own rows are not ticked,
    // and the mask is final only now. C and D, indexes 2 and 3, give 0x0C. Indexes from 32 up are
    // skipped, as shifting by them is undefined.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PickRow& row = rows[i];
        if (row.wholeDisk || row.disk != selection->disk || row.letterIndex >= 32)
            continue;
        if (selection->wholeDisk() || (i < ticked.size() && ticked[i]))
            selection->letterMask |= 1u << row.letterIndex;
    }
    return selection;
}

std::optional<DiskSelection> selectionOfMask(const PickList& list, std::uint32_t disk, std::uint32_t mask)
{
    std::vector<bool> ticked(list.rows.size(), false);
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
        const PickRow& row = list.rows[i];
        // The whole-disk mask has every bit set, so without the explicit comparison it would tick
        // the drives too.
        if (row.disk == disk)
            ticked[i] = row.wholeDisk ? mask == kWholeDiskMask : mask != kWholeDiskMask && (row.bit & mask) != 0;
    }
    // A bit no offered row stands for falls out of the ticks' selection, which then differs.
    std::optional<DiskSelection> selection = selectionOf(list.rows, ticked);
    // With drives offered for bits 1 and 2, mask 5 ticks only the first, gives mask 1 and is
    // rejected. Mask 0 ticks nothing and ends here as well.
    if (!selection || selection->mask != mask)
        return std::nullopt;
    return selection;
}

std::optional<DiskSelection> defaultSelection(const PickList& list, std::uint32_t disk)
{
    std::uint32_t drives = 0;
    for (const PickRow& row : list.rows) {
        if (row.disk != disk)
            continue;
        if (row.wholeDisk)
            return selectionOfMask(list, disk, kWholeDiskMask);
        drives |= row.bit;
    }
    // Passing the gathered bits through selectionOfMask() fills in the style and the drive letters
    // too.
    return drives == 0 ? std::nullopt : selectionOfMask(list, disk, drives);
}

int incompatibleProductText(std::uint32_t flags)
{
    // The flags are compared as one value, not bit by bit, so a value without a case, such as 2 or
    // 9, gets the unknown product's text.
    switch (flags) {
    case 1:
        return 142;
    case 3:
        return 144;
    case 4:
        return 145;
    case 5:
        return 146;
    case 6:
        return 147;
    case 7:
        return 148;
    case 8:
        return 149;
    case 11:
        return 150;
    case 12:
        return 151;
    case 13:
        return 143;
    default:
        return 141;
    }
}

} // namespace zxp::sde
