// Who may have the service carry out the enterprise server's full-disk commands, and the host
// records they become: on a managed machine the console's client, with the first administrator's
// digest (which the host checks) or for a command the service decrypted itself, each once.
#include "services/service/tests/ServiceFixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include "base/ByteOrder.h"
#include "clients/service/FdeRecords.h"
#include "services/service/UserModify.h"
#include "services/service/WorkstationUpdates.h"

namespace zxp::service::testing {
namespace {

namespace fs = std::filesystem;

// Each id is exactly 36 characters, the width of the id field that deliver() fills ahead of the
// update type at byte 36. The ids differ only in the first digit, so the service has to match them
// as a whole to tell the commands apart.
constexpr std::string_view kRevokeId = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kStartId = "21111111-2222-3333-4444-555555555555";
constexpr std::string_view kAdoptId = "31111111-2222-3333-4444-555555555555";
constexpr std::string_view kOtherRevokeId = "41111111-2222-3333-4444-555555555555";

// Returns the writer it was given, so a caller can go on chaining or move the payload straight
// into call(). Administrators' calls pass an empty id, which adds no id characters.
WireWriter& messageId(WireWriter& w, std::string_view id)
{
    return w.bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
}

// Each digest gets its own fill (0xA1, 0xB2, 0xC3), so one that lands in the wrong field of the
// host's record shows up there. Only 20 bytes of each 32-byte field are set; the zero fill covers
// the rest.
FdeUserRecord userRecord(const char* name)
{
    FdeUserRecord r{};
    // Copies no terminator: the name ends at the zeros that the initialisation left behind it.
    std::memcpy(r.adminName, "boss", 4);
    std::memset(r.adminDigest, 0xA1, 20);
    // NUL-padded by the zero fill, unterminated when all 20 bytes are used.
    std::memcpy(r.userName, name, std::min(std::strlen(name), sizeof r.userName));
    std::memset(r.userDigest, 0xB2, 20);
    r.userType = 0;
    r.userRights = 0x1040;
    r.userRetries = 5;
    r.userUses = 255;
    std::memset(r.recoveryDigest, 0xC3, 20);
    // 0 stands for retries that are not counted; the managed start test expects it as 255 in the
    // host's record.
    r.recoveryRetries = 0;
    r.recoveryUses = 3;
    r.passphraseStrength = 8;
    r.passphraseConfig = 0x0C;
    return r;
}

// The span looks into the record itself, so a temporary such as userRecord("bob") can be read only
// within the expression that makes it.
template <typename Record> std::span<const std::uint8_t> bytesOf(const Record& r)
{
    return {reinterpret_cast<const std::uint8_t*>(&r), sizeof r};
}

class ServerFdeCalls : public ServiceTest
{
protected:
    ServerFdeCalls()
    {
        // Has to be the key that deliver() seals with: if the two differ, the service cannot open
        // the updates.
        driver.secret.fill(0x6B);
        // Nothing encrypted is what a managed start requires; its test raises this to 1 at the end
        // to get the refusal.
        driver.protectedPartitions = 0;
        driver.noUsersFile = true;
        // The process id keeps test programs running side by side apart. Tests within one process
        // reuse the path, so the destructor has to empty it: kStartId is used up in more than one
        // test.
        folder = fs::path(::testing::TempDir()) / ("zxpcore-server-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / "zxpldr.bin") << "loader";
        // The account that has just made the folder, whichever one runs the tests.
        options.owner = ::geteuid();
        options.loaderImage = folder / "zxpldr.bin";
        options.decryptedUpdates = folder / "ids";
        options.firmwareDir = folder / "no-firmware"; // a BIOS machine
        // Reads the member at the time of the call, so a test moves the caller to or from the
        // console by setting atConsole between two calls. The process and user asked about make no
        // difference.
        options.atConsole = [this](pid_t, uid_t) { return std::optional<bool>(atConsole); };
        // Nothing really sleeps: the delay is only noted, so the tests can check its length
        // without spending it.
        options.sleep = [this](std::chrono::milliseconds wait) { waited.push_back(wait); };
        manage(1);
    }
    ~ServerFdeCalls() override
    {
        // The base class is still whole here, since its destructor runs after this one.
        manage(0);
        fs::remove_all(folder);
    }

    // The server's command decrypted by the service for the console's client.
    void deliver(std::string_view id, std::uint32_t code, std::uint32_t flags, std::vector<std::uint8_t> parameters)
    {
        // The plain update is a 40-byte head (id, then update type at 36), a 29-byte command head
        // (code at 13, parameter size at 21, flags at 25) and the parameters from 69 on. A revoke
        // with 4 parameter bytes comes to 73.
        std::vector<std::uint8_t> plain(40 + 29 + parameters.size());
        std::copy(id.begin(), id.end(), plain.begin());
        zxp::storeLe32(plain.data() + 36, 21);
        zxp::storeLe32(plain.data() + 40 + 13, code);
        zxp::storeLe32(plain.data() + 40 + 21, static_cast<std::uint32_t>(parameters.size()));
        zxp::storeLe32(plain.data() + 40 + 25, flags);
        std::copy(parameters.begin(), parameters.end(), plain.begin() + 69);
        std::array<std::uint8_t, 32> key{};
        key.fill(0x6B);
        WireWriter w;
        // The id is sent beside the sealed bytes and also goes into the sealing, because an
        // update's key stream depends on its message id.
        messageId(w, id).bytes(serverSeal(key, id, plain));
        // A failed assertion here leaves only this helper; the test that called it runs on.
        ASSERT_EQ(call(user(), Op::FdeDecryptWorkstationUpdate, std::move(w)), 0u);
    }

    // Tells whether the host got this request since the last time of asking. It empties the whole
    // list, other codes included, so each answer covers only the calls made in between.
    bool asked(std::uint32_t code)
    {
        const bool found = std::find(driver.codes.begin(), driver.codes.end(), code) != driver.codes.end();
        driver.codes.clear();
        return found;
    }

    std::uint32_t resetSystemData(const Caller& caller, std::string_view id)
    {
        WireWriter w;
        return call(caller, Op::FdeResetSystemData, std::move(messageId(w, id)));
    }

    // The count travels separately from the records, so a test can send a count that its records
    // do not bear out.
    std::uint32_t adopt(const Caller& caller, std::span<const std::uint8_t> data, std::uint32_t count,
                        std::span<const std::uint8_t> records, std::string_view id)
    {
        WireWriter w;
        w.raw(data).u32(count).bytes(records);
        return call(caller, Op::FdeAdoptWorkstation, std::move(messageId(w, id)));
    }

    fs::path folder;
    bool atConsole = true;
    // In the order asked for; a test clears it before the call whose delay it measures.
    std::vector<std::chrono::milliseconds> waited;
};

// The calls that carry the first administrator's digest: each with its payload and the host request
// it becomes.
struct DigestCall
{
    const char* name;
    Op op;
    std::uint32_t code;
    // Compared with the number at byte 520 of the user change the host received. 0 marks the
    // encryption call, which has no such number to compare.
    std::uint32_t operation; // user administration's, or 0
    // A function and not ready bytes, because call() takes the writer over and every row is sent
    // five times.
    std::function<void(WireWriter&)> payload;
};

// The digest's value does not matter here: the tests set the driver's result to decide whether it
// is refused. The payloads capture it by copy, since they outlive this function's local.
std::vector<DigestCall> digestCalls()
{
    const std::array<std::uint8_t, 32> digest = {0xA1, 0xA1};
    return {
        {"ForceFDEPasswordChange", Op::FdeForceFdePasswordChange, fde::IOCTL_ZXPFDE_USERADMIN, 16,
         [digest](WireWriter& w) { w.u32(2).raw(digest); }},
        {"RenameUserDirect", Op::FdeRenameUserDirect, fde::IOCTL_ZXPFDE_USERADMIN, 32,
         [digest](WireWriter& w) { w.text(u"ada").text(u"ada2").text(u"boss").raw(digest); }},
        {"AddUserWithRecovery", Op::FdeAddUserWithRecovery, fde::IOCTL_ZXPFDE_USERADMIN, 64,
         [](WireWriter& w) { w.raw(bytesOf(userRecord("bob"))); }},
        {"AddUserDirect", Op::FdeAddUserDirect, fde::IOCTL_ZXPFDE_USERADMIN, 1,
         [digest](WireWriter& w) { w.text(u"jo").raw(digest).text(u"boss").raw(digest).u32(255).u32(0).u32(5); }},
        {"RemoveUserDirect", Op::FdeRemoveUserDirect, fde::IOCTL_ZXPFDE_USERADMIN, 2,
         [digest](WireWriter& w) { w.text(u"jo").text(u"boss").raw(digest); }},
        {"Encrypt_Direct", Op::FdeEncryptDirect, fde::IOCTL_ZXPFDE_ENCRYPTDISK, 0,
         [digest](WireWriter& w) { w.u32(0).u32(0).u32(0x2).u32(1).text(u"boss").raw(digest); }},
        {"AdminModifyUserDirect", Op::FdeAdminModifyUserDirect, fde::IOCTL_ZXPFDE_USERADMIN, 32,
         [digest](WireWriter& w) {
             // Zero but for the three fields set below, so the one-letter name is terminated as
             // well.
             std::array<std::uint8_t, kUserModifyRequestSize> r{};
             r[usermodify::kName] = 'a';
             r[usermodify::kTypedDigest] = 0x11;
             std::copy(digest.begin(), digest.end(), r.begin() + usermodify::kAdminDigest);
             w.raw(r);
         }},
    };
}

// Takes every row through the same steps: unmanaged, away from the console, wrong digest, right
// digest, administrator. The console flag and the driver's results are put back within the loop,
// so that a row does not start with what the one before it left.
TEST_F(ServerFdeCalls, DigestCallsAreTheManagedConsolesWithAWrongDigestSlowed)
{
    for (const DigestCall& c : digestCalls()) {
        SCOPED_TRACE(c.name);
        const auto send = [&](const Caller& caller) {
            WireWriter w;
            c.payload(w);
            return call(caller, c.op, std::move(w));
        };
        // Not managed, or not at the console: refused before the host hears of it.
        manage(0);
        EXPECT_EQ(send(user()), kAccessDenied);
        EXPECT_FALSE(asked(c.code));
        manage(1);
        atConsole = false;
        EXPECT_EQ(send(user()), kAccessDenied);
        EXPECT_FALSE(asked(c.code));
        atConsole = true;

        // The console's client: the host checks the digest; a refused one costs a second.
        driver.userChangeResult = driver.conversionResult = fde::kResultRefused;
        waited.clear();
        EXPECT_EQ(send(user()), fde::kResultRefused);
        EXPECT_TRUE(asked(c.code));
        // Comparing the whole list asks for exactly one wait of that length: none, or a second
        // one, fails too.
        EXPECT_EQ(waited, std::vector<std::chrono::milliseconds>{kWrongPasswordDelay});
        if (c.operation != 0) {
            EXPECT_EQ(zxp::loadLe32(driver.lastUserChange.data() + 520), c.operation);
        }
        // Both results again, because a row is answered by one or the other: user administration
        // or the encryption.
        driver.userChangeResult = driver.conversionResult = 0;
        waited.clear();
        EXPECT_EQ(send(user()), 0u);
        EXPECT_TRUE(waited.empty());
        // An administrator, as before.
        EXPECT_EQ(send(admin()), 0u);
        EXPECT_TRUE(asked(c.code));
    }
}

// A command has to fit the call by id, code and flags, and the caller has to be at the console.
// Only a call that passes all of this uses the command up.
TEST_F(ServerFdeCalls, CallsWithoutADigestNeedTheServersCommandOnce)
{
    // No command: refused, the host not asked.
    EXPECT_EQ(resetSystemData(user(), kRevokeId), kAccessDenied);
    EXPECT_FALSE(asked(fde::IOCTL_ZXPFDE_REMOVESYSTEMDATA));

    // The host's answer to the reset, so the 0 expected below is its result handed back through
    // the service.
    driver.otherResult = 0;
    deliver(kRevokeId, 17, 0x08, {0, 0, 0, 0});
    deliver(kOtherRevokeId, 17, 0x04, {0, 0, 0, 0}); // a key-file revoke: not the system data
    deliver(kStartId, 1, 0x01, {'{', '}', 0});
    // Both ids belong to commands the service did decrypt, so having been decrypted is not enough:
    // one has the wrong flag, the other the wrong code.
    EXPECT_EQ(resetSystemData(user(), kOtherRevokeId), kAccessDenied);
    EXPECT_EQ(resetSystemData(user(), kStartId), kAccessDenied);
    EXPECT_FALSE(asked(fde::IOCTL_ZXPFDE_REMOVESYSTEMDATA));
    atConsole = false;
    // This refusal must leave the command unused, as the same id has to work once the caller is
    // back at the console.
    EXPECT_EQ(resetSystemData(user(), kRevokeId), kAccessDenied);
    atConsole = true;
    EXPECT_EQ(resetSystemData(user(), kRevokeId), 0u);
    EXPECT_TRUE(asked(fde::IOCTL_ZXPFDE_REMOVESYSTEMDATA));
    // Once: the same command delivered again does not renew it.
    deliver(kRevokeId, 17, 0x08, {0, 0, 0, 0});
    EXPECT_EQ(resetSystemData(user(), kRevokeId), kAccessDenied);
    EXPECT_FALSE(asked(fde::IOCTL_ZXPFDE_REMOVESYSTEMDATA));
    // An administrator needs no command.
    EXPECT_EQ(resetSystemData(admin(), ""), 0u);
    EXPECT_TRUE(asked(fde::IOCTL_ZXPFDE_REMOVESYSTEMDATA));

    // Safe Start belongs to the start command, once.
    const auto testMode = [&](std::string_view id) {
        WireWriter w;
        w.u32(1).u32(0);
        return call(user(), Op::FdeEnableTestMode, std::move(messageId(w, id)));
    };
    EXPECT_EQ(testMode(kRevokeId), kAccessDenied);
    // Only passing the access check matters here, not what the call comes to; the next line shows
    // that the host was asked.
    EXPECT_NE(testMode(kStartId), kAccessDenied);
    EXPECT_TRUE(asked(fde::IOCTL_ZXPFDE_PUB_PREPARESAFESTART));
    EXPECT_EQ(testMode(kStartId), kAccessDenied);
}

TEST_F(ServerFdeCalls, AnAdoptionHandsOnTheCommandsOwnRecordsInOrderOnce)
{
    // 70 records, as the server sends them: the workstation, the adoption data, the count.
    std::vector<std::uint8_t> parameters(56 + 70 * 36);
    // The adoption data take bytes 20 to 51, the count 52 to 55, and the 36-byte records start at
    // 56, so 70 of them make 2576 bytes in all.
    std::fill(parameters.begin() + 20, parameters.begin() + 52, std::uint8_t{0xD7});
    zxp::storeLe32(parameters.data() + 52, 70);
    // Slot and fill both follow the index, so every record is recognisable in the host's entries:
    // the first has slot 1 and 0x40, the last slot 70 and 0x85.
    for (std::size_t i = 0; i < 70; ++i) {
        std::uint8_t* record = parameters.data() + 56 + 36 * i;
        record[4] = static_cast<std::uint8_t>(i + 1); // the slot
        std::fill(record + 5, record + 25, static_cast<std::uint8_t>(0x40 + i));
        record[27] = 9; // the failure limit
    }
    deliver(kAdoptId, 35, 0x01, parameters);
    // This span and those of batch() point into parameters, which therefore must not be resized
    // from here on; deliver() gets a copy.
    const std::span<const std::uint8_t> data(parameters.data() + 20, 32);
    const auto batch = [&](std::size_t first, std::size_t count) {
        return std::span<const std::uint8_t>(parameters.data() + 56 + 36 * first, 36 * count);
    };
    driver.otherResult = 0;

    // Another batch first, or a record changed: refused.
    EXPECT_EQ(adopt(user(), data, 32, batch(32, 32), kAdoptId), kAccessDenied);
    std::vector<std::uint8_t> changed(batch(0, 32).begin(), batch(0, 32).end());
    // Turns the first record's slot from 1 into 0: one differing byte is enough for a refusal.
    changed[4] = 0;
    EXPECT_EQ(adopt(user(), data, 32, changed, kAdoptId), kAccessDenied);
    std::vector<std::uint8_t> otherData(32, 0xD8);
    EXPECT_EQ(adopt(user(), otherData, 32, batch(0, 32), kAdoptId), kAccessDenied);
    // None of the three refusals may use up records either, since the first batch is accepted
    // right after them.
    EXPECT_FALSE(asked(fde::IOCTL_ZXPFDE_UPDATEUSERS));

    // 32, 32 and 6: each batch becomes the host's entries, the record's bytes from 4 on.
    EXPECT_EQ(adopt(user(), data, 32, batch(0, 32), kAdoptId), 0u);
    // Asserted, not just expected, because the checks below index far into this buffer.
    ASSERT_EQ(driver.lastOther.size(), fde::kLargeRecordSize);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), driver.lastOther.begin() + 520));
    EXPECT_EQ(driver.lastOther[556], 1);
    EXPECT_EQ(driver.lastOther[556 + 1], 0x40);
    // The last of the 32 entries, at 556 + 1116; byte 4 of a record is byte 0 of its entry, so the
    // slot comes first.
    EXPECT_EQ(driver.lastOther[556 + 36 * 31], 32);
    EXPECT_EQ(driver.lastOther[556 + 23], 9);
    EXPECT_EQ(zxp::loadLe32(driver.lastOther.data() + 556 + 28), 0u) << "no result carried in";
    EXPECT_EQ(adopt(user(), data, 32, batch(0, 32), kAdoptId), kAccessDenied) << "each record once";
    // The very batch that was refused at the start: it is accepted now that the 32 records before
    // it have gone.
    EXPECT_EQ(adopt(user(), data, 32, batch(32, 32), kAdoptId), 0u);
    EXPECT_EQ(adopt(user(), data, 6, batch(64, 6), kAdoptId), 0u);
    // A short batch goes last, so that the host's answer and its reload are the batch's own.
    EXPECT_EQ(driver.lastOther[556 + 36 * 25], 0) << "entries not sent name no slot";
    // Six records fill the last of the 32 entries, 26 to 31: entry 26 holds record 64 with slot
    // 65, entry 31 record 69 with slot 70.
    EXPECT_EQ(driver.lastOther[556 + 36 * 26], 65);
    EXPECT_EQ(driver.lastOther[556 + 36 * 31], 70);
    EXPECT_EQ(adopt(user(), data, 1, batch(69, 1), kAdoptId), kAccessDenied);

