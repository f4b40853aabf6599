#pragma once
// The removable-media policy carried out on removable volumes: blocked ones are unmounted (and
// udev is told to keep udisks from mounting them again), read-only ones get the kernel's read-only
// switch before they are mounted and a read-only remount when they already are. The verdict is
// the one the drive detector shows (base/RemovableMediaVerdict.h). Volumes the detector marked
// excluded, and devices on the administrator's exclusion list, are left alone; only removable
// media are ever touched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/RemovableMediaVerdict.h"
#include "platform/sys/BlockDevices.h"

namespace zxp::folderfilter {

using rmpolicy::MediaVerdict;

struct PolicingSeams
{
    // Whether the device is a removable medium the policy covers; by default udev's view.
    std::function<bool(platform::DeviceNumber)> removable;
    std::function<std::optional<std::u16string>()> exclusions;
    std::function<std::uint32_t()> policyWord;
    std::function<bool(platform::DeviceNumber, bool readOnly)> setReadOnly;
    std::function<bool(const std::filesystem::path&)> remountReadOnly;
    std::function<bool(platform::DeviceNumber, const std::filesystem::path&)> unmount;
    std::filesystem::path sysRoot = "/sys";
};
PolicingSeams defaultPolicingSeams();

// Whether the device is on the exclusion list through the USB device it belongs to.
bool deviceExcluded(platform::DeviceNumber device, const PolicingSeams& seams);

// The verdict for a device that is not mounted yet: nothing but "block" can be told before its file
// system shows whether it carries a drive block, so only mode 1 gives one.
MediaVerdict unmountedVerdict(platform::DeviceNumber device, const PolicingSeams& seams);
// The udev helper's answer for a device node: "UDISKS_IGNORE=1\n" when it is to stay unmounted.
std::string udevVerdict(const std::filesystem::path& node, const PolicingSeams& seams);

// Applies the policy to the removable volumes of the mount table; each verdict once per mount.
class MediaPolice
{
public:
    explicit MediaPolice(PolicingSeams seams = defaultPolicingSeams()) : m_seams(std::move(seams)) {}

    // `markedExcluded`: disk numbers the detector marked excluded; `diskOf` gives a volume's disk
    // number from its mount point.
    void police(const std::vector<platform::MountEntry>& table, const std::set<std::uint32_t>& markedExcluded = {},
                const std::function<std::optional<std::uint32_t>(const std::filesystem::path&)>& diskOf = {});
    MediaVerdict verdictFor(platform::DeviceNumber device, const std::filesystem::path& mountPoint,
                            bool excluded) const;

private:
    PolicingSeams m_seams;
    std::map<std::string, MediaVerdict> m_done; // by mount point and device
};

} // namespace zxp::folderfilter
