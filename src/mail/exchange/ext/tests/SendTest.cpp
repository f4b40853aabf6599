// Sending through the extension: what leaves holds the armoured block and encrypted attachments
// only, the key choice decides what is encrypted with what, and a draft's state travels with it.
#include "ExtensionFixture.h"
#include "PartWalk.h"

#include "mail/exchange/core/ExchFiles.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/host/PropertyHeader.h"

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;

namespace {

class SendTest : public ExtensionTest
{};

TEST_F(SendTest, AMessageLeavesWithOneArmouredBodyAndEncryptedAttachmentsOnly)
{
    ComPtr<mapi::MapiMessage> m = parse(fullMessage());
    markForEncryption(m.get());
    ASSERT_EQ(send(m.get()), mail::S_FALSE);
    EXPECT_EQ(scripted.pickerCalls, 1);
    EXPECT_TRUE(scripted.reports.empty());

    const std::vector<std::uint8_t> wire = m->message().serializeForTransport();
    ASSERT_FALSE(wire.empty());
    writeAll(dir() / "sent.eml", std::string(wire.begin(), wire.end()));
    const std::vector<Part> parts = walkParts(dir() / "sent.eml");
    ASSERT_EQ(parts.size(), 4u);
    std::vector<std::string> names;
    for (const Part& p : parts) {
        // Nothing of any plaintext anywhere, the attached message included.
        EXPECT_FALSE(holdsPlaintext(p)) << p.type << " " << p.name;
        EXPECT_NE(p.type, "text/html") << "an HTML body would be a second form of the text";
        names.push_back(p.name);
    }
    // The body: one text/plain part with the block, which the message-and-file library reads.
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_EQ(crlfToLf(libDecrypt(parts[0].content, nullptr)),
              "Meet at the harbour at midnight \u2014 bring the map, Gr\u00fc\u00dfe.");
    EXPECT_EQ(names, (std::vector<std::string>{"", "report.doc.zxp", "map.zxp", ""}));
    // The attachments decrypt with the library's file reader.
    const std::pair<int, std::string> files[] = {{1, "CONFIDENTIAL REPORT"},
                                                 {2, std::string("\x89PNG\r\n\x1a\nMAPDATA")}};
    for (const auto& [index, plain] : files) {
        writeAll(dir() / "a.zxp", parts[index].content);
        std::filesystem::remove(dir() / "a.out");
        ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(dir() / "a.zxp").c_str(),
                                      w(dir() / "a.out").c_str(), nullptr),
                  0u);
        EXPECT_EQ(readAll(dir() / "a.out"), plain);
    }
    // The attached message's body is a block of its own.
    EXPECT_EQ(parts[3].depth, 1);
    EXPECT_EQ(crlfToLf(libDecrypt(parts[3].content, nullptr)), "The vault code is 4711");
    // No key choice outlives the send.
    EXPECT_EQ(state().messageKey.keyId(), 0u);
    EXPECT_EQ(state().attachmentKey.slot(), 0xFFFFFFFFu);
}

TEST_F(SendTest, TheSubjectTravelsInsideWhenObscured)
{
    ExtensionSettings settings = CurrentSettings();
    settings.changeSubject = 1;
    StoreSettings(settings);
    ComPtr<mapi::MapiMessage> m =
        parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: Takeover\r\n\r\nbody\r\n");
    markForEncryption(m.get());
    ASSERT_EQ(send(m.get()), mail::S_FALSE);
    EXPECT_EQ(m->message().subject(), "A Zentrox+ Encrypted Message");
    EXPECT_EQ(crlfToLf(libDecrypt(m->message().plainBody().value_or(""), nullptr)), "Subject : Takeover\n\nbody\n");
}

TEST_F(SendTest, NothingToEncryptOrACancelledPicker)
{
    // An empty message with encrypt on send: the picker runs, nothing is encrypted, it goes.
    ComPtr<mapi::MapiMessage> empty = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\n");
    markForEncryption(empty.get());
    ASSERT_EQ(send(empty.get()), mail::S_FALSE);
    EXPECT_EQ(scripted.pickerCalls, 1);
    EXPECT_FALSE(ContainsArmouredBlock(empty->message().plainBody().value_or("")));

    // Cancelling the picker stops the send and leaves the message as it was.
    scripted.pickerStatus = 0x401C000A;
    ComPtr<mapi::MapiMessage> m = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nsecret\r\n");
    markForEncryption(m.get());
    EXPECT_EQ(send(m.get()), mail::E_ABORT);
    EXPECT_EQ(m->message().plainBody().value_or(""), "secret\r\n");

    // Not marked, not preferred: no question, no picker, sent as it is.
    scripted.pickerStatus = 0;
    ComPtr<mapi::MapiMessage> plain = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nhello\r\n");
    ASSERT_EQ(send(plain.get()), mail::S_FALSE);
    EXPECT_EQ(scripted.pickerCalls, 2);
    EXPECT_TRUE(scripted.questions.empty());

    // An HTML-only body cannot be encrypted here: the send stops rather than let it out.
    ComPtr<mapi::MapiMessage> html = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n"
                                           "Content-Type: text/html\r\n\r\n<p>secret</p>\r\n");
    markForEncryption(html.get());
    EXPECT_EQ(send(html.get()), mail::E_ABORT);
    EXPECT_NE(html->message().htmlBody().value_or("").find("secret"), std::string::npos);
}

