// The extension's menus, toolbar and commands in the compose, read and main windows, and Encrypt
// Now on a message with attachments (replaced one at a time, nothing left behind).
#include "CommandWindow.h"
#include "PartWalk.h"

#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/ExchFiles.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/ext/EncryptNow.h"
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "mail/exchange/ext/KeyTransferMail.h"
#include "mail/exchange/ext/PluginServices.h"
#include "mail/exchange/ext/StoreAccess.h"
#include "mail/exchange/ext/WindowCommands.h"
#include "mail/host/MaildirName.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/ControlHost.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <QApplication>
#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <deque>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;

namespace {

// Runs each command through the callback as the host would, then looks at the message, the window
// state and the scripted answers, notices and reports. Most tests take either the shared `window`
// or an EditorWindow of their own.
class CommandsTest : public ExtensionTest
{
protected:
    ComPtr<mapi::MapiMessage> compose(const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& files)
    {
        // Without files the message is a single part, its text following the blank line directly.
        // With files it becomes multipart/mixed, the text first and the files after it in the
        // given order, so attachment 1 is files[0].
        std::string mime = "From: a@example.org\r\nTo: b@example.org\r\nSubject: plans\r\nMIME-Version: 1.0\r\n";
        if (files.empty())
            return parse(mime + "\r\n" + body);
        mime += "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\n" + body +
                "\r\n";
        for (const auto& [name, content] : files)
            mime += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
                    name + "\"\r\n\r\n" + content + "\r\n";
        return parse(mime + "--XX--\r\n");
    }
    // Attachment numbers in the object model start at 1, so the loop runs up to and including the
    // count.
    static std::vector<std::u16string> attachmentNames(mail::om::_MailItem* item)
    {
        std::vector<std::u16string> names;
        for (std::int32_t i = 1; i <= item->AttachmentCount(); ++i) {
            mail::om::AttachmentDetails d;
            EXPECT_EQ(item->GetAttachment(i, d), mail::S_OK);
            names.push_back(d.fileName);
        }
        return names;
    }
    static bool commandFoldersLeft()
    {
        // With the error code given, a temp folder that does not exist yields an empty walk and
        // not an exception, so it counts as nothing left.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(PrivateTempFolder(), ec))
            if (e.path().filename().string().starts_with("encrypt-") ||
                e.path().filename().string().starts_with("req-"))
                return true;
        return false;
    }
    // The request Request Key attaches in a compose window, and its attachment name.
    std::string requestKeyAttachment(std::u16string* name = nullptr)
    {
        // A window of its own, so that Request Key, which ends encryption in the window it runs
        // in, does not touch the one the calling test uses.
        EditorWindow composing;
        composing.addPlain(u"Please send me your key");
        ComPtr<mapi::MapiMessage> asking = compose("Please send me your key", {});
        CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), asking.get(), &composing);
        EXPECT_EQ(c.run(c.id(Cmd::RequestKey)), mail::S_OK);
        if (name != nullptr)
            *name = attachmentNames(asking->item()).at(0);
        // The request is the first attachment and the instructions are the second. The file is
        // removed after reading, so that the test's folder is as it was before.
        EXPECT_EQ(asking->item()->SaveAttachmentAsFile(1, dir() / "req.zxr"), mail::S_OK);
        const std::string request = readAll(dir() / "req.zxr");
        fs::remove(dir() / "req.zxr");
        return request;
    }
    // The key-transfer library's key choice, answered with its first key.
    static void selectFirstKey(QWidget* modal)
    {
        // Selects the first entry of each list that has one, because the control's id is not known
        // here. OK is then enabled directly, so that the click that follows can take effect.
        auto* host = dynamic_cast<zxp::ui::ControlHost*>(modal);
        ASSERT_NE(host, nullptr);
        for (int id : host->controlIds())
            if (host->count(id) > 0)
                host->setCurSel(id, 0);
        host->enableItem(zxp::ui::IDOK, true);
    }
    // Must be called before the command runs, since the command does not return while its dialog
    // is open. `picked` is written from inside that dialog and has to outlive the run.
    static void pickFirstKeyWhenAsked(bool& picked)
    {
        zxp::ui::testing::whenModal([&picked](QWidget* modal) {
            selectFirstKey(modal);
            picked = zxp::ui::testing::clickControl(modal, zxp::ui::IDOK);
        });
    }
    // The key choice answered with the first key, `times` times in a row.
    static void pickFirstKeyEachTime(int& picks, int times)
    {
        // Each window arranges for the next one before it is closed. With `times` 3 the handler
        // runs for three windows, passing 2, then 1, then 0, and the 0 stops the chain.
        if (times == 0)
            return;
        zxp::ui::testing::whenModal([&picks, times](QWidget* modal) {
            selectFirstKey(modal);
            pickFirstKeyEachTime(picks, times - 1); // waits past this window for the next
            if (zxp::ui::testing::clickControl(modal, zxp::ui::IDOK))
                ++picks;
        });
    }
    // What Drafts holds; nothing when it was never made.
    std::vector<std::vector<std::uint8_t>> drafts()
    {
        // The result is dropped on purpose: a Drafts folder that was never made leaves the list
        // empty, which is the answer wanted.
        std::vector<std::vector<std::uint8_t>> ids;
        (void)session->GetContents(session->draftsFolderId(), ids);
        return ids;
    }
    // The reply with the key updates that waits in Drafts (its subject starting with `subject`).
    ComPtr<mapi::MapiMessage> keyUpdateReply(std::u16string_view subject = u"Zentrox+ key update")
    {
        std::vector<std::vector<std::uint8_t>> drafts;
        EXPECT_EQ(session->GetContents(session->draftsFolderId(), drafts), mail::S_OK);
        ComPtr<mapi::MapiMessage> reply;
        // There is no early exit, so when several drafts match, the last one listed is returned.
        // Only the start of the subject has to agree, and an empty pointer means that none did.
        for (const auto& id : drafts) {
            ComPtr<mapi::MapiMessage> m;
            if (session->OpenEntry(id, m.put()) == mail::S_OK && m->item()->Subject().starts_with(subject))
                reply = m;
        }
        return reply;
    }
    // Has no body editor until a test adds one, so a test that adds none runs its command over a
    // window without a readable body.
    EditorWindow window;
};

// Covers the three kinds of window in turn: compose, read and main. Each block closes its context
// before the next one opens.
TEST_F(CommandsTest, MenusAndButtonsOfEachWindow)
{
    ComPtr<mapi::MapiMessage> m = compose("hello", {});
    {
        CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
        ASSERT_NE(c.commands, nullptr);
        // The expected list includes the separators, so it fixes the grouping as well as the order
        // of the commands.
        EXPECT_EQ(c.popupTexts(),
                  (std::vector<std::u16string>{u"-", u"Decrypt For Reply", u"-", u"Encrypt and &Send", u"&Request Key",
                                               u"-", u"Encrypt &Now", u"-", u"&Encrypt on Send", u"&Force Viewer"}));
        // Ids run on from the first in the order taken; the buttons have their own order.
        EXPECT_EQ(c.id(Cmd::PrintDecrypted), c.first);
        // Seven ids are taken: Print Decrypted, which is not in this popup, and the six commands
        // that are. They run from first to first + 6, which leaves `next` at first + 7.
        EXPECT_EQ(c.id(Cmd::ForceViewer), c.first + 6);
        EXPECT_EQ(c.next, c.first + 7);
        // Toolbar positions without a command have id 0 and are skipped, which leaves the five
        // buttons in their visible order.
        std::vector<std::uint32_t> buttons;
        for (const auto& b : c.callback->toolbar.buttons())
            if (b.idCommand != 0)
                buttons.push_back(b.idCommand);
        EXPECT_EQ(buttons, (std::vector<std::uint32_t>{c.id(Cmd::DecryptForReply), c.id(Cmd::EncryptAndSend),
                                                       c.id(Cmd::EncryptOnSend), c.id(Cmd::EncryptNow),
                                                       c.id(Cmd::ForceViewer)}));
        // Encrypt on Send is a state that can be on or off, so its button has the check style.
        EXPECT_EQ(c.callback->toolbar.button(c.id(Cmd::EncryptOnSend))->fsStyle, ext::TBSTYLE_CHECK);
        EXPECT_EQ(c.callback->toolbar.bitmapResource(c.callback->toolbar.button(c.id(Cmd::EncryptAndSend))->iBitmap),
                  187u);
        std::u16string text;
        EXPECT_EQ(c.commands->QueryHelpText(c.id(Cmd::EncryptNow), ext::EECQHT_STATUS, &text), mail::S_OK);
        EXPECT_EQ(text, u"Encrypt text in current message now");
        // Request Key has no button, and a tooltip asked for it is answered with S_FALSE.
        EXPECT_EQ(c.commands->QueryHelpText(c.id(Cmd::RequestKey), ext::EECQHT_TOOLTIP, &text), mail::S_FALSE);
        // An id the extension did not hand out is answered with S_FALSE, which leaves the command
        // to the host.
        EXPECT_EQ(c.run(0x7777), mail::S_FALSE);
    }
    {
        // Both processing items are there straight after installation; they go only when InitMenu
        // has looked at the message.
        CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), m.get(), &window);
        EXPECT_EQ(c.popupTexts(),
                  (std::vector<std::u16string>{u"-", u"Decrypt &Now", u"&Detach Files", u"-", u"Encrypt Message", u"-",
                                               u"Process Key Request", u"Process Key Update"}));
        // A message without transfer files loses both processing items; nothing to detach.
        c.commands->InitMenu(c.callback);
        EXPECT_EQ(c.popupTexts(), (std::vector<std::u16string>{u"-", u"Decrypt &Now", u"&Detach Files", u"-",
                                                               u"Encrypt Message", u"-"}));
        // Detach Files stays in the menu but is off in both places, greyed in the menu and
        // disabled on the toolbar.
        EXPECT_FALSE(c.buttonEnabled(Cmd::DetachFiles));
        EXPECT_EQ(c.callback->menu.state(c.id(Cmd::DetachFiles)), ext::MFS_GRAYED);
    }
    {
        // The main window has no message of its own, so null is passed. About is installed first
        // and takes the first id, but it sits outside the extension's popup, which is why the list
        // above it has only two entries.
        CommandContext c(ext::EECONTEXT_VIEWER, session.get(), nullptr, &window);
        EXPECT_EQ(c.popupTexts(), (std::vector<std::u16string>{u"&Configuration", u"&Message Properties"}));
        EXPECT_NE(c.callback->menu.findCommand(c.id(Cmd::About)), nullptr);
        EXPECT_EQ(c.id(Cmd::About), c.first);
    }
}

