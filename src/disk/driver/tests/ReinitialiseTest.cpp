// Re-initialisation on a boot disk in memory: Safe Start evaluation and its MBR restore, the
// single-sign-on account look-up and the one-shot hand-over of its credential, the system data block
// upgrade and the users entry repair.
#include "disk/driver/Reinitialise.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/PhysicalMemory.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/tests/DriverLogCapture.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "platform/Environment.h"
#include "testing/TestEnvironment.h"

// Declared outside the namespace because a declaration inside it would name a different variable
// from the C library's environment, which the last test passes on to the host process.
extern char** environ;

namespace zxp::fde::test {
namespace {

constexpr std::uint64_t kDaisy = 100;
constexpr const char kPrebootPassword[] = "pre-boot secret";

// Drives re-initialisation directly against a boot disk in memory. The helpers prepare its inputs,
// which are the hand-over block copy, the stored parameters, the daisy file and a kept password,
// and a test then calls ZXPFDE_ReinitRoutine and looks at the sectors, the parameters and the
// context. Disk and context come from UserStoreFixture.
class Reinitialise : public UserStoreFixture
{
protected:
    Reinitialise()
    {
        // The parameters are reached through the global driver state, so they are pointed at this
        // fixture's own store in memory and no registry is involved.
        ZxpFdeState().parameters = &params;
        ZxpFdeState().noHandoverBlock = false;
        // The boot disk holds the machine's system data block as the fixture made it.
        std::memcpy(boot->sector(boot->file("sdatblk")), context.systemDataBlock.data(), 512);
        // Sector 0 is the loader's; the original MBR waits in `oldmbr`.
        std::memcpy(boot->sector(0) + 2, "Zentrox+", 8);
        // The filler makes a restore visible: byte 2 of sector 0 is 'Z' while the loader is there
        // and 0x4D once the saved MBR has been copied back.
        std::memset(boot->sector(boot->file("oldmbr")), 0x4D, 512);
    }
    ~Reinitialise() override
    {
        // The store is a member and dies with the fixture, so the global pointer to it must be
        // dropped here. The flag is reset because it is global too and would leak into the next
        // test.
        ZxpFdeState().parameters = nullptr;
        ZxpFdeState().noHandoverBlock = false;
    }

    // Fills in the context's copy of the block, not physical memory. Just the magic, the flags and
    // the slot are written, so other bytes keep what an earlier call or the fixture left in them.
    void handover(std::uint32_t flags, std::uint8_t slot = 0)
    {
        zxp::storeLe32(context.handoverCopy, handover::kMagic);
        zxp::storeLe32(context.handoverCopy + handover::kFlags, flags);
        context.handoverCopy[handover::kUserSlot] = slot;
    }
    void prepareSafeStart()
    {
        // Safe Start needs both parameters: the prepared state and the sector where the daisy file
        // begins.
        params.setDword(safestart::kValue, safestart::kPrepared);
        WriteDaisyFile(params, kDaisy);
    }
    // A daisy file ready for Safe Start with a pre-boot file system whose boot log is recognisable.
    std::vector<std::uint8_t> writeDaisy()
    {
        // Builds the file in place and returns the log's contents for comparison. The volume is
        // mounted with its absolute start sector, so the location found for the log is a sector of
        // the disk and can be used directly. Calling this again also puts a file right that an
        // earlier case damaged.
        std::uint8_t* first = boot->sector(kDaisy);
        std::memcpy(first + safestart::kDaisyMagic, "ZXVS", 4);
        // This flag alone makes the file ready. The host test at the end sets the other flag byte
        // instead, so both ways are covered.
        first[safestart::kDaisyFlagsA] = 0x2;
        std::uint8_t* fs = boot->sector(kDaisy + safestart::kDaisyFsOffset);
        disk::InitZxpfsHeader(fs);
        disk::ZxpfsVolume volume{};
        EXPECT_EQ(disk::ZxpfsMount(&volume, fs, kDaisy + safestart::kDaisyFsOffset, 600), disk::ZxpfsStatus::Ok);
        const disk::ZxpfsLocation log = disk::ZxpfsFindFile(&volume, "zxbrlog", -1, false, true);
        EXPECT_EQ(log.status, disk::ZxpfsStatus::Ok);
        std::vector<std::uint8_t> content(std::size_t(log.sectorsUsed) * 512);
        // The pattern runs 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37
        // gives 4. Neighbouring bytes differ, so a log that is shifted or cut short does not
        // compare equal.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<std::uint8_t>(i * 7 + 1);
        std::memcpy(boot->sector(log.sector), content.data(), content.size());
        return content;
    }
    void keepPassword(const char* text)
    {
        // The kept buffer includes the terminating zero, while the credential handed over later
        // must not: its size is compared with strlen.
        kernel::PoolBuffer kept(std::strlen(text) + 1, kernel::poolTag("test"));
        std::memcpy(kept.data(), text, kept.size());
        context.ssoPassword = std::move(kept);
        context.ssoPending = true;
    }
    // A single-sign-on user in `slot` whose block names the Windows account, narrow or wide.
    void putSsoUser(std::uint32_t slot, bool wide, const char* user, const char* domain)
    {
        Block plain = plainBlock("sso user", userblock::kTypeSingleSignOn, 0xF0);
        // The two names follow each other from offset 165, each with its terminator. Narrow
        // "alice" takes 165 to 169 with its zero at 170, and "CORP" starts at 171. Wide characters
        // take two bytes, so the terminator is at 175 and 176 and "CORP" starts at 177. An empty
        // name is a lone terminator.
        std::size_t at = 165;
        plain[161] = wide ? 0x02 : 0x00;
        for (const char* text : {user, domain}) {
            for (const char* c = text;; ++c) {
                plain[at++] = static_cast<std::uint8_t>(*c);
                if (wide)
                    plain[at++] = 0;
                if (*c == 0)
                    break;
            }
        }
        // The block is sealed with the digest of the pre-boot password whatever password a test
        // keeps later, so keeping another one leaves the block unreadable.
        boot->putSlot(slot, referenceSeal(plain, digestOf(kPrebootPassword).data()));
    }
    // Reads the stored state, which tests compare besides the returned outcome, because the state
    // must also last beyond this run.
    std::optional<std::uint32_t> safeStart() const { return params.dword(safestart::kValue); }
    // What a pre-boot login with single sign-on leaves once re-initialisation found alice's account.
    bool readySingleSignOn()
    {
        putSsoUser(3, false, "alice", "CORP");
        handover(handover::kFlagAlwaysSet | handover::kFlagSingleSignOn, 3);
        keepPassword(kPrebootPassword);
        return ZXPFDE_ReinitRoutine(context, noResume).singleSignOnReady;
    }

