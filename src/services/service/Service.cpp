#include "services/service/Service.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "clients/service/ServiceProtocol.h"
#include "common/EspFinder.h"
#include "common/EspVolume.h"
#include "disk/bootadm/BootAdm.h"
#include "disk/bootadm/EfiLoader.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/ProcessStart.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/BlockDevices.h"
#include "platform/text/Text.h"
#include "services/service/Adjustments.h"
#include "services/service/ConsoleSession.h"
#include "services/service/DiskDescriber.h"
#include "services/service/FdeQueries.h"
#include "services/service/FdeServerRequests.h"
#include "services/service/RemovableFde.h"
#include "services/service/SealedBlock.h"
#include "services/service/SsoParams.h"
#include "services/service/UserModify.h"

namespace zxp::service {
namespace {

constexpr std::uint32_t kSuspendEnd = 0;
constexpr std::uint32_t kSuspendUntilLogin = 0xFFFFFFFF;
constexpr std::size_t kMaxKeyChars = 1024;
constexpr std::size_t kMaxNameChars = 16383;
constexpr std::size_t kMaxValueBytes = 1u << 20;
constexpr char kSecureBootVariable[] = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr std::uint32_t kFirstMountSlot = 3; // D: as removable media, never the system's C:

class Session final : public devicelink::DeviceSession
{
public:
    Session(Service& service, Caller caller) : m_service(service), m_caller(caller) {}
    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
    {
        if (code == static_cast<std::uint32_t>(Op::EsWorkstationCheckTurn)) {
            WireReader in(payload);
            const std::uint32_t take = in.u32();
            if (!in.atEnd() || take > 1) {
                reply.data.clear();
                reply.error = 87;
                return;
            }
            WireWriter out;
            out.u32(m_service.workstationTurn(m_caller, take == 1, m_turn));
            reply.data = out.data();
            return;
        }
        m_service.handle(m_caller, code, payload, reply);
    }

private:
    Service& m_service;
    Caller m_caller;
    std::unique_ptr<enterprise::WorkstationLock> m_turn; // released with the connection
};

// An account name from a caller's record, fit for one log line.
std::string loggable(std::u16string_view name)
{
    std::string text = platform::toUtf8Lossy(name);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
    return text;
}

// A credential of a pre-boot request: the digest itself in the direct forms, else the digest of the
// password the caller sent.
SecureBuffer readCredential(WireReader& in, bool password)
{
    if (password)
        return preBootDigest(in.bytes(kMaxPasswordBytes));
    const auto raw = in.raw(kDigestField);
    return SecureBuffer(raw.data(), raw.size());
}

// The administrator a request names; an empty name in the password forms stands for slot 0's.
std::optional<std::array<std::uint8_t, 20>> adminNameOf(FdeControl& host, std::u16string_view name, bool password)
{
    if (password && name.empty())
        return fdeFirstAdminName(host);
    return preBootName(name);
}

void refuse(devicelink::DeviceReply& reply)
{
    reply.data.clear();
    reply.error = 87; // ERROR_INVALID_PARAMETER: the request could not be read
}

} // namespace

Service::Service(ServiceOptions options)
    : m_options(std::move(options)),
      m_administrators(m_options.administrators ? *m_options.administrators : platform::AdministratorPolicy::machine()),
      m_driveSlots(m_options.driveSlots.empty() ? platform::placePath(platform::Place::MachineState) / "drive-slots"
                                                : m_options.driveSlots),
      m_packages(m_options.packages), m_updateIds(m_options.decryptedUpdates)
{
    if (m_options.fde == nullptr) {
        m_ownControl = std::make_unique<DriverHostControl>();
        m_fde = m_ownControl.get();
    } else {
        m_fde = m_options.fde;
    }
}

Service::~Service() = default;

Caller Service::identify(const devicelink::PeerCredentials& peer) const
{
    Caller caller{peer.pid, peer.uid, peer.gid, false};
    caller.privileged = peer.uid == m_options.owner || m_administrators.admits(peer.uid, peer.gid);
    return caller;
}

std::unique_ptr<devicelink::DeviceSession> Service::makeSession(const devicelink::PeerCredentials& peer)
{
    return std::make_unique<Session>(*this, identify(peer));
}

std::set<std::pair<uid_t, pid_t>> Service::registeredSessions() const
{
    std::lock_guard guard(m_lock);
    std::set<std::pair<uid_t, pid_t>> sessions;
    for (const auto& [session, started] : m_sessions)
        sessions.insert(session);
    return sessions;
}

DescribeOptions Service::machineDescribeOptions() const
{
    DescribeOptions options;
    options.imageBus = machineImageBus();
    options.mountInfo = m_options.mountInfo;
    options.images = machineDiskImages();
    return options;
}

bool Service::admits(const Caller& caller, fde::RelayedCaller who) const
{
    switch (who) {
    case fde::RelayedCaller::Anyone:
        return true;
    case fde::RelayedCaller::ConsoleOrAdministrators: {
        if (caller.privileged)
            return true;
        // Where the console user cannot be told, only administrators.
        const auto atConsole =
            m_options.atConsole ? m_options.atConsole(caller.pid, caller.uid) : callerAtConsole(caller.pid, caller.uid);
        return atConsole.value_or(false);
    }
    case fde::RelayedCaller::Administrators:
        return caller.privileged;
    }
    return false;
}

std::uint32_t Service::workstationTurn(const Caller& caller, bool take,
                                       std::unique_ptr<enterprise::WorkstationLock>& held) const
{
    if (!take) {
        held.reset();
        return 0;
    }
    // Another local account holding the turn would stall the console user's checks.
    if (!admits(caller, fde::RelayedCaller::ConsoleOrAdministrators))
        return kAccessDenied;
    if (held)
        return 0;
    auto lock = std::make_unique<enterprise::WorkstationLock>();
    if (!lock->Acquire(std::chrono::milliseconds(0)))
        return enterprise::kEsWorkstationCheckSkipped;
    held = std::move(lock);
    return 0;
}

std::size_t Service::suspensionCount(uid_t uid) const
{
    std::lock_guard guard(m_lock);
    const auto first = m_suspensions.lower_bound({uid, 0});
    const auto last = m_suspensions.upper_bound({uid, ~std::uint64_t{0}});
    return static_cast<std::size_t>(std::distance(first, last));
}

std::chrono::steady_clock::time_point Service::now() const
{
    return m_options.clock ? m_options.clock() : std::chrono::steady_clock::now();
}

bool Service::suspended(const Caller& caller, std::uint64_t context)
{
    std::lock_guard guard(m_lock);
    const auto it = m_suspensions.find({caller.uid, context});
    if (it == m_suspensions.end())
        return false;
    if (now() < it->second.until)
        return true;
    m_suspensions.erase(it);
    return false;
}

void Service::suspend(const Caller& caller, std::uint64_t context, std::uint32_t minutes)
{
    const auto at = now();
    std::lock_guard guard(m_lock);
    const std::pair<uid_t, std::uint64_t> id{caller.uid, context};
    if (minutes == kSuspendEnd) {
        m_suspensions.erase(id);
        return;
    }
    Suspension s;
    s.untilLogin = minutes == kSuspendUntilLogin;
    // Clamped before it becomes a duration: a count of minutes near the 32-bit limit does not fit
    // the clock's nanoseconds.
    const std::chrono::minutes length =
        s.untilLogin ? kLongestSuspension : std::min(std::chrono::minutes(minutes), kLongestSuspension);
    s.until = at + length;

    // Every context a caller names costs the service memory: ended entries of the account go
    // first, then, at the cap, the one that ends soonest.
    auto first = m_suspensions.lower_bound({caller.uid, 0});
    const auto last = m_suspensions.upper_bound({caller.uid, ~std::uint64_t{0}});
    std::size_t held = 0;
    auto soonest = last;
    for (auto it = first; it != last;) {
        if (it->second.until <= at) {
            it = m_suspensions.erase(it);
            continue;
        }
        if (it->first != id) {
            ++held;
            if (soonest == last || it->second.until < soonest->second.until)
                soonest = it;
        }
        ++it;
    }
    if (held >= kMaxSuspensionsPerAccount && soonest != last)
        m_suspensions.erase(soonest);
    m_suspensions[id] = s;
}

void Service::endSuspensionsUntilLogin(uid_t uid)
{
    std::lock_guard guard(m_lock);
    auto it = m_suspensions.lower_bound({uid, 0});
    const auto last = m_suspensions.upper_bound({uid, ~std::uint64_t{0}});
    while (it != last)
        it = it->second.untilLogin ? m_suspensions.erase(it) : std::next(it);
}

// Noted once per process. What the account's processes that ended left behind goes whenever the
// account asks again, every account's when the bound for all is reached; past the bounds a session
// is not noted, and nothing but the log depends on the note.
void Service::noteSession(const Caller& caller)
{
    const std::optional<std::uint64_t> started = platform::processStartTicks(caller.pid);
    const auto ended = [](const auto& entry) { return !platform::processStillRuns(entry.first.second, entry.second); };
    std::lock_guard guard(m_lock);
    std::size_t held = 0;
    const auto last = m_sessions.upper_bound({caller.uid, std::numeric_limits<pid_t>::max()});
    for (auto it = m_sessions.lower_bound({caller.uid, std::numeric_limits<pid_t>::min()}); it != last;)
        it = ended(*it) ? m_sessions.erase(it) : (++held, std::next(it));
    if (!started || m_sessions.count({caller.uid, caller.pid}) != 0)
        return;
    if (m_sessions.size() >= kMaxSessions)
        std::erase_if(m_sessions, ended);
    if (held < kMaxSessionsPerAccount && m_sessions.size() < kMaxSessions)
        m_sessions.emplace(std::pair{caller.uid, caller.pid}, *started);
}

void Service::handle(const Caller& caller, std::uint32_t op, std::span<const std::uint8_t> payload,
                     devicelink::DeviceReply& reply)
{
    WireReader in(payload);
    WireWriter out;
    CallerGate host(*m_fde, [this, &caller](fde::RelayedCaller who) {
        const bool admitted = admits(caller, who);
        if (!admitted)
            std::fprintf(stderr, "zxpsrv: refused to forward a request of uid %u (pid %d)\n",
                         static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
        return admitted;
    });
    // Each case reads its inputs, then writes the result and the outputs.
    switch (static_cast<Op>(op)) {
    case Op::Hello: {
        const std::uint32_t version = in.u32();
        if (!in.atEnd() || version != kProtocolVersion)
            return refuse(reply);
        out.u32(0).u32(kProtocolVersion).u32(static_cast<std::uint32_t>(caller.uid));
        break;
    }
    case Op::StartupTasks: {
        if (!in.atEnd())
            return refuse(reply);
        // A session starting is the account's login: what was suspended until then ends.
        endSuspensionsUntilLogin(caller.uid);
        noteSession(caller);
        out.u32(0);
        break;
    }
    case Op::SetSessionId:
    case Op::SetClientVersion:
        // Told for information; nothing depends on it.
        (void)in.u32();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(0);
        break;
    case Op::MakeAdjustments: {
        Adjustment adjustment;
        adjustment.subKey = in.text(kMaxKeyChars);
        adjustment.name = in.text(kMaxNameChars);
        adjustment.type = in.u32();
        adjustment.integer = in.u64();
        const auto data = in.bytes(kMaxValueBytes);
        if (!in.atEnd())
            return refuse(reply);
        adjustment.data.assign(data.begin(), data.end());
        const std::uint32_t st = applyAdjustment(adjustment, caller.privileged);
        if (st == kAccessDenied)
            std::fprintf(stderr, "zxpsrv: refused a machine setting from uid %u (pid %d)\n",
                         static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
        out.u32(st);
        break;
    }
    case Op::SetAdminTimeStamp: {
        const std::uint64_t deadline = in.u64();
        const std::uint64_t warning = in.u64();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(setAdminTimeStamp(caller, deadline, warning));
        break;
    }
    case Op::TokenGetSuspendState: {
        const std::uint64_t context = in.u64();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(0).u32(suspended(caller, context) ? 1 : 0);
        break;
    }
    case Op::TokenSuspendPolicy: {
        const std::uint64_t context = in.u64();
        const std::uint32_t minutes = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        // A suspension belongs to the caller's account: the context only tells its tokens apart.
        suspend(caller, context, minutes);
        out.u32(0);
        break;
    }
    case Op::FdeIsEfi: {
        if (!in.atEnd())
            return refuse(reply);
        std::error_code ec;
        out.u32(std::filesystem::is_directory(m_options.firmwareDir, ec) ? 0 : codes::service::AnsweredNo);
        break;
    }
    case Op::FdeIsSecureBoot: {
        if (!in.atEnd())
            return refuse(reply);
        // The variable: four bytes of attributes, then the state byte. No variable: not on.
        std::ifstream file(m_options.firmwareDir / "efivars" / kSecureBootVariable, std::ios::binary);
        char bytes[5] = {};
        const bool read = file && file.read(bytes, sizeof bytes) && file.gcount() == sizeof bytes;
        out.u32(0).u32(read ? static_cast<std::uint8_t>(bytes[4]) : 0);
        break;
    }
    case Op::FdeCheckUninstall:
        if (!in.atEnd())
            return refuse(reply);
        out.u32(fdeUninstallConditions(host, [this] { return encryptionWithoutHost(); }));
        break;
    case Op::FdeGetRecoveryState:
        if (!in.atEnd())
            return refuse(reply);
        out.u32(fdeRecoveryState(host));
        break;
    case Op::FdeGetWorkstationId: {
        if (!in.atEnd())
            return refuse(reply);
        std::array<std::uint8_t, 16> guid{};
        std::uint32_t legacy = 0;
        const std::uint32_t st = fdeWorkstationId(host, guid, legacy);
        out.u32(st).raw(guid).u32(legacy);
        break;
    }
    case Op::FdeGetBootDisk: {
        if (!in.atEnd())
            return refuse(reply);
        std::uint32_t disk = 0;
        const std::uint32_t st = fdeBootDisk(host, disk);
        out.u32(st).u32(disk);
        break;
    }
    case Op::GetLayoutInfo: {
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        std::uint64_t length = 0;
        std::vector<std::uint8_t> block;
        const std::uint32_t st = diskLayout(host, disk, machineDescribeOptions(), length, block, m_fde);
        out.u32(st).u64(length).bytes(block);
        break;
    }
    case Op::FdeGetDiskDescription: {
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        // The service's own look at what the host serves: only what any user could list of a disk
        // leaves here, never its sectors, so every local caller may ask.
        diskmodel::DiskDescription description;
        std::uint32_t st = describeDisk(*m_fde, disk, m_driveSlots, machineDescribeOptions(), description);
        std::vector<std::uint8_t> record(diskmodel::kDiskDescriptionSize, 0);
        if (st == 0 && !diskmodel::writeDiskDescription(description, record))
            st = fde::kResultOutOfRange;
        out.u32(st).raw(record);
        break;
    }
    case Op::FdeQueryProgress: {
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        FdeProgress progress;
        const std::uint32_t st = fdeQueryProgress(host, disk, progress);
        out.u32(st).u64(progress.done).u64(progress.total).u8(progress.state).u8(progress.second);
        break;
    }
    case Op::FdeGetStatusData: {
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        std::array<std::uint8_t, 512> block{};
        const std::uint32_t st = fdeStatusData(host, disk, block);
        out.u32(st).raw(block);
        break;
    }
    case Op::FdeGetLoaderVersion: {
        if (!in.atEnd())
            return refuse(reply);
        std::uint32_t word = 0;
        const std::uint32_t st = fdeLoaderVersion(host, word);
        out.u32(st).u32(word);
        break;
    }
    case Op::FdeCheckCompatibility:
        // No other disk-encryption product or boot loader is known to get in the way here.
        if (!in.atEnd())
            return refuse(reply);
        out.u32(0).u32(0);
        break;
    case Op::FdeCheckCompatibilityBits:
        if (!in.atEnd())
            return refuse(reply);
        out.u32(0).u32(0).u32(0);
        break;
    case Op::VolumeProtectionStatus:
        // This system has no volumes of the other protection scheme.
        (void)in.u8();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(0).u32(0);
        break;
    case Op::FdeGetUserLimit: {
        if (!in.atEnd())
            return refuse(reply);
        std::uint32_t limit = 0;
        const std::uint32_t st = fdeUserLimit(host, limit);
        out.u32(st).u32(limit);
        break;
    }
    case Op::FdeGetUserList: {
        const std::uint32_t room = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        std::vector<std::uint8_t> list;
        std::uint32_t needed = 0;
        const std::uint32_t st = fdeUserList(host, room, list, needed);
        out.u32(st).u32(st == 0 ? static_cast<std::uint32_t>(list.size()) : needed).bytes(list);
        break;
    }
    case Op::FdeGetHookInfo: {
        if (!in.atEnd())
            return refuse(reply);
        SecureBuffer hook;
        const std::uint32_t st = fdeHookInfo(host, caller.privileged, hook);
        out.u32(st).raw({hook.data(), hook.size()});
        break;
    }
    case Op::FdePreCheck: {
        // The overrides and the scheme matter to checks this system does not make (controller
        // bus, other products); the driver's own check of the disk is the verdict.
        (void)in.u32();
        const std::uint32_t disk = in.u32();
        (void)in.u32();
        (void)in.u32();
        if (!in.atEnd())
            return refuse(reply);
        std::uint32_t verdict = 0;
        const std::uint32_t st = fdePreCheck(host, disk, verdict);
        out.u32(st).u32(verdict);
        break;
    }
    case Op::FdeGetRecoveryInfo: {
        if (!in.atEnd())
            return refuse(reply);
        std::array<std::uint8_t, kRecoveryInfoSize> info{};
        const std::uint32_t st = fdeRecoveryInfo(host, info);
        out.u32(st).raw(info);
        break;
    }
    case Op::FdeGetWorkstationKey: {
        if (!in.atEnd())
            return refuse(reply);
        // The key decrypts what the server sends this workstation: the relay rule keeps it for
        // administrators.
        SecureBuffer key;
        const std::uint32_t st = fdeWorkstationKey(host, key);
        out.u32(st);
        if (st == 0)
            out.raw({key.data(), key.size()});
        break;
    }
    case Op::FdeHasWorkstationKey: {
        if (!in.atEnd())
            return refuse(reply);
        // Asked of the host itself: the answer says only whether the key is there.
        SecureBuffer key;
        out.u32(fdeWorkstationKey(*m_fde, key));
        break;
    }
    case Op::FdeDecryptWorkstationUpdate: {
        const auto id = in.bytes(kMessageIdLength);
        const auto region = in.bytes(kMaxUpdateRegion);
        if (!in.atEnd())
            return refuse(reply);
        // The user's client on a managed machine, at the machine's own seat (or an administrator):
        // the key itself never leaves here, and each update opens once.
        if (!machineManaged() || !admits(caller, fde::RelayedCaller::ConsoleOrAdministrators)) {
            out.u32(kAccessDenied);
            break;
        }
        std::vector<std::uint8_t> plain(region.begin(), region.end());
        const std::string_view messageId(reinterpret_cast<const char*>(id.data()), id.size());
        const std::uint32_t st = decryptWorkstationUpdate(*m_fde, m_updateIds, messageId, plain);
        if (st == 0) {
            keepRegistryCommand(messageId, plain);
            keepServerCommand(messageId, plain);
        }
        out.u32(st);
        if (st == 0)
            out.bytes(plain);
        secureWipe(plain.data(), plain.size());
        break;
    }
    case Op::FdeSealEnrolmentReply: {
        const auto id = in.bytes(kMessageIdLength);
        const auto plain = in.bytes(kMaxUpdateRegion);
        if (!in.atEnd())
            return refuse(reply);
        // Encrypted for the server alone, the key leaves only inside the record.
        if (!machineManaged() || !admits(caller, fde::RelayedCaller::ConsoleOrAdministrators)) {
            out.u32(kAccessDenied);
            break;
        }
        std::vector<std::uint8_t> record(plain.begin(), plain.end());
        const std::uint32_t st =
            sealEnrolmentReply(*m_fde, record, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
        out.u32(st);
        if (st == 0)
            out.bytes(record);
        secureWipe(record.data(), record.size());
        break;
    }
    case Op::EsWriteRecoveryFile: {
        const auto text = in.bytes(kMaxRecoveryFile);
        if (!in.atEnd())
            return refuse(reply);
        if (!machineManaged() || !admits(caller, fde::RelayedCaller::ConsoleOrAdministrators)) {
            out.u32(kAccessDenied);
            break;
        }
        const std::uint32_t st = writeRecoveryFile(text);
        if (st == 0 && !caller.privileged) {
            std::lock_guard guard(m_lock);
            m_recoveryFileStored = RecoveryFileStored{caller.uid, now()};
        }
        out.u32(st);
        break;
    }
    case Op::ServiceCloudSync:
    case Op::ResetSafeStart: {
        if (!in.atEnd())
            return refuse(reply);
        out.u32(static_cast<Op>(op) == Op::ServiceCloudSync ? serviceCloudSync(caller) : resetSafeStart(caller));
        break;
    }
    case Op::FdeResumeAction: {
        const std::uint32_t disk = in.u32();
        const std::uint32_t mode = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(resumeAction(caller, disk, mode));
        break;
    }
    case Op::FdeDisableFullDisk: {
        const std::uint32_t mode = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(disableFullDisk(caller, mode));
        break;
    }
    case Op::EsApplyRegistryCommand: {
        const auto id = in.bytes(kMessageIdLength);
        if (!in.atEnd())
            return refuse(reply);
        out.u32(applyRegistryCommand(caller, std::string_view(reinterpret_cast<const char*>(id.data()), id.size())));
        break;
    }
    case Op::FdeCopyFile: {
        const auto name = in.bytes(255);
        if (!in.atEnd())
            return refuse(reply);
        out.u32(
            copyRecoveryFileToEsp(caller, std::string_view(reinterpret_cast<const char*>(name.data()), name.size())));
        break;
    }
    case Op::FdeGetDriveScheme: {
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        std::uint32_t scheme = 0;
        const std::uint32_t st = fdeDriveScheme(host, disk, scheme);
        out.u32(st).u32(scheme);
        break;
    }
    case Op::FdeGetDriveStatus: {
        const std::uint32_t disk = in.u32();
        (void)in.u32(); // every partition: the word has one bit for each
        if (!in.atEnd())
            return refuse(reply);
        std::uint32_t word = 0;
        const std::uint32_t st = fdeDriveStatus(host, disk, word);
        out.u32(st).u32(word);
        break;
    }
    case Op::FdeGetVolumeStatus: {
        const std::uint32_t disk = in.u32();
        const std::uint32_t partition = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        FdeVolumeStatus status;
        const std::uint32_t st = fdeVolumeStatus(host, disk, partition, status);
        out.u32(st).u32(status.a).u32(status.b).u32(status.c).u32(status.d);
        break;
    }
    case Op::FdeAddUserDirect:
    case Op::FdeAddUser: {
        const bool password = static_cast<Op>(op) == Op::FdeAddUser;
        FdeNewUser user;
        const auto name = preBootName(in.text(kUserNameBytes));
        user.digest = readCredential(in, password);
        (void)in.text(kUserNameBytes); // the administrator is the one whose digest opens slot 0
        user.adminDigest = readCredential(in, password);
        const std::uint32_t uses = in.u32();
        user.rights = in.u32();
        const std::uint32_t retries = in.u32();
        if (!in.atEnd() || user.digest.size() != kDigestField || user.adminDigest.size() != kDigestField)
            return refuse(reply);
        if (!name || uses > 255 || retries > 255) {
            out.u32(fde::kResultOutOfRange);
            break;
        }
        user.name = *name;
        user.uses = static_cast<std::uint8_t>(uses);
        user.retries = static_cast<std::uint8_t>(retries);
        out.u32(password ? fdeAddUser(host, user)
                         : digestCall(caller, "AddUserDirect", [&](FdeControl& to) { return fdeAddUser(to, user); }));
        break;
    }
    case Op::FdeRemoveUserDirect:
    case Op::FdeRemoveUser: {
        const bool password = static_cast<Op>(op) == Op::FdeRemoveUser;
        const auto name = preBootName(in.text(kUserNameBytes));
        (void)in.text(kUserNameBytes);
        const SecureBuffer adminDigest = readCredential(in, password);
        if (!in.atEnd() || adminDigest.size() != kDigestField)
            return refuse(reply);
        if (!name) {
            out.u32(fde::kResultOutOfRange);
            break;
        }
        out.u32(password ? fdeRemoveUser(host, *name, adminDigest)
                         : digestCall(caller, "RemoveUserDirect",
                                      [&](FdeControl& to) { return fdeRemoveUser(to, *name, adminDigest); }));
        break;
    }
    case Op::FdeEncryptDirect:
    case Op::FdeDecryptDirect:
    case Op::FdeEncrypt:
    case Op::FdeDecrypt: {
        const bool password = static_cast<Op>(op) == Op::FdeEncrypt || static_cast<Op>(op) == Op::FdeDecrypt;
        FdeConversion conversion;
        conversion.flags = in.u32();
        conversion.disk = in.u32();
        conversion.mask = in.u32();
        conversion.scheme = in.u32();
        const std::u16string adminName = in.text(kUserNameBytes);
        conversion.adminDigest = readCredential(in, password);
        if (!in.atEnd() || conversion.adminDigest.size() != kDigestField)
            return refuse(reply);
        const auto name = adminNameOf(host, adminName, password);
        if (!name) {
            out.u32(fde::kResultOutOfRange);
            break;
        }
        conversion.adminName = *name;
        const bool encrypt = static_cast<Op>(op) == Op::FdeEncryptDirect || static_cast<Op>(op) == Op::FdeEncrypt;
        // A machine without a pre-boot user store is set up first; the password becomes slot 0's.
        // Asked only for a caller who may have it done, so others reach nothing of the host.
        if (encrypt && password && host.admits(fde::IOCTL_ZXPFDE_INITIALISEFDE) && fdeUserStoreMissing(host)) {
            out.u32(firstEncryption(host, conversion));
            break;
        }
        if (password)
            out.u32(fdeConvert(host, encrypt, conversion));
        else
            out.u32(digestCall(caller, encrypt ? "Encrypt_Direct" : "Decrypt_Direct",
                               [&](FdeControl& to) { return fdeConvert(to, encrypt, conversion); }));
        break;
    }
    case Op::FdeChangePassword: {
        const auto name = preBootName(in.text(kUserNameBytes));
        const SecureBuffer oldDigest = readCredential(in, true);
        const SecureBuffer newDigest = readCredential(in, true);
        if (!in.atEnd())
            return refuse(reply);
        if (!name) {
            out.u32(fde::kResultOutOfRange);
            break;
        }
        out.u32(changePassword(host, caller, *name, oldDigest, newDigest));
        break;
    }
    case Op::FdeChangePasswordDirect: {
        const auto name = preBootName(in.text(kUserNameBytes));
        const SecureBuffer oldDigest = readCredential(in, false);
        const SecureBuffer newDigest = readCredential(in, false);
        if (!in.atEnd() || oldDigest.size() != kDigestField || newDigest.size() != kDigestField)
            return refuse(reply);
        if (!name) {
            out.u32(fde::kResultOutOfRange);
            break;
        }
        // The password change waits out a wrong digest itself.
        const bool console = managedConsole(caller);
        const std::uint32_t st = caller.privileged || console
                                     ? changePassword(caller.privileged ? static_cast<FdeControl&>(host) : *m_fde,
                                                      caller, *name, oldDigest, newDigest)
                                     : kAccessDenied;
        std::fprintf(stderr, "zxpsrv: ChangePassword_Direct for uid %u (pid %d, %s): %08X\n",
                     static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid),
                     caller.privileged ? "administrator"
                     : console         ? "managed console"
                                       : "refused",
                     st);
        out.u32(st);
        break;
    }
    case Op::FdeSetUserAuthParams: {
        const auto name = preBootName(in.text(kUserNameBytes));
        const auto proof = in.raw(kDigestSize);
        const auto windowsDigest = in.raw(kDigestSize);
        const std::uint32_t type = in.u32();
        (void)in.u32();
        const auto record = in.raw(sso::kAuthParamsSize);
        if (!in.atEnd())
            return refuse(reply);
        FdeSsoBinding binding;
        std::copy(proof.begin(), proof.end(), binding.proof.data());
        std::copy(windowsDigest.begin(), windowsDigest.end(), binding.windowsDigest.data());
        std::copy(record.begin(), record.end(), binding.record.begin());
        // Only the single-sign-on type: a caller who knows a user's password may tie the user to an
        // account, not turn it into a machine or deployment user.
        if (!name || type != sso::kSsoAuthType) {
            out.u32(fde::kResultOutOfRange);
            break;
        }
        binding.name = *name;
        out.u32(setUserAuthParams(host, caller, binding));
        break;
    }
    case Op::FdeAdminModifyUserDirect: {
        const auto request = in.raw(kUserModifyRequestSize);
        if (!in.atEnd())
            return refuse(reply);
        // The host checks the administrator's digest; the service keeps the request itself to
        // administrators and the managed console's client, as for a password change.
        std::array<std::uint8_t, 20> accepted{};
        const std::uint32_t st = digestCall(caller, "AdminModifyUserDirect", [&](FdeControl& to) {
            return fdeAdminModifyUser(
                to, std::span<const std::uint8_t, kUserModifyRequestSize>(request.data(), kUserModifyRequestSize),
                accepted);
        });
        out.u32(st);
        if (st == 0)
            out.raw(accepted);
        secureWipe(accepted.data(), accepted.size());
        break;
    }
    case Op::FdeGetSealedSecurityBlock: {
        if (!in.atEnd())
            return refuse(reply);
        // Sealed under the workstation key, the block is for the server alone: the caller never
        // holds the block or the key, so any local caller may ask, through the service's own access.
        std::vector<std::uint8_t> sealed;
        std::array<std::uint8_t, 32> counter{};
        const std::uint32_t st = sealSecurityBlock(
            *m_fde, [](std::span<std::uint8_t> bytes) { return enterprise::GenerateRandomBytes(bytes); }, sealed,
            counter);
        out.u32(st);
        if (st == 0)
            out.bytes(sealed).raw(counter);
        break;
    }
    case Op::FdeResumeEncryption: {
        // Pausing and resuming a conversion that an administrator started is also the console
        // user's to do (the tray pauses at logout and on battery); it neither starts nor reverses
        // anything. A remote or background caller may not.
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(fdeResume(host, disk));
        break;
    }
    case Op::FdeQueryRemovableDisk: {
        const std::uint32_t disk = in.u32();
        (void)in.u32(); // the value callers pass; nothing depends on it
        if (!in.atEnd())
            return refuse(reply);
        RemovableDiskState state;
        const std::uint32_t st = removableQuery(*m_fde, disk, state);
        out.u32(st).u32(state.paused ? 1 : 0).u32(state.encrypting ? 1 : 0).u32(state.decrypting ? 1 : 0);
        break;
    }
    case Op::FdeEncryptRemovableDisk:
    case Op::FdeDecryptRemovableDisk:
    case Op::FdeReauthRemovable: {
        // A removable medium is its user's to convert: the user at the console (or an
        // administrator). The host takes the medium's key from its own record, never from the
        // caller, and converts nothing but a medium it holds as removable.
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        if (!admits(caller, fde::RelayedCaller::ConsoleOrAdministrators)) {
            out.u32(kAccessDenied);
            break;
        }
        if (static_cast<Op>(op) == Op::FdeReauthRemovable)
            out.u32(removableReauth(*m_fde, disk));
        else
            out.u32(removableConvert(*m_fde, disk, static_cast<Op>(op) == Op::FdeEncryptRemovableDisk));
        break;
    }
    case Op::FdeFinalizeDecrypt: {
        const std::uint32_t disk = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(fdeFinalizeDecryption(host, disk));
        break;
    }
    case Op::UpdatePackageWrite: {
        const std::uint64_t offset = in.u64();
        const auto piece = in.bytes(kMaxPackagePiece);
        if (!in.atEnd())
            return refuse(reply);
        // An installation runs as root: it is the updater's of the console session (or an
        // administrator's), never any local account's.
        if (!admits(caller, fde::RelayedCaller::ConsoleOrAdministrators)) {
            out.u32(kAccessDenied);
            break;
        }
        out.u32(m_packages.write(caller.uid, caller.pid, offset, piece));
        break;
    }
    case Op::UpdatePackageRun: {
        const std::uint64_t size = in.u64();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(admits(caller, fde::RelayedCaller::ConsoleOrAdministrators)
                    ? m_packages.run(caller.uid, caller.pid, size)
                    : kAccessDenied);
        break;
    }
    case Op::FdeCleanupEsp: {
        if (!in.atEnd())
            return refuse(reply);
        out.u32(admits(caller, fde::RelayedCaller::ConsoleOrAdministrators) ? cleanupEsp(host) : kAccessDenied);
        break;
    }
    case Op::FdeStartAutoEncryption: {
        FdeConversion conversion;
        conversion.disk = in.u32();
        conversion.mask = in.u32();
        conversion.scheme = in.u32();
        const std::uint32_t setupFlags = in.u32();
        const std::uint32_t failureLimit = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        // The call exists for the automatic start alone: a deployment user over an MBR (1) or
        // GPT (6) disk, with a failure limit that fits its byte.
        if (setupFlags != kSetupFlagDeploymentUser || failureLimit == 0 || failureLimit > 0xFF ||
            (conversion.scheme != 1 && conversion.scheme != 6)) {
            out.u32(fde::kResultOutOfRange);
            break;
        }
        conversion.deploymentUser = true;
        conversion.failureLimit = static_cast<std::uint8_t>(failureLimit);
        out.u32(startAutoEncryption(caller, host, conversion));
        break;
    }
    case Op::FdeStopEncryption: {
        const std::uint32_t disk = in.u32();
        const std::uint32_t code = in.u32();
        if (!in.atEnd())
            return refuse(reply);
        out.u32(fdeStop(host, disk, code));
        break;
    }
    case Op::FdeSetKeyboard: {
        const auto file = in.bytes(kMaxKeyboardFile);
        if (!in.atEnd())
            return refuse(reply);
        // Everybody boots with the pre-boot layouts: no file is even written for a caller the
        // host would refuse.
        if (!caller.privileged && finishesAutoStart(caller))
            out.u32(setKeyboard(*m_fde, file));
        else
            out.u32(host.admits(fde::IOCTL_ZXPFDE_PUB_SETKEYBOARD) ? setKeyboard(host, file) : kAccessDenied);
        break;
    }
    case Op::FdeUpdateEfiBootLang: {
        const auto file = in.bytes(kMaxLanguageFile + 1);
        if (!in.atEnd())
            return refuse(reply);
        if (!caller.privileged && !finishesAutoStart(caller))
            out.u32(kAccessDenied);
        else
            out.u32(acceptableLanguageFile(file) ? updateEfiLanguage(file) : fde::kResultOutOfRange);
        break;
    }
    case Op::FdeSetBootloaderLanguage: {
        in.u32(); // the table carries its texts; the language only names them
        const auto table = in.bytes(fde::kLargeRecordSize);
        if (!in.atEnd())
            return refuse(reply);
        // A table the loader's four sectors cannot hold is refused before anything is sent.
        const bool ownStart = !caller.privileged && finishesAutoStart(caller);
        if (!ownStart && (!caller.privileged || !host.admits(fde::IOCTL_ZXPFDE_PUB_MODIFYLOADER)))
            out.u32(kAccessDenied);
        else
            out.u32(table.empty() || table.size() > kMaxLoaderTable
                        ? fde::kResultOutOfRange
                        : fdeSetLoaderLanguage(ownStart ? *m_fde : static_cast<FdeControl&>(host), table));
        break;
    }
    case Op::ClaimDriveSlot:
    case Op::ReleaseDriveSlot: {
        const auto name = in.bytes(kMaxMountNameBytes);
        const std::uint32_t preferred = static_cast<Op>(op) == Op::ClaimDriveSlot ? in.u32() : 0;
        if (!in.atEnd() || name.empty())
            return refuse(reply);
        // The account is part of the key: no caller can take over or give up another's letter, nor
        // hold more than its share of them.
        const std::string key = mountSlotKey(caller.uid, name);
        if (static_cast<Op>(op) == Op::ClaimDriveSlot) {
            out.u32(0).u32(m_driveSlots.claim(key, preferred, kFirstMountSlot,
                                              SlotQuota{mountSlotHolder(caller.uid), kMountSlotsPerAccount}));
        } else {
            (void)m_driveSlots.releaseAll([&key](const std::string& owner) { return owner == key; });
            out.u32(0);
        }
        break;
    }
    case Op::FdeEnableTestMode:
    case Op::FdeCommenceManagedStart:
    case Op::FdeAddUserWithRecovery:
    case Op::FdeRenameUserDirect:
    case Op::FdeForceFdePasswordChange:
    case Op::FdeAdminUpdateRecoveryUser:
    case Op::FdeGetUserRecoveryGuid:
    case Op::FdeResetSystemData:
    case Op::FdeAdoptWorkstation:
    case Op::FdeConvertAuto:
    case Op::EsSetUpdaterPolicy:
        if (!serverFdeCall(caller, op, in, out))
            return refuse(reply);
        break;
    default:
        return refuse(reply);
    }
    reply.error = 0;
    reply.data = std::move(out.data());
}

std::filesystem::path Service::trustedLoaderImage() const
{
    const std::filesystem::path image =
        m_options.loaderImage.empty() ? platform::placePath(platform::Place::MachineState) / "zxpcore" / "zxpldr.bin"
                                      : m_options.loaderImage;
    // The host runs what this file holds before the system starts: only a file that no one but
    // root or the service itself could have written (or swapped, through its folder) goes to it.
    const auto ownedAlone = [this](const std::filesystem::path& path, bool folder) {
        struct stat st
        {};
        return ::lstat(path.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
               (st.st_uid == 0 || st.st_uid == m_options.owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    if (!ownedAlone(image.parent_path(), true) || !ownedAlone(image, false))
        return {};
    return image;
}

std::uint32_t Service::firstEncryption(FdeControl& fde, const FdeConversion& conversion)
{
    const std::filesystem::path image = trustedLoaderImage();
    if (image.empty())
        return fde::kResultNoLoader;
    return fdeInitialise(fde, conversion, image);
}

std::uint32_t Service::prepareSafeStart(FdeControl& fde)
{
    const std::filesystem::path image = trustedLoaderImage();
    if (image.empty())
        return fde::kResultNoLoader;
    std::error_code ec;
    if (!std::filesystem::is_directory(m_options.firmwareDir, ec))
        return fdePrepareSafeStart(fde, image);
    // On UEFI the firmware starts the pre-boot manager in place of the system's boot files; it
    // runs the trial boot from the loader the driver host prepares, and puts the files back.
    const auto esp = common::openMachineEsp(m_options.espFolder.string());
    if (!esp) {
        std::fprintf(stderr, "zxpsrv: Safe Start on a UEFI machine needs its EFI system partition\n");
        return bootadm::kAutoFdeNoEsp;
    }
    bootadm::EfiReplaced replaced;
    std::lock_guard guard(m_keyboardLock);
    if (const std::uint32_t installed = bootadm::InstallManagerForSafeStart(*esp, image.parent_path(), replaced,
                                                                            m_options.sleep, m_options.firmwareDir))
        return installed;
    const std::uint32_t prepared = fdePrepareSafeStart(fde, image);
    if (prepared != 0)
        bootadm::RevertManager(*esp, replaced);
    return prepared;
}

std::uint32_t Service::setKeyboard(FdeControl& fde, std::span<const std::uint8_t> file)
{
    // Only a keyboard file goes to the pre-boot side: "ZXKB", format 1, at least one layout.
    if (file.size() < 11 || !std::equal(file.begin(), file.begin() + 4, "ZXKB") || file[4] != 1 || file[5] == 0)
        return fde::kResultOutOfRange;
    // The driver host reads the file by path. The path is one of the service's own files, never
    // one a caller names, so no caller can have the host copy a file it may not read itself.
    std::error_code ec;
    const std::filesystem::path dir = platform::placePath(platform::Place::MachineState) / "zxpsrv";
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec)
        return codes::service::DriverRequestFailed;
    std::string name = (dir / "keyboard-XXXXXX").native();
    std::lock_guard guard(m_keyboardLock);
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return codes::service::DriverRequestFailed;
    std::size_t written = 0;
    while (written < file.size()) {
        const ssize_t n = ::write(fd, file.data() + written, file.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    const bool allWritten = written == file.size();
    const bool closed = ::close(fd) == 0;
    const std::uint32_t st = allWritten && closed ? fdeSetKeyboard(fde, name) : codes::service::DriverRequestFailed;
    ::unlink(name.c_str());
    return st;
}

std::uint32_t Service::updateEfiLanguage(std::span<const std::uint8_t> file)
{
    const auto esp = common::findEsp(m_options.espFolder, common::systemEspSource());
    if (!esp) {
        std::fprintf(stderr, "zxpsrv: no EFI system partition to write the pre-boot language to%s\n",
                     m_options.espFolder.empty() ? " (none is mounted; name one with --esp)" : "");
        return codes::service::DriverRequestFailed;
    }
    const EspProtection protection = m_options.espProtection ? *m_options.espProtection : folderFilterEspProtection();
    std::lock_guard guard(m_keyboardLock);
    const std::uint32_t st = writeEfiLanguageFile(esp->mountPoint, file, protection);
    if (st != 0)
        std::fprintf(stderr, "zxpsrv: the pre-boot language file could not be written to %s\n",
                     esp->mountPoint.c_str());
    return st;
}

namespace {

std::optional<std::uint32_t> machineDword(std::u16string_view key, std::u16string_view name)
{
    platform::RegistryKey k;
    if (k.open(win::HKEY_LOCAL_MACHINE, key) != win::ERROR_SUCCESS)
        return std::nullopt;
    return k.readDword(name);
}

// Why the suite's files must stay on the EFI system partition, or empty when nothing needs them.
std::string espStillNeeded(FdeControl& fde, const UnservedEncryption& unserved)
{
    std::string withoutHost;
    const UnservedEncryption noted = [&] { return withoutHost = unserved(); };
    if (fdeUninstallConditions(fde, noted) != 0)
        return withoutHost.empty() ? "a partition is encrypted (or the driver host did not say)"
                                   : "no driver host answers, but " + withoutHost;
    if (fdeAnyConversion(fde))
        return "a conversion is under way or paused";
    if (machineDword(u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters", u"SafeStart") == 1u)
        return "a Safe Start is prepared";
    if (machineDword(u"Software\\Zentrox\\Client", u"AutoEncrypt") == 1u)
        return "an automatic encryption waits to start";
    return {};
}

// The kernel's block major of NBD devices, through which a driver host hands its export to the kernel.
constexpr unsigned kNbdMajor = 43;

} // namespace

std::string Service::encryptionWithoutHost() const
{
    std::vector<std::uint8_t> text;
    if (!readWholeFile(m_options.mountInfo, 1u << 22, text)) {
        // The last entry on "/" is the one in place.
        std::optional<platform::MountEntry> root;
        for (platform::MountEntry& entry :
             platform::parseMountInfo({reinterpret_cast<const char*>(text.data()), text.size()}))
            if (entry.mountPoint == "/")
                root = std::move(entry);
        if (root && (root->major == kNbdMajor || root->source.starts_with("/dev/nbd")))
            return "the root file system is on " + root->source + ", a device a driver host serves";
    }
    // The automatic encryption's outcome is the machine's record that an encryption started.
    if (const auto outcome = machineDword(u"Software\\Zentrox\\Client", u"AutoFDE"); !outcome || *outcome != 0)
        return {};
    const auto esp = common::findEsp(m_options.espFolder, common::systemEspSource());
    if (!esp)
        return {};
    const auto volume = common::openFolderEsp(esp->mountPoint);
    if (volume && bootadm::ManagerInPlace(*volume, m_options.firmwareDir))
        return "the pre-boot manager is in place on the EFI system partition and an encryption is recorded";
    return {};
}

std::uint32_t Service::cleanupEsp(FdeControl& fde)
{
    // A machine that still starts through the pre-boot manager, or is about to, would not boot
    // without these files.
    if (const std::string reason = espStillNeeded(fde, [this] { return encryptionWithoutHost(); }); !reason.empty()) {
        std::fprintf(stderr, "zxpsrv: the EFI system partition keeps its files: %s\n", reason.c_str());
        return codes::service::AnsweredNo;
    }
    const auto esp = common::findEsp(m_options.espFolder, common::systemEspSource());
    if (!esp)
        return 0;
    const EspProtection protection = m_options.espProtection ? *m_options.espProtection : folderFilterEspProtection();
    std::lock_guard guard(m_keyboardLock);
    // The system's boot files come back wherever their backups are still there.
    if (const auto volume = common::openFolderEsp(esp->mountPoint))
        bootadm::RestoreSystemLoaders(*volume, m_options.firmwareDir);
    const std::uint32_t st = removeEfiLanguageFile(esp->mountPoint, protection);
    if (st != 0)
        std::fprintf(stderr, "zxpsrv: the pre-boot language file could not be removed from %s\n",
                     esp->mountPoint.c_str());
    return st;
}

namespace {

// What an administrator prepared for an automatic encryption, when it matches `conversion`: the
// request to start (AutoEncrypt 1), a successful trial boot through the pre-boot manager
// (SafeStart 2), and the disk, partitions and partition-table type the start is to convert.
bool preparedFor(const FdeConversion& conversion)
{
    const auto type = machineDword(kClientKey, u"FDEType");
    return machineDword(kClientKey, u"AutoEncrypt") == 1u &&
           machineDword(u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters", u"SafeStart") == 2u &&
           machineDword(kClientKey, u"FDEDisk") == conversion.disk &&
           machineDword(kClientKey, u"FDEPart") == conversion.mask && type && (*type != 0) == (conversion.scheme == 6);
}

bool writeClientDword(std::u16string_view name, std::uint32_t value)
{
    platform::RegistryKey key;
    return key.create(win::HKEY_LOCAL_MACHINE, kClientKey) == win::ERROR_SUCCESS &&
           key.writeDword(name, value) == win::ERROR_SUCCESS;
}

} // namespace

std::uint32_t Service::startAutoEncryption(const Caller& caller, FdeControl& gated, FdeConversion& conversion)
{
    const bool prepared =
        !caller.privileged && admits(caller, fde::RelayedCaller::ConsoleOrAdministrators) && preparedFor(conversion);
    if (!caller.privileged && !prepared) {
        std::fprintf(stderr, "zxpsrv: refused an automatic encryption start of uid %u: nothing prepared it\n",
                     static_cast<unsigned>(caller.uid));
        return kAccessDenied;
    }
    // A whole disk is converted in the whole-disk forms of the two table types.
    if (conversion.mask == 0xFFFFFFFF)
        conversion.scheme = conversion.scheme == 6 ? 7 : 0;
    if (!prepared)
        return firstEncryption(gated, conversion);
    // The prepared state is used up before anything starts, so it starts once whatever follows.
    if (!writeClientDword(u"AutoEncrypt", 0)) {
        std::fprintf(stderr, "zxpsrv: the automatic encryption request could not be cleared; nothing started\n");
        return codes::service::DriverRequestFailed;
    }
    const std::uint32_t st = firstEncryption(*m_fde, conversion);
    // The caller may not write machine settings: the outcome is recorded here.
    writeClientDword(u"AutoFDE", st);
    if (st == 0) {
        std::lock_guard guard(m_lock);
        m_autoStartGrant = AutoStartGrant{caller.uid, caller.pid, now() + kAutoStartFollowUp};
    }
    return st;
}

bool Service::finishesAutoStart(const Caller& caller)
{
    {
        std::lock_guard guard(m_lock);
        if (!m_autoStartGrant || m_autoStartGrant->uid != caller.uid || m_autoStartGrant->pid != caller.pid ||
            now() >= m_autoStartGrant->until)
            return false;
    }
    return admits(caller, fde::RelayedCaller::ConsoleOrAdministrators);
}

std::uint32_t Service::queuedForAccount(const Caller& caller, const std::function<std::uint32_t()>& work)
{
    std::shared_ptr<std::mutex> own;
    {
        std::lock_guard guard(m_changeLocksLock);
        std::shared_ptr<std::mutex>& slot = m_changeLocks[caller.uid];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        own = slot;
    }
    // The account's changes queue here, wrong passwords and their delay included, so a caller
    // cannot try several at once.
    std::lock_guard hold(*own);
    const std::uint32_t st = work();
    if (st == fde::kResultRefused || st == fde::kResultUserNotFound) {
        if (m_options.sleep)
            m_options.sleep(kWrongPasswordDelay);
        else
            std::this_thread::sleep_for(kWrongPasswordDelay);
    }
    return st;
}

std::uint32_t Service::changePassword(FdeControl& fde, const Caller& caller, const std::array<std::uint8_t, 20>& name,
                                      const SecureBuffer& oldDigest, const SecureBuffer& newDigest)
{
    return queuedForAccount(caller, [&] {
        std::uint32_t userSlot = 0;
        std::uint32_t st = fdeUserSlot(fde, name, userSlot);
        if (st == 0)
            st = fdeChangePassword(fde, userSlot, oldDigest, newDigest);
        return st;
    });
}

std::uint32_t Service::setUserAuthParams(FdeControl& fde, const Caller& caller, const FdeSsoBinding& binding)
{
    std::optional<BoundAccount> boundTo;
    const std::uint32_t st = queuedForAccount(caller, [&] { return fdeSetUserAuthParams(fde, binding, boundTo); });
    if (boundTo) {
        BoundAccount wanted;
        (void)sso::readAuthParams(binding.record, wanted.user, wanted.domain);
        const std::string preBootUser(reinterpret_cast<const char*>(binding.name.data()),
                                      std::find(binding.name.begin(), binding.name.end(), 0) - binding.name.begin());
        std::fprintf(stderr,
                     "zxpsrv: pre-boot user %s is tied to %s@%s; tying it to %s@%s was refused (uid %u, pid %d)\n",
                     preBootUser.c_str(), loggable(boundTo->user).c_str(), loggable(boundTo->domain).c_str(),
                     loggable(wanted.user).c_str(), loggable(wanted.domain).c_str(), static_cast<unsigned>(caller.uid),
                     static_cast<int>(caller.pid));
    }
    return st;
}

} // namespace zxp::service
