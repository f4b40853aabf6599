// Revoke, recovery strings, adoption and install data through the real dispatch and the loopback
// server double: each command's status as the server reads it, what reached the service, and
// whether the update stays open.
#include "enterprise/client/fdeusers/tests/FdeUsersFixture.h"

namespace zxp::enterprise::testing {
namespace {

class WorkstationCommands : public FdeUsersFixture
{};

TEST_F(WorkstationCommands, RevokeFollowsItsFlagBits)
{
    // The serial of the key-file in use; a targeted revoke is compared with it, and 0 stands for
    // no key-file in use, as the end of this test shows.
    serial = 0x5150;
    struct Case
    {
        const char* what;
        std::uint32_t flags;
        std::uint32_t target;
        std::uint32_t status;
        int cleared;
        std::uint32_t replyStatus; // 0: the update stays open
    };
    // Bit 0x04 empties the key-file, 0x02 alone succeeds without touching it, and 0x01 makes the
    // target count: 0x05 with 0x5150 matches the serial and clears, with 0x7777 it is refused and
    // the update stays open. 0x104 must act like 0x04.
    const Case cases[] = {
        {"no action bit", 0x00, 0, kFdeNothingToDo, 0, 1},
        {"authentication only", 0x02, 0, 0, 0, 1},
        {"key-file", 0x04, 0, 0, 1, 1},
        {"key-file and authentication", 0x06, 0, 0, 1, 1},
        {"targeted at the current key-file", 0x05, 0x5150, 0, 1, 1},
        {"targeted at another key-file", 0x05, 0x7777, kFdeOtherUserTargeted, 0, 0},
        {"only the low byte is read", 0x104, 0, 0, 1, 1},
    };
    std::vector<std::vector<std::uint8_t>> blocks;
    int expectCleared = 0;
    for (const Case& c : cases) {
        blocks.push_back(commandBlock(17, word(c.target), c.flags));
        // The blocks share one run and one counter, so only the sum can be checked: four of the
        // seven cases clear, giving 4.
        expectCleared += c.cleared;
    }
    const auto all = run(blocks);
    // An assertion, not an expectation, because the loop below pairs records with cases by index.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(category(all[i]), 4u);
        EXPECT_EQ(status(all[i]), cases[i].status);
        EXPECT_EQ(all[i].replyStatus, cases[i].replyStatus);
    }
    EXPECT_EQ(cleared, expectCleared);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(ui.logoffShown, 0);

    // Without a key-file in use nothing is revoked and the update comes again.
    serial = 0;
    // The counter still holds the 4 from the table, so it is zeroed before the next expectation of
    // 0.
    cleared = 0;
    const auto records = run({commandBlock(17, {}, 0x0C)});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(status(records[0]), kPostponed);
    EXPECT_EQ(records[0].replyStatus, 0u);
    EXPECT_EQ(cleared, 0);
}

TEST_F(WorkstationCommands, RevokedSystemDataOffersTheRestartAfterTheAnswer)
{
    serial = 0x5150;
    // An answer of 0 to the uninstall check lets the reset go ahead; kFdeInUseAnswer in the next
    // test stops it.
    checkUninstall = 0;
    ui.logoffButton = kButtonRestart;
    // Key-file and system data block: the system data path alone.
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x0C)), 0u);
    // Flags 0x0C carry both the key-file bit and the system data bit, yet the key-file is emptied
    // once, not twice: the system data path does that work itself.
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(ui.logoffShown, 1);
    EXPECT_EQ(reboots, 1);
    const std::string text = logged();
    // Comparing positions in the log proves the order: the revoke is logged before the
    // post-processing that leads to the restart.
    EXPECT_LT(text.find("Revoke : System Data Block"), text.find("Post-process operation : 00000000"));
    EXPECT_NE(text.find("Reboot : 1"), std::string::npos);
    // The service was told which command asks for the reset, and the name withdrawn after it.
    EXPECT_EQ(namedCommands, (std::vector<std::string>{messageId(updateNumber), ""}));
    // Every further check is blocked until logoff or restart.
    EXPECT_EQ(checks->HandleCheckTimeout(kCheckWorkstation), kCheckBlocked);
}

TEST_F(WorkstationCommands, RevokedSystemDataFailuresAreTheAnswer)
{
    serial = 0x5150;
    // Full-disk encryption in use: nothing is touched.
    checkUninstall = kFdeInUseAnswer;
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x08)), kFdeRefused);
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(resets, 0);

    // The service could not reset the block: the server hears so; the emptied key-file stays.
    checkUninstall = 0;
    resetResult = 0xC0010005;
    // The service's own result is passed on unchanged as the command's status, and no restart is
    // offered because nothing was reset.
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x08)), 0xC0010005u);
    // Flag 0x08 alone also empties the key-file, and does so before the block is reset, which is
    // why the count is 1 even though the reset failed.
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(ui.logoffShown, 0);
    EXPECT_NE(logged().find("Failed to revoke system data block : C0010005"), std::string::npos);

    // The key-file could not be emptied: the block is left alone.
    clearResult = 0xC00B0001;
    // Unlike a failed reset, a failed emptying is not reported with its raw result but as
    // kFdeDialogFailed.
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x08)), kFdeDialogFailed);
    // Still 1 from the step before: the counter is not zeroed in between, so an unchanged value
    // means no second reset was tried.
    EXPECT_EQ(resets, 1);
}

