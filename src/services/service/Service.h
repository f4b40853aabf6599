#pragma once
// zxpsrv's requests: who the caller is (kernel credentials of its socket, never an argument),
// what it may ask, and the answers. Any local user may ask the queries; machine settings need root,
// the service's own account or the administrators' group. Whatever goes on to the driver host
// passes the host's relay rule for the caller first (the relay table in FdeProtocol.h).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/DeviceServer.h"
#include "platform/account/Administrators.h"
#include "services/service/DiskDescriber.h"
#include "services/service/DriveSlots.h"
#include "services/service/FdeControl.h"
#include "services/service/PackageInstall.h"
#include "services/service/PreBootLanguage.h"
#include "services/service/SsoParams.h"
#include "services/service/WorkstationUpdates.h"

namespace zxp::enterprise {
class WorkstationLock;
}

namespace zxp::service {

struct ServiceOptions
{
    uid_t owner = 0; // the service's own account, privileged like root
    // Administrators are privileged too; unset, the machine's administrator policy.
    std::optional<platform::AdministratorPolicy> administrators;
    std::filesystem::path firmwareDir = "/sys/firmware/efi";
    FdeControl* fde = nullptr; // null: the driver host's control devices
    // The clock that suspensions run on; unset, the steady clock. Tests move it.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Whether a caller sits at the machine's console (nothing: cannot be told); unset, logind's
    // seats. Tests stand in for it.
    std::function<std::optional<bool>(pid_t, uid_t)> atConsole;
    // The machine's drive-slot table; empty, <machine state>/drive-slots.
    std::filesystem::path driveSlots;
    // Where mounted file systems are listed (the disk descriptions' mount points).
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    // The EFI system partition's folder; empty, the mounted partition of the ESP type.
    std::filesystem::path espFolder;
    // Lifting the folder filter's guard of that partition; unset, the filter's own request.
    std::optional<EspProtection> espProtection;
    // How the service waits out a wrong password; unset, it sleeps. Tests count instead.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The loader image a machine's first encryption places; empty, <machine state>/zxpcore/zxpldr.bin.
    std::filesystem::path loaderImage;
    // Where update packages are staged and installed to, and the root they must chain to.
    PackageInstallOptions packages;
    // The message ids of the workstation updates decrypted so far; empty, in the machine state.
    std::filesystem::path decryptedUpdates;
    // The UTC file time the contact time-out is measured against; unset, the system clock.
    std::function<std::uint64_t()> fileTime;
};

// A caller's token suspensions are bounded: at most this many contexts per account (a new one
// pushes out the one that ends soonest), none longer than the longest suspension, and one "until
// login" ends at the account's next login or after the longest suspension, whichever is first.
inline constexpr std::size_t kMaxSuspensionsPerAccount = 64;
inline constexpr std::chrono::minutes kLongestSuspension{30 * 24 * 60};

// The sessions the service notes as they ask for their start-up tasks: at most this many processes
// of one account, and of all accounts.
inline constexpr std::size_t kMaxSessionsPerAccount = 64;
inline constexpr std::size_t kMaxSessions = 1024;

struct Caller
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool privileged = false;
};

struct FdeConversion;

class Service
{
public:
    explicit Service(ServiceOptions options);
    ~Service();

    Caller identify(const devicelink::PeerCredentials& peer) const;
    std::unique_ptr<devicelink::DeviceSession> makeSession(const devicelink::PeerCredentials& peer);

    // The workstation check's turn for a client of the console's session or an administrator's:
    // taken (0) or given back through `held`, the connection's own lock.
    std::uint32_t workstationTurn(const Caller& caller, bool take,
                                  std::unique_ptr<enterprise::WorkstationLock>& held) const;

    // One request. A payload the operation cannot read fails the device call (reply.error).
    void handle(const Caller& caller, std::uint32_t op, std::span<const std::uint8_t> payload,
                devicelink::DeviceReply& reply);

