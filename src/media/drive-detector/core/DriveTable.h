#pragma once
// The detector's drives: one entry per letter A..Z, what the drive is (volume, device, bus,
// vendor and product, exclusion match) and its encryption state. The table is shared by the
// window thread and the worker, so every entry is read as a copy and changed under the table's
// lock; the busy count is atomic.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/folderfilter/FilterProtocol.h"
#include "media/vdisk/zxpvdapi.h"

namespace zxp::rdd {

inline constexpr std::size_t kDriveCount = 26;

namespace drivetype {
inline constexpr std::uint32_t Removable = 2;
inline constexpr std::uint32_t Fixed = 3;
inline constexpr std::uint32_t CdRom = 5;
} // namespace drivetype
namespace devicetype {
inline constexpr std::uint32_t CdRom = 2;
inline constexpr std::uint32_t Dvd = 0x33;
inline constexpr std::uint32_t Disk = 7;
} // namespace devicetype
namespace bus {
inline constexpr std::uint32_t Unknown = 0;
inline constexpr std::uint32_t Ieee1394 = 4;
inline constexpr std::uint32_t Usb = 7;
inline constexpr std::uint32_t Sata = 11;
inline constexpr std::uint32_t Sd = 12;
inline constexpr std::uint32_t Mmc = 13;
} // namespace bus

enum class DriveKind : std::uint32_t
{
    None = 0,
    FileMode = 1,
    FullDiskConverting = 2,
    FullDiskEncrypted = 3,
    FullDiskPaused = 4,
    // The service reported the conversion as failed.
    Interrupted = 5,
    Container = 6,
    Unrecognised = 255,
};

namespace keystate {
inline constexpr std::uint32_t LookedUp = 1;
inline constexpr std::uint32_t KeyAvailable = 2;
inline constexpr std::uint32_t HasRoamPassword = 4;
inline constexpr std::uint32_t RoamPasswordDisabled = 8;
} // namespace keystate

struct DriveEntry
{
    char letter = 0;
    bool busy = false;
    bool unavailable = false;
    bool present = false;
    bool changed = false;
    bool candidate = false;
    bool hasLabel = false;
    bool requestedByUser = false;
    bool arrivalDeferred = false;
    bool loginRequested = false;
    bool unlockedByPassword = false;
    bool rootWritable = true;
    std::uint32_t state = 0;
    DriveKind kind = DriveKind::None;
    bool decrypting = false;
    std::uint32_t keyState = 0;
    bool excluded = false;
    std::uint32_t deviceType = 0;
    std::uint32_t busType = 0;
    std::uint32_t driveType = 0;
    std::uint32_t pendingEvent = 0;
    std::int64_t diskNumber = -1;
    std::u16string label;
    std::u16string fileSystem;
    std::u16string vendor;
    std::u16string product;
    std::u16string capacityText;
    std::uint32_t serial = 0;
    std::uint64_t capacity = 0;
    bool deviceKnown = false;
    std::u16string deviceInstance;
    std::u16string driverKey;
    std::vector<std::u16string> parentHardwareIds;
    folderfilter::DriveBlock block{};
    // The container record goes to the virtual-disk library whole; whether the detector mounted
    // it is kept apart, since the record is zeroed before every query.
    std::u16string containerPath;
    VirtualDiskInfo containerInfo{};
    bool containerMounted = false;
    std::u16string containerMountPoint;
    // Conversion progress of a full-disk drive.
    std::uint64_t progressTotal = 0;
    std::uint64_t progressDone = 0;
    std::u16string speedText;
    // What a failing poll returned in place of position and total.
    std::uint64_t pollStatus = 0;
    std::uint64_t pollDetail = 0;
    std::uint32_t passwordAttempts = 0;

    std::u16string shortName() const { return {static_cast<char16_t>(letter), u':'}; }
    std::u16string rootPath() const { return {static_cast<char16_t>(letter), u':', u'\\'}; }
    bool isOptical() const { return driveType == drivetype::CdRom; }
    bool isFullDisk() const
    {
        return kind == DriveKind::FullDiskConverting || kind == DriveKind::FullDiskEncrypted ||
               kind == DriveKind::FullDiskPaused;
    }
};

// State back to "nothing known" after the drive left.
void ResetDriveEntry(DriveEntry& entry);

class DriveTable
{
public:
    DriveTable();

    DriveEntry snapshot(char letter) const;
    std::vector<DriveEntry> snapshots() const;
    // Changes one entry under the lock; `change` must not call back into the table.
    void update(char letter, const std::function<void(DriveEntry&)>& change);
    void replace(const DriveEntry& entry);

    // Marks the drive busy; false when it already was (one job per drive at a time).
    bool claim(char letter);
    void release(char letter);
    int busyCount() const { return m_busy.load(); }

private:
    static std::size_t index(char letter);

    mutable std::mutex m_lock;
    std::array<DriveEntry, kDriveCount> m_entries;
    std::atomic<int> m_busy{0};
};

// The fixed bus table.
struct BusRow
{
    std::uint32_t bus;
    bool fixedDisksCount;
    bool fullDiskAllowed;
    const char16_t* name;
};
const BusRow* findBusRow(std::uint32_t busType);
std::u16string GetBusTypeName(std::uint32_t busType);
bool IsCandidate(std::uint32_t driveType, std::uint32_t busType);
bool IsFullDiskAllowed(std::uint32_t driveType, std::uint32_t busType);

// "1023 Bytes", "1.50 KB", "7.45 GB", "12.3 MB": at most four characters of number.
std::u16string FormatCapacity(std::uint64_t bytes);

} // namespace zxp::rdd