    MemoryParameterStore params;
    ReinitOptions noResume{};
};

TEST_F(Reinitialise, SafeStartWithoutHandoverBlockFailsAndRestoresTheOriginalMbr)
{
    prepareSafeStart();
    writeDaisy();
    // A prepared Safe Start together with no hand-over block means failure, even though the daisy
    // file itself is sound.
    ZxpFdeState().noHandoverBlock = true;

    const ReinitOutcome outcome = ZXPFDE_ReinitRoutine(context, noResume);

    EXPECT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.safeStart, safestart::kFailed);
    EXPECT_EQ(safeStart(), safestart::kFailed);
    // The first marked byte and the last byte of the sector are both checked, to show that the
    // whole sector came back.
    EXPECT_EQ(boot->sector(0)[2], 0x4D);
    EXPECT_EQ(boot->sector(0)[511], 0x4D);
}

// Without a hand-over block discovery did not believe the loader and read no file system: the saved
// MBR is found through the loader reference in sector 0; a reference that leads nowhere restores nothing.
TEST_F(Reinitialise, FailedSafeStartFindsTheSavedMbrThroughTheLoaderReference)
{
    constexpr std::uint64_t kLoader = 50;
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "reference to the loader" : "reference past the disk");
        // The routine runs once per context, so a test that loops has to reset this before each
        // pass.
        context.reinitDone = false;
        prepareSafeStart();
        // The cached header and the boot disk mark are both taken away, which leaves the reference
        // in sector 0 as the way to the saved MBR.
        boot->disk.fsHeader.clear();
        boot->disk.bootDisk = 0;
        std::memset(boot->sector(0), 0, 512);
        std::memcpy(boot->sector(0) + 2, "Zentrox+", 8);
        std::memcpy(boot->sector(0) + 100, "ZXBL", 4);
        // The chain is sector 0, offset 104, to the loader's first sector, and from offset 14
        // there to the file system that holds `oldmbr`. The bad reference is sector 1048576, which
        // lies beyond the disk.
        zxp::storeLe64(boot->sector(0) + 104, reachable ? kLoader : 1u << 20);
        boot->sector(kLoader)[10] = 1;
        zxp::storeLe64(boot->sector(kLoader) + 14, PrebootDisk::kFsStart);
        ZxpFdeState().noHandoverBlock = true;

        EXPECT_EQ(ZXPFDE_ReinitRoutine(context, noResume).safeStart, safestart::kFailed);
        // When nothing is restored, byte 2 keeps the 'Z' of the loader's name and byte 100 the 'Z'
        // of the reference tag. Checking both shows that the sector was not partly overwritten.
        EXPECT_EQ(boot->sector(0)[2], reachable ? 0x4D : 'Z');
        EXPECT_EQ(boot->sector(0)[100], reachable ? 0x4D : 'Z');
    }
}

