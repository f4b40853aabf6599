/*
 * Tests the store of pre-boot users: 512-byte blocks, one for each slot of a users file on disk,
 * and the list that holds them in memory. Blocks are written, opened, removed and mirrored through
 * the driver, and the stored bytes are checked against a separate reference implementation of the
 * sealing. Many tests make a read, a write or an allocation fail and then check that disk and list
 * still agree. The fixture provides the context, a boot disk and an admin block in slot 0, while
 * the list starts out empty, so the first user added goes to slot 1.
 */
#include <random>
#include <set>

#include "disk/driver/tests/UserStoreFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;
using namespace userblock;

class UserStore : public UserStoreFixture
{};

// Checks the layout in three steps: the clear fields as stored, the secret part as the reference
// opens it, and then the driver's own opening of the same block.
TEST_F(UserStore, ANewBlockIsByteExactAndOpensWithOpenSslUnderItsDigestOnly)
{
    kernel::PoolBuffer a = authority();
    const Digest d = digestOf("secret one");
    const auto name = nameOf("alice");
    NewUserBlock user;
    user.name = name.data();
    user.digest = d.data();
    user.policy = 0x1040;
    // Zero limits are stored as 255, in the clear byte 507 and in bytes 152 and 153 of the secret
    // part. The configured values keep their zero, in bytes 154 and 155.
    user.failureLimit = 0;
    user.uses = 0;
    user.configuredPolicy = 0x77;
    user.configuredFailureLimit = 0;
    user.configuredUses = 0;
    user.companionSlot = 9;
    user.optionHigh = 0xAB;
    user.optionLow = 0xCD;
    std::int32_t slot = -1;
    // Options 0 asked for the bare digest as key; the store writes the PBKDF2 form all the same.
    ASSERT_EQ(WriteNewUserBlock(context, 0, &boot->disk, a.data(), user, slot), 0u);
    EXPECT_EQ(slot, 1);

    const Block stored = boot->slot(1);
    EXPECT_EQ(std::memcmp(stored.data(), "ZXUB", 4), 0);
    EXPECT_EQ(zxp::loadLe16(stored.data() + 4), 512);
    EXPECT_EQ(stored[10], 0xAB);
    EXPECT_EQ(stored[11], 0xCD);
    EXPECT_EQ(stored[12], 2);
    EXPECT_EQ(stored[13], 0);
    EXPECT_EQ(zxp::loadLe16(stored.data() + 14), 0);
    EXPECT_EQ(std::memcmp(stored.data() + 19, name.data(), 20), 0);
    EXPECT_EQ(stored[39], 0);
    EXPECT_EQ(zxp::loadLe32(stored.data() + 40), 0u);
    EXPECT_EQ(zxp::loadLe32(stored.data() + 44), 0u);
    EXPECT_EQ(stored[496], 9);
    EXPECT_EQ(zxp::loadLe32(stored.data() + 503), 0xF0u);
    EXPECT_EQ(stored[507], 255);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(stored.data()));
    // The low 12 bits of the word at 16 choose the number of PBKDF2 rounds: 0 gives 1500 and 4095
    // gives 5595. The upper four bits are masked off because they are not part of the count.
    const unsigned rounds = (zxp::loadLe16(stored.data() + 16) & 0xFFF) + 1500;
    EXPECT_GE(rounds, 1500u);
    EXPECT_LE(rounds, 5595u);
    EXPECT_NE(zxp::loadLe32(stored.data() + 112), kCheckValueWord) << "the secret part is encrypted";

    // Opening with the reference catches a mistake that the driver's sealing and opening share,
    // which a round trip through the driver alone would hide.
    const Block plain = referenceOpen(stored, d.data());
    EXPECT_EQ(zxp::loadLe32(plain.data() + 112), kCheckValueWord);
    // These 32 bytes are carried over unchanged from the authority block given to the call.
    EXPECT_EQ(std::memcmp(plain.data() + 116, a.data() + 116, 32), 0);
    EXPECT_EQ(zxp::loadLe32(plain.data() + 148), 0x1040u);
    EXPECT_EQ(plain[152], 255);
    EXPECT_EQ(plain[153], 255);
    EXPECT_EQ(plain[154], 0);
    EXPECT_EQ(plain[155], 0);
    EXPECT_EQ(zxp::loadLe32(plain.data() + 156), 0x77u);
    // The remainder of the secret part must be zero, so that no leftover memory is sealed into the
    // block. It ends before byte 496, the companion link, which is stored in the clear.
    for (std::size_t i = 160; i < 496; ++i)
        ASSERT_EQ(plain[i], 0) << i;

    kernel::PoolBuffer opened;
    EXPECT_EQ(OpenUserBlock(stored.data(), d.data(), opened), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(opened.data(), plain.data(), 512), 0);
    const Digest wrong = digestOf("secret two");
    // The buffer still holds the plaintext of the successful open, so this also shows that a
    // failed open empties a buffer that is used again.
    EXPECT_EQ(OpenUserBlock(stored.data(), wrong.data(), opened), STATUS_CRC_ERROR);
    EXPECT_FALSE(opened) << "a failed open hands out nothing";

    ZxpFdeUserNode* node = context.userList.FindUserBySlot(1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::memcmp(node->block.data(), stored.data(), 512), 0);
    // The policy lies in the secret part, so the question needs the digest. 0x1040 contains 0x1000
    // but not 0x2000, and with a wrong digest the answer is no, even for a bit that is set.
    EXPECT_TRUE(UserHasPolicyBits(*node, d.data(), 0x1000));
    EXPECT_FALSE(UserHasPolicyBits(*node, d.data(), 0x2000));
    EXPECT_FALSE(UserHasPolicyBits(*node, wrong.data(), 0x1000));
}

