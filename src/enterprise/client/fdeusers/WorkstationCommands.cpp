// Revoke, recovery strings, adoption and install data: the commands that act on what the server
// issued to the workstation rather than on one pre-boot user.
#include "base/ByteOrder.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/core/Base32.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zxp::enterprise {

namespace {

// Bits of the low byte of the flags word, which may be combined. 0x05, for instance, empties the
// key-file only when the serial in the parameters equals the one in use.
constexpr std::uint32_t kRevokeTargeted = 0x01;
constexpr std::uint32_t kRevokeAuthentication = 0x02;
constexpr std::uint32_t kRevokeKeyFile = 0x04;
constexpr std::uint32_t kRevokeSystemData = 0x08;

// The service's answers are negative on failure, positive ones are notes.
bool failed(std::uint32_t status)
{
    // Reading the status as signed makes the top bit the test: 0xC0010002 is negative and fails,
    // while 0 and 1 pass. A loop over several calls may therefore go on after a positive note.
    return static_cast<std::int32_t>(status) < 0;
}

// Compares sixteen GUID bytes from a payload, which the caller must have checked to be there. The
// first three fields travel little-endian, so a data1 of 0x1234ABCD arrives as CD AB 34 12, and
// the last eight bytes are compared in the order they stand.
bool sameWorkstation(const std::uint8_t* guid, const WorkstationGuid& own)
{
    return loadLe32(guid) == own.data1 && loadLe16(guid + 4) == own.data2 && loadLe16(guid + 6) == own.data3 &&
           std::memcmp(guid + 8, own.data4, sizeof own.data4) == 0;
}

// After the answer about a wiped system data block reached the server the user is offered the
// restart that makes the change take effect.
std::uint32_t revokeRebootCallback(ServerChecks& checks, const CEnterpriseProxyCallbackItem& item)
{
    // A non-zero result on the item ends the callback before any dialog, so the restart is offered
    // only when the result is zero.
    if (item.result != 0)
        return 0;
    if (checks.PopLogoffTaskDialog() == kButtonRestart)
        LogPrintf(u"Reboot : %d\n", static_cast<int>(checks.Calls().reboot()));
    return 0;
}

} // namespace

// Works through the flag bits in a fixed order, and the first branch that returns decides the
// answer. With no serial in use the command is postponed before a flag is looked at, and a low
// byte with none of the known bits falls through to kFdeNothingToDo.
std::uint32_t CommandRevoke(CommandCall& call, const FdeUserCalls& fde)
{
    // Only the low byte chooses the action, so a word such as 0x0100 counts as no flag at all.
    const std::uint32_t flags = call.flags() & 0xFF;
    const CheckCalls& calls = call.checks.Calls();
    const std::uint32_t current = calls.currentSerial();
    if (current == 0) {
        LogPrintf(u"No software token is in use\n");
        return kPostponed;
    }
    // This branch returns on every path, so it wins over the plain key-file branch below: 0x0C
    // resets the system data block and empties the key-file once, here.
    if ((flags & kRevokeSystemData) != 0) {
        if (calls.checkUninstallConditions() == kFdeInUseAnswer) {
            LogPrintf(u"FDE In use.  Cant revoke system data block\n");
            return kFdeRefused;
        }
        LogPrintf(u"Revoke : System Data Block\n");
        // The key-file goes first, and a failure here leaves the system data block untouched. In
        // the other order a failed clear would leave a reset block beside a key-file that is still
        // in place.
        if (calls.clearKeyFile() != 0) {
            LogPrintf(u"Failed to revoke keyfile.");
            return kFdeDialogFailed;
        }
        // The emptied key-file is not brought back; the server hears that the block is still there.
        if (const std::uint32_t reset = fde.resetSystemData(); reset != 0) {
            LogPrintf(u"Failed to revoke system data block : %08lX\n", static_cast<unsigned long>(reset));
            return reset;
        }
        // Reached only after both steps succeeded, so a refused or failed revoke does not block
        // the checks that follow.
        call.checks.BlockFurtherChecks();
        LogPrintf(u"Setting ES_COMMAND_REVOKE_SYSTEMDATABLOCK post-op callback");
        // The callback runs after this handler has returned, so it captures the ServerChecks
        // object and not the call, whose lifetime it must not depend on.
        ServerChecks& checks = call.checks;
        call.postProcess = [&checks](CEnterpriseProxyCallbackItem& item) { return revokeRebootCallback(checks, item); };
        return 0;
    }
    if ((flags & kRevokeTargeted) != 0) {
        const std::uint32_t target = call.firstParam();
        if (call.params.size() < 4 || target != current) {
            LogPrintf(u"Requested a re-auth for serial %x but %x is in use.", target, current);
            call.item.handled = 0; // comes again until that key-file is the current one
            return kFdeOtherUserTargeted;
        }
    }
    // Covers 0x06 as well as 0x04. The authentication bit changes only the log text here, because
    // this branch returns before the authentication one.
    if ((flags & kRevokeKeyFile) != 0) {
        LogPrintf((flags & kRevokeAuthentication) != 0 ? u"Revoke : Keyfile & Authentication\n"
                                                       : u"Revoke : Keyfile \n");
        return calls.clearKeyFile() == 0 ? 0 : kFdeDialogFailed;
    }
    if ((flags & kRevokeAuthentication) != 0) {
        LogPrintf(u"Revoke : Authentication\n");
        return 0;
    }
    return kFdeNothingToDo;
}