    // Counts the records do not hold, a count whose size wraps 32 bits among them: refused for
    // every caller before the host is asked.
    driver.codes.clear();
    // 0x40000001 records of 36 bytes come to 36 in 32 bits, just the size of the one record sent.
    // An administrator needs no command, so only the count can be the reason for the refusal.
    EXPECT_EQ(adopt(admin(), data, 0x40000001, batch(0, 1), ""), fde::kResultOutOfRange);
    EXPECT_EQ(adopt(admin(), data, 2, batch(0, 1), ""), fde::kResultOutOfRange);
    // Count and records agree here, yet an adoption of nothing is refused as well.
    EXPECT_EQ(adopt(admin(), data, 0, {}, ""), fde::kResultOutOfRange);
    EXPECT_FALSE(asked(fde::IOCTL_ZXPFDE_UPDATEUSERS));
}

TEST_F(ServerFdeCalls, AManagedStartSetsUpTheAdministratorAndTheUserPairOnlyWhileNothingIsEncrypted)
{
    // The record that is accepted further down. Each refused case changes one thing in a copy of
    // it, so the refusal can only come from that change.
    ManagedStartRecord r{};
    r.startFlags = managedstart::kAlwaysSet | managedstart::kIgnoreDiskErrors;
    r.options = managedstart::kOptionsBase;
    r.scheme = 1;
    r.disk = 0;
    r.mask = 0x2;
    r.adminRetries = 0;
    r.user = userRecord("ada");
    const auto start = [&](const Caller& caller, const ManagedStartRecord& record, std::string_view id) {
        WireWriter w;
        w.raw(bytesOf(record));
        // Emptied before each call, so a record found afterwards was sent by this call and an
        // empty one means the host got no set-up request.
        driver.lastSetup.clear();
        return call(caller, Op::FdeCommenceManagedStart, std::move(messageId(w, id)));
    };

    // Records the service refuses before anything is asked.
    struct Case
    {
        const char* what;
        std::function<void(ManagedStartRecord&)> change;
    };
    // The name is "ada" in a zeroed field, so byte 10 lies beyond its end. 256 retries would
    // become 0 if cut to the single byte the host's record has for them.
    const Case refused[] = {
        {"a user name with a control character", [](ManagedStartRecord& m) { m.user.userName[1] = '\n'; }},
        {"bytes after the name's end", [](ManagedStartRecord& m) { m.user.userName[10] = 'x'; }},
        {"an empty user name", [](ManagedStartRecord& m) { std::memset(m.user.userName, 0, 20); }},
        {"no user digest", [](ManagedStartRecord& m) { std::memset(m.user.userDigest, 0, 32); }},
        {"no recovery digest", [](ManagedStartRecord& m) { std::memset(m.user.recoveryDigest, 0, 32); }},
        {"no administrator digest", [](ManagedStartRecord& m) { std::memset(m.user.adminDigest, 0, 32); }},
        {"a companion's type", [](ManagedStartRecord& m) { m.user.userType = 1; }},
        {"a deployment user's type", [](ManagedStartRecord& m) { m.user.userType = 7; }},
        {"retries beyond a byte", [](ManagedStartRecord& m) { m.user.userRetries = 256; }},
        {"an unknown scheme", [](ManagedStartRecord& m) { m.scheme = 5; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        ManagedStartRecord bad = r;
        c.change(bad);
        EXPECT_EQ(start(admin(), bad, ""), fde::kResultOutOfRange);
        EXPECT_TRUE(driver.lastSetup.empty());
    }

    // The console's client without the start command: refused.
    EXPECT_EQ(start(user(), r, kStartId), kAccessDenied);
    deliver(kStartId, 1, 0x01, {'{', '}', 0});
    ASSERT_EQ(start(user(), r, kStartId), 0u);
    // A reference, not a copy: the next start() empties it, so all checks of the record have to
    // come before that.
    const auto& s = driver.lastSetup;
    ASSERT_EQ(s.size(), fde::kLargeRecordSize);
    namespace rec = fde::setuprecord;
    EXPECT_EQ(zxp::loadLe32(s.data() + rec::kFlags), rec::kFlagMoreUsers | rec::kFlagRequest200 | rec::kFlagRequest400);
    EXPECT_EQ(zxp::loadLe32(s.data() + rec::kLayout), 1u);
    EXPECT_EQ(zxp::loadLe32(s.data() + rec::kPartitionMask), 0x2u);
    // Reads up to the first NUL, so this also fails if the name runs on into further bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data() + rec::kUserName)), "boss");
    EXPECT_EQ(s[rec::kPasswordDigest], 0xA1);
    EXPECT_EQ(s[rec::kFailureLimit], 255) << "0 retries: not counted";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data() + rec::kPairName)), "ada");
    EXPECT_EQ(s[rec::kPairDigest], 0xB2);
    EXPECT_EQ(s[rec::kPairDigest + 20], 0) << "a 20-byte digest only";
    EXPECT_EQ(s[rec::kPairUses], 255);
    EXPECT_EQ(zxp::loadLe32(s.data() + rec::kPairType), 0u);
    EXPECT_EQ(zxp::loadLe32(s.data() + rec::kPairPolicy), 0x1040u);
    EXPECT_EQ(s[rec::kPairCompanionDigest], 0xC3);
    EXPECT_EQ(s[rec::kPairFailureLimit], 5);
    EXPECT_EQ(zxp::loadLe32(s.data() + rec::kPairOptionHigh), 8u);
    EXPECT_EQ(zxp::loadLe32(s.data() + rec::kPairOptionLow), 0x0Cu);
    // The recovery retries of 0 become 255, as the administrator's do, while the recovery uses of
    // 3 below pass unchanged.
    EXPECT_EQ(s[rec::kPairCompanionFailureLimit], 255);
    EXPECT_EQ(s[rec::kPairCompanionUses], 3);
    // Once per command; and never while something is encrypted, whoever asks.
    EXPECT_EQ(start(user(), r, kStartId), kAccessDenied);
    driver.protectedPartitions = 1;
    // Asked as an administrator, so that a missing command cannot be the reason; the result also
    // differs from kAccessDenied, as it is the disk's state that forbids the start.
    EXPECT_EQ(start(admin(), r, ""), 0xC00B0013u);
    EXPECT_TRUE(driver.lastSetup.empty());
}

} // namespace
} // namespace zxp::service::testing
