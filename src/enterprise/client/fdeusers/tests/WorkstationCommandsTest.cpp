// Revoke, recovery strings, adoption and install data through the real dispatch and the loopback
// server double: each command's status as the server reads it, what reached the service, and
// whether the update stays open.
#include "enterprise/client/checks/tests/CheckFixture.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/protocol/ProtocolUtil.h"

namespace zxp::enterprise::testing {
namespace {

constexpr std::uint32_t kWorkstationId = 0x1234ABCD;

class WorkstationCommands : public CheckFixture
{
protected:
    void SetUp() override
    {
        CheckFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        app.identity.id = WorkstationGuid{kWorkstationId, 0x0102, 0x0304, {9, 8, 7, 6, 5, 4, 3, 2}};
        rebuild(calls());
    }

    // The checks again over these calls, with the full-disk gate and the key-file's emptying
    // answering as the test says.
    void rebuild(CheckCalls c)
    {
        c.checkUninstallConditions = [this] { return checkUninstall; };
        c.clearKeyFile = [this] { return ++cleared, clearResult; };
        checks->StopAndJoin();
        checks = std::make_unique<ServerChecks>(app, ui, std::move(c));
        checks->SetProxyManager(manager.get());
        AddFdeUserCommands(checks->Commands(), fdeCalls());
    }

    FdeUserCalls fdeCalls()
    {
        FdeUserCalls c;
        c.resetSystemData = [this] { return ++resets, resetResult; };
        c.userRecoveryGuid = [this](std::uint32_t slot, std::array<std::uint8_t, 16>& guid) {
            guidSlots.push_back(slot);
            guid.fill(0x11);
            return 0u;
        };
        c.bootLoaderVersion = [this](std::uint16_t& version) {
            version = loaderVersion;
            return loaderResult;
        };
        c.adoptWorkstation = [this](std::span<const std::uint8_t, 32> data, std::uint32_t count,
                                    std::span<const std::uint8_t> records) {
            EXPECT_EQ(records.size(), std::size_t{count} * 36);
            EXPECT_EQ(data[0], 0xAD);
            batches.push_back(count);
            firstIds.push_back(records[4]);
            return batches.size() == failBatch ? 0xC0010002u : 0u;
        };
        c.writePolicy = [this](std::u16string_view name, std::uint32_t value) {
            if (name == failWrite)
                return 0xE0000005u;
            written.emplace_back(name, value);
            return 0u;
        };
        c.clearUpdaterPostpone = [this] { ++postponeCleared; };
        return c;
    }

    // Runs the commands as one check; their status records in order.
    std::vector<zxp::testing::EsStatusRecord> run(const std::vector<std::vector<std::uint8_t>>& blocks)
    {
        server().clear();
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> updates;
        for (const auto& block : blocks) {
            const std::string id = messageId(++updateNumber);
            updates.emplace_back(id, workstationUpdate(id, block));
        }
        scriptUpdates("CLIENT_GetWksUpdates.php", 2, updates);
        EXPECT_EQ(pollWorkstation(), 0u);
        auto records = server().statusRecords();
        EXPECT_EQ(records.size(), blocks.size());
        return records;
    }
    std::uint32_t runOne(const std::vector<std::uint8_t>& block)
    {
        const auto records = run({block});
        return records.empty() ? 0xFFFFFFFF : status(records[0]);
    }

    int updateNumber = 0;
    std::uint32_t checkUninstall = 0;
    std::uint32_t clearResult = 0;
    int resets = 0;
    std::uint32_t resetResult = 0;
    std::vector<std::uint32_t> guidSlots;
    std::uint16_t loaderVersion = 0x0100;
    std::uint32_t loaderResult = 0;
    std::vector<std::uint32_t> batches;
    std::vector<std::uint8_t> firstIds;
    std::size_t failBatch = 0;
    std::u16string failWrite;
    std::vector<std::pair<std::u16string, std::uint32_t>> written;
    int postponeCleared = 0;
};

std::vector<std::uint8_t> word(std::uint32_t value)
{
    std::vector<std::uint8_t> w(4);
    storeLe32(w.data(), value);
    return w;
}

TEST_F(WorkstationCommands, RevokeFollowsItsFlagBits)
{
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
    const Case cases[] = {
        {"no action bit", 0x00, 0, kNothingToDo, 0, 1},
        {"authentication only", 0x02, 0, 0, 0, 1},
        {"key-file", 0x04, 0, 0, 1, 1},
        {"key-file and authentication", 0x06, 0, 0, 1, 1},
        {"targeted at the current key-file", 0x05, 0x5150, 0, 1, 1},
        {"targeted at another key-file", 0x05, 0x7777, kTargetedElsewhere, 0, 0},
        {"only the low byte is read", 0x104, 0, 0, 1, 1},
    };
    std::vector<std::vector<std::uint8_t>> blocks;
    int expectCleared = 0;
    for (const Case& c : cases) {
        blocks.push_back(commandBlock(17, word(c.target), c.flags));
        expectCleared += c.cleared;
    }
    const auto all = run(blocks);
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
    ui.logoffButton = kButtonRestart;
    // Key-file and system data block: the system data path alone.
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x0C)), 0u);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(ui.logoffShown, 1);
    EXPECT_EQ(reboots, 1);
    const std::string text = logged();
    EXPECT_LT(text.find("Revoke : System Data Block"), text.find("Post-process operation : 00000000"));
    EXPECT_NE(text.find("Reboot : 1"), std::string::npos);
    // Every further check is blocked until logoff or restart.
    EXPECT_EQ(checks->HandleCheckTimeout(kCheckWorkstation), kCheckBlocked);
}

