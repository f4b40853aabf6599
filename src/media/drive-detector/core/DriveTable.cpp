/*
 * Keeps one entry per drive letter for several threads and decides, from drive type and bus, which
 * drives count as candidates and which may take full-disk encryption. A letter becomes an array
 * slot through index(), whose out-of-range answer is tested before the array is touched. Readers
 * get copies, while changes run inside update() under the lock. A job brackets its work with
 * claim() and release(), which keep the busy flag and the busy count in step. The bus lookups and
 * the capacity text use no shared state and need no lock.
 */
#include "media/drive-detector/core/DriveTable.h"

#include <cstdio>

namespace zxp::rdd {

namespace {

// Having a row already matters: a removable drive needs no more to be a candidate, while the two
// flags only speak for fixed disks and full-disk encryption. SATA has no row, so a fixed SATA disk
// is refused by both checks.
constexpr BusRow kBusRows[] = {
    {bus::Ieee1394, true, true, u"BusType1394 (Firewire)"},
    {bus::Usb, true, true, u"BusTypeUSB"},
    {bus::Sd, false, false, u"BusTypeSD"},
    {bus::Mmc, false, false, u"BusTypeMMC"},
    {bus::Unknown, false, false, u"BusTypeUnknown"},
};

} // namespace

// The busy flag is left alone, so a drive reset in the middle of a job stays claimed until
// release().
void ResetDriveEntry(DriveEntry& entry)
{
    entry.state = 0;
    entry.changed = true;
    entry.candidate = false;
    entry.requestedByUser = false;
    entry.loginRequested = false;
    entry.unlockedByPassword = false;
}

DriveTable::DriveTable()
{
    for (std::size_t i = 0; i < kDriveCount; ++i)
        m_entries[i].letter = static_cast<char>('A' + i);
}

// Accepts either case: 'c' and 'C' both give 2. Anything but an ASCII letter gives kDriveCount,
// which is no valid slot.
std::size_t DriveTable::index(char letter)
{
    const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    return (upper >= 'A' && upper <= 'Z') ? static_cast<std::size_t>(upper - 'A') : kDriveCount;
}

DriveEntry DriveTable::snapshot(char letter) const
{
    const std::size_t i = index(letter);
    std::lock_guard guard(m_lock);
    return i < kDriveCount ? m_entries[i] : DriveEntry{};
}

std::vector<DriveEntry> DriveTable::snapshots() const
{
    std::lock_guard guard(m_lock);
    return {m_entries.begin(), m_entries.end()};
}

void DriveTable::update(char letter, const std::function<void(DriveEntry&)>& change)
{
    const std::size_t i = index(letter);
    if (i >= kDriveCount)
        return;
    std::lock_guard guard(m_lock);
    change(m_entries[i]);
    // The slot decides the letter, so a callback that overwrites the whole entry cannot rename it.
    m_entries[i].letter = static_cast<char>('A' + i);
}

void DriveTable::replace(const DriveEntry& entry)
{
    update(entry.letter, [&](DriveEntry& e) {
        const bool busy = e.busy;
        e = entry;
        e.busy = busy; // only claim and release move the busy flag, so the count stays right
    });
}

bool DriveTable::claim(char letter)
{
    const std::size_t i = index(letter);
    if (i >= kDriveCount)
        return false;
    std::lock_guard guard(m_lock);
    if (m_entries[i].busy)
        return false;
    m_entries[i].busy = true;
    ++m_busy;
    return true;
}

void DriveTable::release(char letter)
{
    const std::size_t i = index(letter);
    if (i >= kDriveCount)
        return;
    std::lock_guard guard(m_lock);
    // A release without a claim changes nothing, which keeps the count from going below zero.
    if (!m_entries[i].busy)
        return;
    m_entries[i].busy = false;
    --m_busy;
}

const BusRow* findBusRow(std::uint32_t busType)
{
    for (const BusRow& row : kBusRows)
        if (row.bus == busType)
            return &row;
    return nullptr;
}

std::u16string GetBusTypeName(std::uint32_t busType)
{
    const BusRow* row = findBusRow(busType);
    return row != nullptr ? row->name : u"BusTypeUnknown";
}

// An SD card reported as removable is a candidate, but the same bus on a fixed disk is not,
// because its row has fixedDisksCount false.
bool IsCandidate(std::uint32_t driveType, std::uint32_t busType)
{
    const BusRow* row = findBusRow(busType);
    switch (driveType) {
    case drivetype::CdRom:
        return true;
    case drivetype::Removable:
        return row != nullptr;
    case drivetype::Fixed:
        return row != nullptr && row->fixedDisksCount;
    default:
        return false;
    }
}

bool IsFullDiskAllowed(std::uint32_t driveType, std::uint32_t busType)
{
    if (driveType != drivetype::Removable && driveType != drivetype::Fixed)
        return false;
    const BusRow* row = findBusRow(busType);
    return row != nullptr && row->fullDiskAllowed;
}

std::u16string FormatCapacity(std::uint64_t bytes)
{
    static constexpr const char* kUnits[] = {"Bytes", "KB", "MB", "GB", "TB"};
    double number = static_cast<double>(bytes);
    std::size_t unit = 0;
    if (bytes >= 1024) {
        std::uint64_t value = bytes, last = bytes;
        while (value >= 1024 && unit + 1 < std::size(kUnits)) {
            // Keeps the value from one division earlier so the fraction survives. For
            // 8,000,000,000 bytes the steps are 7812500, 7629 and 7, and 7629 / 1024 gives 7.45
            // GB.
            last = value;
            value /= 1024;
            ++unit;
        }
        number = static_cast<double>(last) / 1024.0;
    }
    char text[64];
    // Drops decimals until the text is four characters long: 12.34 is too long, 12.3 fits. A
    // number such as 500 never fits and ends with no decimals.
    for (int decimals : {2, 1, 0}) {
        std::snprintf(text, sizeof text, "%.*f", decimals, number);
        if (std::char_traits<char>::length(text) == 4)
            break;
    }
    std::string out = std::string(text) + " " + kUnits[unit];
    return {out.begin(), out.end()};
}

} // namespace zxp::rdd
