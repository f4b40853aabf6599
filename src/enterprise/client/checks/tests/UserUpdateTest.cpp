// User updates: opened with the key-file's key pair, checked against their message id, handed to
// the key-file commands, and always answered with the system report.
#include "enterprise/client/checks/tests/CheckFixture.h"

#include <openssl/rsa.h>

namespace zxp::enterprise::testing {
namespace {

// Sends encrypted user updates through pollUser and compares what reached the key-file callbacks
// with the status record the server double got. Each test scripts an update closed for the
// fixture's userKey, which the unwrap callback opens again; a failing callback or another serial
// stands for a missing or unsuitable key-file. An update that is finished is marked complete,
// while a postponed one stays open. Polls within one test share the server, the serial and the
// captured results, so these are cleared or set before the next poll depends on them.
class CheckUserUpdates : public CheckFixture
{
protected:
    void SetUp() override
    {
        CheckFixture::SetUp();
        // A skip or fatal failure in the base method only returns from that method, so it has to
        // be looked for here before going on with a half-built fixture.
        if (IsSkipped() || HasFatalFailure())
            return;
        // 1024 bits give 1024 / 8 = 128-byte blocks, the fixed size unwrapKeyBlock takes.
        userKey = EVP_RSA_gen(1024);
        ASSERT_NE(userKey, nullptr);
        // A serial other than 0 means a key-file is present; the same number is expected in the
        // change notice after an installation.
        serial = 0x1234;
    }
    void TearDown() override
    {
        EVP_PKEY_free(userKey);
        CheckFixture::TearDown();
    }
    // The id is the one sealed inside the region. The item's id is given separately to
    // scriptUpdates, so a test can make the two disagree.
    std::vector<std::uint8_t> keyFileUpdate(const std::string& id, const std::vector<std::uint8_t>& image)
    {
        return zxp::testing::EsKeyFileUpdate(userKey, id, 0, image);
    }
};

TEST_F(CheckUserUpdates, KeyFileUpdateInstallsTheNewContents)
{
    const std::vector<std::uint8_t> image(3000, 0xA5);
    auto payload = keyFileUpdate(messageId(1), image);
    ASSERT_FALSE(payload.empty());
    // The id inside the region differs from the item's only in letter case (counter mode: flipping
    // a ciphertext bit flips the same plaintext bit).
    const std::string id = messageId(1);
    // The encrypted id starts at byte 153. Flipping 0x20 turns 'A' (0x41) into 'a' (0x61); other
    // characters are left alone, since '1' (0x31) would become 0x11 and the id would no longer
    // match.
    for (std::size_t i = 0; i < id.size(); ++i)
        if (std::isupper(static_cast<unsigned char>(id[i])))
            payload[153 + i] ^= 0x20;
    scriptUpdates("CLIENT_GetUpdates.php", 2, {{messageId(1), payload}});
    ASSERT_EQ(pollUser(), 0u);
    // The contents must arrive whole and decrypted, all 3000 bytes.
    EXPECT_EQ(poked, image);
    EXPECT_EQ(ui.keyFileShown, 1);
    EXPECT_EQ(changedNotices, std::vector<std::uint32_t>{0x1234});
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(category(records[0]), 3u);
    EXPECT_EQ(command(records[0]), 19u);
    EXPECT_EQ(status(records[0]), 0u);
    EXPECT_EQ(std::string(data(records[0]).begin(), data(records[0]).end()), "{\"SystemInformation\":{}}");
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 1u);
}

TEST_F(CheckUserUpdates, DeclineAtLoginAndTheUnopenableAreHandledSafely)
{
    const std::vector<std::uint8_t> image(1500, 0x5A);
    // Declined: postponed, open, nothing installed.
    ui.keyFileButton = kButtonPostpone;
    scriptUpdates("CLIENT_GetUpdates.php", 2, {{messageId(1), keyFileUpdate(messageId(1), image)}});
    ASSERT_EQ(pollUser(), 0u);
    EXPECT_TRUE(poked.empty());
    auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(status(records[0]), kPostponed);
    // A reply status of 0 keeps the update open, so it is not marked complete and can be fetched
    // again.
    EXPECT_EQ(records[0].replyStatus, 0u);
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 0u);

    // The same update fetched by a check a key-file login started: installed without asking.
    server().clear();
    scriptUpdates("CLIENT_GetUpdates.php", 2, {{messageId(1), keyFileUpdate(messageId(1), image)}});
    // The button is still set to postpone and the dialog count stays at 1 from the poll before, so
    // the installation can only have come about without asking.
    ASSERT_EQ(pollUser(kCheckUser | kCheckLogin), 0u);
    EXPECT_EQ(ui.keyFileShown, 1);
    EXPECT_EQ(poked, image);

