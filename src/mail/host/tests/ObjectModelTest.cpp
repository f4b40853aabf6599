// The object model over a real Maildir: item events in order with their cancel rules, Close modes,
// Copy, Delete, and Send through a recording sendmail.
#include "TestUtil.h"

#include "mail/host/MaildirName.h"
#include "mail/host/om/HostApplication.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

namespace zxp::mail::om {
namespace {

namespace fs = std::filesystem;

// Drives mail items through a HostApplication set up on a fresh maildir and a fake sendmail, then
// checks result codes, stored files and the order of events. One Recorder is the application sink
// and, where a test advises it on an item, the item sink too, so both kinds of event land in one
// list. Its cancel flags let a test veto a write, a move or a send. The sendmail configuration is
// rewritten between sends to choose how the next one ends.
struct Recorder : ItemEvents, ApplicationEvents
{
    std::vector<std::string> events;
    bool cancelWrite = false, cancelSend = false, cancelItemSend = false;
    void Open(bool&) override { events.push_back("Open"); }
    void Read() override { events.push_back("Read"); }
    void Write(bool& cancel) override
    {
        events.push_back("Write");
        cancel = cancelWrite;
    }
    void Close(bool&) override { events.push_back("Close"); }
    void Send(bool& cancel) override
    {
        events.push_back("Send");
        cancel = cancelSend;
    }
    void Unload() override { events.push_back("Unload"); }
    // Targets go into their own list, so exact comparisons of events are not disturbed by moves.
    // The target is recorded before the answer is given, so a vetoed move is listed as well.
    void BeforeItemMove(_MailItem*, const std::u16string& target, bool& cancel) override
    {
        moves.push_back(target);
        cancel = cancelMove;
    }
    std::vector<std::u16string> moves;
    bool cancelMove = false;
    void ItemSend(_MailItem* item, bool& cancel) override
    {
        events.push_back("ItemSend");
        PropertyData mark;
        // The body changes only if the property exists and holds the boolean true. This happens
        // before the cancel flag is handed back, so a vetoed send has still passed through here.
        if (item->GetUserProperty(u"EncryptOnSend", mark) == S_OK && mark == PropertyData{true})
            item->put_Body(u"ARMOURED\r\n" + item->Body());
        cancel = cancelItemSend;
    }
};

class ObjectModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MailHostSettings settings;
        settings.maildir = test::freshFolder("om");
        sendmailDir = test::freshFolder("sendmail");
        fs::copy_file(ZXP_MAIL_TEST_DIR "/fake_sendmail.py", sendmailDir / "sendmail");
        settings.sendmail = sendmailDir / "sendmail";
        configureSendmail(0, "");
        app = ComPtr<HostApplication>(HostApplication::create(settings));
        // Only application events are advised here. A test that wants Read, Write or Close must
        // advise the recorder on the item itself.
        ASSERT_EQ(app->AdviseApplicationEvents(&recorder, &appCookie), S_OK);
    }
    // The recorder is declared after app and is therefore destroyed first. Unadvising while both
    // are alive keeps the application from holding a dead sink.
    void TearDown() override { (void)app->UnadviseApplicationEvents(appCookie); }
    // Writes three lines: the path prefix for the captured output, the exit code and the error
    // text, for example ".../out", "69", "msmtp: cannot connect".
    void configureSendmail(int code, const std::string& message)
    {
        test::writeFile(sendmailDir / "fake_sendmail.cfg",
                        (sendmailDir / "out").string() + "\n" + std::to_string(code) + "\n" + message + "\n");
    }
    // Returns an unsaved item. EXPECT is used because ASSERT needs a function returning void. Two
    // To addresses and one Bcc make the three recipients that the send test looks for.
    ComPtr<_MailItem> newDraft()
    {
        ComPtr<_MailItem> item;
        EXPECT_EQ(app->CreateMailItem(item.put()), S_OK);
        EXPECT_EQ(item->put_To(u"Ann <ann@example.org>; bob@example.org"), S_OK);
        EXPECT_EQ(item->put_BCC(u"hidden@example.org"), S_OK);
        EXPECT_EQ(item->put_Subject(u"Hello"), S_OK);
        EXPECT_EQ(item->put_Body(u"line one\r\nline two\r\n"), S_OK);
        return item;
    }
    // Reads the bytes on disk, not the item in memory: the hex EntryID becomes binary, then a
    // store reference, then a path. The item must have been saved first.
    std::vector<std::uint8_t> fileOf(_MailItem* item)
    {
        MessageRef ref;
        const auto id = binFromHex(platform::toUtf8Lossy(item->EntryID()));
        EXPECT_EQ(app->store().findByEntryId(*id, ref), S_OK);
        return test::readFile(*app->store().pathOf(ref));
    }

