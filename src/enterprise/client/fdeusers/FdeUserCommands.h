#pragma once
// The server's commands on a managed workstation's pre-boot users and on what it issued to the
// workstation: add, rename, change the administrator's password, delete, force a password change,
// recover, modify, remove all accounts; revoke the key-file or the system data block; check a
// recovery string; hand a workstation encrypted without the server over to it; set the updater's
// machine policy. The handlers join the checks' command table; what they ask of the service goes
// through FdeUserCalls, so tests answer for the service.
#include "clients/service/FdeRecords.h"
#include "clients/service/ServiceProtocol.h"
#include "enterprise/client/fde/FdeCommands.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::enterprise {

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
    using Digest = std::span<const std::uint8_t, 32>;
    // Pre-boot users changed under the administrator's digest.
    std::function<std::uint32_t(const std::u16string& user, Digest userDigest, const std::u16string& adminName,
                                Digest adminDigest, std::uint32_t uses, std::uint32_t rights, std::uint32_t retries,
                                std::uint32_t reserved)>
        addUserDirect;
    std::function<std::uint32_t(const service::FdeUserRecord& record)> addUserWithRecovery;
    std::function<std::uint32_t(const std::u16string& user, const std::u16string& newName,
                                const std::u16string& adminName, Digest adminDigest)>
        renameUserDirect;
    std::function<std::uint32_t(const std::u16string& adminName, Digest adminDigest, Digest newDigest)>
        changePasswordDirect;
    std::function<std::uint32_t(const std::u16string& user, const std::u16string& adminName, Digest adminDigest)>
        removeUserDirect;
    std::function<std::uint32_t(std::uint32_t userIndex, Digest adminDigest)> forcePasswordChange;
    // The request of services/service/UserModify.h; on success the digest in force comes back at 44.
    std::function<std::uint32_t(std::span<std::uint8_t, service::kUserModifyRequestSize> request)> adminModifyUser;
    // The last pre-boot login's record (64 bytes; the recovery count at 60).
    std::function<std::uint32_t(std::array<std::uint8_t, 64>& info)> recoveryInfo;
    // The user whose companion has that identity (GUID text) recovered: new password and companion.
    std::function<std::uint32_t(const std::u16string& recoveryGuid, std::uint32_t recoveryUses, std::uint32_t retries,
                                std::uint32_t rights, Digest recoveryDigest, Digest newDigest)>
        adminUpdateRecoveryUser;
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
    // One of the updater's REG_DWORD values under the machine's Software\Zentrox\Client\Policy,
    // through the service, which takes only what the named install-data command says.
    std::function<std::uint32_t(std::u16string_view name, std::uint32_t value)> writePolicy;
    // The user's own HKCU Software\Zentrox\Client UpdaterPostpone removed.
    std::function<void()> clearUpdaterPostpone;
};

// The service's and the system's calls.
FdeUserCalls SystemFdeUserCalls();

// Replaces the table's placeholders for these commands with their handlers. The dialogs and the
// calls the full-disk commands share come from `context`, which must outlive the table.
void AddFdeUserCommands(CommandTable& table, FdeContext& context, FdeUserCalls calls);

// The handlers, for tests and the fuzz target.
std::uint32_t CommandAddFdeUser(CommandCall& call, FdeContext& context, const FdeUserCalls& fde);
std::uint32_t CommandRenameFdeUser(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandChangeAdminPassword(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandDeleteUser(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandForceFdePasswordChange(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandUpdateRecovery(CommandCall& call, const FdeUserCalls& fde);
std::uint32_t CommandDisableFdeLogins(CommandCall& call);
std::uint32_t CommandModifyFdeUser(CommandCall& call, FdeContext& context, const FdeUserCalls& fde);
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
