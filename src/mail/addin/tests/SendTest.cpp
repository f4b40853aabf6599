// Encrypting on send against the real message-and-file library and token agent: a real MIME message
// with an HTML alternative, a quoted-printable UTF-8 body and three attachments; the first-failure
// rule; Encrypt And Send on a marked item; the subject option; an empty body.
#include "AddinFixture.h"
#include "ItemDoubles.h"

#include "mail/addin/AddinTexts.h"
#include "mail/addin/EncryptOnSend.h"
#include "mail/addin/TempFolders.h"
#include "mail/host/MaildirName.h"
#include "mail/host/om/Ribbon.h"

#include <cstdlib>

#include <linux/magic.h>
#include <sys/statfs.h>

namespace zxp::mail::addin::testing {
namespace {

std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// multipart/mixed: an alternative of quoted-printable UTF-8 text and HTML, then the attachments.
std::string message(const std::string& subject, const std::vector<std::pair<std::string, std::string>>& attachments)
{
    std::string m =
        "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=mixed\r\n\r\n"
        "--mixed\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
        "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "Gr=C3=BC=C3=9Fe aus K=C3=B6ln =E2=80=93 na=C3=AFve caf=C3=A9\r\nA =3D sign and a long line tha=\r\n"
        "t was soft-broken.\r\n"
        "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p><b>Gr\xC3\xBC\xC3\x9F"
        "e</b></p>\r\n"
        "--alt--\r\n";
    for (const auto& [param, data] : attachments)
        m += attachmentPart(param, data);
    return m + "--mixed--\r\n";
}

// The line break before a boundary belongs to the boundary: the body ends without one.
const std::string kPlainBody = "Grüße aus Köln – naïve café\r\nA = sign and a long line that was soft-broken.";

std::map<std::string, std::string> readParts(const fs::path& file)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(test::runCapture({"python3", ZXP_MAIL_TEST_DIR "/read_parts.py", file.string()}));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        std::string key = line.substr(0, colon);
        if (key == "attachment")
            key += std::to_string(++n);
        out[key] = line.substr(colon + 1);
    }
    return out;
}

std::string sha256(const std::string& data)
{
    return test::sha256Hex(std::vector<std::uint8_t>(data.begin(), data.end()));
}

class SendTest : public AddinTest
{
protected:
    fs::path sent() const { return sendmailDir / "out.msg"; }
    // The item's attachment n decrypted through the library, as a reader's file manager would.
    std::string decryptedAttachment(om::_MailItem* item, std::int32_t n)
    {
        const fs::path dir = test::freshFolder("att" + std::to_string(n));
        om::AttachmentDetails d;
        EXPECT_EQ(item->GetAttachment(n, d), S_OK);
        const fs::path encrypted = dir / "file.zxp";
        EXPECT_EQ(item->SaveAttachmentAsFile(n, encrypted), S_OK);
        EXPECT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, platform::toUtf16Lossy(encrypted.string()).c_str(),
                                      platform::toUtf16Lossy((dir / "file").string()).c_str(), nullptr),
                  0u);
        const auto bytes = test::readFile(dir / "file");
        return {bytes.begin(), bytes.end()};
    }
    // A message whose text already is one armoured message (an encrypted message sent on), with an
    // attachment.
    std::string armouredMessage(const std::string& subject, const std::u16string& plain)
    {
        EncryptionParams params{38, 0, 1, s_keyId, s_keySubId, {}};
        std::u16string armour(4096, u'\0');
        auto length = static_cast<std::uint32_t>(armour.size());
        EXPECT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.c_str(),
                                             static_cast<std::int32_t>(plain.size()), armour.data(), &length, nullptr,
                                             &params),
                  0u);
        armour.resize(length);
        return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
               "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=mixed\r\n\r\n"
               "--mixed\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
               platform::toUtf8Lossy(armour) + "\r\n" + attachmentPart("filename=a.txt", "one") + "--mixed--\r\n";
    }
};