// Blocks sealed in the older form must survive a full cycle: the reference seals, the driver opens
// and seals again, and the reference opens the result.
TEST_F(UserStore, BlocksOfTheOlderUnsaltedFormStillOpen)
{
    const Digest d = digestOf("old");
    const Block stored = referenceSeal(plainBlock("bob", 0, 0xE0), d.data());
    kernel::PoolBuffer plain;
    ASSERT_EQ(OpenUserBlock(stored.data(), d.data(), plain), STATUS_SUCCESS);
    EXPECT_EQ(plain.data()[116], 0xA0);
    // Re-sealed, the block keeps its form and opens with OpenSSL the same way.
    ZxpFdeUserNode node;
    // Sealing writes into the node's own buffer, which therefore has to exist with its full 512
    // bytes beforehand.
    node.block = kernel::PoolBuffer(512, 0);
    SealUserBlock(node, d.data(), plain.data());
    const Block again(node.block.data(), node.block.data() + 512);
    EXPECT_EQ(zxp::loadLe32(referenceOpen(again, d.data()).data() + 112), kCheckValueWord);
    // The node keeps its own copy of the check word, and sealing has to renew it together with the
    // block.
    EXPECT_EQ(node.crc, disk::ZxpBlockCrc32Compute(again.data()));
}

