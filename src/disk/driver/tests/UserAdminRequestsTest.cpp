/*
 * Sends byte-exact request records to the user administration handlers and checks the result code,
 * the answer in the record, the stored user blocks and the in-memory user list. A Record is filled
 * at fixed offsets and handed to a handler, which writes its answer into the same bytes. The tests
 * then look up the slot in the list and open the block on the boot disk with the expected digest.
 * Code that changes a block behind the handlers has to reload the list before a request relies on
 * it. The last tests start with an unloaded list and a damaged store.
 */
#include <random>
#include <stdexcept>

#include "disk/driver/SystemData.h"
#include "disk/driver/UserAdminRequests.h"
#include "disk/driver/tests/UserStoreFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;
using namespace userblock;

// A record as a tool sends it: size field first, everything inline.
struct Record
{
    // 1237 bytes is the size used for most handlers; the others get 4096. All bytes after the size
    // field start as zero, so a field that a test leaves out is sent as zero.
    explicit Record(std::size_t size = 1237) : bytes(size, 0)
    {
        // Without this check the size field stored below would run past a shorter buffer.
        if (size < 4)
            throw std::length_error("a record holds at least its size field");
        zxp::storeLe32(bytes.data(), size);
    }
    // The setters return the record so that calls can be chained. They do not check bounds, so an
    // offset plus its length must lie within the size given to the constructor. A later call
    // overwrites an earlier one, which tests use to correct one field and send again.
    Record& u8(std::size_t at, std::uint8_t v)
    {
        bytes[at] = v;
        return *this;
    }
    Record& u32(std::size_t at, std::uint32_t v)
    {
        zxp::storeLe32(bytes.data() + at, v);
        return *this;
    }
    Record& put(std::size_t at, const std::uint8_t* data, std::size_t length)
    {
        std::memcpy(bytes.data() + at, data, length);
        return *this;
    }
    // The temporary from nameOf lives until the end of the full expression, long enough for put to
    // copy its 20 bytes.
    Record& name(std::size_t at, const char* text) { return put(at, nameOf(text).data(), 20); }
    Record& digest(std::size_t at, const Digest& d) { return put(at, d.data(), 20); }
    std::uint32_t send(std::uint32_t (*handler)(CZXPFDE_Driver&, const ControlPeer&, RequestRecord&),
                       CZXPFDE_Driver& context)
    {
        // The wrapper works on this record's own bytes, which is why tests read answers from
        // `bytes` after the call.
        RequestRecord record(bytes, true);
        return handler(context, ControlPeer{}, record);
    }
    std::vector<std::uint8_t> bytes;
};

// Loads the user list up front, so the tests can look up slots at once. The helpers look at two
// places: slotOf asks the list in memory, while opens, usersNamed and users read the blocks on the
// boot disk.
class UserAdmin : public UserStoreFixture
{
protected:
    UserAdmin() { ReloadUsers(context); }

    Record admin(std::uint32_t operation)
    {
        Record r;
        // The operation is at 520 and the authorising digest at 524. The digest is qualified
        // because this method hides the fixture member of the same name.
        r.u32(520, operation).digest(524, UserStoreFixture::admin);
        return r;
    }
    // Operation 64: a user and its recovery companion.
    std::uint32_t addPair(const char* name, const Digest& d, const Digest& recovery, std::uint32_t policy = 0)
    {
        // Type and policy are at 628 and 632 here, whereas operation 1 takes them one byte later,
        // at 629 and 633.
        return admin(64)
            .name(560, name)
            .digest(580, d)
            .u32(628, 0)
            .u32(632, policy)
            .digest(636, recovery)
            .send(HandleUserAdmin, context);
    }
    // Gives -1 when the list has no such user. Check for that before passing the slot to opens,
    // which converts it to an unsigned number.
    std::int32_t slotOf(const char* name)
    {
        ZxpFdeUserNode* node = context.userList.FindUserByName(nameOf(name).data());
        return node != nullptr ? node->slot : -1;
    }
    bool opens(std::int32_t slot, const Digest& d)
    {
        // The digest is right when the opened block shows the check word at 112. The block is
        // opened by the reference code of the tests, so the driver's own sealing is checked
        // independently.
        return zxp::loadLe32(referenceOpen(boot->slot(static_cast<std::uint32_t>(slot)), d.data()).data() + 112) ==
               kCheckValueWord;
    }
    std::size_t usersNamed(const char* name)
    {
        std::size_t n = 0;
        for (std::uint32_t s = 0; s < 254; ++s) {
            const Block b = boot->slot(s);
            // The name at 19 is compared only in slots that hold a user block, and without regard
            // to case, as the driver does when it looks for a user.
            n += IsUserBlock(b.data()) && UserNamesEqualIgnoringCase(b.data() + 19, nameOf(name).data()) ? 1 : 0;
        }
        return n;
    }
    std::size_t users()
    {
        std::size_t n = 0;
        for (std::uint32_t s = 0; s < 254; ++s)
            n += IsUserBlock(boot->slot(s).data()) ? 1 : 0;
        return n;
    }
};

