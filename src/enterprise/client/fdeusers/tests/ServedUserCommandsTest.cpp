// The user commands against a real zxpsrv and a real zxpfde serving an image with a pre-boot file
// system (the administrator "admin" in slot 0, "alice" in slot 3): every change the server orders
// goes through the client's handlers, the service client library and the service to the driver
// host, and the stored blocks open with the digests the commands carried.
#include "clients/service/ZxpComm.h"
#include "disk/sso/tests/SsoMachine.h"
#include "enterprise/client/fdeusers/tests/FdeUsersFixture.h"
#include "formats/disk/StatusBlock.h"
#include "formats/disk/UserBlockSeal.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"

namespace zxp::enterprise::testing {
namespace {

// Plays the server's side of a command: run() packs the parameters into a command block and calls
// the handler registered for its code, and listed() reads the users back through the same
// ServerChecks. The handlers use the system's own calls, so a machine has to be serving before a
// ServedMachine can list anyone. It is not copyable, because the process log points into it.
class ServedMachine
{
public:
    // The adjusted calls are made before checks is constructed, so a test's replacements are in
    // place before a command can run.
    explicit ServedMachine(const std::function<void(CheckCalls&)>& adjust = {})
        : checks(app, ui, adjusted(app, adjust)), context{fdeUi, SystemFdeCalls()}
    {
        // The log is named after the running test, so an instance has to be made inside a test
        // body, and ZENTROX_MACHINE_DIR has to be set because a null from getenv cannot make a
        // path.
        logPath = std::filesystem::path(std::getenv("ZENTROX_MACHINE_DIR")) /
                  (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
        EXPECT_TRUE(log.Open(logPath));
        setProcessLog(&log);
        AddFdeUserCommands(checks.Commands(), context, SystemFdeUserCalls());
    }
    // The destructor's body runs before the members are destroyed, so the process log is detached
    // while log still exists.
    ~ServedMachine() { setProcessLog(nullptr); }
    ServedMachine(const ServedMachine&) = delete;
    ServedMachine& operator=(const ServedMachine&) = delete;

    // Static because it runs in the initialiser list, where only the members declared before
    // checks exist yet. An empty adjust leaves the system's calls as they are.
    static CheckCalls adjusted(ClientState& state, const std::function<void(CheckCalls&)>& adjust)
    {
        CheckCalls c = SystemCheckCalls(state);
        if (adjust)
            adjust(c);
        return c;
    }

    std::string logged() const
    {
        std::ifstream in(logPath, std::ios::binary);
        return zxp::testing::readRest(in);
    }

    // Returns the handler's own status, or 0xFFFFFFFF when no handler is registered for the code,
    // so a missing registration cannot pass for the 0 of success. The parameters reach the handler
    // as a view into block, which therefore has to live until the post-process step is over.
    std::uint32_t run(std::uint32_t code, std::uint32_t flags, std::span<const std::uint8_t> params)
    {
        std::vector<std::uint8_t> block = commandBlock(code, params, flags);
        CEnterpriseProxyCallbackItem item;
        item.messageId = messageId(static_cast<int>(code));
        item.handled = 1;
        std::array<std::uint8_t, 85> header{};
        CommandCall call{checks, item, block, std::span(block).subspan(kBlockParams), header, {}, {}};
        const CommandEntry* entry = checks.Commands().Find(code);
        if (entry == nullptr)
            return 0xFFFFFFFF;
        const std::uint32_t status = entry->handler(call);
        if (call.postProcess) {
            // The step a handler leaves for after its answer runs at once, with a result of 0 as
            // if the answer had been delivered. What it returns does not change the status.
            item.result = 0;
            (void)call.postProcess(item);
        }
        return status;
    }

    // Reloads the list from the service on each call. A failed reload gives an empty list, which
    // lets the tests poll until the service answers. Names come out in the order of the array, not
    // of the slots, and a user outside these four would not show.
    std::vector<std::string> listed()
    {
        std::vector<std::string> names;
        if (checks.RefreshFDEUserList() != 0)
            return names;
        for (const std::string name : {"admin", "alice", "bob", "carol"})
            if (checks.FindFDEUserByName(name))
                names.push_back(name);
        return names;
    }

    std::filesystem::path logPath;
    CDeployLog log;
    ClientState app;
    FakeUi ui;
    // The order of declaration matters: checks is built from app and ui, and context from fdeUi,
    // so each has to follow what it is built from.
    ServerChecks checks;
    FakeFdeUi fdeUi;
    FdeContext context;
};

// Clears the 32 bytes first, so a shorter digest is padded with zeros: 20 bytes leave 12 zeros
// behind them. An empty span makes the field all zeros, which is how the tests leave a digest out.
void putDigest(SecureBuffer& field, std::span<const std::uint8_t> digest)
{
    std::fill_n(field.data(), 32, 0);
    std::copy_n(digest.begin(), std::min<std::size_t>(digest.size(), 32), field.data());
}

// Retries, rights and uses are the same for every command built here, so tests that need a
// recovery digest or other values fill the structure themselves.
std::vector<std::uint8_t> userParams(const char* user, std::span<const std::uint8_t> userDigest,
                                     std::span<const std::uint8_t> adminDigest, const char* newName = "",
                                     std::span<const std::uint8_t> newDigest = {})
{
    FdeUserCommandParameters p;
    p.adminName = "admin";
    putDigest(p.adminDigest, adminDigest);
    p.userName = user;
    putDigest(p.userDigest, userDigest);
    p.newUserName = newName;
    putDigest(p.newDigest, newDigest);
    p.userRetries = 5;
    p.userRights = 0x03;
    p.recoveryUses = 1;
    return WriteFdeUserCommandParameters(p);
}

// The machine as full-disk encryption leaves it: its status block names an encrypted partition
// (an unused stretch at the end of the image, which nothing here reads).
bool markEncrypted(disk::ZxpfsVolume& volume, std::vector<std::uint8_t>& image)
{
    // A missing status block returns false before anything in the image is touched.
    const disk::ZxpfsLocation status = disk::ZxpfsFindFile(&volume, "statblk", -1, false, true);
    if (status.status != disk::ZxpfsStatus::Ok)
        return false;
    // The location is in sectors, so it is multiplied by 512 to give the byte offset in the image.
    std::uint8_t* block = image.data() + status.sector * 512;
    std::memcpy(block, "ZXSB", 4);
    storeLe32(block + disk::statblk::kFlags, disk::statblk::kFlagEncrypted);
    // Skips one entry size, so this is the second entry of the partition table; the first is left
    // as it was.
    std::uint8_t* entry = block + disk::statblk::kMbrEntries + disk::statblk::kMbrEntrySize;
    // Start and length are in sectors: the partition begins 1024 before the end and is 1024 long,
    // so it covers the last 512 KiB and ends exactly with the image.
    storeLe64(entry, sso::testing::SsoMachine::kSectors - 1024);
    storeLe64(entry + 8, 1024);
    storeLe16(entry + 34, disk::kRegionEncrypted);
    storeLe32(block + disk::statblk::kMbrMode, disk::kModeMbrPartitions);
    return true;
}

// Tries the digest on a copy of the sector in memory, so the image stays as it is and the same
// block can be tested with several digests. The digest is passed without its length.
bool blockOpens(const std::filesystem::path& image, std::int64_t sector, std::span<const std::uint8_t> digest)
{
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sector * 512));
    std::vector<std::uint8_t> block(512);
    in.read(reinterpret_cast<char*>(block.data()), 512);
    return disk::userblock::OpenInPlace(block.data(), digest.data());
}

TEST(ServedUserCommands, UsersAreAddedChangedAndRemovedThroughTheService)
{
    sso::testing::SsoMachine machine;
    machine.prepare = markEncrypted;
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    // The service may not answer right after the start, so the list is polled until both of the
    // image's users are there.
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));

    const auto adm = machine.adminDigest;
    const auto bobPw = fde::test::digestOf("bob pw");
    // Added directly (no recovery companion), then removed again.
    ASSERT_EQ(client.run(2, 0x01, userParams("bob", bobPw, adm)), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice", "bob"}));
    ASSERT_EQ(client.run(5, 0, userParams("BOB", {}, adm)), 0u) << "found whatever the case";
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice"}));
    // The user is looked up in the client's list, so a second removal is answered with a status of
    // its own.
    EXPECT_EQ(client.run(5, 0, userParams("bob", {}, adm)), kFdeUserNotListed);

    // A wrong administrator's digest changes nothing.
    const auto wrong = fde::test::digestOf("not the password");
    // Only a failure is required here, not a particular code; the list read next shows that carol
    // was not added.
    EXPECT_NE(client.run(2, 0x01, userParams("carol", bobPw, wrong)), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice"}));

    // alice's password, rights, retries and uses set by the administrator.
    const auto alicePw = fde::test::digestOf("alice new pw");
    // The flags choose which fields are applied, 0x66 together. The new password travels in the
    // new digest, while alice's present one stays zero because the administrator's digest
    // authorises the change.
    ASSERT_EQ(client.run(23, 0x02 | 0x04 | 0x20 | 0x40, userParams("alice", {}, adm, "", alicePw)), 0u);

    // The administrator's own password changed; the old one no longer opens slot 0.
    const auto adm2 = fde::test::digestOf("adm 2");
    // This comes after the other commands because they are authorised with adm, which stops being
    // valid here.
    ASSERT_EQ(client.run(4, 0, userParams("", {}, adm, "", adm2)), 0u);

    const std::filesystem::path image = machine.imagePath;
    const std::int64_t users = machine.usersSector;
    // The service and the host are stopped before the image is read, so neither can still be
    // writing to it.
    EXPECT_EQ(machine.service->stop(), 0);
    EXPECT_EQ(machine.host->stop(), 0);
    EXPECT_TRUE(blockOpens(image, users, adm2));
    EXPECT_FALSE(blockOpens(image, users, adm));
    // Each slot takes one sector from usersSector on: slot 0 is at users itself and alice's slot 3
    // at users + 3.
    EXPECT_TRUE(blockOpens(image, users + sso::testing::SsoMachine::kSlot, alicePw));
}

TEST(ServedUserCommands, RecoveryCompanionsRenameAndForcedChange)
{
    sso::testing::SsoMachine machine;
    machine.prepare = markEncrypted;
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));

    // carol with her recovery companion, then recovered: the companion's digest authorises her new
    // password.
    const auto adm = machine.adminDigest;
    const auto carolPw = fde::test::digestOf("carol pw");
    const auto recoveryPw = fde::test::digestOf("carol recovery");
    const auto recoveredPw = fde::test::digestOf("carol recovered");
    // The same structure serves the add and the recovery that follows: the add stores the recovery
    // digest with the companion, and the recovery presents it again along with the new digest.
    FdeUserCommandParameters add;
    add.adminName = "admin";
    putDigest(add.adminDigest, adm);
    add.userName = "carol";
    putDigest(add.userDigest, carolPw);
    putDigest(add.recoveryDigest, recoveryPw);
    putDigest(add.newDigest, recoveredPw);
    add.userRetries = 5;
    add.userRights = 0x03;
    // Without flag 0x01 the add takes the way that also creates a recovery companion.
    ASSERT_EQ(client.run(2, 0, WriteFdeUserCommandParameters(add)), 0u);
    ASSERT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice", "carol"}));
    const auto carol = client.checks.FindFDEUserByName("carol");
    ASSERT_TRUE(carol);
    EXPECT_NE(carol->assocSlot, 0u) << "the companion has a slot of its own";
    add.recoveryUses = 2;
    EXPECT_EQ(client.run(7, 0, WriteFdeUserCommandParameters(add)), 0u);
    EXPECT_NE(client.logged().find("Recovered user carol [RecoveryGUID: "), std::string::npos);

    // Forced to choose a new password at the next pre-boot login; renamed.
    EXPECT_EQ(client.run(6, 0, userParams("carol", {}, adm)), 0u);
    // The rename comes after the forced change, which still has to find the user as carol.
    EXPECT_EQ(client.run(3, 0, userParams("carol", {}, adm, "bob")), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice", "bob"}));

    const std::filesystem::path image = machine.imagePath;
    const std::int64_t users = machine.usersSector;
    // The slot is looked up while the service still runs, and under the new name, since the list
    // no longer holds carol.
    const std::int64_t slot = client.checks.FindFDEUserByName("bob")->userIndex;
    EXPECT_EQ(machine.service->stop(), 0);
    EXPECT_EQ(machine.host->stop(), 0);
    // The block opens with the password set by the recovery, so neither the forced change nor the
    // rename replaced it, and the password from the add no longer works.
    EXPECT_TRUE(blockOpens(image, users + slot, recoveredPw));
    EXPECT_FALSE(blockOpens(image, users + slot, carolPw));
}