TEST_F(UserStore, MachineUsersDeriveFromTheMachineSecretAndMarkTheSystemDataBlock)
{
    // Both types run against the same store, so the second finds the first already there and needs
    // a name of its own.
    for (const std::uint32_t type : {kTypeMachineLogon, kTypeMachineAdmin}) {
        SCOPED_TRACE(type);
        kernel::PoolBuffer a = authority();
        NewUserBlock user;
        const auto name = nameOf(type == kTypeMachineLogon ? "machine" : "machineadmin");
        user.name = name.data();
        user.type = type;
        std::int32_t slot = -1;
        ASSERT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), user, slot), 0u);
        const Block stored = boot->slot(static_cast<std::uint32_t>(slot));
        // A machine user's key is not stretched from a password, so the word that carries the
        // round count elsewhere is zero. The value 255 at byte 496 means that there is no
        // companion.
        EXPECT_EQ(zxp::loadLe16(stored.data() + 16), 0);
        EXPECT_EQ(stored[496], 255);
        // The digest depends on the stored block as well as on the machine secret, so it can only
        // be worked out after the write.
        const Digest d = referenceMachineDigest(secret(), stored);
        const Block plain = referenceOpen(stored, d.data());
        EXPECT_EQ(zxp::loadLe32(plain.data() + 112), kCheckValueWord);
        EXPECT_EQ(plain[152], 5);
        Digest ours{};
        DeriveMachineUserDigest(secret(), stored.data(), ours.data());
        EXPECT_EQ(ours, d);

        const std::uint8_t* sdat = boot->sector(boot->file("sdatblk"));
        // Each type has its own marker byte in the system data block, 32 for logon and 417 for
        // admin. The check word must fit again once the marker is set.
        EXPECT_EQ(sdat[type == kTypeMachineLogon ? 32 : 417], 1);
        EXPECT_TRUE(disk::ZxpBlockCrc32Valid(sdat));
    }
    Digest adminDigest{};
    // The admin digest needs no block: its first 20 bytes are the plain SHA-1 of the 20-byte
    // machine secret.
    DeriveMachineAdminDigest(secret(), adminDigest.data());
    std::uint8_t expected[20];
    SHA1(secret(), 20, expected);
    EXPECT_EQ(std::memcmp(adminDigest.data(), expected, 20), 0);
}

// Creating a machine user takes two writes, the user block and the marker in the system data. If
// the second fails, the first has to be undone.
TEST_F(UserStore, AMachineUserNeedsTheMachineSecretAndAWrittenMarker)
{
    kernel::PoolBuffer a = authority();
    NewUserBlock user;
    user.type = kTypeMachineLogon;
    std::int32_t slot = -1;
    context.systemDataLoaded = false;
    EXPECT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), user, slot), kResultSystemDataMissing);
    context.systemDataLoaded = true;

    const std::uint64_t sdat = boot->file("sdatblk");
    // Only writes to the system data sector fail. The user block itself gets through, which is
    // what makes taking it back necessary.
    boot->medium.failWhen([sdat](const IoRequest& r) {
        return r.major == IrpMajor::Write && r.byteOffset == sdat * 512 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
    });
    EXPECT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), user, slot), kResultIoFailed);
    EXPECT_FALSE(IsUserBlock(boot->slot(1).data())) << "the block is taken back";
    // The marker must not stay set in memory either, or a later store of the system data would
    // write it for a user that does not exist.
    EXPECT_EQ(context.systemDataBlock.data()[32], 0);
    EXPECT_EQ(context.userList.count(), 0u);
}

TEST_F(UserStore, NamesInUseInAnyCaseAreRefusedAndNothingChanges)
{
    std::int32_t slot = -1;
    ASSERT_EQ(addUser("Carol", digestOf("c"), slot), 0u);
    // A copy of the whole medium, so that a stray write anywhere during the refused calls would
    // show.
    const std::vector<std::uint8_t> before = boot->medium.medium();
    // "admin" is refused although only Carol was added here: the block in slot 0 counts too.
    for (const char* name : {"Carol", "carol", "CAROL", "admin"}) {
        EXPECT_EQ(addUser(name, digestOf("x"), slot), kResultUserNameInUse) << name;
        // The slot still held Carol's number from the first call, so a refusal has to reset it to
        // -1.
        EXPECT_EQ(slot, -1);
    }
    EXPECT_EQ(boot->medium.medium(), before);
    // Names are compared in full: one that merely begins with a name in use is accepted.
    EXPECT_EQ(addUser("Carol2", digestOf("x"), slot), 0u);
}