// The outcome depends on the order in which windows are opened, so the lifetimes of the contexts
// are part of the test.
TEST_F(CommandsTest, EncryptAndSendStaysOffInEveryComposeWindowOnceOneOpenedAlone)
{
    ComPtr<mapi::MapiMessage> m = compose("hello", {});
    {
        // With the main window loaded first, a compose window keeps the command.
        CommandContext viewer(ext::EECONTEXT_VIEWER, session.get(), nullptr, &window);
        CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
        c.commands->InitMenu(c.callback);
        EXPECT_FALSE(c.root->setFirstCompose());
        EXPECT_TRUE(c.buttonEnabled(Cmd::EncryptAndSend));
    }
    auto first = std::make_unique<CommandContext>(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    // Opened while the first is still there. Only the first carries the mark of having opened
    // alone, yet the command is off in both.
    CommandContext second(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    first->commands->InitMenu(first->callback);
    second.commands->InitMenu(second.callback);
    // Checked before the buttons: if the first window were not marked, the rest of the test would
    // be looking at something else.
    ASSERT_TRUE(first->root->setFirstCompose());
    EXPECT_FALSE(second.root->setFirstCompose());
    EXPECT_FALSE(first->buttonEnabled(Cmd::EncryptAndSend));
    EXPECT_FALSE(second.buttonEnabled(Cmd::EncryptAndSend));
    // Nothing clears it: a compose window opened after the first one closed is the same.
    first.reset();
    CommandContext third(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    third.commands->InitMenu(third.callback);
    EXPECT_FALSE(third.buttonEnabled(Cmd::EncryptAndSend));
}

// The state after Encrypt Now is set by hand, so no encryption is needed to reach it.
TEST_F(CommandsTest, ForceViewerAfterEncryptNowSaysSoOncePerTurnOn)
{
    ComPtr<mapi::MapiMessage> m = compose("hello", {});
    CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    c.root->window().encryptedNow = 1;
    c.root->window().forceViewer = 0;
    // Each run flips the option, which starts at 0. It becomes 1 with a notice, 0 without one, and
    // 1 with a second notice, so the running totals are 1, 1 and 2.
    const bool expected[] = {true, false, true};
    std::size_t notices = 0;
    for (bool shown : expected) {
        ASSERT_EQ(c.run(c.id(Cmd::ForceViewer)), mail::S_OK);
        notices += shown ? 1 : 0;
        EXPECT_EQ(scripted.notices.size(), notices);
    }
    EXPECT_EQ(scripted.notices.back(), LoadTextW(str::ForceViewerTooLate));
    // Three flips from 0 end at 1, and the menu's check mark must agree with the state.
    EXPECT_EQ(c.root->window().forceViewer, 1u);
    EXPECT_EQ(c.callback->menu.state(c.id(Cmd::ForceViewer)), ext::MFS_CHECKED);
}

// The message mixes the cases that are handled differently: two ordinary files, an empty one, and
// one that was encrypted beforehand.
TEST_F(CommandsTest, EncryptNowReplacesAttachmentsOneAtATime)
{
    window.addPlain(u"Meet at the harbour");
    writeAll(dir() / "old.txt", "SEALED BEFORE");
    ASSERT_EQ(writeWithKey(dir() / "old.txt", dir() / "old.txt.zxp", 0), 0u);
    // Kept so that the attachment can be compared byte for byte afterwards; a second encryption
    // would change it.
    const std::string sealed = readAll(dir() / "old.txt.zxp");
    ComPtr<mapi::MapiMessage> m =
        compose("Meet at the harbour", {{"report.txt", "CONFIDENTIAL"}, {"empty.dat", ""}, {"map.png", "MAPDATA"}});
    mail::om::_MailItem* item = m->item();
    // Added after parsing, so it becomes the fourth attachment behind the three from the message
    // source.
    ASSERT_EQ(item->AddAttachment(dir() / "old.txt.zxp", u"old.txt.zxp"), mail::S_OK);
    CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    ASSERT_EQ(item->AttachmentCount(), 4);
    ASSERT_EQ(c.run(c.id(Cmd::EncryptNow)), mail::S_OK);
    EXPECT_TRUE(scripted.reports.empty());
    // The editor's text is checked by decrypting it with the library directly, without the
    // extension's own decryption. Line ends are levelled first, as the editor may hold CRLF.
    const std::string armour = zxp::platform::toUtf8Lossy(window.list[0]->text(false));
    EXPECT_TRUE(ContainsArmouredBlock(armour));
    EXPECT_EQ(crlfToLf(libDecrypt(armour, nullptr)), "Meet at the harbour");
    EXPECT_TRUE(ContainsArmouredBlock(zxp::platform::toUtf8Lossy(item->Body())));
    // The empty file and the one already encrypted stay as they are (that one is not wrapped twice),
    // the others become encrypted files, in their order.
    EXPECT_EQ(attachmentNames(item),
              (std::vector<std::u16string>{u"report.txt.zxp", u"empty.dat", u"map.png.zxp", u"old.txt.zxp"}));
    ASSERT_EQ(item->SaveAttachmentAsFile(4, dir() / "kept.zxp"), mail::S_OK);
    EXPECT_EQ(readAll(dir() / "kept.zxp"), sealed);
    // Marks the window as already encrypted, which is also what stops Encrypt on Send from being
    // toggled afterwards.
    EXPECT_EQ(c.root->window().encryptedNow, 1u);
    EXPECT_FALSE(c.root->window().savedDraft.empty()) << "stored once, encrypted";
    EXPECT_FALSE(commandFoldersLeft());
}

// The message has no body text and the window no editor, so only the three attachments are worked
// on.
TEST_F(CommandsTest, AFailedAttachmentKeepsItsOriginalAndNothingStaysBehind)
{
    ComPtr<mapi::MapiMessage> m = compose("", {{"a.txt", "AAA"}, {"b.txt", "BBB"}, {"c.txt", "CCC"}});
    CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    int calls = 0;
    // The hook runs for each file that is prepared. Returning a status makes that file fail, while
    // nullopt lets the real work go on, so with the count at 2 only b.txt fails.
    SetPrepareHook([&](const std::filesystem::path&) -> std::optional<std::uint32_t> {
        if (++calls == 2)
            return 0xC0210001u;
        return std::nullopt;
    });
    ASSERT_EQ(c.run(c.id(Cmd::EncryptNow)), mail::S_OK);
    // Taken out again, because the hook refers to the local `calls` and must not run after this
    // test.
    SetPrepareHook({});
    // The failure does not stop the loop: c.txt after it is still encrypted. The file that failed
    // keeps its name and stands ahead of the encrypted ones.
    EXPECT_EQ(attachmentNames(m->item()), (std::vector<std::u16string>{u"b.txt", u"a.txt.zxp", u"c.txt.zxp"}));
    ASSERT_EQ(scripted.notices.size(), 1u);
    EXPECT_EQ(scripted.notices[0], u"Unable to encrypt file b.txt");
    EXPECT_FALSE(commandFoldersLeft());
}

// The notice depends on what was seen before, so the five steps run in one context and in this
// order.
TEST_F(CommandsTest, ANewMessageWithTheWordEditorIsToldOnceUntilTheEditorChanges)
{
    const auto wordIsTheEditor = [](std::uint32_t preference) {
        // Writes the host's own mail option, under a key that carries the host's major version.
        // With hostMajor 11 the path has 11.0 in it.
        zxp::platform::RegistryKey k;
        ASSERT_EQ(k.create(zxp::win::HKEY_CURRENT_USER,
                           u"Software\\Microsoft\\Office\\" +
                               zxp::platform::toUtf16Lossy(std::to_string(extensionProcess().hostMajor)) +
                               u".0\\Outlook\\Options\\Mail",
                           zxp::win::KEY_ALL_ACCESS),
                  zxp::win::ERROR_SUCCESS);
        ASSERT_EQ(k.writeDword(u"EditorPreference", preference), zxp::win::ERROR_SUCCESS);
    };
    ComPtr<mapi::MapiMessage> m = compose("hello", {});
    CommandContext c(ext::EECONTEXT_VIEWER, session.get(), nullptr, &window);
    // With 0 nothing is said. The first 1 is told, and the second 1 is not, even though it comes
    // from the other command. Going back to 0 arms the notice again, so the last 1 is told: two
    // notices in all.
    const struct
    {
        std::uint32_t preference;
        std::uint32_t command;
        bool told;
    } steps[] = {
        {0, ext::EECMDID_NewMessage, false},        {1, ext::EECMDID_NewMessage, true},
        {1, ext::EECMDID_ComposeNewMessage, false}, {0, ext::EECMDID_NewMessage, false},
        {1, ext::EECMDID_ComposeNewMessage, true},
    };
    std::size_t notices = 0;
    for (const auto& step : steps) {
        wordIsTheEditor(step.preference);
        // S_FALSE lets the host carry on with its own command, whether or not the notice was
        // shown.
        EXPECT_EQ(c.run(step.command), mail::S_FALSE) << "the host still makes the message";
        notices += step.told ? 1 : 0;
        ASSERT_EQ(scripted.notices.size(), notices) << step.preference;
    }
    EXPECT_EQ(scripted.notices.back(), LoadTextW(str::WordEditorUnsupported));
}

// Each round makes its own message, window and context, so the draft of the first round cannot
// answer for the second.
TEST_F(CommandsTest, ClosingAWindowAfterEncryptNowAsksWhetherToKeepItsDraft)
{
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "dropped");
        EditorWindow composing;
        composing.addPlain(u"Meet at the harbour");
        ComPtr<mapi::MapiMessage> m = compose("Meet at the harbour", {});
        CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &composing);
        ASSERT_EQ(c.run(c.id(Cmd::EncryptNow)), mail::S_OK);
        // Copied before the close, because the window forgets its draft id while closing and the
        // id is still needed to look the draft up.
        const std::string draft = c.root->window().savedDraft;
        ASSERT_FALSE(draft.empty());
        // With `remove` false this only looks: 1 when the draft is there, 0 when it is not.
        ASSERT_EQ(FindOrDeleteDraft(session.get(), false, draft), 1u) << "stored among the drafts";
        scripted.questions.clear();
        // The scripted answer true keeps the copy and false deletes it, so the lookup after the
        // close gives 1 and then 0.
        scripted.answers = {keep};
        EXPECT_EQ(c.run(ext::EECMDID_WindowClose), mail::S_FALSE);
        ASSERT_EQ(scripted.questions.size(), 1u);
        EXPECT_EQ(scripted.questions[0], LoadTextW(str::DraftKeepCopy));
        EXPECT_EQ(FindOrDeleteDraft(session.get(), false, draft), keep ? 1u : 0u);
        // Cleared after either answer, which is why the second close has nothing to ask.
        EXPECT_TRUE(c.root->window().savedDraft.empty());
        // A second close has no draft to ask about.
        EXPECT_EQ(c.run(ext::EECMDID_WindowClose), mail::S_FALSE);
        EXPECT_EQ(scripted.questions.size(), 1u);
    }
}