// Plain working copies go where the user's $TMPDIR says, else in memory where the machine has it, and
// only then on the disk under /tmp; each folder is private to its owner.
TEST(TempFolders, WorkingCopiesStayInMemoryUnlessTmpdirSaysOtherwise)
{
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before != nullptr ? before : "";
    const fs::path chosen = fs::temp_directory_path() / ("zxp-tmpdir-" + std::to_string(::getpid()));
    fs::create_directories(chosen);
    ::setenv("TMPDIR", chosen.c_str(), 1);
    const auto inChosen = CreateUniqueTempFolder();
    ::unsetenv("TMPDIR");
    const auto unset = CreateUniqueTempFolder();
    if (before != nullptr)
        ::setenv("TMPDIR", kept.c_str(), 1);
    ASSERT_TRUE(inChosen && unset);
    EXPECT_EQ(inChosen->parent_path(), chosen);
    struct statfs memory
    {};
    const bool shm = ::statfs("/dev/shm", &memory) == 0 && memory.f_type == TMPFS_MAGIC;
    EXPECT_EQ(unset->parent_path(), fs::path(shm ? "/dev/shm" : "/tmp"));
    for (const auto& folder : {*inChosen, *unset})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    removeTemporary(*inChosen, true);
    removeTemporary(*unset, true);
    fs::remove_all(chosen);
}

TEST_F(SendTest, MarkedMessageLeavesWithOneArmouredBodyAndEncryptedAttachments)
{
    const std::string big = pattern(5 * 1024 * 1024);
    const std::string pdf = "%PDF-1.4 résumé";
    setUserOption(u"EncryptAttachments", 1);
    connect();
    auto item = itemFrom(message("Report", {{"filename=empty.bin", ""},
                                            {"filename=big.bin", big},
                                            {"filename*=utf-8''R%C3%A9sum%C3%A9%20%E2%80%93%202024.pdf", pdf}}));
    addin->SetItemFlag(item.get(), kMarkEncryptOnSend, true);
    ASSERT_EQ(item->Send(), S_OK);

    const auto parts = readParts(sent());
    EXPECT_EQ(parts.at("html"), "no");
    EXPECT_EQ(parts.at("attachment1"), "empty.bin:" + sha256(""));
    EXPECT_EQ(parts.at("attachment2").substr(0, 12), "big.bin.zxp:");
    EXPECT_EQ(parts.at("attachment3").substr(0, parts.at("attachment3").find(':')), "Résumé – 2024.pdf.zxp");
    EXPECT_EQ(count(item->Body(), u"------ZXP BEGIN MSG------"), 1u);
    EXPECT_EQ(decrypt(item->Body()), kPlainBody);
    EXPECT_EQ(sha256(decryptedAttachment(item.get(), 2)), sha256(big));
    EXPECT_EQ(decryptedAttachment(item.get(), 3), pdf);
    // The mark is spent: a later send of the same item does not wrap the armour again.
    PropertyData mark;
    ASSERT_EQ(item->GetUserProperty(std::u16string(kMarkEncryptOnSend), mark), S_OK);
    EXPECT_EQ(mark, PropertyData{false});
    EXPECT_TRUE(scripted.errors.empty());
    // Nothing of the message was filed as a draft on its way out.
    EXPECT_FALSE(fs::exists(app->settings().maildir / ".Drafts" / "cur") &&
                 !fs::is_empty(app->settings().maildir / ".Drafts" / "cur"));
}

TEST_F(SendTest, AnAttachmentThatCannotBeEncryptedStopsTheSendAndStaysPlain)
{
    // A name whose ".zxp" form no file system takes: its encryption fails, the later one succeeds.
    const std::string longName(250, 'n');
    setUserOption(u"EncryptAttachments", 1);
    connect();
    auto item = itemFrom(message(
        "Three", {{"filename=a.txt", "one"}, {"filename=" + longName + ".txt", "two"}, {"filename=c.txt", "three"}}));
    addin->SetItemFlag(item.get(), kMarkEncryptOnSend, true);
    EXPECT_EQ(item->Send(), E_ABORT);
    EXPECT_FALSE(fs::exists(sent()));
    ASSERT_EQ(scripted.errors.size(), 1u);
    EXPECT_EQ(scripted.errors[0].text, loadText(str::AttachmentNotEncrypted));
    std::vector<std::u16string> names;
    for (std::int32_t i = 1; i <= item->AttachmentCount(); ++i) {
        om::AttachmentDetails d;
        ASSERT_EQ(item->GetAttachment(i, d), S_OK);
        names.push_back(d.fileName);
    }
    EXPECT_EQ(names,
              (std::vector<std::u16string>{platform::toUtf16Lossy(longName + ".txt"), u"a.txt.zxp", u"c.txt.zxp"}));
}