    // The machine's drive-slot table, which the removable volumes share with the disk descriptions.
    DriveSlots& driveSlots() { return m_driveSlots; }

    // Sessions that asked for their start-up tasks, by (uid, pid); for the tests and the log. At
    // most kMaxSessionsPerAccount of one account's and kMaxSessions in all are kept; those of
    // processes that ended go when the account asks again, or when the bound is reached.
    std::set<std::pair<uid_t, pid_t>> registeredSessions() const;
    // The suspensions held for an account, ended ones included until they are swept.
    std::size_t suspensionCount(uid_t uid) const;

private:
    struct Suspension
    {
        bool untilLogin = false;
        std::chrono::steady_clock::time_point until;
    };

    // Whether the caller may have the service send what the host's relay rule guards.
    bool admits(const Caller& caller, fde::RelayedCaller who) const;
    bool suspended(const Caller& caller, std::uint64_t context);
    void suspend(const Caller& caller, std::uint64_t context, std::uint32_t minutes);
    void endSuspensionsUntilLogin(uid_t uid);
    void noteSession(const Caller& caller);
    std::chrono::steady_clock::time_point now() const;
    std::uint32_t setKeyboard(FdeControl& fde, std::span<const std::uint8_t> file);
    std::uint32_t firstEncryption(FdeControl& fde, const FdeConversion& conversion);
    std::uint32_t prepareSafeStart(FdeControl& fde);
    // How the machine's disks are looked at: its settings' image bus and images, the mount table.
    DescribeOptions machineDescribeOptions() const;
    // Installations of update packages run on; tests wait for them.
public:
    void waitForInstallations() { m_packages.wait(); }

private:
    // The BIOS loader image, when only root or the service could have written it; empty otherwise.
    std::filesystem::path trustedLoaderImage() const;
    std::uint32_t updateEfiLanguage(std::span<const std::uint8_t> file);
    std::uint32_t cleanupEsp(FdeControl& fde);
    // Why the machine has an encryption in place that no driver host answers for, or empty: the
    // root file system on a device a host serves, or the pre-boot manager in place on the EFI system
    // partition with an encryption recorded.
    std::string encryptionWithoutHost() const;
    std::uint32_t startAutoEncryption(const Caller& caller, FdeControl& gated, FdeConversion& conversion);
    // Whether the caller is the one whose prepared automatic start the service accepted a moment
    // ago: its pre-boot language and keyboard steps are taken on the service's own authority.
    bool finishesAutoStart(const Caller& caller);
    std::uint32_t changePassword(FdeControl& fde, const Caller& caller, const std::array<std::uint8_t, 20>& name,
                                 const SecureBuffer& oldDigest, const SecureBuffer& newDigest);
    // Work authorised by a digest the caller gives: one at a time per account, and a wrong digest
    // (or an unknown user) answered after kWrongPasswordDelay.
    std::uint32_t queuedForAccount(const Caller& caller, const std::function<std::uint32_t()>& work);
    std::uint32_t setUserAuthParams(FdeControl& fde, const Caller& caller, const FdeSsoBinding& binding);

    // The enterprise client's calls (EnterpriseCalls.cpp).
    std::uint32_t setAdminTimeStamp(const Caller& caller, std::uint64_t deadline, std::uint64_t warning);
    std::uint32_t serviceCloudSync(const Caller& caller);
    std::uint32_t resetSafeStart(const Caller& caller);
    std::uint32_t resumeAction(const Caller& caller, std::uint32_t disk, std::uint32_t mode);
    std::uint32_t disableFullDisk(const Caller& caller, std::uint32_t mode);
    std::uint32_t applyRegistryCommand(const Caller& caller, std::string_view messageId);
    std::uint32_t copyRecoveryFileToEsp(const Caller& caller, std::string_view name);
    // Keeps the parameters of a registry command found in a workstation update just decrypted.
    void keepRegistryCommand(std::string_view messageId, std::span<const std::uint8_t> region);
    std::uint64_t fileTimeNow() const;

