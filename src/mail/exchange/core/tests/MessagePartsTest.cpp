// The extension's work on messages of the mail host (a real Maildir): property streams, the body's
// armoured block and header fields, the body shown in the viewer, the reply key and the detach of
// encrypted attachments, with the real token agent.
#include "InteropFixture.h"

#include "mail/exchange/core/MessageEditors.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/host/MailHostSettings.h"
#include "mail/host/om/HostApplication.h"

using namespace zxp::exch;
using namespace zxp::exch::testing;
using zxp::mail::om::ComPtr;
namespace mapi = zxp::mail::mapi;

namespace {

// The stream works on its own copy of the bytes. With a target string, each commit replaces that
// string, which must outlive the stream. Without one the commit function is empty, and rewriting
// such a stream fails, which the tests use as a read-only stream.
ComPtr<IStream> memoryStream(std::string_view bytes, std::string* committed = nullptr)
{
    mapi::MemoryStream::CommitFn commit;
    if (committed != nullptr)
        commit = [committed](std::span<const std::uint8_t> b) {
            committed->assign(b.begin(), b.end());
            return zxp::mail::S_OK;
        };
    return ComPtr<IStream>(new mapi::MemoryStream(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), commit));
}

class MessagePartsTest : public InteropTest
{
protected:
    void SetUp() override
    {
        // Must come first: it creates the directory that dir() returns, and the Maildir is placed
        // below it.
        InteropTest::SetUp();
        zxp::mail::MailHostSettings settings;
        settings.maildir = dir() / "Maildir";
        ComPtr<zxp::mail::om::HostApplication> app(zxp::mail::om::HostApplication::create(settings));
        session = ComPtr<mapi::MapiSession>(new mapi::MapiSession(app.get()));
    }
    // Uses EXPECT because a function that returns a value cannot contain ASSERT; after a failed
    // creation the next line would work on an empty pointer.
    ComPtr<MapiMessage> messageWithBody(const std::string& body)
    {
        ComPtr<MapiMessage> m;
        EXPECT_EQ(session->CreateMessage(m.put()), zxp::mail::S_OK);
        m->message().setPlainBody(body);
        return m;
    }
    // The order follows MAPI: set the properties, open the data stream for writing, fill it, then
    // save the attachment. The name is stored as given, path parts included, which the detach test
    // relies on. A failing ASSERT ends only this helper and not the test that called it.
    void attach(MapiMessage* m, const std::string& name, const std::string& bytes)
    {
        ComPtr<mapi::MapiAttach> a;
        ASSERT_EQ(m->CreateAttach(a.put()), zxp::mail::S_OK);
        ASSERT_EQ(
            a->SetProps({{zxp::mail::PR_ATTACH_METHOD, std::int32_t{1}}, {zxp::mail::PR_ATTACH_LONG_FILENAME_W, name}}),
            zxp::mail::S_OK);
        ComPtr<IStream> data;
        ASSERT_EQ(a->OpenProperty(zxp::mail::PR_ATTACH_DATA_BIN, mapi::IID_IStream,
                                  mapi::MAPI_MODIFY | mapi::MAPI_CREATE, data.put()),
                  zxp::mail::S_OK);
        ASSERT_TRUE(RewriteStream(data.get(), bytes));
        ASSERT_EQ(a->SaveChanges(mapi::KEEP_OPEN_READWRITE), zxp::mail::S_OK);
    }
    // Goes through files because the extension's writer takes paths. Each call overwrites the same
    // two files, so the result is returned as a string.
    std::string encryptedFile(const std::string& content)
    {
        writeAll(dir() / "attachment.plain", content);
        EXPECT_EQ(writeWithKey(dir() / "attachment.plain", dir() / "attachment.zxp", 0), 0u);
        return readAll(dir() / "attachment.zxp");
    }

    ComPtr<mapi::MapiSession> session;
};

