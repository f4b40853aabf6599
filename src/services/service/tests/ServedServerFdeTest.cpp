// The enterprise server's full-disk calls against a real driver host on an MBR image (BIOS mode,
// the loader partition mounted in the host's own mount namespace): a managed start with its
// administrator, user and recovery companion, the users managed afterwards as the console's client
// of a managed machine, a user recovered with its companion, an adoption, and the conversion of a
// fixed login.
#include "services/service/tests/ServedImage.h"
#include "services/service/tests/ServiceFixture.h"

#include <cstring>
#include <filesystem>
#include <string>

#include "base/ByteOrder.h"
#include "clients/service/FdeRecords.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "services/service/FdeQueries.h"

namespace zxp::service::testing {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;

constexpr std::uint32_t kFirstDataBit = ServedMbrImage::kDataBit;
constexpr std::string_view kStartId = "51111111-2222-3333-4444-555555555555";

SecureBuffer digestOf(std::string_view password)
{
    return preBootDigest({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
}

// Taking the array by reference makes the compiler reject a field of another size. Only the first
// kFdeRecordDigestBytes of the digest are kept, while calls that send a digest outside a record
// pass kDigestField bytes.
void putDigest(std::uint8_t (&field)[kFdeRecordDigestBytes], std::string_view password)
{
    const SecureBuffer d = digestOf(password);
    std::memcpy(field, d.data(), kFdeRecordDigestBytes);
}

// One occupied entry of the host's user list, as a snapshot. The tests read companion 255 as
// having no companion, and bit 0 of the flags as having to change the password.
struct ListedUser
{
    std::string name;
    std::uint32_t slot = 0;
    std::uint32_t companion = 0;
    std::uint32_t flags = 0;
    std::uint32_t type = 0;
};

class ServedServerFde : public ServiceTest
{
protected:
    // A machine that lacks the tools or rights skips the test, while a host that should have
    // started but did not fails it. In both cases the test body does not run.
    void SetUp() override
    {
        std::string why;
        const ServedMbrImage::Ready ready = m_served.start(why);
        if (ready == ServedMbrImage::Ready::Skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(ready, ServedMbrImage::Ready::Yes) << why;
        const fs::path loaders = m_served.folder / "zxpcore";
        ASSERT_TRUE(m_served.placeLoaderImage(loaders));
        options.fde = nullptr; // the real host's control devices
        options.loaderImage = loaders / "zxpldr.bin";
        options.firmwareDir = m_served.folder / "no-firmware";
        options.atConsole = [](pid_t, uid_t) { return std::optional<bool>(true); };
        // Waits are recorded and not slept, so a test can count the penalty for a wrong digest
        // without losing the time. The tests clear the list before each attempt they count.
        options.sleep = [this](std::chrono::milliseconds wait) { waited.push_back(wait); };
        options.decryptedUpdates = m_served.folder / "ids";
        // The host names its boot disk and its system data once it has looked at the image.
        std::uint32_t disk = 1;
        std::array<std::uint8_t, 16> id{};
        std::uint32_t legacy = 0;
        ASSERT_TRUE(eventually([&] {
            return fdeBootDisk(m_control, disk) == 0 && fdeWorkstationId(m_control, id, legacy) == 0;
        })) << "see "
            << m_served.log();
    }
    // Both tests switch to manage(1). gtest runs this even when a fatal assertion ended the body
    // early, so the setting is put back then too.
    void TearDown() override { manage(0); }

    // State 1 is what the tests wait to see end. A query that fails reads as 0, which also ends
    // such a wait, so the outcome needs a check of its own, like the drive status word in the
    // first test.
    std::uint8_t conversionState()
    {
        FdeProgress progress;
        return fdeQueryProgress(m_control, 0, progress) == 0 ? progress.state : 0;
    }

    // Walks the raw list: the entry count is the word at byte 8, the entries follow the head at a
    // fixed stride, and one whose first word is zero is passed over. A failed query gives an empty
    // vector, so callers check for that before they index it.
    std::vector<ListedUser> users()
    {
        std::vector<std::uint8_t> list;
        std::uint32_t needed = 0;
        std::vector<ListedUser> out;
        if (fdeUserList(m_control, ~std::uint32_t{0}, list, needed) != 0)
            return out;
        for (std::uint32_t i = 0; i < zxp::loadLe32(list.data() + 8); ++i) {
            const std::uint8_t* e = list.data() + kUserListHead + kUserEntrySize * i;
            if (zxp::loadLe32(e) == 0)
                continue;
            const char* name = reinterpret_cast<const char*>(e + 4);
            // A name of the full 20 characters has no terminator, hence strnlen. The slot is byte
            // 53 and the companion byte 52, so they are read in reverse to match the member order
            // of ListedUser.
            out.push_back(
                {std::string(name, strnlen(name, 20)), e[53], e[52], zxp::loadLe32(e + 24), zxp::loadLe32(e + 32)});
        }
        return out;
    }
    // Asks the host again on each call and returns a copy. A slot or companion taken earlier is
    // not updated by later calls, which is why the tests list a user again after changing it.
    std::optional<ListedUser> listed(std::string_view name)
    {
        for (const ListedUser& u : users())
            if (u.name == name)
                return u;
        return std::nullopt;
    }
    // Whether the user's block opens with the digest: its own password changed to the same one.
    bool opens(std::uint32_t slot, std::string_view password)
    {
        const SecureBuffer d = digestOf(password);
        return fdeChangePassword(m_control, slot, d, d) == 0;
    }

    // The record travels as its in-memory bytes, the layout that the FdeRecords tests pin down, so
    // no field is converted here. The identifier follows it and may be empty.
    std::uint32_t start(const Caller& caller, const ManagedStartRecord& record, std::string_view id)
    {
        WireWriter w;
        w.raw({reinterpret_cast<const std::uint8_t*>(&record), sizeof record});
        w.bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
        return call(caller, Op::FdeCommenceManagedStart, std::move(w));
    }

    // The digest of the recovery password goes first and that of the new password second. The
    // tests expect kResultRefused when the first is wrong and kResultUserNotFound when the
    // identity matches no companion.
    std::uint32_t recover(const Caller& caller, std::u16string_view guid, std::string_view recovery,
                          std::string_view password)
    {
        const SecureBuffer r = digestOf(recovery);
        const SecureBuffer n = digestOf(password);
        WireWriter w;
        w.u32(0).text(guid).u32(5).u32(2).u32(255).u32(255).u32(5).u32(0x1040);
        w.raw({r.data(), kDigestField}).raw({n.data(), kDigestField});
        return call(caller, Op::FdeAdminUpdateRecoveryUser, std::move(w));
    }

    ServedMbrImage m_served;
    DriverHostControl m_control;
    std::vector<std::chrono::milliseconds> waited;
};

// The mask selects only the second primary partition, so the loader partition is not asked for.
// Names are copied without a terminator because the zeroed record already supplies one.
ManagedStartRecord managedStart()
{
    ManagedStartRecord r{};
    r.startFlags = managedstart::kAlwaysSet;
    r.options = managedstart::kOptionsBase;
    r.scheme = 1;
    r.disk = 0;
    r.mask = kFirstDataBit;
    r.adminRetries = 0;
    std::memcpy(r.user.adminName, "boss", 4);
    putDigest(r.user.adminDigest, "Boss-pass1");
    std::memcpy(r.user.userName, "ada", 3);
    putDigest(r.user.userDigest, "Ada-pass1");
    r.user.userRights = 0x1040;
    r.user.userRetries = 5;
    r.user.userUses = 255;
    putDigest(r.user.recoveryDigest, "Ada-recovery");
    r.user.recoveryUses = 2;
    return r;
}

// The steps build on one another and cannot be reordered. Ada's password moves from Ada-pass1 to
// Ada-new1, Ada-new2 and Ada-new3, and each recovery needs the companion that the step before left
// behind. The slot read at the start is used to the end, so the test also requires that she keeps
// it.
TEST_F(ServedServerFde, AManagedStartAndItsUsersThroughTheConsolesClient)
{
    manage(1);
    // The start command the service decrypted is what lets the console's client start.
    ASSERT_EQ(start(user(), managedStart(), kStartId), kAccessDenied);
    // The administrator succeeds with an empty identifier, where the ordinary user was just denied
    // although a well-formed one was given.
    ASSERT_EQ(start(admin(), managedStart(), ""), 0u) << "see " << m_served.log();
    ASSERT_TRUE(eventually([&] { return conversionState() != 1; })) << "the conversion did not end";
    std::uint32_t word = 0;
    ASSERT_EQ(fdeDriveStatus(m_control, 0, word), 0u);
    // Masked, so that other bits in the status word do not matter.
    EXPECT_EQ(word & kFirstDataBit, kFirstDataBit);

    // The administrator in slot 0, the user with its companion beside it; each opens with its digest.
    const auto ada = listed("ada");
    ASSERT_TRUE(ada.has_value());
    ASSERT_FALSE(users().empty());
    EXPECT_EQ(users()[0].name, "boss");
    EXPECT_EQ(users()[0].slot, 0u);
    EXPECT_TRUE(opens(0, "Boss-pass1"));
    EXPECT_TRUE(opens(ada->slot, "Ada-pass1"));
    // Shows that the probe can fail, without which the two successes above would prove little.
    EXPECT_FALSE(opens(ada->slot, "Ada-pass2"));
    EXPECT_NE(ada->companion, 255u);
    EXPECT_EQ(start(admin(), managedStart(), ""), 0xC00B0013u) << "a second start while encrypted";

    // The console's client of the managed machine, with the administrator's digest.
    const SecureBuffer boss = digestOf("Boss-pass1");
    FdeUserRecord bob{};
    std::memcpy(bob.adminName, "boss", 4);
    // The administrator's digest inside the record authorises the addition, since the call comes
    // from the ordinary user.
    std::memcpy(bob.adminDigest, boss.data(), 20);
    std::memcpy(bob.userName, "bob", 3);
    putDigest(bob.userDigest, "Bob-pass1");
    bob.userRights = 0x40;
    bob.userUses = 255;
    putDigest(bob.recoveryDigest, "Bob-recovery");
    WireWriter add;
    add.raw({reinterpret_cast<const std::uint8_t*>(&bob), sizeof bob});
    ASSERT_EQ(call(user(), Op::FdeAddUserWithRecovery, std::move(add)), 0u);
    // Changes a name on the strength of the administrator's name and digest, again called as the
    // ordinary user. The password is a parameter so that the same request can be sent once with a
    // wrong digest and once with the right one.
    const auto rename = [&](std::u16string_view from, std::u16string_view to, std::string_view adminPassword) {
        const SecureBuffer d = digestOf(adminPassword);
        WireWriter w;
        w.text(from).text(to).text(u"boss").raw({d.data(), kDigestField});
        return call(user(), Op::FdeRenameUserDirect, std::move(w));
    };
    waited.clear();
    EXPECT_EQ(rename(u"bob", u"rob", "wrong"), fde::kResultRefused);
    EXPECT_EQ(waited.size(), 1u) << "a wrong digest costs a second";
    ASSERT_EQ(rename(u"bob", u"rob", "Boss-pass1"), 0u);
    const auto rob = listed("rob");
    ASSERT_TRUE(rob.has_value());
    EXPECT_FALSE(listed("bob").has_value());
    // The new name keeps the old password. Bit 0 is checked as clear here so that finding it set
    // further down can be credited to the forced change.
    EXPECT_TRUE(opens(rob->slot, "Bob-pass1"));
    EXPECT_EQ(rob->flags & 1, 0u);
    WireWriter force;
    force.u32(rob->slot).raw({boss.data(), kDigestField});
    ASSERT_EQ(call(user(), Op::FdeForceFdePasswordChange, std::move(force)), 0u);
    EXPECT_EQ(listed("rob")->flags & 1, 1u) << "must change the password";

    // Recovery: the companion's identity, then the user rebuilt from it under a new password.
    WireWriter guidRequest;
    guidRequest.u32(ada->companion);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(call(user(), Op::FdeGetUserRecoveryGuid, std::move(guidRequest), &out), 0u);
    ASSERT_EQ(out.size(), 16u);
    WireWriter notCompanion;
    // Ada's own slot is occupied but is no companion, so it has to be reported as not found and
    // not answered with an identity.
    notCompanion.u32(ada->slot);
    EXPECT_EQ(call(user(), Op::FdeGetUserRecoveryGuid, std::move(notCompanion)), fde::kResultUserNotFound);
    char text[40];
    // The first three groups are little-endian numbers and the last eight bytes print in order:
    // bytes 01 02 03 04 at the start become 04030201. The braced text has 38 characters and fits
    // the 40-byte buffer with its terminator. Braces and a lower-case third group are used here,
    // while later calls pass bare forms, so the service has to take them all.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", zxp::loadLe32(out.data()),
                  zxp::loadLe16(out.data() + 4), zxp::loadLe16(out.data() + 6), out[8], out[9], out[10], out[11],
                  out[12], out[13], out[14], out[15]);
    const std::u16string guid(text, text + std::strlen(text));
    waited.clear();
    EXPECT_EQ(recover(user(), guid, "not the recovery", "Ada-new1"), fde::kResultRefused);
    EXPECT_EQ(waited.size(), 1u);
    EXPECT_EQ(recover(user(), u"{00000000-0000-0000-0000-000000000000}", "Ada-recovery", "Ada-new1"),
              fde::kResultUserNotFound);
    // Neither failed attempt may have touched the user, so the old password still has to work.
    EXPECT_TRUE(opens(ada->slot, "Ada-pass1"));
    ASSERT_EQ(recover(user(), guid, "Ada-recovery", "Ada-new1"), 0u);
    EXPECT_TRUE(opens(ada->slot, "Ada-new1"));
    EXPECT_FALSE(opens(ada->slot, "Ada-pass1"));
    // The companion still opens with the recovery password: it can recover the user again.
    EXPECT_EQ(recover(admin(), guid.substr(1, 36), "Ada-recovery", "Ada-new2"), 0u);
    EXPECT_TRUE(opens(ada->slot, "Ada-new2"));

    // An adoption: the server's records replace the user's companion, authorised by the
    // administrator's digest in the adoption data.
    std::vector<std::uint8_t> record(36);
    // The slot is byte 4 and the digest fills bytes 5 to 24. Byte 25 stays zero, and so do the
    // first four bytes and the last four.
    record[4] = static_cast<std::uint8_t>(ada->slot);
    const SecureBuffer adopted = digestOf("Ada-adopted");
    std::memcpy(record.data() + 5, adopted.data(), 20);
    record[26] = 255;                       // uses
    record[27] = 255;                       // failure limit
    zxp::storeLe32(record.data() + 28, 64); // policy
    WireWriter adopt;
    adopt.raw({boss.data(), 32}).u32(1).bytes(record).bytes({});
    ASSERT_EQ(call(admin(), Op::FdeAdoptWorkstation, std::move(adopt)), 0u);
    EXPECT_EQ(recover(admin(), guid, "Ada-recovery", "Ada-new3"), fde::kResultUserNotFound) << "the old companion";
    const auto readopted = listed("ada");
    ASSERT_TRUE(readopted.has_value());
    WireWriter newGuid;
    // The companion comes from the fresh listing, because the number in ada was read before the
    // adoption replaced it.
    newGuid.u32(readopted->companion);
    out.clear();
    ASSERT_EQ(call(admin(), Op::FdeGetUserRecoveryGuid, std::move(newGuid), &out), 0u);
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", zxp::loadLe32(out.data()),
                  zxp::loadLe16(out.data() + 4), zxp::loadLe16(out.data() + 6), out[8], out[9], out[10], out[11],
                  out[12], out[13], out[14], out[15]);
    EXPECT_EQ(recover(admin(), std::u16string(text, text + std::strlen(text)), "Ada-adopted", "Ada-new3"), 0u);
    EXPECT_TRUE(opens(ada->slot, "Ada-new3"));

    // The system data stays while the pre-boot side is in use.
    WireWriter reset;
    reset.bytes({});
    EXPECT_EQ(call(admin(), Op::FdeResetSystemData, std::move(reset)), fde::kResultNotSupported);
}

// An automatic start first leaves a fixed login in slot 0. The conversion is then tried before the
// recovery file is stored, after it, and once more, which shows that one stored file allows one
// conversion by the ordinary user.
TEST_F(ServedServerFde, TheEnrolmentConvertsAFixedLoginAfterStoringTheRecoveryData)
{
    // The automatic start's deployment user in slot 0, as an administrator prepared it.
    WireWriter autoStart;
    autoStart.u32(0).u32(kFirstDataBit).u32(1).u32(kSetupFlagDeploymentUser).u32(65);
    ASSERT_EQ(call(admin(), Op::FdeStartAutoEncryption, std::move(autoStart)), 0u) << "see " << m_served.log();
    ASSERT_TRUE(eventually([&] { return conversionState() != 1; }));
    ASSERT_FALSE(users().empty());
    EXPECT_EQ(users()[0].type, 7u);

    // From byte 44 on, the request has the layout of FdeUserRecord: 44 + 172 is 216, its whole
    // size. The user name at 52 in the record is therefore at 96 here, the rights at 112 are at
    // 156, and the recovery digest at 124 is at 168.
    std::vector<std::uint8_t> request(216);
    zxp::storeLe32(request.data() + 8, 3);
    std::memcpy(request.data() + 44, "chief", 5);
    // The temporary digest lives until the end of the statement, so memcpy still reads valid
    // bytes.
    std::memcpy(request.data() + 64, digestOf("Chief-pass1").data(), 20);
    std::memcpy(request.data() + 96, "carl", 4);
    std::memcpy(request.data() + 116, digestOf("Carl-pass1").data(), 20);
    zxp::storeLe32(request.data() + 156, 0x1040);
    zxp::storeLe32(request.data() + 160, 5);
    zxp::storeLe32(request.data() + 164, 255);
    std::memcpy(request.data() + 168, digestOf("Carl-recovery").data(), 20);
    zxp::storeLe32(request.data() + 200, 255);
    zxp::storeLe32(request.data() + 204, 255);
    // Builds a new writer each time because call takes it by move, while the request bytes are
    // reused unchanged. Differing results therefore come from the caller and the stored state, not
    // from the data.
    const auto convert = [&](const Caller& caller) {
        WireWriter w;
        w.raw(request).bytes({});
        return call(caller, Op::FdeConvertAuto, std::move(w));
    };
    manage(1);
    EXPECT_EQ(convert(user()), kAccessDenied) << "no recovery data stored first";
    WireWriter file;
    const std::string recoveryText = "recovery data";
    file.bytes({reinterpret_cast<const std::uint8_t*>(recoveryText.data()), recoveryText.size()});
    ASSERT_EQ(call(user(), Op::EsWriteRecoveryFile, std::move(file)), 0u);
    ASSERT_EQ(convert(user()), 0u);
    EXPECT_EQ(users()[0].name, "chief");
    // Type 7 became 0 in the same slot: the fixed login was replaced in place by the named
    // administrator.
    EXPECT_EQ(users()[0].type, 0u);
    EXPECT_TRUE(opens(0, "Chief-pass1"));
    const auto carl = listed("carl");
    ASSERT_TRUE(carl.has_value());
    EXPECT_TRUE(opens(carl->slot, "Carl-pass1"));
    EXPECT_NE(carl->companion, 255u);
    EXPECT_EQ(convert(user()), kAccessDenied) << "once per stored file";
    // The administrator gets past the check for a stored file that stopped the user, and learns
    // instead that nothing is left to convert.
    EXPECT_EQ(convert(admin()), 1u) << "no fixed login left";
}

} // namespace
} // namespace zxp::service::testing