// Crockford base32 of the packet, in groups of four with the given separators.
std::string recoveryText(std::span<const std::uint8_t> packet, std::string_view separators)
{
    const char* alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string plain;
    // At most 4 bits are left over before a byte is added, so 12 at most are in use; older bits
    // shift out of the top of the unsigned value harmlessly.
    std::uint32_t bits = 0;
    int held = 0;
    for (const std::uint8_t b : packet) {
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 5) {
            plain.push_back(alphabet[(bits >> (held - 5)) & 31]);
            held -= 5;
        }
    }
    // The leftover bits are padded with zeros on the right. 36 bytes are 288 bits: 57 full
    // characters and 3 bits over, so 58 characters; 35 bytes are 280 bits and come out even at 56.
    if (held > 0)
        plain.push_back(alphabet[(bits << (5 - held)) & 31]);
    std::string text;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Separators take turns by group number, starting from the second: with "- " the break
        // before character 4 is a space and the one before character 8 a hyphen.
        if (i != 0 && i % 4 == 0 && !separators.empty())
            text.push_back(separators[(i / 4) % separators.size()]);
        text.push_back(plain[i]);
    }
    return text;
}

std::vector<std::uint8_t> recoveryPacket(std::string_view userName)
{
    // The filler only makes the bytes differ from one another; the value wraps at 256, so byte 29
    // is 251 and byte 30 is 2.
    std::vector<std::uint8_t> packet(36);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
    // Bytes 2 to 5 hold the CRC-32 of the user name, the only thing in the packet that says whose
    // it is.
    storeLe32(packet.data() + 2,
              ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>(userName.data()), userName.size())));
    // Computed last, over a packet that already holds the name's CRC; storing that CRC afterwards
    // would change what the check was computed from.
    storeLe32(packet.data() + 32, RecoveryPacketCheck(std::span<const std::uint8_t, 36>(packet.data(), 36)));
    return packet;
}

std::vector<std::uint8_t> textParams(const std::string& text)
{
    std::vector<std::uint8_t> params(text.begin(), text.end());
    // The command carries its text with a closing zero, so the empty string still sends one byte
    // of parameters.
    params.push_back(0);
    return params;
}

TEST_F(WorkstationCommands, RecoveryStringsAreCheckedAndNeverApplied)
{
    const auto packet = recoveryPacket("Jo.Smith");
    std::string changed = recoveryText(packet, "-");
    // Index 7 is the third character of the second group, past the hyphen at 4, and its bits lie
    // in the name's CRC. The expected status is a bad packet and not an unlisted user, so the
    // check has to come before the user lookup.
    changed[7] = changed[7] == 'A' ? 'B' : 'A';
    // Cuts off the last byte of the check value, leaving the rest of the packet as it was.
    const auto shortPacket = std::span(packet).first(35);
    const auto stranger = recoveryPacket("nobody");
    struct Case
    {
        const char* what;
        std::string text;
        std::uint32_t status;
    };
    // A good string ends in kNotSupportedHere: it was decoded, checked and matched to a user, but
    // not applied. The over-long case has 58 + 8 = 66 characters, which decode to 41 bytes instead
    // of 36.
    const Case cases[] = {
        {"plain", recoveryText(packet, ""), kNotSupportedHere},
        {"hyphens and spaces between groups", recoveryText(packet, "- "), kNotSupportedHere},
        {"lower case",
         [&] {
             std::string t = recoveryText(packet, "-");
             // The cast to unsigned char is needed because std::tolower is undefined for negative
             // values other than EOF.
             for (char& ch : t)
                 ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             return t;
         }(),
         kNotSupportedHere},
        {"one character changed", changed, kFdeBadRecoveryPacket},
        {"35 bytes", recoveryText(shortPacket, "-"), kFdeBadRecoveryPacket},
        {"longer than a packet", recoveryText(packet, "") + "ABCDEFGH", kFdeBadRecoveryPacket},
        {"not base32 padding", "AB=CD", kFdeBadRecoveryPacket},
        {"empty", "", kFdeBadRecoveryPacket},
        {"a user not on this workstation", recoveryText(stranger, "-"), kFdeUserNotListed},
    };
    std::vector<std::vector<std::uint8_t>> blocks;
    for (const Case& k : cases)
        blocks.push_back(commandBlock(22, textParams(k.text)));
    const auto records = run(blocks);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(category(records[i]), 5u);
        EXPECT_EQ(status(records[i]), cases[i].status);
    }
    // Only the well-formed strings asked for the companion of Jo.Smith's slot.
    EXPECT_EQ(guidSlots, (std::vector<std::uint32_t>{5, 5, 5}));
    EXPECT_EQ(logged().find(recoveryText(packet, "")), std::string::npos) << "the string never reaches the log";
}

