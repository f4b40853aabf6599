#pragma once
// The layout of the system data block "ZXSD" (the ZXPFS file sdatblk): the machine's identity and
// secrets, kept by the driver host and read by the pre-boot manager.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

namespace sdb {
inline constexpr std::uint32_t kMagic = 0x4453585A; // "ZXSD"
inline constexpr std::size_t kFlags = 4;
inline constexpr std::size_t kLegacyId = 12;
inline constexpr std::size_t kCreationTime = 16;
inline constexpr std::size_t kMachineLogonEnabled = 32;
inline constexpr std::size_t kMachineSecret = 33; // 20 bytes
inline constexpr std::size_t kMachineSecretSize = 20;
inline constexpr std::size_t kMachineLogonCount = 53;
inline constexpr std::size_t kVersionMajor = 54;
inline constexpr std::size_t kVersionMinor = 55;
inline constexpr std::size_t kNetworkAddress = 56; // 6 bytes
inline constexpr std::size_t kSystemGuid = 62;     // 16 bytes
inline constexpr std::size_t kBufferSecret = 78;   // 32 bytes
inline constexpr std::size_t kBufferSecretSize = 32;
inline constexpr std::size_t kV15Zero = 110;
inline constexpr std::size_t kV15Random32 = 111;
inline constexpr std::size_t kV15Random8 = 143;
inline constexpr std::size_t kLoaderInstallTime = 369;
inline constexpr std::size_t kDeploymentCompanyId = 377; // 40 bytes
inline constexpr std::size_t kDeploymentCompanyIdSize = 40;
inline constexpr std::size_t kMachineAdminPresent = 417;
inline constexpr std::size_t kCheckWord = 508;

inline constexpr std::uint32_t kFlagCompleted = 0x01;
inline constexpr std::uint32_t kFlagBufferSecret = 0x02;
inline constexpr std::uint32_t kFlagSystemGuid = 0x04;
inline constexpr std::uint32_t kFlagDeployment = 0x08;
inline constexpr std::uint32_t kFlagVersion15 = 0x10;
inline constexpr std::uint32_t kFlagDeploymentCompanyId = 0x80;
} // namespace sdb

} // namespace zxp::disk
