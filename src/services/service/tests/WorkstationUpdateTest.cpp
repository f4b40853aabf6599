// The workstation key opens what the server sent this workstation only inside the service: for the
// client of a managed machine at its console (or an administrator), one region per message id.
#include "services/service/WorkstationUpdates.h"
#include "services/service/tests/ServiceFixture.h"

#include "enterprise/client/protocol/PayloadCrypto.h"
#include "platform/registry/RegistryKey.h"

#include <openssl/sha.h>

#include <fstream>

#include "base/ByteOrder.h"
#include "testing/ReadRest.h"

namespace zxp::service::testing {
namespace {

// The id is 36 characters long, the length the service insists on, and fills bytes 0 to 35 of the
// plain update.
constexpr std::string_view kId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// The fixture sends requests as a chosen Caller and replaces the service's view of the machine
// through options and the fake driver. The console answer is a member the tests change between
// calls, so one test can walk the same request through refusal and success.
class WorkstationUpdateTest : public ServiceTest
{
protected:
    void SetUp() override
    {
        // The tests seal with a key filled with the same byte. If the two differed, nothing made
        // by serverSeal would open.
        driver.secret.fill(0x6B);
        options.decryptedUpdates = platform::placePath(platform::Place::MachineState) / "ids";
        // Capturing this makes the service read the member at the time of the call, so a later
        // assignment in a test takes effect without setting the option again.
        options.atConsole = [this](pid_t, uid_t) { return atConsole; };
    }
    // The request carries the id first and the sealed region second. The plain text is handed out
    // on status 0 alone; after a refusal the caller's vector is left as it was, and nullptr suits
    // callers that want just the status.
    std::uint32_t decrypt(const Caller& caller, std::string_view id, const std::vector<std::uint8_t>& region,
                          std::vector<std::uint8_t>* plain)
    {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()}).bytes(region);
        std::vector<std::uint8_t> out;
        const std::uint32_t st = call(caller, Op::FdeDecryptWorkstationUpdate, std::move(w), &out);
        if (plain != nullptr && st == 0) {
            WireReader in(out);
            const auto bytes = in.bytes(region.size());
            plain->assign(bytes.begin(), bytes.end());
        }
        return st;
    }

    std::optional<bool> atConsole = true;
};

TEST_F(WorkstationUpdateTest, TheClientAtTheConsoleOfAManagedMachineOpensEachUpdateOnce)
{
    std::array<std::uint8_t, 32> key{};
    key.fill(0x6B);
    std::vector<std::uint8_t> plain(200);
    std::copy(kId.begin(), kId.end(), plain.begin());
    // The index works out to 36, the first byte after the id.
    plain[189 - 153] = 2; // the update type
    const std::vector<std::uint8_t> sealed = serverSeal(key, kId, plain);

    // Unmanaged: refused, and the id is not spent.
    manage(0);
    EXPECT_EQ(decrypt(user(), kId, sealed, nullptr), kAccessDenied);
    manage(1);
    // A caller outside the console's session is refused.
    atConsole = false;
    EXPECT_EQ(decrypt(user(), kId, sealed, nullptr), kAccessDenied);
    // An unknown answer about the session is treated like "not at the console": without a definite
    // yes, the user's client is refused.
    atConsole = std::nullopt;
    EXPECT_EQ(decrypt(user(), kId, sealed, nullptr), kAccessDenied);

    atConsole = true;
    std::vector<std::uint8_t> opened;
    ASSERT_EQ(decrypt(user(), kId, sealed, &opened), 0u);
    EXPECT_EQ(opened, plain);
    // The same update delivered again (kept open at the server) opens again; other bytes under the
    // spent id are refused, by this service and by the next one.
    opened.clear();
    // The vector was cleared first, so the comparison cannot succeed on bytes left from the first
    // opening.
    ASSERT_EQ(decrypt(user(), kId, sealed, &opened), 0u);
    EXPECT_EQ(opened, plain);
    std::vector<std::uint8_t> forged = sealed;
    // One flipped bit is enough to make this a different update under a spent id. The
    // administrator gets the same refusal, so the rule does not depend on who asks.
    forged[40] ^= 1;
    EXPECT_EQ(decrypt(user(), kId, forged, nullptr), kUpdateAlreadyDecrypted);
    EXPECT_EQ(decrypt(admin(), kId, forged, nullptr), kUpdateAlreadyDecrypted);
    // A second object over the same path stands in for the next service run. It knows the id from
    // what was stored and refuses a claim whose second argument differs from the recorded one.
    DecryptedUpdateIds reloaded(options.decryptedUpdates);
    EXPECT_TRUE(reloaded.seen(kId));
    EXPECT_FALSE(reloaded.claim(kId, "0000"));

    // Ids that are not 36 printable characters open nothing.
    EXPECT_EQ(decrypt(user(), kId.substr(1), sealed, nullptr), kUpdateBadMessageId);
    std::string spaced(kId);
    // The string is still 36 characters long, so this case reaches the check for printable
    // characters, while the one before it, with 35, fails on length.
    spaced[3] = ' ';
    EXPECT_EQ(decrypt(admin(), spaced, sealed, nullptr), kUpdateBadMessageId);
}

