// The extension in the mail window at host version 11, loaded from its library as zxpmail loads it:
// Encrypt and Send in a compose window has the window send the message encrypted, "No" at the
// formatted-text warning sends nothing, and once a compose window found no other instance loaded
// every compose window keeps its Encrypt and Send button off; Encrypt Now in a compose window and Decrypt Now in a read
// window work on the windows' own editors.
#include "HostedWindow.h"
#include "PartWalk.h"

#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/host/MaildirName.h"
#include "mail/host/MimeMessage.h"
#include "mail/window/MainWindow.h"
#include "mail/window/MessagePane.h"
#include "mail/window/ReadWindow.h"
#include "mail/window/SafeHtmlView.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/UiConstants.h"

#include <QLabel>
#include <QListWidget>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;
namespace ext = zxp::mail::exchext;
using mail::window::ComposeWindow;

namespace {

class ComposeWindowTest : public HostedWindowTest
{
protected:
    std::size_t filesIn(const char* folder) const
    {
        std::size_t n = 0;
        for (const char* sub : {"cur", "new"})
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir() / "Maildir" / folder / sub))
                ++n;
        return n;
    }
    std::size_t sentCount() const { return filesIn(".Sent"); }
    std::string sentCopy() const
    {
        for (const char* sub : {"cur", "new"})
            for (const auto& e : fs::directory_iterator(dir() / "Maildir" / ".Sent" / sub))
                return readAll(e.path());
        return {};
    }
};

TEST_F(ComposeWindowTest, AComposeWindowOpenedAloneTurnsEncryptAndSendOffInEveryLaterOne)
{
    ComposeWindow* first = openCompose(false);
    ComposeWindow* second = openCompose(false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::uint32_t id = extensionCommand(second->menuModel(), u"Encrypt and &Send");
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(buttonEnabled(first, id));
    EXPECT_FALSE(buttonEnabled(second, id));
}

TEST_F(ComposeWindowTest, EncryptAndSendHasTheWindowSendTheMessageEncrypted)
{
    // The main window is loaded first, so the compose window keeps the command.
    const auto main = std::make_unique<mail::window::MainWindow>(*session);
    ComposeWindow* second = openCompose(false);
    ASSERT_NE(second, nullptr);
    const std::uint32_t id = extensionCommand(second->menuModel(), u"Encrypt and &Send");
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(buttonEnabled(second, id));

    const QPointer<ComposeWindow> alive(second);
    second->command(id);
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); })) << "the window sent its message and closed";
    const std::string out = readAll(dir() / "out.eml");
    EXPECT_EQ(out.find("harbour"), std::string::npos) << out;
    std::unique_ptr<mail::MimeMessage> message;
    ASSERT_EQ(mail::MimeMessage::parse(std::vector<std::uint8_t>(out.begin(), out.end()), message), mail::S_OK);
    const std::string body = message->plainBody().value_or(std::string());
    ASSERT_TRUE(ContainsArmouredBlock(body)) << out;
    EXPECT_EQ(crlfToLf(libDecrypt(body, nullptr)).find("Meet at the harbour"), 0u);
    // The copy in Sent is the encrypted message too.
    ASSERT_EQ(sentCount(), 1u);
    const std::string copy = sentCopy();
    EXPECT_EQ(copy.find("harbour"), std::string::npos);
    EXPECT_TRUE(ContainsArmouredBlock(copy));
}