// A loader of that version (major << 8 | minor) on the image.
std::function<bool(disk::ZxpfsVolume&, std::vector<std::uint8_t>&)> loaderVersion(std::uint16_t version)
{
    // The version is captured by value, so the function can be kept after this call. The high byte
    // goes first: 96 is stored as 0 and 96.
    return [version](disk::ZxpfsVolume&, std::vector<std::uint8_t>& image) {
        std::uint8_t* loader = image.data() + sso::testing::SsoMachine::kLoader * 512;
        loader[8] = static_cast<std::uint8_t>(version >> 8);
        loader[9] = static_cast<std::uint8_t>(version & 0xFF);
        return true;
    };
}

TEST(ServedUserCommands, AdoptionGivesTheUsersNewCompanionsInBatches)
{
    sso::testing::SsoMachine machine;
    machine.prepare = loaderVersion(96);
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));
    ASSERT_EQ(client.checks.FindFDEUserByName("alice")->assocSlot, 255u) << "no companion yet";

    // 70 records for alice (slot 3): calls of 32, 32 and 6, each record replacing her companion.
    constexpr std::uint32_t kRecords = 70;
    std::vector<std::uint8_t> p(kAdoptionHead + kAdoptionRecord * kRecords);
    // The head holds the administrator's digest at 20 and, 32 bytes further at 52, the number of
    // records.
    std::copy(machine.adminDigest.begin(), machine.adminDigest.end(), p.begin() + 20);
    storeLe32(p.data() + 52, kRecords);
    const auto recoveryPw = fde::test::digestOf("alice recovery");
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        // A record's own fields begin four bytes in: the slot, then the digest, with uses and
        // retries at 22 and 23.
        std::uint8_t* entry = p.data() + kAdoptionHead + kAdoptionRecord * i + 4;
        entry[0] = sso::testing::SsoMachine::kSlot;
        std::copy(recoveryPw.begin(), recoveryPw.end(), entry + 1);
        entry[22] = 3;  // uses
        entry[23] = 10; // retries
    }
    EXPECT_EQ(client.run(35, 1, p), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice"}));
    const auto alice = client.checks.FindFDEUserByName("alice");
    ASSERT_TRUE(alice);
    EXPECT_NE(alice->assocSlot, 255u);
    std::array<std::uint8_t, 16> guid{};
    // Asks the service directly for the identity of the companion's slot, so the result does not
    // rest on the client's list alone.
    EXPECT_EQ(ZXPCOMM_FDE_GetUserRecoveryGuid(alice->assocSlot, guid.data()), 0u);

    // The administrator is never adopted; nothing was asked of the service for it.
    p[kAdoptionHead + 4] = 0;
    // Only the first record now names slot 0 while the other 69 still name alice, yet the whole
    // command is refused.
    EXPECT_EQ(client.run(35, 1, p), kFdeRefused);
}