TEST_F(WorkstationUpdateTest, TheRecoveryFileIsTheServicesOwn)
{
    const std::string text = "eyJDUkMiOiAxfQo=";
    // The request holds the text and no path; where the file goes is the service's decision.
    auto store = [&](const Caller& caller) {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return call(caller, Op::EsWriteRecoveryFile, std::move(w));
    };
    const std::filesystem::path file =
        platform::placePath(platform::Place::MachineState) / "Zentrox+" / "fdeconvert.txt";
    manage(0);
    EXPECT_EQ(store(user()), kAccessDenied);
    // A refusal has to come before the file is created, not just before it is filled.
    EXPECT_FALSE(std::filesystem::exists(file));
    manage(1);
    atConsole = false;
    EXPECT_EQ(store(user()), kAccessDenied);
    atConsole = true;
    ASSERT_EQ(store(user()), 0u);
    std::ifstream in(file);
    EXPECT_EQ(zxp::testing::readRest(in), text);
    // The mask drops bits outside the ordinary permissions, leaving 0600: the service's account
    // alone may read or write the file.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(WorkstationUpdateTest, TheStoredRecoveryFileAloneIsCopiedToTheEsp)
{
    // An ordinary folder plays the partition, with the target subfolder already made.
    const std::filesystem::path esp = platform::placePath(platform::Place::MachineState) / "esp";
    std::filesystem::create_directories(esp / "EFI" / "Zentrox");
    options.espFolder = esp;
    // Lifting the guard adds one and restoring it takes one away, so a copy should go from 0 to 1
    // and back to 0. The comma expressions do the counting and still return true as success; lift
    // also reports through its parameter that the guard was on.
    int lifted = 0;
    EspProtection protection;
    protection.lift = [&lifted](bool& was) { return was = true, ++lifted, true; };
    protection.restore = [&lifted](bool) { return --lifted, true; };
    options.espProtection = protection;
    auto copy = [&](const Caller& caller, std::string_view name) {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
        return call(caller, Op::FdeCopyFile, std::move(w));
    };
    manage(1);
    // Another test stores this same file, so a leftover would spoil the "nothing stored yet" case.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(platform::placePath(platform::Place::MachineState) / "Zentrox+" / "fdeconvert.txt");
    EXPECT_EQ(copy(user(), "fdeconvert.txt"), 0xC00B0001u) << "nothing stored yet";
    const std::string text = "eyJDUkMiOiAyfQo=";
    WireWriter w;
    w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_EQ(call(user(), Op::EsWriteRecoveryFile, std::move(w)), 0u);
    // The caller is allowed to copy at this point, so it is the name that gets refused, with a
    // status different from kAccessDenied.
    EXPECT_EQ(copy(user(), "passwd"), 0xC00B000Cu);
    atConsole = false;
    EXPECT_EQ(copy(user(), "fdeconvert.txt"), kAccessDenied);
    atConsole = true;
    ASSERT_EQ(copy(user(), "fdeconvert.txt"), 0u);
    const auto copied = esp / "EFI" / "Zentrox" / "fdeconvert.txt";
    std::ifstream in(copied);
    EXPECT_EQ(zxp::testing::readRest(in), text);
    EXPECT_EQ(std::filesystem::status(copied).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(lifted, 0) << "the partition's guard is back";
}

TEST_F(WorkstationUpdateTest, ContactLimitsAndTheKillSwitchFollowTheServicesOwnDeadline)
{
    manage(1);
    {
        platform::RegistryKey ctrl;
        ASSERT_EQ(ctrl.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        ctrl.deleteValue(u"CommsTimeout");
        ctrl.deleteValue(u"CommsTimeoutWarn");
    }
    std::uint64_t now = 133000000000000000ULL;
    // The clock is a local variable captured by reference, which lets the test reach the deadline
    // by adding to it instead of waiting.
    options.fileTime = [&now] { return now; };
    auto stamp = [&](const Caller& caller, std::uint64_t deadline, std::uint64_t warning) {
        WireWriter w;
        w.u64(deadline).u64(warning);
        return call(caller, Op::SetAdminTimeStamp, std::move(w));
    };
    auto disable = [&](const Caller& caller, std::uint32_t mode) {
        WireWriter w;
        w.u32(mode);
        return call(caller, Op::FdeDisableFullDisk, std::move(w));
    };
    // A missing key or value reads as 0, the same number that means no deadline, so one comparison
    // covers both.
    auto stored = [](std::u16string_view name) {
        platform::RegistryKey key;
        key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl");
        return key.readQword(name).value_or(0);
    };
    // Nothing set and nothing asked: fine. The user's client cannot arm the switch, nor move it
    // earlier or away; it may move it later.
    EXPECT_EQ(stamp(user(), 0, 0), 0u);
    // A moment already past would let the kill switch fire at once, so the user's client may not
    // set it where no deadline exists.
    EXPECT_EQ(stamp(user(), now - 1, 0), kAccessDenied);
    EXPECT_EQ(stored(u"CommsTimeout"), 0u);
    // With the administrator's deadline at +100, the user's +10 would bring it forward and 0 would
    // remove it, so both are refused. +200 postpones it and is stored together with its new
    // warning time.
    ASSERT_EQ(stamp(admin(), now + 100, now + 50), 0u);
    EXPECT_EQ(stamp(user(), now + 10, 0), kAccessDenied);
    EXPECT_EQ(stamp(user(), 0, 0), kAccessDenied);
    EXPECT_EQ(stamp(user(), now + 200, now + 150), 0u);
    EXPECT_EQ(stored(u"CommsTimeout"), now + 200);
    EXPECT_EQ(stored(u"CommsTimeoutWarn"), now + 150);

    // Before the deadline the console's client may not switch full-disk logins off.
    driver.lastUserChange.clear();
    // The driver's record was emptied beforehand, so finding it still empty proves that the
    // refused request did not reach the driver.
    EXPECT_EQ(disable(user(), 1), kAccessDenied);
    EXPECT_TRUE(driver.lastUserChange.empty());
    // The stored deadline is the starting time plus 200, so the clock now equals it exactly. The
    // accepted call further down shows that the deadline itself already counts as reached.
    now += 200;
    atConsole = false;
    EXPECT_EQ(disable(user(), 1), kAccessDenied);
    atConsole = true;
    ASSERT_EQ(disable(user(), 1), 0u);
    ASSERT_FALSE(driver.lastUserChange.empty());
    EXPECT_EQ(zxp::loadLe32(driver.lastUserChange.data() + 520), 8u);
    // The mode from the request lands at offset 556 of the driver's record: 1 here and 4 in the
    // administrator's call below. Mode 8 is out of range even for an administrator.
    EXPECT_EQ(zxp::loadLe32(driver.lastUserChange.data() + 556), 1u);
    EXPECT_EQ(disable(admin(), 8), fde::kResultOutOfRange);
    EXPECT_EQ(disable(admin(), 4), 0u);
    EXPECT_EQ(zxp::loadLe32(driver.lastUserChange.data() + 556), 4u);
}

TEST_F(WorkstationUpdateTest, ResumeAndSafeStart)
{
    // The first word is the same in all these requests, so differing results come from the mode,
    // the caller or the console answer.
    auto resume = [&](const Caller& caller, std::uint32_t mode) {
        WireWriter w;
        w.u32(0xFFFFFFFF).u32(mode);
        return call(caller, Op::FdeResumeAction, std::move(w));
    };
    ASSERT_EQ(resume(user(), 3), 0u);
    EXPECT_EQ(zxp::loadLe32(driver.lastConversion.data() + 520), 3u);
    EXPECT_EQ(driver.lastConversion.size(), fde::kLargeRecordSize);
    ASSERT_EQ(resume(user(), 0), 0u);
    // Modes 3 and 0 were just accepted from the same caller, so this is a refusal of the value
    // itself. The next call uses the valid mode 0, which leaves the console as the reason for its
    // denial.
    EXPECT_EQ(resume(user(), 1), fde::kResultOutOfRange);
    atConsole = false;
    EXPECT_EQ(resume(user(), 0), kAccessDenied);
    atConsole = true;

    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
              win::ERROR_SUCCESS);
    // Each pair is the value before and after the reset: 2 goes to 0, while 1 and 0 stay as they
    // are. The fallback of 99 matches no expected result, so a value that vanished would fail the
    // check.
    for (const auto& [before, after] : {std::pair{2u, 0u}, std::pair{1u, 1u}, std::pair{0u, 0u}}) {
        ASSERT_EQ(key.writeDword(u"SafeStart", before), win::ERROR_SUCCESS);
        EXPECT_EQ(call(user(), Op::ResetSafeStart, {}), 0u);
        EXPECT_EQ(key.readDword(u"SafeStart").value_or(99), after);
    }
}

TEST_F(WorkstationUpdateTest, RegistryCommandsWriteOnlyTheServicesOwnCopyOnce)
{
    constexpr std::string_view kRegistryId = "0C0FFEE0-8B86-D011-B42D-00C04FC964FF";
    manage(1);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x6B);
    // One section is for the machine and one for the user. Applying the command should write the
    // first and pass over the second, which the two lookups below confirm.
    const std::string text = "[HKEY_LOCAL_MACHINE\\Software\\Zentrox\\Client\\Policy]\r\n"
                             "\"Colour\"=dword:00000007\r\n"
                             "[HKEY_CURRENT_USER\\Software\\Zentrox\\Client\\ServiceSide]\r\n"
                             "\"Seen\"=dword:00000001\r\n";
    // The text follows 40 leading bytes and a 29-byte block, so it starts at offset 69. Its length
    // is stored at 40 + 21 = 61, little-endian, and has to agree with the bytes really copied in.
    std::vector<std::uint8_t> plain(40 + 29 + text.size());
    std::copy(kRegistryId.begin(), kRegistryId.end(), plain.begin());
    zxp::storeLe32(plain.data() + 36, 21);
    zxp::storeLe32(plain.data() + 40 + 13, 38);
    zxp::storeLe32(plain.data() + 40 + 21, static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), plain.begin() + 40 + 29);
    // The request names an id and carries no registry text, so the service has to work from the
    // copy it kept when it decrypted the update.
    auto apply = [&](std::string_view id) {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
        return call(user(), Op::EsApplyRegistryCommand, std::move(w));
    };
    // Nothing decrypted under the id: nothing to apply.
    EXPECT_NE(apply(kRegistryId), 0u);
    ASSERT_EQ(decrypt(user(), kRegistryId, serverSeal(key, kRegistryId, plain), nullptr), 0u);
    ASSERT_EQ(apply(kRegistryId), 0u);
    platform::RegistryKey policy;
    ASSERT_EQ(policy.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    EXPECT_EQ(policy.readDword(u"Colour").value_or(0), 7u);
    platform::RegistryKey userSide;
    EXPECT_NE(userSide.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\ServiceSide"), win::ERROR_SUCCESS)
        << "the user's values are the client's to write";
    // Once: neither again nor after the same update is opened again.
    EXPECT_NE(apply(kRegistryId), 0u);
    // Opening the update again succeeds but does not make its command applicable again; having
    // been applied is remembered separately from having been opened.
    ASSERT_EQ(decrypt(user(), kRegistryId, serverSeal(key, kRegistryId, plain), nullptr), 0u);
    EXPECT_NE(apply(kRegistryId), 0u);
}

TEST_F(WorkstationUpdateTest, TheUpdaterPolicyIsWhatTheInstallDataCommandSays)
{
    constexpr std::string_view kInstallId = "0D0FFEE0-8B86-D011-B42D-00C04FC964FF";
    manage(1);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x6B);
    // The layout matches the registry command's, with a 29-byte parameter block in place of the
    // text: 40 + 29 + 29 = 98 bytes, parameters from offset 69.
    std::vector<std::uint8_t> plain(40 + 29 + 29);
    std::copy(kInstallId.begin(), kInstallId.end(), plain.begin());
    zxp::storeLe32(plain.data() + 36, 21);
    zxp::storeLe32(plain.data() + 40 + 13, 36);
    zxp::storeLe32(plain.data() + 40 + 21, 29);
    std::uint8_t* params = plain.data() + 40 + 29;
    // The parameters carry the three values requested below: 1 for AllowUpdater at byte 8,
    // 0x00090002 for UpdaterMaxInstallVersion at 9, and 90 for MaxPostpone_Mins at 21.
    params[8] = 1;
    zxp::storeLe32(params + 9, 0x00090002);
    zxp::storeLe32(params + 21, 90);
    auto set = [&](const Caller& caller, std::u16string_view name, std::uint32_t value, std::string_view id) {
        WireWriter w;
        w.text(name).u32(value).bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
        return call(caller, Op::EsSetUpdaterPolicy, std::move(w));
    };
    platform::RegistryKey policy;
    // Before the service opened the command the console's client sets nothing.
    EXPECT_EQ(set(user(), u"AllowUpdater", 1, kInstallId), kAccessDenied);
    ASSERT_EQ(decrypt(user(), kInstallId, serverSeal(key, kInstallId, plain), nullptr), 0u);
    // The command's values, as often as asked; nothing else.
    EXPECT_EQ(set(user(), u"AllowUpdater", 1, kInstallId), 0u);
    EXPECT_EQ(set(user(), u"UpdaterMaxInstallVersion", 0x00090002, kInstallId), 0u);
    EXPECT_EQ(set(user(), u"MaxPostpone_Mins", 90, kInstallId), 0u);
    EXPECT_EQ(set(user(), u"MaxPostpone_Mins", 90, kInstallId), 0u);
    // The name is one the command covers, but 0 is not its 90, so the client is denied. An
    // unsupported name such as UpdaterURL gets the out-of-range status instead.
    EXPECT_EQ(set(user(), u"MaxPostpone_Mins", 0, kInstallId), kAccessDenied);
    EXPECT_EQ(set(user(), u"AllowUpdater", 0, kInstallId), kAccessDenied);
    EXPECT_EQ(set(user(), u"UpdaterURL", 1, kInstallId), fde::kResultOutOfRange);
    EXPECT_EQ(set(user(), u"AllowUpdater", 1, kId), kAccessDenied) << "another update's id";
    ASSERT_EQ(policy.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    EXPECT_EQ(policy.readDword(u"AllowUpdater").value_or(0), 1u);
    EXPECT_EQ(policy.readDword(u"UpdaterMaxInstallVersion").value_or(0), 0x00090002u);
    EXPECT_EQ(policy.readDword(u"MaxPostpone_Mins").value_or(0), 90u);
    // Away from the console, or on a machine not managed, the client sets nothing; an administrator may.
    atConsole = false;
    EXPECT_EQ(set(user(), u"AllowUpdater", 1, kInstallId), kAccessDenied);
    atConsole = true;
    manage(0);
    EXPECT_EQ(set(user(), u"AllowUpdater", 1, kInstallId), kAccessDenied);
    // The administrator is not tied to the command: 30 appears nowhere in it, and the machine is
    // unmanaged at this point.
    EXPECT_EQ(set(admin(), u"UpdaterPeriod_Mins", 30, ""), 0u);
    EXPECT_EQ(policy.readDword(u"UpdaterPeriod_Mins").value_or(0), 30u);
}

} // namespace
} // namespace zxp::service::testing
