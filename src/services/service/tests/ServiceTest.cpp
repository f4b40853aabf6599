/*
 * Sends requests to the service with a fake driver host behind it, and checks both the answer and
 * what reached the host. A typical test packs its fields in wire order, sends them as an ordinary
 * user or an administrator, and then reads the record or control code the fake kept. Those records
 * outlive a request, so helpers clear them first wherever an empty one must prove that nothing was
 * sent. The options count when the service is built, on first use or after restart(), so they are
 * set before that. A result with 0xE0000000 set carries a transport error; other results come from
 * inside the reply. A few tests call the functions behind the service directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "clients/service/ServiceProtocol.h"
#include "disk/bootadm/tests/BootEntryVariables.h"
#include "disk/sso/SsoRecord.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "formats/disk/PrebootFiles.h"
#include "formats/disk/UserBlock.h"
#include "formats/disk/UserBlockSeal.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/Adjustments.h"
#include "services/service/ConsoleSession.h"
#include "services/service/FdeQueries.h"
#include "services/service/SealedBlock.h"
#include "services/service/Service.h"
#include "services/service/UserModify.h"
#include "services/service/tests/FakeDriver.h"
#include "services/service/tests/ServiceFixture.h"
#include "testing/ReadRest.h"

namespace zxp::service {
namespace {

using testing::FakeControl;
using testing::FakeDriver;
using testing::kOtherUser;
using testing::kUser;
using testing::ServiceTest;
using testing::userBlock;

// Each case is tried by the ordinary user before the administrator, so the refusal is seen before
// this test has written the value.
TEST_F(ServiceTest, OnlyAdministratorsWriteMachineSettings)
{
    // The lower-case spelling of the client key and of autoencrypt must work like the usual one.
    // The last rows are near misses: ClientOther shares the client key's beginning without lying
    // below it, and a doubled or trailing backslash is refused even to an administrator.
    struct Case
    {
        std::u16string_view key;
        std::u16string_view name;
        std::uint32_t type;
        std::uint64_t value;
        bool admin; // an administrator may; an ordinary user never
    };
    // Every value the suite's programs write acts for the whole machine: policy, the enterprise
    // deadlines, automatic encryption and its outcome, the desktop Shredder switch.
    const Case cases[] = {
        {u"Software\\Zentrox\\Client", u"AutoFDE", kAdjustDword, 5, true},
        {u"SOFTWARE\\zentrox\\client", u"autoencrypt", kAdjustDword, 0, true},
        {u"Software\\Zentrox\\Client", u"AutoEncrypt", kAdjustDword, 1, true},
        {u"Software\\Zentrox\\Client", u"AutoEncrypt", kAdjustDelete, 0, true},
        {u"Software\\Zentrox\\Client\\Zentrox+ Shredder", u"DisableDesktopShredder", kAdjustDword, 1, true},
        {u"Software\\Zentrox\\Client\\Zentrox+ Shredder", u"DisableDesktopShredder", kAdjustDelete, 0, true},
        {u"Software\\Zentrox\\Client\\Policy", u"AllowUpdater", kAdjustDword, 1, true},
        {u"Software\\Zentrox\\Client\\Policy", u"UpdaterMaxInstallVersion", kAdjustDword, 9, true},
        {u"Software\\Zentrox\\Client\\Policy", u"UpdaterMaxInstallBugFix", kAdjustDword, 9, true},
        {u"Software\\Zentrox\\Client\\Policy", u"UpdaterMaxInstallBuild", kAdjustDword, 9, true},
        {u"Software\\Zentrox\\Client\\Policy", u"MaxPostpone_Mins", kAdjustDword, 60, true},
        {u"Software\\Zentrox\\Client\\Policy", u"UpdaterPeriod_Mins", kAdjustDword, 60, true},
        {u"Software\\Zentrox\\Client\\CentralCtrl", u"CommsTimeout", kAdjustQword, 1, true},
        {u"Software\\Zentrox\\Client\\CentralCtrl", u"CommsTimeoutWarn", kAdjustQword, 1, true},
        {u"Software\\Zentrox\\Client\\Policy", u"AllowKeyExport", kAdjustDword, 1, true},
        // The server's trust anchor, its key and the client's proxy: a user who set them could trust
        // their own CA or route the client through their own proxy.
        {u"Software\\Zentrox\\Client\\CentralCtrl", u"ServerCAFile", kAdjustSz, 0, true},
        {u"Software\\Zentrox\\Client\\CentralCtrl", u"Certificate", kAdjustBinary, 0, true},
        {u"Software\\Zentrox\\Client\\ProxySettings", u"HTTPSProxyAddress", kAdjustSz, 0, true},
        // Outside the client key nobody gets anything written.
        {u"Software\\Zentrox\\ClientOther", u"AutoFDE", kAdjustDword, 1, false},
        {u"Software\\Zentrox", u"AutoFDE", kAdjustDword, 1, false},
        {u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters", u"SafeStart", kAdjustDword, 1, false},
        {u"Software\\Zentrox\\Client\\\\Policy", u"AllowUpdater", kAdjustDword, 1, false},
        {u"Software\\Zentrox\\Client\\", u"AutoFDE", kAdjustDword, 1, false},
    };
    for (const Case& c : cases) {
        // Copying UTF-16 units into chars is enough for the trace, as the names in the table are
        // plain ASCII.
        SCOPED_TRACE(std::string(c.key.begin(), c.key.end()) + " " + std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(adjust(user(), c.key, c.name, c.type, c.value), kAccessDenied);
        EXPECT_EQ(adjust(admin(), c.key, c.name, c.type, c.value), c.admin ? 0u : kAccessDenied);
    }
    // The enterprise deadlines through their own call: the same rule.
    WireWriter stamps;
    stamps.u64(1111).u64(2222);
    EXPECT_EQ(call(user(), Op::SetAdminTimeStamp, std::move(stamps)), kAccessDenied);
    platform::RegistryKey central;
    ASSERT_EQ(central.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), 0);
    // The table's administrator wrote 1 to CommsTimeout. Reading 1 and not 1111 shows that the
    // refused call changed nothing.
    EXPECT_EQ(central.readQword(u"CommsTimeout"), 1u) << "the administrator's value stays";
}

TEST_F(ServiceTest, AdjustmentsReachTheMachineHive)
{
    // Bits 0 and 32 are set in this value. A DWORD keeps the low half, so 0x100000001 has to read
    // back as 1.
    ASSERT_EQ(adjust(admin(), u"Software\\Zentrox\\Client\\Zentrox+ Shredder", u"DisableDesktopShredder", kAdjustDword,
                     0x1'0000'0001ull),
              0u);
    WireWriter text;
    const std::u16string value = u"c:\\data";
    std::vector<std::uint8_t> bytes;
    // The request carries string data as raw UTF-16 bytes, low byte first and with the terminator:
    // seven characters and the zero make 16 bytes. readString gives the text back without that
    // zero.
    for (char16_t ch : value + u'\0')
        bytes.push_back(static_cast<std::uint8_t>(ch)), bytes.push_back(static_cast<std::uint8_t>(ch >> 8));
    text.text(u"Software\\Zentrox\\Client\\Settings").text(u"Folder").u32(kAdjustSz).u64(0).bytes(bytes);
    ASSERT_EQ(call(admin(), Op::MakeAdjustments, std::move(text)), 0u);

    platform::RegistryKey shredder, settings;
    ASSERT_EQ(shredder.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Zentrox+ Shredder"), 0);
    EXPECT_EQ(shredder.readDword(u"DisableDesktopShredder"), 1u); // only the 32-bit value
    ASSERT_EQ(settings.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Settings"), 0);
    EXPECT_EQ(settings.readString(u"Folder"), value);

    // Deleting: allowed where writing any value is, and a value that is not there is no failure.
    EXPECT_EQ(
        adjust(admin(), u"Software\\Zentrox\\Client\\Zentrox+ Shredder", u"DisableDesktopShredder", kAdjustDelete, 0),
        0u);
    // The key was opened before the deletion, so this also shows that an open handle sees the
    // change.
    EXPECT_FALSE(shredder.readDword(u"DisableDesktopShredder").has_value());
    EXPECT_EQ(adjust(user(), u"Software\\Zentrox\\Client", u"AutoEncrypt", kAdjustDelete, 0), kAccessDenied);
    EXPECT_EQ(adjust(admin(), u"Software\\Zentrox\\Client\\Nothing", u"Gone", kAdjustDelete, 0), 0u);

    // The time stamps of the enterprise client go to its own key.
    WireWriter stamps;
    stamps.u64(1111).u64(2222);
    ASSERT_EQ(call(admin(), Op::SetAdminTimeStamp, std::move(stamps)), 0u);
    platform::RegistryKey central;
    ASSERT_EQ(central.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), 0);
    EXPECT_EQ(central.readQword(u"CommsTimeout"), 1111u);
    EXPECT_EQ(central.readQword(u"CommsTimeoutWarn"), 2222u);
}

// Two kinds of refusal are kept apart. A request whose fields cannot be taken from the bytes gets
// transport error 87; one that can be read but holds an unusable type or text length gets
// fde::kResultOutOfRange as its result.
TEST_F(ServiceTest, UnsoundRequestsAreRefusedNotAnswered)
{
    // call() sets 0xE0000000 over the reply's error, so this value stands for error 87.
    const std::uint32_t refused = 0xE0000000 | 87;
    // Bytes left over, fields cut short, a type that is no value type, odd-length text, an
    // operation that does not exist, a key name longer than any the registry takes.
    WireWriter extra;
    extra.u32(7);
    EXPECT_EQ(call(user(), Op::FdeGetUserLimit, std::move(extra)), refused);
    WireWriter shortContext;
    // The operation takes a 64-bit context and 32-bit minutes, 12 bytes in all; only four are
    // sent.
    shortContext.u32(1);
    EXPECT_EQ(call(user(), Op::TokenSuspendPolicy, std::move(shortContext)), refused);
    WireWriter badType;
    badType.text(u"Software\\Zentrox\\Client").text(u"X").u32(7).u64(0).bytes({});
    EXPECT_EQ(call(admin(), Op::MakeAdjustments, std::move(badType)), fde::kResultOutOfRange);
    WireWriter oddText;
    // Three bytes are one UTF-16 unit and a half, so they cannot be a string value.
    const std::uint8_t three[3] = {'a', 0, 'b'};
    oddText.text(u"Software\\Zentrox\\Client").text(u"X").u32(kAdjustSz).u64(0).bytes(three);
    EXPECT_EQ(call(admin(), Op::MakeAdjustments, std::move(oddText)), fde::kResultOutOfRange);
    EXPECT_EQ(call(user(), static_cast<Op>(999), WireWriter()), refused);
    WireWriter longKey;
    longKey.text(std::u16string(2000, u'k')).text(u"X").u32(kAdjustDword).u64(0).bytes({});
    EXPECT_EQ(call(admin(), Op::MakeAdjustments, std::move(longKey)), refused);
    WireWriter oldHello;
    // The version is one above the service's own, so a client that speaks a later protocol is
    // turned away at its first request.
    oldHello.u32(kProtocolVersion + 1);
    EXPECT_EQ(call(user(), Op::Hello, std::move(oldHello)), refused);
}

TEST_F(ServiceTest, SuspensionsBelongToTheCallersAccount)
{
    EXPECT_EQ(state(user(), 0x1234), 0u);
    // Minutes above zero start a suspension at once, and the state then reads 1 for this account
    // and this context.
    EXPECT_EQ(suspend(user(), 0x1234, 30), 0u);
    EXPECT_EQ(state(user(), 0x1234), 1u);
    // The same context named by another account is another account's token.
    EXPECT_EQ(state(user(kOtherUser), 0x1234), 0u);
    // Zero minutes end a suspension. Ending one that this account does not hold still answers 0,
    // so the state of the first account has to be read to see that nothing was taken from it.
    EXPECT_EQ(suspend(user(kOtherUser), 0x1234, 0), 0u);
    EXPECT_EQ(state(user(), 0x1234), 1u);
    EXPECT_EQ(suspend(user(), 0x1234, 0), 0u);
    EXPECT_EQ(state(user(), 0x1234), 0u);
    // All bits set is no count of minutes: such a suspension waits for the account's next login,
    // and it holds from now on like a timed one.
    EXPECT_EQ(suspend(user(), 0x99, 0xFFFFFFFF), 0u);
    EXPECT_EQ(state(user(), 0x99), 1u);
}

TEST_F(ServiceTest, MountLettersAreClaimedInTheCallersNameAndReleasedByItAlone)
{
    // The name goes as bytes, followed by the preferred slot, where 0 states no preference. Slots
    // count letters from A as 0, so 3 is D and 4 is E.
    const auto claim = [this](const Caller& caller, const std::string& name, std::uint32_t preferred) {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}).u32(preferred);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(call(caller, Op::ClaimDriveSlot, std::move(w), &out), 0u);
        return WireReader(out).u32();
    };
    const auto release = [this](const Caller& caller, const std::string& name) {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
        return call(caller, Op::ReleaseDriveSlot, std::move(w));
    };
    // Taken straight from the slot table and not through a request, so D is in use under a key
    // that belongs to no account's mount.
    EXPECT_EQ(service().driveSlots().slotFor("rm:fs:1234", 3), 3u); // a USB stick holds D:
    EXPECT_EQ(claim(user(), "/run/a|/c.zxpvdisk", 0), 4u) << "the first free letter from D";
    EXPECT_EQ(claim(user(), "/run/a|/c.zxpvdisk", 9), 4u) << "a mount keeps the letter it holds";
    EXPECT_EQ(claim(user(), "/run/a|/d.zxpvdisk", 9), 9u) << "a free preferred letter";
    EXPECT_EQ(claim(user(kOtherUser), "/run/a|/c.zxpvdisk", 4), 5u) << "another account's mount, another letter";
    // Slot 3 belongs to the stick, 4 and 5 to the two accounts' mounts of the same name, so the
    // search from D ends at 6.
    EXPECT_EQ(claim(user(), "/run/a|/e.zxpvdisk", 3), 6u) << "a taken preferred letter: the first free";

    const std::string d = "/run/a|/d.zxpvdisk";
    // The key joins the account with the name. The same path sent by another account therefore
    // makes a different key and cannot reach this slot.
    const std::string dKey = mountSlotKey(kUser, {reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
    // A release that finds nothing of the caller's is answered with 0 as well, so only the lookup
    // on the next line shows that the slot stayed.
    EXPECT_EQ(release(user(kOtherUser), d), 0u);
    EXPECT_EQ(service().driveSlots().existingSlot(dKey), 9u);
    EXPECT_EQ(release(user(), d), 0u);
    // A key that holds no slot reads as 0, while the stick's slot is untouched by the release.
    EXPECT_EQ(service().driveSlots().existingSlot(dKey), 0u);
    EXPECT_EQ(service().driveSlots().existingSlot("rm:fs:1234"), 3u);

    WireWriter empty;
    empty.bytes({}).u32(0);
    // Any transport error will do here; the test fixes that the request is refused, not with which
    // code.
    EXPECT_GE(call(user(), Op::ClaimDriveSlot, std::move(empty)), 0xE0000000u) << "a name is needed";
}

// Processes of the test's own, each waiting until the test lets it end.
class Waiters
{
public:
    // The children share one pipe and block reading from it until the parent closes the write end.
    // Each child closes its inherited copy of that end first; otherwise the children would keep
    // the pipe open for one another and none would see the end of file. If the pipe cannot be
    // made, the list of processes stays empty.
    explicit Waiters(std::size_t count)
    {
        if (::pipe(m_pipe) != 0)
            return;
        for (std::size_t i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            // The child leaves through _exit, so it never returns into the test program and runs
            // none of its clean-up or reporting.
            if (pid == 0) {
                ::close(m_pipe[1]);
                char c;
                (void)!::read(m_pipe[0], &c, 1);
                ::_exit(0);
            }
            // A failed fork is left out, so pids() may be shorter than asked; the test that needs
            // an exact number asserts the size.
            if (pid > 0)
                m_pids.push_back(pid);
        }
        ::close(m_pipe[0]);
    }
    ~Waiters() { end(); }
    // Lets them end and reaps them: their numbers name no process after this.
    void end()
    {
        // Closing the write end wakes the children. A test may call end() before the destructor
        // does, so the descriptor is set to -1 to keep it from being closed twice. The list is
        // kept, because a test still needs the number of an ended process; a second wait for a
        // reaped child just fails.
        if (m_pipe[1] >= 0)
            ::close(m_pipe[1]);
        m_pipe[1] = -1;
        for (const pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
    }
    const std::vector<pid_t>& pids() const { return m_pids; }

private:
    int m_pipe[2] = {-1, -1};
    std::vector<pid_t> m_pids;
};

// The sessions noted at their start-up tasks are bounded per account and in all, and those of
// processes that ended go.
TEST_F(ServiceTest, NotedSessionsAreBoundedAndGoWithTheirProcesses)
{
    // StartupTasks is the request that notes a session. The process id is chosen per call, so one
    // test can stand for many sessions of an account.
    const auto startup = [this](uid_t uid, pid_t pid) {
        EXPECT_EQ(call(Caller{pid, uid, uid, false}, Op::StartupTasks, WireWriter()), 0u);
    };
    // A noted session is a pair of account and process id, so counting the pairs whose first part
    // matches gives the account's share.
    const auto heldBy = [this](uid_t uid) {
        const auto noted = service().registeredSessions();
        return std::count_if(noted.begin(), noted.end(), [uid](const auto& s) { return s.first == uid; });
    };
    // Six more than the bound, and all of them still running, because a process that has ended
    // would not be noted and could not fill the account's share.
    Waiters many(kMaxSessionsPerAccount + 6);
    ASSERT_EQ(many.pids().size(), kMaxSessionsPerAccount + 6);
    for (const pid_t pid : many.pids())
        startup(kUser, pid);
    EXPECT_EQ(heldBy(kUser), static_cast<std::ptrdiff_t>(kMaxSessionsPerAccount));
    startup(kOtherUser, ::getpid());
    EXPECT_EQ(heldBy(kOtherUser), 1) << "another account is noted";

    many.end();
    // The account was at its bound. Once its processes have been reaped, one more start-up of the
    // account clears the ended ones and notes this process. The test's own id may stand under both
    // accounts, since the account is part of the entry.
    startup(kUser, ::getpid());
    EXPECT_EQ(service().registeredSessions(),
              (std::set<std::pair<uid_t, pid_t>>{{kUser, ::getpid()}, {kOtherUser, ::getpid()}}))
        << "the account's processes that ended are gone";
    // A process that has ended is not noted at all.
    Waiters gone(1);
    gone.end();
    startup(kUser, gone.pids().front());
    // The one session is this process, noted above; the reaped child added none.
    EXPECT_EQ(heldBy(kUser), 1);
}

TEST_F(ServiceTest, SuspensionsAreBoundedInNumberAndTime)
{
    // The service reads the time through a reference to t, so moving t ages the suspensions
    // without waiting. The clock has to be set before the first request builds the service.
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    options.clock = [&t] { return t; };
    // One account naming context after context holds no more than the cap; the newest stay.
    ASSERT_EQ(suspend(user(kOtherUser), 7, 60), 0u);
    // Context n asks for 60 + n minutes, so 61 to 1060. The clock stands still during the loop and
    // none of them can end, which leaves the cap as the only reason for the count checked next.
    for (std::uint64_t context = 1; context <= 1000; ++context)
        ASSERT_EQ(suspend(user(), context, 60 + static_cast<std::uint32_t>(context)), 0u);
    EXPECT_EQ(service().suspensionCount(kUser), kMaxSuspensionsPerAccount);
    EXPECT_EQ(state(user(), 1000), 1u);
    EXPECT_EQ(state(user(), 1), 0u);
    EXPECT_EQ(state(user(kOtherUser), 7), 1u) << "another account's suspension is untouched";

    // Minutes near the 32-bit limit are clamped before they become a duration.
    ASSERT_EQ(suspend(user(), 2000, 0xFFFFFFFE), 0u);
    ASSERT_EQ(suspend(user(), 2001, 0xFFFFFFFF), 0u); // until the next login
    EXPECT_EQ(state(user(), 2000), 1u);
    EXPECT_EQ(state(user(), 2001), 1u);
    // One minute past the longest suspension ends both, whichever way they were asked for.
    t += kLongestSuspension + std::chrono::minutes(1);
    EXPECT_EQ(state(user(), 2000), 0u);
    EXPECT_EQ(state(user(), 2001), 0u) << "until login is bounded too";
    // The new suspension sets off the sweep: of everything the account held, only context 3000 is
    // left to count.
    ASSERT_EQ(suspend(user(), 3000, 60), 0u);
    EXPECT_EQ(service().suspensionCount(kUser), 1u) << "ended entries are swept";

    // A login of the account ends what waited for it, and only that.
    ASSERT_EQ(suspend(user(), 3001, 0xFFFFFFFF), 0u);
    // StartupTasks counts as the account's login. It ends 3001, which waited for one, while 3000
    // keeps its 60 minutes.
    ASSERT_EQ(call(user(), Op::StartupTasks, WireWriter()), 0u);
    EXPECT_EQ(state(user(), 3001), 0u);
    EXPECT_EQ(state(user(), 3000), 1u);
}

TEST_F(ServiceTest, TheCredentialDigestGoesOnlyToPrivilegedCallers)
{
    // Both values are set before the request so that they can be recognised in the answer: the
    // flags at offset 0 and the digest from offset 42.
    driver.digest.fill(0x5A);
    driver.loginFlags = 0x02;
    std::vector<std::uint8_t> out;
    ASSERT_EQ(call(admin(), Op::FdeGetHookInfo, WireWriter(), &out), 0u);
    ASSERT_EQ(out.size(), kHookInfoSize);
    EXPECT_EQ(zxp::loadLe32(out.data()), 0x02u);
    EXPECT_EQ(zxp::loadLe32(out.data() + 8), 7u);
    EXPECT_EQ(out[16], 2u);
    // Bytes 42 and 61 are the first and last of the 20-byte digest, so checking the two fixes both
    // its place and its length.
    EXPECT_EQ(out[42], 0x5A);
    EXPECT_EQ(out[61], 0x5A);
    ASSERT_EQ(call(user(), Op::FdeGetHookInfo, WireWriter(), &out), 0u);
    EXPECT_EQ(out[16], 2u);
    // An ordinary caller still gets a successful answer with the other fields filled, such as byte
    // 16; only the 20 digest bytes are zeros.
    EXPECT_EQ(std::count(out.begin() + 42, out.begin() + 62, 0), 20);
    // Without the hand-over the record stays empty and the driver's answer comes through.
    driver.handover = false;
    EXPECT_EQ(call(admin(), Op::FdeGetHookInfo, WireWriter(), &out), 0xC0010008u);
}

TEST_F(ServiceTest, UninstallConditionsFollowTheDriverHost)
{
    // The fake starts out with a protected partition, so the answer is no. It turns to 0 as soon
    // as the count of such partitions is zero.
    EXPECT_EQ(call(user(), Op::FdeCheckUninstall, WireWriter()), codes::service::AnsweredNo);
    driver.protectedPartitions = 0;
    EXPECT_EQ(call(user(), Op::FdeCheckUninstall, WireWriter()), 0u);
    // No driver host on the machine: nothing is encrypted.
    control.present = false;
    // This holds while nothing else on the machine speaks of an encrypted disk; a later test
    // covers the signs that turn the answer to no although no host is there.
    EXPECT_EQ(call(user(), Op::FdeCheckUninstall, WireWriter()), 0u);
    // Every other question needs the host.
    EXPECT_EQ(call(user(), Op::FdeGetUserLimit, WireWriter()), codes::service::DriverRequestFailed);
}

TEST_F(ServiceTest, FirmwareQueriesReadTheFirmwareFolder)
{
    std::vector<std::uint8_t> out;
    // The firmware folder does not exist yet. The same service answers differently once it does,
    // so the folder is looked at for each request and not remembered.
    EXPECT_EQ(call(user(), Op::FdeIsEfi, WireWriter()), codes::service::AnsweredNo);
    std::filesystem::create_directories(options.firmwareDir / "efivars");
    EXPECT_EQ(call(user(), Op::FdeIsEfi, WireWriter()), 0u);
    // Without the SecureBoot variable the question is still answered, with 0 for off.
    ASSERT_EQ(call(user(), Op::FdeIsSecureBoot, WireWriter(), &out), 0u);
    EXPECT_EQ(WireReader(out).u32(), 0u);
    // Linux shows a firmware variable as four bytes of attributes followed by its data, so the
    // fifth byte, 1, is the value. The length is given explicitly because the data contains zero
    // bytes.
    std::ofstream(options.firmwareDir / "efivars" / "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::ios::binary)
        .write("\x06\x00\x00\x00\x01", 5);
    ASSERT_EQ(call(user(), Op::FdeIsSecureBoot, WireWriter(), &out), 0u);
    EXPECT_EQ(WireReader(out).u32(), 1u);
}

TEST_F(ServiceTest, TheWorkstationKeyGoesOnlyToPrivilegedCallers)
{
    driver.secret.fill(0x6B);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(call(admin(), Op::FdeGetWorkstationKey, WireWriter(), &out), 0u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0x6B));
    // The number of control codes the fake has seen so far. If it is the same after the refusal,
    // the service decided on its own before any request went out.
    const auto asked = driver.codes.size();
    EXPECT_EQ(call(user(), Op::FdeGetWorkstationKey, WireWriter(), &out), kAccessDenied);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(driver.codes.size(), asked); // the host was not even asked

    // Anyone may learn that the key is there, and nothing more.
    EXPECT_EQ(call(user(), Op::FdeHasWorkstationKey, WireWriter(), &out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(ServiceTest, AKeyboardFileReachesTheHostAsTheServicesOwnFile)
{
    // The smallest set of facts the service checks: the magic in the first four bytes, format 1 at
    // offset 4 and a layout count above zero at offset 5. The remaining bytes are filler.
    std::vector<std::uint8_t> file(600, 0x11);
    std::copy_n("ZXKB", 4, file.begin());
    file[4] = 1;
    file[5] = 2;
    WireWriter w;
    w.bytes(file);
    ASSERT_EQ(call(admin(), Op::FdeSetKeyboard, std::move(w)), 0u);
    EXPECT_EQ(driver.keyboardBytes, file);
    // The host is given a path and not the bytes. The service writes its own copy below its state
    // folder, and the fake has read it by the time the request returns.
    const std::filesystem::path named(driver.keyboardPath);
    EXPECT_EQ(named.parent_path(), platform::placePath(platform::Place::MachineState) / "zxpsrv");
    EXPECT_FALSE(std::filesystem::exists(named)) << "the handed-over copy is gone again";
    // The host's answer comes through.
    driver.keyboardResult = 0xC001002F;
    // A new writer is needed because the first one was moved into the request.
    WireWriter again;
    again.bytes(file);
    EXPECT_EQ(call(admin(), Op::FdeSetKeyboard, std::move(again)), 0xC001002Fu);

    // Only keyboard files are handed on.
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Copies the good file and changes one byte, so each case fails for a single reason.
    auto withByte = [&](std::size_t at, std::uint8_t v) {
        auto b = file;
        b[at] = v;
        return b;
    };
    const Case bad[] = {
        {"another magic", withByte(0, 'Q')},
        {"another format", withByte(4, 2)},
        {"no layouts", withByte(5, 0)},
        {"shorter than a header", std::vector<std::uint8_t>(file.begin(), file.begin() + 8)},
    };
    // Emptied here and checked after the loop: had any of the bad files been handed on, a path
    // would be left.
    driver.keyboardPath.clear();
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        WireWriter req;
        req.bytes(c.bytes);
        EXPECT_EQ(call(admin(), Op::FdeSetKeyboard, std::move(req)), fde::kResultOutOfRange);
    }
    EXPECT_TRUE(driver.keyboardPath.empty());
    // Larger than the pre-boot file holds: not even read.
    WireWriter huge;
    // One byte over the limit fails while the request is being read, so it gives transport error
    // 87, not the out-of-range result of the files above.
    huge.bytes(std::vector<std::uint8_t>(kMaxKeyboardFile + 1, 0));
    EXPECT_EQ(call(admin(), Op::FdeSetKeyboard, std::move(huge)), 0xE0000000 | 87);
}

TEST_F(ServiceTest, PreBootUsersAreAddedAndRemovedByTheAdministratorsDigest)
{
    // A digest field is 32 bytes wide, with 20 bytes of SHA-1 in front and zeros behind. Different
    // fill bytes show which of the two digests landed in which field.
    std::vector<std::uint8_t> digest(32, 0), adminDigest(32, 0);
    std::fill_n(digest.begin(), 20, 0x11);
    std::fill_n(adminDigest.begin(), 20, 0xAD);
    auto add = [&](const Caller& caller, std::u16string_view name, std::uint32_t uses, std::uint32_t retries) {
        WireWriter w;
        w.text(name).raw(digest).text(u"admin").raw(adminDigest).u32(uses).u32(0x1003).u32(retries);
        return call(caller, Op::FdeAddUserDirect, std::move(w));
    };
    ASSERT_EQ(add(admin(), u"jo.smith", 255, 5), 0u);
    // A reference to the fake's own record, so the checks after the removal further down read the
    // record of that request.
    const auto& r = driver.lastUserChange;
    ASSERT_EQ(r.size(), 1237u);
    // Offset 520 tells the kinds of change apart: 1 adds a user, 2 removes one, and 32 changes one
    // in the modify test below. The administrator's digest follows at 524, the user's name at 560
    // and the user's digest at 580.
    EXPECT_EQ(zxp::loadLe32(r.data() + 520), 1u);
    EXPECT_TRUE(std::equal(adminDigest.begin(), adminDigest.end(), r.begin() + 524));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 560)), "jo.smith");
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), r.begin() + 580));
    EXPECT_EQ(zxp::loadLe32(r.data() + 629), 0u);
    EXPECT_EQ(zxp::loadLe32(r.data() + 633), 0x1003u);
    // Retries and uses are 32-bit words on the wire but single bytes in the record, so a larger
    // number has to be refused: 256 uses would otherwise be stored as 0.
    EXPECT_EQ(r[637], 5);
    EXPECT_EQ(r[638], 255);
    // The host's verdict on the digest comes through.
    driver.userChangeResult = 0xC0010005;
    EXPECT_EQ(add(admin(), u"jo.smith", 255, 5), 0xC0010005u);
    driver.userChangeResult = 0;

    // Cleared once for all the refusals; the check after them then covers every one.
    driver.lastUserChange.clear();
    struct Case
    {
        const char* what;
        Caller caller;
        std::u16string name;
        std::uint32_t uses;
        std::uint32_t result;
    };
    const Case refused[] = {
        {"ordinary user", user(), u"jo", 255, kAccessDenied},
        {"empty name", admin(), u"", 255, fde::kResultOutOfRange},
        {"name beyond ASCII", admin(), u"j\u00F6rg", 255, fde::kResultOutOfRange},
        {"control character", admin(), u"jo\n", 255, fde::kResultOutOfRange},
        {"uses beyond a byte", admin(), u"jo", 256, fde::kResultOutOfRange},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(add(c.caller, c.name, c.uses, 5), c.result);
    }
    WireWriter longName;
    // The name field runs from 560 to 580, so 21 characters cannot fit. This fails while the
    // request is read and gives error 87, unlike the short but unusable names above.
    longName.text(std::u16string(21, u'a')).raw(digest).text(u"admin").raw(adminDigest).u32(255).u32(0).u32(5);
    EXPECT_EQ(call(admin(), Op::FdeAddUserDirect, std::move(longName)), 0xE0000000 | 87);
    EXPECT_TRUE(driver.lastUserChange.empty()) << "nothing refused reached the host";

    WireWriter remove;
    remove.text(u"jo.smith").text(u"admin").raw(adminDigest);
    ASSERT_EQ(call(admin(), Op::FdeRemoveUserDirect, std::move(remove)), 0u);
    EXPECT_EQ(zxp::loadLe32(r.data() + 520), 2u);
    EXPECT_EQ(zxp::loadLe32(r.data() + 556), 1u); // its recovery companion goes too
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 560)), "jo.smith");
    EXPECT_TRUE(std::equal(adminDigest.begin(), adminDigest.end(), r.begin() + 524));
    WireWriter byUser;
    byUser.text(u"jo.smith").text(u"admin").raw(adminDigest);
    EXPECT_EQ(call(user(), Op::FdeRemoveUserDirect, std::move(byUser)), kAccessDenied);
}

TEST_F(ServiceTest, ConversionsCarryTheAdministratorsDigestAndOnlyAdministratorsStartThem)
{
    // Everybody counts as being at the console here, so the refusals that follow rest on missing
    // privilege alone.
    options.atConsole = [](pid_t, uid_t) { return std::optional<bool>(true); };
    std::vector<std::uint8_t> adminDigest(32, 0);
    std::fill_n(adminDigest.begin(), 20, 0xAD);
    auto convert = [&](const Caller& caller, Op op) {
        WireWriter w;
        // The record has another order than the wire. The disk, sent second, lands at offset 10,
        // and the first word, 0x3, at 581 behind the administrator's digest.
        w.u32(0x3).u32(1).u32(0x6).u32(6).text(u"admin").raw(adminDigest);
        return call(caller, op, std::move(w));
    };
    for (const Op op : {Op::FdeEncryptDirect, Op::FdeDecryptDirect}) {
        // Cleared for both operations, or the record of the encryption would pass for one sent by
        // the refused decryption.
        driver.lastConversion.clear();
        EXPECT_EQ(convert(user(), op), kAccessDenied);
        EXPECT_TRUE(driver.lastConversion.empty());
        ASSERT_EQ(convert(admin(), op), 0u);
        const auto& r = driver.lastConversion;
        EXPECT_EQ(driver.codes.back(),
                  op == Op::FdeEncryptDirect ? fde::IOCTL_ZXPFDE_ENCRYPTDISK : fde::IOCTL_ZXPFDE_DECRYPTDISK);
        EXPECT_EQ(zxp::loadLe16(r.data() + 8), 0xFFFFu);
        EXPECT_EQ(zxp::loadLe32(r.data() + 10), 1u);
        EXPECT_EQ(zxp::loadLe32(r.data() + 521), 6u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 525)), "admin");
        // The record is packed without padding, so its words stand at odd offsets such as 521, 577
        // and 581 and are read byte by byte with loadLe32.
        EXPECT_TRUE(std::equal(adminDigest.begin(), adminDigest.end(), r.begin() + 545));
        EXPECT_EQ(zxp::loadLe32(r.data() + 577), 0x6u);
        EXPECT_EQ(zxp::loadLe32(r.data() + 581), 0x3u);
    }
    // Pausing and resuming are also the console user's; the host's battery answer comes through.
    driver.conversionResult = 0xC0010015;
    WireWriter resume;
    // All bits set in the disk word goes to the host unchanged, so the service must not treat it
    // as an out-of-range disk.
    resume.u32(0xFFFFFFFF);
    EXPECT_EQ(call(user(), Op::FdeResumeEncryption, std::move(resume)), 0xC0010015u);
    EXPECT_EQ(driver.codes.back(), fde::IOCTL_ZXPFDE_RESUME);
    EXPECT_EQ(zxp::loadLe32(driver.lastConversion.data() + 10), 0xFFFFFFFFu);
    driver.conversionResult = 0;
    WireWriter stop;
    stop.u32(2).u32(1);
    EXPECT_EQ(call(user(), Op::FdeStopEncryption, std::move(stop)), 0u);
    EXPECT_EQ(driver.codes.back(), fde::IOCTL_ZXPFDE_STOPOPERATION);
    // The stop record holds the disk, 2, at offset 10 and the second word of the request at 520,
    // one byte before the place where the start record keeps its scheme.
    EXPECT_EQ(zxp::loadLe32(driver.lastConversion.data() + 10), 2u);
    EXPECT_EQ(zxp::loadLe32(driver.lastConversion.data() + 520), 1u);
}

// The digest the pre-boot side makes of a typed password, in its 32-byte field.
std::vector<std::uint8_t> sha1Field(std::string_view password)
{
    // The tests compute expected digests with the service's own function; the known SHA-1 answer
    // checked in the next test keeps that from being circular.
    const SecureBuffer digest =
        preBootDigest({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    return {digest.data(), digest.data() + digest.size()};
}

std::span<const std::uint8_t> utf8(std::string_view text)
{
    // A view and not a copy: the text has to live until the writer has taken the bytes.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(ServiceTest, PasswordsBecomeTheDigestsThePreBootSideMakes)
{
    // SHA-1 of "abc", the known answer, then zeros.
    const std::vector<std::uint8_t> abc = sha1Field("abc");
    const std::uint8_t known[] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                  0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    ASSERT_EQ(abc.size(), 32u);
    EXPECT_TRUE(std::equal(std::begin(known), std::end(known), abc.begin()));
    // Twenty bytes of SHA-1 and twelve zeros fill the 32-byte field.
    EXPECT_TRUE(std::all_of(abc.begin() + 20, abc.end(), [](std::uint8_t b) { return b == 0; }));

    // The name has one letter outside ASCII, two bytes in UTF-8. The digest is expected over
    // exactly these bytes, with no conversion in between.
    const std::string secret = "p\xC3\xA4ss w0rd"; // UTF-8 as the client sends it
    WireWriter add;
    // On the wire the user's password comes first and the administrator's second. In the record it
    // is the other way round: the administrator's digest stands at 524 and the user's at 580.
    add.text(u"Bob").bytes(utf8("bobs pw")).text(u"").bytes(utf8(secret)).u32(255).u32(0x1003).u32(255);
    ASSERT_EQ(call(admin(), Op::FdeAddUser, std::move(add)), 0u);
    const auto& r = driver.lastUserChange;
    EXPECT_EQ(zxp::loadLe32(r.data() + 520), 1u);
    EXPECT_TRUE(std::equal(r.begin() + 524, r.begin() + 556, sha1Field(secret).begin()));
    EXPECT_TRUE(std::equal(r.begin() + 580, r.begin() + 612, sha1Field("bobs pw").begin()));

    WireWriter remove;
    remove.text(u"Bob").text(u"admin").bytes(utf8(secret));
    ASSERT_EQ(call(admin(), Op::FdeRemoveUser, std::move(remove)), 0u);
    EXPECT_EQ(zxp::loadLe32(r.data() + 520), 2u);
    EXPECT_TRUE(std::equal(r.begin() + 524, r.begin() + 556, sha1Field(secret).begin()));

    // A password longer than the pre-boot side takes is not a request.
    WireWriter huge;
    // One byte over the limit is enough, and it is caught while the request is read.
    huge.text(u"bob").text(u"admin").bytes(std::vector<std::uint8_t>(kMaxPasswordBytes + 1, 'a'));
    EXPECT_EQ(call(admin(), Op::FdeRemoveUser, std::move(huge)), 0xE0000000 | 87);
}

TEST_F(ServiceTest, AConversionWithoutAnAdministratorNameTakesTheFirstAdministrators)
{
    // Returns the administrator name that reached the host, at offset 525 of the record. The size
    // is checked first, so a request that sent nothing gives a readable mismatch and not a read
    // past the end.
    auto encrypt = [&](std::u16string_view name) {
        WireWriter w;
        w.u32(0).u32(0).u32(0x2).u32(1).text(name).bytes(utf8("Adt6qRhtwc1nwLor"));
        driver.lastConversion.clear();
        EXPECT_EQ(call(admin(), Op::FdeEncrypt, std::move(w)), 0u);
        return driver.lastConversion.size() > 545
                   ? std::string(reinterpret_cast<const char*>(driver.lastConversion.data() + 525))
                   : std::string("(not sent)");
    };
    // No pre-boot user yet: the first start's administrator.
    EXPECT_EQ(encrypt(u""), "admin");
    // Slot 0 is the first administrator's. Once it holds a block, the name in that block replaces
    // the default for a request that names nobody.
    driver.blocks[0] = userBlock("root-of-trust", 0, 0, 0xFF);
    EXPECT_EQ(encrypt(u""), "root-of-trust");
    EXPECT_EQ(encrypt(u"other"), "other") << "a name given is passed on";
    EXPECT_TRUE(std::equal(driver.lastConversion.begin() + 545, driver.lastConversion.begin() + 577,
                           sha1Field("Adt6qRhtwc1nwLor").begin()));

    WireWriter decrypt;
    decrypt.u32(0).u32(0).u32(0x2).u32(1).text(u"").bytes(utf8("x"));
    EXPECT_EQ(call(user(), Op::FdeDecrypt, std::move(decrypt)), kAccessDenied);
}

// A machine whose boot disk has no pre-boot user store yet gets its first encryption through the
// host's set-up: slot 0 is the administrator's, the loader image comes from a root-owned folder.
TEST_F(ServiceTest, TheFirstEncryptionSetsUpThePreBootSide)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(::testing::TempDir()) / ("zxpcore-" + std::to_string(::getpid()));
    // Removes what an earlier run with the same process id may have left, as a stale image or link
    // would change the outcome.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path image = folder / "zxpldr.bin";
    std::ofstream(image) << "loader";
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    // The image must belong to the account named here. Taking the effective user, where the
    // fixture sets 0, lets the test run without being root.
    options.owner = ::geteuid();
    options.loaderImage = image;
    // This is what sends a first encryption to the host's set-up instead of a conversion start.
    driver.noUsersFile = true;

    auto encrypt = [&](Op op, std::u16string_view name) {
        WireWriter w;
        // In order: flags, disk 0, partition mask 0x2 and scheme 1. The direct form ends with the
        // 32 digest bytes as they are, the other with a password that carries its own length.
        w.u32(0x18).u32(0).u32(0x2).u32(1).text(name);
        if (op == Op::FdeEncryptDirect)
            w.raw(sha1Field("Adt6qRhtwc1nwLor"));
        else
            w.bytes(utf8("Adt6qRhtwc1nwLor"));
        driver.lastSetup.clear();
        driver.lastConversion.clear();
        return call(admin(), op, std::move(w));
    };
    ASSERT_EQ(encrypt(Op::FdeEncrypt, u""), 0u);
    ASSERT_EQ(driver.lastSetup.size(), fde::kLargeRecordSize);
    EXPECT_TRUE(driver.lastConversion.empty()) << "no conversion start besides the set-up";
    const auto& r = driver.lastSetup;
    namespace rec = fde::setuprecord;
    // The request's 0x18 does not appear as such; the set-up record carries two named flags in its
    // place.
    EXPECT_EQ(zxp::loadLe32(r.data() + rec::kFlags), rec::kFlagRequest200 | rec::kFlagRequest400);
    EXPECT_EQ(zxp::loadLe32(r.data() + rec::kLayout), 1u);
    EXPECT_EQ(zxp::loadLe32(r.data() + rec::kPartitionMask), 0x2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + rec::kUserName)), "admin");
    EXPECT_TRUE(std::equal(r.begin() + rec::kPasswordDigest, r.begin() + rec::kPasswordDigest + 20,
                           sha1Field("Adt6qRhtwc1nwLor").begin()));
    // The request has no field for a failure limit. 0xFF is the value that stands for "not
    // counted" in the modify test below as well.
    EXPECT_EQ(r[rec::kFailureLimit], 0xFF);
    std::string path;
    // The path is stored as UTF-16 and ends at two zero bytes. Taking the low byte of each unit is
    // enough for the comparison with an ASCII path.
    for (std::size_t at = rec::kLoaderPath; r[at] != 0 || r[at + 1] != 0; at += 2)
        path.push_back(static_cast<char>(r[at]));
    EXPECT_EQ(path, "\\??\\" + image.native()) << "the form the host maps to a caller's own file";
    EXPECT_EQ(driver.disks.back(), 0u);

    driver.setupResult = 0xC0010009;
    EXPECT_EQ(encrypt(Op::FdeEncrypt, u"admin"), 0xC0010009u) << "the host's answer is passed on";
    driver.setupResult = 0;

    // The direct form and decryption never set a machine up.
    EXPECT_EQ(encrypt(Op::FdeEncryptDirect, u"admin"), 0u);
    EXPECT_TRUE(driver.lastSetup.empty());
    EXPECT_FALSE(driver.lastConversion.empty());
    EXPECT_EQ(encrypt(Op::FdeDecrypt, u"admin"), 0u);
    EXPECT_TRUE(driver.lastSetup.empty());

    // An image someone else could have written or swapped never reaches the host.
    const fs::path link = folder / "link.bin";
    // The link leads to the good image, so its refusal is due to being a link and not to what it
    // points at.
    fs::create_symlink(image, link);
    const struct
    {
        const char* what;
        fs::path image;
        fs::perms folderPerms;
        fs::perms imagePerms;
    } refused[] = {
        {"missing", folder / "none.bin", fs::perms::owner_all, fs::perms::owner_read},
        {"a link", link, fs::perms::owner_all, fs::perms::owner_read},
        {"group-writable image", image, fs::perms::owner_all, fs::perms::owner_read | fs::perms::group_write},
        {"world-writable folder", image, fs::perms::owner_all | fs::perms::others_all, fs::perms::owner_read},
    };
    for (const auto& c : refused) {
        // Dropping the service first makes the next request build one from this case's image.
        restart();
        options.loaderImage = c.image;
        // Both modes are set in each round, which also undoes the previous case: the
        // group-writable image runs in a closed folder, and the open folder holds an image without
        // group access.
        fs::permissions(folder, c.folderPerms);
        fs::permissions(image, c.imagePerms);
        EXPECT_EQ(encrypt(Op::FdeEncrypt, u""), fde::kResultNoLoader) << c.what;
        EXPECT_TRUE(driver.lastSetup.empty()) << c.what;
        EXPECT_TRUE(driver.lastConversion.empty()) << c.what;
    }
    fs::remove_all(folder);
}

// Safe Start on a BIOS machine: the host installs the loader from the root-owned image with its
// Safe Start flag; an administrator asks, an image others could have written never goes, and a
// UEFI machine gets the pre-boot manager on its EFI system partition first.
TEST_F(ServiceTest, SafeStartPreparesTheLoaderFromTheTrustedImage)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(::testing::TempDir()) / ("zxpcore-safe-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path image = folder / "zxpldr.bin";
    std::ofstream(image) << "loader";
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    options.owner = ::geteuid();
    options.loaderImage = image;
    // No such folder is ever made, so the machine passes for one without UEFI in the first half of
    // the test.
    options.firmwareDir = folder / "no-firmware";
    // The record is cleared before each request, so the refusals below can check that it stayed
    // empty.
    auto enable = [&](const Caller& caller, std::uint32_t value) {
        driver.lastSafeStart.clear();
        WireWriter w;
        w.u32(value).u32(0).bytes({});
        return call(caller, Op::FdeEnableTestMode, std::move(w));
    };

    ASSERT_EQ(enable(admin(), 0), 0u);
    ASSERT_EQ(driver.lastSafeStart.size(), fde::kLargeRecordSize);
    std::string path;
    // The loader path starts at 524 as UTF-16 and ends at two zero bytes, in the same form that
    // the first encryption sends.
    for (std::size_t at = 524; driver.lastSafeStart[at] != 0 || driver.lastSafeStart[at + 1] != 0; at += 2)
        path.push_back(static_cast<char>(driver.lastSafeStart[at]));
    EXPECT_EQ(path, "\\??\\" + image.native());
    EXPECT_EQ(enable(admin(), 0xFFFFFFFF), 0u) << "the value is a plain word";

    EXPECT_EQ(enable(user(), 0), kAccessDenied);
    EXPECT_TRUE(driver.lastSafeStart.empty());

    driver.safeStartResult = 0xC0010009;
    EXPECT_EQ(enable(admin(), 0), 0xC0010009u) << "the host's answer is passed on";
    driver.safeStartResult = 0;

    fs::permissions(image, fs::perms::owner_read | fs::perms::group_write);
    EXPECT_EQ(enable(admin(), 0), fde::kResultNoLoader);
    EXPECT_TRUE(driver.lastSafeStart.empty());
    // Puts the accepted mode back; the UEFI half uses the same image and would otherwise stop at
    // the image check.
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);

    // UEFI: the pre-boot manager goes over the system's boot files first, and they come back when
    // the host cannot prepare the trial boot.
    const fs::path esp = folder / "esp";
    const auto put = [](const fs::path& where, const std::string& content) {
        fs::create_directories(where.parent_path());
        std::ofstream(where) << content;
    };
    const auto text = [](const fs::path& where) {
        std::ifstream in(where);
        return zxp::testing::readRest(in);
    };
    put(esp / "EFI/Microsoft/Boot/bootmgfw.efi", "boot manager");
    put(esp / "EFI/Boot/bootx64.efi", "fallback");
    put(folder / "zxbtmgrx.efi", "pre-boot manager");
    options.espFolder = esp;
    // This folder exists, and that is enough for the service to take the UEFI way. The rebuilt
    // service also gets the partition set one line above.
    options.firmwareDir = folder;
    restart();
    EXPECT_EQ(enable(admin(), 0), 0u);
    EXPECT_FALSE(driver.lastSafeStart.empty());
    // The manager now stands in both places, and the former fallback loader is kept beside its
    // replacement as _boot.efi.
    EXPECT_EQ(text(esp / "EFI/Microsoft/Boot/bootmgfw.efi"), "pre-boot manager");
    EXPECT_EQ(text(esp / "EFI/Boot/bootx64.efi"), "pre-boot manager");
    EXPECT_EQ(text(esp / "EFI/Boot/_boot.efi"), "fallback");
    // The second run starts with the manager already in place, so the old texts can only return
    // from the copies kept by the first run. Taking fresh copies now would save the manager over
    // the originals.
    driver.safeStartResult = 0xC001000D;
    EXPECT_EQ(enable(admin(), 0), 0xC001000Du);
    EXPECT_EQ(text(esp / "EFI/Microsoft/Boot/bootmgfw.efi"), "boot manager");
    EXPECT_EQ(text(esp / "EFI/Boot/bootx64.efi"), "fallback");
    EXPECT_FALSE(fs::exists(esp / "EFI/Microsoft/Boot/_defmgfw.efi"));
    driver.safeStartResult = 0;
    options.espFolder = folder / "no-esp";
    restart();
    // The manager is placed before the host is asked. Without a partition that first step fails,
    // and the empty record shows that the host was left out.
    EXPECT_EQ(enable(admin(), 0), 0xC03A0004u);
    EXPECT_TRUE(driver.lastSafeStart.empty());

    WireWriter extra;
    extra.u32(0).u32(0).bytes({}).u32(0);
    EXPECT_EQ(call(admin(), Op::FdeEnableTestMode, std::move(extra)), 0xE0000000 | 87u) << "a request too long";
    fs::remove_all(folder);
}

TEST_F(ServiceTest, AUserChangesTheirOwnPasswordAndWrongOnesAreSlowedDown)
{
    std::vector<std::chrono::milliseconds> waits;
    // The sleep is replaced by a list, so the delays can be checked without waiting for them.
    options.sleep = [&waits](std::chrono::milliseconds d) { waits.push_back(d); };
    // The users stand in slots 0 and 2 with slot 1 empty, so bob's position in the record must
    // come from his slot and not from counting the users found.
    driver.blocks[0] = userBlock("admin", 0, 0, 0xFF);
    driver.blocks[2] = userBlock("bob", 0, 0, 0xFF);
    auto change = [&](std::u16string_view name, std::string_view old) {
        WireWriter w;
        w.text(name).bytes(utf8(old)).bytes(utf8("new secret"));
        driver.lastPasswordChange.clear();
        return call(user(), Op::FdeChangePassword, std::move(w));
    };
    ASSERT_EQ(change(u"bob", "old secret"), 0u) << "open to every local caller";
    const auto& r = driver.lastPasswordChange;
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[520], 2);
    // Offset 524 holds the slot: 2 for bob here, 0 for the administrator in the next test. The old
    // digest follows at 528 and the new one at 560.
    EXPECT_EQ(r[524], 2);
    EXPECT_TRUE(std::equal(r.begin() + 528, r.begin() + 560, sha1Field("old secret").begin()));
    EXPECT_TRUE(std::equal(r.begin() + 560, r.begin() + 592, sha1Field("new secret").begin()));
    EXPECT_TRUE(waits.empty());

    driver.passwordChangeResult = fde::kResultRefused;
    EXPECT_EQ(change(u"bob", "guess"), fde::kResultRefused);
    EXPECT_EQ(change(u"nobody", "guess"), fde::kResultUserNotFound);
    EXPECT_TRUE(driver.lastPasswordChange.empty()) << "an unknown user never reaches the host";
    // One delay for the wrong password and one for the unknown name. The successful change before
    // them added none.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{kWrongPasswordDelay, kWrongPasswordDelay}));
    EXPECT_EQ(change(u"b\u00F6b", "guess"), fde::kResultOutOfRange);
}

TEST_F(ServiceTest, AnAdministratorsPasswordChangesInDigestFormForAdministratorsOnly)
{
    std::vector<std::chrono::milliseconds> waits;
    options.sleep = [&waits](std::chrono::milliseconds d) { waits.push_back(d); };
    driver.blocks[0] = userBlock("admin", 0, 0, 0xFF);
    auto change = [&](const Caller& caller, std::u16string_view name) {
        WireWriter w;
        // Both digests go as full 32-byte fields, so the service passes on what it got without
        // hashing anything.
        w.text(name).raw(sha1Field("old secret")).raw(sha1Field("new secret"));
        driver.lastPasswordChange.clear();
        return call(caller, Op::FdeChangePasswordDirect, std::move(w));
    };
    // The password form above is open to any local caller; this form is not, even with the right
    // digest.
    EXPECT_EQ(change(user(), u"admin"), kAccessDenied);
    EXPECT_TRUE(driver.lastPasswordChange.empty());
    ASSERT_EQ(change(admin(), u"admin"), 0u);
    const auto& r = driver.lastPasswordChange;
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[524], 0) << "slot 0";
    EXPECT_TRUE(std::equal(r.begin() + 528, r.begin() + 560, sha1Field("old secret").begin()));
    EXPECT_TRUE(std::equal(r.begin() + 560, r.begin() + 592, sha1Field("new secret").begin()));
    driver.passwordChangeResult = fde::kResultRefused;
    EXPECT_EQ(change(admin(), u"admin"), fde::kResultRefused);
    // A single delay: the caller without privilege and the successful change did not wait, only
    // the digest the host refused.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{kWrongPasswordDelay}) << "wrong digests are slowed too";
    EXPECT_EQ(change(admin(), u""), fde::kResultOutOfRange) << "the direct form names its administrator";
}

// Tying a pre-boot user to an account: the user's current digest authorises it (any caller who
// knows it), and a user already tied to one account is never handed to another.
TEST_F(ServiceTest, APreBootUserIsTiedToOneAccountByItsOwnDigest)
{
    std::vector<std::chrono::milliseconds> waits;
    options.sleep = [&waits](std::chrono::milliseconds d) { waits.push_back(d); };
    const auto proof = sha1Field("pre-boot pw");
    const auto windows = sha1Field("domain pw");
    // A block sealed under the proof, tied to `bound` when it names one.
    auto sealed = [&](const char* name, std::u16string_view boundUser, std::u16string_view boundDomain) {
        auto b = userBlock(name, 4, 0, 0xFF);
        // Left as zeros, the tie means that the block belongs to no account yet, as for ann below.
        sso::AuthParams tie{};
        if (!boundUser.empty()) {
            EXPECT_TRUE(sso::buildAuthParams(boundUser, boundDomain, tie));
        }
        // The tie has to be copied in before SealInPlace, because the block is sealed where it
        // stands and could not take plain data afterwards.
        std::copy(tie.begin(), tie.end(), b.begin() + disk::userblock::kSsoData);
        disk::userblock::SealInPlace(b.data(), proof.data());
        return b;
    };
    driver.blocks[0] = userBlock("admin", 0, 0, 0xFF);
    driver.blocks[1] = sealed("ann", u"", u"");
    driver.blocks[2] = sealed("bob", u"bob", u"EXAMPLE.ORG");
    auto tie = [&](std::u16string_view name, std::u16string_view user, std::u16string_view domain,
                   const std::vector<std::uint8_t>& digest, std::uint32_t type = 4) {
        sso::AuthParams record{};
        EXPECT_TRUE(sso::buildAuthParams(user, domain, record));
        WireWriter w;
        // The request carries only the 20 bytes of each digest. The host's record has 32-byte
        // fields, which the checks below expect to be filled up with zeros.
        w.text(name).raw({digest.data(), 20}).raw({windows.data(), 20}).u32(type).u32(0).raw(record);
        driver.lastSsoData.clear();
        // this-> is needed because the lambda's own parameter named user hides the fixture's
        // method.
        return call(this->user(), Op::FdeSetUserAuthParams, std::move(w));
    };
    const auto& h = driver.lastSsoData;

    ASSERT_EQ(tie(u"ann", u"ann", u"EXAMPLE.ORG", proof), 0u) << "a user not tied yet, by any local caller";
    ASSERT_EQ(h.size(), fde::kLargeRecordSize);
    // The fields follow one another in the record: the type at 524, the name at 528, the proof at
    // 548, the account's digest at 580 and the tie at 612.
    EXPECT_EQ(zxp::loadLe32(h.data() + 524), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 528)), "ann");
    EXPECT_TRUE(std::equal(proof.begin(), proof.end(), h.begin() + 548));
    EXPECT_TRUE(std::equal(windows.begin(), windows.end(), h.begin() + 580));
    sso::AuthParams expected{};
    ASSERT_TRUE(sso::buildAuthParams(u"ann", u"EXAMPLE.ORG", expected));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), h.begin() + 612));
    EXPECT_TRUE(waits.empty());

    // bob's block holds the domain in capitals. Only the domain is compared without regard to
    // case; the name Bob is refused below.
    EXPECT_EQ(tie(u"bob", u"bob", u"example.org", proof), 0u) << "the same account, the domain in any case";
    // A wrong account is refused at once, since the proof given was right. Only a wrong proof and
    // an unknown name, the two ways to guess, cost the delay.
    const struct
    {
        const char* why;
        std::u16string_view name, user, domain;
        std::vector<std::uint8_t> digest;
        std::uint32_t type;
        std::uint32_t result;
        bool waited;
    } refusals[] = {
        {"another account", u"bob", u"eve", u"EXAMPLE.ORG", proof, 4, fde::kResultWrongUser, false},
        {"user names compare exactly", u"bob", u"Bob", u"EXAMPLE.ORG", proof, 4, fde::kResultWrongUser, false},
        {"another domain", u"bob", u"bob", u"EVIL.ORG", proof, 4, fde::kResultWrongUser, false},
        {"a wrong proof", u"ann", u"ann", u"EXAMPLE.ORG", sha1Field("guess"), 4, fde::kResultRefused, true},
        {"an unknown user", u"nobody", u"ann", u"EXAMPLE.ORG", proof, 4, fde::kResultUserNotFound, true},
        {"not the single-sign-on type", u"ann", u"ann", u"EXAMPLE.ORG", proof, 7, fde::kResultOutOfRange, false},
        {"a name the pre-boot side cannot type", u"\u00E4nn", u"ann", u"EXAMPLE.ORG", proof, 4, fde::kResultOutOfRange,
         false},
    };
    for (const auto& r : refusals) {
        // Emptied per case, so the size compared below is 1 or 0 for this request alone.
        waits.clear();
        EXPECT_EQ(tie(r.name, r.user, r.domain, r.digest, r.type), r.result) << r.why;
        EXPECT_TRUE(h.empty()) << r.why;
        EXPECT_EQ(waits.size(), r.waited ? 1u : 0u) << r.why;
    }

    // A record that is not a single-sign-on record never reaches the host; a short request is unread.
    sso::AuthParams broken{};
    broken[0] = 1;
    broken[1] = 2;
    WireWriter w;
    w.text(u"ann").raw({proof.data(), 20}).raw({windows.data(), 20}).u32(4).u32(0).raw(broken);
    EXPECT_EQ(call(user(), Op::FdeSetUserAuthParams, std::move(w)), fde::kResultOutOfRange) << "no user name";
    EXPECT_TRUE(h.empty());
    WireWriter shortRequest;
    // The request ends after the first digest, so the second one and everything behind it are
    // missing.
    shortRequest.text(u"ann").raw({proof.data(), 20});
    EXPECT_EQ(call(user(), Op::FdeSetUserAuthParams, std::move(shortRequest)), 0xE0000000 | 87u);
}

// The administrator's user change: what reaches the host's modify request for each form, and what
// the service refuses before asking.
TEST_F(ServiceTest, AnAdministratorsUserChangeBecomesTheHostsModifyRequest)
{
    namespace um = usermodify;
    const auto digest = sha1Field("jo's pw");
    const auto fresh = sha1Field("new pw");
    const auto adminDigest = sha1Field("Adm1n");
    // Builds a request that is accepted as it stands. The cases below change a copy, so each
    // differs from it in the point it tests.
    auto request = [&](std::uint32_t flags) {
        std::vector<std::uint8_t> r(kUserModifyRequestSize, 0);
        zxp::storeLe32(r.data() + um::kFlags, flags);
        std::copy_n("jo", 2, r.begin() + um::kName);
        std::copy_n("jo", 2, r.begin() + um::kNewName);
        // The request keeps a digest as 20 bytes, while the administrator's digest below is copied
        // as the full 32-byte field.
        std::copy_n(digest.begin(), 20, r.begin() + um::kTypedDigest);
        zxp::storeLe32(r.data() + um::kRights, 0x1003);
        zxp::storeLe32(r.data() + um::kRetries, 7);
        zxp::storeLe32(r.data() + um::kUses, 3);
        std::copy_n("admin", 5, r.begin() + um::kAdminName);
        std::copy(adminDigest.begin(), adminDigest.end(), r.begin() + um::kAdminDigest);
        return r;
    };
    std::vector<std::uint8_t> answer;
    auto modify = [&](const Caller& caller, const std::vector<std::uint8_t>& r) {
        WireWriter w;
        w.raw(r);
        driver.lastUserChange.clear();
        // The answer is kept outside the lambda, since a successful change returns a digest that
        // the checks compare.
        return call(caller, Op::FdeAdminModifyUserDirect, std::move(w), &answer);
    };
    const auto& h = driver.lastUserChange;

    // The single-sign-on confirmation (0x66, the typed digest at 76): the host opens the block with
    // it, so whatever the request leaves out keeps its value.
    ASSERT_EQ(modify(admin(), request(0x66)), 0u);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(zxp::loadLe32(h.data() + 520), 32u);
    EXPECT_TRUE(std::equal(adminDigest.begin(), adminDigest.end(), h.begin() + 524));
    EXPECT_EQ(h[556] & 1, 1) << "authorised by the administrator's digest";
    // The flags are translated, not copied: the request's 0x66 becomes 0x10, 0x40 and 0x80
    // together with 0x1000000, which goes with the typed digest.
    EXPECT_EQ(zxp::loadLe32(h.data() + 560), 0x1000000u | 0x10 | 0x40 | 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 564)), "jo");
    // The same digest stands in two fields: at 584 it opens the user's block, and at 616 it is the
    // one in force afterwards.
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), h.begin() + 584));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), h.begin() + 616));
    EXPECT_EQ(zxp::loadLe32(h.data() + 669), 0x1003u);
    // 7 retries at 668 and 3 uses at 677 come from 32-bit words in the request and are single
    // bytes here.
    EXPECT_EQ(h[668], 7);
    EXPECT_EQ(h[677], 3);
    // Only the 20 digest bytes come back, without the zeros that fill the host's field.
    ASSERT_EQ(answer.size(), 20u);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), digest.begin())) << "the digest in force";

    // A new password at 44 with every value named: the block is written afresh; a 0 count is
    // "not counted", as when the user was added.
    auto reset = request(0x01 | 0x02 | 0x04 | 0x10 | 0x20 | 0x40 | 0x80);
    std::copy(fresh.begin(), fresh.end(), reset.begin() + um::kNewDigest);
    std::copy_n("joanna", 6, reset.begin() + um::kNewName);
    zxp::storeLe32(reset.data() + um::kRetries, 0);
    zxp::storeLe32(reset.data() + um::kPassphraseStrength, 0x1234);
    zxp::storeLe32(reset.data() + um::kPassphraseOptions, 0x56);
    zxp::storeLe32(reset.data() + um::kType, 4);
    ASSERT_EQ(modify(admin(), reset), 0u);
    EXPECT_EQ(zxp::loadLe32(h.data() + 560), 0x1u | 0x10 | 0x20 | 0x40 | 0x80 | 0x200);
    // The block is not opened this time, so the field for the old digest is empty and the new
    // digest stands alone at 616. The flag 0x1 replaces 0x1000000.
    EXPECT_TRUE(std::all_of(h.begin() + 584, h.begin() + 616, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), h.begin() + 616));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 648)), "joanna");
    // The request asked for 0 retries. A stored 0 would not mean "not counted"; 0xFF does.
    EXPECT_EQ(h[668], 0xFF);
    // Only the low byte of the strength is taken, so 0x1234 arrives as 0x34.
    EXPECT_EQ(zxp::loadLe32(h.data() + 682), 0x34u);
    EXPECT_EQ(zxp::loadLe32(h.data() + 686), 0x56u);
    EXPECT_EQ(zxp::loadLe32(h.data() + 698), 4u);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), fresh.begin()));

    // Refused before the host is asked.
    struct Refusal
    {
        const char* why;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        std::uint32_t result;
    };
    const Refusal refusals[] = {
        {"a new password without the rights, which the host would overwrite",
         [&](auto& r) {
             // This mask is 0x62, that is 0x66 without 0x04. Leaving the rights out is fine for a
             // block that is opened, but not together with a new digest.
             zxp::storeLe32(r.data(), 0x02 | 0x20 | 0x40);
             std::copy(fresh.begin(), fresh.end(), r.begin() + um::kNewDigest);
         },
         fde::kResultOutOfRange},
        {"no digest at all", [](auto& r) { std::fill_n(r.begin() + um::kTypedDigest, 20, 0); }, fde::kResultOutOfRange},
        {"retries beyond a byte", [](auto& r) { zxp::storeLe32(r.data() + um::kRetries, 256); },
         fde::kResultOutOfRange},
        {"no user name", [](auto& r) { r[um::kName] = 0; }, fde::kResultOutOfRange},
    };
    for (const Refusal& refusal : refusals) {
        // A fresh request for each case, so that one edit does not carry over into the next.
        auto r = request(0x66);
        refusal.edit(r);
        EXPECT_EQ(modify(admin(), r), refusal.result) << refusal.why;
        EXPECT_TRUE(h.empty()) << refusal.why;
    }
    EXPECT_EQ(modify(user(), request(0x66)), kAccessDenied);
    EXPECT_TRUE(h.empty()) << "administrators only";

    driver.userChangeResult = fde::kResultRefused;
    EXPECT_EQ(modify(admin(), request(0x66)), fde::kResultRefused) << "the host's answer is passed on";
    // A refused change leaves no digest in the answer, although the previous successful call had
    // filled it.
    EXPECT_TRUE(answer.empty());
    WireWriter shortRequest;
    shortRequest.raw(std::vector<std::uint8_t>(100, 0));
    EXPECT_EQ(call(admin(), Op::FdeAdminModifyUserDirect, std::move(shortRequest)), 0xE0000000 | 87u);
}

// The security block leaves the service only sealed under the workstation key: compressed, then
// AES-256-CTR with the first 16 of 32 fresh random bytes as the counter. Any caller may have it.
TEST_F(ServiceTest, TheSecurityBlockLeavesSealed)
{
    // Six of seven bytes are zero, so the block shrinks well and the size comparison below can
    // show that it was compressed.
    driver.securityBlock.assign(1024, 0);
    for (std::size_t i = 0; i < 1024; ++i)
        driver.securityBlock[i] = static_cast<std::uint8_t>(i % 7 == 0 ? i : 0);
    for (std::size_t i = 0; i < driver.secret.size(); ++i)
        driver.secret[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::vector<std::uint8_t> answer;
    ASSERT_EQ(call(user(), Op::FdeGetSealedSecurityBlock, WireWriter(), &answer), 0u);
    WireReader in(answer);
    // The answer is the sealed data with its length in front, followed by the 32 random bytes; the
    // reader must then be at its end.
    const auto sealedBytes = in.bytes(1u << 20);
    std::vector<std::uint8_t> sealed(sealedBytes.begin(), sealedBytes.end());
    const auto counter = in.raw(32);
    ASSERT_TRUE(in.atEnd());
    ASSERT_LT(sealed.size(), driver.securityBlock.size()) << "compressed first";
    // In counter mode the same operation seals and opens, so the key and the first 16 random bytes
    // turn the data back in place.
    enterprise::DecryptAesCtr(std::span<const std::uint8_t, 32>(driver.secret.data(), 32),
                              std::span<const std::uint8_t, 16>(counter.data(), 16), sealed);
    std::vector<std::uint8_t> plain(driver.securityBlock.size());
    // uncompress reads the room available from length and writes the real size back, so it has to
    // be set before the call.
    uLongf length = plain.size();
    ASSERT_EQ(::uncompress(plain.data(), &length, sealed.data(), sealed.size()), Z_OK);
    EXPECT_EQ(plain, driver.securityBlock);

    std::vector<std::uint8_t> again;
    ASSERT_EQ(call(user(), Op::FdeGetSealedSecurityBlock, WireWriter(), &again), 0u);
    EXPECT_NE(again, answer) << "fresh random bytes each time";

    driver.securityBlock.clear();
    // An empty block is reported as a failure with an empty answer; nothing is sealed in its
    // place.
    EXPECT_EQ(call(user(), Op::FdeGetSealedSecurityBlock, WireWriter(), &answer), 0xC001001Du);
    EXPECT_TRUE(answer.empty());
}

// A failing random source fails the seal; nothing weaker stands in.
TEST(SealedSecurityBlock, NoRandomBytesNoBlock)
{
    testing::FakeDriver driver;
    driver.securityBlock.assign(512, 0x5A);
    // Connects sealSecurityBlock to the fake without a service in between. It passes the record on
    // by reference, so the fake's answer is written where the caller reads it.
    struct Direct final : FdeControl
    {
        testing::FakeDriver& d;
        explicit Direct(testing::FakeDriver& driver) : d(driver) {}
        FdeTransport send(FdeDevice device, std::uint32_t code, fde::client::FdeRequest& record) override
        {
            return d.answer(device == FdeDevice::Public, code, {record.data(), record.size()}) ? FdeTransport::Answered
                                                                                               : FdeTransport::Failed;
        }
    } control(driver);
    // Starts with one byte in it, so that finding it empty after the failure shows that it was
    // cleared and not just left alone.
    std::vector<std::uint8_t> sealed{1};
    std::array<std::uint8_t, 32> counter{};
    EXPECT_EQ(sealSecurityBlock(
                  control, [](std::span<std::uint8_t>) { return false; }, sealed, counter),
              0xC02C0006u);
    EXPECT_TRUE(sealed.empty());
    // The same call with a working random source succeeds, which pins the failure above on the
    // random bytes.
    EXPECT_EQ(
        sealSecurityBlock(
            control, [](std::span<std::uint8_t> out) { return enterprise::GenerateRandomBytes(out); }, sealed, counter),
        0u);
    EXPECT_FALSE(sealed.empty());
}

// Every call that goes on to the driver host, as an ordinary user away from the console: it
// reaches the host only when the host's relay rule admits that user, whatever the service's own
// account could ask.
TEST_F(ServiceTest, EveryForwardedCallFollowsTheHostsRuleForTheOriginalCaller)
{
    // Three states matter: at the console, not at it, and nullopt where it cannot be told. The
    // service reads them through a reference, so the loop can change them without a restart.
    std::optional<bool> console = false;
    options.atConsole = [&console](pid_t, uid_t) { return console; };
    std::vector<std::uint8_t> keyboard(600, 0x11);
    std::copy_n("ZXKB", 4, keyboard.begin());
    keyboard[4] = 1;
    keyboard[5] = 2;
    const std::vector<std::uint8_t> digest(32, 0xAD);
    enum Who
    {
        Anyone,
        Console,
        Admins
    };
    // Pairs an operation with a well-formed payload and the callers the host admits. The payload
    // has to be sound, because a request refused for its form would not reach the host either and
    // would look like a denied one.
    struct Case
    {
        Op op;
        std::function<void(WireWriter&)> payload;
        Who who;
    };
    auto none = [](WireWriter&) {};
    auto disk = [](WireWriter& w) { w.u32(0); };
    auto conversion = [&](WireWriter& w) { w.u32(0x3).u32(0).u32(0x6).u32(6).text(u"admin").raw(digest); };
    const Case cases[] = {
        {Op::FdeCheckUninstall, none, Anyone},
        {Op::FdeGetRecoveryState, none, Anyone},
        {Op::FdeGetWorkstationId, none, Anyone},
        {Op::FdeGetBootDisk, none, Anyone},
        {Op::GetLayoutInfo, disk, Anyone},
        {Op::FdeQueryProgress, disk, Anyone},
        {Op::FdeGetStatusData, disk, Anyone},
        {Op::FdeGetLoaderVersion, none, Anyone},
        {Op::FdeGetUserLimit, none, Anyone},
        {Op::FdeGetUserList, [](WireWriter& w) { w.u32(4096); }, Anyone},
        {Op::FdeGetHookInfo, none, Anyone},
        {Op::FdePreCheck, [](WireWriter& w) { w.u32(0).u32(0).u32(1).u32(1); }, Anyone},
        {Op::FdeGetRecoveryInfo, none, Anyone},
        {Op::FdeGetDriveScheme, disk, Anyone},
        {Op::FdeGetDriveStatus, [](WireWriter& w) { w.u32(0).u32(0); }, Anyone},
        {Op::FdeGetVolumeStatus, [](WireWriter& w) { w.u32(0).u32(1); }, Anyone},
        {Op::FdeGetWorkstationKey, none, Admins},
        {Op::FdeHasWorkstationKey, none, Anyone},
        {Op::FdeSetKeyboard, [&](WireWriter& w) { w.bytes(keyboard); }, Admins},
        {Op::FdeAddUserDirect,
         [&](WireWriter& w) { w.text(u"jo").raw(digest).text(u"admin").raw(digest).u32(255).u32(0).u32(5); }, Admins},
        {Op::FdeRemoveUserDirect, [&](WireWriter& w) { w.text(u"jo").text(u"admin").raw(digest); }, Admins},
        {Op::FdeEncryptDirect, conversion, Admins},
        {Op::FdeEncrypt, [](WireWriter& w) { w.u32(0).u32(0).u32(2).u32(1).text(u"admin").bytes(utf8("pw")); }, Admins},
        {Op::FdeDecrypt, [](WireWriter& w) { w.u32(0).u32(0).u32(2).u32(1).text(u"admin").bytes(utf8("pw")); }, Admins},
        {Op::FdeAddUser,
         [](WireWriter& w) { w.text(u"jo").bytes(utf8("pw")).text(u"admin").bytes(utf8("pw")).u32(255).u32(0).u32(5); },
         Admins},
        {Op::FdeRemoveUser, [](WireWriter& w) { w.text(u"jo").text(u"admin").bytes(utf8("pw")); }, Admins},
        {Op::FdeDecryptDirect, conversion, Admins},
        {Op::FdeResumeEncryption, [](WireWriter& w) { w.u32(0xFFFFFFFF); }, Console},
        {Op::FdeStopEncryption, [](WireWriter& w) { w.u32(0).u32(1); }, Console},
        {Op::FdeQueryRemovableDisk, [](WireWriter& w) { w.u32(0).u32(0); }, Anyone},
        {Op::FdeEncryptRemovableDisk, disk, Console},
        {Op::FdeDecryptRemovableDisk, disk, Console},
        {Op::FdeReauthRemovable, disk, Console},
        {Op::FdeAdminModifyUserDirect,
         [&](WireWriter& w) {
             std::vector<std::uint8_t> r(kUserModifyRequestSize, 0);
             // Written by offsets: the flags at 0, the name at 4 and the typed digest at 76. That
             // is the least the service accepts before it asks the host.
             zxp::storeLe32(r.data(), 0x66);
             r[4] = 'j';
             std::copy_n(digest.begin(), 20, r.begin() + 76);
             w.raw(r);
         },
         Admins},
    };
    // Returns the result and whether the host was asked. The count of control codes is compared
    // before and after, because one operation may send more than one of them.
    auto ask = [&](const Caller& caller, const Case& c) {
        WireWriter w;
        c.payload(w);
        const std::size_t before = driver.codes.size();
        const std::uint32_t result = call(caller, c.op, std::move(w));
        return std::pair(result, driver.codes.size() != before);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        const bool mayAsk = c.who == Anyone;
        // An ordinary user at no console, and one where the console cannot be told.
        for (const std::optional<bool> at : {std::optional<bool>(false), std::optional<bool>()}) {
            console = at;
            const auto [result, reached] = ask(user(), c);
            EXPECT_EQ(reached, mayAsk);
            if (mayAsk)
                EXPECT_NE(result, kAccessDenied);
            else
                EXPECT_EQ(result, kAccessDenied);
        }
        // The user at the console.
        console = true;
        // Only whether the host was reached is checked here, as the results differ from operation
        // to operation.
        EXPECT_EQ(ask(user(), c).second, c.who != Admins);
        // An administrator anywhere.
        console = false;
        // Being an administrator is enough on its own: the console flag is false, and the
        // operations for the console user are open as well.
        const auto [result, reached] = ask(admin(), c);
        EXPECT_TRUE(reached);
        EXPECT_NE(result, kAccessDenied);
    }
}

TEST(ConsoleSession, TheActiveSeatSessionsAccountIsAtTheConsole)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / ("console-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ConsoleFolders folders{root / "seats", root / "proc"};
    // Writes the one line a process has under cgroup version 2: hierarchy 0, no controllers, then
    // the path, from which the session can be read.
    auto process = [&](pid_t pid, const std::string& cgroup) {
        fs::create_directories(folders.proc / std::to_string(pid));
        std::ofstream(folders.proc / std::to_string(pid) / "cgroup") << "0::" << cgroup << "\n";
    };
    process(10, "/user.slice/user-1000.slice/session-2.scope");             // at the seat
    process(11, "/user.slice/user-1000.slice/session-7.scope");             // the same account over ssh
    process(12, "/user.slice/user-1000.slice/user@1000.service/app.slice"); // its own service manager
    process(13, "/user.slice/user-1001.slice/session-9.scope");             // another account
    // No seats at all: it cannot be told.
    EXPECT_EQ(callerAtConsole(10, 1000, folders), std::nullopt);
    fs::create_directories(folders.seats);
    // The seat's active session is 2 and its account 1000. Process 10 is in session 2; process 11
    // has the same account but is in session 7, so it is not at the console. Process 12 is in no
    // session at all and counts through the account's own service manager.
    std::ofstream(folders.seats / "seat0") << "IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 7\n";
    EXPECT_EQ(callerAtConsole(10, 1000, folders), true);
    EXPECT_EQ(callerAtConsole(11, 1000, folders), false);
    EXPECT_EQ(callerAtConsole(12, 1000, folders), true);
    EXPECT_EQ(callerAtConsole(13, 1001, folders), false);
    EXPECT_EQ(callerAtConsole(99, 1000, folders), false) << "a process that is gone";
    fs::remove_all(root);
}

TEST(ServiceState, SystemdWordsMapToTheServiceManagersStates)
{
    struct Case
    {
        std::string_view load, active;
        std::optional<std::uint32_t> state;
    };
    // The numbers are those of the Windows service manager: 1 stopped, 2 starting, 3 stopping, 4
    // running. A unit that is not found or masked has no state, which is different from stopped.
    const Case cases[] = {
        {"loaded", "active", 4},       {"loaded", "reloading", 4}, {"loaded", "activating", 2},
        {"loaded", "deactivating", 3}, {"loaded", "inactive", 1},  {"loaded", "failed", 1},
        {"not-found", "inactive", {}}, {"masked", "inactive", {}}, {"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.load) + "/" + std::string(c.active));
        EXPECT_EQ(unitStateFrom(c.load, c.active), c.state);
    }
}

TEST_F(ServiceTest, PrivilegeComesFromTheAccountNotFromTheRequest)
{
    // Three ways to privilege are checked in turn: account 0, the owner's account 777, and
    // membership in group 555. The last caller has none of them. Both options have to be set
    // before service() builds the object.
    options.owner = 777;
    options.administrators = platform::AdministratorPolicy({555});
    EXPECT_TRUE(service().identify({1, 0, 0}).privileged);
    EXPECT_TRUE(service().identify({1, 777, 100}).privileged);
    EXPECT_TRUE(service().identify({1, kUser, 555}).privileged);
    EXPECT_FALSE(service().identify({1, kUser, 100}).privileged);
}

// Splits each unit by hand, so the bytes are low byte first whatever the machine's own order. No
// byte order mark and no terminator are added.
std::vector<std::uint8_t> utf16le(std::u16string_view text)
{
    std::vector<std::uint8_t> out;
    for (const char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

TEST_F(ServiceTest, PreBootLanguageFileGoesOnTheEspWithItsGuardLifted)
{
    namespace fs = std::filesystem;
    const fs::path esp = platform::placePath(platform::Place::MachineState) / "esp";
    const fs::path written = esp / "EFI" / "Zentrox" / "ZXBTMGRX.LNG";
    fs::create_directories(esp);
    options.espFolder = esp;
    std::vector<std::string> steps;
    bool liftWorks = true;
    EspProtection protection;
    // lift reports through its argument whether a guard was there, and restore gets that value
    // back. The list of steps then shows the order and whether the guard was put back.
    protection.lift = [&](bool& wasProtected) {
        steps.push_back("lift");
        wasProtected = true;
        return liftWorks;
    };
    protection.restore = [&](bool wasProtected) {
        steps.push_back(wasProtected ? "protect" : "leave");
        return true;
    };
    options.espProtection = protection;
    const auto send = [&](const Caller& caller, const std::vector<std::uint8_t>& file) {
        WireWriter w;
        w.bytes(file);
        return call(caller, Op::FdeUpdateEfiBootLang, std::move(w));
    };
    const std::vector<std::uint8_t> file = utf16le(u"Zenkey\r\n     User:\r\n");
    EXPECT_EQ(send(user(), file), kAccessDenied);
    // The refusal comes before any work on the partition, and the steps checked below contain
    // nothing from this caller either.
    EXPECT_FALSE(fs::exists(written));
    ASSERT_EQ(send(admin(), file), 0u);
    std::ifstream in(written, std::ios::binary);
    EXPECT_EQ(zxp::testing::readRestAs(in), file);
    EXPECT_EQ(steps, (std::vector<std::string>{"lift", "protect"}));

    std::u16string fiftyOne;
    // 51 lines of text, each followed by an empty one; 50 lines are accepted further down.
    for (int i = 0; i < 51; ++i)
        fiftyOne += u"x\r\n\r\n";
    std::vector<std::uint8_t> odd = file;
    // One byte less leaves half a UTF-16 unit at the end.
    odd.pop_back();
    const std::vector<std::vector<std::uint8_t>> refused = {odd, utf16le(fiftyOne), {}};
    steps.clear();
    for (const auto& bad : refused)
        EXPECT_EQ(send(admin(), bad), fde::kResultOutOfRange) << bad.size();
    // The size is even, so it is the length and not an odd byte that stops the request, and it
    // does so while the request is read.
    EXPECT_EQ(send(admin(), std::vector<std::uint8_t>(64 * 1024 + 2, 'a')), 0xE0000000 | 87) << "past 64 KiB";
    EXPECT_TRUE(steps.empty()) << "nothing is lifted for a file that is refused";
    std::u16string fifty;
    for (int i = 0; i < 50; ++i)
        fifty += u"x\r\n";
    EXPECT_EQ(send(admin(), utf16le(fifty)), 0u);

    liftWorks = false;
    EXPECT_EQ(send(admin(), file), codes::service::DriverRequestFailed) << "a guard that stays is no silent success";
    // The file still has the 50 lines written before: 150 characters, 300 bytes. The text sent
    // while the guard could not be lifted did not replace it.
    EXPECT_EQ(fs::file_size(written), fifty.size() * 2);

    liftWorks = true;
    fs::remove_all(esp);
    EXPECT_EQ(send(admin(), file), codes::service::DriverRequestFailed) << "no partition, no file made up";
    // The service must not create the partition's folder itself, or the file would end up on
    // another file system and the boot side would not find it.
    EXPECT_FALSE(fs::exists(esp));
}

TEST_F(ServiceTest, LoaderLanguageTooLargeForTheLoaderIsRefusedBeforeTheHost)
{
    const auto send = [&](const Caller& caller, std::size_t size) {
        WireWriter w;
        w.u32(1033).bytes(std::vector<std::uint8_t>(size, 'Z'));
        return call(caller, Op::FdeSetBootloaderLanguage, std::move(w));
    };
    // The size is acceptable, so the refusal can only be about the caller.
    EXPECT_EQ(send(user(), 100), kAccessDenied);
    // An empty text is refused as well; 2049 is the first size over the limit, and 2048 is
    // accepted below.
    for (const std::size_t size : {std::size_t{0}, std::size_t{2049}, std::size_t{2559}})
        EXPECT_EQ(send(admin(), size), fde::kResultOutOfRange) << size;
    EXPECT_TRUE(driver.lastModifyLoader.empty());
    ASSERT_EQ(send(admin(), 2048), 0u);
    ASSERT_EQ(driver.lastModifyLoader.size(), fde::kLargeRecordSize);
    EXPECT_EQ(zxp::loadLe32(driver.lastModifyLoader.data() + 520), 1u);
    EXPECT_EQ(zxp::loadLe32(driver.lastModifyLoader.data() + 524), 2u);
    // The length is a 16-bit word at 528 and the text follows at 530. Checking byte 530 + 2047
    // shows that the last of the 2048 bytes was copied.
    EXPECT_EQ(zxp::loadLe16(driver.lastModifyLoader.data() + 528), 2048u);
    EXPECT_EQ(driver.lastModifyLoader[530 + 2047], 'Z');
}

TEST_F(ServiceTest, TheEspIsCleanedOnlyWhenNothingNeedsIt)
{
    namespace fs = std::filesystem;
    const fs::path esp = platform::placePath(platform::Place::MachineState) / "esp-clean";
    const fs::path file = esp / "EFI" / "Zentrox" / "ZXBTMGRX.LNG";
    options.espFolder = esp;
    // An empty guard: neither lifting nor restoring is given, so the clean-up works on an ordinary
    // folder.
    options.espProtection = EspProtection{};
    options.atConsole = [](pid_t, uid_t) { return std::optional<bool>(true); };
    // An empty optional deletes the value. The assertion leaves only this lambda, so a failure is
    // reported while the test goes on.
    const auto setMachine = [](const char16_t* key, const char16_t* name, std::optional<std::uint32_t> value) {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, key), win::ERROR_SUCCESS);
        if (value)
            k.writeDword(name, *value);
        else
            k.deleteValue(name);
    };
    constexpr const char16_t* kDriverKey = u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters";
    constexpr const char16_t* kClientKey = u"Software\\Zentrox\\Client";
    // A machine that needs nothing any more: no protected partition, every disk decrypted.
    const auto clear = [&] {
        // Sets everything a case might have changed, including the file, so each case starts from
        // a machine where the clean-up would go ahead.
        driver.protectedPartitions = 0;
        driver.progressState = 4;
        driver.diskStates.clear();
        setMachine(kDriverKey, u"SafeStart", 3);
        setMachine(kClientKey, u"AutoEncrypt", 0);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "language";
    };
    const struct
    {
        const char* name;
        std::function<void()> need;
    } needs[] = {
        {"an encrypted partition", [&] { driver.protectedPartitions = 1; }},
        {"a paused conversion on disk 2", [&] { driver.diskStates[2] = 7; }},
        {"a paused-with-reason conversion", [&] { driver.diskStates[1] = 6; }},
        {"a decryption under way", [&] { driver.progressState = 2; }},
        {"a prepared Safe Start", [&] { setMachine(kDriverKey, u"SafeStart", 1); }},
        {"a pending automatic encryption", [&] { setMachine(kClientKey, u"AutoEncrypt", 1); }},
    };
    for (const auto& n : needs) {
        // The order matters: clear() first, then the one need, which must be enough on its own to
        // keep the file.
        clear();
        n.need();
        EXPECT_EQ(call(user(), Op::FdeCleanupEsp, WireWriter()), codes::service::AnsweredNo) << n.name;
        EXPECT_TRUE(fs::exists(file)) << n.name;
    }
    clear();
    driver.hostDisks = 3;
    // Values that are missing altogether must count as nothing pending, the same as the settled
    // ones clear() writes.
    setMachine(kDriverKey, u"SafeStart", std::nullopt);
    setMachine(kClientKey, u"AutoEncrypt", std::nullopt);
    // The system's boot files kept by a Safe Start installation come back: on a Debian partition
    // the fallback loader and the loader the boot entry names, each from beside it.
    const std::string manager = std::string("MZ ") + disk::managermark::kImageMarker;
    fs::create_directories(esp / "EFI" / "Boot");
    fs::create_directories(esp / "EFI" / "debian");
    std::ofstream(esp / "EFI" / "Boot" / "bootx64.efi") << manager;
    std::ofstream(esp / "EFI" / "Boot" / "_boot.efi") << "fallback";
    std::ofstream(esp / "EFI" / "debian" / "shimx64.efi") << manager;
    std::ofstream(esp / "EFI" / "debian" / "_boot.efi") << "shim";
    // This loader carries no marker and has no copy waiting for it, so the clean-up must leave it
    // as it is.
    std::ofstream(esp / "EFI" / "debian" / "grubx64.efi") << "grub";
    // The boot entry names the loader that was replaced, and so tells the service which file
    // outside EFI/Boot has to be restored.
    bootadm::testing::writeBootEntry(options.firmwareDir, u"\\EFI\\debian\\shimx64.efi");
    const auto text = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return zxp::testing::readRest(in);
    };
    EXPECT_EQ(call(user(), Op::FdeCleanupEsp, WireWriter()), 0u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file.parent_path())) << "only the file goes";
    EXPECT_FALSE(fs::exists(esp / "EFI" / "Boot" / "_boot.efi"));
    EXPECT_FALSE(fs::exists(esp / "EFI" / "debian" / "_boot.efi"));
    EXPECT_EQ(text(esp / "EFI" / "Boot" / "bootx64.efi"), "fallback");
    EXPECT_EQ(text(esp / "EFI" / "debian" / "shimx64.efi"), "shim");
    EXPECT_EQ(text(esp / "EFI" / "debian" / "grubx64.efi"), "grub");
    // With the firmware variables gone there is no boot entry to follow either; a repeated
    // clean-up still ends with 0.
    fs::remove_all(options.firmwareDir / "efivars");
    EXPECT_EQ(call(user(), Op::FdeCleanupEsp, WireWriter()), 0u) << "nothing left to remove";

    options.atConsole = [](pid_t, uid_t) { return std::optional<bool>(false); };
    // The new console answer takes effect with the rebuilt service. An administrator is admitted
    // in the same situation, which shows that the location only matters to ordinary users.
    restart();
    EXPECT_EQ(call(user(), Op::FdeCleanupEsp, WireWriter()), kAccessDenied) << "a remote caller";
    EXPECT_EQ(call(admin(), Op::FdeCleanupEsp, WireWriter()), 0u);
}

// With no driver host to ask, the machine itself may still say that it starts from an encrypted
// disk: then the EFI partition keeps the manager and the log says why. Without such a sign the
// clean-up goes ahead as before.
TEST_F(ServiceTest, NoHostAnsweringIsNotNothingEncryptedWhenTheMachineSaysOtherwise)
{
    namespace fs = std::filesystem;
    const fs::path machine = platform::placePath(platform::Place::MachineState);
    const fs::path esp = machine / "esp-unserved";
    const fs::path language = esp / "EFI" / "Zentrox" / "ZXBTMGRX.LNG";
    const fs::path fallback = esp / "EFI" / "Boot" / "bootx64.efi";
    options.espFolder = esp;
    options.espProtection = EspProtection{};
    options.mountInfo = machine / "mountinfo";
    options.atConsole = [](pid_t, uid_t) { return std::optional<bool>(true); };
    control.present = false;
    // Removes both values, since a prepared Safe Start or a pending automatic encryption would
    // keep the files for a reason this test is not about.
    for (const auto& [key, name] : {std::pair{u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters", u"SafeStart"},
                                    std::pair{u"Software\\Zentrox\\Client", u"AutoEncrypt"}}) {
        platform::RegistryKey k;
        if (k.open(win::HKEY_LOCAL_MACHINE, key, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            k.deleteValue(name);
    }
    // Lines in the form of Linux's mountinfo: the fifth field is the mount point, and the device
    // follows the file system type after the dash.
    const std::string plainRoot = "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";
    const std::string servedRoot = "21 1 43:2 / / rw,relatime shared:1 - ext4 /dev/nbd0p2 rw\n";
    const std::string manager = std::string("MZ ") + disk::managermark::kImageMarker;
    // Two signs count. A root on an NBD device is enough alone; the manager in place counts only
    // together with a recorded outcome of 0, a start that succeeded. In the first case the served
    // root is listed after the plain one, so a later mount on the same point must win.
    const struct
    {
        const char* name;
        std::string mounts;
        bool managerInPlace;
        std::optional<std::uint32_t> autoFde; // the automatic encryption's recorded outcome
        const char* reason;                   // what the log says; null: the partition is cleaned
    } cases[] = {
        {"root on a served NBD device", plainRoot + "30 21 0:5 / /run rw - tmpfs tmpfs rw\n" + servedRoot, false,
         std::nullopt, "the root file system is on /dev/nbd0p2"},
        {"the manager in place and an automatic encryption started", plainRoot, true, 0u,
         "the pre-boot manager is in place"},
        {"the manager in place, nothing recorded", plainRoot, true, std::nullopt, nullptr},
        {"the manager in place, the automatic encryption failed", plainRoot, true, 0xC0010001u, nullptr},
        {"an encryption recorded, no manager", plainRoot, false, 0u, nullptr},
        {"nothing recorded, no manager", plainRoot, false, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(esp);
        fs::create_directories(language.parent_path());
        fs::create_directories(fallback.parent_path());
        std::ofstream(language) << "language";
        // The stream is a temporary and closes at the end of the statement, so the service finds
        // the complete file.
        std::ofstream(fallback) << (c.managerInPlace ? manager : std::string("fallback"));
        if (c.managerInPlace)
            std::ofstream(esp / "EFI" / "Boot" / "_boot.efi") << "fallback";
        std::ofstream(options.mountInfo) << c.mounts;
        platform::RegistryKey client;
        ASSERT_EQ(client.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
        // AutoFDE is written or deleted in every round, or the outcome of the previous case would
        // still be there.
        if (c.autoFde)
            client.writeDword(u"AutoFDE", *c.autoFde);
        else
            client.deleteValue(u"AutoFDE");

        ::testing::internal::CaptureStderr();
        // Only the clean-up runs while the error output is captured, so the reason found in it was
        // logged by this request. The question about uninstalling comes after the capture.
        const std::uint32_t cleaned = call(user(), Op::FdeCleanupEsp, WireWriter());
        const std::string said = ::testing::internal::GetCapturedStderr();
        const std::uint32_t uninstall = call(user(), Op::FdeCheckUninstall, WireWriter());
        if (c.reason != nullptr) {
            EXPECT_EQ(cleaned, codes::service::AnsweredNo);
            // Both operations follow the same rule, so uninstalling is held back for the same
            // reason as the clean-up.
            EXPECT_EQ(uninstall, codes::service::AnsweredNo);
            EXPECT_TRUE(fs::exists(language));
            EXPECT_NE(said.find("keeps its files: no driver host answers, but"), std::string::npos) << said;
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        } else {
            EXPECT_EQ(cleaned, 0u) << said;
            EXPECT_EQ(uninstall, 0u);
            EXPECT_FALSE(fs::exists(language));
        }
        std::ifstream in(fallback, std::ios::binary);
        // The manager stays only if it was there and the partition was kept. In the other cases
        // the text is "fallback", either untouched or restored from _boot.efi.
        EXPECT_EQ(zxp::testing::readRest(in), c.managerInPlace && c.reason != nullptr ? manager : "fallback")
            << "the system's loader comes back only when the partition is cleaned";
    }
}

TEST_F(ServiceTest, OnlyADecryptedDiskIsFinalised)
{
    options.atConsole = [](pid_t, uid_t) { return std::optional<bool>(true); };
    const auto finalize = [&](const Caller& caller, std::uint32_t disk) {
        WireWriter w;
        w.u32(disk);
        return call(caller, Op::FdeFinalizeDecrypt, std::move(w));
    };
    // State 2 is a decryption still under way and 4 a finished one, the same values the clean-up
    // test uses.
    driver.progressState = 2;
    EXPECT_EQ(finalize(user(), 0), codes::service::AnsweredNo) << "still decrypting";
    // The count shows that the service asked for the state first and did not send a release for
    // the host to reject.
    EXPECT_EQ(driver.releases, 0);
    driver.progressState = 4;
    EXPECT_EQ(finalize(user(), 0), 0u);
    EXPECT_EQ(driver.releases, 1);
    driver.releaseResult = fde::kResultNoLoader;
    // The host reports that there is no loader, and the service turns this into success, so that
    // finalising twice does no harm. The other failure below is passed on unchanged.
    EXPECT_EQ(finalize(user(), 0), 0u) << "a loader released already";
    driver.releaseResult = fde::kResultPartitionsConverted;
    EXPECT_EQ(finalize(user(), 0), fde::kResultPartitionsConverted) << "another disk still needs the loader";
    options.atConsole = [](pid_t, uid_t) { return std::optional<bool>(false); };
    restart();
    // Taken after the earlier releases, so the comparison covers the refused call alone.
    const int before = driver.releases;
    EXPECT_EQ(finalize(user(), 0), kAccessDenied);
    EXPECT_EQ(driver.releases, before);
}

} // namespace
} // namespace zxp::service
