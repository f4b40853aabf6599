#pragma once
// The report's sections, each adding its members below the node it is given. Only the USB list
// and the pre-boot user list answer a code; every other source that fails only leaves its members
// out.
#include "enterprise/sysinfo/DiskModel.h"
#include "enterprise/sysinfo/SystemSources.h"

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::sysinfo {

// OsInformation without its keyboards.
void addOsInformation(const SystemSources& src, Json::Value& os);
// OsInformation.Keyboards.
void addKeyboardLayouts(const SystemSources& src, Json::Value& os);
// Hardware.SMBIOS.
void addSmbiosInformation(const SystemSources& src, Json::Value& hardware);
// SystemInformation.USB: kDeviceListFailed when the device folder exists but cannot be listed.
std::uint32_t addUsbDevices(const SystemSources& src, Json::Value& usb);

// ZXPInformation's product members.
void addProductInformation(const SystemSources& src, std::uint32_t sections, Json::Value& zxp);
// ZXPInformation.ESInformation.
void addEsInformation(Json::Value& zxp);
// ZXPInformation.ActiveToken.
void addActiveToken(const SystemSources& src, Json::Value& token);
// ZXPInformation.FDE.UserData: kFdeNotActive, or the list's failure, and nothing written.
std::uint32_t addFdeUsers(const SystemSources& src, Json::Value& userData);
// Hardware.EBDA.
void addEbda(const SystemSources& src, Json::Value& hardware);

// Full-disk encryption counts as active when the driver host protects a partition; a host that
// does not answer counts as not active.
bool isFdeActive(const SystemSources& src);

// ZXPInformation.FDE by item: 0x1 loader version, 0x2 security block, 0x4 users, 0x8 password
// change counters; the pre-boot keyboards always.
void addFdeInformation(const SystemSources& src, std::uint32_t itemMask, Json::Value& fde);
// SystemInformation.Compatibility, with the RAID and dynamic-disk hints from the disk model.
void addCompatibility(const SystemSources& src, const DiskModel& disks, Json::Value& root);
// The DMI product name names one of the Surface models the pre-boot screen treats apart.
bool isSurfaceDevice(const SystemSources& src);
// SystemInformation.DiskInformation; nothing when the model holds no disk.
void addDiskInformation(const SystemSources& src, const DiskModel& model, Json::Value& root);
inline constexpr std::size_t kStatusBlockBytes = 512;
// The share of a conversion done (of what is left, when decrypting), in whole percent 0..100.
std::int64_t percentOf(std::uint64_t start, std::uint64_t current, std::uint64_t total, bool decrypting);
// Each partition's EncInfo from the disk's status block (MBR "ZXSB", GPT "ZXGS"), into the
// partition's own element of `partitions`; a partition the block has no entry for gets none.
void addPartitionEncInfo(std::span<const std::uint8_t, kStatusBlockBytes> block, const ModelDisk& disk, bool decrypting,
                         Json::Value& partitions);

// Windows' processor-architecture number for uname's machine name.
std::uint32_t architectureNumber(std::string_view machine);
// The first three numbers of a kernel release ("6.1.0-13-amd64" → 6, 1, 0); missing ones are 0.
void kernelNumbers(std::string_view release, std::uint32_t out[3]);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of 16 GUID bytes in their stored order.
std::string guidText(const std::uint8_t* guid);
// UTF-16 registry text as UTF-8; nullopt when it is not valid UTF-16.
std::optional<std::string> utf8Of(std::u16string_view text);

} // namespace zxp::sysinfo