    fs::path sendmailDir;
    ComPtr<HostApplication> app;
    Recorder recorder;
    std::uint32_t appCookie = 0;
};

TEST_F(ObjectModelTest, EventsComeInOrderAndCancelledWriteStoresNothing)
{
    ComPtr<_MailItem> draft = newDraft();
    ASSERT_EQ(draft->Save(), S_OK);
    EXPECT_EQ(draft->Body(), u"line one\r\nline two\r\n");
    const std::u16string id = draft->EntryID();
    ASSERT_FALSE(id.empty());
    const auto stored = fileOf(draft.get());
    draft = {};

    ComPtr<_MailItem> item;
    ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
    std::uint32_t cookie = 0;
    ASSERT_EQ(item->AdviseItemEvents(&recorder, &cookie), S_OK);
    // The sink is advised before Display and the list cleared, so the expected sequence starts
    // exactly at Read.
    recorder.events.clear();
    ASSERT_EQ(item->Display(), S_OK);
    ComPtr<_MailItem> active;
    ASSERT_EQ(app->ActiveInspectorItem(active.put()), S_OK);
    EXPECT_EQ(active.get(), item.get());
    // Drops the extra reference, so that releasing item at the end of the test is not held up by
    // this one.
    active = {};

    ASSERT_EQ(item->put_Body(u"changed"), S_OK);
    recorder.cancelWrite = true;
    EXPECT_EQ(item->Save(), E_ABORT);
    EXPECT_EQ(fileOf(item.get()), stored);
    EXPECT_FALSE(item->Saved());
    // The veto is still set here, yet the expected list holds a single Write: closing with
    // olDiscard does not try to save.
    ASSERT_EQ(item->Close(olDiscard), S_OK);
    EXPECT_EQ(item->Body(), u"line one\r\nline two\r\n"); // the dropped change is gone
    EXPECT_EQ(fileOf(item.get()), stored);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"Read", "Open", "Write", "Close", "Unload"}));
    item = {};
    EXPECT_EQ(recorder.events.size(), 5u); // Unload comes once
}

TEST_F(ObjectModelTest, PromptedCloseCopyAndDelete)
{
    ComPtr<_MailItem> item = newDraft();
    ASSERT_EQ(item->Save(), S_OK);
    ASSERT_EQ(item->put_Subject(u"edited"), S_OK);
    app->setSavePrompt([](_MailItem*) { return SavePromptAnswer::Cancel; });
    EXPECT_EQ(item->Close(olPromptForSave), E_ABORT);
    // The cancelled close left the item open and unsaved, so the second close prompts again and
    // this time saves.
    app->setSavePrompt([](_MailItem*) { return SavePromptAnswer::Save; });
    ASSERT_EQ(item->Close(olPromptForSave), S_OK);
    EXPECT_TRUE(item->Saved());

    ComPtr<_MailItem> copy;
    ASSERT_EQ(item->Copy(copy.put()), S_OK);
    EXPECT_TRUE(copy->EntryID().empty());
    EXPECT_EQ(copy->Subject(), u"edited");
    EXPECT_FALSE(copy->Saved());

    // BeforeItemMove comes first and may keep the item where it is.
    recorder.cancelMove = true;
    EXPECT_EQ(item->Move(u"Archive"), E_ABORT);
    EXPECT_EQ(item->Delete(), E_ABORT);
    EXPECT_FALSE(item->EntryID().empty());
    recorder.cancelMove = false;
    ASSERT_EQ(item->Move(u"Archive"), S_OK);
    // Sixteen hex digits are eight bytes: 41 A, 72 r, 63 c, 68 h, 69 i, 76 v, 65 e, 2F slash. The
    // id of a moved item thus starts with its new folder.
    EXPECT_EQ(platform::toUtf8Lossy(item->EntryID()).substr(0, 16), "417263686976652F"); // "Archive/"
    // This target is refused before BeforeItemMove is raised, which is why the list of moves below
    // has no entry for it.
    EXPECT_EQ(item->Move(u"../x"), MAPI_E_INVALID_PARAMETER);
    ASSERT_EQ(item->Delete(), S_OK);
    std::vector<MessageRef> trash;
    ASSERT_EQ(app->store().list("Trash", trash), S_OK);
    EXPECT_EQ(trash.size(), 1u);
    // Two vetoed attempts, then two that went through. Delete shows up as a move to Trash.
    EXPECT_EQ(recorder.moves, (std::vector<std::u16string>{u"Archive", u"Trash", u"Archive", u"Trash"}));
}