// Operation 1 adds a single user. The added block must open with the user's own digest and hold
// the disk key, although the request carries only digests.
TEST_F(UserAdmin, AddUserIsAuthorisedByTheFirstAdministratorAndChecksItsType)
{
    const Digest d = digestOf("u");
    EXPECT_EQ(admin(1).name(560, "una").digest(580, d).u32(629, 0).u32(633, 0x1000).send(HandleUserAdmin, context), 0u);
    // Slot 0 belongs to the administrator, so the first user added gets slot 1.
    ASSERT_EQ(slotOf("una"), 1);
    EXPECT_TRUE(opens(1, d));
    EXPECT_EQ(referenceOpen(boot->slot(1), d.data())[116], 0xA0) << "the disk key comes from the administrator";

    Record wrong = admin(1).name(560, "vic").digest(580, d);
    // Replaces the administrator's digest with the new user's own, which must not authorise the
    // addition.
    wrong.digest(524, d);
    EXPECT_EQ(wrong.send(HandleUserAdmin, context), kResultRefused);
    // Type 1 is a known type that this operation does not serve, while 10 lies outside the range;
    // the two get different answers.
    EXPECT_EQ(admin(1).name(560, "vic").digest(580, d).u32(629, 1).send(HandleUserAdmin, context), kResultNotServed);
    EXPECT_EQ(admin(1).name(560, "vic").digest(580, d).u32(629, 10).send(HandleUserAdmin, context), kResultOutOfRange);
    EXPECT_EQ(admin(99).send(HandleUserAdmin, context), 0xC001000Eu) << "an operation that does nothing says so";
    // None of the refused attempts may have left an entry behind.
    EXPECT_EQ(slotOf("vic"), -1);
}

// Pins the order of the checks. The file system header stays cleared when the boot disk flag is
// removed, and the answer changes, so the boot disk is tested first. The short record is then
// refused for its size although there is no boot disk, so the size comes before both.
TEST_F(UserAdmin, NoBootDiskOrNoUsersFileIsAnsweredBeforeAnything)
{
    boot->disk.fsHeader.clear();
    EXPECT_EQ(admin(4).send(HandleUserAdmin, context), kResultNoUsersFile);
    boot->disk.bootDisk = 0;
    EXPECT_EQ(admin(4).send(HandleUserAdmin, context), kResultNoBootDisk);
    // One byte less than the 1237 that the handler accepts.
    Record small(1236);
    EXPECT_EQ(small.send(HandleUserAdmin, context), kResultOutOfRange);
}

TEST_F(UserAdmin, RemoveNeverTakesSlotZeroAndClearsTheMachineLogon)
{
    // Bit 0x02 in byte 556 selects the user by the slot at 580; without it the name at 560 counts.
    // Both ways of naming slot 0 are answered as if no such user existed.
    Record bySlot = admin(2).u8(556, 0x02).u32(580, 0);
    EXPECT_EQ(bySlot.send(HandleUserAdmin, context), kResultUserNotFound);
    EXPECT_TRUE(IsUserBlock(boot->slot(0).data()));
    EXPECT_EQ(admin(2).name(560, "ADMIN").send(HandleUserAdmin, context), kResultUserNotFound);

    kernel::PoolBuffer a = authority();
    NewUserBlock machine;
    const auto name = nameOf("machine");
    machine.name = name.data();
    machine.type = kTypeMachineLogon;
    std::int32_t slot = -1;
    // The machine logon is written directly, since the test needs one in the store without going
    // through a request.
    ASSERT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), machine, slot), 0u);
    // The count and the hand-over slot are made nonzero first, so that the zeros checked after the
    // removal show that they were cleared.
    context.systemDataBlock.data()[sdb::kMachineLogonCount] = 9;
    std::memcpy(context.handoverCopy, "ZXHX", 4);
    context.handoverCopy[1013] = static_cast<std::uint8_t>(slot);

    EXPECT_EQ(admin(2).name(560, "Machine").send(HandleUserAdmin, context), 0u);
    EXPECT_FALSE(IsUserBlock(boot->slot(static_cast<std::uint32_t>(slot)).data()));
    const std::uint8_t* sdat = boot->sector(boot->file("sdatblk"));
    // The removal must wipe bytes 32 to 53 of the stored system data: the two single bytes at the
    // ends and the 20 between them.
    EXPECT_EQ(sdat[32], 0);
    EXPECT_EQ(sdat[53], 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(sdat[33 + i], 0);
    // The system data is changed in place, so its checksum has to be renewed with it.
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(sdat));
    EXPECT_EQ(context.handoverCopy[1013], 0);
}