TEST_F(SendTest, PreferEncryptedAsksAndAPasswordCoversTheAttachments)
{
    ExtensionSettings settings = CurrentSettings();
    settings.preferEncrypted = 1;
    StoreSettings(settings);
    const Digest password = digestOf(u"open sesame");
    scripted.pickedPassword = password;
    scripted.answers = {true};
    open("11.0.8217.0"); // the root copies the setting when it is made
    ComPtr<mapi::MapiMessage> m = parse(
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nby password\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"k.zxr\"\r\n\r\n"
        "REQUEST\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"notes.txt\"\r\n\r\nNOTES\r\n--b--\r\n");
    ASSERT_EQ(send(m.get()), mail::S_FALSE);
    ASSERT_EQ(scripted.questions.size(), 1u);
    EXPECT_EQ(scripted.questions[0], u"Would you like to encrypt this message before it is sent?");
    EXPECT_EQ(crlfToLf(libDecrypt(m->message().plainBody().value_or(""), &password)), "by password");
    const auto list = m->message().attachments();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].fileName, "k.zxr"); // key requests travel as they are
    EXPECT_EQ(list[1].fileName, "notes.txt.zxp");
    std::vector<std::uint8_t> data;
    ASSERT_EQ(m->message().attachmentData(1, data), mail::S_OK);
    writeAll(dir() / "n.zxp", std::string(data.begin(), data.end()));
    ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(dir() / "n.zxp").c_str(), w(dir() / "n.txt").c_str(),
                                  password.data()),
              0u);
    EXPECT_EQ(readAll(dir() / "n.txt"), "NOTES");
}

TEST_F(SendTest, AnEncryptedFileIsNotWrappedTwice)
{
    writeAll(dir() / "plain.bin", "already secret");
    ASSERT_EQ(writeWithKey(dir() / "plain.bin", dir() / "done.zxp", 1), 0u);
    const std::string encrypted = readAll(dir() / "done.zxp");
    ComPtr<mapi::MapiMessage> m = parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\ntext\r\n");
    m->message().addAttachment("done.zxp", "application/octet-stream",
                               std::span(reinterpret_cast<const std::uint8_t*>(encrypted.data()), encrypted.size()));
    m->message().addAttachment("empty.txt", "text/plain", {});
    markForEncryption(m.get());
    ASSERT_EQ(send(m.get()), mail::S_FALSE);
    const auto list = m->message().attachments();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].fileName, "done.zxp");
    EXPECT_EQ(list[1].fileName, "empty.txt");
    std::vector<std::uint8_t> data;
    ASSERT_EQ(m->message().attachmentData(0, data), mail::S_OK);
    EXPECT_EQ(std::string(data.begin(), data.end()), encrypted);
}

// The draft's state word as stored, and what a compose window opening it takes from it.
TEST_F(SendTest, ADraftsStateTravelsWithIt)
{
    struct Case
    {
        std::int32_t stored;
        std::uint32_t encryptOnSend, forceViewer, encryptionDisabled;
    };
    // 200 is ignored as a whole (the window keeps its state); 8 is a bit that means nothing.
    const Case cases[] = {{200, 1, 1, 1}, {0, 0, 0, 0}, {8, 0, 0, 0}, {4 | 32, 1, 1, 0}};
    for (const Case& c : cases) {
        ComPtr<mapi::MapiMessage> draft;
        ASSERT_EQ(session->CreateMessage(draft.put()), mail::S_OK);
        draft->message().setPlainBody("draft");
        auto tag = NamedPropertyTag(draft.get(), mail::namedKey(mail::PS_EXTENSION_PROPERTIES, "ZXPStoredParams"),
                                    mail::PT_LONG, true);
        ASSERT_TRUE(tag);
        ASSERT_EQ(draft->SetProps({{*tag, c.stored}}), mail::S_OK);
        ASSERT_EQ(draft->SaveChanges(0), mail::S_OK);
        std::vector<mapi::SPropValue> id;
        ASSERT_EQ(draft->GetProps({mail::PR_ENTRYID}, id), mail::S_OK);
        ComPtr<mapi::MapiMessage> reopened;
        ASSERT_EQ(session->OpenEntry(std::get<std::vector<std::uint8_t>>(id[0].value), reopened.put()), mail::S_OK);

        auto ctx = install(ext::EECONTEXT_SENDNOTEMESSAGE, reopened.get());
        ASSERT_EQ(ctx->installed, mail::S_OK);
        WindowState& window = ctx->root->window();
        window.encryptOnSend = window.forceViewer = window.encryptionDisabled = 1;
        (void)ctx->events->OnRead(ctx->callback);
        EXPECT_EQ(window.encryptOnSend, c.encryptOnSend) << c.stored;
        EXPECT_EQ(window.forceViewer, c.forceViewer) << c.stored;
        EXPECT_EQ(window.encryptionDisabled, c.encryptionDisabled) << c.stored;

        // Saving writes the window's state back, never the meaningless bit, and the 14-byte key.
        window.messageKey.setKeyId(0x01020304);
        EXPECT_EQ(ctx->events->OnWriteComplete(ctx->callback, 0), mail::S_FALSE);
        std::vector<mapi::SPropValue> values;
        auto keyTag = NamedPropertyTag(reopened.get(), mail::namedKey(mail::PS_EXTENSION_PROPERTIES, "ZXPKey"),
                                       mail::PT_BINARY, false);
        ASSERT_TRUE(keyTag);
        ASSERT_EQ(reopened->GetProps({*tag, *keyTag}, values), mail::S_OK);
        const auto bits = static_cast<std::uint32_t>(std::get<std::int32_t>(values[0].value));
        EXPECT_EQ(bits & 8u, 0u);
        EXPECT_EQ((bits & 4u) != 0, c.encryptOnSend == 1);
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(values[1].value).size(), 14u);
    }
}

} // namespace
