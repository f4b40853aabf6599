#pragma once
// The request that starts a disk's encryption and, on a machine that has none yet, first makes the
// key material, the default pre-boot user, the pre-boot file system and the loader on the boot disk.
//
// Nothing is left half-installed: when a step after the loader placement fails, the original MBR goes
// back into sector 0 of every disk this request gave the loader boot sector, the loader files placed
// by it are removed, and the driver's key and user list are as they were before. The disks boot as
// they did before the request.
#include <cstdint>

#include "disk/driver/RequestRecord.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// Record fields (byte offsets).
namespace setuprecord {
inline constexpr std::size_t kFlags = 520;
inline constexpr std::size_t kLayout = 524;
inline constexpr std::size_t kUserName = 528;       // 20 bytes
inline constexpr std::size_t kPasswordDigest = 548; // 20 bytes, SHA-1 of the password
inline constexpr std::size_t kFailureLimit = 580;
inline constexpr std::size_t kPartitionMask = 675;
inline constexpr std::size_t kLoaderPath = 679; // zero-terminated wide string
inline constexpr std::size_t kLoaderPathEnd = 1212;
inline constexpr std::size_t kLoaderOptions = 1212;

inline constexpr std::uint32_t kFlagRequest200 = 0x01;
inline constexpr std::uint32_t kFlagRequest400 = 0x02; // also key-block type 6
inline constexpr std::uint32_t kFlagMoreUsers = 0x04;
inline constexpr std::uint32_t kFlagGptRefused = 0x20;
} // namespace setuprecord

// Layouts 0 and 1; 5 to 7 go to the GPT form; others answer 0xC0010014.
std::uint32_t InitialiseFde(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t InitialiseFde_GPT(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