// Operation 3 takes a bit mask at 560 that says what to change: 0x200 the type, 0x1 the name and
// 0x2 the password.
TEST_F(UserAdmin, UpdateChecksTypePolicyAndNamesAndReKeysOnReset)
{
    const Digest d = digestOf("w");
    const Digest fresh = digestOf("w2");
    ASSERT_EQ(admin(1).name(560, "wes").digest(580, d).send(HandleUserAdmin, context), 0u);
    // 0x1000 is policy bit 12. Only xena gets it, so the same change to type 4 is refused for wes
    // and accepted for her.
    ASSERT_EQ(admin(1).name(560, "xena").digest(580, d).u32(633, 0x1000).send(HandleUserAdmin, context), 0u);
    Record toSso;
    toSso.u32(520, 3).u32(560, 0x200).name(564, "wes").digest(584, d).u32(698, 4);
    EXPECT_EQ(toSso.send(HandleUserAdmin, context), kResultRefused) << "policy bit 12 is missing";
    Record xena = toSso;
    xena.name(564, "xena");
    EXPECT_EQ(xena.send(HandleUserAdmin, context), 0u);
    // The type is readable at 44 of the stored block without opening it.
    EXPECT_EQ(zxp::loadLe32(boot->slot(static_cast<std::uint32_t>(slotOf("xena"))).data() + 44), 4u);

    Record rename;
    // The new name goes at 648. "XENA" collides with "xena" because names are compared without
    // regard to case.
    rename.u32(520, 3).u32(560, 0x1).name(564, "wes").name(648, "XENA");
    EXPECT_EQ(rename.send(HandleUserAdmin, context), kResultUserNameInUse);
    rename.name(648, "walt");
    // A rename carries no digest, so the name must be changed without opening the block; its
    // checksum still has to be renewed, as checked below.
    EXPECT_EQ(rename.send(HandleUserAdmin, context), 0u);
    const std::int32_t walt = slotOf("walt");
    ASSERT_GT(walt, 0);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(boot->slot(static_cast<std::uint32_t>(walt)).data()));

    // A forced password change: the reset takes the new digest and the configured limits.
    Record force = admin(16).u32(564, static_cast<std::uint32_t>(walt));
    ASSERT_EQ(force.send(HandleUserAdmin, context), 0u);
    EXPECT_EQ(boot->slot(static_cast<std::uint32_t>(walt))[503] & 0x01, 0x01);
    Record reset;
    // The old digest is at 584 and the new one at 616. The old one is needed to open the block
    // before it is sealed under the new one.
    reset.u32(520, 3).u32(560, 0x2).name(564, "walt").digest(584, d).digest(616, fresh);
    EXPECT_EQ(reset.send(HandleUserAdmin, context), 0u);
    EXPECT_TRUE(opens(walt, fresh));
    EXPECT_FALSE(opens(walt, d));
    // The reset ends the forced change: bit 0, seen set above, is clear again, and so is bit 1.
    EXPECT_EQ(boot->slot(static_cast<std::uint32_t>(walt))[503] & 0x03, 0);
}

// On an encrypted disk with this loader version slot 10 is beyond the limit and must not be read,
// while slot 0 still is.
TEST_F(UserAdmin, ReadingABlockStopsAtTheUserLimit)
{
    boot->markEncrypted();
    boot->disk.loaderVersion = 69;
    Record read;
    read.u32(520, 4).u32(556, 10);
    EXPECT_EQ(read.send(HandleUserAdmin, context), kResultNoUserSlot);
    read.u32(556, 0);
    EXPECT_EQ(read.send(HandleUserAdmin, context), 0u);
    // The block comes back at 560 of the same record, so its 512 bytes end at 1072, within the
    // 1237.
    EXPECT_EQ(std::memcmp(read.bytes.data() + 560, boot->slot(0).data(), 512), 0);
}

// Operation 8 keeps slot 0 when bit 0 of the word at 556 is set. The store holds three users here,
// the administrator and a pair, so one remains after the first request and none after the second.
// The list in memory has to follow.
TEST_F(UserAdmin, RemoveAllKeepsSlotZeroOnlyWhenAsked)
{
    ASSERT_EQ(addPair("yan", digestOf("y"), digestOf("yr")), 0u);
    Record all;
    all.u32(520, 8).u32(556, 0x1);
    EXPECT_EQ(all.send(HandleUserAdmin, context), 0u);
    EXPECT_EQ(users(), 1u);
    EXPECT_EQ(context.userList.count(), 1u);
    all.u32(556, 0);
    EXPECT_EQ(all.send(HandleUserAdmin, context), 0u);
    EXPECT_EQ(users(), 0u);
}

// With slot 0 removed as well, the traces of both the machine logon and the machine administrator
// must leave the system data.
TEST_F(UserAdmin, RemovingAllUsersTakesTheMachineMarkersWithThem)
{
    kernel::PoolBuffer a = authority();
    NewUserBlock machine;
    const auto name = nameOf("machine");
    machine.name = name.data();
    machine.type = kTypeMachineLogon;
    std::int32_t slot = -1;
    ASSERT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), machine, slot), 0u);
    // Slot 0 as encryption start leaves it: the machine administrator.
    Block admin0 = plainBlock("machineadmin", kTypeMachineAdmin, 0xF0);
    boot->putSlot(0, referenceSeal(admin0, digestOf("any").data()));
    context.systemDataBlock.data()[sdb::kMachineAdminPresent] = 1;
    // putSlot changes the disk behind the list, so the list is read again before the request.
    ReloadUsers(context);
    Record all;
    all.u32(520, 8);
    EXPECT_EQ(all.send(HandleUserAdmin, context), 0u);
    EXPECT_EQ(users(), 0u);
    const std::uint8_t* sdat = boot->sector(boot->file("sdatblk"));
    EXPECT_EQ(sdat[32], 0);
    // Byte 417 is cleared for the machine administrator, in addition to the bytes cleared when a
    // machine logon is removed.
    EXPECT_EQ(sdat[417], 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(sdat[33 + i], 0);
}