TEST_F(MessagePartsTest, StreamsReadAndRewrite)
{
    std::string text;
    // An empty stream is an error for reading text, whereas IsStreamBlank below accepts it as
    // blank. The temporary pointer keeps the stream alive until the call is over.
    EXPECT_EQ(ReadStreamText(memoryStream("").get(), text), E_INVALIDARG);
    ASSERT_EQ(ReadStreamText(memoryStream("body text").get(), text), zxp::mail::S_OK);
    EXPECT_EQ(text, "body text");
    std::u16string wide;
    // The explicit length keeps the NUL bytes, which are the high halves of two little-endian
    // UTF-16 units.
    ASSERT_EQ(ReadStreamWideText(memoryStream(std::string("h\0i\0", 4)).get(), wide), zxp::mail::S_OK);
    EXPECT_EQ(wide, u"hi");

    std::string committed;
    // The new text is shorter than the old one, so the stream must be cut as well as overwritten.
    // Otherwise the tail of the old text would follow "new".
    EXPECT_TRUE(RewriteStream(memoryStream("a much longer old text", &committed).get(), "new"));
    EXPECT_EQ(committed, "new");
    EXPECT_TRUE(RewriteStreamWide(memoryStream("old", &committed).get(), u"w"));
    // One UTF-16 unit makes two bytes; no terminator is written.
    EXPECT_EQ(committed, std::string("w\0", 2));
    EXPECT_FALSE(RewriteStream(memoryStream("read only").get(), "x"));

    // The break at the end of the text opens one more, empty line, which becomes the second
    // paragraph.
    EXPECT_TRUE(WriteHtmlBody(memoryStream("old", &committed).get(), "a <b>\r\n"));
    EXPECT_EQ(committed, "<HTML>\r\n<BODY>\r\n<DIV><SPAN>a &lt;b&gt;</SPAN></DIV>\r\n<DIV><SPAN></SPAN>&nbsp;</DIV>\r\n"
                         "</BODY>\r\n</HTML>\r\n");

    EXPECT_TRUE(IsStreamBlank(memoryStream("   ").get()));
    EXPECT_TRUE(IsStreamBlank(memoryStream("").get()));
    EXPECT_FALSE(IsStreamBlank(memoryStream("  x ").get()));

    // The size is 12305 bytes, so a copy in blocks of 4096 ends with a short block of 17.
    const std::string content = pattern(3 * 4096 + 17);
    ASSERT_TRUE(StreamToFile(memoryStream(content).get(), content.size(), dir() / "out.bin"));
    EXPECT_TRUE(readAll(dir() / "out.bin") == content);
    // Six bytes are asked for but the stream holds five. A short stream must count as a failure
    // and not as a smaller file.
    EXPECT_FALSE(StreamToFile(memoryStream("short").get(), 6, dir() / "short.bin"));
    ASSERT_TRUE(FileToStream(dir() / "out.bin", memoryStream("old", &committed).get()));
    EXPECT_TRUE(committed == content);
    EXPECT_FALSE(FileToStream(dir() / "missing.bin", memoryStream("old", &committed).get()));
}

TEST_F(MessagePartsTest, HeaderFieldsOfAMessageBody)
{
    std::string armoured;
    const KeyUseRecord use = keyUse(0);
    // The second argument asks for the viewer, which is what field 8 reports as 1 further down.
    ASSERT_EQ(EncodeBlock("in a message", true, &use, 0, armoured), 0u);
    ComPtr<MapiMessage> encrypted = messageWithBody("Hello\r\n" + armoured + "\r\n");
    ComPtr<MapiMessage> plain = messageWithBody("nothing secret here\r\n");

    EXPECT_TRUE(BodyHasArmouredBlock(encrypted.get()));
    EXPECT_FALSE(BodyHasArmouredBlock(plain.get()));
    std::vector<std::uint8_t> field;
    ASSERT_EQ(ReadMessageHeaderField(encrypted.get(), 8, field), 0u);
    EXPECT_EQ(zxp::loadLe32(field.data()), 1u) << "the viewer flag";
    ASSERT_EQ(ReadMessageHeaderField(encrypted.get(), 128, field), 0u);
    EXPECT_EQ(zxp::loadLe32(field.data() + 10), s_keys[0].keyId);
    // Three failures are kept apart: a field that cannot be read, a body without an armoured
    // block, and no message at all.
    EXPECT_EQ(ReadMessageHeaderField(encrypted.get(), 3, field), code::Failed);
    EXPECT_EQ(ReadMessageHeaderField(plain.get(), 8, field), code::NoArmouredBody);
    EXPECT_EQ(ReadMessageHeaderField(nullptr, 8, field), code::NoMessage);

    // The viewer shows the plaintext; nothing is written back into the message.
    ASSERT_EQ(DecryptBodyToViewer(nullptr, encrypted.get()), 0u);
    ASSERT_EQ(scripted.viewed.size(), 1u);
    // The plaintext takes the place of the armoured block, while the text before and after it is
    // still shown.
    EXPECT_EQ(scripted.viewed[0], u"Hello\r\n\r\nin a message\r\n");
    EXPECT_TRUE(BodyHasArmouredBlock(encrypted.get()));
    scripted.viewerResult = -1;
    EXPECT_EQ(DecryptBodyToViewer(nullptr, encrypted.get()), code::ViewerFailed);
    // The viewer is still set to fail, so NotEncrypted shows that the body is checked before the
    // viewer's result can matter.
    EXPECT_EQ(DecryptBodyToViewer(nullptr, plain.get()), code::NotEncrypted);
}