TEST_F(WorkstationCommands, TwoUsersWhoseNamesShareACrcAreNeitherFound)
{
    // Two names with one CRC-32 (0x1604D276): the string cannot say whose it is.
    users.push_back({4, "userecylwtxz", 0, 7, 3});
    users.push_back({5, "userepdnndzu", 0, 8, 4});
    rebuild();
    // Checks the premise itself: if the two names did not collide, the refusal below would prove
    // nothing.
    ASSERT_EQ(ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>("userecylwtxz"), 12)),
              ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>("userepdnndzu"), 12)));
    const auto records = run({commandBlock(22, textParams(recoveryText(recoveryPacket("userepdnndzu"), "-"))),
                              commandBlock(22, textParams(recoveryText(recoveryPacket("Jo.Smith"), "-")))});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(status(records[0]), kFdeUserNotListed);
    EXPECT_EQ(status(records[1]), kNotSupportedHere) << "a name of its own is still found";
    // Slot 5 belongs to Jo.Smith; the ambiguous string was turned down before any companion was
    // asked for.
    EXPECT_EQ(guidSlots, (std::vector<std::uint32_t>{5}));
    EXPECT_NE(logged().find("Collision in user name CRC32 : 2"), std::string::npos) << logged();
}

std::vector<std::uint8_t> adoption(std::uint32_t count, std::size_t records, std::uint32_t workstation = kWorkstationId)
{
    // The count and the number of records really appended are separate arguments, so that a test
    // can make them disagree. The head is 56 bytes with the count in its last four, and each
    // record is 36 bytes.
    std::vector<std::uint8_t> params(kAdoptionHead + records * kAdoptionRecord);
    storeLe32(params.data() + 4, workstation);
    storeLe16(params.data() + 8, 0x0102);
    storeLe16(params.data() + 10, 0x0304);
    const std::uint8_t tail[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    std::memcpy(params.data() + 12, tail, 8);
    std::fill_n(params.begin() + 20, 32, 0xAD);
    storeLe32(params.data() + 52, count);
    // The byte at offset 4 of a record runs from 1 to 200 and is never 0, the value that marks the
    // administrator. Record 32 gets 33 and record 64 gets 65, which is how the batch starts are
    // recognised.
    for (std::size_t i = 0; i < records; ++i)
        params[kAdoptionHead + i * kAdoptionRecord + 4] = static_cast<std::uint8_t>(1 + i % 200);
    return params;
}

TEST_F(WorkstationCommands, AdoptionGoesToTheServiceInBatchesOf32)
{
    EXPECT_EQ(runOne(commandBlock(35, adoption(70, 70), 1)), 0u);
    // 70 users split into 32 + 32 + 6, and the first ids 1, 33 and 65 show that no record is
    // skipped or sent twice at a batch border.
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{32, 32, 6}));
    EXPECT_EQ(firstIds, (std::vector<std::uint8_t>{1, 33, 65}));

    batches.clear();
    firstIds.clear();
    EXPECT_EQ(runOne(commandBlock(35, adoption(33, 33), 1)), 0u);
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{32, 1}));

    // A failing batch ends the adoption with its result.
    batches.clear();
    // 40 users would need batches of 32 and 8; the first one fails, so the second must not be
    // sent.
    failBatch = 1;
    EXPECT_EQ(runOne(commandBlock(35, adoption(40, 40), 1)), 0xC0010002u);
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{32}));
    EXPECT_NE(logged().find("Failed adopting 0 -> 32 (32) - C0010002"), std::string::npos);
}