// Operation 32 needs the administrator's digest, bit 0 of byte 556 and the user's old digest. The
// request is sent twice with just that bit changed.
TEST_F(UserAdmin, ModifyNeedsTheAdministratorAndReKeysUnderTheNewDigest)
{
    const Digest d = digestOf("z");
    const Digest fresh = digestOf("z2");
    ASSERT_EQ(admin(1).name(560, "zoe").digest(580, d).send(HandleUserAdmin, context), 0u);
    Record modify = admin(32).u32(560, 0x1000010).name(564, "zoe").digest(584, d).digest(616, fresh).u32(669, 0x42);
    EXPECT_EQ(modify.send(HandleUserAdmin, context), kResultRefused) << "bit 0 of byte 556 not set";
    modify.u8(556, 0x01);
    EXPECT_EQ(modify.send(HandleUserAdmin, context), 0u);
    const std::int32_t slot = slotOf("zoe");
    EXPECT_TRUE(opens(slot, fresh));
    const Block plain = referenceOpen(boot->slot(static_cast<std::uint32_t>(slot)), fresh.data());
    // The value sent at 669 ends up in two places of the opened block, 148 and 156.
    EXPECT_EQ(zxp::loadLe32(plain.data() + 148), 0x42u);
    EXPECT_EQ(zxp::loadLe32(plain.data() + 156), 0x42u);
    EXPECT_EQ(plain[18], 0);
    // The mask leaves out bits 2 and 3. Of the rest, bits 4 to 7 must be set and bits 0 and 1
    // clear.
    EXPECT_EQ(zxp::loadLe32(plain.data() + 503) & 0xF3, 0xF0u);
}

// Operation 128 removes a user with the companion and adds a new pair under the same name.
TEST_F(UserAdmin, ReplaceUserLeavesExactlyOneNewPair)
{
    EXPECT_EQ(admin(128)
                  .name(560, "nobody")
                  .digest(580, digestOf("n"))
                  .digest(636, digestOf("nr"))
                  .send(HandleUserAdmin, context),
              kResultUserNotFound);
    // An unknown name must be noticed before anything is added, so only the administrator is left
    // in the store.
    EXPECT_EQ(users(), 1u);

    ASSERT_EQ(addPair("amy", digestOf("a1"), digestOf("ar1")), 0u);
    const Block oldUser = boot->slot(static_cast<std::uint32_t>(slotOf("amy")));
    const Digest d = digestOf("a2");
    EXPECT_EQ(admin(128).name(560, "AMY").digest(580, d).digest(636, digestOf("ar2")).send(HandleUserAdmin, context),
              0u);
    EXPECT_EQ(usersNamed("amy"), 1u);
    EXPECT_EQ(users(), 3u) << "administrator, new user, new companion";
    const std::int32_t slot = slotOf("AMY");
    ASSERT_GT(slot, 0);
    EXPECT_TRUE(opens(slot, d));
    // The user may get the same slot again, so comparing the whole block shows that it was really
    // rewritten.
    EXPECT_NE(boot->slot(static_cast<std::uint32_t>(slot)), oldUser);
}

// Only writes to the second disk fail; its reads and the boot disk work normally. The request must
// still report the failure, because the two stores would otherwise differ unnoticed.
TEST_F(UserAdmin, AStoreThatCannotBeMirroredIsNotReportedAsDone)
{
    PrebootDisk second(1, false);
    attach(second);
    second.medium.failWhen(
        [](const IoRequest& r) { return r.major == IrpMajor::Write ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS; });
    EXPECT_EQ(addPair("bea", digestOf("b"), digestOf("br")), kResultIoFailed);
}

// The slot is at 524, the authorising digest at 528 and the new digest at 560. The user's own
// digest does not authorise this request; the administrator's does.
TEST_F(UserAdmin, ChangePasswordNeedsTheAuthorisingDigestAndStartsAFreshBlock)
{
    const Digest d = digestOf("c");
    const Digest fresh = digestOf("c2");
    ASSERT_EQ(admin(1).name(560, "cy").digest(580, d).send(HandleUserAdmin, context), 0u);
    const std::int32_t slot = slotOf("cy");
    const Block before = boot->slot(static_cast<std::uint32_t>(slot));
    Record change;
    change.u8(520, 0).u8(524, static_cast<std::uint8_t>(slot)).digest(528, d).digest(560, fresh);
    EXPECT_EQ(change.send(HandleChangePassword, context), kResultRefused);
    // A refused change must leave the stored block byte for byte as it was.
    EXPECT_EQ(boot->slot(static_cast<std::uint32_t>(slot)), before);
    change.digest(528, UserStoreFixture::admin);
    EXPECT_EQ(change.send(HandleChangePassword, context), 0u);
    EXPECT_TRUE(opens(slot, fresh));
    EXPECT_FALSE(opens(slot, d));
    const Block plain = referenceOpen(boot->slot(static_cast<std::uint32_t>(slot)), fresh.data());
    // Bytes 160 to 415 are the 256 that hold single sign-on data, and none of it may survive into
    // the fresh block.
    for (std::size_t i = 160; i < 416; ++i)
        ASSERT_EQ(plain[i], 0) << i;
    // The byte at 502 goes up by one with each change made this way and can be read without
    // opening the block.
    EXPECT_EQ(plain[502], before[502] + 1);
}