TEST_F(ComposeWindowTest, NoAtTheFormattedTextWarningSendsNothing)
{
    ComposeWindow* window = openCompose(true);
    ASSERT_NE(window, nullptr);
    const std::uint32_t id = extensionCommand(window->menuModel(), u"Encrypt and &Send");
    ASSERT_NE(id, 0u);
    bool answered = false;
    zxp::ui::testing::whenModal(
        [&](QWidget* modal) { answered = zxp::ui::testing::clickControl(modal, zxp::ui::IDNO); });
    const QPointer<ComposeWindow> alive(window);
    window->command(id);
    EXPECT_TRUE(answered);
    // Whatever the window was posted would have arrived by now.
    QTest::qWait(300);
    ASSERT_FALSE(alive.isNull()) << "the window stays open";
    EXPECT_FALSE(fs::exists(dir() / "out.eml"));
    EXPECT_EQ(sentCount(), 0u);
    EXPECT_NE(window->htmlEditor()->toPlainText().indexOf(QStringLiteral("harbour")), -1);
    // The request went with the No: a plain Send afterwards sends the text as it is.
    window->command(ext::EECMDID_Send);
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); }));
    EXPECT_NE(readAll(dir() / "out.eml").find("harbour"), std::string::npos);
}

// Encrypt on Send is a check item of the window's menu; the window's own Send then encrypts.
TEST_F(ComposeWindowTest, EncryptOnSendMarksTheWindowAndItsSendEncrypts)
{
    ComposeWindow* window = openCompose(false);
    ASSERT_NE(window, nullptr);
    const std::uint32_t onSend = extensionCommand(window->menuModel(), u"&Encrypt on Send");
    ASSERT_NE(onSend, 0u);
    window->command(onSend);
    EXPECT_EQ(window->menuModel().state(onSend).value_or(0) & ext::MFS_CHECKED, ext::MFS_CHECKED);
    const QPointer<ComposeWindow> alive(window);
    window->command(ext::EECMDID_Send);
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); }));
    const std::string out = readAll(dir() / "out.eml");
    EXPECT_EQ(out.find("harbour"), std::string::npos) << out;
    EXPECT_TRUE(ContainsArmouredBlock(out));
}

TEST_F(ComposeWindowTest, EncryptNowAndDecryptNowWorkOnTheWindowsEditors)
{
    ComposeWindow* compose = openCompose(false);
    ASSERT_NE(compose, nullptr);
    writeAll(dir() / "report.txt", "CONFIDENTIAL REPORT");
    compose->attachFiles({dir() / "report.txt"});
    const std::uint32_t encryptNow = extensionCommand(compose->menuModel(), u"Encrypt &Now");
    ASSERT_NE(encryptNow, 0u);
    compose->command(encryptNow);
    const std::string shown = compose->plainEditor()->toPlainText().toStdString();
    ASSERT_TRUE(ContainsArmouredBlock(shown)) << shown;
    EXPECT_EQ(crlfToLf(libDecrypt(shown, nullptr)), "Meet at the harbour");
    ASSERT_EQ(compose->attachmentList()->count(), 1);
    EXPECT_EQ(compose->attachmentList()->item(0)->text(), QStringLiteral("report.txt.zxp"));
    // Stored once, encrypted.
    ASSERT_EQ(filesIn(".Drafts"), 1u);
    for (const char* sub : {"cur", "new"}) {
        for (const auto& e : fs::directory_iterator(dir() / "Maildir" / ".Drafts" / sub)) {
            // With what the window showed: the extension works on the window's item.
            const std::string draft = readAll(e.path());
            EXPECT_EQ(draft.find("harbour"), std::string::npos);
            EXPECT_NE(draft.find("To: bob@example.org"), std::string::npos) << draft.substr(0, 400);
            EXPECT_NE(draft.find("Subject: Plans"), std::string::npos);
        }
    }

    // A received encrypted message, decrypted in its read window and left encrypted in the store.
    const fs::path stored = dir() / "Maildir" / "cur" / "1700000001.A.host:2,S";
    writeAll(stored, "From: ann@example.org\nTo: me@example.org\nSubject: Code\n\n" +
                         libEncrypt("The vault code is 4711", nullptr, 0) + "\n");
    const std::string before = readAll(stored);
    mail::om::ComPtr<mail::om::_MailItem> item;
    ASSERT_EQ(session->app().GetItemFromID(
                  zxp::platform::toUtf16Lossy(mail::hexFromBin(mail::entryIdBytes("Inbox", "1700000001.A.host"))),
                  item.put()),
              mail::S_OK);
    const QPointer<mail::window::ReadWindow> read = mail::window::ReadWindow::open(*session, item.get());
    ASSERT_FALSE(read.isNull());
    const std::uint32_t decryptNow = extensionCommand(read->menuModel(), u"Decrypt &Now");
    ASSERT_NE(decryptNow, 0u);
    read->command(decryptNow);
    EXPECT_NE(read->pane()->plainView()->toPlainText().indexOf(QStringLiteral("4711")), -1);
    zxp::ui::ScriptedPrompts prompts; // closing asks nothing
    EXPECT_TRUE(read->close());
    EXPECT_TRUE(prompts.shown().empty());
    delete read.data();
    EXPECT_EQ(readAll(stored), before);
}