// Closing the key picker stops the send and leaves the message as it was written: its text, its
// attachments and its mark, so a later send asks again.
TEST_F(SendTest, ACancelledKeyChoiceStopsTheSendAndChangesNothing)
{
    setUserOption(u"EncryptAttachments", 1);
    connect();
    auto item = itemFrom(message("Cancelled", {{"filename=a.txt", "one"}}));
    addin->SetItemFlag(item.get(), kMarkEncryptOnSend, true);
    const std::u16string body = item->Body();
    const std::u16string subject = item->Subject();
    frontEnd.pickerStatus = kPickerCancelled;
    EXPECT_EQ(item->Send(), E_ABORT);
    EXPECT_EQ(frontEnd.pickerCalls, 1);
    EXPECT_FALSE(fs::exists(sent()));
    EXPECT_EQ(item->Body(), body);
    EXPECT_EQ(item->Subject(), subject);
    ASSERT_EQ(item->AttachmentCount(), 1);
    om::AttachmentDetails d;
    ASSERT_EQ(item->GetAttachment(1, d), S_OK);
    EXPECT_EQ(d.fileName, u"a.txt");
    PropertyData mark;
    ASSERT_EQ(item->GetUserProperty(std::u16string(kMarkEncryptOnSend), mark), S_OK);
    EXPECT_EQ(mark, PropertyData{true});
    EXPECT_TRUE(scripted.errors.empty()) << "a cancellation is not an error";
}

