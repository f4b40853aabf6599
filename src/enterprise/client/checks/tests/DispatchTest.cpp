// Workstation updates through the real proxy manager and the loopback server double: each command
// is answered with the category, status and reply the server expects, and updates that must stay
// open come again.
#include "enterprise/client/checks/tests/CheckFixture.h"

namespace zxp::enterprise::testing {
namespace {

class CheckDispatch : public CheckFixture
{};

// Builds a four-byte parameter area, low byte first: word(0x10) gives 10 00 00 00.
std::vector<std::uint8_t> word(std::uint32_t value)
{
    std::vector<std::uint8_t> w(4);
    storeLe32(w.data(), value);
    return w;
}

// Copies the characters only and adds no terminating zero, so text("four") is exactly four bytes.
// The pop-up test for unterminated text depends on this.
std::vector<std::uint8_t> text(std::string_view t)
{
    return {t.begin(), t.end()};
}

TEST_F(CheckDispatch, EachCommandIsAnsweredAsTheServerExpects)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> block;
        std::uint32_t updateType;
        std::uint32_t category;
        std::uint32_t command;
        std::uint32_t status;
    };
    // Row order matters: row i goes out as messageId(i + 1) and is compared with record i, and the
    // checks after the loop read the ping from records[0] and the system information from
    // records[1]. New rows belong at the end. The type 20 row carries command 10 in its block but
    // expects command 0 in the reply. The two rows for command 35 differ only in version:
    // 0x00010001 is refused as too old, the default gets as far as the command's own entry.
    const Case cases[] = {
        {"ping", commandBlock(10), 21, 4, 10, 0},
        {"system information, flags ignored", commandBlock(9, word(0), 7), 21, 4, 9, 0},
        {"message pop-up", commandBlock(16, text("Hello <b>there</b>")), 21, 1, 16, 0},
        {"resume, new disks", commandBlock(32, word(0x10)), 21, 5, 32, 0},
        {"not a command", commandBlock(20), 21, 4, 20, kNotEsCommand},
        {"above the table", commandBlock(41), 21, 4, 41, kNotEsCommand},
        {"not an enterprise command", commandBlock(10), 20, 4, 0, kNotEsCommand},
        {"modify user at 1.1", commandBlock(23, {}, 0, 0x00010001), 21, 4, 23, kVersionTooOld},
        {"adopt at 1.1", commandBlock(35, {}, 1, 0x00010001), 21, 4, 35, kVersionTooOld},
        {"adopt at 1.2 reaches its entry", commandBlock(35, {}, 1), 21, 4, 35, kNotSupportedHere},
        {"set user password", commandBlock(8), 21, 5, 8, 0xC00B0038},
        {"metadata without full-disk", commandBlock(11), 21, 5, 11, 0xC001001D},
    };
    int n = 0;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> updates;
    for (const Case& c : cases) {
        const std::string id = messageId(++n);
        updates.emplace_back(id, workstationUpdate(id, c.block, c.updateType));
    }
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, updates);
    // One poll works through all twelve updates and still returns 0: a refused command shows in
    // its own status record, not as a failure of the check.
    ASSERT_EQ(pollWorkstation(), 0u);

    const auto records = server().statusRecords();
    // Stops the test on a mismatch, because the loop below uses the record index to read cases.
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(records[i].ok()) << records[i].problem;
        EXPECT_EQ(records[i].messageId, messageId(static_cast<int>(i + 1)));
        EXPECT_EQ(category(records[i]), cases[i].category);
        EXPECT_EQ(command(records[i]), cases[i].command);
        EXPECT_EQ(status(records[i]), cases[i].status);
        EXPECT_EQ(records[i].replyStatus, 1u);
    }
    // The ping's record: 4096 bytes, the time at 20, "done" (bit 3) set and no length bit.
    const auto ping = data(records[0]);
    // Must hold before the fixed offsets below are read; the time alone covers bytes 20 to 27.
    ASSERT_EQ(ping.size(), 4096u);
    EXPECT_EQ(loadLe64(ping.data() + 20), fileTime);
    // Comparing the whole word with 0x08 (1 << 3) also proves that bit 4, the length bit 0x10 of
    // longer replies, is clear.
    EXPECT_EQ(loadLe32(ping.data() + 16), 0x08u);
    // The full report whatever the server asked for; every other handler without a reply sends
    // the plain report.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], std::make_pair(4095u, 64u));
    EXPECT_EQ(std::string(data(records[1]).begin(), data(records[1]).end()), "{\"SystemInformation\":{}}");
    EXPECT_EQ(reports[1], std::make_pair(4095u, 0u));
    // The server's text as it came, for a plain-text box.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], u"Hello <b>there</b>");
    // The whole list is compared, so a second resume caused by any other row would fail here too.
    EXPECT_EQ(resumed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0xFFFFFFFF, 3}}));
    // Refused commands are marked complete as well, so the count equals the number of rows, not
    // the number of successes.
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), std::size(cases));
}