// Sub-operation 1 names the user whose recovery companion opened the disk, and only after a recovery
// logon: every other logon leaves bit 0 of the login flags clear.
TEST_F(UserAdmin, TheLastLogonUserIsAnsweredOnlyAfterARecoveryLogon)
{
    ASSERT_EQ(addPair("eve", digestOf("e"), digestOf("er")), 0u);
    const std::int32_t user = slotOf("eve");
    const std::uint8_t companion = boot->slot(static_cast<std::uint32_t>(user))[kCompanionSlot];
    std::memcpy(context.handoverCopy, "ZXHX", 4);
    // The hand-over names the user and not the companion; the handler has to find the companion
    // through the user's block.
    zxp::storeLe32(context.handoverCopy + handover::kRecoverySlot, static_cast<std::uint32_t>(user));
    zxp::storeLe32(context.handoverCopy + handover::kUsesLeft, 7);
    struct Case
    {
        std::uint32_t loginFlags;
        std::uint32_t expected;
        const char* logon;
    };
    // Bit 0 alone decides. 0x13 has it and is answered, while 0x46, which is 0100 0110, and 0x10
    // do not and are refused.
    const Case cases[] = {
        {0x11, 0u, "recovery"},
        {0x01, 0u, "recovery pending"},
        {0x13, 0u, "recovery of a user with the administrator policy"},
        {0x00, kResultWrongUser, "none recorded"},
        {0x02, kResultWrongUser, "ordinary, administrator policy"},
        {0x04, kResultWrongUser, "machine logon"},
        {0x10, kResultWrongUser, "recovery bit without bit 0"},
        {0x40, kResultWrongUser, "machine administrator"},
        {0x46, kResultWrongUser, "machine administrator after a machine logon"},
    };
    for (const Case& c : cases) {
        zxp::storeLe32(context.handoverCopy + handover::kLoginFlags, c.loginFlags);
        Record query;
        // The marker value cannot be a slot, so finding it unchanged after a refusal shows that
        // the handler did not write the answer.
        query.u32(520, 1).u32(576, 0xEEEEEEEE);
        EXPECT_EQ(query.send(HandleQuerySystem, context), c.expected) << c.logon;
        if (c.expected != 0u) {
            EXPECT_EQ(zxp::loadLe32(query.bytes.data() + 576), 0xEEEEEEEEu) << c.logon << ": nothing answered";
            continue;
        }
        EXPECT_EQ(std::memcmp(query.bytes.data() + 524, nameOf("eve").data(), 20), 0) << c.logon;
        EXPECT_EQ(zxp::loadLe32(query.bytes.data() + 576), static_cast<std::uint32_t>(user)) << c.logon;
        EXPECT_EQ(zxp::loadLe32(query.bytes.data() + 580), companion) << c.logon;
        EXPECT_EQ(zxp::loadLe32(query.bytes.data() + 584), 7u) << c.logon;
    }

    zxp::storeLe32(context.handoverCopy + handover::kLoginFlags, 0x11);
    // The login flags are valid again here, so the answer can depend only on slot 200, which holds
    // no user.
    zxp::storeLe32(context.handoverCopy + handover::kRecoverySlot, 200);
    Record empty;
    empty.u32(520, 1);
    EXPECT_EQ(empty.send(HandleQuerySystem, context), kResultUserNotFound) << "a slot without a user";
}

// After a recovery logon the user can set a new password without the old one or an administrator.
// The hand-over has to show the recovery, name the user and companion, and carry the digest that
// opened the companion.
TEST_F(UserAdmin, ChangePasswordAfterARecoveryLogonIsTheSignedInUsersOwn)
{
    const Digest d = digestOf("e");
    ASSERT_EQ(addPair("eve", d, digestOf("er")), 0u);
    const std::int32_t user = slotOf("eve");
    const std::int32_t companion = boot->slot(static_cast<std::uint32_t>(user))[496];
    std::memcpy(context.handoverCopy, "ZXHX", 4);
    // The hand-over fields are set by offset: the login flags at 951, the user's slot at 955, the
    // logged-on slot at 1013 and the digest at 8.
    zxp::storeLe32(context.handoverCopy + 4, 0x204);
    zxp::storeLe32(context.handoverCopy + 951, 0x11);
    zxp::storeLe32(context.handoverCopy + 955, static_cast<std::uint32_t>(user));
    context.handoverCopy[1013] = static_cast<std::uint8_t>(companion);
    const Digest recovery = digestOf("er");
    std::memcpy(context.handoverCopy + 8, recovery.data(), 20);
    const Digest fresh = digestOf("e2");
    Record change;
    // The first request names the slot after the user's, with the right companion. The second has
    // the right user but slot 0 as companion. Both must fail before the matching pair is accepted.
    change.u32(520, static_cast<std::uint32_t>(user) + 1)
        .u8(524, static_cast<std::uint8_t>(companion))
        .digest(560, fresh);
    EXPECT_EQ(change.send(HandleChangePassword, context), kResultNotUserBlock);
    change.u32(520, static_cast<std::uint32_t>(user)).u8(524, 0);
    EXPECT_EQ(change.send(HandleChangePassword, context), kResultWrongUser);
    change.u8(524, static_cast<std::uint8_t>(companion));
    EXPECT_EQ(change.send(HandleChangePassword, context), 0u);
    EXPECT_TRUE(opens(user, fresh));
}