TEST_F(MessagePartsTest, TheReplyKeyIsFourteenBytesOrAbsent)
{
    ComPtr<MapiMessage> m = messageWithBody("reply");
    MessageKeyRef key;
    EXPECT_FALSE(HasReplyKey(m.get()));
    EXPECT_NE(GetReplyKey(m.get(), key), 0);
    // Only two parts of the key are set, but all fourteen bytes are compared after reading back,
    // so the untouched ones must survive too.
    key.setAlgorithm(9);
    key.setKeyId(0x01020304);
    ASSERT_EQ(SetReplyKey(m.get(), key), zxp::mail::S_OK);
    EXPECT_TRUE(HasReplyKey(m.get()));
    MessageKeyRef back;
    ASSERT_EQ(GetReplyKey(m.get(), back), 0);
    EXPECT_EQ(back.bytes, key.bytes);
    DeleteReplyKey(m.get());
    EXPECT_FALSE(HasReplyKey(m.get()));

    // A value of 13 bytes counts as absent and is left alone.
    std::vector<std::uint32_t> tags;
    ASSERT_EQ(m->GetIDsFromNames({zxp::mail::namedKey(zxp::mail::PS_EXTENSION_PROPERTIES, "ReplyKey")}, true, tags),
              zxp::mail::S_OK);
    // A named property's id sits in the upper 16 bits of the tag and its type in the lower 16. The
    // type is replaced by PT_BINARY, so 0x80010000 would become 0x80010102.
    const std::uint32_t tag = (tags[0] & 0xFFFF0000u) | zxp::mail::PT_BINARY;
    ASSERT_EQ(m->SetProps({{tag, std::vector<std::uint8_t>(13, 7)}}), zxp::mail::S_OK);
    EXPECT_FALSE(HasReplyKey(m.get()));
    // Deleting looks only for a valid reply key. A value of the wrong length may belong to
    // something else, so all 13 bytes must still be there afterwards.
    DeleteReplyKey(m.get());
    std::vector<mapi::SPropValue> values;
    (void)m->GetProps({tag}, values);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(values.at(0).value).size(), 13u);
}

