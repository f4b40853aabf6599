// The MAPI facade over a real Maildir: the default store and Drafts, properties by tag and name,
// streams, attachments, the body snapshot with RTFSync, names resolved from the contacts, and the
// small helpers the integrations build paths and editors with.
#include "TestUtil.h"

#include "mail/host/AttachmentFiles.h"
#include "mail/host/MessageEditor.h"
#include "mail/host/mapi/MapiEntryPoints.h"
#include "mail/host/mapi/MapiMessage.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zxp::mail::mapi {
namespace {

namespace fs = std::filesystem;
using om::ComPtr;

// Stops at the first read that fails or gives nothing. An error is not reported here; it shows as
// a text that is too short in the caller's comparison.
std::string readStream(IStream* stream)
{
    std::string out;
    // "secret plan" has eleven bytes, so it comes in pieces of seven and four before a read gives
    // none.
    char buf[7]; // small pieces: the position must advance correctly
    std::uint32_t got = 0;
    while (stream->Read(buf, sizeof buf, &got) == S_OK && got > 0)
        out.append(buf, got);
    return out;
}

// Each test gets a new session over a fresh Maildir, so the drafts one test saves are not counted
// by another.
class MapiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MailHostSettings settings;
        settings.maildir = test::freshFolder("mapi");
        // The last two names differ only in case, which makes "Bob" ambiguous for ResolveName.
        settings.contacts = {"Ann Example <ann@example.org>", "Bob <bob@example.org>", "bob <bob2@example.org>"};
        ComPtr<om::HostApplication> app(om::HostApplication::create(settings));
        session = ComPtr<MapiSession>(new MapiSession(app.get()));
    }
    // Gives a draft that is not yet saved; a test that needs it in the store calls SaveChanges
    // itself. The checks are EXPECT because an ASSERT returns without a value and would not
    // compile in a function that returns one.
    ComPtr<MapiMessage> draftWithHtml()
    {
        ComPtr<MapiMessage> m;
        EXPECT_EQ(session->CreateMessage(m.put()), S_OK);
        // The body is set on the message below the facade, with its plain alternative, so later
        // tests can tell whether either form of "secret" is left.
        m->message().setHtmlBody("<p>secret plan</p>", std::string_view("secret plan"));
        EXPECT_EQ(m->SetProps({{PR_SUBJECT_W, std::string("Plan")}}), S_OK);
        return m;
    }
    ComPtr<MapiSession> session;
};

// Follows one draft through its life: saved, listed in Drafts, opened by its identifier and
// deleted.
TEST_F(MapiTest, DefaultStoreDraftsAndEntryIds)
{
    std::vector<std::uint8_t> inbox;
    ASSERT_EQ(session->GetReceiveFolder("IPM", inbox), S_OK);
    // A folder's identifier is its name and the slash with nothing after it, the same form as a
    // message's without the unique part.
    EXPECT_EQ(std::string(inbox.begin(), inbox.end()), "Inbox/");
    // A message class outside IPM has no receive folder, and Inbox is not given as a fallback.
    EXPECT_EQ(session->GetReceiveFolder("Report", inbox), MAPI_E_NOT_FOUND);

    ComPtr<MapiMessage> m = draftWithHtml();
    // The object is still used after the save, hence the flag that keeps it open; the properties
    // are asked for once the message has its place in the store.
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::vector<SPropValue> props;
    ASSERT_EQ(m->GetProps({PR_ENTRYID, PR_MESSAGE_FLAGS, PR_STORE_SUPPORT_MASK, PR_MESSAGE_CLASS_W}, props), S_OK);
    const auto id = std::get<std::vector<std::uint8_t>>(props[0].value);
    // Just the one bit is compared, as other flags may be set beside it.
    EXPECT_EQ(std::get<std::int32_t>(props[1].value) & MSGFLAG_UNSENT, static_cast<std::int32_t>(MSGFLAG_UNSENT));
    EXPECT_TRUE(std::get<std::int32_t>(props[2].value) & STORE_HTML_OK);
    EXPECT_EQ(std::get<std::string>(props[3].value), "IPM.Note");

    std::vector<std::vector<std::uint8_t>> drafts;
    ASSERT_EQ(session->GetContents(session->draftsFolderId(), drafts), S_OK);
    ASSERT_EQ(drafts.size(), 1u);
    // Identifiers are compared through the session, not byte by byte, as a MAPI client has to do
    // it.
    EXPECT_TRUE(MapiSession::CompareEntryIDs(drafts[0], id));
    ComPtr<MapiMessage> again;
    ASSERT_EQ(session->OpenEntry(id, again.put()), S_OK);
    EXPECT_EQ(again->message().subject(), "Plan");
    ASSERT_EQ(session->DeleteMessage(id), S_OK);
    // The file is gone after the first call, so the same identifier now finds nothing.
    EXPECT_EQ(session->DeleteMessage(id), MAPI_E_NOT_FOUND);
}