// The user is found by the 16 identity bytes at 96 of the block, not by name or slot. A successful
// request verifies the old digest, sets the new one and clears the lock.
TEST_F(UserAdmin, VerifyUserResetsByIdentityAndUnlocks)
{
    const Digest d = digestOf("f");
    const Digest fresh = digestOf("f2");
    ASSERT_EQ(addPair("fay", d, digestOf("fr")), 0u);
    const std::int32_t slot = slotOf("fay");
    ZxpFdeUserNode* node = context.userList.FindUserBySlot(slot);
    // The lock is set in the list's copy only, not on the disk. The node's checksum is brought up
    // to date because the block has changed.
    node->block.data()[503] |= kFlagLocked;
    UpdateNodeCrc(*node);
    Record verify;
    // The old digest is at 540 and the new one at 572. The first attempt sends the new digest as
    // the old one and must be refused.
    verify.u32(520, 0x1).put(524, node->block.data() + 96, 16).digest(540, fresh).digest(572, fresh).u8(604, 7);
    EXPECT_EQ(verify.send(HandleVerifyUser, context), kResultRefused);
    verify.digest(540, d);
    const std::int32_t companion = node->block.data()[496];
    const std::uint8_t counter = boot->slot(static_cast<std::uint32_t>(companion))[502];
    EXPECT_EQ(verify.send(HandleVerifyUser, context), 0u);
    const Block stored = boot->slot(static_cast<std::uint32_t>(slot));
    EXPECT_EQ(stored[503] & kFlagLocked, 0);
    EXPECT_TRUE(opens(slot, fresh));
    // The byte sent at 604 is kept at 152 inside the sealed part of the block.
    EXPECT_EQ(referenceOpen(stored, fresh.data())[152], 7);
    EXPECT_EQ(boot->slot(static_cast<std::uint32_t>(companion))[502], counter) << "only users whose companion this is";
    verify.put(524, std::array<std::uint8_t, 16>{}.data(), 16);
    EXPECT_EQ(verify.send(HandleVerifyUser, context), kResultUserNotFound);
}

// Two handlers store such data under different rules. HandleSetUserSsoData demands policy bit 12,
// which gil has and gus lacks, while HandleMakeSsoUser turns gus into such a user with his digest
// alone.
TEST_F(UserAdmin, SingleSignOnDataIsStoredOnlyForThoseAllowedIt)
{
    const Digest d = digestOf("g");
    ASSERT_EQ(admin(1).name(560, "gus").digest(580, d).send(HandleUserAdmin, context), 0u);
    ASSERT_EQ(admin(1).name(560, "gil").digest(580, d).u32(633, 0x1000).send(HandleUserAdmin, context), 0u);
    std::uint8_t data[256];
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    Record set(4096);
    // The current digest is at 548, the next at 580 and the data at 612. Sending the same digest
    // twice keeps the password, so the block still opens with it below.
    set.u32(524, 4).name(528, "gus").digest(548, d).digest(580, d).put(612, data, 256);
    EXPECT_EQ(set.send(HandleSetUserSsoData, context), kResultNotSsoUser);
    set.name(528, "gil");
    EXPECT_EQ(set.send(HandleSetUserSsoData, context), 0u);
    const Block gil = referenceOpen(boot->slot(static_cast<std::uint32_t>(slotOf("gil"))), d.data());
    EXPECT_EQ(std::memcmp(gil.data() + 160, data, 256), 0);
    EXPECT_EQ(zxp::loadLe32(gil.data() + 44), 4u);
    // With the loader marked absent, the request that has just succeeded is refused.
    boot->disk.loaderPresent = 0;
    EXPECT_EQ(set.send(HandleSetUserSsoData, context), kResultNoLoader);
    boot->disk.loaderPresent = 1;

    Record make;
    // Here the name is at 520, the digest at 540 and the data at 572.
    make.name(520, "gus").digest(540, digestOf("wrong")).put(572, data, 248);
    EXPECT_EQ(make.send(HandleMakeSsoUser, context), static_cast<std::uint32_t>(STATUS_CRC_ERROR));
    make.digest(540, d);
    EXPECT_EQ(make.send(HandleMakeSsoUser, context), 0u);
    const Block gus = referenceOpen(boot->slot(static_cast<std::uint32_t>(slotOf("gus"))), d.data());
    // These 248 bytes start at 165 and not at 160, so they end at 413, within the same area of 256
    // bytes.
    EXPECT_EQ(std::memcmp(gus.data() + 165, data, 248), 0);
    EXPECT_EQ(zxp::loadLe32(gus.data() + 44), 4u);
}

// Here the current digest comes from the hand-over copy and not from the record, which supplies
// the slot, the next digest and the data.
TEST_F(UserAdmin, TheLogonUsersDataTakesTheHandedOverDigestAndReportsFailures)
{
    const Digest d = digestOf("h");
    ASSERT_EQ(admin(1).name(560, "hal").digest(580, d).u32(629, 4).send(HandleUserAdmin, context), 0u);
    const std::int32_t slot = slotOf("hal");
    const Digest fresh = digestOf("h2");
    Record set(4096);
    set.u8(524, static_cast<std::uint8_t>(slot)).digest(525, fresh);
    // The data starts at 557, so this byte must appear as the first one of the stored data at 160.
    set.bytes[557] = 0x77;
    EXPECT_EQ(set.send(HandleSetLogonUserSsoData, context), kResultRefused) << "no hand-over copy";
    std::memcpy(context.handoverCopy, "ZXHX", 4);
    zxp::storeLe32(context.handoverCopy + 4, 0x220);
    zxp::storeLe32(context.handoverCopy + 951, 0x11);
    // A hand-over with a digest that does not open the block must be reported as a refusal.
    const Digest other = digestOf("not hal");
    std::memcpy(context.handoverCopy + 8, other.data(), 20);
    EXPECT_EQ(set.send(HandleSetLogonUserSsoData, context), kResultRefused) << "a failure is no longer answered as 0";
    std::memcpy(context.handoverCopy + 8, d.data(), 20);
    EXPECT_EQ(set.send(HandleSetLogonUserSsoData, context), 0u);
    EXPECT_TRUE(opens(slot, fresh));
    EXPECT_EQ(referenceOpen(boot->slot(static_cast<std::uint32_t>(slot)), fresh.data())[160], 0x77);
    // Slot 0 is a real user but not the one the hand-over describes.
    set.u8(524, 0);
    EXPECT_EQ(set.send(HandleSetLogonUserSsoData, context), kResultWrongUser);
}