TEST_F(CheckDispatch, TamperedLengthsAreRefusedBeforeAnythingIsRead)
{
    // The region claims more than arrived; the parameter area runs past the block; the pop-up's
    // text has no terminator inside its area.
    auto longRegion = workstationUpdate(messageId(1), commandBlock(10));
    // Changed in the finished update, outside the command block. The value is close to the 32-bit
    // limit: adding 16 to it in 32 bits wraps to 0, so a check that adds before comparing could
    // let it through.
    storeLe32(longRegion.data() + 12, 0xFFFFFFF0);
    auto block = commandBlock(16, text("abc"));
    // Changed in the block before workstationUpdate wraps it. 0x7FFFFFFF is the largest positive
    // signed 32-bit value, so a test for negative lengths would not catch it.
    storeLe32(block.data() + kBlockParamLength, 0x7FFFFFFF);
    const auto longParams = workstationUpdate(messageId(2), block);
    auto unterminated = commandBlock(16, text("four"));
    // Added once commandBlock has returned, so the length it wrote does not count these three
    // bytes.
    unterminated.insert(unterminated.end(), {'X', 'Y', 'Z'}); // after the area: never shown
    const auto popup = workstationUpdate(messageId(3), unterminated);
    scriptUpdates("CLIENT_GetWksUpdates.php", 2,
                  {{messageId(1), longRegion}, {messageId(2), longParams}, {messageId(3), popup}});
    ASSERT_EQ(pollWorkstation(), 0u);
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(status(records[0]), kBadLength);
    EXPECT_EQ(status(records[1]), kBadLength);
    EXPECT_EQ(status(records[2]), 0u);
    // One message from two pop-up commands: the one with the false parameter length showed
    // nothing.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], u"four");
}

TEST_F(CheckDispatch, TheHandlerRunsWithItsCommandNamedToTheService)
{
    std::vector<std::string> named;
    auto c = calls();
    // The id arrives as a view, so it is stored as a string of its own; the comma expression then
    // returns 0 for success.
    c.setCommandMessageId = [&named](std::string_view id) { return named.emplace_back(id), 0u; };
    // The calls are handed over at construction, so the object is replaced, and the new one needs
    // the proxy manager and the handler for command 52 set on it before the poll.
    checks = std::make_unique<ServerChecks>(app, ui, c);
    checks->SetProxyManager(manager.get());
    std::string during;
    checks->Commands().Set(52, 4, [&named, &during](CommandCall&) {
        // Takes the latest id named while the handler is still running. The empty check avoids
        // back() on an empty vector and lets the comparison below fail instead.
        during = named.empty() ? "" : named.back();
        return 0u;
    });
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(3), workstationUpdate(messageId(3), commandBlock(52))}});
    ASSERT_EQ(pollWorkstation(), 0u);
    EXPECT_EQ(during, messageId(3));
    // The exact list fixes number and order of the calls: the id once, then an empty string that
    // clears it.
    EXPECT_EQ(named, (std::vector<std::string>{messageId(3), ""})) << "and no longer once it is done";
}

TEST_F(CheckDispatch, IgnoredAndPostponedUpdatesStayOpen)
{
    int postponedRuns = 0;
    checks->Commands().Set(50, 4, [](CommandCall&) { return kDeliberatelyIgnored; });
    checks->Commands().Set(51, 5, [&postponedRuns](CommandCall& call) {
        ++postponedRuns;
        // Larger than the 4096 bytes of the ping's record, so the size check below shows that a
        // long reply arrives uncut.
        call.reply.assign(5000, 0);
        return kPostponed;
    });
    scriptUpdates("CLIENT_GetWksUpdates.php", 2,
                  {{messageId(1), workstationUpdate(messageId(1), commandBlock(50))},
                   {messageId(2), workstationUpdate(messageId(2), commandBlock(51))}});
    ASSERT_EQ(pollWorkstation(), 0u);
    auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u) << "an ignored update gets no reply";
    EXPECT_EQ(records[0].messageId, messageId(2));
    // A finished command is reported with 1 here; 0 goes with an update that stays open.
    EXPECT_EQ(records[0].replyStatus, 0u);
    EXPECT_EQ(status(records[0]), kPostponed);
    const auto reply = data(records[0]);
    ASSERT_EQ(reply.size(), 5000u);
    EXPECT_EQ(loadLe32(reply.data() + 16), 0x10u) << "length bit, never the done bit";
    // 5000 - 32 = 4968: the field counts the bytes that follow the first 32, not the whole reply.
    EXPECT_EQ(loadLe32(reply.data() + 28), 5000u - 32);
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 0u);

    // Both come again with the next check.
    ASSERT_EQ(pollWorkstation(), 0u);
    // Nothing was scripted anew, so the second run comes from the same update, still open because
    // it was never marked complete.
    EXPECT_EQ(postponedRuns, 2);
}

TEST_F(CheckDispatch, RegistryCommandWritesTheUsersValuesAndHandsMachineValuesToTheService)
{
    // One file holds both a user key and a machine key, so a single command has to split them by
    // root. The dword is hexadecimal: 1bb is 443.
    const std::string registry = "Windows Registry Editor Version 5.00\r\n"
                                 "[HKEY_CURRENT_USER\\Software\\Zentrox\\Client\\Test]\r\n"
                                 "\"Colour\"=\"blue\"\r\n"
                                 "[HKEY_LOCAL_MACHINE\\Software\\Zentrox\\Client\\CentralCtrl]\r\n"
                                 "\"Port\"=dword:000001bb\r\n";
    scriptUpdates("CLIENT_GetWksUpdates.php", 2,
                  {{messageId(7), workstationUpdate(messageId(7), commandBlock(38, text(registry)))}});
    ASSERT_EQ(pollWorkstation(), 0u);
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(category(records[0]), 4u);
    EXPECT_EQ(status(records[0]), 0u);
    // The machine part is seen here only as the message id passed on, once for the command; the
    // user part is read back from the registry below.
    EXPECT_EQ(machineRegistry, std::vector<std::string>{messageId(7)});
    platform::RegistryKey user;
    ASSERT_EQ(user.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Test"), win::ERROR_SUCCESS);
    // A missing value turns into empty text and fails the comparison, instead of an empty optional
    // being read.
    EXPECT_EQ(user.readString(u"Colour").value_or(u""), u"blue");
}

} // namespace
} // namespace zxp::enterprise::testing