TEST_F(ObjectModelTest, UserPropertiesTravelWithTheItemButNotOverTheWire)
{
    ComPtr<_MailItem> item = newDraft();
    ASSERT_EQ(item->SetUserProperty(u"EncryptOnSend", olYesNo, PropertyData{true}), S_OK);
    // The value must match the declared type, so an integer 1 is refused for olYesNo. The earlier
    // true stays in place, or the ItemSend handler would not add its line.
    EXPECT_EQ(item->SetUserProperty(u"EncryptOnSend", olYesNo, PropertyData{std::int32_t{1}}),
              MAPI_E_INVALID_PARAMETER);
    ASSERT_EQ(item->Save(), S_OK);
    // Kept before Send because the item gets a new id once it is filed in Sent; the old one must
    // then fail to resolve.
    const std::u16string draftId = item->EntryID();
    ASSERT_EQ(item->Send(), S_OK);

    // What sendmail got: every recipient as an argument, Bcc gone, no properties, the add-in's change.
    const auto args = test::readFile(sendmailDir / "out.args");
    EXPECT_EQ(std::string(args.begin(), args.end()), "-i\n--\nann@example.org\nbob@example.org\nhidden@example.org");
    const auto wire = test::readFile(sendmailDir / "out.msg");
    const std::string text(wire.begin(), wire.end());
    EXPECT_EQ(text.find("X-Zentrox-Property"), std::string::npos);
    EXPECT_EQ(text.find("hidden@example.org"), std::string::npos);
    EXPECT_NE(text.find("ARMOURED"), std::string::npos);
    const auto env = test::readFile(sendmailDir / "out.env");
    for (const std::string& name : {std::string("ZENTROX_USER_DIR"), std::string("LD_PRELOAD")})
        EXPECT_EQ(std::string(env.begin(), env.end()).find(name), std::string::npos) << name;

    // Filed in Sent with its properties; the draft is gone.
    EXPECT_TRUE(item->Sent());
    const auto sent = fileOf(item.get());
    EXPECT_NE(std::string(sent.begin(), sent.end()).find("name=\"EncryptOnSend\""), std::string::npos);
    ComPtr<_MailItem> draft;
    EXPECT_EQ(app->GetItemFromID(draftId, draft.put()), MAPI_E_NOT_FOUND);
    // Save and Send also ran, but no item sink was advised, so only the application event is
    // recorded.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"ItemSend"}));
}

TEST_F(ObjectModelTest, AFailedOrCancelledSendKeepsTheItem)
{
    ComPtr<_MailItem> item = newDraft();
    ASSERT_EQ(item->Save(), S_OK);
    configureSendmail(69, "msmtp: cannot connect");
    EXPECT_EQ(item->Send(), MAPI_E_CALL_FAILED);
    EXPECT_EQ(app->lastSend().exitCode, 69);
    EXPECT_EQ(app->lastSend().standardError, "msmtp: cannot connect\n");
    EXPECT_FALSE(item->Sent());
    std::vector<MessageRef> sent;
    // The Sent folder may not exist yet, so a failed listing counts as nothing filed.
    EXPECT_TRUE(app->store().list("Sent", sent) != S_OK || sent.empty());

    configureSendmail(0, "");
    // Removes any output of the failed attempt, so the existence check below speaks for the
    // cancelled send alone. With the exit code back at 0, the abort must come from the ItemSend
    // veto.
    fs::remove(sendmailDir / "out.msg");
    recorder.cancelItemSend = true;
    EXPECT_EQ(item->Send(), E_ABORT);
    EXPECT_FALSE(fs::exists(sendmailDir / "out.msg"));
    EXPECT_FALSE(item->Sent());
}

} // namespace
} // namespace zxp::mail::om