    // A region whose id is another update's.
    server().clear();
    poked.clear();
    scriptUpdates("CLIENT_GetUpdates.php", 2, {{messageId(2), keyFileUpdate(messageId(3), image)}});
    ASSERT_EQ(pollUser(), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(category(records[0]), 6u);
    EXPECT_EQ(status(records[0]), kForeignMessageId);
    EXPECT_TRUE(poked.empty());

    // A key-file data block whose key block the key-file cannot open: nothing applied.
    server().clear();
    auto broken = keyFileUpdate(messageId(4), image);
    scriptUpdates("CLIENT_GetUpdates.php", 2, {{messageId(4), broken}});
    int unwraps = 0;
    auto calls = this->calls();
    // Two key blocks are opened in turn: the update's own, then the one inside the key-file data.
    // Only the first succeeds, so the command is reached and its data is what fails.
    calls.unwrapKeyBlock = [&](std::uint32_t, std::span<std::uint8_t, 128> block) {
        return ++unwraps == 1 ? unwrap(block) : 0xC01C0002u;
    };
    checks = std::make_unique<ServerChecks>(app, ui, calls);
    checks->SetProxyManager(manager.get());
    ASSERT_EQ(pollUser(), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(category(records[0]), 2u);
    EXPECT_EQ(command(records[0]), 0xFFFFFFFFu);
    // The server gets the client's own status here, not the 0xC01C0002 the callback returned.
    EXPECT_EQ(status(records[0]), kKeyFileNotDecrypted);
    EXPECT_TRUE(poked.empty());

    // No current key-file: deferred and kept open.
    server().clear();
    // The callback above has passed its one success, so no key block would open any more; the
    // update is still answered, with kNoToken.
    serial = 0;
    scriptUpdates("CLIENT_GetUpdates.php", 2, {{messageId(5), keyFileUpdate(messageId(5), image)}});
    ASSERT_EQ(pollUser(), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(status(records[0]), kNoToken);
    EXPECT_EQ(records[0].replyStatus, 0u);
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 0u);
}

TEST_F(CheckUserUpdates, AnUnopenableFirstKeyBlockIsNotAnsweredAndAnUnknownCommandIsRefused)
{
    // The update's own key block does not open with the key-file: no answer, nothing marked done.
    const std::uint8_t block[8] = {};
    auto calls = this->calls();
    // Here even the first key block fails, which ends the update before its command is known;
    // compare the second block's failure, which is answered.
    calls.unwrapKeyBlock = [](std::uint32_t, std::span<std::uint8_t, 128>) { return 0xC01C0002u; };
    checks = std::make_unique<ServerChecks>(app, ui, calls);
    checks->SetProxyManager(manager.get());
    scriptUpdates("CLIENT_GetUpdates.php", 2,
                  {{messageId(30), zxp::testing::EsUserUpdate(userKey, messageId(30), 21, block)}});
    ASSERT_EQ(pollUser(), 0u);
    EXPECT_TRUE(server().statusRecords().empty());
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 0u);
    EXPECT_TRUE(loggedOut.empty()) << "the command never ran";
    EXPECT_NE(logged().find("FAIL: User Update: " + messageId(30) + " : Failed RSADecryptData"), std::string::npos)
        << logged();

    // Opened, but not a command for a user: refused with its code.
    checks = std::make_unique<ServerChecks>(app, ui, this->calls());
    checks->SetProxyManager(manager.get());
    server().clear();
    scriptUpdates("CLIENT_GetUpdates.php", 2,
                  {{messageId(31), zxp::testing::EsUserUpdate(userKey, messageId(31), 77, block)}});
    ASSERT_EQ(pollUser(), 0u);
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(category(records[0]), 6u);
    EXPECT_EQ(command(records[0]), 77u);
    EXPECT_EQ(status(records[0]), kNotEsCommand);
    EXPECT_TRUE(poked.empty());
}

TEST_F(CheckUserUpdates, ForcedPasswordChange)
{
    struct Case
    {
        std::uint32_t answer;
        std::uint32_t status;
        // Only the postponed change logs the user out. A failure such as 0xC01C0005 is passed to
        // the server unchanged and leaves the login as it is.
        bool loggedOut;
    } cases[] = {{0, 0, false}, {0x401C000A, kPostponed, true}, {0xC01C0005, 0xC01C0005, false}};
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        server().clear();
        loggedOut.clear();
        passwordChange = c.answer;
        const std::uint8_t block[8] = {};
        // Every pass uses an id of its own, 11 to 13, so no case is taken for a repeat of the one
        // before.
        const std::string id = messageId(++n);
        scriptUpdates("CLIENT_GetUpdates.php", 2, {{id, zxp::testing::EsUserUpdate(userKey, id, 21, block)}});
        ASSERT_EQ(pollUser(), 0u);
        const auto records = server().statusRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(category(records[0]), 3u);
        EXPECT_EQ(status(records[0]), c.status);
        EXPECT_EQ(loggedOut.size(), c.loggedOut ? 1u : 0u);
    }
}

} // namespace
} // namespace zxp::enterprise::testing