TEST_F(UserStore, AUserWithoutANameGetsTwentyTypeableCharacters)
{
    std::int32_t slot = -1;
    kernel::PoolBuffer a = authority();
    NewUserBlock user;
    const Digest d = digestOf("r");
    user.digest = d.data();
    user.type = kTypeCompanion;
    user.companionSlot = 4;
    ASSERT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), user, slot), 0u);
    const Block stored = boot->slot(static_cast<std::uint32_t>(slot));
    // The generated name fills bytes 19 to 38, each between 65 ('A') and 122 ('z').
    for (std::size_t i = 19; i < 39; ++i) {
        EXPECT_GE(stored[i], 65);
        EXPECT_LE(stored[i], 122);
    }
    EXPECT_EQ(stored[39], 0);
    EXPECT_EQ(stored[496], 255) << "a companion has no companion";
}

// The limit depends on several inputs at once. With encryption on, loader version 69 allows 10
// users unless the system started through EFI, while from version 70 the count in the header
// applies, 40 in that row.
TEST_F(UserStore, TheUserLimitFollowsProtectionLoaderAndHeaderAndNeverPassesTheFile)
{
    struct Case
    {
        const char* name;
        bool encrypted;
        std::uint16_t loaderVersion;
        bool efi;
        std::uint16_t headerSlots;
        std::uint16_t usersAllocated;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {"nothing encrypted", false, 0x0045, false, 254, 254, 254},
        {"old loader", true, 69, false, 254, 254, 10},
        {"old loader on EFI", true, 69, true, 30, 254, 30},
        {"new loader", true, 70, false, 40, 254, 40},
        // The count is the users entry's sectors in use: more than allocated makes the directory invalid.
        {"header claims more than the file", true, 0x0307, false, 600, 254, 0},
        {"a small users file", false, 0x0307, false, 3, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot->disk.regionCount = c.encrypted ? 1 : 0;
        boot->disk.regions[0].flags = c.encrypted ? kRegionEncrypted : 0;
        boot->disk.loaderVersion = c.loaderVersion;
        context.efiStart = c.efi;
        // The header is rebuilt for each case, because the case before has changed its users
        // entry.
        disk::InitZxpfsHeader(boot->disk.fsHeader.data());
        disk::ZxpfsEntry users = disk::ZxpfsReadEntry(boot->disk.fsHeader.data(), 8);
        users.sectorsAllocated = c.usersAllocated;
        // Capping the value here keeps the entry within its allocation. The count is then written
        // once more without the cap, which is how 600 against 254 allocated sectors reaches the
        // driver.
        users.sectorsUsed = std::min(c.usersAllocated, c.headerSlots);
        disk::ZxpfsWriteEntry(boot->disk.fsHeader.data(), 8, users);
        zxp::storeLe16(boot->disk.fsHeader.data() + 267, c.headerSlots);
        EXPECT_EQ(GetUserLimit(context), c.limit);
    }
}

TEST_F(UserStore, AFullStoreAnswersNoFreeSlot)
{
    boot->markEncrypted();
    boot->disk.loaderVersion = 69;
    ASSERT_EQ(GetUserLimit(context), 10u);
    std::int32_t slot = -1;
    // A limit of 10 means slots 0 to 9. The admin holds slot 0, so nine users fill the store, each
    // landing in the slot with its own number.
    for (int i = 1; i < 10; ++i) {
        const std::string name = "user" + std::to_string(i);
        ASSERT_EQ(addUser(name.c_str(), digestOf("p"), slot), 0u);
        EXPECT_EQ(slot, i);
    }
    // Starts at 99 so that a call that forgets to set the result cannot pass for one that found no
    // free slot.
    std::uint32_t free = 99;
    EXPECT_EQ(CountFreeUserSlots(context, free), 0u);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(addUser("one too many", digestOf("p"), slot), kResultNoUserSlot);
    // The file on disk has room beyond the limit, yet slot 10 must stay empty.
    EXPECT_FALSE(IsUserBlock(boot->slot(10).data()));
}

TEST_F(UserStore, ASlotThatCannotBeReadIsNeverTakenForAFreeOne)
{
    std::int32_t slot = -1;
    ASSERT_EQ(addUser("dave", digestOf("d"), slot), 0u);
    ASSERT_EQ(addUser("erin", digestOf("e"), slot), 0u);
    // Frees slot 1 while slot 2 stays in use, so that the search for a free slot meets the
    // unreadable sector first.
    RemoveUserSlot(context, kUserOptionSlotGiven, &boot->disk, 1, nullptr);
    const std::uint64_t slot1 = boot->file("users") + 1;
    boot->medium.failWhen([slot1](const IoRequest& r) {
        return r.major == IrpMajor::Read && r.byteOffset == slot1 * 512 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
    });
    EXPECT_EQ(addUser("frank", digestOf("f"), slot), kResultIoFailed);
    boot->medium.failWhen({});
    // Two wrong outcomes are ruled out: writing over the slot that could not be read, and skipping
    // it in favour of slot 3.
    EXPECT_FALSE(IsUserBlock(boot->slot(1).data()));
    EXPECT_FALSE(IsUserBlock(boot->slot(3).data()));
}

TEST_F(UserStore, AFailedWriteIsReportedAndListsNothing)
{
    // Every write fails while reads still work, so the search for a slot succeeds and the error
    // comes from storing the block.
    boot->medium.failWhen(
        [](const IoRequest& r) { return r.major == IrpMajor::Write ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS; });
    std::int32_t slot = -1;
    EXPECT_EQ(addUser("gina", digestOf("g"), slot), kResultIoFailed);
    // A user that did not reach the disk must not appear in the list, or the two would disagree.
    EXPECT_EQ(context.userList.count(), 0u);
    EXPECT_EQ(StoreSystemData(context), kResultIoFailed);
}

TEST_F(UserStore, NoMemoryIsAnsweredAsSuch)
{
    kernel::PoolBuffer a = authority();
    const Digest d = digestOf("m");
    {
        // Lives only in this inner scope, because the checks after it need memory again to reach
        // their own answers.
        ScopedPoolFault fault(0);
        std::int32_t slot = -1;
        NewUserBlock user;
        user.digest = d.data();
        EXPECT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), user, slot), kResultNoMemory);
        kernel::PoolBuffer plain;
        EXPECT_EQ(OpenUserBlock(boot->slot(0).data(), admin.data(), plain), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(OpenAdminUserBlock(context, &boot->disk, admin.data(), plain), kResultNoMemory);
    }
    kernel::PoolBuffer plain;
    // Outside the fault the other causes get their own results: a digest that does not fit is
    // refused, and a zeroed slot 0 is reported as no user block.
    EXPECT_EQ(OpenAdminUserBlock(context, &boot->disk, d.data(), plain), kResultRefused);
    boot->putSlot(0, Block(512, 0));
    EXPECT_EQ(OpenAdminUserBlock(context, &boot->disk, admin.data(), plain), kResultNotUserBlock);
}