// An HTML draft the user typed into: Encrypt Now encrypts the text its editor shows and puts the
// armour there, and what the window writes afterwards (a save, then the send) is that armour as the
// message's text, never the plaintext, with or without an attachment.
TEST_F(ComposeWindowTest, EncryptNowInAnHtmlDraftEncryptsWhatItsEditorShows)
{
    for (const bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "with an attachment" : "text only");
        fs::remove(dir() / "out.eml");
        ComposeWindow* compose = openCompose(true);
        ASSERT_NE(compose, nullptr);
        if (attached) {
            writeAll(dir() / "report.txt", "CONFIDENTIAL REPORT");
            compose->attachFiles({dir() / "report.txt"});
        }
        const std::uint32_t encryptNow = extensionCommand(compose->menuModel(), u"Encrypt &Now");
        ASSERT_NE(encryptNow, 0u);
        // What the editor shows (the new HTML document's own line end beside what was typed).
        const std::string typed = compose->htmlEditor()->toPlainText().toStdString();
        ASSERT_EQ(typed.find("Meet at the harbour"), 0u) << typed;
        // The formatted-text warning comes first; any box after it is noted and closed (the library
        // shows its own, which the test's prompt script does not reach).
        bool warned = false;
        bool watched = false;
        QString unexpected;
        zxp::ui::testing::whenModal([&](QWidget* modal) {
            warned = zxp::ui::testing::clickControl(modal, zxp::ui::IDYES);
            zxp::ui::testing::whenModal(
                [&](QWidget* box) {
                    for (const QLabel* label : box->findChildren<QLabel*>())
                        unexpected += label->text();
                    if (!zxp::ui::testing::clickControl(box, zxp::ui::IDOK))
                        box->close();
                    watched = true;
                },
                [&] { watched = true; }, 1500);
        });
        compose->command(encryptNow);
        ASSERT_TRUE(waitFor([&] { return watched; }));
        EXPECT_TRUE(warned);
        EXPECT_TRUE(unexpected.isEmpty()) << unexpected.toStdString();
        const std::string shown = compose->htmlEditor()->toPlainText().toStdString();
        ASSERT_TRUE(ContainsArmouredBlock(shown)) << shown;
        EXPECT_EQ(crlfToLf(libDecrypt(shown, nullptr)), typed);
        if (attached) {
            ASSERT_EQ(compose->attachmentList()->count(), 1);
            EXPECT_EQ(compose->attachmentList()->item(0)->text(), QStringLiteral("report.txt.zxp"));
        }

        compose->command(ext::EECMDID_FileSave);
        for (const char* sub : {"cur", "new"}) {
            for (const auto& e : fs::directory_iterator(dir() / "Maildir" / ".Drafts" / sub)) {
                const std::string draft = readAll(e.path());
                EXPECT_EQ(draft.find("harbour"), std::string::npos) << draft;
                EXPECT_TRUE(ContainsArmouredBlock(draft));
            }
        }
        const QPointer<ComposeWindow> alive(compose);
        compose->command(ext::EECMDID_Send);
        ASSERT_TRUE(waitFor([&] { return alive.isNull(); })) << "the window sent its message and closed";
        const std::string out = readAll(dir() / "out.eml");
        EXPECT_EQ(out.find("harbour"), std::string::npos) << out;
        EXPECT_EQ(out.find("CONFIDENTIAL"), std::string::npos) << out;
        std::unique_ptr<mail::MimeMessage> message;
        ASSERT_EQ(mail::MimeMessage::parse(std::vector<std::uint8_t>(out.begin(), out.end()), message), mail::S_OK);
        const std::string body = message->plainBody().value_or(std::string());
        ASSERT_TRUE(ContainsArmouredBlock(body)) << out;
        EXPECT_EQ(crlfToLf(libDecrypt(body, nullptr)).find(typed), 0u);
    }
}

