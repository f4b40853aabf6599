#pragma once
// Reception of the hand-over block that the pre-boot manager leaves in conventional memory: the
// driver finds it, takes the disk key and the single-sign-on text, keeps a copy for its later
// queries, and wipes the block in memory so that the key does not survive there.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "disk/kernel/NtStatus.h"
#include "disk/kernel/PhysicalMemory.h"

namespace zxp::fde {

using kernel::NTSTATUS;

namespace handover {
inline constexpr std::size_t kBlockSize = 1024;
inline constexpr std::uint32_t kMagic = 0x5848585A; // "ZXHX"
inline constexpr std::size_t kFlags = 4;
inline constexpr std::size_t kPasswordDigest = 8; // 20 bytes
inline constexpr std::size_t kChecksum = 48;
inline constexpr std::size_t kByte414 = 414;
inline constexpr std::size_t kSingleSignOnText = 450;
inline constexpr std::size_t kKeyAreaMagic = 944; // "ZXHK"
inline constexpr std::size_t kLoginFlags = 951;
inline constexpr std::size_t kRecoverySlot = 955;
inline constexpr std::size_t kUsesLeft = 959;
inline constexpr std::size_t kDiskKey = 975; // 32 bytes: data key, then tweak key
inline constexpr std::size_t kDiskKeySize = 32;
inline constexpr std::size_t kUserSlot = 1013;

inline constexpr std::uint32_t kFlagSingleSignOn = 0x01;
inline constexpr std::uint32_t kFlagSingleSignOnVoid = 0x04;
inline constexpr std::uint32_t kFlagSafeStart = 0x08;
inline constexpr std::uint32_t kFlagDigestPresent = 0x20;
inline constexpr std::uint32_t kFlagKeepHandedKey = 0x80;
inline constexpr std::uint32_t kFlagAlwaysSet = 0x200;
inline constexpr std::uint32_t kFlagPasswordAsText = 0x400;

// Where the scan looks: pages from 0xA0000 down to 0x1000, magic at 16-byte steps.
inline constexpr std::uint64_t kScanTop = 0xA0000;
inline constexpr std::uint64_t kScanBottom = 0x1000;
inline constexpr std::uint64_t kPageSize = 4096;
} // namespace handover

// Where the block's secrets go.
struct HandoverTargets
{
    std::uint8_t* keyBuffer = nullptr; // 64 bytes; the disk key goes into the first 32
    bool* keyHandedOver = nullptr;
    // Takes the single-sign-on text with its terminator; false when it could not be kept.
    std::function<bool(const char* text, std::size_t lengthWithTerminator)> storeSingleSignOn;
};

// 0 when a block was found and taken (and `copyOut`, when given, holds the kept copy);
// STATUS_OBJECT_NAME_NOT_FOUND when there is none; STATUS_INSUFFICIENT_RESOURCES when the block
// cannot be mapped. With option bit 0x200 nothing is mapped and the answer is 0.
NTSTATUS ScanHandoverBlock(kernel::PhysicalMemory& memory, std::uint32_t driverOptions, std::uint8_t* copyOut,
                           const HandoverTargets& targets);

} // namespace zxp::fde