TEST(ServedUserCommands, AnOldLoaderRefusesTheAdoption)
{
    sso::testing::SsoMachine machine;
    // One below the version that the batches are accepted with.
    machine.prepare = loaderVersion(95);
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));
    std::vector<std::uint8_t> p(kAdoptionHead + kAdoptionRecord);
    storeLe32(p.data() + 52, 1);
    p[kAdoptionHead + 4] = 3;
    EXPECT_EQ(client.run(35, 1, p), kFdeLoaderTooOld);
}

TEST(ServedUserCommands, ARefusedSystemDataResetIsTheAnswer)
{
    sso::testing::SsoMachine machine;
    ASSERT_TRUE(machine.start());
    int emptied = 0;
    // The serial is fixed and the key-file call only counts and reports success, so the test needs
    // no key-file. The counter is declared before client because the call refers to it.
    ServedMachine client([&](CheckCalls& c) {
        c.currentSerial = [] { return 0x5150u; };
        c.clearKeyFile = [&emptied] { return ++emptied, 0u; };
    });
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));
    // The machine's pre-boot file system serves: the host keeps its system data, and the server
    // hears so, while the key-file stays emptied.
    const std::uint32_t status = client.run(17, 0x08, {});
    EXPECT_NE(status, 0u);
    EXPECT_EQ(emptied, 1);
    // The logoff notice belongs to a reset that succeeded, so it must not appear after a refusal.
    EXPECT_EQ(client.ui.logoffShown, 0);
    EXPECT_NE(client.logged().find("Failed to revoke system data block"), std::string::npos);
}

