/*
 * Tests locking and property changes on a live server: how LOCK grants, shares and refreshes, how
 * UNLOCK gives up a hold, and how the If header decides whether a write may go ahead. Requests are
 * built by small helpers and sent raw, since most of them need a body. The token read from one
 * reply is carried into the fields of later requests, so the order of requests within a test
 * matters. Results are checked in the replies and also directly in m_locks and m_store, which use
 * stored paths.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "media/reader/webdav/tests/DavServerFixture.h"

namespace zxp::roam {
namespace {

// Reads the file whole and unchanged, in binary mode. A file that cannot be opened gives an empty
// string and no error here. For LOCK an empty body is a valid request of another kind, so a wrong
// name shows up only in the checks that follow.
std::string dataFile(const char* name)
{
    std::ifstream in(std::string(ZXP_ROAM_TEST_DATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ends the head, so it has to come last in a request. The fields must be empty or consist of
// complete lines, each with its line end: withBody("", "new") gives "Content-Length: 3", a blank
// line and "new".
std::string withBody(const std::string& fields, const std::string& body)
{
    return fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The token of a Lock-Token line, or empty.
std::string tokenOf(const Answer& answer)
{
    // The searched text is 29 characters long, so the token starts 29 past the match. It is 36
    // characters: 32 digits and four hyphens. A head cut short would yield fewer, which is why
    // callers check the size before they use the token.
    const auto at = answer.head.find("Lock-Token: <opaquelocktoken:");
    return at == std::string::npos ? std::string{} : answer.head.substr(at + 29, 36);
}

// The scope becomes an element name, exclusive or shared. The owner is inserted as it is, without
// escaping, so it has to be valid XML content.
std::string lockBody(const std::string& scope, const std::string& owner)
{
    return R"(<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:)" + scope +
           "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" + owner + "</D:owner></D:lockinfo>";
}

class DavLock : public DavServer
{
protected:
    // The fields go last in the head because withBody adds the length and the blank line after
    // them. An empty body makes the request a refresh.
    Answer Lock(const std::string& url, const std::string& body, const std::string& fields = {})
    {
        return split(
            Raw("LOCK " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + withBody(fields, body)));
    }
};

TEST_F(DavLock, GrantsALockWithItsReplyLinesInOrder)
{
    Start(kStoreKindFileMode);
    const Answer answer = Lock("/zxpenc/ten.txt", dataFile("lock-exclusive-litmus.xml"));
    // The token is new for each lock, so it is taken from the reply first and then put into the
    // expected head.
    const std::string token = tokenOf(answer);
    ASSERT_EQ(token.size(), 36u) << answer.head;
    EXPECT_EQ(answer.head, "HTTP/1.1 200 OK\r\nDate: *\r\nServer: ZXPRoam\r\nConnection: close\r\nContent-Type: "
                           "text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                               std::to_string(answer.body.size()) + "\r\nLock-Token: <opaquelocktoken:" + token +
                               ">\r\n");
    // The lock reply is written with line breaks; the owner's text is the element's own.
    EXPECT_NE(answer.body.find("<D:href>litmus test suite</D:href>"), std::string::npos) << answer.body;
    EXPECT_LT(answer.body.find("<D:owner>"), answer.body.find("litmus test suite"));
    EXPECT_NE(answer.body.find("<D:exclusive/>"), std::string::npos) << answer.body;
    // A name that does not exist yet can be locked before it is written.
    EXPECT_EQ(tokenOf(Lock("/zxpenc/not-yet.txt", lockBody("exclusive", "me"))).size(), 36u);
    EXPECT_TRUE(Lock("/other/x", lockBody("exclusive", "me")).head.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    // A body that breaks off inside its first tag is refused, and no lock is made from it.
    EXPECT_TRUE(Lock("/zxpenc/y", "<D:lockinfo").head.starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(DavLock, SharesRefreshesAndUnlocksByToken)
{
    Start(kStoreKindContainer);
    const std::string url = "/zxpenc/ten.txt";
    const std::string first = tokenOf(Lock(url, dataFile("lock-shared-href.xml")));
    ASSERT_EQ(first.size(), 36u);
    const Answer second = Lock(url, lockBody("shared", "someone else"));
    EXPECT_EQ(tokenOf(second), first) << "two shared locks share one token";
    EXPECT_NE(second.body.find("<D:href>mailto:anna@zentrox.example</D:href>"), std::string::npos)
        << "and the first request's owner";

    struct Step
    {
        const char* what;
        std::string body;
        std::string fields;
        const char* statusLine;
    };
    // A lower-case copy of the token. It serves to show that the If header compares tokens exactly
    // while UNLOCK ignores case, which works because the server writes its tokens with capital
    // letters.
    std::string lower = first;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // None of these steps may change the lock, for the holds are counted further down. An empty
    // body asks for a refresh, and on a locked path that needs the token in an If header; without
    // it the answer is 423 and no second lock is made.
    const Step steps[] = {
        {"exclusive over shared", lockBody("exclusive", "x"), "", "HTTP/1.1 423 Locked\r\n"},
        {"refresh without If", "", "", "HTTP/1.1 423 Locked\r\n"},
        {"refresh with the token in lower case", "", "If: (<opaquelocktoken:" + lower + ">)\r\n",
         "HTTP/1.1 423 Locked\r\n"},
        {"refresh with the token", "", "If: (<opaquelocktoken:" + first + ">)\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Step& step : steps) {
        const Answer answer = Lock(url, step.body, step.fields);
        EXPECT_TRUE(answer.head.starts_with(step.statusLine)) << step.what << "\n" << answer.head;
    }

    // A wrong token leaves the lock and is told so; the right one (in any case) gives up one of the
    // two shared holds, the second the other.
    const Answer wrong = Ask("UNLOCK", url, "Lock-Token: <opaquelocktoken:00000000-0000-0000-0000-000000000000>\r\n");
    EXPECT_TRUE(wrong.head.starts_with("HTTP/1.1 409\r\n")) << wrong.head;
    EXPECT_NE(wrong.body.find("<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-URI/></D:error>"),
              std::string::npos)
        << wrong.body;
    // The refused UNLOCK must leave the shared lock alone; the two UNLOCKs that follow rely on
    // both holds still being there.
    EXPECT_TRUE(m_locks.FindLock("zxpenc/ten.txt.zxpext"));
    EXPECT_TRUE(Ask("UNLOCK", url, "Lock-Token: <opaquelocktoken:" + lower + ">\r\n")
                    .head.starts_with("HTTP/1.1 204 No Content\r\n"));
    EXPECT_TRUE(m_locks.FindLock("zxpenc/ten.txt.zxpext")) << "the other holder keeps it";
    EXPECT_TRUE(Ask("UNLOCK", url, "Lock-Token: <opaquelocktoken:" + first + ">\r\n")
                    .head.starts_with("HTTP/1.1 204 No Content\r\n"));
    EXPECT_FALSE(m_locks.FindLock("zxpenc/ten.txt.zxpext"));
    // Both holds are gone, so the token that was right a moment ago is now answered like a wrong
    // one.
    EXPECT_TRUE(
        Ask("UNLOCK", url, "Lock-Token: <opaquelocktoken:" + first + ">\r\n").head.starts_with("HTTP/1.1 409\r\n"));
    // Without a token nothing goes; outside the namespace nothing is unlocked.
    ASSERT_EQ(tokenOf(Lock(url, "")).size(), 36u) << "a refresh of an unlocked path takes a new lock";
    EXPECT_TRUE(Ask("UNLOCK", "/other/x", "Lock-Token: <opaquelocktoken:" + first + ">\r\n")
                    .head.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_TRUE(Ask("UNLOCK", url).head.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // The lock found here is the new one, taken by the LOCK with an empty body once the path was
    // free. Neither of the two refused UNLOCK requests removed it.
    EXPECT_TRUE(m_locks.FindLock("zxpenc/ten.txt.zxpext"));
}

// A locked entry, and everything below a locked folder, changes only for a request that submits the
// lock's token in its If header; the If header's conditions are checked whether locks are held or not.
TEST_F(DavLock, ALockedEntryChangesOnlyWithItsToken)
{
    Start(kStoreKindFileMode);
    const std::string file = tokenOf(Lock("/zxpenc/ten.txt", lockBody("exclusive", "one")));
    const std::string folder = tokenOf(Lock("/zxpenc/Docs/", lockBody("exclusive", "two")));
    ASSERT_EQ(file.size(), 36u);
    ASSERT_EQ(folder.size(), 36u);
    // Builds an If header with one untagged list, which applies to the URL of the request itself.
    const auto submits = [](const std::string& token) { return "If: (<opaquelocktoken:" + token + ">)\r\n"; };
    const std::string body =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>"
        "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes></D:prop></D:set></D:propertyupdate>";
    struct Case
    {
        const char* what;
        std::string verb, url, fields, body;
        const char* statusLine;
    };
    // Refused requests come first and the DELETE that works comes last, since it removes ten.txt.
    // Lists in an If header are alternatives. Nothing ever holds DAV:no-lock, so (Not
    // <DAV:no-lock>) is always true: the header passes, and the request is then stopped with 423
    // because ten.txt's own token was not submitted. Without that second list the same foreign
    // token fails the header itself, giving 412. The MOVE submits the folder's token for its
    // source, which leaves the lock on the target as the only obstacle.
    const Case cases[] = {
        {"PUT without the token", "PUT", "/zxpenc/ten.txt", "", "new", "HTTP/1.1 423 Locked\r\n"},
        {"PUT with another lock's token", "PUT", "/zxpenc/ten.txt",
         "If: (<opaquelocktoken:" + folder + ">) (Not <DAV:no-lock>)\r\n", "new", "HTTP/1.1 423 Locked\r\n"},
        {"PROPPATCH without the token", "PROPPATCH", "/zxpenc/ten.txt", "", body, "HTTP/1.1 423 Locked\r\n"},
        {"DELETE without the token", "DELETE", "/zxpenc/ten.txt", "", "", "HTTP/1.1 423 Locked\r\n"},
        {"MOVE onto the locked file", "MOVE", "/zxpenc/Docs/a%20b.txt",
         "Destination: /zxpenc/ten.txt\r\nOverwrite: T\r\n" + submits(folder), "", "HTTP/1.1 423 Locked\r\n"},
        {"PUT of a new name in the locked folder", "PUT", "/zxpenc/Docs/new.txt", "", "new", "HTTP/1.1 423 Locked\r\n"},
        {"MKCOL in the locked folder", "MKCOL", "/zxpenc/Docs/Sub", "", "", "HTTP/1.1 423 Locked\r\n"},
        {"DELETE of a file in the locked folder", "DELETE", "/zxpenc/Docs/a%20b.txt", "", "",
         "HTTP/1.1 423 Locked\r\n"},
        {"an If header that cannot be read", "PUT", "/zxpenc/ten.txt", "If: (<opaquelocktoken:" + file + ">\r\n", "new",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"a condition that does not hold", "PUT", "/zxpenc/free.txt", "If: (<DAV:no-lock>)\r\n", "new",
         "HTTP/1.1 412\r\n"},
        {"a lock token this resource does not hold", "PUT", "/zxpenc/ten.txt",
         "If: (<opaquelocktoken:" + folder + ">)\r\n", "new", "HTTP/1.1 412\r\n"},
        {"the token, and a second list that holds", "PUT", "/zxpenc/ten.txt",
         "If: (<opaquelocktoken:" + file + ">) (Not <DAV:no-lock>)\r\n", "new", "HTTP/1.1 200 OK\r\n"},
        {"the folder's token as a tagged list", "PUT", "/zxpenc/Docs/new.txt",
         "If: <" + Base() + "/zxpenc/Docs/> (<opaquelocktoken:" + folder + ">)\r\n", "new", "HTTP/1.1 200 OK\r\n"},
        {"PROPPATCH with the token", "PROPPATCH", "/zxpenc/ten.txt", submits(file), body,
         "HTTP/1.1 207 Multi-Status\r\n"},
        {"an unlocked file needs no token", "PUT", "/zxpenc/free.txt", "", "new", "HTTP/1.1 200 OK\r\n"},
        {"DELETE with the token", "DELETE", "/zxpenc/ten.txt", submits(file), "", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        const Answer answer = split(Raw(c.verb + " " + c.url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                        withBody(c.fields, c.body)));
        EXPECT_TRUE(answer.head.starts_with(c.statusLine)) << c.what << "\n" << answer.head;
    }
    EXPECT_FALSE(m_locks.FindLock("zxpenc/ten.txt.zxpext")) << "a deleted file's lock goes with it";
    // The DELETE and MOVE refused above must have left this file in place; the next request moves
    // it.
    EXPECT_TRUE(m_store->Has("zxpenc/Docs.zxpext/a b.txt.zxpext"));
    // The holder of the folder's lock moves a file out of it; no lock follows the file.
    EXPECT_TRUE(split(Raw("MOVE /zxpenc/Docs/a%20b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Destination: /zxpenc/moved.txt\r\n" +
                          withBody(submits(folder), "")))
                    .head.starts_with("HTTP/1.1 201 Created\r\n"));
    // The file was covered by the folder's lock through its path, so outside the folder nothing
    // binds it.
    EXPECT_FALSE(m_locks.FindLock("zxpenc/moved.txt.zxpext"));
}

// A lock lasts the time-out its LOCK asks for (an hour at most, and for "Infinite"); a refresh
// starts it again, and a lock whose holder went quiet stops binding writes once it has run out.
TEST_F(DavLock, LocksLastTheirTimeOutAndThenStopBinding)
{
    Start(kStoreKindFileMode);
    const std::string url = "/zxpenc/ten.txt";
    const Answer first = Lock(url, lockBody("exclusive", "gone"), "Timeout: Second-60\r\n");
    const std::string token = tokenOf(first);
    ASSERT_EQ(token.size(), 36u) << first.head;
    EXPECT_NE(first.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos) << first.body;
    // Sends the same small PUT each time and returns just the head; whether it is let through
    // shows if the lock still binds.
    const auto put = [&](const std::string& fields) {
        return split(Raw("PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                         withBody(fields, "new")))
            .head;
    };
    // Moves the time that locks are measured by, so the test need not wait. The values count from
    // the start of the test and do not add up. The first lock runs from 0 to 60, so at 59 it still
    // binds; the refresh made then carries it to 59 + 60 = 119.
    m_lockSecondsPassed = 59;
    EXPECT_TRUE(put("").starts_with("HTTP/1.1 423 Locked\r\n"));
    // The holder refreshes: another minute from now.
    EXPECT_TRUE(Lock(url, "", "If: (<opaquelocktoken:" + token + ">)\r\nTimeout: Second-60\r\n")
                    .head.starts_with("HTTP/1.1 200 OK\r\n"));
    m_lockSecondsPassed = 118;
    EXPECT_TRUE(Lock(url, lockBody("exclusive", "other")).head.starts_with("HTTP/1.1 423 Locked\r\n"));
    const Answer listing = Ask("PROPFIND", url, "Depth: 0\r\n");
    // One second of the lock is left, yet the listing says 60: it reports the time-out that was
    // granted, not what remains.
    EXPECT_NE(listing.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos) << listing.body;

    // Then the holder goes quiet: the lock runs out, writes need no token and another may lock.
    m_lockSecondsPassed = 119;
    // At exactly 119 the lock has already ended, so the time-out does not include its last second.
    EXPECT_TRUE(put("").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(m_locks.FindLock("zxpenc/ten.txt.zxpext"));
    const Answer infinite = Lock(url, lockBody("exclusive", "other"), "Timeout: Infinite\r\n");
    // Another client's lock on the same path must get a token of its own, or the first holder's
    // old token would fit it.
    EXPECT_NE(tokenOf(infinite), token);
    EXPECT_NE(infinite.body.find("<D:timeout>Second-3600</D:timeout>"), std::string::npos) << infinite.body;
    // Infinite was granted as 3600 seconds from 119, so the lock binds until 3718 and is gone at
    // 3719.
    m_lockSecondsPassed = 119 + 3599;
    EXPECT_TRUE(put("").starts_with("HTTP/1.1 423 Locked\r\n"));
    m_lockSecondsPassed = 119 + 3600;
    EXPECT_TRUE(put("").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(DavLock, ALongOwnerIsEchoedWholeAndKeptShortened)
{
    Start(kStoreKindFileMode);
    const std::string owner(300, 'o');
    const Answer answer = Lock("/zxpenc/ten.txt", lockBody("exclusive", owner));
    // In the lock reply a plain owner stands inside an href element; the listing shows the bare
    // text instead.
    EXPECT_NE(answer.body.find("<D:href>" + owner + "</D:href>"), std::string::npos);
    const Answer listing = Ask("PROPFIND", "/zxpenc/ten.txt", "Depth: 0\r\n");
    // The brackets on both sides pin the length: of the 300 characters exactly 254 are kept, and
    // 253 or 255 would not match.
    EXPECT_NE(listing.body.find(">" + std::string(254, 'o') + "<"), std::string::npos) << listing.body;
}

TEST_F(DavLock, ProppatchAppliesWin32PropertiesWithOneStatus)
{
    Start(kStoreKindFileMode);
    const std::string win32 = dataFile("proppatch-win32.xml");
    const Answer answer = split(
        Raw("PROPPATCH /zxpenc/ten.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + withBody("", win32)));
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 207 Multi-Status\r\nDate: *\r\nConnection: close\r\nServer: "
                                        "ZXPRoam\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"))
        << answer.head;
    // The body is compared whole. It names one property, the creation time, under a single status,
    // while the store is checked below for all three times. A client reads this reply, so adding
    // the other names would be a visible change.
    EXPECT_EQ(
        answer.body,
        R"(<?xml version="1.0" encoding="utf-8" ?><D:multistatus xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:" >)"
        "<D:response><D:href>/zxpenc/ten.txt</D:href><D:propstat><D:prop><Z:Win32CreationTime/></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
    // Start at zero, which none of the expected times equals, so a value left unset cannot pass.
    FileTime creation = 0, access = 0, write = 0;
    ASSERT_TRUE(m_store->GetEntryTimes("zxpenc/ten.txt.zxpext", &creation, &access, &write));
    // 2026-12-14 10:00, 10:05 and 10:10 UTC.
    EXPECT_EQ(creation, MemoryStore::kSomeTime - 72'000'000'000ull);
    EXPECT_EQ(access, MemoryStore::kSomeTime - 69'000'000'000ull);
    EXPECT_EQ(write, MemoryStore::kSomeTime - 66'000'000'000ull);

    struct Case
    {
        const char* what;
        std::string props;
        const char* status;
        std::uint32_t attributes;
        FileTime lastWrite;
    };
    const std::string date = "<Z:Win32LastModifiedTime>Mon, 14 Dec 2026 11:00:00 GMT</Z:Win32LastModifiedTime>";
    // 36,000,000,000 units are 3600 seconds, one hour before kSomeTime, which matches the 11:00 in
    // the property above.
    const FileTime eleven = MemoryStore::kSomeTime - 36'000'000'000ull;
    // Properties of one request are applied together or not at all. In the second row the date is
    // good but the attributes end in G, so the date is not applied either. In the third the date
    // fails and the good attributes stay unset, leaving 0x20. Properties of other namespaces are
    // accepted and change nothing.
    const Case cases[] = {
        {"attributes", "<Z:Win32FileAttributes>00000021</Z:Win32FileAttributes>" + date, "200 OK", 0x21, eleven},
        {"attributes not wholly hexadecimal", "<Z:Win32FileAttributes>0000002G</Z:Win32FileAttributes>" + date,
         "500 Internal Server Error", 0x20, MemoryStore::kSomeTime},
        {"a date that cannot be read",
         "<Z:Win32LastModifiedTime>yesterday</Z:Win32LastModifiedTime><Z:Win32FileAttributes>00000001</"
         "Z:Win32FileAttributes>",
         "500 Internal Server Error", 0x20, MemoryStore::kSomeTime},
        {"properties of other namespaces", R"(<x:color xmlns:x="urn:x">red</x:color>)", "200 OK", 0x20,
         MemoryStore::kSomeTime},
    };
    for (const Case& c : cases) {
        // Puts the file back to its default attributes and times before each row, so that 0x21 and
        // eleven o'clock from the first row do not carry over into the next.
        m_store->Add("/zxpenc/ten.txt", "abcdefghij");
        const std::string body =
            R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop>)" + c.props +
            "</D:prop></D:set></D:propertyupdate>";
        const Answer patched = split(
            Raw("PROPPATCH /zxpenc/ten.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + withBody("", body)));
        // The outcome stands in the body, inside the multistatus, so a failed change has to be
        // looked for there and not in the status line of the answer.
        EXPECT_NE(patched.body.find(std::string("<D:status>HTTP/1.1 ") + c.status + "</D:status>"), std::string::npos)
            << c.what << "\n"
            << patched.body;
        StoreEntry entry;
        ASSERT_TRUE(m_store->GetEntryInfo("zxpenc/ten.txt.zxpext", entry));
        EXPECT_EQ(entry.attributes, c.attributes) << c.what;
        EXPECT_EQ(entry.lastWriteTime, c.lastWrite) << c.what;
    }

    struct Refused
    {
        const char* url;
        std::string body;
        const char* statusLine;
    };
    // Here the request as a whole is refused, in the status line: with 400 when the body is empty
    // or its remove part names no property. The last row sends the body that worked above, so its
    // 403 can come only from the URL.
    const Refused refused[] = {
        {"/zxpenc/ten.txt", dataFile("proppatch-litmus.xml"), "HTTP/1.1 400 Bad Request\r\n"},
        {"/zxpenc/ten.txt", "", "HTTP/1.1 400 Bad Request\r\n"},
        {"/zxpenc/ten.txt", "<D:propertyupdate xmlns:D=\"DAV:\"><D:remove/></D:propertyupdate>",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"/other/ten.txt", win32, "HTTP/1.1 403 Forbidden\r\n"},
    };
    for (const Refused& r : refused) {
        const Answer refusal =
            split(Raw(std::string("PROPPATCH ") + r.url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      withBody("", r.body)));
        EXPECT_TRUE(refusal.head.starts_with(r.statusLine)) << r.url << " " << r.body << "\n" << refusal.head;
    }
}

} // namespace
} // namespace zxp::roam
