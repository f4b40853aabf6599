#pragma once
// One drive letter (C to Z) of the machine's drive-slot table, on one partition of one disk.
#include <cstdint>
#include <mutex>
#include <string>

#include "clients/diskrecord/DiskDescription.h"

namespace zxp::diskmodel {

class CDiskModel;
class CPhysicalDisk;

class CVolume
{
public:
    // A scoped hold on the volume while it is opened or read.
    class CAccessLock
    {
    public:
        explicit CAccessLock(CVolume& volume) : m_hold(volume.m_lock) {}
        virtual ~CAccessLock() = default;

    private:
        std::lock_guard<std::mutex> m_hold;
    };

    CVolume(CDiskModel& model, std::uint32_t letterIndex);
    CVolume(const CVolume&) = delete;
    CVolume& operator=(const CVolume&) = delete;

    // Takes what the service found on the entry; valid when the entry lies on the disk.
    void Open(const DiskDescription& disk, const DescribedEntry& entry);

    CPhysicalDisk* disk = nullptr;
    bool valid = false;
    bool compressed = false;
    std::uint32_t serialNumber = 0;
    std::uint32_t diskNumber = 0;
    std::uint32_t letterIndex = 0;
    std::uint32_t partitionNumber = 0;
    std::u16string rootPath;   // "C:\"
    std::u16string devicePath; // "\\.\C:"
    std::int64_t startingOffset = 0;
    std::int64_t endOffset = 0;
    std::int64_t extentLength = 0;
    std::string label;
    std::string fileSystem;
    std::string volumeGuidPath; // the file system's UUID: what names the volume on this system
    std::string mountPoint;
    CDiskModel* model = nullptr;

private:
    std::mutex m_lock;
};

} // namespace zxp::diskmodel