TEST_F(Reinitialise, FailedSafeStartLeavesASectorZeroWithoutTheLoaderAlone)
{
    prepareSafeStart();
    // Without the loader's name in it, sector 0 belongs to something else. The saved MBR still
    // exists but must not be copied over it, although the Safe Start is recorded as failed.
    std::memset(boot->sector(0), 0x11, 512);
    ZxpFdeState().noHandoverBlock = true;

    EXPECT_EQ(ZXPFDE_ReinitRoutine(context, noResume).safeStart, safestart::kFailed);
    EXPECT_EQ(boot->sector(0)[2], 0x11);
}

TEST_F(Reinitialise, HandoverWithoutSafeStartBootLeavesThePreparedStateAlone)
{
    prepareSafeStart();
    writeDaisy();
    // A block without the Safe Start flag means this was an ordinary boot. That decides nothing,
    // so the state stays prepared for a later attempt, the loader stays in sector 0 and no log is
    // stored.
    handover(handover::kFlagAlwaysSet);

    EXPECT_EQ(ZXPFDE_ReinitRoutine(context, noResume).safeStart, safestart::kPrepared);
    EXPECT_EQ(safeStart(), safestart::kPrepared);
    EXPECT_EQ(std::memcmp(boot->sector(0) + 2, "Zentrox+", 8), 0);
    EXPECT_FALSE(params.contains(u"SafeStartData"));
}

