// The full-disk calls the enterprise client makes for its server. The client runs as the user: on
// a managed machine the console's client may make them, but only with what the host checks itself
// (the first administrator's digest) or for a server command this service decrypted itself, so
// that nobody at the console can do more than the server ordered.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "clients/service/FdeRecords.h"
#include "clients/service/ServiceProtocol.h"
#include "formats/disk/Bytes.h"
#include "services/service/Adjustments.h"
#include "services/service/ConsoleSession.h"
#include "services/service/FdeQueries.h"
#include "services/service/FdeServerRequests.h"
#include "services/service/Service.h"
#include "services/service/WorkstationUpdates.h"

namespace zxp::service {
namespace {

// The server's commands these calls carry out, and the command flag revoke asks for the system
// data block's removal with.
constexpr std::uint32_t kUpdateEsCommand = 21;
constexpr std::uint32_t kStartFdeCommand = 1;
constexpr std::uint32_t kRevokeCommand = 17;
constexpr std::uint32_t kRevokeSystemData = 0x08;
constexpr std::uint32_t kAdoptCommand = 35;
constexpr std::uint32_t kInstallDataCommand = 36;
constexpr std::size_t kMaxServerCommands = 32;
// The adoption's parameters: the workstation it is meant for, the adoption data, the count, the
// records.
constexpr std::size_t kAdoptData = 20;
constexpr std::size_t kAdoptCount = 52;
constexpr std::size_t kAdoptRecords = 56;

// The install-data command's 29 bytes: byte 8 switches the updater on (1) or off, then the highest
// version, bug-fix and build, the longest postponement and the check period.
constexpr std::size_t kInstallDataSize = 29;
constexpr char16_t kPolicyKey[] = u"Software\\Zentrox\\Client\\Policy";

// The value the install-data command sets for that name; none for a name it does not set.
std::optional<std::uint32_t> installDataValue(std::span<const std::uint8_t> p, std::u16string_view name)
{
    if (p.size() != kInstallDataSize)
        return std::nullopt;
    if (name == u"AllowUpdater")
        return p[8] == 1 ? 1u : 0u;
    if (p[8] != 1)
        return std::nullopt;
    const std::pair<std::u16string_view, std::size_t> fields[] = {
        {u"UpdaterMaxInstallVersion", 9}, {u"UpdaterMaxInstallBugFix", 13}, {u"UpdaterMaxInstallBuild", 17},
        {u"MaxPostpone_Mins", 21},        {u"UpdaterPeriod_Mins", 25},
    };
    for (const auto& [field, at] : fields)
        if (name == field)
            return zxp::loadLe32(p.data() + at);
    return std::nullopt;
}

constexpr std::uint32_t kFdeInUse = 0xC00B0013;
constexpr std::size_t kGuidTextChars = 38;

std::string_view textOf(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A message id fit for a log line (36 printable characters, else a mark that it was not).
std::string loggableId(std::string_view id)
{
    const bool printable = std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    return id.empty() ? "none" : printable ? std::string(id) : "unprintable";
}

const char* callName(Op op)
{
    switch (op) {
    case Op::FdeCommenceManagedStart:
        return "CommenceManagedStart";
    case Op::FdeResetSystemData:
        return "ResetSystemData";
    case Op::FdeAdoptWorkstation:
        return "AdoptWorkstation";
    case Op::FdeEnableTestMode:
        return "EnableTestMode";
    case Op::EsSetUpdaterPolicy:
        return "SetUpdaterPolicy";
    default:
        return "a full-disk call";
    }
}

} // namespace

bool Service::managedConsole(const Caller& caller) const
{
    return !caller.privileged && machineManaged() && admits(caller, fde::RelayedCaller::ConsoleOrAdministrators);
}

std::uint32_t Service::digestCall(const Caller& caller, const char* what,
                                  const std::function<std::uint32_t(FdeControl&)>& work)
{
    std::uint32_t st = kAccessDenied;
    const char* as = "refused";
    if (caller.privileged) {
        CallerGate gate(*m_fde, [this, &caller](fde::RelayedCaller who) { return admits(caller, who); });
        st = work(gate);
        as = "administrator";
    } else if (managedConsole(caller)) {
        st = queuedForAccount(caller, [&] { return work(*m_fde); });
        as = "managed console";
    }
    std::fprintf(stderr, "zxpsrv: %s for uid %u (pid %d, %s): %08X\n", what, static_cast<unsigned>(caller.uid),
                 static_cast<int>(caller.pid), as, st);
    return st;
}

std::uint32_t Service::commandCall(const Caller& caller, std::uint32_t op, std::string_view messageId,
                                   const std::function<bool(ServerCommand&)>& matches,
                                   const std::function<std::uint32_t(FdeControl&)>& work)
{
    std::uint32_t st = kAccessDenied;
    const char* as = "refused";
    if (caller.privileged) {
        CallerGate gate(*m_fde, [this, &caller](fde::RelayedCaller who) { return admits(caller, who); });
        st = work(gate);
        as = "administrator";
    } else if (managedConsole(caller)) {
        bool claimed = false;
        {
            std::lock_guard guard(m_registryLock);
            const auto it = m_serverCommands.find(messageId);
            if (it != m_serverCommands.end() && it->second.used.count(op) == 0 && matches(it->second)) {
                // An adoption hands its records on in batches: each record once, then the call is spent.
                // The updater's values are the command's own, each only ever set to what it says.
                if (static_cast<Op>(op) == Op::EsSetUpdaterPolicy) {
                } else if (static_cast<Op>(op) != Op::FdeAdoptWorkstation ||
                           kAdoptRecords + it->second.adopted >= it->second.parameters.size()) {
                    it->second.used.insert(op);
                }
                claimed = true;
            }
        }
        if (claimed) {
            st = work(*m_fde);
            as = "server command";
        } else {
            as = "refused: no such server command";
        }
    }
    std::fprintf(stderr, "zxpsrv: %s for uid %u (pid %d, %s, command %s): %08X\n", callName(static_cast<Op>(op)),
                 static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid), as, loggableId(messageId).c_str(),
                 st);
    return st;
}

void Service::keepServerCommand(std::string_view messageId, std::span<const std::uint8_t> region)
{
    // Region: message id (36), update type, then the command block (code at 13, parameter length
    // at 21, flags at 25, parameters at 29), every length checked against what was decrypted.
    constexpr std::size_t kBlock = 40;
    if (region.size() < kBlock + 29 || zxp::loadLe32(region.data() + 36) != kUpdateEsCommand)
        return;
    const std::uint8_t* block = region.data() + kBlock;
    const std::uint32_t code = zxp::loadLe32(block + 13);
    const std::uint64_t length = zxp::loadLe32(block + 21);
    if (code != kStartFdeCommand && code != kRevokeCommand && code != kAdoptCommand && code != kInstallDataCommand)
        return;
    if (kBlock + 29 + length > region.size())
        return;
    std::lock_guard guard(m_registryLock);
    // The same update delivered again (kept open at the server) is the same command: what was
    // done for it stays done.
    if (m_serverCommands.count(messageId) != 0)
        return;
    if (m_serverCommands.size() >= kMaxServerCommands)
        m_serverCommands.erase(m_serverCommands.begin());
    ServerCommand& command = m_serverCommands[std::string(messageId)];
    command.code = code;
    command.flags = zxp::loadLe32(block + 25);
    command.parameters.assign(block + 29, block + 29 + length);
}

std::uint32_t Service::commenceManagedStart(const Caller& caller, std::span<const std::uint8_t> bytes,
                                            std::string_view messageId)
{
    ManagedStartRecord record;
    std::memcpy(&record, bytes.data(), sizeof record);
    FdeConversion conversion;
    FdeUserPair pair;
    std::uint32_t st = readUserPair(record.user, pair);
    const bool schemeKnown = record.scheme == 0 || record.scheme == 1 || record.scheme == 6 || record.scheme == 7;
    if (st == 0 && (!schemeKnown || !recordName(record.user.adminName, true, conversion.adminName) ||
                    !recordDigest(record.user.adminDigest, conversion.adminDigest) ||
                    !recordCount(record.adminRetries, conversion.failureLimit)))
        st = fde::kResultOutOfRange;
    secureWipe(&record.user, sizeof record.user);
    if (st != 0)
        return st;
    conversion.disk = record.disk;
    conversion.mask = record.mask;
    conversion.scheme = record.scheme;
    conversion.flags = record.startFlags;
    conversion.pair = &pair;
    st = commandCall(
        caller, static_cast<std::uint32_t>(Op::FdeCommenceManagedStart), messageId,
        [](ServerCommand& command) { return command.code == kStartFdeCommand; },
        [&](FdeControl& host) {
            // It puts a new administrator in slot 0: never on a machine whose disks it would lock
            // away from the pre-boot users they have.
            if (fdeUninstallConditions(*m_fde, [this] { return encryptionWithoutHost(); }) != 0)
                return kFdeInUse;
            return firstEncryption(host, conversion);
        });
    if (st == 0 && !caller.privileged) {
        // The client installs the pre-boot keyboard maps and language next, as after an automatic start.
        std::lock_guard guard(m_lock);
        m_autoStartGrant = AutoStartGrant{caller.uid, caller.pid, now() + kAutoStartFollowUp};
    }
    return st;
}

std::uint32_t Service::convertAuto(const Caller& caller, std::span<const std::uint8_t> request)
{
    FdeFixedLoginConversion conversion;
    if (const std::uint32_t read = readConvertAuto(
            std::span<const std::uint8_t, kConvertAutoRequestSize>(request.data(), request.size()), conversion);
        read != 0)
        return read;
    std::uint32_t st = kAccessDenied;
    const char* as = "refused";
    if (caller.privileged) {
        CallerGate gate(*m_fde, [this, &caller](fde::RelayedCaller who) { return admits(caller, who); });
        st = fdeConvertFixedLogin(gate, conversion);
        as = "administrator";
    } else if (managedConsole(caller)) {
        // The enrolment converts right after it stored the new administrator's password for
        // recovery through this service; without that, the password would be lost with the call.
        bool follows = false;
        {
            std::lock_guard guard(m_lock);
            follows = m_recoveryFileStored && m_recoveryFileStored->uid == caller.uid &&
                      now() < m_recoveryFileStored->at + kAutoStartFollowUp;
            if (follows)
                m_recoveryFileStored.reset();
        }
        if (follows) {
            st = fdeConvertFixedLogin(*m_fde, conversion);
            as = "enrolment";
        } else {
            as = "refused: no recovery data stored first";
        }
    }
    std::fprintf(stderr, "zxpsrv: ConvertAuto for uid %u (pid %d, %s): %08X\n", static_cast<unsigned>(caller.uid),
                 static_cast<int>(caller.pid), as, st);
    return st;
}

bool Service::serverFdeCall(const Caller& caller, std::uint32_t op, WireReader& in, WireWriter& out)
{
    switch (static_cast<Op>(op)) {
    case Op::FdeEnableTestMode: {
        // The value is only a word of the request: nothing is read from the caller beyond it.
        (void)in.u32();
        (void)in.u32();
        const auto id = in.bytes(kMessageIdLength);
        if (!in.atEnd())
            return false;
        // A Safe Start is part of the server's start command on a managed machine.
        out.u32(commandCall(
            caller, op, textOf(id), [](ServerCommand& command) { return command.code == kStartFdeCommand; },
            [this](FdeControl& host) { return prepareSafeStart(host); }));
        return true;
    }
    case Op::FdeCommenceManagedStart: {
        const auto record = in.raw(sizeof(ManagedStartRecord));
        const auto id = in.bytes(kMessageIdLength);
        if (!in.atEnd())
            return false;
        out.u32(commenceManagedStart(caller, record, textOf(id)));
        return true;
    }
    case Op::FdeAddUserWithRecovery: {
        const auto bytes = in.raw(sizeof(FdeUserRecord));
        if (!in.atEnd())
            return false;
        FdeUserRecord record;
        std::memcpy(&record, bytes.data(), sizeof record);
        FdeUserPair pair;
        SecureBuffer adminDigest;
        std::uint32_t st = readUserPair(record, pair);
        if (st == 0 && !recordDigest(record.adminDigest, adminDigest))
            st = fde::kResultOutOfRange;
        secureWipe(&record, sizeof record);
        out.u32(st != 0 ? st : digestCall(caller, "AddUserWithRecovery", [&](FdeControl& host) {
            return fdeAddUserPair(host, pair, adminDigest);
        }));
        return true;
    }
    case Op::FdeRenameUserDirect: {
        const std::u16string user = in.text(kUserNameBytes);
        const std::u16string newName = in.text(kUserNameBytes);
        (void)in.text(kUserNameBytes); // the administrator is the one whose digest opens slot 0
        const auto digest = in.raw(kDigestField);
        if (!in.atEnd())
            return false;
        const auto name = preBootName(user);
        const auto renamed = preBootName(newName);
        const SecureBuffer adminDigest(digest.data(), digest.size());
        out.u32(!name || !renamed ? fde::kResultOutOfRange
                                  : digestCall(caller, "RenameUserDirect", [&](FdeControl& host) {
                                        return fdeRenameUser(host, *name, *renamed, adminDigest);
                                    }));
        return true;
    }
    case Op::FdeForceFdePasswordChange: {
        const std::uint32_t slot = in.u32();
        const auto digest = in.raw(kDigestField);
        if (!in.atEnd())
            return false;
        const SecureBuffer adminDigest(digest.data(), digest.size());
        out.u32(digestCall(caller, "ForceFDEPasswordChange",
                           [&](FdeControl& host) { return fdeForcePasswordChange(host, slot, adminDigest); }));
        return true;
    }
    case Op::FdeAdminUpdateRecoveryUser: {
        (void)in.u32(); // flags: none is defined
        const std::u16string guid = in.text(kGuidTextChars);
        (void)in.u32(); // the kind of recovery: the one form there is
        const std::uint32_t recoveryUses = in.u32();
        (void)in.u32();
        (void)in.u32();
        const std::uint32_t retries = in.u32();
        const std::uint32_t rights = in.u32();
        std::uint8_t recoveryDigest[kDigestField];
        std::uint8_t newDigest[kDigestField];
        const auto rd = in.raw(kDigestField);
        const auto nd = in.raw(kDigestField);
        if (!in.atEnd())
            return false;
        std::copy(rd.begin(), rd.end(), recoveryDigest);
        std::copy(nd.begin(), nd.end(), newDigest);
        FdeRecovery recovery;
        recovery.identityText = guid;
        recovery.userRights = rights;
        const bool readable =
            recordCount(recoveryUses, recovery.recoveryUses) && recordCount(retries, recovery.userRetries) &&
            recordDigest(recoveryDigest, recovery.recoveryDigest) && recordDigest(newDigest, recovery.newDigest);
        secureWipe(recoveryDigest, sizeof recoveryDigest);
        secureWipe(newDigest, sizeof newDigest);
        out.u32(!readable ? fde::kResultOutOfRange
                          : digestCall(caller, "AdminUpdateRecoveryUser",
                                       [&](FdeControl& host) { return fdeRecoverUser(host, recovery); }));
        return true;
    }
    case Op::FdeGetUserRecoveryGuid: {
        const std::uint32_t slot = in.u32();
        if (!in.atEnd())
            return false;
        // The stored blocks' clear part is open to every local caller, as the user list is.
        CallerGate gate(*m_fde, [this, &caller](fde::RelayedCaller who) { return admits(caller, who); });
        std::array<std::uint8_t, kRecoveryGuidSize> identity{};
        const std::uint32_t st = fdeCompanionIdentity(gate, slot, identity);
        out.u32(st);
        if (st == 0)
            out.raw(identity);
        return true;
    }
    case Op::FdeResetSystemData: {
        const auto id = in.bytes(kMessageIdLength);
        if (!in.atEnd())
            return false;
        out.u32(commandCall(
            caller, op, textOf(id),
            [](ServerCommand& command) {
                return command.code == kRevokeCommand && (command.flags & kRevokeSystemData) != 0;
            },
            [](FdeControl& host) { return fdeRemoveSystemData(host); }));
        return true;
    }
    case Op::FdeAdoptWorkstation: {
        const auto data = in.raw(adoption::kDataSize);
        const std::uint32_t count = in.u32();
        const auto records = in.bytes(adoption::kRecordSize * adoption::kMaxRecords);
        const auto id = in.bytes(kMessageIdLength);
        if (!in.atEnd())
            return false;
        if (count == 0 || count > adoption::kMaxRecords ||
            static_cast<std::uint64_t>(count) * adoption::kRecordSize != records.size()) {
            out.u32(fde::kResultOutOfRange);
            return true;
        }
        // The records must be the command's own, in its order, each handed on once.
        const auto matches = [&](ServerCommand& command) {
            const auto& p = command.parameters;
            if (command.code != kAdoptCommand || p.size() < kAdoptRecords ||
                !std::equal(data.begin(), data.end(), p.begin() + kAdoptData) ||
                kAdoptRecords +
                        static_cast<std::uint64_t>(zxp::loadLe32(p.data() + kAdoptCount)) * adoption::kRecordSize !=
                    p.size())
                return false;
            const std::size_t at = kAdoptRecords + command.adopted;
            if (records.size() > p.size() - at || !std::equal(records.begin(), records.end(), p.begin() + at))
                return false;
            command.adopted += records.size();
            return true;
        };
        out.u32(commandCall(caller, op, textOf(id), matches, [&](FdeControl& host) {
            return fdeAdoptUsers(host, std::span<const std::uint8_t, adoption::kDataSize>(data.data(), data.size()),
                                 records);
        }));
        return true;
    }
    case Op::EsSetUpdaterPolicy: {
        const std::u16string name = in.text(64);
        const std::uint32_t value = in.u32();
        const auto id = in.bytes(kMessageIdLength);
        if (!in.atEnd())
            return false;
        if (!installDataValue(std::vector<std::uint8_t>(kInstallDataSize, 1), name)) {
            out.u32(fde::kResultOutOfRange);
            return true;
        }
        const auto matches = [&](ServerCommand& command) {
            return command.code == kInstallDataCommand && installDataValue(command.parameters, name) == value;
        };
        out.u32(commandCall(caller, op, textOf(id), matches, [&](FdeControl&) {
            return applyAdjustment({kPolicyKey, name, kAdjustDword, value, {}}, true);
        }));
        return true;
    }
    case Op::FdeConvertAuto: {
        const auto request = in.raw(kConvertAutoRequestSize);
        (void)in.bytes(kMessageIdLength); // the enrolment is no command of its own here
        if (!in.atEnd())
            return false;
        out.u32(convertAuto(caller, request));
        return true;
    }
    default:
        return false;
    }
}

} // namespace zxp::service