// Strips dashes and spaces, pads the text and decodes it into a local buffer. The packet is
// written only when the text decodes without error to exactly kRecoveryPacketSize bytes, so on
// false the caller's array is as it was.
bool DecodeRecoveryString(std::string_view text, std::array<std::uint8_t, kRecoveryPacketSize>& packet)
{
    std::string cleaned;
    // Enough for the whole text and the six padding characters, so the string does not reallocate
    // while it grows. A reallocation would leave a copy of the credential in freed memory that the
    // wipe below can't reach.
    cleaned.reserve(text.size() + 7);
    for (const char c : text)
        if (c != '-' && c != ' ')
            cleaned.push_back(c);
    // Base32 works in groups of eight characters for five bytes. A 36-byte packet needs 58
    // characters, and six padding signs bring that to 64, eight whole groups.
    cleaned += "======";
    // Room for one group more than a packet needs, so that a longer text shows as longer.
    std::array<std::uint8_t, kRecoveryPacketSize + 5> decoded{};
    bool error = false;
    std::uint32_t count = 0;
    (void)DecodeBase32(std::span(cleaned.data(), cleaned.size()), decoded, error, count);
    const bool fits = !error && count == kRecoveryPacketSize;
    if (fits)
        std::copy_n(decoded.begin(), kRecoveryPacketSize, packet.begin());
    // Both copies are wiped whether or not the text fitted, since a rejected text may still be a
    // mistyped credential.
    secureWipe(decoded.data(), decoded.size());
    secureWipe(cleaned.data(), cleaned.size());
    return fits;
}

// Computes the checksum over the first 32 bytes followed by four bytes of 0x55. The filler stands
// where the packet keeps its stored checksum, at offset 32, so the value doesn't depend on itself.
std::uint32_t RecoveryPacketCheck(std::span<const std::uint8_t, kRecoveryPacketSize> packet)
{
    std::array<std::uint8_t, 36> checked{};
    std::copy_n(packet.begin(), 32, checked.begin());
    std::fill_n(checked.begin() + 32, 4, 0x55);
    return ProtocolCrc32(checked);
}