// The companion is written first because the user's block has to record its slot. A failure at the
// user therefore leaves a companion that must be removed again.
TEST_F(UserStore, ACompanionIsLinkedAndRemovedAgainWhenItsUserCannotBeWritten)
{
    kernel::PoolBuffer a = authority();
    const Digest d = digestOf("h");
    const Digest r = digestOf("recovery");
    const auto name = nameOf("hank");
    NewUserBlock user;
    user.name = name.data();
    user.digest = d.data();
    user.configuredUses = 3;
    CompanionValues companion{r.data(), 4, 2};
    std::int32_t slot = -1;
    ASSERT_EQ(AddUserWithCompanion(context, 7, &boot->disk, a.data(), user, companion, slot), 0u);
    // The returned slot is the user's, 2; the companion took slot 1, and byte 496 of the user's
    // block points to it.
    EXPECT_EQ(slot, 2);
    const Block linked = boot->slot(2);
    EXPECT_EQ(linked[496], 1);
    // The companion opens with its own digest, not the user's. Its limits come from the companion
    // values, while the 3 in byte 155 is taken over from the user's configured uses.
    const Block comp = referenceOpen(boot->slot(1), r.data());
    EXPECT_EQ(zxp::loadLe32(comp.data() + 112), kCheckValueWord);
    EXPECT_EQ(zxp::loadLe32(comp.data() + 44), kTypeCompanion);
    EXPECT_EQ(comp[153], 4);
    EXPECT_EQ(comp[152], 2);
    EXPECT_EQ(comp[155], 3);

    // The same name again: the companion goes in first, then the user fails and takes it back.
    EXPECT_EQ(AddUserWithCompanion(context, 7, &boot->disk, a.data(), user, companion, slot), kResultUserNameInUse);
    // Slot 3 is where the second companion went before its user was refused, so both the sector
    // and the list entry must be gone.
    EXPECT_FALSE(IsUserBlock(boot->slot(3).data()));
    EXPECT_EQ(context.userList.FindUserBySlot(3), nullptr);
}

