#pragma once
// The 1024-byte hand-over block that the pre-boot manager leaves in conventional memory for the
// driver: its fields, flags and fill pattern, read by the driver's scan and written by the pre-boot
// manager, so both sides take them from here.
#include <cstddef>
#include <cstdint>

namespace zxp::disk::handover {

inline constexpr std::size_t kBlockSize = 1024;
inline constexpr std::uint32_t kMagic = 0x5848585A; // "ZXHX"
inline constexpr std::size_t kFlags = 4;
inline constexpr std::size_t kPasswordDigest = 8; // 20 bytes
inline constexpr std::size_t kChecksum = 48;
inline constexpr std::size_t kByte414 = 414;
inline constexpr std::size_t kKeyMaterial = 418; // 32 bytes of the user block that opened the disk
inline constexpr std::size_t kKeyMaterialSize = 32;
inline constexpr std::size_t kSingleSignOnText = 450;
inline constexpr std::size_t kSingleSignOnTextSize = 494;
inline constexpr std::size_t kKeyAreaMagic = 944; // "ZXHK"
inline constexpr std::uint32_t kKeyAreaMagicValue = 0x4B48585A;
inline constexpr std::size_t kLoginFlags = 951;
inline constexpr std::size_t kRecoverySlot = 955;
inline constexpr std::size_t kUsesLeft = 959;
inline constexpr std::size_t kDiskKey = 975; // 32 bytes: data key, then tweak key
inline constexpr std::size_t kDiskKeySize = 32;
inline constexpr std::size_t kUserSlot = 1013;
// Until a login succeeds the disk key's bytes hold this value.
inline constexpr std::uint8_t kDiskKeyFiller = 0x6B;

inline constexpr std::uint32_t kFlagSingleSignOn = 0x01;
inline constexpr std::uint32_t kFlagSingleSignOnVoid = 0x04;
inline constexpr std::uint32_t kFlagSafeStart = 0x08;
inline constexpr std::uint32_t kFlagDigestPresent = 0x20;
inline constexpr std::uint32_t kFlagKeepHandedKey = 0x80;
inline constexpr std::uint32_t kFlagAlwaysSet = 0x200;
inline constexpr std::uint32_t kFlagPasswordAsText = 0x400;

inline constexpr std::uint32_t kLoginRecoveryPending = 0x01;
inline constexpr std::uint32_t kLoginAdministrator = 0x02;
inline constexpr std::uint32_t kLoginAutomaticStart = 0x04;
inline constexpr std::uint32_t kLoginRecovery = 0x10;
inline constexpr std::uint32_t kLoginMachineSecret = 0x40;

} // namespace zxp::disk::handover
