#pragma once
// The request that starts a disk's encryption and, on a machine that has none yet, first makes the
// key material, the default pre-boot user, the pre-boot file system and the loader on the boot disk.
//
// Both partition table forms take the same path: checks and the status block first, then the loader
// files, keys and users, the status block, and sector 0 last of all, so a crash at any point leaves
// disks whose sector 0 leads only to complete metadata. Nothing is left half-installed either: when
// a step fails, the original MBR goes back into sector 0 of every disk this request gave the loader
// boot sector, the loader files placed by it are removed, users it added to an existing store are
// removed again, and the driver's key and user list are as they were before. The disks boot as they
// did before the request.
#include <cstdint>

#include "disk/driver/client/RequestRecord.h"
#include "disk/kernel/ControlDevice.h"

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

// With kFlagMoreUsers: a further user and its recovery companion, added as the user administration's
// paired add does.
inline constexpr std::size_t kPairName = 581;   // 20 bytes
inline constexpr std::size_t kPairDigest = 601; // 20 bytes
inline constexpr std::size_t kPairUses = 633;
inline constexpr std::size_t kPairType = 634;            // 32-bit
inline constexpr std::size_t kPairPolicy = 638;          // 32-bit
inline constexpr std::size_t kPairCompanionDigest = 642; // 20 bytes
inline constexpr std::size_t kPairFailureLimit = 674;
inline constexpr std::size_t kPairOptionHigh = 1220; // 32-bit; its low byte is taken
inline constexpr std::size_t kPairOptionLow = 1224;  // 32-bit; its low byte is taken
inline constexpr std::size_t kPairCompanionFailureLimit = 1228;
inline constexpr std::size_t kPairCompanionUses = 1229;

inline constexpr std::uint32_t kFlagRequest200 = 0x01;
inline constexpr std::uint32_t kFlagRequest400 = 0x02; // also key-block type 6
inline constexpr std::uint32_t kFlagMoreUsers = 0x04;
inline constexpr std::uint32_t kFlagGptRefused = 0x20;
} // namespace setuprecord

// Layouts 0 and 1 on MBR disks (a GPT disk answers 0xC001001F); 5 to 7 go to the GPT form; others
// answer 0xC0010014. The GPT form takes layouts 6 and 7 and builds its status block from the disk's
// primary GUID partition table.
std::uint32_t InitialiseFde(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t InitialiseFde_GPT(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
