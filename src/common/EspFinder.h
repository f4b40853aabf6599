#pragma once
// The suite's one way to find the machine's EFI system partition: the folder where its file system
// is mounted and which partition of which disk it is. The service writes the pre-boot files there,
// the driver matches it against the disks it serves. An administrator may name the folder instead
// (a machine whose partition is not mounted where it could be found, or a test).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/BlockDevices.h"

namespace zxp::common {

// The partition type of an EFI system partition in a GUID partition table, as udev spells it.
inline constexpr std::string_view kEspTypeGuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

struct EspLocation
{
    std::filesystem::path mountPoint; // the root folder of the partition's file system
    // The partition, when the folder is the root of one; 0:0 for a named folder that is not.
    unsigned major = 0;
    unsigned minor = 0;
    unsigned diskMajor = 0; // the whole disk holding it
    unsigned diskMinor = 0;
    std::string partitionUuid;     // the partition's GUID, lower case; empty when unknown
    std::uint64_t startSector = 0; // in 512-byte units from the start of the disk
    unsigned partitionNumber = 0;  // 1 for the first entry of the table; 0 when unknown
    bool named = false;            // the folder was named, not found
};

// What the finder reads: the mount table and a block device's properties. The system's source
// asks /proc and udev; tests and image-backed callers give their own.
class EspSource
{
public:
    virtual ~EspSource() = default;
    virtual std::vector<platform::MountEntry> mounts() = 0;
    virtual std::optional<std::map<std::string, std::string>> properties(unsigned major, unsigned minor) = 0;
};

EspSource& systemEspSource();

// Every mounted EFI system partition, in mount order, each once (a partition mounted twice is
// given at its first mount point). Only mounts of a file system's root count: a bind of one of its
// subfolders is not where the pre-boot files belong.
std::vector<EspLocation> mountedEsps(EspSource& source);

// The named folder when one is given (nothing when it is not an existing folder, since writing the
// pre-boot files into a folder made by mistake would boot nothing), else the first mounted EFI
// system partition; nothing when there is none.
std::optional<EspLocation> findEsp(const std::filesystem::path& named, EspSource& source);

// Type GUIDs compare without regard to case; udev writes them in lower case, tables and users may not.
bool isEspType(std::string_view typeGuid);

} // namespace zxp::common