// S_FALSE hands the help request back to the host, and S_OK says the extension has dealt with it.
TEST_F(CommandsTest, HelpDescribesTheExtensionOnlyForConfiguration)
{
    CommandContext c(ext::EECONTEXT_VIEWER, session.get(), nullptr, &window);
    EXPECT_EQ(c.commands->Help(c.callback, c.id(Cmd::About)), mail::S_FALSE);
    EXPECT_EQ(c.commands->Help(c.callback, ext::EECMDID_NewMessage), mail::S_FALSE);
    EXPECT_TRUE(scripted.notices.empty());
    EXPECT_EQ(c.commands->Help(c.callback, c.id(Cmd::Configuration)), mail::S_OK);
    ASSERT_EQ(scripted.notices.size(), 1u);
    EXPECT_EQ(scripted.notices[0], LoadTextW(str::PluginDescription));
    // In a desktop host: a message box under the plug-in's own caption, with the information icon.
    PluginServices desktop;
    // Replaces the scripted services for the rest of the test, so the next call goes through the
    // real message box code. The scripted prompts catch that box before it would wait for a user.
    ScopedServices inHost(desktop);
    zxp::ui::ScriptedPrompts prompts;
    EXPECT_EQ(c.commands->Help(c.callback, c.id(Cmd::Configuration)), mail::S_OK);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].caption, QStringLiteral("About Zentrox+ Plugin"));
    EXPECT_EQ(prompts.shown()[0].text, zxp::ui::qs(LoadTextW(str::PluginDescription)));
    EXPECT_EQ(prompts.shown()[0].icon(), zxp::ui::MB_ICONINFORMATION);
}

// The warning comes before the key choice, so a No must leave the picker uncalled, the item
// unsaved and the editor's HTML as it was.
TEST_F(CommandsTest, NoAtTheFormattedTextWarningChangesNothing)
{
    window.addHtml(u"<p>secret</p>");
    ComPtr<mapi::MapiMessage> m = compose("secret", {});
    CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    // Set up before the run, because the command waits inside the dialog until the click comes.
    zxp::ui::testing::whenModal([](QWidget* modal) { zxp::ui::testing::clickControl(modal, zxp::ui::IDNO); });
    ASSERT_EQ(c.run(c.id(Cmd::EncryptNow)), mail::S_OK);
    EXPECT_EQ(scripted.pickerCalls, 0);
    EXPECT_TRUE(m->item()->EntryID().empty()) << "the draft was stored";
    EXPECT_EQ(window.list[0]->text(false), u"<p>secret</p>");
}

// A compose window whose body editor cannot be read: the item's own HTML body is all there is, and
// encrypting only the attachments would send it in the clear. The command refuses as a send does
// and changes nothing, the window's Encrypt on Send included.
TEST_F(CommandsTest, EncryptNowRefusesABodyOnlyTheItemHolds)
{
    // The shared window is left without an editor, so the HTML put into the item below is the only
    // body there is.
    ComPtr<mapi::MapiMessage> m = compose("", {{"report.txt", "CONFIDENTIAL"}});
    mail::om::_MailItem* item = m->item();
    ASSERT_EQ(item->put_HTMLBody(u"<p>Meet at the harbour</p>"), mail::S_OK);
    CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    // Set to 1 beforehand so that the check at the end can tell an untouched option from one that
    // was cleared.
    c.root->window().encryptOnSend = 1;
    // 0x80004005 is E_FAIL. The result is a signed type, so it is cast before being compared with
    // the unsigned constant.
    EXPECT_EQ(static_cast<std::uint32_t>(c.run(c.id(Cmd::EncryptNow))), 0x80004005u);
    // No picker call means the refusal comes before the user is asked for a key.
    EXPECT_EQ(scripted.pickerCalls, 0);
    ASSERT_EQ(scripted.reports.size(), 1u);
    EXPECT_EQ(scripted.reports[0].code, zxp::codes::exchange::BodyOpenFailed);
    EXPECT_EQ(scripted.reports[0].context, LoadTextW(str::CtxEncryptMessage));
    EXPECT_EQ(item->HTMLBody(), u"<p>Meet at the harbour</p>");
    EXPECT_EQ(attachmentNames(item), std::vector<std::u16string>{u"report.txt"});
    EXPECT_EQ(c.root->window().encryptOnSend, 1u);
    EXPECT_EQ(c.root->window().encryptedNow, 0u);
    EXPECT_TRUE(item->EntryID().empty()) << "nothing was stored";
}