TEST(ServedUserCommands, InstallDataWritesTheUpdaterPolicyThroughTheService)
{
    sso::testing::SsoMachine machine;
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    // The postponement is written first so that its removal by the command can be seen.
    platform::RegistryKey user;
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
    ASSERT_EQ(user.writeQword(u"UpdaterPostpone", 1234), win::ERROR_SUCCESS);

    std::vector<std::uint8_t> p(kInstallDataSize);
    // The byte at 8 allows the updater. Five little-endian words follow it unaligned, at 9, 13,
    // 17, 21 and 25, in the order the policy values are checked below.
    p[8] = 1;
    storeLe32(p.data() + 9, 0x00090002);
    storeLe32(p.data() + 13, 3);
    storeLe32(p.data() + 17, 1234);
    storeLe32(p.data() + 21, 90);
    storeLe32(p.data() + 25, 60);
    ASSERT_EQ(client.run(36, 0, p), 0u);
    platform::RegistryKey policy;
    // Opened, not created, so the command itself has to have made the key.
    ASSERT_EQ(policy.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy", win::KEY_READ),
              win::ERROR_SUCCESS);
    EXPECT_EQ(policy.readDword(u"AllowUpdater"), 1u);
    EXPECT_EQ(policy.readDword(u"UpdaterMaxInstallVersion"), 0x00090002u);
    EXPECT_EQ(policy.readDword(u"UpdaterMaxInstallBugFix"), 3u);
    EXPECT_EQ(policy.readDword(u"UpdaterMaxInstallBuild"), 1234u);
    EXPECT_EQ(policy.readDword(u"MaxPostpone_Mins"), 90u);
    EXPECT_EQ(policy.readDword(u"UpdaterPeriod_Mins"), 60u);
    EXPECT_FALSE(user.readQword(u"UpdaterPostpone")) << "the user's postponement is gone";

    // The same block with only the permission cleared, which shows that a later command overwrites
    // the stored value.
    p[8] = 0;
    ASSERT_EQ(client.run(36, 0, p), 0u);
    EXPECT_EQ(policy.readDword(u"AllowUpdater"), 0u);
}

TEST(ServedUserCommands, DisableLoginsLeavesTheAdministrator)
{
    sso::testing::SsoMachine machine;
    machine.prepare = markEncrypted;
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));
    // Flags of 0 remove the users but keep the administrator, so alice is the one who goes.
    ASSERT_EQ(client.run(14, 0, {}), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin"}));
}

} // namespace
} // namespace zxp::enterprise::testing