// The record holds 32 entries of 36 bytes from 556 on, and each gets its own result at offset 28.
// Replacing a companion needs the administrator's digest and the new recovery digest, not the
// user's own.
TEST_F(UserAdmin, ReplacingCompanionsReportsEachEntry)
{
    Record empty(4096);
    empty.digest(520, UserStoreFixture::admin);
    EXPECT_EQ(empty.send(HandleUpdateUsers, context), kResultUserNotFound);
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(zxp::loadLe32(empty.bytes.data() + 556 + 36 * i + 28), kResultUserNotFound) << i;

    const Digest d = digestOf("i");
    ASSERT_EQ(addPair("ian", d, digestOf("ir")), 0u);
    const std::int32_t user = slotOf("ian");
    const std::int32_t oldCompanion = boot->slot(static_cast<std::uint32_t>(user))[496];
    const Digest recovery = digestOf("ir2");
    Record replace(4096);
    // The answer is that of the last entry: the real one goes last, behind empty ones.
    constexpr std::size_t e = 556 + 36 * 31;
    // The last entry starts at 556 + 36 * 31 = 1672. It holds the user's slot in its first byte
    // and the recovery digest in the next 20.
    replace.digest(520, UserStoreFixture::admin).u8(e, static_cast<std::uint8_t>(user)).digest(e + 1, recovery);
    replace.u8(e + 21, 4).u8(e + 22, 3).u8(e + 23, 6);
    EXPECT_EQ(replace.send(HandleUpdateUsers, context), 0u);
    EXPECT_EQ(zxp::loadLe32(replace.bytes.data() + 556 + 28), kResultUserNotFound);
    EXPECT_EQ(zxp::loadLe32(replace.bytes.data() + e + 28), 0u);
    const Block stored = boot->slot(static_cast<std::uint32_t>(user));
    // The bytes sent at 21 and 23 of the entry are stored at 502 and 507 of the user's own block,
    // not of the companion's.
    EXPECT_EQ(stored[502], 4);
    EXPECT_EQ(stored[507], 6);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(stored.data()));
    const std::int32_t companion = stored[496];
    EXPECT_TRUE(opens(companion, recovery));
    EXPECT_EQ(zxp::loadLe16(boot->slot(static_cast<std::uint32_t>(companion)).data() + 503) & kFlagPbkdf2, kFlagPbkdf2)
        << "companions too are written in the PBKDF2 form";
    // The new companion may take the slot of the old one. Only when it went elsewhere must the old
    // slot be empty.
    if (companion != oldCompanion) {
        EXPECT_FALSE(IsUserBlock(boot->slot(static_cast<std::uint32_t>(oldCompanion)).data()));
    }

    // A link to a user who is no companion is a damaged block: that user stays.
    ASSERT_EQ(admin(1).name(560, "ike").digest(580, d).u32(629, 4).send(HandleUserAdmin, context), 0u);
    const std::int32_t ike = slotOf("ike");
    // ivan's block names ike's slot as that of his companion, although ike was added as a user of
    // type 4. Following that link without checking would delete ike.
    Block linked = referenceSeal(plainBlock("ivan", 0, 0xF0, static_cast<std::uint8_t>(ike)), d.data());
    boot->putSlot(40, linked);
    Record damaged(4096);
    damaged.digest(520, UserStoreFixture::admin).u8(e, 40).digest(e + 1, recovery);
    EXPECT_EQ(damaged.send(HandleUpdateUsers, context), kResultNotUserBlock);
    EXPECT_TRUE(IsUserBlock(boot->slot(static_cast<std::uint32_t>(ike)).data()));
    EXPECT_EQ(boot->slot(40), linked);
}

// The request adds a named pair and turns slot 0 from the machine administrator into an ordinary
// one. Without a machine administrator it answers 1, both before the switch and when it is
// repeated afterwards.
TEST_F(UserAdmin, TheMachineAdministratorIsReplacedByARealOne)
{
    Record add(4096);
    add.u8(520, 5)
        .name(521, "")
        .digest(541, digestOf("root"))
        .name(573, "kay")
        .digest(593, digestOf("k"))
        .digest(649, digestOf("kr"));
    EXPECT_EQ(add.send(HandleAddUser, context), 1u) << "no machine administrator";

    // Slot 0 as encryption start leaves it: the machine administrator, opened with SHA-1 of the secret.
    Block machine = plainBlock("machineadmin", kTypeMachineAdmin, 0xF0);
    zxp::storeLe16(machine.data() + 16, 1234);
    Digest md{};
    // Slot 0 has to be sealed with the digest that the driver can derive itself, since the request
    // does not carry it.
    SHA1(secret(), 20, md.data());
    boot->putSlot(0, referenceSeal(machine, md.data()));
    context.systemDataBlock.data()[sdb::kMachineAdminPresent] = 1;
    ReloadUsers(context);
    EXPECT_EQ(add.send(HandleAddUser, context), 0u);
    EXPECT_EQ(usersNamed("kay"), 1u);
    const Block slot0 = boot->slot(0);
    EXPECT_EQ(zxp::loadLe32(slot0.data() + 6), 1u);
    // Six bytes are compared so that the terminating zero counts and a longer name would not pass.
    EXPECT_EQ(std::memcmp(slot0.data() + 19, "admin", 6), 0);
    EXPECT_TRUE(opens(0, digestOf("root")));
    const Block plain = referenceOpen(slot0, digestOf("root").data());
    EXPECT_EQ(std::memcmp(plain.data() + 116, machine.data() + 116, 32), 0) << "the disk key carries over";
    EXPECT_EQ(zxp::loadLe32(plain.data() + 148), 0x80000000u);
    EXPECT_EQ(plain[507], 5);
    // With this marker gone the repeated request below finds nothing to replace.
    EXPECT_EQ(boot->sector(boot->file("sdatblk"))[417], 0);
    EXPECT_EQ(add.send(HandleAddUser, context), 1u);
}