// Goes from a message without encryption, through one under a key and one under a password, to a
// selection of a class the command does not take. The same `info` is filled again each time.
TEST_F(CommandsTest, MessagePropertiesOfEachKindOfMessage)
{
    ComPtr<mapi::MapiMessage> plain = compose("just text", {});
    MessagePropertiesInfo info;
    EXPECT_FALSE(FillMessageProperties(plain.get(), info, nullptr));
    ASSERT_EQ(scripted.notices.size(), 1u);
    EXPECT_EQ(scripted.notices[0], LoadTextW(str::NotEncrypted));

    ComPtr<mapi::MapiMessage> keyed = compose(libEncrypt("for your eyes", nullptr, 0), {});
    // For a message under a key the password mark is 0 and the slot is at least 1, since the key
    // is on the token. The serial is read up to its terminator and has 12 characters.
    ASSERT_TRUE(FillMessageProperties(keyed.get(), info, nullptr));
    EXPECT_EQ(info.password, 0u);
    EXPECT_GE(info.slot, 1);
    EXPECT_EQ(std::u16string_view(info.serial.data()).size(), 12u);
    EXPECT_EQ(info.subject, std::optional<std::u16string>(u"plans"));

    // Passing a digest to the helper encrypts under the password, where the null pointer before it
    // meant a key.
    const Digest digest = digestOf(u"pw");
    ComPtr<mapi::MapiMessage> password = compose(libEncrypt("for your eyes", &digest, 0), {});
    ASSERT_TRUE(FillMessageProperties(password.get(), info, nullptr));
    EXPECT_EQ(info.password, 1u);

    // An answer's subject without its prefix: a key request made from here adds its own "Re : ".
    ComPtr<mapi::MapiMessage> answer = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: RE: plans\r\n\r\n" +
                                             libEncrypt("for your eyes", nullptr, 0));
    ASSERT_TRUE(FillMessageProperties(answer.get(), info, nullptr));
    EXPECT_EQ(info.subject, std::optional<std::u16string>(u"plans"));

    // A class that only starts with IPM.Note gets nothing at all.
    ASSERT_EQ(keyed->item()->Save(), mail::S_OK);
    CommandContext viewer(ext::EECONTEXT_VIEWER, session.get(), nullptr, &window);
    viewer.callback->selection.push_back(
        {*mail::binFromHex(zxp::platform::toUtf8Lossy(keyed->item()->EntryID())), u"IPM.Note.Something"});
    const std::size_t before = scripted.notices.size();
    // The message itself could be shown, as it is the keyed one from above. The class in the
    // selection is what makes the command fail, and it does so without a notice.
    EXPECT_EQ(viewer.run(viewer.id(Cmd::MessageProperties)), mail::MAPI_E_CALL_FAILED);
    EXPECT_EQ(scripted.notices.size(), before);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(CommandsTest, TransferFileNamesAndInstructions)
{
    // Whatever a requester's name holds, the update's name is a plain file name.
    for (const std::string& requester : std::vector<std::string>{"../x", "a/b", "..", std::string(16, 'n')}) {
        const std::string name = UpdateFileName(requester);
        EXPECT_EQ(name.find('/'), std::string::npos) << requester;
        EXPECT_NE(name, "..");
        EXPECT_TRUE(name.ends_with(".zxu")) << name;
    }
    const std::string readme = ReadmeBytes(str::RequestReadme);
    ASSERT_GE(readme.size(), 4u);
    // FF FE is the byte order mark of little-endian UTF-16. The first letter therefore follows as
    // two bytes, the character and then a zero.
    EXPECT_EQ(readme.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(readme[2], 'Z');
    EXPECT_EQ(readme[3], '\0');
    EXPECT_NE(LoadTextW(str::RequestReadme).find(u"Request .zxr file"), std::u16string::npos);
}

// With autoSave 0 the text is only in the window and decryptedInWindow is set to 1. With autoSave
// 1 the plain body is read back from the editor into the item and saved, and the mark stays 0.
TEST_F(CommandsTest, DecryptNowInTheWindowOrInTheStore)
{
    for (const std::uint32_t autoSave : {0u, 1u}) {
        SCOPED_TRACE(autoSave);
        ExtensionSettings settings = CurrentSettings();
        settings.autoSave = autoSave;
        StoreSettings(settings);
        const std::string armour = libEncrypt("The vault code is 4711", nullptr, 0);
        EditorWindow read;
        read.addPlain(zxp::platform::toUtf16Lossy(armour));
        ComPtr<mapi::MapiMessage> m = compose(armour, {});
        CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), m.get(), &read);
        ASSERT_EQ(c.run(c.id(Cmd::DecryptNow)), mail::S_OK);
        EXPECT_TRUE(scripted.reports.empty());
        EXPECT_NE(read.list[0]->text(false).find(u"4711"), std::u16string::npos);
        // Looks at the item and not at the editor, because the editor shows the plain text in both
        // rounds.
        const bool storedPlain = m->item()->Body().find(u"4711") != std::u16string::npos;
        EXPECT_EQ(storedPlain, autoSave == 1);
        EXPECT_EQ(c.root->window().decryptedInWindow, autoSave == 0 ? 1u : 0u);
        // Closing the window then asks nothing about the decrypted text.
        ASSERT_EQ(c.run(ext::EECMDID_WindowClose), mail::S_FALSE);
        if (autoSave == 0) {
            // An editor still marked as modified would make the host ask about saving the
            // decrypted text.
            EXPECT_FALSE(read.list[0]->modified());
        }
    }
    // A message its sender wants read in the viewer goes there, even from a read window.
    ExtensionSettings settings = CurrentSettings();
    // The warning ahead of the viewer is a dialog that waits for the user, so it is turned off for
    // this part.
    settings.viewerWarning = 0;
    StoreSettings(settings);
    const std::string forced = libEncrypt("Only in the viewer", nullptr, 0x08);
    EditorWindow read;
    read.addPlain(zxp::platform::toUtf16Lossy(forced));
    ComPtr<mapi::MapiMessage> m = compose(forced, {});
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), m.get(), &read);
    ASSERT_EQ(c.run(c.id(Cmd::DecryptNow)), mail::S_OK);
    // The text must turn up in the viewer and stay out of the window's editor; both halves are
    // checked.
    ASSERT_EQ(scripted.viewed.size(), 1u);
    EXPECT_NE(scripted.viewed[0].find(u"Only in the viewer"), std::u16string::npos);
    EXPECT_EQ(read.list[0]->text(false).find(u"Only in the viewer"), std::u16string::npos);
}

// Decrypt For Reply keeps the quoted message's key for the window, and the send then offers it first
// (asking whether to encrypt the answer to an encrypted message).
TEST_F(CommandsTest, DecryptForReplyHandsTheQuotedKeyToTheSend)
{
    // The same armoured text goes into the editor and the message, as in a reply that quotes what
    // it answers.
    const std::string quoted = libEncrypt("The vault code is 4711", nullptr, 0);
    window.addPlain(zxp::platform::toUtf16Lossy(quoted));
    ComPtr<mapi::MapiMessage> m = compose(quoted, {});
    CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &window);
    ASSERT_EQ(c.run(c.id(Cmd::DecryptForReply)), mail::S_OK);
    EXPECT_EQ(window.list[0]->text(false), u"The vault code is 4711");
    // The window must hold the key the quoted text was encrypted with, since the later send takes
    // its proposal from there.
    EXPECT_EQ(c.root->window().messageKey.keyId(), s_keys[0].keyId);

    (void)m->item()->put_Body(u"Thanks, noted.");
    // The send is played by hand in the host's order: submit, write, write complete, submit
    // complete. The key kept by the window is used along the way, so leaving out a step would not
    // show the whole path.
    ext::IExchExtMessageEvents* events = nullptr;
    ASSERT_EQ(c.root->QueryInterface(ext::IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events)), mail::S_OK);
    // Agrees to the question whether the answer to an encrypted message should be encrypted too;
    // it has to be in place before OnSubmit.
    scripted.answers = {true};
    (void)events->OnSubmit(c.callback);
    (void)events->OnWrite(c.callback);
    EXPECT_EQ(events->OnWriteComplete(c.callback, 0), mail::S_FALSE);
    events->OnSubmitComplete(c.callback, 0);
    events->Release();
    ASSERT_EQ(scripted.questions.size(), 1u);
    EXPECT_EQ(scripted.questions[0], LoadTextW(str::AskEncryptEncrypted));
    // One picker call with slot 1 shows that the key travelled from the decryption to the send.
    // The sent body is then decrypted to show that it holds the reply's text.
    ASSERT_EQ(scripted.pickerPresets.size(), 1u);
    EXPECT_EQ(scripted.pickerPresets[0], 1) << "the slot of the quoted message's key";
    const std::string sent = zxp::platform::toUtf8Lossy(m->item()->Body());
    ASSERT_TRUE(ContainsArmouredBlock(sent));
    EXPECT_EQ(crlfToLf(libDecrypt(sent, nullptr)), "Thanks, noted.");
}