TEST_F(WorkstationCommands, RevokedSystemDataFailuresAreTheAnswer)
{
    serial = 0x5150;
    // Full-disk encryption in use: nothing is touched.
    checkUninstall = kFdeAnswersInUse;
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x08)), kRefusedInUse);
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(resets, 0);

    // The service could not reset the block: the server hears so; the emptied key-file stays.
    checkUninstall = 0;
    resetResult = 0xC0010005;
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x08)), 0xC0010005u);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(ui.logoffShown, 0);
    EXPECT_NE(logged().find("Failed to revoke system data block : C0010005"), std::string::npos);

    // The key-file could not be emptied: the block is left alone.
    clearResult = 0xC00B0001;
    EXPECT_EQ(runOne(commandBlock(17, {}, 0x08)), kDialogOrRevokeFailed);
    EXPECT_EQ(resets, 1);
}

// Crockford base32 of the packet, in groups of four with the given separators.
std::string recoveryText(std::span<const std::uint8_t> packet, std::string_view separators)
{
    const char* alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string plain;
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
    if (held > 0)
        plain.push_back(alphabet[(bits << (5 - held)) & 31]);
    std::string text;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i != 0 && i % 4 == 0 && !separators.empty())
            text.push_back(separators[(i / 4) % separators.size()]);
        text.push_back(plain[i]);
    }
    return text;
}

std::vector<std::uint8_t> recoveryPacket(std::string_view userName)
{
    std::vector<std::uint8_t> packet(36);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
    storeLe32(packet.data() + 2, ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>(userName.data()),
                                                        userName.size())));
    storeLe32(packet.data() + 32, RecoveryPacketCheck(std::span<const std::uint8_t, 36>(packet.data(), 36)));
    return packet;
}

std::vector<std::uint8_t> textParams(const std::string& text)
{
    std::vector<std::uint8_t> params(text.begin(), text.end());
    params.push_back(0);
    return params;
}

// A pre-boot user list of the service: (slot word, name, companion slot) per entry.
void listUsers(CheckCalls& c, std::vector<std::tuple<std::uint32_t, std::string, std::uint8_t>> users)
{
    c.userList = [users](FdeUserListBuffer& out) {
        out.limit = static_cast<std::uint32_t>(users.size());
        out.bytes.assign(kFdeUserListHead + 1 + kFdeUserEntrySize * users.size(), 0);
        storeLe32(out.bytes.data() + 8, out.limit);
        for (std::size_t i = 0; i < users.size(); ++i) {
            std::uint8_t* entry = out.bytes.data() + kFdeUserListHead + i * kFdeUserEntrySize;
            storeLe32(entry, std::get<0>(users[i]));
            std::memcpy(entry + 4, std::get<1>(users[i]).data(), std::get<1>(users[i]).size());
            entry[52] = std::get<2>(users[i]);
        }
        return 0u;
    };
}

TEST_F(WorkstationCommands, RecoveryStringsAreCheckedAndNeverApplied)
{
    auto c = calls();
    listUsers(c, {{1, "admin", 0}, {2, "jo.smith", 5}});
    rebuild(c);
    ASSERT_EQ(checks->RefreshFDEUserList(), 0u);

    const auto packet = recoveryPacket("jo.smith");
    std::string changed = recoveryText(packet, "-");
    changed[7] = changed[7] == 'A' ? 'B' : 'A';
    const auto shortPacket = std::span(packet).first(35);
    const auto stranger = recoveryPacket("nobody");
    struct Case
    {
        const char* what;
        std::string text;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"plain", recoveryText(packet, ""), kNotSupportedHere},
        {"hyphens and spaces between groups", recoveryText(packet, "- "), kNotSupportedHere},
        {"lower case", [&] {
             std::string t = recoveryText(packet, "-");
             for (char& ch : t)
                 ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             return t;
         }(),
         kNotSupportedHere},
        {"one character changed", changed, kBadRecoveryPacket},
        {"35 bytes", recoveryText(shortPacket, "-"), kBadRecoveryPacket},
        {"longer than a packet", recoveryText(packet, "") + "ABCDEFGH", kBadRecoveryPacket},
        {"not base32 padding", "AB=CD", kBadRecoveryPacket},
        {"empty", "", kBadRecoveryPacket},
        {"a user not on this workstation", recoveryText(stranger, "-"), kUserNotListed},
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
    // Only the well-formed strings asked for the companion of jo.smith's slot.
    EXPECT_EQ(guidSlots, (std::vector<std::uint32_t>{5, 5, 5}));
    EXPECT_EQ(logged().find(recoveryText(packet, "")), std::string::npos) << "the string never reaches the log";
}