TEST_F(UserStore, RemovalByNameIgnoresCaseAndFollowsOnlyARealCompanion)
{
    kernel::PoolBuffer a = authority();
    const Digest d = digestOf("i");
    const Digest r = digestOf("ir");
    const auto name = nameOf("Ivy");
    NewUserBlock user;
    user.name = name.data();
    user.digest = d.data();
    std::int32_t slot = -1;
    ASSERT_EQ(AddUserWithCompanion(context, 7, &boot->disk, a.data(), user, {r.data(), 0, 0}, slot), 0u);
    const auto lower = nameOf("ivy");
    // Only the user's name is given, in another case. The companion in slot 1 is found through the
    // link in the user's block.
    EXPECT_EQ(RemoveUserSlot(context, kUserOptionCompanion | kUserOptionByName, &boot->disk, 0, lower.data()), 0u);
    EXPECT_FALSE(IsUserBlock(boot->slot(1).data()));
    EXPECT_FALSE(IsUserBlock(boot->slot(2).data()));
    EXPECT_EQ(context.userList.count(), 0u);
    EXPECT_EQ(RemoveUserSlot(context, kUserOptionByName, &boot->disk, 0, lower.data()), kResultUserNotFound);

    // Damaged links: to slot 0, to itself, to an ordinary user, beyond the limit.
    boot->putSlot(3, referenceSeal(plainBlock("jack", 0, 0xF0), d.data()));
    // Following any of these links would remove the wrong block or run past the store. The user in
    // slot 4 still has to go each time, while the admin and the ordinary user in slot 3 stay.
    for (const std::uint8_t link : {0, 4, 3, 200}) {
        SCOPED_TRACE(int(link));
        boot->putSlot(4, referenceSeal(plainBlock("kim", 5, 0xF0, link), d.data()));
        ASSERT_EQ(RemoveUserSlot(context, kUserOptionCompanion | kUserOptionSlotGiven, &boot->disk, 4, nullptr), 0u);
        EXPECT_FALSE(IsUserBlock(boot->slot(4).data()));
        EXPECT_TRUE(IsUserBlock(boot->slot(0).data()));
        EXPECT_TRUE(IsUserBlock(boot->slot(3).data()));
    }
    // The store has slots 0 to 253, so 254 is the first number past the end.
    EXPECT_EQ(RemoveUserSlot(context, kUserOptionSlotGiven, &boot->disk, 254, nullptr), kResultUserNotFound);
}

