#pragma once
// The server's commands on a managed workstation's pre-boot users and on what it issued to the
// workstation: add, rename, change the administrator's password, delete, force a password change,
// recover, modify, remove all accounts; revoke the key-file or the system data block; check a
// recovery string; hand a workstation encrypted without the server over to it; set the updater's
// machine policy. The handlers join the checks' command table; what they ask of the service goes
// through FdeUserCalls, so tests answer for the service.
#include "enterprise/client/checks/CommandTable.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::enterprise {

inline constexpr std::uint32_t kFdeNotInUse = 0xC001001D;
inline constexpr std::uint32_t kFdeAnswersInUse = 0xC00C0001;
inline constexpr std::uint32_t kNothingToDo = 0xBAADC0DE;
inline constexpr std::uint32_t kDialogOrRevokeFailed = 0xC00B0001;
inline constexpr std::uint32_t kUserCancelled = 0xC00B0009;
inline constexpr std::uint32_t kUserNotListed = 0xC00B000B;
inline constexpr std::uint32_t kBadRecoveryPacket = 0xC00B000E;
inline constexpr std::uint32_t kTargetNotCurrent = 0x400B000F;
inline constexpr std::uint32_t kTargetedElsewhere = 0x400B0011;
inline constexpr std::uint32_t kRefusedInUse = 0xC00B0013;
inline constexpr std::uint32_t kAdoptionForAnother = 0xC00B0023;
inline constexpr std::uint32_t kLoaderTooOld = 0xC00B0024;
inline constexpr std::uint32_t kSsoNeedsDomain = 0xC00B0031;
inline constexpr std::uint32_t kSsoPasswordViaDomain = 0xC00B0032;
inline constexpr std::uint32_t kNotOnThisWorkstation = 0xC00B0038;
inline constexpr std::uint32_t kAutoLoginUnavailable = 0xC00B0040;
inline constexpr std::uint32_t kAutoLoginDirect = 0xC00B0041;
inline constexpr std::uint32_t kTargetZero = 0xC00B0043;
inline constexpr std::uint32_t kSettingsPostponed = 0xC00BF001;
inline constexpr std::uint32_t kDeleteAccountsFailed = 0xC0010001;

// The lowest boot loader (major << 8 | minor) that takes an adoption: 0.96.
inline constexpr std::uint16_t kAdoptionLoaderVersion = 96;
inline constexpr std::size_t kAdoptionBatch = 32;
inline constexpr std::size_t kAdoptionHead = 56;
inline constexpr std::size_t kAdoptionRecord = 36;
inline constexpr std::size_t kInstallDataSize = 29;
inline constexpr std::size_t kRecoveryPacketSize = 36;

// What the handlers ask of the service and the system beyond the checks' own calls. Digests are
// 32-byte fields; names printable ASCII of at most 20 bytes.
struct FdeUserCalls
{
    // Wipes the full-disk system data block.
    std::function<std::uint32_t()> resetSystemData;
    // The companion of the user in `slot`: its identity.
    std::function<std::uint32_t(std::uint32_t slot, std::array<std::uint8_t, 16>& guid)> userRecoveryGuid;
    // The installed boot loader's version, major << 8 | minor.
    std::function<std::uint32_t(std::uint16_t& version)> bootLoaderVersion;
    // One batch of at most 32 records of 36 bytes, with the adoption data.
    std::function<std::uint32_t(std::span<const std::uint8_t, 32> data, std::uint32_t count,
                                std::span<const std::uint8_t> records)>
        adoptWorkstation;
    // A REG_DWORD under the machine's Software\Zentrox\Client\Policy, through the service.
    std::function<std::uint32_t(std::u16string_view name, std::uint32_t value)> writePolicy;
    // The user's own HKCU Software\Zentrox\Client UpdaterPostpone removed.
    std::function<void()> clearUpdaterPostpone;
};

// The service's and the system's calls.
FdeUserCalls SystemFdeUserCalls();

// Replaces the table's placeholders for these commands with their handlers.
void AddFdeUserCommands(CommandTable& table, FdeUserCalls calls);

// The handlers, for tests and the fuzz target.
std::uint32_t CommandRevoke(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandUpdateRecoveryStrings(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandAdoptWorkstation(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandSetInstallData(CommandCall& call, const FdeUserCalls& fde);

// A recovery string turned into its 36-byte packet: hyphens and spaces dropped, the rest base32.
// False when it does not decode to exactly 36 bytes.
bool DecodeRecoveryString(std::string_view text, std::array<std::uint8_t, kRecoveryPacketSize>& packet);
// The packet's check value: the protocol CRC over its first 32 bytes and 55 55 55 55.
std::uint32_t RecoveryPacketCheck(std::span<const std::uint8_t, kRecoveryPacketSize> packet);

} // namespace zxp::enterprise
