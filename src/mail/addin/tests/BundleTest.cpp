// Bundle attachments in mail items over the host: built at sending with "Mobile device
// compatibility" on, expanded at reading, and the attachments as received kept and put back.
#include "AddinFixture.h"
#include "ItemDoubles.h"

#include "mail/addin/BundleAttachments.h"
#include "mail/addin/MailItemWrapper.h"
#include "mail/outlook/bundle/AttachmentBundle.h"
#include "testing/ReadRest.h"

#include <QCoreApplication>

#include <fstream>

namespace zxp::mail::addin::testing {

namespace {

namespace bundle = zxp::mail::bundle;

// Attachments are written in the order given, and one name may occur twice. The header mixes
// addresses with and without a display name and has a blind copy, which the bundle's details are
// checked against.
std::string message(const std::vector<std::pair<std::string, std::string>>& attachments)
{
    std::string m = "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>, carl@example.org\r\n"
                    "Cc: Dora <dora@example.org>\r\nBcc: secret@example.org\r\nSubject: Figures\r\n"
                    "Date: Tue, 15 Dec 2026 09:30:00 +0000\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=mixed\r\n\r\n"
                    "--mixed\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe figures.\r\n";
    for (const auto& [name, data] : attachments)
        m += attachmentPart("filename=\"" + name + "\"", data);
    return m + "--mixed--\r\n";
}

// Attachment indexes start at 1 and run up to and including the count. The names come in the
// item's order, so comparing the list checks the order too.
std::vector<std::string> names(om::_MailItem* item)
{
    std::vector<std::string> out;
    for (std::int32_t i = 1; i <= item->AttachmentCount(); ++i) {
        om::AttachmentDetails d;
        EXPECT_EQ(item->GetAttachment(i, d), S_OK);
        out.push_back(platform::toUtf8Lossy(d.fileName));
    }
    return out;
}

// Saves the attachment through the item and reads the file back in binary, so the comparison is
// with the very bytes the host would write.
std::string contentOf(om::_MailItem* item, std::int32_t index)
{
    const fs::path file = test::freshFolder("content") / "file";
    EXPECT_EQ(item->SaveAttachmentAsFile(index, file), S_OK);
    std::ifstream in(file, std::ios::binary);
    return zxp::testing::readRest(in);
}

class BundleTest : public AddinTest
{
protected:
    // The entries of the item's bundle attachment at `index`: name and data.
    std::vector<std::pair<std::string, std::string>> entriesOf(om::_MailItem* item, std::int32_t index)
    {
        const fs::path file = test::freshFolder("bundle") / "b.zentrox";
        EXPECT_EQ(item->SaveAttachmentAsFile(index, file), S_OK);
        bundle::BundleHandle handle;
        std::vector<bundle::BundleEntry> entries;
        EXPECT_EQ(bundle::OpenBundle(handle, file), 0u);
        EXPECT_EQ(bundle::ReadBundleEntries(handle, entries), 0u);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : entries) {
            // Each entry is extracted to the same file, which is read and closed before the next
            // one overwrites it.
            const fs::path data = file.parent_path() / "data";
            EXPECT_EQ(bundle::ExtractBundleEntry(handle, e.dataOffset, e.dataSize, data), 0u);
            std::ifstream in(data, std::ios::binary);
            // The kind goes in front of the name so that one comparison checks both: "2:a.zxp" is
            // an entry of kind 2 named a.zxp.
            out.emplace_back(std::to_string(e.kind) + ":" + e.name, zxp::testing::readRest(in));
        }
        return out;
    }
};

// Follows one message from sending to reading. Of its three attachments two end in .zxp, one of
// them in capitals, and both have to go into the bundle while plain.txt stays outside.
TEST_F(BundleTest, SendingGathersTheEncryptedAttachmentsIntoOneBundle)
{
    setUserOption(u"CreateZXPM", 1);
    connect();
    auto item = itemFrom(message({{"a.zxp", "first"}, {"plain.txt", "plain"}, {"B.ZXP", "second"}}));
    ASSERT_EQ(item->Send(), S_OK);

    // The plain attachment moves up to index 1 and the bundle is added at the end, which is why
    // the entries are read from index 2.
    ASSERT_EQ(names(item.get()), (std::vector<std::string>{"plain.txt", "Encrypted Message.Zentrox"}));
    EXPECT_EQ(contentOf(item.get(), 1), "plain");
    const auto entries = entriesOf(item.get(), 2);
    // Three entries for two files: the message's details come first, then the files in their old
    // order.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "1:Zentrox+.zxpm");
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"2:a.zxp", "first"}));
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"2:B.ZXP", "second"}));
    const std::string& details = entries[0].second;
    EXPECT_EQ(details.find("MessageUID:"), 0u);
    // Each text is searched with its line ends, which checks whole lines and their order. Carl's
    // address has no display name, so his To line is followed directly by the CC line and not by a
    // Name line.
    for (const char* line :
         {"\r\nSource:Outlook\r\n", "\r\nSubject:Figures\r\n", "\r\nFrom:ann@example.org\r\nName:Ann\r\n",
          "\r\nTo:bob@example.org\r\nName:Bob\r\nTo:carl@example.org\r\nCC:dora@example.org\r\n",
          "\r\nBody:The figures."})
        EXPECT_NE(details.find(line), std::string::npos) << line << "\n" << details;
    EXPECT_EQ(details.find("secret@"), std::string::npos) << "a blind copy stays blind";

    // Sending again builds no second bundle.
    EXPECT_EQ(BuildBundleAttachment(item.get(), true, true), S_OK);
    EXPECT_EQ(BuildBundleAttachment(item.get(), false, true), S_OK);
    EXPECT_EQ(item->AttachmentCount(), 2);

    // Reading gives the attachments back after the existing ones.
    EXPECT_EQ(ExpandBundleAttachments(item.get(), true), S_OK);
    // The bundle itself is gone and its two files follow plain.txt, so B.ZXP is now at index 3.
    // The details entry does not become an attachment.
    EXPECT_EQ(names(item.get()), (std::vector<std::string>{"plain.txt", "a.zxp", "B.ZXP"}));
    EXPECT_EQ(contentOf(item.get(), 3), "second");
}