TEST_F(UserAdmin, TheSecurityBlockReportsItsReadFailures)
{
    const std::uint64_t secblk = boot->file("secblk");
    std::memcpy(boot->sector(secblk), "ZXXB", 4);
    Record get(4096);
    EXPECT_EQ(get.send(HandleGetSecurityBlock, context), 0u);
    // The answer is two blocks of 512 bytes: the security block from 528 to 1039 and slot 0 from
    // 1040 on.
    EXPECT_EQ(zxp::loadLe32(get.bytes.data() + 524), 1024u);
    EXPECT_EQ(std::memcmp(get.bytes.data() + 528, "ZXXB", 4), 0);
    EXPECT_EQ(std::memcmp(get.bytes.data() + 1040, boot->slot(0).data(), 512), 0);
    // From here on any transfer on the boot disk fails, so the earlier success must not be
    // answered again from the record's old contents.
    boot->medium.failWhen([](const IoRequest&) { return STATUS_IO_DEVICE_ERROR; });
    EXPECT_EQ(get.send(HandleGetSecurityBlock, context), kResultIoFailed);
}

// Adds nothing to the fixture, so unlike UserAdmin it leaves the user list unloaded.
class UserAdminHostile : public UserStoreFixture
{};

TEST_F(UserAdminHostile, TheListIsLoadedBeforeTheFirstRequestThatNeedsIt)
{
    // Guards the premise: if the fixture loaded the list itself, the checks below would prove
    // nothing.
    ASSERT_FALSE(context.userList.loaded());
    Record get(4096);
    EXPECT_EQ(get.send(HandleGetSecurityBlock, context), 0u);
    EXPECT_TRUE(context.userList.loaded());
    EXPECT_NE(context.userList.FindUserBySlot(0), nullptr);
}

TEST_F(UserAdminHostile, RandomRecordsOnADamagedStoreAreAnsweredWithoutHarm)
{
    // The fixed seed makes a failing sequence repeat from run to run.
    std::mt19937 random(11);
    // Damages slots 3, 10, 17 and so on up to 248, which are 36 blocks, and leaves slot 0 alone
    // for the check at the end.
    for (std::uint32_t s = 3; s < 254; s += 7) {
        Block noise(512);
        for (auto& byte : noise)
            byte = static_cast<std::uint8_t>(random());
        // The marker makes the noise look like a user block, and the slot number at the start of
        // the name keeps the names distinct, so the blocks get further than one rejected at first
        // sight.
        std::memcpy(noise.data(), "ZXUB", 4);
        std::memcpy(noise.data() + 19, &s, sizeof(s));
        boot->putSlot(s, noise);
    }
    using Handler = std::uint32_t (*)(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&);
    const struct
    {
        Handler handler;
        std::size_t size;
    } handlers[] = {
        {HandleUserAdmin, 1237},   {HandleChangePassword, 1237},      {HandleVerifyUser, 1237},
        {HandleMakeSsoUser, 1237}, {HandleSetUserSsoData, 4096},      {HandleUpdateUsers, 4096},
        {HandleAddUser, 4096},     {HandleSetLogonUserSsoData, 4096}, {HandleGetSecurityBlock, 4096},
    };
    // The valid magic keeps the copy from being dismissed at once, while the flags, slots and
    // digests behind it are random.
    std::memcpy(context.handoverCopy, "ZXHX", 4);
    for (std::size_t i = 4; i < 1024; ++i)
        context.handoverCopy[i] = static_cast<std::uint8_t>(random());
    for (const auto& h : handlers) {
        for (int round = 0; round < 30; ++round) {
            Record r(h.size);
            // Starts at 8 so that the size field stays right; a wrong one could end the request
            // before the handler reads the rest.
            for (std::size_t i = 8; i < h.size; ++i)
                r.bytes[i] = static_cast<std::uint8_t>(random());
            // Small operations and slots reach the interesting paths more often than random words.
            // Removing all users (8) needs no digest by design and is left out.
            r.u32(520, std::array<std::uint32_t, 10>{1, 2, 3, 4, 99, 16, 32, 64, 128, 7}[round % 10]);
            // Values from 0 to 299 cover the 254 slots and some beyond them. Operations 4, 16 and
            // 2 read a slot at 556, 564 and 580 respectively, so each of these places gets one.
            r.u32(556, random() % 300);
            r.u32(564, random() % 300);
            r.u32(580, random() % 300);
            // The result is ignored, since any answer is allowed; the 30 rounds for each handler
            // only have to return.
            r.send(h.handler, context);
        }
    }
    // The first administrator was never authorised by a random digest, so it is still there.
    EXPECT_TRUE(IsUserBlock(boot->slot(0).data()));
}

} // namespace
} // namespace zxp::fde