// Loading has to cope with arbitrary sector contents: it keeps whatever looks like a user block
// and has a name not seen before, and a bad check word alone does not exclude a block.
TEST_F(UserStore, LoadingAHostileStoreListsOnlyWellFormedUniqueBlocks)
{
    const Digest d = digestOf("l");
    boot->putSlot(1, referenceSeal(plainBlock("lea", 0, 0xF0), d.data()));
    boot->putSlot(2, referenceSeal(plainBlock("lea", 0, 0xF0), d.data())); // same name: not listed twice
    Block badCrc = referenceSeal(plainBlock("max", 0, 0xF0), d.data());
    // Flips one byte of the stored check word and leaves the contents as they were.
    badCrc[508] ^= 0xFF;
    boot->putSlot(3, badCrc); // still listed, the mismatch is logged
    // The fixed seed makes the noise the same on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::uint32_t s = 4; s < 254; ++s) {
        Block noise(512);
        for (auto& byte : noise)
            byte = static_cast<std::uint8_t>(random());
        // Every third slot gets the signature and so passes for a user block, which makes slots 6,
        // 9 and so on up to 252.
        if (s % 3 == 0)
            std::memcpy(noise.data(), "ZXUB", 4);
        std::memcpy(noise.data() + 19, &s, sizeof(s)); // distinct names
        boot->putSlot(s, noise);
    }
    // The 3 are slots 0, 1 and 3; slot 2 repeats a name. The 83 are the signed noise blocks, (252
    // - 6) / 3 + 1.
    EXPECT_EQ(LoadUserList(context, boot->disk), 3u + 83u);
    EXPECT_NE(context.userList.FindUserBySlot(1), nullptr);
    EXPECT_EQ(context.userList.FindUserBySlot(2), nullptr);
    EXPECT_NE(context.userList.FindUserBySlot(3), nullptr);
    kernel::PoolBuffer plain;
    // Results are ignored on purpose. The point is that opening noise, with whatever round count
    // or fields it happens to hold, returns normally.
    for (ZxpFdeUserNode* node : context.userList.oldestFirst())
        OpenUserBlock(*node, d.data(), plain);

    // A directory whose users file reaches past the area is no directory at all.
    disk::ZxpfsEntry users = disk::ZxpfsReadEntry(boot->disk.fsHeader.data(), 8);
    users.start = 8100;
    disk::ZxpfsWriteEntry(boot->disk.fsHeader.data(), 8, users);
    // The list is emptied first, so that the count afterwards comes from this load alone.
    context.userList.ClearUserList();
    EXPECT_EQ(LoadUserList(context, boot->disk), 0u);
    EXPECT_EQ(GetUsersFileStart(boot->disk), -1);
}

TEST_F(UserStore, DisksWithoutAUsersFileOrWithLargeSectorsAreLeftAlone)
{
    // User blocks are 512 bytes long, and a disk with 4096-byte sectors is turned down for both
    // reading and writing a slot.
    PrebootDisk large(1, false, 4096);
    std::uint8_t block[512];
    EXPECT_EQ(ReadUserSlot(context, large.disk, 0, block), kResultSectorSize);
    EXPECT_EQ(WriteUserSlot(context, large.disk, 0, block), kResultSectorSize);

    // Without a header the start is -1, meaning no directory. Further down, a valid header whose
    // users entry is unused gives 0, so callers can tell the two apart.
    boot->disk.fsHeader.clear();
    EXPECT_EQ(GetUsersFileStart(boot->disk), -1);
    std::int32_t slot = -1;
    kernel::PoolBuffer a(512, 0);
    NewUserBlock user;
    const Digest d = digestOf("n");
    user.digest = d.data();
    EXPECT_EQ(WriteNewUserBlock(context, 6, &boot->disk, a.data(), user, slot), kResultNoUsersFile);
    EXPECT_EQ(WriteUserList(context, boot->disk), kResultNoUsersFile);

    boot->disk.fsHeader.assign(disk::kZxpfsHeaderSize, 0);
    disk::InitZxpfsHeader(boot->disk.fsHeader.data());
    disk::ZxpfsEntry users = disk::ZxpfsReadEntry(boot->disk.fsHeader.data(), 8);
    users.inUse = 0;
    users.sectorsAllocated = users.sectorsUsed = users.start = 0;
    disk::ZxpfsWriteEntry(boot->disk.fsHeader.data(), 8, users);
    EXPECT_EQ(GetUsersFileStart(boot->disk), 0);

    boot->disk.fixedSectorLayout = 1;
    // The fixed layout takes precedence over the header: the file starts at sector 12 and holds 15
    // slots, although the header's entry is still empty.
    EXPECT_EQ(GetUsersFileStart(boot->disk), 12);
    EXPECT_EQ(LocateUsersFile(boot->disk).capacity, 15u);
}