// A nonzero picker status makes EncryptMessageCommand leave before it touches the shared keys or
// the message.
TEST_F(CommandsTest, EncryptMessageCancelledChangesNothing)
{
    ComPtr<mapi::MapiMessage> m = compose("The vault code is 4711", {{"report.txt", "CONFIDENTIAL"}});
    const std::u16string body = m->item()->Body();
    EditorWindow read;
    read.addPlain(body);
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), m.get(), &read);
    scripted.pickerStatus = 0x401C000A;
    // The host is told S_OK even so, as the command was dealt with; the cancel itself is neither a
    // notice nor a report.
    ASSERT_EQ(c.run(c.id(Cmd::EncryptMessage)), mail::S_OK);
    EXPECT_EQ(scripted.pickerCalls, 1);
    EXPECT_EQ(m->item()->Body(), body);
    EXPECT_EQ(attachmentNames(m->item()), std::vector<std::u16string>{u"report.txt"});
    EXPECT_TRUE(m->item()->EntryID().empty()) << "nothing was stored";
    EXPECT_TRUE(scripted.notices.empty());
    EXPECT_TRUE(scripted.reports.empty());
    EXPECT_TRUE(c.buttonEnabled(Cmd::EncryptMessage));
}

// Through the host's object model, or through MAPI when the host keeps the item from the window:
// the same two attachments either way; only the MAPI path says the files go with this message and
// marks the body changed so that the host saves them.
TEST_F(CommandsTest, RequestKeyAttachesTheRequestAndEndsEncryptionInThatWindow)
{
    // The second round withholds the item, so GetCurrentItem comes back empty there and the
    // command has to use the message itself.
    for (const bool offerItem : {true, false}) {
        SCOPED_TRACE(offerItem ? "object model" : "MAPI");
        scripted.notices.clear();
        EditorWindow composing;
        composing.addPlain(u"Please send me your key");
        ComPtr<mapi::MapiMessage> m = compose("Please send me your key", {});
        CommandContext c(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), m.get(), &composing, offerItem);
        ASSERT_EQ(c.run(c.id(Cmd::RequestKey)), mail::S_OK);
        const std::vector<std::u16string> names = attachmentNames(m->item());
        // Asserted before the names are used by index. On failure the first notice is printed, as
        // it is the likeliest explanation.
        ASSERT_EQ(names.size(), 2u) << (scripted.notices.empty() ? std::string()
                                                                 : zxp::platform::toUtf8Lossy(scripted.notices[0]));
        EXPECT_TRUE(names[0].ends_with(u".zxr"));
        EXPECT_EQ(names[1], u"README.TXT");
        EXPECT_FALSE(commandFoldersLeft());
        // The request is one the key-transfer library reads as such.
        m->item()->SaveAttachmentAsFile(1, dir() / "req.zxr");
        // Read back through a file and checked with the library's own parser, so the content is
        // tested and not just the name.
        const std::string blob = readAll(dir() / "req.zxr");
        EXPECT_TRUE(IsTransferBlobOfKind(kTransferRequest,
                                         std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size())));
        m->item()->SaveAttachmentAsFile(2, dir() / "readme.txt");
        EXPECT_EQ(readAll(dir() / "readme.txt"), ReadmeBytes(str::RequestReadme));
        // Both files are removed so that the second round cannot read what the first one saved.
        fs::remove(dir() / "req.zxr");
        fs::remove(dir() / "readme.txt");
        if (offerItem) {
            EXPECT_TRUE(scripted.notices.empty());
        } else {
            EXPECT_EQ(scripted.notices, std::vector<std::u16string>{LoadTextW(str::RequestAttached)});
            // The editor's modified mark is what gets the host to save the attachments that were
            // added behind its back through MAPI.
            EXPECT_TRUE(composing.list[0]->modified());
        }
        // Request Key is gone and the encryption buttons stay off.
        const std::vector<std::u16string> popup = c.popupTexts();
        EXPECT_EQ(std::find(popup.begin(), popup.end(), u"&Request Key"), popup.end());
        // The item is gone from the menu even before this call. InitMenu is run to show that
        // refreshing the states does not turn the buttons back on.
        c.commands->InitMenu(c.callback);
        for (Cmd b : {Cmd::EncryptNow, Cmd::EncryptOnSend, Cmd::ForceViewer, Cmd::EncryptAndSend})
            EXPECT_FALSE(c.buttonEnabled(b));
        EXPECT_EQ(c.root->window().encryptionDisabled, 1u);
    }
}

// Request Key ends encryption in its own window only: a compose window open beside it, and one
// opened after it, still offer Request Key with their encryption buttons on.
TEST_F(CommandsTest, RequestKeyEndsEncryptionOnlyInTheWindowItRanIn)
{
    // The contexts share one widget, and two of them one message, so a difference between them can
    // only come from the state each root keeps.
    window.addPlain(u"Please send me your key");
    ComPtr<mapi::MapiMessage> asking = compose("Please send me your key", {});
    ComPtr<mapi::MapiMessage> other = compose("hello", {});
    // The main window is loaded first: no compose window here opened alone (Encrypt and Send stays on).
    CommandContext viewer(ext::EECONTEXT_VIEWER, session.get(), nullptr, &window);
    CommandContext first(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), asking.get(), &window);
    CommandContext beside(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), other.get(), &window);
    ASSERT_EQ(first.run(first.id(Cmd::RequestKey)), mail::S_OK);
    ASSERT_EQ(attachmentNames(asking->item()).size(), 2u);
    // Opened after the request was made, to show that ending encryption is not remembered for
    // windows yet to come.
    CommandContext after(ext::EECONTEXT_SENDNOTEMESSAGE, session.get(), other.get(), &window);
    auto offersRequestKey = [](const CommandContext& c) {
        const std::vector<std::u16string> popup = c.popupTexts();
        return std::find(popup.begin(), popup.end(), u"&Request Key") != popup.end();
    };
    const std::vector<Cmd> encryption{Cmd::EncryptNow, Cmd::EncryptOnSend, Cmd::ForceViewer, Cmd::EncryptAndSend};
    // Run twice because the host refreshes the menu again and again; a second pass must leave the
    // same result as the first.
    for (CommandContext* c : {&first, &beside, &after}) {
        c->commands->InitMenu(c->callback);
        c->commands->InitMenu(c->callback);
    }
    EXPECT_FALSE(offersRequestKey(first));
    for (Cmd b : encryption)
        EXPECT_FALSE(first.buttonEnabled(b));
    for (const CommandContext* c : {&beside, &after}) {
        EXPECT_TRUE(offersRequestKey(*c));
        EXPECT_EQ(c->root->window().encryptionDisabled, 0u);
        for (Cmd b : encryption)
            EXPECT_TRUE(c->buttonEnabled(b)) << static_cast<int>(b);
    }
    // The message in the windows beside it got no attachment either.
    EXPECT_TRUE(attachmentNames(other->item()).empty());
}