TEST_F(MessagePartsTest, EncryptedAttachmentsAreDetachedIntoTheChosenFolder)
{
    const std::string content = pattern(5000);
    const std::string encrypted = encryptedFile(content);
    ComPtr<MapiMessage> m = messageWithBody("files");
    attach(m.get(), "report.pdf.zxp", encrypted);
    attach(m.get(), "notes.txt", "plain");
    attach(m.get(), "../../escape.doc.ZXP", encrypted);
    // An empty extension counts every attachment. With ".zxp" the name ending in ".ZXP" counts as
    // well, since case is ignored.
    EXPECT_EQ(CountAttachmentsWithExtension(m.get(), ""), 3u);
    EXPECT_EQ(CountAttachmentsWithExtension(m.get(), ".zxp"), 2u);

    const fs::path folder = dir() / "detached";
    fs::create_directories(folder);
    // This name is what "report.pdf.zxp" becomes once its extension is removed. As it is taken,
    // the detached file must get the name "report (2).pdf" and leave the older one alone.
    writeAll(folder / "report.pdf", "an older file of the same name");
    // No folder has been scripted yet, which counts as the user cancelling the folder dialog.
    EXPECT_EQ(DetachEncryptedAttachments(m.get()), code::Cancelled);
    scripted.folder = folder;
    ASSERT_EQ(DetachEncryptedAttachments(m.get()), 0u);
    EXPECT_EQ(scripted.folderTitles.back(), u"Please choose the folder where the attachments will be placed.");
    EXPECT_EQ(readAll(folder / "report.pdf"), "an older file of the same name");
    EXPECT_TRUE(readAll(folder / "report (2).pdf") == content);
    EXPECT_TRUE(readAll(folder / "escape.doc") == content) << "the sender's path is reduced to its name";
    EXPECT_FALSE(fs::exists(dir() / "escape.doc"));
    EXPECT_EQ(scripted.notices.back(), u"Encrypted attachments have been detached");

    // A damaged one stops the detach and leaves no partial plaintext behind.
    std::string damaged = encrypted;
    // One flipped bit in a copy is enough: the integrity check must reject the file even though
    // its name, length and key are right.
    damaged[400] ^= 1;
    ComPtr<MapiMessage> bad = messageWithBody("bad");
    attach(bad.get(), "broken.bin.zxp", damaged);
    EXPECT_EQ(DetachEncryptedAttachments(bad.get()), code::IntegrityFailed);
    EXPECT_FALSE(fs::exists(folder / "broken.bin"));

    ComPtr<MapiMessage> none = messageWithBody("none");
    attach(none.get(), "notes.txt", "plain");
    // Without a matching attachment the user is told so, and the caller gets a status different
    // from that of a completed detach.
    EXPECT_EQ(DetachEncryptedAttachments(none.get()), code::NothingToDetach);
    EXPECT_EQ(scripted.notices.back(), u"There are no encrypted attachments to detach.");
}

TEST_F(MessagePartsTest, EncodingIntoTheComposeWindow)
{
    const KeyUseRecord use = keyUse(0);
    ComPtr<MapiMessage> m = messageWithBody("draft");
    zxp::mail::om::ComPtr<zxp::mail::om::_MailItem> item(m->item());
    // The smart pointer gives up one reference when it goes out of scope. The extra AddRef pays
    // for that one, so the message keeps its own reference to the item.
    item->AddRef();
    ASSERT_EQ(EncodeIntoItem(item, "via the item", false, &use, 0), 0u);
    EXPECT_TRUE(BodyHasArmouredBlock(m.get()));
    EXPECT_EQ(libDecrypt(zxp::platform::toUtf8(m->item()->Body()).value_or(""), nullptr), "via the item");
    // An empty item pointer is answered with the COM code E_POINTER instead of being used.
    EXPECT_EQ(EncodeIntoItem({}, "x", false, &use, 0), 0x80004003u);

    zxp::mail::TextMessageEditor editor(u"RichEdit20W", 0x8100, 500, u"plain");
    ASSERT_EQ(EncodeIntoEditor(&editor, "via the editor", false, &use, 0), 0u);
    // The editor must count as modified, or the host could close the window without noticing that
    // the text has changed.
    EXPECT_TRUE(editor.modified());
    EXPECT_EQ(libDecrypt(zxp::platform::toUtf8(editor.text(false)).value_or(""), nullptr), "via the editor");
}

TEST_F(MessagePartsTest, SaveAsProposesTheSourceName)
{
    const fs::path source = dir() / "report.final.pdf";
    // No answer is scripted, so the dialog counts as cancelled. The path still carries the
    // proposed name, and callers must therefore test chosen before using it. Only the last
    // extension is proposed, without its dot: "pdf".
    SaveChoice choice = ChooseSaveFileName(source, u"Save", u"All Files|*.*||", false);
    EXPECT_FALSE(choice.chosen);
    EXPECT_EQ(choice.path, "report.final.pdf");
    ASSERT_EQ(scripted.saveProposals.size(), 1u);
    EXPECT_EQ(scripted.saveProposals[0].second, "pdf");
    scripted.saveAs = dir() / "elsewhere.pdf";
    // With the last argument true the proposal is the full source path; with false, as above, it
    // is the file name alone.
    choice = ChooseSaveFileName(source, u"Save", u"All Files|*.*||", true);
    EXPECT_TRUE(choice.chosen);
    EXPECT_EQ(choice.path, dir() / "elsewhere.pdf");
    EXPECT_EQ(scripted.saveProposals[1].first, source);
}

} // namespace