// A message whose text already is one armoured message (an encrypted message sent on): its text goes
// as it is, but its attachment leaves encrypted under the key picked for it, and where no key can
// be had nothing leaves at all.
TEST_F(SendTest, AnArmouredTextIsLeftAsItIsButItsAttachmentsAreStillEncrypted)
{
    setUserOption(u"EncryptAttachments", 1);
    connect();
    const std::string mime = armouredMessage("Sealed", u"sealed before");
    struct Case
    {
        const char* what;
        std::uint32_t picker; // the picker's answer
        bool loggedIn;
        HRESULT sent;
        int pickerCalls;
        bool reported; // the attachment's failure shown with its text
    };
    const Case cases[] = {
        {"a key picked", 0, true, S_OK, 1, false},
        {"the key choice cancelled", kPickerCancelled, true, E_ABORT, 1, false},
        {"no key-file logged in", 0, false, E_ABORT, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(sent());
        scripted.errors.clear();
        frontEnd.pickerCalls = 0;
        frontEnd.pickerStatus = c.picker;
        frontEnd.loggedIn = c.loggedIn;
        auto item = itemFrom(mime);
        addin->SetItemFlag(item.get(), kMarkEncryptOnSend, true);
        const std::u16string body = item->Body();
        EXPECT_EQ(item->Send(), c.sent);
        frontEnd.loggedIn = true;
        EXPECT_EQ(frontEnd.pickerCalls, c.pickerCalls);
        EXPECT_EQ(item->Body(), body) << "the armoured text is not wrapped again";
        EXPECT_EQ(decrypt(item->Body()), "sealed before");
        ASSERT_EQ(item->AttachmentCount(), 1);
        om::AttachmentDetails d;
        ASSERT_EQ(item->GetAttachment(1, d), S_OK);
        PropertyData mark;
        ASSERT_EQ(item->GetUserProperty(std::u16string(kMarkEncryptOnSend), mark), S_OK);
        EXPECT_EQ(scripted.errors.size(), c.reported ? 1u : 0u);
        if (c.reported && !scripted.errors.empty()) {
            EXPECT_EQ(scripted.errors[0].text, loadText(str::AttachmentNotEncrypted));
        }
        if (c.sent == S_OK) {
            EXPECT_TRUE(fs::exists(sent()));
            EXPECT_EQ(d.fileName, u"a.txt.zxp");
            EXPECT_EQ(decryptedAttachment(item.get(), 1), "one");
            EXPECT_EQ(mark, PropertyData{false});
            continue;
        }
        EXPECT_FALSE(fs::exists(sent()));
        EXPECT_EQ(d.fileName, u"a.txt");
        EXPECT_EQ(mark, PropertyData{true}) << "a later send asks again";
    }
}

// "Obscure subject" on a message whose text already is armoured: a subject the user typed still
// leaves only inside encrypted text, in the form any other text carries it; one that already is the
// encrypted message's own leaves the armour as it came.
TEST_F(SendTest, AnArmouredTextStillHidesATypedSubject)
{
    setUserOption(u"ChangeSubject", 1);
    setUserOption(u"EncryptAttachments", 1);
    connect();
    const std::string hidden = platform::toUtf8Lossy(loadText(str::EncryptedSubject));
    const struct
    {
        std::string subject;
        bool wrapped; // the armour goes inside a new one, after the subject
    } cases[] = {{"Sealed plans", true}, {hidden, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        fs::remove(sent());
        auto item = itemFrom(armouredMessage(c.subject, u"sealed before"));
        addin->SetItemFlag(item.get(), kMarkEncryptOnSend, true);
        const std::u16string before = item->Body();
        ASSERT_EQ(item->Send(), S_OK);
        EXPECT_EQ(frontEnd.pickerCalls, 1) << "one key for the text and the attachment";
        frontEnd.pickerCalls = 0;
        const auto parts = readParts(sent());
        EXPECT_EQ(parts.at("subject"), hidden);
        EXPECT_EQ(parts.at("attachment1").substr(0, 10), "a.txt.zxp:");
        EXPECT_EQ(decryptedAttachment(item.get(), 1), "one");
        EXPECT_EQ(count(item->Body(), u"------ZXP BEGIN MSG------"), 1u) << "the sent text is one armoured message";
        const std::string text = decrypt(item->Body());
        if (!c.wrapped) {
            EXPECT_EQ(item->Body(), before);
            EXPECT_EQ(text, "sealed before");
            continue;
        }
        const auto bytes = test::readFile(sent());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find(c.subject), std::string::npos);
        const std::string lead = "Subject : " + c.subject + "\r\n\r\n";
        ASSERT_EQ(text.substr(0, lead.size()), lead);
        // The reader's one decryption gives the subject and the text sealed before.
        std::string rest = text.substr(lead.size());
        rest.erase(0, rest.find_first_not_of("\r\n"));
        rest.erase(rest.find_last_not_of("\r\n") + 1);
        EXPECT_EQ(rest, "sealed before") << text;
        EXPECT_TRUE(scripted.errors.empty());
    }
}

TEST_F(SendTest, AnEncryptedAttachmentThatCannotBeAddedKeepsThePlainOneAndFails)
{
    setUserOption(u"EncryptAttachments", 1);
    connect();
    auto real = itemFrom(message("Add fails", {{"filename=a.txt", "one"}}));
    om::ComPtr<FailingItem> item(new FailingItem(real.get()));
    item->failAdd = true;
    EXPECT_NE(EncryptMailItem(*addin.get(), item.get()), 0u);
    ASSERT_EQ(item->AttachmentCount(), 1);
    om::AttachmentDetails d;
    ASSERT_EQ(item->GetAttachment(1, d), S_OK);
    EXPECT_EQ(d.fileName, u"a.txt");
    ASSERT_EQ(scripted.boxes.size(), 1u);
    EXPECT_EQ(scripted.boxes[0].text, loadText(str::AddAttachmentFailed));
}

TEST_F(SendTest, EncryptAndSendOnAMarkedItemEncryptsOnce)
{
    connect();
    auto item = itemFrom(message("Once", {}));
    addin->SetItemFlag(item.get(), kMarkEncryptOnSend, true);
    om::ComPtr<om::RibbonHost> ribbon = ribbonOf(item.get());
    ASSERT_TRUE(ribbon);
    ASSERT_EQ(ribbon->Click(u"EncryptAndSendButton"), S_OK);
    ASSERT_TRUE(fs::exists(sent()));
    const auto bytes = test::readFile(sent());
    const std::string text(bytes.begin(), bytes.end());
    std::size_t blocks = 0;
    for (auto at = text.find("------ZXP BEGIN MSG------"); at != std::string::npos;
         at = text.find("------ZXP BEGIN MSG------", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(decrypt(item->Body()), kPlainBody);
}

TEST_F(SendTest, ChangeSubjectHidesTheSubjectInsideTheText)
{
    setUserOption(u"ChangeSubject", 1);
    connect();
    const struct
    {
        std::string subject;
        std::string expectedStart;
    } cases[] = {{"Quarterly", "Subject : Quarterly\r\n\r\n"}, {"", "Subject : \r\n\r\n"}};
    for (const auto& c : cases) {
        auto item = itemFrom(message(c.subject, {}));
        ASSERT_EQ(EncryptMailItem(*addin.get(), item.get()), 0u);
        EXPECT_EQ(decrypt(item->Body()), c.expectedStart + kPlainBody) << c.subject;
        EXPECT_EQ(item->Subject(), loadText(str::EncryptedSubject));
    }
}

TEST_F(SendTest, AnEmptyBodyIsReportedWithItsTextAndCaptionTheRightWayRound)
{
    connect();
    auto item = itemFrom("From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n\r\n");
    EXPECT_EQ(EncryptMailItem(*addin.get(), item.get()), kEmptyBody);
    ASSERT_EQ(scripted.boxes.size(), 1u);
    EXPECT_EQ(scripted.boxes[0].text, loadText(str::NoMessageText));
    EXPECT_EQ(scripted.boxes[0].caption, loadText(str::EncryptionError));
}

// Messages whose only text is HTML, as a user writes them or another client leaves them in Drafts,
// and the text a reader gets back once they are encrypted: the markup, scripts and styles gone,
// references decoded, paragraphs and line breaks kept, links followed by their addresses.
struct HtmlOnly
{
    const char* what;
    std::string mime;
    std::string text; // CR LF line ends, as the item's text
};

std::vector<HtmlOnly> htmlOnlyMessages()
{
    const std::string head = "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Agenda\r\n"
                             "MIME-Version: 1.0\r\n";
    return {
        {"text/html alone",
         head + "Content-Type: text/html; charset=utf-8\r\n\r\n"
                "<html><head><title>Agenda</title><style>p { color: red; }</style></head>\r\n"
                "<body><script>alert('x')</script><p>Dear   Bob,</p>\r\n"
                "<p>Tom &amp; Jerry&nbsp;&lt;3 &#8211; caf&eacute;<br>second line</p>\r\n"
                "<ul><li>one</li><li>two</li></ul>\r\n"
                "<p>See <a href=\"https://example.org/plan?a=1&amp;b=2\">the plan</a> or "
                "<a href=\"mailto:ann@example.org\">ann@example.org</a>.</p></body></html>\r\n",
         "Dear Bob,\r\n\r\nTom & Jerry <3 \xE2\x80\x93 caf\xC3\xA9\r\nsecond line\r\n\r\n* one\r\n* two\r\n\r\n"
         "See the plan <https://example.org/plan?a=1&b=2> or ann@example.org.\r\n"},
        {"multipart/related with an inline picture",
         head + "Content-Type: multipart/related; boundary=rel\r\n\r\n"
                "--rel\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "<div>Gr=C3=BC=C3=9Fe,</div><div><img src=3D\"cid:logo@x\" alt=3D\"Logo\"></div>=\r\n"
                "<table><tr><td>Room</td><td>4.12</td></tr><tr><td>Time</td><td>10:00</td></tr></table>\r\n"
                "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                "iVBORw0KGgo=\r\n"
                "--rel--\r\n",
         "Gr\xC3\xBC\xC3\x9F"
         "e,\r\nRoom\t4.12\r\nTime\t10:00\r\n"},
        {"a draft another client left",
         "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Draft\r\nMIME-Version: 1.0\r\n"
         "X-Mozilla-Draft-Info: internal/draft; vcard=0; receipt=0; DSN=0; uuencode=0\r\n"
         "User-Agent: Mail client 1.0\r\n"
         "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
         "<!DOCTYPE html>\r\n<html>\r\n  <head>\r\n"
         "    <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\">\r\n  </head>\r\n"
         "  <body>\r\n    <p>Hello Bob,</p>\r\n    <!-- a note the client kept -->\r\n"
         "    <blockquote type=\"cite\">quoted\r\n      words</blockquote>\r\n"
         "    <pre>  kept   as\r\n  typed</pre>\r\n"
         "    <div class=\"moz-signature\">-- <br>\r\n      Ann</div>\r\n  </body>\r\n</html>\r\n",
         "Hello Bob,\r\n\r\nquoted words\r\n\r\n  kept   as\r\n  typed\r\n\r\n--\r\nAnn\r\n"},
    };
}

// Encrypt Now on a stored draft: the text is converted, saved, and encrypted; no "no message text".
TEST_F(SendTest, EncryptNowKeepsTheTextOfAnHtmlOnlyDraft)
{
    connect();
    for (const HtmlOnly& c : htmlOnlyMessages()) {
        SCOPED_TRACE(c.what);
        scripted.boxes.clear();
        MessageRef ref;
        ASSERT_EQ(app->store().create(app->settings().draftsFolder,
                                      std::vector<std::uint8_t>(c.mime.begin(), c.mime.end()), "", ref),
                  S_OK);
        const std::u16string id = platform::toUtf16Lossy(hexFromBin(ref.entryId()));
        om::ComPtr<om::_MailItem> item;
        ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
        om::ComPtr<om::RibbonHost> ribbon = ribbonOf(item.get());
        ASSERT_TRUE(ribbon);
        ASSERT_EQ(ribbon->Click(u"EncryptNowButton"), S_OK);
        EXPECT_TRUE(scripted.boxes.empty()) << platform::toUtf8Lossy(scripted.boxes.front().text);
        EXPECT_EQ(item->BodyFormat(), om::olFormatPlain);
        EXPECT_EQ(count(item->Body(), u"------ZXP BEGIN MSG------"), 1u);
        EXPECT_EQ(decrypt(item->Body()), c.text);
        EXPECT_EQ(item->Close(om::olDiscard), S_OK);
        // The text was saved as the draft's plain body before it was encrypted (the encrypted item
        // was then discarded): the file holds it, never an empty body.
        om::ComPtr<om::HostApplication> other(om::HostApplication::create(app->settings()));
        om::ComPtr<om::_MailItem> stored;
        ASSERT_EQ(other->GetItemFromID(id, stored.put()), S_OK);
        EXPECT_EQ(platform::toUtf8Lossy(stored->Body()), c.text);
    }
}

// Encrypt on Send of the same messages: what leaves is one armoured text holding theirs.
TEST_F(SendTest, EncryptOnSendKeepsTheTextOfAnHtmlOnlyMessage)
{
    connect();
    for (const HtmlOnly& c : htmlOnlyMessages()) {
        SCOPED_TRACE(c.what);
        scripted.boxes.clear();
        fs::remove(sent());
        auto item = itemFrom(c.mime);
        addin->SetItemFlag(item.get(), kMarkEncryptOnSend, true);
        ASSERT_EQ(item->Send(), S_OK);
        EXPECT_TRUE(scripted.boxes.empty());
        const auto parts = readParts(sent());
        EXPECT_EQ(parts.at("html"), "no");
        const std::string sentText = parts.at("plain");
        EXPECT_EQ(sentText.find("------ZXP BEGIN MSG------"), 0u) << sentText;
        EXPECT_EQ(decrypt(item->Body()), c.text);
    }
}

TEST_F(SendTest, PolicyAndRefusedFormattingChangeNothing)
{
    connect();
    auto item = itemFrom(message("Keep", {}));
    const std::u16string before = item->Body();
    scripted.policy = kPolicyNoMessageEncryption;
    EXPECT_EQ(EncryptMailItem(*addin.get(), item.get()), kEncryptPolicyForbids);
    scripted.policy = 0;
    scripted.formatAnswer = 7;
    scripted.tickAlwaysAllow = true;
    EXPECT_EQ(EncryptMailItem(*addin.get(), item.get()), kEncryptFormatRefused);
    EXPECT_EQ(item->Body(), before);
    EXPECT_EQ(item->BodyFormat(), om::olFormatHTML);
    // "Always allow this" holds even after No: the next formatted message is not asked about.
    EXPECT_EQ(ReadWarningSettings().formatWarning, 0u);
    scripted.formatAnswer = 6;
    EXPECT_EQ(EncryptMailItem(*addin.get(), item.get()), 0u);
    EXPECT_EQ(scripted.formatQuestions, 1);
}

} // namespace
} // namespace zxp::mail::addin::testing