TEST_F(CommandsTest, ProcessKeyRequestAnswersTheValidRequestsInOneReply)
{
    // A request as Request Key makes it.
    const QByteArray request = QByteArray::fromStdString(requestKeyAttachment());
    // Received in answer to an earlier message: an empty request and an invalid one first, then the
    // real one.
    const std::string mime =
        "From: ann@example.org\r\nTo: me@example.org\r\nSubject: RE: key please\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
        "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"empty.zxr\"\r\n"
        "\r\n\r\n"
        "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"bad.zxr\"\r\n"
        "\r\nnot a request\r\n--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"ann.zxr\"\r\n\r\n" +
        request.toBase64().toStdString() + "\r\n--XX--\r\n";
    // The request holds binary bytes, so it travels as base64, while the empty and the invalid
    // file can be written into the source as they are.
    ComPtr<mapi::MapiMessage> received = parse(mime);
    EditorWindow read;
    read.addPlain(u"hi");
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
    // The count of request files is set by hand to the three attachments.
    c.root->window().hasKeyRequest = 3;
    bool picked = false;
    pickFirstKeyWhenAsked(picked);
    ASSERT_EQ(c.run(c.id(Cmd::ProcessKeyRequest)), mail::S_OK);
    EXPECT_TRUE(picked);
    // The notices are compared by position, since the files are taken in the order they are
    // attached. At least two are required, so later notices do not break the test.
    ASSERT_GE(scripted.notices.size(), 2u);
    EXPECT_EQ(scripted.notices[0], u"The file empty.zxr is not a valid request and has not been processed");
    EXPECT_EQ(scripted.notices[1], u"The file bad.zxr is not a valid request and has not been processed");
    EXPECT_TRUE(scripted.reports.empty());
    EXPECT_FALSE(commandFoldersLeft());
    // The reply waits in Drafts: the update under the requester's name, the instructions, never
    // encrypted on sending.
    ComPtr<mapi::MapiMessage> reply = keyUpdateReply();
    ASSERT_TRUE(reply);
    // The received subject already begins with RE:, so the reply quotes it as it is. The reply for
    // a subject without the prefix gets one, as the table test further down expects.
    EXPECT_EQ(reply->item()->Subject(), u"Zentrox+ key update (RE: key please)") << "not RE: RE:";
    const std::vector<std::u16string> names = attachmentNames(reply->item());
    ASSERT_EQ(names.size(), 2u);
    // Here the instructions come first and the update second, the other way round from a request,
    // so the file to save is attachment 2.
    EXPECT_EQ(names[0], u"README.TXT");
    EXPECT_TRUE(names[1].ends_with(u".zxu"));
    EXPECT_EQ(names[1].find(u'/'), std::u16string::npos);
    ASSERT_EQ(reply->item()->SaveAttachmentAsFile(2, dir() / "upd.zxu"), mail::S_OK);
    const std::string update = readAll(dir() / "upd.zxu");
    // Confirms that the attached file is an update and not the request sent back.
    EXPECT_TRUE(IsTransferBlobOfKind(kTransferUpdate,
                                     std::span(reinterpret_cast<const std::uint8_t*>(update.data()), update.size())));
    ASSERT_EQ(reply->item()->SaveAttachmentAsFile(1, dir() / "readme.txt"), mail::S_OK);
    EXPECT_EQ(readAll(dir() / "readme.txt"), ReadmeBytes(str::UpdateReadme));
}

// A request that reads as one but that no key can be sealed for (its public key is the point of
// low order u = 1), with its check made again so that it still parses: the library fails it after
// the key choice.
std::string unsealableRequest(std::string request)
{
    // The key takes bytes 40 to 71. The check covers bytes 0 to 344, and its 32 bytes are written
    // from 345 to 376.
    constexpr std::size_t kPublicKeyAt = 40, kCheckAt = 345;
    std::fill(request.begin() + kPublicKeyAt, request.begin() + kPublicKeyAt + 32, '\0');
    // The coordinate is little-endian, so a 1 in the first byte and 31 zeros after it make u = 1.
    request[kPublicKeyAt] = 1;
    // Has to be computed after the key was replaced, as the key lies inside the bytes it covers;
    // otherwise the record would be refused as invalid and the key choice would not be reached.
    const QByteArray check =
        QCryptographicHash::hash(QByteArrayView(request.data(), kCheckAt), QCryptographicHash::Sha256);
    std::copy(check.begin(), check.end(), request.begin() + kCheckAt);
    return request;
}

TEST_F(CommandsTest, FailedRequestsEndTheLoopButTheReplyMadeSoFarIsOpened)
{
    const std::string good = requestKeyAttachment();
    const std::string bad = unsealableRequest(good);
    // Makes sure the altered request still passes as one, so that the failures below come from the
    // sealing and not from the parsing.
    ASSERT_TRUE(IsTransferBlobOfKind(kTransferRequest,
                                     std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size())));
    std::vector<std::u16string> shown;
    // Takes the place of opening a window and notes the subject, so the test can tell whether the
    // reply was shown and how often.
    app->setItemShower([&shown](zxp::mail::om::_MailItem& item) {
        shown.push_back(item.Subject());
        return mail::S_OK;
    });
    const std::u16string question = u"Failed to process request file %s.\nWould you like to continue with next one?";
    // One run of the command: the requests it gets, the answers given on the way, and what must
    // come out.
    struct Case
    {
        const char* what;
        std::vector<bool> goodOnes;  // the requests in order: true a good one, false one that fails
        std::deque<bool> answers;    // to the question whether to go on
        std::vector<int> askedAbout; // the requests the question names
        // A failing request counts as well, because it fails after its key choice: one good and
        // one bad request make two choices.
        int picks;                   // key choices the library shows
        int updates;                 // in the reply, which is opened; 0: no reply at all
        mail::HRESULT returned;      // to the host
        bool reported;               // the failure shown with its context
    };
    // In the case where the middle one fails, request 0 is answered, request 1 fails after its
    // choice and the question names r1.zxr. The No stops before request 2, which leaves 2 choices,
    // 1 update in the reply and S_OK. When the last one fails there is no next one, so nothing is
    // asked.
    const std::vector<Case> cases{
        {"the last fails", {true, false}, {}, {}, 2, 1, mail::S_OK, false},
        {"the first fails, go on", {false, true}, {true}, {0}, 2, 1, mail::S_OK, false},
        {"the first fails, stop", {false, true}, {false}, {0}, 1, 0, mail::E_ABORT, false},
        {"the middle fails, stop", {true, false, true}, {false}, {1}, 2, 1, mail::S_OK, false},
        {"all good, one reply", {true, true, true}, {}, {}, 3, 3, mail::S_OK, false},
        {"the only one fails", {false}, {}, {}, 1, 0, mail::MAPI_E_CALL_FAILED, true},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& k = cases[n];
        SCOPED_TRACE(k.what);
        // A subject of its own for each case keeps the reply search from finding a reply that an
        // earlier case left in Drafts.
        const std::string subject = "key please " + std::to_string(n);
        std::string mime = "From: ann@example.org\r\nTo: me@example.org\r\nSubject: " + subject +
                           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
                           "--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
        for (std::size_t r = 0; r < k.goodOnes.size(); ++r)
            mime += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename=\"r" +
                    std::to_string(r) + ".zxr\"\r\n\r\n" +
                    QByteArray::fromStdString(k.goodOnes[r] ? good : bad).toBase64().toStdString() + "\r\n";
        ComPtr<mapi::MapiMessage> received = parse(mime + "--XX--\r\n");
        EditorWindow read;
        read.addPlain(u"hi");
        CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
        c.root->window().hasKeyRequest = static_cast<int>(k.goodOnes.size());
        // The fixture's records live through the whole loop, so each case starts by emptying them.
        scripted.questions.clear();
        scripted.reports.clear();
        scripted.notices.clear();
        scripted.answers = k.answers;
        shown.clear();
        int picks = 0;
        // Arranged for exactly the number of choices expected, and the count is compared after the
        // run.
        pickFirstKeyEachTime(picks, k.picks);
        EXPECT_EQ(c.run(c.id(Cmd::ProcessKeyRequest)), k.returned);
        EXPECT_EQ(picks, k.picks);
        std::vector<std::u16string> expectedQuestions;
        // The %s is replaced by the attachment's name, so number 1 gives r1.zxr.
        for (int r : k.askedAbout) {
            std::u16string q = question;
            q.replace(q.find(u"%s"), 2, u"r" + zxp::platform::toUtf16Lossy(std::to_string(r)) + u".zxr");
            expectedQuestions.push_back(q);
        }
        EXPECT_EQ(scripted.questions, expectedQuestions);
        // Once a reply was made a failure is not reported; a No is a cancellation.
        if (k.reported) {
            ASSERT_EQ(scripted.reports.size(), 1u);
            EXPECT_EQ(scripted.reports[0].code, 0xC0210001u);
            EXPECT_EQ(scripted.reports[0].context, LoadTextW(str::CtxProcessRequest));
        } else {
            EXPECT_TRUE(scripted.reports.empty());
        }
        const std::u16string replySubject = u"Zentrox+ key update (RE: " + zxp::platform::toUtf16Lossy(subject) + u")";
        ComPtr<mapi::MapiMessage> reply = keyUpdateReply(replySubject);
        // Without a good request no reply may exist and none may have been opened; the checks
        // after this need one.
        if (k.updates == 0) {
            EXPECT_FALSE(reply);
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_TRUE(reply);
        // One entry in the list means the reply was opened once, however many updates it holds.
        EXPECT_EQ(shown, std::vector<std::u16string>{replySubject});
        const std::vector<std::u16string> names = attachmentNames(reply->item());
        // Counts only the .zxu files, because the reply has the instructions attached as well.
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& a) { return a.ends_with(u".zxu"); }),
                  k.updates);
        EXPECT_FALSE(commandFoldersLeft());
    }
}

