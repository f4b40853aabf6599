#pragma once
// A key bound to the physical drive a key block sits on: the block copied to another stick does not
// open there. The media writers (drive detector, optical writer) compute it through the same
// function, so what one writes the reader opens.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/SecureBuffer.h"

namespace zxp::roam {

inline constexpr std::size_t kDeviceKeySize = 32;
inline constexpr std::size_t kDeviceKeyDigestSize = 20;

struct DeviceIdentity
{
    std::string vendor;  // as the device gives it, trailing blanks kept; empty when it gives none
    std::string product; // likewise
    std::uint32_t serial = 0;
    std::uint64_t totalSize = 0;
};

class DeviceIdentitySource
{
public:
    virtual ~DeviceIdentitySource() = default;
    [[nodiscard]] virtual bool GetDeviceIdentity(const std::string& rootPath, DeviceIdentity& identity) = 0;
};

// The drive under rootPath's mount: vendor and model from sysfs, the FAT volume id that udev
// publishes under /dev/disk/by-uuid ("ABCD-1234" → 0xABCD1234), and the size statvfs counts.
class SystemDeviceIdentitySource final : public DeviceIdentitySource
{
public:
    bool GetDeviceIdentity(const std::string& rootPath, DeviceIdentity& identity) override;
};

// key = (SHA-1(vendor) xor SHA-1(product)) ‖ serial LE32 ‖ (totalSize xor mix) LE64; digest = SHA-1(key).
void DeriveDeviceKey(const DeviceIdentity& identity, std::uint64_t mix, SecureBuffer& key,
                     std::uint8_t digest[kDeviceKeyDigestSize]);

// The buffer transformed in place with the drive's key in counter mode from position 0; false, with
// the buffer unchanged, when the identity cannot be read.
[[nodiscard]] bool CryptWithDeviceKey(DeviceIdentitySource& source, const std::string& rootPath, std::uint8_t* buffer,
                                      std::size_t length, const std::uint8_t iv[16], std::uint64_t mix);
[[nodiscard]] bool CryptMediaBlockWithDeviceKey(DeviceIdentitySource& source, const std::string& rootPath,
                                                std::uint8_t block[316], const std::uint8_t iv[16],
                                                std::uint8_t digest[kDeviceKeyDigestSize], std::uint64_t mix);

// The mount that holds path (the longest mount point above it), from /proc/self/mountinfo.
struct MountInfo
{
    dev_t device = 0;
    std::string mountPoint;
    std::string type;
    std::string superOptions; // where a FAT mount keeps tz= and time_offset=
};
[[nodiscard]] bool FindMount(const std::string& path, MountInfo& mount);

// "ABCD-1234" → 0xABCD1234; a 16-digit NTFS-style id gives its low 32 bits. False for other forms.
[[nodiscard]] bool ParseVolumeSerial(const std::string& uuid, std::uint32_t& serial);

} // namespace zxp::roam