std::vector<std::uint8_t> adoption(std::uint32_t count, std::size_t records, std::uint32_t workstation = kWorkstationId)
{
    std::vector<std::uint8_t> params(kAdoptionHead + records * kAdoptionRecord);
    storeLe32(params.data() + 4, workstation);
    storeLe16(params.data() + 8, 0x0102);
    storeLe16(params.data() + 10, 0x0304);
    const std::uint8_t tail[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    std::memcpy(params.data() + 12, tail, 8);
    std::fill_n(params.begin() + 20, 32, 0xAD);
    storeLe32(params.data() + 52, count);
    for (std::size_t i = 0; i < records; ++i)
        params[kAdoptionHead + i * kAdoptionRecord + 4] = static_cast<std::uint8_t>(1 + i % 200);
    return params;
}

TEST_F(WorkstationCommands, AdoptionGoesToTheServiceInBatchesOf32)
{
    EXPECT_EQ(runOne(commandBlock(35, adoption(70, 70), 1)), 0u);
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{32, 32, 6}));
    EXPECT_EQ(firstIds, (std::vector<std::uint8_t>{1, 33, 65}));

    batches.clear();
    firstIds.clear();
    EXPECT_EQ(runOne(commandBlock(35, adoption(33, 33), 1)), 0u);
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{32, 1}));

    // A failing batch ends the adoption with its result.
    batches.clear();
    failBatch = 1;
    EXPECT_EQ(runOne(commandBlock(35, adoption(40, 40), 1)), 0xC0010002u);
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{32}));
    EXPECT_NE(logged().find("Failed adopting 0 -> 32 (32) - C0010002"), std::string::npos);
}

TEST_F(WorkstationCommands, AdoptionRefusals)
{
    auto adminSecond = adoption(3, 3);
    adminSecond[kAdoptionHead + kAdoptionRecord + 4] = 0;
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> params;
        std::uint32_t status;
    };
    loaderVersion = 95;
    EXPECT_EQ(runOne(commandBlock(35, adoption(1, 1), 1)), kLoaderTooOld);
    // From 0.96 on, 1.0 (256) included, the command itself is checked.
    loaderVersion = 256;
    const Case cases[] = {
        {"no users", adoption(0, 0), 0},
        {"one record short", adoption(3, 2), kBadLength},
        {"a record too many", adoption(2, 3), kBadLength},
        // 56 + 36 x 0x40000000 wraps to 56 in 32 bits: the length test must not pass.
        {"count wrapping 32 bits", adoption(0x40000000, 0), kBadLength},
        {"shorter than the head", std::vector<std::uint8_t>(40), kBadLength},
        {"another workstation", adoption(1, 1, kWorkstationId + 1), kAdoptionForAnother},
        {"the administrator among them", adminSecond, kRefusedInUse},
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

    loaderResult = 0xC00B001F;
    EXPECT_EQ(runOne(commandBlock(35, adoption(1, 1), 1)), 0xC00B001Fu);
    EXPECT_TRUE(batches.empty());
}

std::vector<std::uint8_t> installData(std::uint8_t enable, std::size_t size = kInstallDataSize)
{
    std::vector<std::uint8_t> params(size);
    params[8] = enable;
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
    EXPECT_EQ(runOne(commandBlock(36, installData(1, 30))), kBadLength);
    EXPECT_TRUE(written.empty());

    using Values = std::vector<std::pair<std::u16string, std::uint32_t>>;
    EXPECT_EQ(runOne(commandBlock(36, installData(1))), 0u);
    EXPECT_EQ(written, (Values{{u"AllowUpdater", 1},
                               {u"UpdaterMaxInstallVersion", 0x00090002},
                               {u"UpdaterMaxInstallBugFix", 3},
                               {u"UpdaterMaxInstallBuild", 1234},
                               {u"MaxPostpone_Mins", 90},
                               {u"UpdaterPeriod_Mins", 60}}));
    EXPECT_EQ(postponeCleared, 1);
    EXPECT_NE(logged().find("Maximum Version: 9.2.3.1234"), std::string::npos);

    // A failing write leaves what was written before it and the user's postponement.
    written.clear();
    failWrite = u"UpdaterMaxInstallBuild";
    EXPECT_EQ(runOne(commandBlock(36, installData(1))), 0xE0000005u);
    EXPECT_EQ(written.size(), 3u);
    EXPECT_EQ(postponeCleared, 1);

    // Any value but 1 disables the updater.
    written.clear();
    EXPECT_EQ(runOne(commandBlock(36, installData(2))), 0u);
    EXPECT_EQ(written, (Values{{u"AllowUpdater", 0}}));
    failWrite = u"AllowUpdater";
    EXPECT_EQ(runOne(commandBlock(36, installData(0))), 0xE0000005u);
}

} // namespace
} // namespace zxp::enterprise::testing