// A named property has no fixed tag: its name is first turned into an id, and the tag is made from
// that id and a type. The test goes that way, saves, and reads the values from a second object
// opened from the store.
TEST_F(MapiTest, NamedAndTaggedPropertiesSurviveTheStore)
{
    ComPtr<MapiMessage> m = draftWithHtml();
    std::vector<std::uint32_t> tags;
    const PropertyKey flag = namedKey(PS_EXTENSION_PROPERTIES, "ZxpStoredParams");
    // Must come before the call that creates the id, because afterwards the name would be found.
    EXPECT_EQ(m->GetIDsFromNames({flag}, false, tags), MAPI_E_NOT_FOUND);
    ASSERT_EQ(m->GetIDsFromNames({flag}, true, tags), S_OK);
    ASSERT_GE(propId(tags[0]), kFirstNamedId);
    // The type is put in here, so nothing depends on the type half of the tag that was returned.
    const std::uint32_t flagTag = propTag(propId(tags[0]), PT_LONG);
    ASSERT_EQ(m->SetProps({{flagTag, std::int32_t{3}}, {0x59090003, std::int32_t{1}}}), S_OK);
    // The identifier follows from where the message lies, so it can be read but not written.
    EXPECT_EQ(m->SetProps({{PR_ENTRYID, std::vector<std::uint8_t>{1}}}), MAPI_E_NO_ACCESS);
    // No name was given the id 0x9999 here; without a name there would be nothing to store the
    // value under.
    EXPECT_EQ(m->SetProps({{propTag(0x9999, PT_LONG), std::int32_t{1}}}), MAPI_E_INVALID_PARAMETER);
    ASSERT_EQ(m->SaveChanges(0), S_OK);

    std::vector<SPropValue> props;
    ASSERT_EQ(m->GetProps({PR_ENTRYID}, props), S_OK);
    ComPtr<MapiMessage> reread;
    ASSERT_EQ(session->OpenEntry(std::get<std::vector<std::uint8_t>>(props[0].value), reread.put()), S_OK);
    // The last tag was never set. The call still fills the other slots and returns a warning
    // instead of a failure; the slot of the missing one has the type PT_ERROR, and the results
    // keep the order of the tags.
    ASSERT_EQ(reread->GetProps({flagTag, 0x59090003, 0x59100003}, props), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(props[0].value, PropertyData{std::int32_t{3}});
    EXPECT_EQ(props[1].value, PropertyData{std::int32_t{1}});
    EXPECT_EQ(propType(props[2].ulPropTag), PT_ERROR);
    std::vector<PropertyKey> names;
    ASSERT_EQ(reread->GetNamesFromIDs({flagTag}, names), S_OK);
    // The id was created through the first object and is turned back into its name through the
    // second, so the mapping does not belong to one message.
    EXPECT_EQ(names[0], flag);
}

// Takes the way an encrypting client takes: read the text through a stream, write the armoured
// text back through another, then sync. No form of the old text may be left at the end.
TEST_F(MapiTest, PlainBodyThroughAStreamLeavesNoOtherForm)
{
    ComPtr<MapiMessage> m = draftWithHtml();
    ComPtr<IStream> in;
    // Opened without MAPI_MODIFY, the stream can be read but refuses the write below.
    ASSERT_EQ(m->OpenProperty(PR_BODY_A, IID_IStream, 0, in.put()), S_OK);
    EXPECT_EQ(readStream(in.get()), "secret plan");
    EXPECT_EQ(in->Write("x", 1, nullptr), MAPI_E_NO_ACCESS);

    ComPtr<IStream> out;
    ASSERT_EQ(m->OpenProperty(PR_BODY_W, IID_IStream, MAPI_MODIFY | MAPI_CREATE, out.put()), S_OK);
    const std::u16string armoured = u"-----BEGIN-----\r\nQUJD\r\n-----END-----\r\n";
    // The size counts bytes, two for each UTF-16 unit. The wide stream takes UTF-16, while
    // GetProps further down gives the same body as UTF-8.
    ASSERT_EQ(out->Write(armoured.data(), static_cast<std::uint32_t>(armoured.size() * 2), nullptr), S_OK);
    // The body is looked at after the commit, which ends the writing.
    ASSERT_EQ(out->Commit(0), S_OK);
    EXPECT_EQ(m->message().bodyFormat(), BodyFormat::Plain);
    EXPECT_FALSE(m->message().htmlBody()); // no plaintext alternative stays beside the armoured body
    std::vector<SPropValue> props;
    ASSERT_EQ(m->GetProps({PR_BODY_W}, props), S_OK);
    EXPECT_EQ(std::get<std::string>(props[0].value), "-----BEGIN-----\r\nQUJD\r\n-----END-----\r\n");

    // A body sync on what was an HTML item rebuilds its HTML from the new plain text.
    bool updated = false;
    ASSERT_EQ(m->Sync(RTF_SYNC_BODY_CHANGED, &updated), S_OK);
    EXPECT_TRUE(updated);
    // This check has to stand beside the next one: without any HTML the search for "secret" would
    // find nothing and pass for the wrong reason.
    EXPECT_NE(m->message().htmlBody().value_or("").find("QUJD"), std::string::npos);
    EXPECT_EQ(m->message().htmlBody().value_or("").find("secret"), std::string::npos);
}

// A client keeps the compressed RTF before it shows decrypted text and writes it back afterwards.
// Here that property holds the host's snapshot of the body, and the sync is what puts it back into
// the message.
TEST_F(MapiTest, WrittenBackSnapshotRestoresTheOriginalBody)
{
    ComPtr<MapiMessage> m = draftWithHtml();
    std::vector<SPropValue> props;
    ASSERT_EQ(m->GetProps({PR_RTF_COMPRESSED}, props), S_OK);
    // A copy, taken while the message still has its first body.
    const auto snapshot = std::get<std::vector<std::uint8_t>>(props[0].value);
    ASSERT_EQ(m->SetProps({{PR_BODY_W, std::string("decrypted for reading")}}), S_OK);
    // Setting the property is not enough; the body is expected back after the sync that names the
    // RTF as changed.
    ASSERT_EQ(m->SetProps({{PR_RTF_COMPRESSED, snapshot}}), S_OK);
    bool updated = false;
    ASSERT_EQ(m->Sync(RTF_SYNC_RTF_CHANGED, &updated), S_OK);
    EXPECT_TRUE(updated);
    EXPECT_EQ(m->message().plainBody().value_or(""), "secret plan");
    EXPECT_EQ(m->message().htmlBody().value_or(""), "<p>secret plan</p>");
    // The property takes bytes that are no snapshot, and the sync is where they are refused. The
    // caller may pass null when it does not want to know about an update.
    ASSERT_EQ(m->SetProps({{PR_RTF_COMPRESSED, std::vector<std::uint8_t>{'b', 'a', 'd'}}}), S_OK);
    EXPECT_EQ(m->Sync(RTF_SYNC_RTF_CHANGED, nullptr), MAPI_E_CORRUPT_DATA);
}

// The content goes through a stream while the other properties are set directly; the stream is
// committed first and the attachment saved after it, and then the table is read.
TEST_F(MapiTest, AttachmentsByValueThroughTheirStreams)
{
    ComPtr<MapiMessage> m = draftWithHtml();
    ComPtr<MapiAttach> attach;
    ASSERT_EQ(m->CreateAttach(attach.put()), S_OK);
    ASSERT_EQ(attach->SetProps({{PR_ATTACH_METHOD, std::int32_t{1}},
                                {PR_RENDERING_POSITION, std::int32_t{-1}},
                                {PR_ATTACH_LONG_FILENAME_W, std::string("request.zxr")}}),
              S_OK);
    ComPtr<IStream> data;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, IID_IStream, MAPI_MODIFY | MAPI_CREATE, data.put()), S_OK);
    // Sizing the stream first must not move the position: the four bytes fill the room just made.
    // Were they appended, the size below would be eight.
    ASSERT_EQ(data->SetSize(4), S_OK);
    ASSERT_EQ(data->Write("\x01\x02\x03\x04", 4, nullptr), S_OK);
    ASSERT_EQ(data->Commit(0), S_OK);
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    std::vector<std::vector<SPropValue>> rows;
    ASSERT_EQ(m->GetAttachmentTable(rows), S_OK);
    ASSERT_EQ(rows.size(), 1u);
    // Rows are read by position: the third column is the long file name, the fifth the size.
    EXPECT_EQ(rows[0][2].value, PropertyData{std::string("request.zxr")});
    EXPECT_EQ(rows[0][4].value, PropertyData{std::int32_t{4}});
    ComPtr<MapiAttach> opened;
    ASSERT_EQ(m->OpenAttach(0, opened.put()), S_OK);
    ComPtr<IStream> back;
    ASSERT_EQ(opened->OpenProperty(PR_ATTACH_DATA_BIN, IID_IStream, 0, back.put()), S_OK);
    std::uint64_t size = 0;
    ASSERT_EQ(back->Stat(&size), S_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(readStream(back.get()), std::string("\x01\x02\x03\x04", 4));
    // Five back from the end of four bytes would be before the start. The seek is refused, not cut
    // to zero.
    EXPECT_EQ(back->Seek(-5, STREAM_SEEK_END, nullptr), MAPI_E_INVALID_PARAMETER);
    ASSERT_EQ(m->DeleteAttach(0), S_OK);
    EXPECT_EQ(m->OpenAttach(0, opened.put()), MAPI_E_NOT_FOUND);
}