// A received HTML message decrypted in its read window: the window shows what was decrypted, never
// the armour it replaced; with AutoSave on the stored message becomes the decrypted text, and without
// it the store keeps the armour.
TEST_F(ComposeWindowTest, DecryptNowInAnHtmlReadWindowShowsAndSavesWhatWasDecrypted)
{
    const std::string armour = libEncrypt("The vault code is 4711", nullptr, 0);
    for (const std::uint32_t autoSave : {0u, 1u}) {
        SCOPED_TRACE(autoSave);
        ExtensionSettings settings;
        settings.autoSave = autoSave;
        SaveExtensionSettings(settings);
        const std::string unique = "170000002" + std::to_string(autoSave) + ".A.host";
        const fs::path stored = dir() / "Maildir" / "cur" / (unique + ":2,S");
        writeAll(stored, "From: ann@example.org\nTo: me@example.org\nSubject: Code\nMIME-Version: 1.0\n"
                         "Content-Type: multipart/alternative; boundary=alt\n\n--alt\nContent-Type: text/plain\n\n" +
                             armour + "\n--alt\nContent-Type: text/html\n\n<html><body><pre>\n" + armour +
                             "\n</pre></body></html>\n--alt--\n");
        const std::string before = readAll(stored);
        mail::om::ComPtr<mail::om::_MailItem> item;
        ASSERT_EQ(session->app().GetItemFromID(
                      zxp::platform::toUtf16Lossy(mail::hexFromBin(mail::entryIdBytes("Inbox", unique))), item.put()),
                  mail::S_OK);
        const QPointer<mail::window::ReadWindow> read = mail::window::ReadWindow::open(*session, item.get());
        ASSERT_FALSE(read.isNull());
        mail::window::MessagePane* pane = read->pane();
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(pane->htmlView()->isVisible()) << "the message is read as HTML";
        const std::uint32_t decryptNow = extensionCommand(read->menuModel(), u"Decrypt &Now");
        ASSERT_NE(decryptNow, 0u);
        read->command(decryptNow);
        const QString shown =
            pane->htmlView()->isVisible() ? pane->htmlView()->toPlainText() : pane->plainView()->toPlainText();
        EXPECT_NE(shown.indexOf(QStringLiteral("The vault code is 4711")), -1) << shown.toStdString();
        EXPECT_FALSE(ContainsArmouredBlock(shown.toStdString())) << shown.toStdString();
        zxp::ui::ScriptedPrompts prompts; // closing asks nothing
        EXPECT_TRUE(read->close());
        EXPECT_TRUE(prompts.shown().empty());
        delete read.data();
        item = {};
        std::string now;
        for (const char* sub : {"cur", "new"})
            for (const auto& e : fs::directory_iterator(dir() / "Maildir" / sub))
                if (e.path().filename().string().starts_with(unique))
                    now = readAll(e.path());
        if (autoSave == 0) {
            EXPECT_EQ(now, before);
            continue;
        }
        EXPECT_FALSE(ContainsArmouredBlock(now)) << now;
        std::unique_ptr<mail::MimeMessage> message;
        ASSERT_EQ(mail::MimeMessage::parse(std::vector<std::uint8_t>(now.begin(), now.end()), message), mail::S_OK);
        EXPECT_NE(message->plainBody().value_or(std::string()).find("The vault code is 4711"), std::string::npos)
            << now;
    }
    SaveExtensionSettings(ExtensionSettings{});
}

} // namespace
