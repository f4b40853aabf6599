#pragma once
// Which drives the machine has and what they are. The facts of a drive come from a
// `DriveInfoSource` (udisks on a desktop, a scripted source in tests); identification turns them
// into the drive's entry, and classification decides its state through `DriveSeams`, the
// filter, service and key calls it needs, replaceable in tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/drive-detector/core/DriveState.h"
#include "media/drive-detector/core/DriveTable.h"
#include "platform/SecureBuffer.h"

namespace zxp::rdd {

struct DriveFacts
{
    // A volume of a disk or optical device (not a network share or a folder mounted elsewhere).
    bool ofInterest = true;
    std::uint32_t driveType = drivetype::Removable;
    bool volumeReadable = true;
    std::u16string label;
    std::u16string fileSystem; // as Windows names it: "FAT", "FAT32", "NTFS", "exFAT"
    std::uint32_t serial = 0;
    std::optional<std::uint64_t> capacity;
    bool deviceReadable = true;
    std::uint32_t deviceType = devicetype::Disk;
    std::uint32_t busType = bus::Unknown;
    std::uint32_t diskNumber = 0;
    std::u16string vendor, product;
    std::u16string deviceInstance, driverKey;
    std::vector<std::u16string> parentHardwareIds;
    bool foreignSibling = false;
    bool installPending = false;
    std::filesystem::path root; // where the volume is mounted
};

class DriveInfoSource
{
public:
    virtual ~DriveInfoSource() = default;
    // Bit i: letter 'A' + i is in use.
    virtual std::uint32_t presentLetters() = 0;
    virtual std::optional<DriveFacts> facts(char letter) = 0;
};

// Drives as a test scripts them; safe to change from one thread while another reads.
class ScriptedDriveSource : public DriveInfoSource
{
public:
    void set(char letter, DriveFacts facts);
    void remove(char letter);
    std::uint32_t presentLetters() override;
    std::optional<DriveFacts> facts(char letter) override;

private:
    std::mutex m_lock;
    std::map<char, DriveFacts> m_drives;
};

// 0, 0xC02B0015 (volume unreadable) or 0xC02B0018 (not a drive of interest).
std::uint32_t IdentifyVolume(DriveEntry& entry, const DriveFacts& facts);
// 0 or 0xC02B0009 (the device cannot be described).
std::uint32_t IdentifyDevice(DriveEntry& entry, const DriveFacts& facts);
// Sets `excluded` from the administrator's list (nothing: none excluded).
void MatchExclusions(DriveEntry& entry, const std::optional<std::u16string>& list);

struct DriveSeams
{
    std::function<ServiceAnswer(std::uint32_t disk)> queryRemovableDisk;
    std::function<std::uint32_t(std::uint32_t disk)> reauthRemovable;
    std::function<std::uint32_t(char letter, std::uint32_t disk, folderfilter::DriveBlock& block)> readBlock;
    std::function<std::uint32_t(char letter, std::uint32_t disk, const folderfilter::DriveBlock& block)> writeBlock;
    std::function<std::uint32_t(std::uint32_t disk, bool on)> setDiskAccessOverride;
    std::function<std::uint32_t(char letter, std::uint32_t disk, bool excluded)> setDriveExcluded;
    std::function<void(std::u16string_view driverKey, bool excluded)> setOpticalDriveExcluded;
    // The virtual-disk library's description of the drive's container into its record.
    std::function<std::uint32_t(DriveEntry& entry)> queryContainer;
    std::function<std::uint32_t(DriveEntry& entry)> mountContainer;
    // The same mount opened with the portable reader's password (its 20-byte digest): how a
    // container drive is unlocked by password. 0 or 0x40240013 (mounted read only) mount it.
    std::function<std::uint32_t(DriveEntry& entry, std::span<const std::uint8_t, 20> digest)>
        mountContainerWithPassword;
    // The drive's portable-reader password at the filter: its limit and attempts left, and the
    // unlock with the password's digest (0 unlocks; 0xC02B1004 or 0xC02B1006 for a wrong one).
    std::function<std::uint32_t(char letter, bool readerInSubfolder, std::uint8_t& limit, std::uint8_t& left)>
        roamPasswordState;
    std::function<std::uint32_t(char letter, bool readerInSubfolder, std::span<const std::uint8_t, 20> digest)>
        unlockWithRoamPassword;
    // The digest a typed password is known by; none: the crypto core's.
    std::function<std::uint32_t(std::string_view utf8, SecureBuffer& digest20)> passwordDigest;
    // 0 (key at hand), 0xC02B0016, 0xC02B002A or 0xC02B0008; may set the entry's key state.
    std::function<std::uint32_t(DriveEntry& entry)> lookUpDriveKey;
    std::function<bool(const std::filesystem::path& root, bool& granted)> hasWriteAccess;
    std::function<std::optional<std::u16string>()> exclusionList;
};
DriveSeams defaultDriveSeams();

// Decides the drive's state, kind and direction (changed set when the state moved) and does what
// the state calls for at the filter: raw access granted for what the detector must read, withdrawn
// again after a plain volume was looked at, and the exclusion marks.
std::uint32_t ClassifyDrive(DriveEntry& entry, DriveSeams& seams, DriveInfoSource& source, std::uint32_t policyWord);

// Marks the drive's container mounted at the folder the library reported into its record.
void NoteContainerMounted(DriveEntry& entry);

// Identifies and classifies one letter afresh (start-up and arrivals); a full-disk drive that is
// at hand is handed to the service to unlock, a container drive mounted.
void RefreshDrive(DriveTable& table, char letter, DriveInfoSource& source, DriveSeams& seams, std::uint32_t policyWord);
void BuildDriveTable(DriveTable& table, DriveInfoSource& source, DriveSeams& seams, std::uint32_t policyWord);

// The letters whose volumes lie on one disk (from the drive-slot table's letters).
std::uint32_t GetDiskLetters(DriveInfoSource& source, std::uint32_t disk);

} // namespace zxp::rdd