// A received request, whose key choice is cancelled: the run ends at once, with nothing reported and
// no reply.
TEST_F(CommandsTest, ACancelledKeyChoiceEndsTheRequestsQuietly)
{
    // The same request is attached twice under two names, so a second key choice would appear if
    // the cancel did not end the run.
    const QByteArray request = QByteArray::fromStdString(requestKeyAttachment());
    std::string mime =
        "From: ann@example.org\r\nTo: me@example.org\r\nSubject: two keys\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
    for (const char* name : {"first.zxr", "second.zxr"})
        mime += std::string("--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                            "Content-Disposition: attachment; filename=\"") +
                name + "\"\r\n\r\n" + request.toBase64().toStdString() + "\r\n";
    ComPtr<mapi::MapiMessage> received = parse(mime + "--XX--\r\n");
    EditorWindow read;
    read.addPlain(u"hi");
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
    c.root->window().hasKeyRequest = 2;
    int choices = 0;
    // Cancels the first dialog and counts it. The count is compared with 1 after the run.
    zxp::ui::testing::whenModal([&choices](QWidget* modal) {
        ++choices;
        zxp::ui::testing::clickControl(modal, zxp::ui::IDCANCEL);
    });
    // A cancel is passed to the host as something other than S_OK, although nothing is shown to
    // the user.
    EXPECT_NE(c.run(c.id(Cmd::ProcessKeyRequest)), mail::S_OK);
    EXPECT_EQ(choices, 1) << "the second request is not asked about";
    EXPECT_TRUE(scripted.questions.empty());
    EXPECT_TRUE(scripted.reports.empty());
    EXPECT_TRUE(drafts().empty()) << "no reply was made";
}

// A wrong file is not an error of the command: it is named in a notice, the command answers S_OK,
// and the list of reports stays empty.
TEST_F(CommandsTest, AnUpdateThatIsNotOneIsNamedAndNothingIsImported)
{
    ComPtr<mapi::MapiMessage> received =
        parse("From: bob@example.org\r\nTo: me@example.org\r\nSubject: your key\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
              "--XX\r\nContent-Type: application/octet-stream\r\n"
              "Content-Disposition: attachment; filename=\"bob.zxu\"\r\n\r\nnot an update\r\n--XX--\r\n");
    EditorWindow read;
    read.addPlain(u"hi");
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
    // Set by hand, as the command works from the window's count of update files.
    c.root->window().hasKeyUpdate = 1;
    ASSERT_EQ(c.run(c.id(Cmd::ProcessKeyUpdate)), mail::S_OK);
    EXPECT_EQ(scripted.notices,
              std::vector<std::u16string>{u"The file bob.zxu is not a valid update and has not been processed"});
    EXPECT_TRUE(scripted.reports.empty());
}

// Process Key Update over a received message's .zxu files, with an update that carries a key this
// key-file lost: an empty file is named as no update and the next one is still taken; the key comes
// back when the user agrees to the library's question, and a No imports nothing and is not reported.
TEST_F(CommandsTest, ProcessKeyUpdateImportsWhatTheUserAgreesTo)
{
    // The update this key-file's own request is answered with, as the reply to it carries it.
    const QByteArray request = QByteArray::fromStdString(requestKeyAttachment());
    ComPtr<mapi::MapiMessage> asked =
        parse("From: ann@example.org\r\nTo: me@example.org\r\nSubject: key\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
              "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"ann.zxr\"\r\n\r\n" +
              request.toBase64().toStdString() + "\r\n--XX--\r\n");
    {
        EditorWindow read;
        read.addPlain(u"hi");
        CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), asked.get(), &read);
        c.root->window().hasKeyRequest = 1;
        bool picked = false;
        pickFirstKeyWhenAsked(picked);
        ASSERT_EQ(c.run(c.id(Cmd::ProcessKeyRequest)), mail::S_OK);
        ASSERT_TRUE(picked);
    }
    ComPtr<mapi::MapiMessage> reply = keyUpdateReply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->item()->SaveAttachmentAsFile(2, dir() / "upd.zxu"), mail::S_OK);
    const std::string update = readAll(dir() / "upd.zxu");
    // Remembered because the test deletes the key and takes it back, and the default choice may be
    // lost on the way.
    std::uint8_t defaultSlot = 0;
    const bool hadDefault = Zxp_GetDefaultEncryptionKey(s_serial, &defaultSlot) == 0;
    // Asks the library itself whether the key is there, by both parts of its identity and not by
    // its slot, which may differ after the import.
    auto held = [] {
        std::uint8_t slot = 0;
        return Zxp_FindEncryptionKey(s_serial, s_keys[0].keyId, s_keys[0].keySubId, &slot) == 0;
    };

    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // name, content
        int answer;                                             // to the library's question
        bool done;                                              // the command answers S_OK
        std::vector<std::u16string> notices;
        bool imported;
    };
    // The order lets the cases build on each other. The declined one leaves the key missing, the
    // next brings it back, and the third deletes it again before its own import.
    const std::vector<Case> cases{
        {"declined", {{"bob.zxu", update}}, zxp::ui::IDNO, false, {}, false},
        {"agreed to", {{"bob.zxu", update}}, zxp::ui::IDYES, true, {}, true},
        {"an empty one, then one agreed to",
         {{"empty.zxu", ""}, {"bob.zxu", update}},
         zxp::ui::IDYES,
         true,
         {u"The file empty.zxu is not a valid update and has not been processed"},
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Deleted only when present, because after the declined case the key is already gone and a
        // second delete would not return 0.
        if (held()) {
            ASSERT_EQ(Zxp_DeleteEncryptionKey(s_serial, s_keys[0].keyId, s_keys[0].keySubId, 0), 0u);
        }
        std::string mime =
            "From: bob@example.org\r\nTo: me@example.org\r\nSubject: your key\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
        for (const auto& [name, content] : k.files)
            mime += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename=\"" +
                    name + "\"\r\n\r\n" + QByteArray::fromStdString(content).toBase64().toStdString() + "\r\n";
        ComPtr<mapi::MapiMessage> received = parse(mime + "--XX--\r\n");
        EditorWindow read;
        read.addPlain(u"hi");
        CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
        c.root->window().hasKeyUpdate = static_cast<int>(k.files.size());
        scripted.notices.clear();
        scripted.reports.clear();
        // The library asks in a box of its own, which the test answers as the user would.
        int questions = 0;
        // Has to be in place before the run, since the library's box holds up the command until it
        // is answered.
        zxp::ui::testing::whenModal([&questions, &k](QWidget* box) {
            if (zxp::ui::testing::clickControl(box, k.answer))
                ++questions;
        });
        // A No gives the host something other than S_OK, but the next checks show that it is not
        // reported as a failure.
        EXPECT_EQ(c.run(c.id(Cmd::ProcessKeyUpdate)) == mail::S_OK, k.done);
        EXPECT_EQ(questions, 1) << "the library asks once, about the real update";
        EXPECT_EQ(scripted.notices, k.notices);
        EXPECT_TRUE(scripted.reports.empty());
        EXPECT_EQ(held(), k.imported);
    }
    // Later tests find the key-file as it was.
    if (!held())
        ADD_FAILURE() << "the key did not come back";
    // Put back only when there was a default at the start; otherwise `defaultSlot` holds nothing
    // but its initial 0.
    if (hadDefault)
        (void)Zxp_SetDefaultEncryptionKey(s_serial, defaultSlot);
}

// A key-file without a key to give: a request it is asked to answer is reported as no key found.
class KeylessTest : public CommandsTest
{
public:
    // Hides the base fixture's set-up, so this suite gets its own key-file. The empty lambda adds
    // no key to the body.
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        s_serial = s_agent->installKeyFile(kPassword, [](zxp::zxpapi::keyfile::Body&) {});
        // The token must be enabled before the login. Both are asserted, as each test here needs a
        // token that is logged in.
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }
};

