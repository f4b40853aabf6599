#pragma once
// Re-initialisation: the work that waits until the disks are attached and the machine's own files can
// be reached. It loads the system data block and the pre-boot user list, settles a pending Safe Start
// (the boot log copied, the state recorded, the original MBR put back when the loader did not prove
// itself), finds the Windows account that a single-sign-on user logs on to, upgrades old system data
// blocks and resumes the conversions that the last run left paused.
//
// The pre-boot password that single sign-on hands on is never written anywhere: it stays in driver
// memory until the logon side takes it once (TakeSingleSignOnCredential) and is wiped at once, or is
// wiped as soon as it is clear that nobody will take it: no account fits, the first user session has
// begun, or its time limit is reached.
#include <cstdint>
#include <string>

#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"
#include "devices/kernel/NtStatus.h"
#include "devices/kernel/Pool.h"
#include "formats/disk/PrebootFiles.h"

namespace zxp::fde {

class CZXPFDE_Driver;

namespace safestart {
inline constexpr char16_t kValue[] = u"SafeStart";
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kPrepared = 1;
inline constexpr std::uint32_t kSucceeded = 2;
inline constexpr std::uint32_t kFailed = 3;

// The daisy file's first sector: "ZXVS" at 4 and one of two readiness bits.
inline constexpr std::size_t kDaisyMagic = disk::loaderheader::kSignatureOffset;
inline constexpr std::size_t kDaisyFlagsA = 26; // bit 0x2
inline constexpr std::size_t kDaisyFlagsB = 10; // bit 0x4
// The Safe Start pre-boot file system starts this many sectors after the daisy file's first sector.
inline constexpr std::uint64_t kDaisyFsOffset = 128;
inline constexpr const char* kBootLogName = disk::bootlog::kName;
} // namespace safestart

struct ReinitOptions
{
    // Restart the conversions that the previous run left paused. Off by default: a conversion that
    // its owner stopped is resumed by the tools' resume request, not behind their back.
    bool resumeConversions = false;
};

// What the start-up's move of fixed-sector disks into loader files did.
struct FixedLayoutMigration
{
    std::uint32_t migrated = 0; // now on a pre-boot file system inside a loader file
    std::uint32_t failed = 0;   // tried and left whole on the fixed layout
    std::uint32_t kept = 0;     // left alone: no loader volume to place the file on, or a conversion runs
};

// What a re-initialisation found, for the host's messages and for tests.
struct ReinitOutcome
{
    bool ran = false; // false when an earlier run had done it already
    FixedLayoutMigration migration;
    std::uint32_t statusBlocksRewritten = 0; // status blocks that only memory held, now on their disks
    kernel::NTSTATUS systemData = kernel::STATUS_SUCCESS;
    std::uint32_t safeStart = safestart::kNone; // the Safe Start state after the evaluation
    bool singleSignOnReady = false;             // a Windows account was found for the handed-over password
    std::uint32_t resume = 0;                   // ResumeAllConversions' answer when asked to resume
};

// Runs the re-initialisation once, under the control request lock; later calls return at once
// with `ran` false. Then gathers entropy.
ReinitOutcome ZXPFDE_ReinitRoutine(CZXPFDE_Driver& context, const ReinitOptions& options = {});
ReinitOutcome ZXPFDE_DoReInitTask(CZXPFDE_Driver& context, const ReinitOptions& options = {});

// The parts, each called with the control request lock held.
// Moves every protected disk that is still on the fixed-sector layout into a pre-boot file system
// inside a new loader file, through the driver's loader file placement. Without a placement (the
// host runs without a loader volume) nothing is touched and the log says so: the fixed layout stays
// fully usable. A disk whose move fails stays whole on its fixed layout.
FixedLayoutMigration MigrateFixedLayoutDisks(CZXPFDE_Driver& context);
// Writes the status block of every protected disk whose block is marked for rewrite (memory holds a
// state its disk does not, because the write that should have recorded it failed) and clears the
// mark once the write succeeded. Disks with a running conversion write their own. Answers how many
// were written.
std::uint32_t RewriteMarkedStatusBlocks(CZXPFDE_Driver& context);
// Settles a prepared Safe Start and answers the state it leaves (kNone when nothing was prepared).
std::uint32_t EvaluateSafeStart(CZXPFDE_Driver& context);
// Finds the Windows account of the handed-over password; true when it is ready to be taken.
bool PrepareSingleSignOn(CZXPFDE_Driver& context);
void FinishReinitTasks(CZXPFDE_Driver& context);

// The credential of a pending single sign-on, taken once: the Windows user and domain names and the
// pre-boot password (UTF-8, without terminator). False when none is pending; afterwards none is.
struct SingleSignOnCredential
{
    std::u16string userName;
    std::u16string domainName;
    kernel::PoolBuffer password; // wiped when freed
};
bool TakeSingleSignOnCredential(CZXPFDE_Driver& context, SingleSignOnCredential& out);

// The logon side's one-shot request for the credential (IOCTL_ZXPFDE_TAKESSOCREDENTIAL, record
// layout in ssorecord), served on the private device to privileged peers only. The request takes the
// control request lock itself.
std::uint32_t HandleTakeSsoCredential(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

// Drops a pending single sign-on: the kept password is wiped and the names cleared.
void RemoveAutoLogonValues(CZXPFDE_Driver& context);

// The first user session has begun (IOCTL_ZXPFDE_DROPSSOCREDENTIAL, from the service that watches
// logind): whatever is pending goes unread, since any later authentication of the account is a
// greeter, a user switch or a lock screen, which must not find a password waiting. Privileged peers
// only; success whether or not anything was pending.
std::uint32_t HandleDropSsoCredential(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

// Wipes the kept password once its time limit (DriverHost::clock, SsoCredentialSeconds) is reached.
// True when nothing is kept any more, so the limit's watch can end; false while the password waits,
// or while a control request holds the lock (the watch looks again).
bool ExpireSingleSignOn(CZXPFDE_Driver& context);

} // namespace zxp::fde