TEST_F(Reinitialise, SafeStartBootKeepsTheBootLogAndSucceeds)
{
    prepareSafeStart();
    const std::vector<std::uint8_t> log = writeDaisy();
    // With the flag set, the daisy file decides the result. On success the loader keeps sector 0,
    // since the saved MBR goes back just on failure.
    handover(handover::kFlagAlwaysSet | handover::kFlagSafeStart);

    EXPECT_EQ(ZXPFDE_ReinitRoutine(context, noResume).safeStart, safestart::kSucceeded);
    EXPECT_EQ(safeStart(), safestart::kSucceeded);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> kept;
    ASSERT_EQ(params.queryValue(u"SafeStartData", type, kept), kernel::STATUS_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(kept, log);
    EXPECT_EQ(std::memcmp(boot->sector(0) + 2, "Zentrox+", 8), 0);
}

// Each damage to the daisy file ends the Safe Start as failed, without reading past the disk.
TEST_F(Reinitialise, DamagedDaisyFileFailsTheSafeStart)
{
    struct Case
    {
        const char* what;
        void (*damage)(PrebootDisk&);
    };
    // The last two rows work on directory entry 26, the log's. Entries are 32 bytes long, so it
    // starts at 26 * 32 = 832, which is in the second sector of the header. One row puts 0xFF00
    // into the 16-bit field at 847, the other changes the first letter of the name.
    const Case cases[] = {
        {"no ZXVS", [](PrebootDisk& d) { d.sector(kDaisy)[4] = 'Q'; }},
        {"not ready", [](PrebootDisk& d) { d.sector(kDaisy)[safestart::kDaisyFlagsA] = 0; }},
        {"no file system", [](PrebootDisk& d) { d.sector(kDaisy + 128)[4] = 'T'; }},
        {"log beyond the disk", [](PrebootDisk& d) { zxp::storeLe16(d.sector(kDaisy + 128) + 26 * 32 + 15, 0xFF00); }},
        {"no log", [](PrebootDisk& d) { d.sector(kDaisy + 128)[26 * 32] = 'x'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        context.reinitDone = false;
        prepareSafeStart();
        // The order matters: the file is rebuilt first, which undoes the previous case's damage,
        // and then damaged in the new way.
        writeDaisy();
        c.damage(*boot);
        handover(handover::kFlagAlwaysSet | handover::kFlagSafeStart);
        // The previous case ended with the saved MBR in sector 0. Without the loader's name put
        // back, this case would find nothing to restore.
        std::memcpy(boot->sector(0) + 2, "Zentrox+", 8);

        EXPECT_EQ(ZXPFDE_ReinitRoutine(context, noResume).safeStart, safestart::kFailed);
        EXPECT_EQ(safeStart(), safestart::kFailed);
        EXPECT_EQ(boot->sector(0)[2], 0x4D);
    }
}

// The Safe Start boot leaves the loader unbelieved, so no disk is marked as the boot disk: the log
// is still found on the disk the machine starts from.
TEST_F(Reinitialise, SafeStartBootWithoutABootDiskMarkUsesTheStartDisk)
{
    prepareSafeStart();
    const std::vector<std::uint8_t> log = writeDaisy();
    // The file itself is sound here. What is missing is the mark that normally says which disk to
    // read it from.
    boot->disk.bootDisk = 0;
    handover(handover::kFlagAlwaysSet | handover::kFlagSafeStart);

    EXPECT_EQ(ZXPFDE_ReinitRoutine(context, noResume).safeStart, safestart::kSucceeded);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> kept;
    ASSERT_EQ(params.queryValue(u"SafeStartData", type, kept), kernel::STATUS_SUCCESS);
    EXPECT_EQ(kept, log);
}

TEST_F(Reinitialise, RunsOnce)
{
    EXPECT_TRUE(ZXPFDE_ReinitRoutine(context, noResume).ran);
    // The state is prepared after the first run, so an untouched value shows that the second call
    // did no Safe Start work at all.
    prepareSafeStart();
    EXPECT_FALSE(ZXPFDE_ReinitRoutine(context, noResume).ran);
    EXPECT_EQ(safeStart(), safestart::kPrepared);
}

TEST_F(Reinitialise, SingleSignOnFindsTheWindowsAccountAndHandsTheCredentialOverOnce)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide names" : "narrow names");
        context.reinitDone = false;
        // The user read in the previous pass is forgotten, so this pass has to read the newly
        // sealed slot and decode the other form of the names.
        context.userList.ClearUserList();
        putSsoUser(3, wide, "alice", "CORP");
        handover(handover::kFlagAlwaysSet | handover::kFlagSingleSignOn | handover::kFlagPasswordAsText, 3);
        keepPassword(kPrebootPassword);

        EXPECT_TRUE(ZXPFDE_ReinitRoutine(context, noResume).singleSignOnReady);

        SingleSignOnCredential credential;
        ASSERT_TRUE(TakeSingleSignOnCredential(context, credential));
        EXPECT_EQ(credential.userName, u"alice");
        EXPECT_EQ(credential.domainName, u"CORP");
        ASSERT_EQ(credential.password.size(), std::strlen(kPrebootPassword));
        EXPECT_EQ(std::memcmp(credential.password.data(), kPrebootPassword, credential.password.size()), 0);
        // Taken once: the driver keeps nothing of it.
        EXPECT_FALSE(context.ssoPassword);
        EXPECT_FALSE(context.ssoPending.load());
        SingleSignOnCredential again;
        EXPECT_FALSE(TakeSingleSignOnCredential(context, again));
    }
}

// The Windows account a single sign-on will use is named in the driver's log, however the block
// stores its names.
TEST_F(Reinitialise, TheSingleSignOnAccountIsLogged)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide names" : "narrow names");
        test::DriverLogCapture log;
        // The started driver found no hand-over block; this test hands one over itself.
        ZxpFdeState().noHandoverBlock = false;
        context.reinitDone = false;
        context.userList.ClearUserList();
        // A different name for each form, so that a line logged in one pass cannot satisfy the
        // check in the other.
        putSsoUser(3, wide, wide ? "wendy" : "nora", "CORP");
        handover(handover::kFlagAlwaysSet | handover::kFlagSingleSignOn | handover::kFlagPasswordAsText, 3);
        keepPassword(kPrebootPassword);
        EXPECT_TRUE(ZXPFDE_ReinitRoutine(context, noResume).singleSignOnReady);
        EXPECT_NE(log.text().find(wide ? "  Using SSO : wendy\r\n" : "  Using SSO : nora\r\n"), std::string::npos)
            << log.text();
        // Taking the credential leaves nothing pending when the next pass starts.
        SingleSignOnCredential credential;
        EXPECT_TRUE(TakeSingleSignOnCredential(context, credential));
    }
}