std::uint32_t CommandUpdateRecoveryStrings(CommandCall& call, const FdeUserCalls& fde)
{
    // The text ends at its NUL or at the end of the parameter area. It stands for a recovery
    // credential, so only its length reaches the log.
    const auto* begin = reinterpret_cast<const char*>(call.params.data());
    const std::string_view text(begin, strnlen(begin, call.params.size()));
    LogPrintf(u"UpdateRecovery_Str:\n");
    LogPrintf(u"String: (%u characters)\n", static_cast<unsigned>(text.size()));
    std::array<std::uint8_t, kRecoveryPacketSize> packet{};
    if (!DecodeRecoveryString(text, packet))
        return kFdeBadRecoveryPacket;
    // All values needed later are taken out before the wipe, and the packet must not be read after
    // it. The name checksum at offset 2 lies within the 32 bytes the check covers, and it is used
    // only once the two checksums agree.
    const std::uint32_t stored = loadLe32(packet.data() + 32);
    const std::uint32_t computed = RecoveryPacketCheck(packet);
    const std::uint32_t nameCrc = loadLe32(packet.data() + 2);
    secureWipe(packet.data(), packet.size());
    if (stored != computed) {
        LogPrintf(u"ResetRecoveryPacket has incorrect CRC32 : Expected %08X, got %08X\n", stored, computed);
        return kFdeBadRecoveryPacket;
    }
    LogPrintf(u"Would have probably worked but fail for testing : Expected %08X, got %08X\n", stored, computed);
    const auto user = call.checks.FindFDEUserByNameCrc(nameCrc);
    if (!user)
        return kFdeUserNotListed;
    std::array<std::uint8_t, 16> guid{};
    (void)fde.userRecoveryGuid(user->assocSlot, guid);
    return kNotSupportedHere;
}

// Checks everything before the service adopts anyone: loader version, head length, total length,
// target workstation and each user id. The head holds the workstation GUID at 4, 32 bytes of data
// at 20 and the user count at 52, with the records after it.
std::uint32_t CommandAdoptWorkstation(CommandCall& call, const FdeUserCalls& fde)
{
    LogPrintf(u"_Command_AdoptWorkstationEx Called\n");
    std::uint16_t version = 0;
    if (const std::uint32_t st = fde.bootLoaderVersion(version); st != 0) {
        LogPrintf(u"Failed to get bootloader version\n");
        return st;
    }
    if (version < kAdoptionLoaderVersion) {
        // The high byte is the major number and the low byte the minor one, so 0x0100 is printed
        // as 1.0.
        LogPrintf(u"Installed bootloader version %d.%d.  AdoptWorkstation requires =>0.96.  Upgrade your bootloader.\n",
                  version >> 8, version & 0xFF);
        return kFdeLoaderTooOld;
    }
    const std::span<const std::uint8_t> params = call.params;
    if (params.size() < kAdoptionHead) {
        LogPrintf(u"Payload size seems invalid for _Command_AdoptWorkstation.  Expected %d got %d\n",
                  static_cast<int>(kAdoptionHead), static_cast<int>(params.size()));
        return kBadLength;
    }
    const std::uint32_t count = loadLe32(params.data() + 52);
    LogPrintf(u"Adopting %d users\n", static_cast<int>(count));
    // An empty list succeeds here, before the total length and the target workstation are
    // compared.
    if (count == 0) {
        LogPrintf(u"Users was zero. Just complete.\n");
        return 0;
    }
    // In 64 bits: a count whose records would wrap a 32-bit length must not pass as a short one.
    const std::uint64_t expected = kAdoptionHead + std::uint64_t{count} * kAdoptionRecord;
    // The lengths must match exactly, which keeps the record reads below within the area. With
    // 36-byte records, a count of 119304648 needs 4294967328 bytes, which 32 bits would shrink to
    // 32.
    if (expected != params.size()) {
        LogPrintf(u"Payload size seems invalid for _Command_AdoptWorkstation.  Expected %llu got %d\n",
                  static_cast<unsigned long long>(expected), static_cast<int>(params.size()));
        return kBadLength;
    }
    if (!sameWorkstation(params.data() + 4, call.checks.App().identity.id)) {
        LogPrintf(u"Adoption command not targeted to this workstation\n");
        return kFdeOtherWorkstation;
    }
    LogPrintf(u"Adopting following users:-\n");
    const std::span<const std::uint8_t> records = params.subspan(kAdoptionHead);
    // A separate pass over all ids, so that one administrator entry, id 0, refuses the whole list
    // before the first batch is sent.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t userId = records[i * kAdoptionRecord + 4];
        LogPrintf(u"    UserID: %u\n", static_cast<unsigned>(userId));
        if (userId == 0) {
            LogPrintf(u"Error.  Cant adopt admin!!!\n");
            return kFdeRefused;
        }
    }
    const std::span<const std::uint8_t, 32> data(params.data() + 20, 32);
    std::uint32_t result = 0;
    // Sends the records in slices of at most kAdoptionBatch: one user more than that makes two
    // calls, the second with a single record. The loop stops at the first failing batch, and users
    // adopted by earlier batches are not taken back here.
    for (std::uint32_t first = 0; first < count; first += kAdoptionBatch) {
        const std::uint32_t batch = std::min<std::uint32_t>(kAdoptionBatch, count - first);
        result = fde.adoptWorkstation(data, batch, records.subspan(first * kAdoptionRecord, batch * kAdoptionRecord));
        if (failed(result)) {
            LogPrintf(u"Failed adopting %d -> %d (%d) - %X\n", static_cast<int>(first), static_cast<int>(first + batch),
                      static_cast<int>(batch), result);
            break;
        }
    }
    return result;
}