// The normalised subject drops the one prefix an answer or a forward put in front, and nothing that
// only looks like one.
TEST_F(MapiTest, NormalizedSubjectDropsOneReplyPrefix)
{
    // The prefixes dropped here are two or three letters, a colon and a blank, whatever the
    // language. "Note" is too long, "Q3" has a digit, "Re :" has a blank before the colon and
    // "RE:key" none after it. One prefix goes at a time, so "RE: RE: key please" keeps its second.
    const struct
    {
        std::string subject, normalized;
    } cases[] = {
        {"RE: key please", "key please"},
        {"RE: RE: key please", "RE: key please"},
        {"AW: Angebot", "Angebot"},
        {"Fwd: notes", "notes"},
        {"key please", "key please"},
        {"Note: 5 items", "Note: 5 items"},
        {"Q3: results", "Q3: results"},
        {"Re : key", "Re : key"},
        {"RE:key", "RE:key"},
        {"Meeting at 10:30", "Meeting at 10:30"},
    };
    for (const auto& c : cases) {
        ComPtr<MapiMessage> m;
        ASSERT_EQ(session->CreateMessage(m.put()), S_OK);
        ASSERT_EQ(m->SetProps({{PR_SUBJECT_W, c.subject}}), S_OK);
        std::vector<SPropValue> values;
        ASSERT_EQ(m->GetProps({PR_NORMALIZED_SUBJECT_W}, values), S_OK) << c.subject;
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].value, PropertyData{c.normalized}) << c.subject;
        // The value is computed from the subject, so writing to it is refused; a client changes
        // PR_SUBJECT_W instead.
        EXPECT_EQ(m->SetProps({{PR_NORMALIZED_SUBJECT_W, std::string("x")}}), MAPI_E_NO_ACCESS);
    }
}