// The logon side takes the credential through the private device once; the public device has no such code.
TEST_F(Reinitialise, PrivateRequestHandsTheCredentialOverOnce)
{
    // The handler is looked up and called directly, so this test covers the record's layout and
    // the peers the code is declared for. Refusing a caller is the dispatcher's work and is tested
    // further down.
    const ControlCode* code = FindPrivateCode(IOCTL_ZXPFDE_TAKESSOCREDENTIAL);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->peers, CodePeers::Privileged);
    EXPECT_EQ(code->size, kLargeRecordSize);
    EXPECT_EQ(FindPublicCode(IOCTL_ZXPFDE_TAKESSOCREDENTIAL), nullptr);

    putSsoUser(3, true, "alice", "CORP");
    handover(handover::kFlagAlwaysSet | handover::kFlagSingleSignOn, 3);
    keepPassword(kPrebootPassword);
    ASSERT_TRUE(ZXPFDE_ReinitRoutine(context, noResume).singleSignOnReady);

    std::vector<std::uint8_t> bytes(kLargeRecordSize, 0);
    RequestRecord record(bytes, true);
    ASSERT_EQ(code->handler(context, kernel::ControlPeer{}, record), 0u);
    EXPECT_EQ(record.u32(ssorecord::kPasswordLength), std::strlen(kPrebootPassword));
    EXPECT_EQ(std::memcmp(bytes.data() + ssorecord::kPassword, kPrebootPassword, std::strlen(kPrebootPassword)), 0);
    // The lengths include the wide terminator: "alice" is (5 + 1) * 2 = 12 bytes and "CORP" is (4
    // + 1) * 2 = 10, so a name with trailing characters would not match.
    EXPECT_EQ(std::memcmp(bytes.data() + ssorecord::kUserName, u"alice", 12), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + ssorecord::kDomainName, u"CORP", 10), 0);

    std::vector<std::uint8_t> again(kLargeRecordSize, 0);
    RequestRecord second(again, true);
    EXPECT_EQ(code->handler(context, kernel::ControlPeer{}, second), ssorecord::kNonePending);
    // A refused request must leave the record untouched, so no part of the credential is in it the
    // second time.
    EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](std::uint8_t b) { return b == 0; }));
}

// Whenever no account is found, the handed-over password is wiped at re-initialisation.
TEST_F(Reinitialise, PasswordWithoutAnAccountIsDroppedAtOnce)
{
    struct Case
    {
        const char* what;
        std::uint32_t flags;
        std::uint8_t slot;
        const char* password;
        const char* domain;
    };
    constexpr std::uint32_t sso = handover::kFlagAlwaysSet | handover::kFlagSingleSignOn;
    // Each row departs from the working set-up in one point. The user is put in slot 3 throughout,
    // so asking for slot 9 finds nobody, and the empty domain shows that a user name alone is not
    // enough.
    const Case cases[] = {
        {"not requested", handover::kFlagAlwaysSet, 3, kPrebootPassword, "CORP"},
        {"voided by a recovery logon", sso | handover::kFlagSingleSignOnVoid, 3, kPrebootPassword, "CORP"},
        {"no user in that slot", sso, 9, kPrebootPassword, "CORP"},
        {"wrong password", sso, 3, "another password", "CORP"},
        {"no domain", sso, 3, kPrebootPassword, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        context.reinitDone = false;
        context.userList.ClearUserList();
        putSsoUser(3, false, "alice", c.domain);
        handover(c.flags, c.slot);
        keepPassword(c.password);

        EXPECT_FALSE(ZXPFDE_ReinitRoutine(context, noResume).singleSignOnReady);
        EXPECT_FALSE(context.ssoPassword);
        EXPECT_FALSE(context.ssoPending.load());
        SingleSignOnCredential credential;
        EXPECT_FALSE(TakeSingleSignOnCredential(context, credential));
    }
}

TEST_F(Reinitialise, RemovingTheAutoLogonDropsAPendingCredential)
{
    // The helper's result is asserted first, because with nothing pending the checks below would
    // pass without proving anything.
    ASSERT_TRUE(readySingleSignOn());

    RemoveAutoLogonValues(context);
    EXPECT_FALSE(context.ssoPassword);
    SingleSignOnCredential credential;
    EXPECT_FALSE(TakeSingleSignOnCredential(context, credential));
}

// The service tells the host that the first user session began; only root (or the host's own
// account) may, and the service never forwards it for a caller. An ordinary account that could
// send it would only take single sign-on away, but it may not even do that.
TEST_F(Reinitialise, TheFirstSessionsDropIsServedToPrivilegedPeersOnly)
{
    EXPECT_EQ(FindPublicCode(IOCTL_ZXPFDE_DROPSSOCREDENTIAL), nullptr);
    EXPECT_EQ(RelayRuleFor(IOCTL_ZXPFDE_DROPSSOCREDENTIAL, kEverySub), std::nullopt);
    ASSERT_TRUE(readySingleSignOn());

    const struct
    {
        const char* what;
        bool privileged;
        std::uint32_t result;
        bool stillPending;
    } cases[] = {
        {"an ordinary account", false, kResultRefused, true},
        {"root", true, kResultSuccess, false},
        {"root again, with nothing pending", true, kResultSuccess, false},
    };
    // The rows build on each other and must keep their order: the refusal has to leave the
    // credential pending so that root finds something to drop, and the last row shows that
    // dropping nothing is also a success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes(kRecordSize, 0);
        zxp::storeLe32(bytes.data(), kRecordSize);
        kernel::ControlRequest request{IOCTL_ZXPFDE_DROPSSOCREDENTIAL, bytes, kRecordSize, kRecordSize, 0};
        kernel::ControlPeer peer;
        peer.uid = c.privileged ? 0 : 1000;
        peer.privileged = c.privileged;
        // The dispatcher reports success even for the refused caller. The refusal is given in the
        // record's result field, which is checked on its own.
        ASSERT_EQ(DispatchPrivateRequest(context, peer, request), kernel::STATUS_SUCCESS);
        EXPECT_EQ(zxp::loadLe32(bytes.data() + kRecordResult), c.result);
        EXPECT_EQ(context.ssoPending.load(), c.stillPending);
        EXPECT_EQ(static_cast<bool>(context.ssoPassword), c.stillPending);
    }
    SingleSignOnCredential credential;
    EXPECT_FALSE(TakeSingleSignOnCredential(context, credential));
}