TEST_F(WorkstationCommands, AdoptionRefusals)
{
    auto adminSecond = adoption(3, 3);
    // Only the second of three records is the administrator's, yet the whole command is refused
    // and the first user is not adopted either.
    adminSecond[kAdoptionHead + kAdoptionRecord + 4] = 0;
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> params;
        std::uint32_t status;
    };
    // Without bit 0 of the command flags the command is refused before anything else is looked at.
    EXPECT_EQ(runOne(commandBlock(35, adoption(1, 1), 0x02)), kFdeNeedsFlagOrVersion);
    EXPECT_EQ(runOne(commandBlock(35, adoption(1, 1), 0)), kFdeNeedsFlagOrVersion);
    // The command's own opening log line is missing, so the refusal came before its handler ran.
    EXPECT_EQ(logged().find("_Command_AdoptWorkstationEx Called"), std::string::npos);
    // Versions are major * 256 + minor: 95 is 0.95, just below the 0.96 that is required.
    loaderVersion = 95;
    EXPECT_EQ(runOne(commandBlock(35, adoption(1, 1), 1)), kFdeLoaderTooOld);
    // From 0.96 on, 1.0 (256) included, the command itself is checked.
    loaderVersion = 256;
    // An empty list is a success that sends no batch. The 40-byte case ends before the count at
    // offset 52, so the length must be tested before the count is read.
    const Case cases[] = {
        {"no users", adoption(0, 0), 0},
        {"one record short", adoption(3, 2), kBadLength},
        {"a record too many", adoption(2, 3), kBadLength},
        // 56 + 36 x 0x40000000 wraps to 56 in 32 bits: the length test must not pass.
        {"count wrapping 32 bits", adoption(0x40000000, 0), kBadLength},
        {"shorter than the head", std::vector<std::uint8_t>(40), kBadLength},
        {"another workstation", adoption(1, 1, kWorkstationId + 1), kFdeOtherWorkstation},
        {"the administrator among them", adminSecond, kFdeRefused},
    };
    std::vector<std::vector<std::uint8_t>> blocks;
    for (const Case& c : cases)
        blocks.push_back(commandBlock(35, c.params, 1));
    const auto records = run(blocks);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(status(records[i]), cases[i].status);
    }
    EXPECT_TRUE(batches.empty()) << "nobody was adopted";

    // The loader version is still 256 and would pass; the failed query alone decides, and its
    // result becomes the status.
    loaderResult = 0xC00B001F;
    EXPECT_EQ(runOne(commandBlock(35, adoption(1, 1), 1)), 0xC00B001Fu);
    EXPECT_TRUE(batches.empty());
}

std::vector<std::uint8_t> installData(std::uint8_t enable, std::size_t size = kInstallDataSize)
{
    std::vector<std::uint8_t> params(size);
    params[8] = enable;
    // The five values lie unaligned at offsets 9 to 28, so a full block is 29 bytes. A shorter one
    // skips them, as the writes would run past the vector.
    if (size >= kInstallDataSize) {
        storeLe32(params.data() + 9, 0x00090002);
        storeLe32(params.data() + 13, 3);
        storeLe32(params.data() + 17, 1234);
        storeLe32(params.data() + 21, 90);
        storeLe32(params.data() + 25, 60);
    }
    return params;
}

TEST_F(WorkstationCommands, InstallDataSetsTheUpdaterPolicy)
{
    EXPECT_EQ(runOne(commandBlock(36, installData(1, 28))), kBadLength);
    // The 30-byte block has all its values filled in, so only its length can be the reason for the
    // refusal: longer is as wrong as shorter.
    EXPECT_EQ(runOne(commandBlock(36, installData(1, 30))), kBadLength);
    EXPECT_TRUE(written.empty());

    using Values = std::vector<std::pair<std::u16string, std::uint32_t>>;
    EXPECT_EQ(runOne(commandBlock(36, installData(1))), 0u);
    // The order counts as well as the values: the failing write below relies on
    // UpdaterMaxInstallBuild being the fourth.
    EXPECT_EQ(written, (Values{{u"AllowUpdater", 1},
                               {u"UpdaterMaxInstallVersion", 0x00090002},
                               {u"UpdaterMaxInstallBugFix", 3},
                               {u"UpdaterMaxInstallBuild", 1234},
                               {u"MaxPostpone_Mins", 90},
                               {u"UpdaterPeriod_Mins", 60}}));
    EXPECT_EQ(postponeCleared, 1);
    // The version word 0x00090002 splits into 9 and 2, followed by bug fix 3 and build 1234.
    EXPECT_NE(logged().find("Maximum Version: 9.2.3.1234"), std::string::npos);

    // A failing write leaves what was written before it and the user's postponement.
    written.clear();
    failWrite = u"UpdaterMaxInstallBuild";
    EXPECT_EQ(runOne(commandBlock(36, installData(1))), 0xE0000005u);
    EXPECT_EQ(written.size(), 3u);
    // Still 1 from the first run, so the postponement is cleared only once the writes have
    // succeeded.
    EXPECT_EQ(postponeCleared, 1);

    // Any value but 1 disables the updater.
    written.clear();
    EXPECT_EQ(runOne(commandBlock(36, installData(2))), 0u);
    // Disabling writes this one value and leaves the version limits and periods alone.
    EXPECT_EQ(written, (Values{{u"AllowUpdater", 0}}));
    failWrite = u"AllowUpdater";
    EXPECT_EQ(runOne(commandBlock(36, installData(0))), 0xE0000005u);
}

} // namespace
} // namespace zxp::enterprise::testing
