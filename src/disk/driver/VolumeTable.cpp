/*
 * Keeps a disk's volumes in a map sorted by key, guarded by one mutex, and ties each record to its
 * disk. RegisterVolume is the way in that also sets the disk pointer and updates the disk's layout
 * and boot mark; a bare insert does neither. Lookups hand out shared pointers, so a record
 * outlives its removal while someone holds it.
 */
#include "disk/driver/VolumeTable.h"

#include <vector>

#include "disk/driver/Disk.h"
#include "disk/driver/DiskLayout.h"

namespace zxp::fde {

using namespace kernel;

bool ZxpFdeVolumeTable::insert(std::shared_ptr<ZxpFdeVolume> volume)
{
    std::lock_guard lock(m_lock);
    return m_volumes.emplace(volume->key, std::move(volume)).second;
}

std::shared_ptr<ZxpFdeVolume> ZxpFdeVolumeTable::first() const
{
    std::lock_guard lock(m_lock);
    return m_volumes.empty() ? nullptr : m_volumes.begin()->second;
}

std::shared_ptr<ZxpFdeVolume> ZxpFdeVolumeTable::byIndex(std::uint8_t index) const
{
    std::lock_guard lock(m_lock);
    // Walks in key order, so of two volumes with the same index the one with the lower key is
    // found.
    for (const auto& [key, volume] : m_volumes) {
        if (volume->index == index)
            return volume;
    }
    return nullptr;
}

void ZxpFdeVolumeTable::clear(const std::function<void(ZxpFdeVolume&)>& onRemove)
{
    std::map<std::int64_t, std::shared_ptr<ZxpFdeVolume>> taken;
    {
        std::lock_guard lock(m_lock);
        // Emptying the map by a swap lets onRemove run without the lock, so it may call back into
        // this table. It still sees the volume's disk pointer, which is cleared after it returns.
        taken.swap(m_volumes);
    }
    for (auto& [key, volume] : taken) {
        if (onRemove)
            onRemove(*volume);
        volume->disk = nullptr;
    }
}

std::size_t ZxpFdeVolumeTable::removeIf(const std::function<bool(const ZxpFdeVolume&)>& which)
{
    std::vector<std::shared_ptr<ZxpFdeVolume>> taken;
    {
        std::lock_guard lock(m_lock);
        for (auto it = m_volumes.begin(); it != m_volumes.end();) {
            // The predicate runs with the lock held and must not call this table, whose mutex is
            // not recursive.
            if (which(*it->second)) {
                taken.push_back(std::move(it->second));
                it = m_volumes.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A request may still hold a volume it found; it keeps its record, only without a disk.
    for (const auto& volume : taken)
        volume->disk = nullptr;
    return taken.size();
}

std::size_t ZxpFdeVolumeTable::size() const
{
    std::lock_guard lock(m_lock);
    return m_volumes.size();
}

NTSTATUS RegisterVolume(ZxpFdeDisk& disk, std::shared_ptr<ZxpFdeVolume> volume)
{
    if (!volume)
        return STATUS_INVALID_PARAMETER;
    ZxpFdeVolume& record = *volume;
    // Set before the insert, because another thread can find the volume as soon as it is in the
    // table.
    record.disk = &disk;
    if (!disk.volumes.insert(std::move(volume))) {
        record.disk = nullptr;
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (disk.partitionNumber == 0)
        RefreshDriveLayout(disk);
    // A volume with byte 0 leaves the question open for the next one; once a nonzero byte is
    // stored, later volumes no longer change it.
    if (disk.bootDisk.load() == 0)
        disk.bootDisk = record.systemVolume;
    return STATUS_SUCCESS;
}

std::shared_ptr<ZxpFdeVolume> FirstVolume(const ZxpFdeDisk& disk)
{
    return disk.volumes.first();
}

std::shared_ptr<ZxpFdeVolume> VolumeByIndex(const ZxpFdeDisk& disk, std::uint8_t index)
{
    return disk.volumes.byIndex(index);
}

void ClearVolumes(ZxpFdeDisk& disk, const std::function<void(ZxpFdeVolume&)>& onRemove)
{
    disk.volumes.clear(onRemove);
}

} // namespace zxp::fde