// A password whose time is up is not handed over, even before the limit's watch has wiped it.
TEST_F(Reinitialise, APasswordPastItsLimitIsNotHandedOver)
{
    ASSERT_TRUE(readySingleSignOn());
    // A deadline equal to the present moment already counts as past. The fixture runs no watch
    // here, so taking the credential must check the time and wipe the password itself.
    context.ssoDeadline = SsoClockNow();

    SingleSignOnCredential credential;
    EXPECT_FALSE(TakeSingleSignOnCredential(context, credential));
    EXPECT_FALSE(context.ssoPassword);
    EXPECT_FALSE(context.ssoPending.load());
}

// The driver keeps the password it took from the hand-over block for its time limit at most, a
// machine setting, counted on the host's clock: the limit's watch wipes it by itself when the time is
// up, whether or not anyone asks.
TEST(SingleSignOnLimit, TheKeptPasswordIsWipedWhenItsTimeIsUp)
{
    const auto machine = platform::placePath(platform::Place::MachineState);
    std::filesystem::create_directories(machine);
    std::vector<std::uint8_t> low(handover::kScanTop, 0);
    // The block is at 0x9F000, 636 KiB into an image that covers the range the driver scans.
    std::uint8_t* block = low.data() + 0x9F000;
    zxp::storeLe32(block, handover::kMagic);
    zxp::storeLe32(block + handover::kFlags,
                   handover::kFlagAlwaysSet | handover::kFlagSingleSignOn | handover::kFlagPasswordAsText);
    // sizeof counts the terminating zero, so 16 bytes are copied for the 15 characters.
    std::memcpy(block + handover::kSingleSignOnText, kPrebootPassword, sizeof(kPrebootPassword));

    // The setting is in seconds and the limit in milliseconds: 60 becomes 60000. A missing setting
    // and 0 both give the default of 300 seconds, and 100000 seconds is cut down to 3600.
    const struct
    {
        const char* what;
        std::optional<std::uint32_t> setting;
        std::uint64_t limitMs;
    } cases[] = {
        {"no setting", std::nullopt, 300'000},
        {"a minute", 60, 60'000},
        {"zero", 0, 300'000},
        {"more than the most", 100'000, 3'600'000},
    };
    constexpr std::uint64_t kStart = 7'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The driver wipes what it took from the block where it found it.
        std::ofstream(machine / "sso-low.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));
        // The clock is atomic because the watch reads it from another thread while the test moves
        // it forward.
        std::atomic<std::uint64_t> now{kStart};
        MemoryParameterStore parameters;
        if (c.setting)
            parameters.setDword(u"SsoCredentialSeconds", *c.setting);
        auto memory = kernel::openPhysicalMemoryImage((machine / "sso-low.img").string());
        ASSERT_NE(memory, nullptr);
        DriverHost host;
        host.parameters = &parameters;
        host.lowMemory = memory.get();
        host.powerSupplyRoot.clear();
        host.clock = [&now] { return now.load(); };
        ASSERT_EQ(DriverEntry(host), kernel::STATUS_SUCCESS);
        CZXPFDE_Driver& context = *ZxpFdeContext();
        ASSERT_TRUE(context.ssoPending.load());

        // One millisecond before the limit, an explicit check must still leave the password alone.
        now = kStart + c.limitMs - 1;
        EXPECT_FALSE(ExpireSingleSignOn(context));
        EXPECT_TRUE(context.ssoPending.load());
        now = kStart + c.limitMs;
        // Nothing is called after the clock moves, so it is the watch that has to wipe the
        // password. It runs on its own thread, hence the wait.
        EXPECT_TRUE(devicelink::testing::eventually([&] { return !context.ssoPending.load(); }));
        EXPECT_FALSE(context.ssoPassword);
        // Unloading comes before the end of the loop body, because the driver still refers to the
        // clock, the parameters and the memory image, which are all local to this pass.
        ZxpFdeUnload();
    }
}

TEST_F(Reinitialise, OldSystemDataBlockIsUpgradedToVersion15)
{
    // Points into the medium itself, so the checks after the run see what was written to the disk.
    std::uint8_t* onDisk = boot->sector(boot->file("sdatblk"));
    onDisk[sdb::kVersionMajor] = 1;
    onDisk[sdb::kVersionMinor] = 2;
    // A value other than zero, so that the 0 expected below proves that the upgrade cleared the
    // field.
    onDisk[sdb::kV15Zero] = 0xEE;
    zxp::storeLe32(onDisk + sdb::kFlags, sdb::kFlagCompleted);
    // The old block is sealed after its last change, so it is a valid block of an older version
    // and not a damaged one.
    disk::ZxpBlockCrc32(onDisk);

    EXPECT_TRUE(ZXPFDE_ReinitRoutine(context, noResume).ran);

    EXPECT_EQ(onDisk[sdb::kVersionMajor], 1);
    EXPECT_EQ(onDisk[sdb::kVersionMinor], 5);
    // The upgrade adds two flags and must keep the one that was already set.
    EXPECT_EQ(zxp::loadLe32(onDisk + sdb::kFlags), sdb::kFlagCompleted | sdb::kFlagBufferSecret | sdb::kFlagVersion15);
    EXPECT_EQ(onDisk[sdb::kV15Zero], 0);
    const auto nonZero = [&](std::size_t at, std::size_t n) {
        return std::any_of(onDisk + at, onDisk + at + n, [](std::uint8_t b) { return b != 0; });
    };
    // The new fields are random, so they can be checked just for being filled. Even the shortest,
    // 8 bytes, would come out all zero once in 2^64 runs.
    EXPECT_TRUE(nonZero(sdb::kBufferSecret, 32));
    EXPECT_TRUE(nonZero(sdb::kV15Random32, 32));
    EXPECT_TRUE(nonZero(sdb::kV15Random8, 8));
    // The machine secret the machine users depend on is kept.
    EXPECT_EQ(std::memcmp(onDisk + sdb::kMachineSecret, secret(), 20), 0);
    // The copy in memory must follow the upgrade, as the driver goes on working with that copy.
    EXPECT_EQ(std::memcmp(onDisk, context.systemDataBlock.data(), 512), 0);
}

TEST_F(Reinitialise, CurrentSystemDataBlockIsNotRewritten)
{
    std::uint8_t* onDisk = boot->sector(boot->file("sdatblk"));
    const Block before(onDisk, onDisk + 512);
    ZXPFDE_ReinitRoutine(context, noResume);
    EXPECT_EQ(Block(onDisk, onDisk + 512), before);
}

// The users entry is put right in a way the file system stays valid; an entry that would run over
// its neighbours is left as it is.
TEST_F(Reinitialise, UsersEntryRepairKeepsTheDirectoryValid)
{
    const std::uint64_t fsStart = PrebootDisk::kFsStart;
    {
        // Entry 8 is the users file. It is emptied in the cached header and on the disk alike, so
        // that the repair starts from two copies that agree.
        disk::ZxpfsEntry users = disk::ZxpfsReadEntry(boot->disk.fsHeader.data(), 8);
        users.inUse = 0;
        users.sectorsUsed = 0;
        users.sectorsAllocated = 0;
        disk::ZxpfsWriteEntry(boot->disk.fsHeader.data(), 8, users);
        std::memcpy(boot->sector(fsStart), boot->disk.fsHeader.data(), 1024);
    }
    // Called directly and not through the routine, so the rule that re-initialisation runs once
    // does not get in the way of the second call below.
    FinishReinitTasks(context);
    const disk::ZxpfsEntry repaired = disk::ZxpfsReadEntry(boot->sector(fsStart), 8);
    EXPECT_EQ(repaired.inUse, 1);
    EXPECT_EQ(repaired.state, 0);
    EXPECT_EQ(repaired.sectorsUsed, 254);
    EXPECT_EQ(repaired.sectorsAllocated, 254);
    EXPECT_EQ(disk::ZxpfsValidate(boot->sector(fsStart), 600), disk::ZxpfsStatus::Ok);
    EXPECT_EQ(std::memcmp(boot->sector(fsStart), boot->disk.fsHeader.data(), 1024), 0);

    // cfgstrs moved into the room a full users file would take.
    disk::ZxpfsEntry users = disk::ZxpfsReadEntry(boot->disk.fsHeader.data(), 8);
    users.sectorsAllocated = 100;
    users.sectorsUsed = 100;
    disk::ZxpfsWriteEntry(boot->disk.fsHeader.data(), 8, users);
    disk::ZxpfsEntry cfg = disk::ZxpfsReadEntry(boot->disk.fsHeader.data(), 5);
    // A full users file takes 254 sectors, from its start to start + 253, so a neighbour at start
    // + 150 is in the way. With 100 sectors the two do not touch, and the entry must keep that
    // size.
    cfg.start = static_cast<std::uint16_t>(users.start + 150);
    disk::ZxpfsWriteEntry(boot->disk.fsHeader.data(), 5, cfg);
    std::memcpy(boot->sector(fsStart), boot->disk.fsHeader.data(), 1024);
    FinishReinitTasks(context);
    EXPECT_EQ(disk::ZxpfsReadEntry(boot->sector(fsStart), 8).sectorsAllocated, 100);
}

// The host re-initialises after it attached its disk: a Safe Start boot on an image file is settled
// and its boot log kept in the machine hive.
TEST(ReinitialiseHost, HostSettlesASafeStartBootOnAnImageFile)
{
    const auto machine = platform::placePath(platform::Place::MachineState);
    std::filesystem::create_directories(machine);
    constexpr std::uint64_t kSectors = 2048;
    std::vector<std::uint8_t> image(kSectors * 512, 0);
    std::uint8_t* daisy = image.data() + kDaisy * 512;
    std::memcpy(daisy + safestart::kDaisyMagic, "ZXVS", 4);
    daisy[safestart::kDaisyFlagsB] = 0x4;
    std::uint8_t* fs = daisy + safestart::kDaisyFsOffset * 512;
    disk::InitZxpfsHeader(fs);
    disk::ZxpfsVolume volume{};
    // Mounting with the absolute start sector makes the location returned below a sector of the
    // image, so multiplying it by 512 gives the offset in the file.
    ASSERT_EQ(disk::ZxpfsMount(&volume, fs, kDaisy + safestart::kDaisyFsOffset, 600), disk::ZxpfsStatus::Ok);
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, "zxbrlog", -1, false, true);
    ASSERT_EQ(at.status, disk::ZxpfsStatus::Ok);
    std::vector<std::uint8_t> log(std::size_t(at.sectorsUsed) * 512);
    for (std::size_t i = 0; i < log.size(); ++i)
        log[i] = static_cast<std::uint8_t>(i ^ 0x5C);
    std::memcpy(image.data() + at.sector * 512, log.data(), log.size());
    std::ofstream(machine / "disk.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    std::vector<std::uint8_t> low(handover::kScanTop, 0);
    std::uint8_t* block = low.data() + 0x9F000;
    std::memcpy(block, "ZXHX", 4);
    zxp::storeLe32(block + handover::kFlags, handover::kFlagAlwaysSet | handover::kFlagSafeStart);
    std::ofstream(machine / "low.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));

    RegistryParameterStore parameters;
    // The parameters are written before the host is started, because the host settles the Safe
    // Start soon after it has attached the disk.
    ASSERT_EQ(WriteParameterDword(parameters, safestart::kValue, safestart::kPrepared), kernel::STATUS_SUCCESS);
    ASSERT_EQ(WriteDaisyFile(parameters, kDaisy), kernel::STATUS_SUCCESS);

    std::string path = (zxp::testing::testExecutableDir() / "zxpfde").string();
    std::string lowArg = (machine / "low.img").string();
    std::string diskArg = (machine / "disk.img").string();
    char lowSwitch[] = "--low-memory";
    char diskSwitch[] = "--disk";
    // The argument array needs writable characters, so the paths are kept in named strings that
    // outlive the spawn call.
    char* argv[] = {path.data(), lowSwitch, lowArg.data(), diskSwitch, diskArg.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    std::uint32_t value = safestart::kPrepared;
    // Generous: the host starts under the sanitizers on a loaded machine.
    for (int i = 0; i < 1200 && value == safestart::kPrepared; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The host changes the value in its own process, so the test polls the shared hive. 1200
        // rounds of 50 ms give it up to a minute, and any value other than prepared ends the wait,
        // so a failure shows up at once.
        ReadParameterDword(parameters, safestart::kValue, value);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The host must handle SIGTERM and exit with 0. Being killed by the signal would make
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(value, safestart::kSucceeded);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> kept;
    // The log is read after the host has gone, which shows that it was stored in the hive and not
    // just held by the running process.
    ASSERT_EQ(parameters.queryValue(u"SafeStartData", type, kept), kernel::STATUS_SUCCESS);
    EXPECT_EQ(kept, log);
}

} // namespace
} // namespace zxp::fde::test