// Each half lacks one of the two conditions: first the option is not set although a .zxp file is
// attached, then the option is set but no attachment is encrypted.
TEST_F(BundleTest, WithoutTheOptionOrEncryptedContentNothingIsBuilt)
{
    connect();
    auto item = itemFrom(message({{"a.zxp", "first"}}));
    ASSERT_EQ(item->Send(), S_OK);
    EXPECT_EQ(names(item.get()), std::vector<std::string>{"a.zxp"});

    setUserOption(u"CreateZXPM", 1);
    auto plain = itemFrom(message({{"a.txt", "first"}}));
    ASSERT_EQ(plain->Send(), S_OK);
    EXPECT_EQ(names(plain.get()), std::vector<std::string>{"a.txt"});
}

TEST_F(BundleTest, ADamagedBundleStaysAttachedAndAddsNothing)
{
    // The length is given because the data contains zero bytes, at which a plain string conversion
    // would stop. The first 32 bytes come before the name, so 33 keeps just its first letter.
    const std::string damaged = std::string("ZXPBUNDL\0\0\1\0\0\0\0\0BNDF\2\0\0\0\xff\xff\0\0\5\0\0\0a.zxp", 33);
    auto item = itemFrom(message({{"x.txt", "x"}, {"BUNDLE.ZENTROX", damaged}, {"../evil.zentrox", "junk"}}));
    EXPECT_NE(ExpandBundleAttachments(item.get(), true), S_OK);
    // All three attachments keep their names and places, including the one whose name contains a
    // path: a bundle that cannot be read is not removed.
    EXPECT_EQ(names(item.get()), (std::vector<std::string>{"x.txt", "BUNDLE.ZENTROX", "../evil.zentrox"}));
    EXPECT_EQ(contentOf(item.get(), 2), damaged);
}