TEST_F(UserStore, TheMirrorHoldsTheSameSetOfBlocks)
{
    PrebootDisk second(1, false);
    attach(second);
    const Digest d = digestOf("o");
    // A block that exists only on the mirror. Copying just the used slots would leave it there,
    // and a removed user could still log on from that disk.
    second.putSlot(5, referenceSeal(plainBlock("gone", 0, 0xF0), d.data())); // removed from the boot disk long ago
    std::int32_t slot = -1;
    ASSERT_EQ(addUser("olga", d, slot), 0u);
    ASSERT_EQ(ReloadAndMirrorUsers(context), 0u);
    // The reload picks up the admin from slot 0 together with the new user, hence two.
    EXPECT_EQ(context.userList.count(), 2u);
    EXPECT_EQ(second.slot(0), boot->slot(0));
    EXPECT_EQ(second.slot(1), boot->slot(1));
    EXPECT_FALSE(IsUserBlock(second.slot(5).data()));

    // Only the second disk fails, so the result shows that an error on the mirror alone is
    // reported.
    second.medium.failWhen(
        [](const IoRequest& r) { return r.major == IrpMajor::Write ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS; });
    EXPECT_EQ(MirrorUserList(context), kResultIoFailed);
}

TEST_F(UserStore, ChangedClearFieldsGoOutWithAFittingCheckWord)
{
    std::int32_t slot = -1;
    ASSERT_EQ(addUser("pia", digestOf("p"), slot), 0u);
    ZxpFdeUserNode* node = context.userList.FindUserBySlot(slot);
    ASSERT_NE(node, nullptr);
    // The flags lie in the clear part and can change without the user's digest, but the check word
    // covers them and no longer fits until it is computed again.
    node->block.data()[kFlags] |= kFlagLimitedUses;
    UpdateNodeCrc(*node);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(node->block.data()));
    // The node's copy and the word inside the block have to change together.
    EXPECT_EQ(node->crc, zxp::loadLe32(node->block.data() + kCheckWord));
    ASSERT_EQ(WriteUserList(context, boot->disk), 0u);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(boot->slot(static_cast<std::uint32_t>(slot)).data()));
}

// Works on the list alone, without a disk. The list owns its nodes, so a pointer it handed out is
// not to be used once that node is destroyed or the list cleared.
TEST(UserList, NodesAreUniqueByNameAndFoundEveryWay)
{
    ZxpFdeUserList list;
    Block a = plainBlock("anna", 0, 0xF0);
    Block b = plainBlock("bert", 4, 0xF0);
    ASSERT_NE(list.AddUserNode(3, a.data()), nullptr);
    // Another slot does not help: the name is already listed, so the call returns null and adds
    // nothing.
    EXPECT_EQ(list.AddUserNode(4, a.data()), nullptr);
    ZxpFdeUserNode* bert = list.AddUserNode(5, b.data());
    ASSERT_NE(bert, nullptr);
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.FindUserBySlot(5), bert);
    EXPECT_EQ(list.FindUserByName(nameOf("bert").data()), bert);
    // This lookup compares names exactly. Ignoring case, as adding and removing users do, takes
    // place outside it.
    EXPECT_EQ(list.FindUserByName(nameOf("BERT").data()), nullptr);
    EXPECT_EQ(list.FindUserByType(4), bert);
    // The identity is the field at byte 96 of the block, passed here as a pointer into the
    // original bytes.
    EXPECT_EQ(list.FindUserByIdentity(b.data() + 96), bert);
    EXPECT_EQ(list.oldestFirst().front()->slot, 3);
    list.DestroyUserNode(bert);
    EXPECT_EQ(list.FindUserBySlot(5), nullptr);
    // Destroying null does nothing, so a caller may pass on the result of a search that found no
    // node.
    list.DestroyUserNode(nullptr);
    list.ClearUserList();
    EXPECT_EQ(list.count(), 0u);
}

} // namespace
} // namespace zxp::fde