// Accepts one exact length, then either turns the updater off or writes its limits as policy
// values. The words start at offset 9, right after the switch byte, and so are unaligned, which is
// why they go through loadLe32.
std::uint32_t CommandSetInstallData(CommandCall& call, const FdeUserCalls& fde)
{
    LogPrintf(u"_Command_SetInstallData Called\n");
    const std::span<const std::uint8_t> params = call.params;
    if (params.size() != kInstallDataSize) {
        LogPrintf(u"Payload size seems invalid for _Command_SetInstallData.  Expected %d got %d\n",
                  static_cast<int>(kInstallDataSize), static_cast<int>(params.size()));
        return kBadLength;
    }
    // Exactly 1 enables the updater. Any other value, 2 included, disables it, and the limits in
    // the payload are then not read.
    if (params[8] != 1) {
        LogPrintf(u"Disabling client updater\n");
        const std::uint32_t st = fde.writePolicy(u"AllowUpdater", 0);
        if (st != 0)
            LogPrintf(u"Failed to configure client update settings : %x\n", st);
        return st;
    }
    // The major number is in the high half and the minor one in the low half, so 0x00010002 is
    // logged as 1.2 ahead of the fix and build numbers.
    const std::uint32_t version = loadLe32(params.data() + 9);
    const std::uint32_t bugFix = loadLe32(params.data() + 13);
    const std::uint32_t build = loadLe32(params.data() + 17);
    const std::uint32_t postpone = loadLe32(params.data() + 21);
    const std::uint32_t period = loadLe32(params.data() + 25);
    (void)fde.writePolicy(u"AllowUpdater", 1);
    LogPrintf(u"Enabling client updater\n");
    LogPrintf(u"Client Updater Configuration:\n");
    LogPrintf(u"        Maximum Version: %d.%d.%d.%d\n", static_cast<int>(version >> 16),
              static_cast<int>(version & 0xFFFF), static_cast<int>(bugFix), static_cast<int>(build));
    LogPrintf(u"Maximum postpone minutes: %d\n", static_cast<int>(postpone));
    LogPrintf(u"    Updater check period: %d\n", static_cast<int>(period));
    const std::pair<std::u16string_view, std::uint32_t> values[] = {
        {u"UpdaterMaxInstallVersion", version}, {u"UpdaterMaxInstallBugFix", bugFix},
        {u"UpdaterMaxInstallBuild", build},     {u"MaxPostpone_Mins", postpone},
        {u"UpdaterPeriod_Mins", period},
    };
    // Stops at the first value that can't be written. Values written before it stay, and the
    // postponement below is not cleared.
    for (const auto& [name, value] : values) {
        if (const std::uint32_t st = fde.writePolicy(name, value); st != 0) {
            LogPrintf(u"Failed to configure client update settings : %x\n", st);
            return st;
        }
    }
    // Cleared only once all five limits are stored.
    fde.clearUpdaterPostpone();
    return 0;
}

} // namespace zxp::enterprise