TEST_F(BundleTest, AttachmentsAreKeptOnlyWhenAllWereSavedAndComeBackInOrder)
{
    // A received message: two attachments of one name and a bundle.
    const std::string empty = std::string("ZXPBUNDL\0\0\1\0\0\0\0\0ENDF", 20) + std::string(12, '\0');
    auto real = itemFrom(message({{"a.txt", "one"}, {"a.txt", "two"}, {"Encrypted Message.Zentrox", empty}}));
    // Wraps the real item so that saving or adding an attachment can be made to fail, while the
    // names and contents checked are still those of the real one.
    om::ComPtr<FailingItem> item(new FailingItem(real.get()));

    // The second of three saves fails, after one copy has already been made. The whole call must
    // then report failure and give no folder, since an incomplete set of copies could not restore
    // the message.
    item->failSaveOf = 2;
    fs::path folder;
    EXPECT_FALSE(SaveAttachmentsToFolder(item.get(), folder));
    EXPECT_TRUE(folder.empty());
    EXPECT_EQ(names(item.get()), (std::vector<std::string>{"a.txt", "a.txt", "Encrypted Message.Zentrox"}));

    // Attachment indexes start at 1, so 0 makes no save fail.
    item->failSaveOf = 0;
    ASSERT_TRUE(SaveAttachmentsToFolder(item.get(), folder));
    ASSERT_EQ(ExpandBundleAttachments(item.get(), true), S_OK);
    // The bundle has no entries, so expanding it only takes it away. The item now differs from the
    // copies, which gives the restore below something to put back.
    EXPECT_EQ(names(item.get()), (std::vector<std::string>{"a.txt", "a.txt"}));

    // A restore that cannot attach loses nothing and keeps the copies.
    item->failAdd = true;
    EXPECT_FALSE(ReplaceAttachmentsFromFolder(item.get(), folder, true));
    EXPECT_EQ(item->AttachmentCount(), 2);
    EXPECT_TRUE(fs::exists(folder));

    item->failAdd = false;
    ASSERT_TRUE(ReplaceAttachmentsFromFolder(item.get(), folder, true));
    EXPECT_EQ(names(item.get()), (std::vector<std::string>{"a.txt", "a.txt", "Encrypted Message.Zentrox"}));
    // Both files are called a.txt, so the names alone would not show a swap or one copy
    // overwriting the other; the contents do.
    EXPECT_EQ(contentOf(item.get(), 1), "one");
    EXPECT_EQ(contentOf(item.get(), 2), "two");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(BundleTest, ReadingExpandsTheBundleAndALogoutPutsTheMessageBackAsReceived)
{
    // A stored message with an armoured body and a bundle of one encrypted file.
    const fs::path folder = test::freshFolder("stored");
    // The unnamed stream is closed at the end of this statement, so the file is complete before it
    // is put into the bundle.
    std::ofstream(folder / "report.pdf.zxp", std::ios::binary) << "encrypted report";
    bundle::BundleHandle handle;
    ASSERT_EQ(bundle::CreateBundle(handle, folder / "Encrypted Message.Zentrox"), 0u);
    ASSERT_EQ(bundle::AppendBundleEntry(handle, folder / "report.pdf.zxp", bundle::EncryptedAttachment), 0u);
    // Closed before the bundle file is attached to the draft below.
    handle.close();
    const std::u16string plain = u"see the report";
    EncryptionParams params{38, 0, 1, s_keyId, s_keySubId, {}};
    std::u16string armoured(4096, u'\0');
    // Goes in as the buffer's capacity in characters and comes back as the length of the armoured
    // text; without the resize below the body would carry the unused zeros.
    auto length = static_cast<std::uint32_t>(armoured.size());
    ASSERT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.c_str(),
                                         static_cast<std::int32_t>(plain.size()), armoured.data(), &length, nullptr,
                                         &params),
              0u);
    armoured.resize(length);
    om::ComPtr<om::_MailItem> draft;
    ASSERT_EQ(app->CreateMailItem(draft.put()), S_OK);
    ASSERT_EQ(draft->put_Body(armoured), S_OK);
    ASSERT_EQ(draft->AddAttachment(folder / "Encrypted Message.Zentrox", u"Encrypted Message.Zentrox"), S_OK);
    ASSERT_EQ(draft->Save(), S_OK);
    // The id is taken after Save, because an unsaved item has none. The draft is then closed, and
    // the message is fetched by its id as a stored one.
    const std::u16string id = draft->EntryID();
    ASSERT_EQ(draft->Close(om::olDiscard), S_OK);

    // The option and the main window are both in place before the add-in connects, as stored items
    // are read automatically only with a main window.
    setUserOption(u"AutoDecrypt", 1);
    openExplorer();
    connect();
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
    ASSERT_EQ(item->Display(), S_OK);
    EXPECT_EQ(names(item.get()), std::vector<std::string>{"report.pdf.zxp"});
    EXPECT_EQ(contentOf(item.get(), 1), "encrypted report");

    addin->FindWrapper(nullptr, item.get())->OnClose();
    CCOMConnect::tokenEvent(s_serial, 4, addin.get());
    // Runs what the token event may have queued on the event loop, so that the item is checked
    // after that work is done.
    QCoreApplication::processEvents();
    // Body and attachments must both be back: the armoured text in place of the plain one, and the
    // single bundle in place of the expanded report.
    EXPECT_NE(item->Body().find(u"------ZXP BEGIN MSG------"), std::u16string::npos);
    EXPECT_EQ(names(item.get()), std::vector<std::string>{"Encrypted Message.Zentrox"});
}

} // namespace

} // namespace zxp::mail::addin::testing
