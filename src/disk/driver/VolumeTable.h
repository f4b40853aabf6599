#pragma once
// The volumes found on a disk, ordered by their key: the first one is where the layout migration
// places the loader file, and a volume that is the system volume marks its disk as the boot disk.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "devices/kernel/NtStatus.h"

namespace zxp::fde {

struct ZxpFdeDisk;

// What the disk's table needs of a volume record; the volume code derives its full record from it.
struct ZxpFdeVolume
{
    virtual ~ZxpFdeVolume() = default;
    std::int64_t key = 0;
    std::uint8_t index = 0;        // the volume index byte
    std::uint8_t systemVolume = 0; // the volume holds the system
    ZxpFdeDisk* disk = nullptr;    // set when the volume is registered
    // What the volume information request answers, as the volume code learnt it.
    std::uint32_t partitionNumber = 0;
    std::uint8_t compressed = 0;
    std::uint8_t readOnly = 0;
    std::uint8_t bootIndicator = 0;
    std::uint8_t partitionType = 0; // MBR partition type; 7 carries NTFS volume data
    // Partition style (32-bit, 0 MBR), starting offset, length, number: the first 32 bytes of the
    // partition's record.
    std::array<std::uint8_t, 32> partitionRecord{};
    std::array<std::uint8_t, 96> ntfsVolumeData{};
};

class ZxpFdeVolumeTable
{
public:
    ZxpFdeVolumeTable() = default;
    ZxpFdeVolumeTable(const ZxpFdeVolumeTable&) = delete;
    ZxpFdeVolumeTable& operator=(const ZxpFdeVolumeTable&) = delete;

    // False when a volume with the same key is registered already (the new one is not taken).
    bool insert(std::shared_ptr<ZxpFdeVolume> volume);
    std::shared_ptr<ZxpFdeVolume> first() const;
    std::shared_ptr<ZxpFdeVolume> byIndex(std::uint8_t index) const;
    // Hands every volume to `onRemove` (outside the table's lock) and empties the table.
    void clear(const std::function<void(ZxpFdeVolume&)>& onRemove);
    // Takes out the volumes `which` picks; the others stay. Answers how many went.
    std::size_t removeIf(const std::function<bool(const ZxpFdeVolume&)>& which);
    std::size_t size() const;

private:
    mutable std::mutex m_lock;
    std::map<std::int64_t, std::shared_ptr<ZxpFdeVolume>> m_volumes;
};

// Registers a volume of the disk: STATUS_OBJECT_NAME_COLLISION when its key is taken; a whole-disk
// object then refreshes its layout, and a disk not yet known as the boot disk takes the volume's
// system-volume byte.
kernel::NTSTATUS RegisterVolume(ZxpFdeDisk& disk, std::shared_ptr<ZxpFdeVolume> volume);
std::shared_ptr<ZxpFdeVolume> FirstVolume(const ZxpFdeDisk& disk);
std::shared_ptr<ZxpFdeVolume> VolumeByIndex(const ZxpFdeDisk& disk, std::uint8_t index);
// Removes every volume; `onRemove` (may be empty) takes each out of the driver's own volume list.
void ClearVolumes(ZxpFdeDisk& disk, const std::function<void(ZxpFdeVolume&)>& onRemove = {});

} // namespace zxp::fde
