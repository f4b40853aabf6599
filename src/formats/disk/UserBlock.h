#pragma once
// The pre-boot user block ("ZXUB"): 512 bytes, little-endian; bytes 112..495 are encrypted, the rest is
// clear. The driver keeps the users file; the pre-boot manager and its tools read it.
#include <cstddef>
#include <cstdint>

namespace zxp::disk::userblock {
inline constexpr std::size_t kSize = 512;
inline constexpr std::uint32_t kMagic = 0x4255585A; // "ZXUB"
inline constexpr std::size_t kBlockSizeField = 4;   // 16-bit, 512
inline constexpr std::size_t kBlockId = 6;          // 32-bit; 1 marks the administrator that replaced the machine one
inline constexpr std::size_t kOptionHigh = 10;
inline constexpr std::size_t kOptionLow = 11;
inline constexpr std::size_t kVersionMajor = 12; // 2; 1 in blocks of the older format
inline constexpr std::size_t kVersionMinor = 13;
inline constexpr std::size_t kLegacyOptions = 14; // 16-bit; 0 in format 2
inline constexpr std::size_t kIterations = 16;    // 16-bit: (word & 0xFFF) + 1500 rounds with flag 0x10
inline constexpr std::size_t kRewriteMarker = 18;
inline constexpr std::size_t kName = 19; // 20 bytes, zero padded; byte 39 is 0
inline constexpr std::size_t kNameLength = 20;
inline constexpr std::size_t kZero40 = 40;
inline constexpr std::size_t kType = 44; // 32-bit
inline constexpr std::size_t kSalt = 48; // 16 bytes
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kRandom = 64; // 32 bytes; the first 16 are the initialisation vector
inline constexpr std::size_t kRandomLength = 32;
inline constexpr std::size_t kIdentity = 96; // 16 bytes
inline constexpr std::size_t kIdentityLength = 16;
inline constexpr std::size_t kEncryptedBegin = 112;
inline constexpr std::size_t kEncryptedEnd = 496;
inline constexpr std::size_t kCheckValue = 112; // 32-bit, 0x65AB7631 once decrypted
inline constexpr std::uint32_t kCheckValueWord = 0x65AB7631;
inline constexpr std::size_t kDiskKey = 116; // 32 bytes
inline constexpr std::size_t kDiskKeyLength = 32;
inline constexpr std::size_t kPolicy = 148; // 32-bit
inline constexpr std::size_t kUsesLeft = 152;
inline constexpr std::size_t kFailureLimit = 153;
inline constexpr std::size_t kConfiguredFailureLimit = 154;
inline constexpr std::size_t kConfiguredUses = 155;
inline constexpr std::size_t kConfiguredPolicy = 156; // 32-bit
inline constexpr std::size_t kSsoData = 160;          // 256 bytes
inline constexpr std::size_t kSsoDataLength = 256;
inline constexpr std::size_t kCompanionSlot = 496; // 255: none
inline constexpr std::size_t kChangeCounter = 502;
inline constexpr std::size_t kFlags = 503; // 32-bit
inline constexpr std::size_t kFailuresLeft = 507;
inline constexpr std::size_t kCheckWord = 508;

inline constexpr std::uint32_t kFlagLimitedUses = 0x01;
inline constexpr std::uint32_t kFlagLocked = 0x02;
inline constexpr std::uint32_t kFlagPbkdf2 = 0x10;
inline constexpr std::uint32_t kFlagCountFailures = 0x20;
inline constexpr std::uint32_t kFlagWritten = 0x40;
inline constexpr std::uint32_t kFlagCurrentFormat = 0x80;

inline constexpr std::uint32_t kTypeOrdinary = 0;
inline constexpr std::uint32_t kTypeCompanion = 1;
inline constexpr std::uint32_t kTypeMachineLogon = 2;
inline constexpr std::uint32_t kTypeSingleSignOn = 4;
inline constexpr std::uint32_t kTypeMachineAdmin = 7;
inline constexpr std::uint32_t kHighestType = 9;

inline constexpr std::uint8_t kNoCompanion = 255;
inline constexpr std::uint8_t kUnlimited = 255; // uses and failure counts that are not counted
inline constexpr std::uint32_t kBaseIterations = 1500;
inline constexpr std::uint16_t kMachineAdminIterationWord = 1234;
inline constexpr std::size_t kDigestLength = 20;
} // namespace zxp::disk::userblock