// An address is taken as it is, without a contact. A name has to match one contact, whatever its
// case: two matches are a collision, not a choice of the first, and none is not found.
TEST_F(MapiTest, ResolveNameTakesAddressesOrOneContact)
{
    MailAddress out;
    ASSERT_EQ(session->ResolveName("carol@example.org", out), S_OK);
    EXPECT_EQ(out.address, "carol@example.org");
    ASSERT_EQ(session->ResolveName("ann example", out), S_OK);
    EXPECT_EQ(out.address, "ann@example.org");
    EXPECT_EQ(session->ResolveName("Bob", out), MAPI_E_COLLISION);
    EXPECT_EQ(session->ResolveName("Nobody", out), MAPI_E_NOT_FOUND);
}

TEST(AttachmentFilesTest, ReceivedNamesBecomeSafeBaseNames)
{
    const std::string longName = std::string(254, 'a') + "\xC3\xA9" + "tail"; // é straddles byte 255
    // What follows the last slash or backslash is kept, control characters are dropped, and dots
    // and blanks at the end are cut. When nothing usable is left, or the bytes are not UTF-8, the
    // name is made from the number passed in, here 3. The long name is cut to 254 bytes, since 255
    // would keep half of the é.
    const struct
    {
        std::string received, expected;
    } cases[] = {
        {"report.pdf", "report.pdf"},      {"../../etc/passwd", "passwd"}, {"C:\\Users\\x\\evil.exe", "evil.exe"},
        {"a\nb\x01.txt", "ab.txt"},        {"..", "attachment-3"},         {"dir/", "attachment-3"},
        {"trailing. . ", "trailing"},      {"", "attachment-3"},           {"\xFF\xFE", "attachment-3"},
        {longName, std::string(254, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(safeAttachmentName(c.received, 3), c.expected);
    }
}

// The second call is the real subject: the folder then holds a file, nested folders and a link,
// and has to be empty afterwards.
TEST(AttachmentFilesTest, SecureTempFolderIsPrivateEmptiedAndRegistered)
{
    fs::path folder;
    ASSERT_EQ(prepareSecureTempFolder(folder), S_OK);
    test::writeFile(folder / "left.bin", std::string("x"));
    fs::create_directories(folder / "sub" / "deeper");
    const fs::path outside = test::freshFolder("keep");
    test::writeFile(outside / "keep.txt", std::string("keep"));
    // Emptying has to remove the link itself. Following it would delete keep.txt, which lies
    // outside the folder.
    fs::create_directory_symlink(outside, folder / "link");
    ASSERT_EQ(prepareSecureTempFolder(folder), S_OK);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    struct stat st
    {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask takes off the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    platform::RegistryKey key;
    ASSERT_EQ(key.open(win::HKEY_CURRENT_USER, kOutlookSecurityKey), win::ERROR_SUCCESS);
    // The registered path ends in a slash, so a program can put a file name directly behind it.
    EXPECT_EQ(key.readString(u"OutlookSecureTempFolder").value_or(u""), platform::toUtf16Lossy(folder.string() + "/"));
}

TEST(MessageEditorTest, SelectionAndModifiedFlag)
{
    TextMessageEditor editor(std::u16string(kRichEditClass), ES_SAVESEL | ES_NOHIDESEL, 400, u"Hello world");
    EXPECT_FALSE(editor.modified());
    // The end is exclusive: 6 to 11 covers the five letters of "world". With true, text and
    // setText work on the selection; with false, text gives the whole content.
    editor.select(6, 11);
    EXPECT_EQ(editor.text(true), u"world");
    ASSERT_TRUE(editor.setText(u"there", true));
    EXPECT_EQ(editor.text(false), u"Hello there");
    EXPECT_TRUE(editor.modified());
    editor.setModified(false);
    EXPECT_FALSE(editor.modified());
}

} // namespace
} // namespace zxp::mail::mapi

namespace zxp::mail::mapi {
namespace {

// The result has one bit for each entry point that was not found. Without RTFSync it is 0x2000,
// without MAPILogonEx as well 0x2001.
TEST(MapiEntryPointsTest, BindingReportsWhatIsMissing)
{
    MailHostSettings settings;
    settings.maildir = test::freshFolder("entry");
    om::ComPtr<om::HostApplication> app(om::HostApplication::create(settings));
    const MapiLibrary host = MapiLibrary::hostLibrary(app.get());
    bool bound = false;
    EXPECT_EQ(bindMapi(&host, 1, bound), 0u);
    EXPECT_TRUE(bound);
    // Zero missing does not mean bound: with the setting at 0 the result is the same as on
    // success, so a caller has to look at both.
    EXPECT_EQ(bindMapi(&host, 0, bound), 0u); // the profile's MAPI entry at 0: nothing bound
    EXPECT_FALSE(bound);
    // Gives a library lacking one entry and leaves the host's own as it was; the lookups further
    // down still use that one.
    const MapiLibrary noSync = host.without("RTFSync");
    EXPECT_EQ(bindMapi(&noSync, 1, bound), 0x2000u);
    EXPECT_FALSE(bound);
    const MapiLibrary twoMissing = noSync.without("MAPILogonEx");
    EXPECT_EQ(bindMapi(&twoMissing, 1, bound), 0x2001u);

    // Bound by name, the entry points work on the host's store.
    auto logon = reinterpret_cast<MAPILogonExFn>(host.find("MAPILogonEx"));
    om::ComPtr<MapiSession> session;
    ASSERT_EQ(logon(0x28, session.put()), S_OK);
    om::ComPtr<MapiMessage> message;
    ASSERT_EQ(session->CreateMessage(message.put()), S_OK);
    // The suffix belongs to the name that is looked up. It is the stdcall decoration of 32-bit
    // Windows and counts the bytes of the arguments: 8 for two, 12 for three.
    auto setOne = reinterpret_cast<HrSetOnePropFn>(host.find("HrSetOneProp@8"));
    auto getOne = reinterpret_cast<HrGetOnePropFn>(host.find("HrGetOneProp@12"));
    const SPropValue subject{PR_SUBJECT_W, std::string("bound")};
    ASSERT_EQ(setOne(message.get(), &subject), S_OK);
    SPropValue back;
    ASSERT_EQ(getOne(message.get(), PR_SUBJECT_W, &back), S_OK);
    EXPECT_EQ(back.value, PropertyData{std::string("bound")});
    // Asked for a single property, a missing one is an error, unlike GetProps, which returns a
    // warning and marks the slot.
    EXPECT_EQ(getOne(message.get(), 0x59090003, &back), MAPI_E_NOT_FOUND);
    // Three bytes make six digits, and the terminator needs the seventh place.
    char text[7];
    reinterpret_cast<HexFromBinFn>(host.find("HexFromBin@12"))(reinterpret_cast<const std::uint8_t*>("\x01\xAB\xFF"), 3,
                                                               text);
    EXPECT_STREQ(text, "01ABFF");
    void* block = nullptr;
    void* more = nullptr;
    auto allocate = reinterpret_cast<MAPIAllocateBufferFn>(host.find("MAPIAllocateBuffer"));
    auto allocateMore = reinterpret_cast<MAPIAllocateMoreFn>(host.find("MAPIAllocateMore"));
    ASSERT_EQ(allocate(16, &block), S_OK);
    // The second block is tied to the first and must not be freed on its own.
    ASSERT_EQ(allocateMore(32, block, &more), S_OK);
    EXPECT_EQ(reinterpret_cast<MAPIFreeBufferFn>(host.find("MAPIFreeBuffer"))(block), S_OK); // frees both
}

} // namespace
} // namespace zxp::mail::mapi