    // The full-disk calls the enterprise client makes for its server (ServerFdeCalls.cpp): false
    // when the payload cannot be read.
    bool serverFdeCall(const Caller& caller, std::uint32_t op, WireReader& in, WireWriter& out);
    // The console's client of a managed machine (not an administrator): the caller the server's
    // full-disk commands are carried out for.
    bool managedConsole(const Caller& caller) const;
    // A call carrying the first administrator's digest, which the host checks: administrators
    // through their relay rules, the managed console's client one call at a time with a wrong digest
    // answered after kWrongPasswordDelay, anybody else refused. Logged with the caller's uid.
    std::uint32_t digestCall(const Caller& caller, const char* what,
                             const std::function<std::uint32_t(FdeControl&)>& work);
    struct ServerCommand
    {
        std::uint32_t code = 0;
        std::uint32_t flags = 0;
        std::vector<std::uint8_t> parameters;
        std::set<std::uint32_t> used; // the calls made for it
        std::size_t adopted = 0;      // records of an adoption handed on so far
    };
    // A call with no digest the host checks: administrators through their relay rules, the managed
    // console's client only for a command this service decrypted whose `matches` accepts the call
    // (each call once), anybody else refused. Logged with the caller's uid.
    std::uint32_t commandCall(const Caller& caller, std::uint32_t op, std::string_view messageId,
                              const std::function<bool(ServerCommand&)>& matches,
                              const std::function<std::uint32_t(FdeControl&)>& work);
    // Keeps the full-disk commands found in a workstation update just decrypted.
    void keepServerCommand(std::string_view messageId, std::span<const std::uint8_t> region);
    std::uint32_t commenceManagedStart(const Caller& caller, std::span<const std::uint8_t> record,
                                       std::string_view messageId);
    std::uint32_t convertAuto(const Caller& caller, std::span<const std::uint8_t> request);

    ServiceOptions m_options;
    platform::AdministratorPolicy m_administrators;
    std::unique_ptr<FdeControl> m_ownControl;
    FdeControl* m_fde = nullptr;
    mutable std::mutex m_lock;
    std::map<std::pair<uid_t, std::uint64_t>, Suspension> m_suspensions;
    // By (uid, pid), with the process's start time, which a later process of that number lacks.
    std::map<std::pair<uid_t, pid_t>, std::uint64_t> m_sessions;
    std::mutex m_keyboardLock;
    // One password change at a time per account (each wrong one costs kWrongPasswordDelay).
    std::mutex m_changeLocksLock;
    std::map<uid_t, std::shared_ptr<std::mutex>> m_changeLocks;
    DriveSlots m_driveSlots;
    struct AutoStartGrant
    {
        uid_t uid = 0;
        pid_t pid = 0;
        std::chrono::steady_clock::time_point until{};
    };
    std::optional<AutoStartGrant> m_autoStartGrant; // under m_lock
    PackageInstaller m_packages;
    DecryptedUpdateIds m_updateIds;
    // Registry commands decrypted here and not yet applied, and those applied (each once).
    std::mutex m_registryLock;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> m_pendingRegistry;
    std::set<std::string, std::less<>> m_appliedRegistry;
    // The full-disk commands decrypted here, by message id (under m_registryLock).
    std::map<std::string, ServerCommand, std::less<>> m_serverCommands;
    // Who stored the enrolment's recovery data file last, and when (under m_lock): the conversion
    // of a fixed login follows it.
    struct RecoveryFileStored
    {
        uid_t uid = 0;
        std::chrono::steady_clock::time_point at{};
    };
    std::optional<RecoveryFileStored> m_recoveryFileStored;
};

// How long after an accepted automatic start its caller may still set the pre-boot language and
// keyboard map.
inline constexpr std::chrono::minutes kAutoStartFollowUp{10};

} // namespace zxp::service