TEST_F(KeylessTest, ARequestNoKeyCanAnswerIsReportedAsNoKeyFound)
{
    // Making a request works without an encryption key; only answering one needs a key to give.
    const QByteArray request = QByteArray::fromStdString(requestKeyAttachment());
    ComPtr<mapi::MapiMessage> received =
        parse("From: ann@example.org\r\nTo: me@example.org\r\nSubject: key\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
              "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"ann.zxr\"\r\n\r\n" +
              request.toBase64().toStdString() + "\r\n--XX--\r\n");
    EditorWindow read;
    read.addPlain(u"hi");
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
    c.root->window().hasKeyRequest = 1;
    // With no key to offer there is no dialog to answer, so none is arranged. The failure comes
    // back to the host and is reported once with its context.
    EXPECT_NE(c.run(c.id(Cmd::ProcessKeyRequest)), mail::S_OK);
    ASSERT_EQ(scripted.reports.size(), 1u);
    EXPECT_EQ(scripted.reports[0].code, 0xC0210004u);
    EXPECT_EQ(scripted.reports[0].context, LoadTextW(str::CtxProcessRequest));
    EXPECT_TRUE(drafts().empty()) << "no reply was made";
}

// A key-file brought back from a copy made before its own request: the update that answers the
// request was sealed to a pair it no longer holds, and is reported as its key not found.
class RestoredKeyFileTest : public CommandsTest
{
public:
    // Gives the key-file one key in slot 1, because answering the request needs a key that can be
    // given.
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        s_serial = s_agent->installKeyFile(kPassword, [](zxp::zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxp::zxpapi::keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes,
                                                     zxp::zxpapi::keyfile::toName(u"k"), 0));
        });
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }
};

TEST_F(RestoredKeyFileTest, AnUpdateWhoseKeyIsMissingIsReportedAsKeyNotFound)
{
    // Taken before the request is made, since making it changes the key-file by adding the pair
    // that the answer will be sealed to.
    const std::string copy = readAll(s_agent->keyFilePath());
    const QByteArray request = QByteArray::fromStdString(requestKeyAttachment());
    ComPtr<mapi::MapiMessage> asked =
        parse("From: ann@example.org\r\nTo: me@example.org\r\nSubject: key\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
              "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"ann.zxr\"\r\n\r\n" +
              request.toBase64().toStdString() + "\r\n--XX--\r\n");
    {
        EditorWindow read;
        read.addPlain(u"hi");
        CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), asked.get(), &read);
        c.root->window().hasKeyRequest = 1;
        bool picked = false;
        pickFirstKeyWhenAsked(picked);
        // The request is answered by the same key-file, which still holds its key to give; just
        // the receiving side is turned back later.
        ASSERT_EQ(c.run(c.id(Cmd::ProcessKeyRequest)), mail::S_OK);
    }
    ComPtr<mapi::MapiMessage> reply = keyUpdateReply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->item()->SaveAttachmentAsFile(2, dir() / "upd.zxu"), mail::S_OK);
    const QByteArray update = QByteArray::fromStdString(readAll(dir() / "upd.zxu"));
    // Puts the older state back on disk. The token is then enabled again, so that the library
    // works from the restored file.
    writeAll(s_agent->keyFilePath(), copy);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    // The login is repeated only when the library says the token is not logged in; a nonzero
    // answer means it is not.
    if (Zxp_IsTokenLoggedIn(s_serial) != 0) {
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }

    ComPtr<mapi::MapiMessage> received =
        parse("From: ann@example.org\r\nTo: me@example.org\r\nSubject: your key\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
              "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"ann.zxu\"\r\n\r\n" +
              update.toBase64().toStdString() + "\r\n--XX--\r\n");
    EditorWindow read;
    read.addPlain(u"hi");
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
    c.root->window().hasKeyUpdate = 1;
    scripted.notices.clear();
    scripted.reports.clear();
    // Agrees to a question should one be asked, so that the failure cannot be put down to a
    // refusal.
    zxp::ui::testing::whenModal([](QWidget* box) { zxp::ui::testing::clickControl(box, zxp::ui::IDYES); });
    // The update is a valid one, so there is no notice about the file. What is missing is the key
    // to open it, which shows up as a single report.
    EXPECT_NE(c.run(c.id(Cmd::ProcessKeyUpdate)), mail::S_OK);
    EXPECT_TRUE(scripted.notices.empty());
    ASSERT_EQ(scripted.reports.size(), 1u);
    EXPECT_EQ(scripted.reports[0].code, 0xC0210004u);
    EXPECT_EQ(scripted.reports[0].context, LoadTextW(str::CtxProcessUpdate));
    // Compared byte for byte: a failed import must not leave a trace in the key-file.
    EXPECT_EQ(readAll(s_agent->keyFilePath()), copy) << "the key-file was changed";
}

// A key-file and its key both named "../x": the request (named after the key-file) and the update
// (named after the name at offset 200 of its record, here the key's) carry plain file names, and
// nothing is written outside the command's own folder.
class HostileNameTest : public CommandsTest
{
public:
    // Sets two names through separate callbacks, the key's in the body and the key-file's own in
    // the header. The request's file name comes from the one and the update's from the other.
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        s_serial = s_agent->installKeyFile(
            kPassword,
            [](zxp::zxpapi::keyfile::Body& body) {
                ASSERT_TRUE(zxp::zxpapi::keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes,
                                                         zxp::zxpapi::keyfile::toName(u"../x"), 0));
                const auto* slot = body.slot(1);
                ASSERT_NE(slot, nullptr);
                // Recorded by hand because the key is made here and not by the base fixture's
                // set-up.
                s_keys[0] = {slot->keyId, slot->keySubId};
            },
            [](zxp::zxpapi::keyfile::Header& header) { header.name = zxp::zxpapi::keyfile::toName(u"../x"); });
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }
};

TEST_F(HostileNameTest, TheRequestersNameNeverBecomesAPath)
{
    // The folder above the private one, where a name that climbed two levels from a command's
    // folder would end up.
    const fs::path outside = PrivateTempFolder().parent_path();
    std::u16string requestName;
    // The name is taken from the attachment while the request is made, so the first check covers
    // the requesting side.
    const QByteArray request = QByteArray::fromStdString(requestKeyAttachment(&requestName));
    EXPECT_EQ(requestName.find(u'/'), std::u16string::npos) << zxp::platform::toUtf8Lossy(requestName);
    EXPECT_TRUE(requestName.ends_with(u".zxr"));
    ComPtr<mapi::MapiMessage> received =
        parse("From: x@example.org\r\nTo: me@example.org\r\nSubject: key\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
              "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"x.zxr\"\r\n\r\n" +
              request.toBase64().toStdString() + "\r\n--XX--\r\n");
    EditorWindow read;
    read.addPlain(u"hi");
    CommandContext c(ext::EECONTEXT_READNOTEMESSAGE, session.get(), received.get(), &read);
    c.root->window().hasKeyRequest = 1;
    bool picked = false;
    pickFirstKeyWhenAsked(picked);
    ASSERT_EQ(c.run(c.id(Cmd::ProcessKeyRequest)), mail::S_OK);
    EXPECT_TRUE(picked);
    ComPtr<mapi::MapiMessage> reply = keyUpdateReply();
    ASSERT_TRUE(reply);
    const std::vector<std::u16string> names = attachmentNames(reply->item());
    // Two names are required before the second one is used: the instructions and then the update.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].ends_with(u".zxu"));
    EXPECT_EQ(names[1].find(u'/'), std::u16string::npos) << zxp::platform::toUtf8Lossy(names[1]);
    ASSERT_EQ(reply->item()->SaveAttachmentAsFile(2, dir() / "upd.zxu"), mail::S_OK);
    std::string requester;
    const std::string update = readAll(dir() / "upd.zxu");
    // The fourth argument hands back the requester's name as the record holds it. The record keeps
    // the raw name, so the file name has to be made plain where it is derived.
    ASSERT_TRUE(IsTransferBlobOfKind(
        kTransferUpdate, std::span(reinterpret_cast<const std::uint8_t*>(update.data()), update.size()), &requester));
    EXPECT_EQ(requester, "../x") << "the record does carry the hostile name";
    EXPECT_FALSE(commandFoldersLeft());
    // Three folders and two file names make six paths. From a command's own folder, ../x.zxu would
    // land in the private temp folder, which is one of the places looked at.
    for (const fs::path& where : {outside, PrivateTempFolder(), dir()})
        for (const char* name : {"x.zxu", "x.zxr"})
            EXPECT_FALSE(fs::exists(where / name)) << (where / name).string();
}

} // namespace
