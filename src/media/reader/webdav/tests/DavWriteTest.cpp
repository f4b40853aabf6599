/*
 * Drives uploads, downloads and deletes through a running server and checks three things: the
 * answer on the wire, what the store then holds, and what the transfer observer was told. DavWrite
 * hooks its recorder into the fixture before any server starts, so transfers of every test are
 * recorded. Most checks go through Put and Ask; tests about broken bodies or interim answers use a
 * bare socket, because they control when bytes are sent. Failure cases inject faults into the
 * store and then verify that the old file survived.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "media/reader/webdav/Transfer.h"
#include "media/reader/webdav/tests/DavServerFixture.h"

namespace zxp::roam {
namespace {

// What the windows would have been told.
struct RecordingObserver final : TransferObserver
{
    void TransferStarted(int textId, std::string_view name) override
    {
        // The server makes these calls while the test thread runs, so each callback takes the
        // mutex before it touches the records.
        const std::lock_guard lock(m);
        started.push_back(std::to_string(textId) + " " + std::string(name));
    }
    void TransferProgress(int percent) override
    {
        const std::lock_guard lock(m);
        percents.push_back(percent);
    }
    void TransferEnded() override
    {
        const std::lock_guard lock(m);
        ++ended;
    }
    void PostUserMessage(const std::string& text, unsigned flags) override
    {
        // The flags go in front of the text, so one string comparison covers both: flags 1 with
        // text "x" is kept as "1:x".
        const std::lock_guard lock(m);
        messages.push_back(std::to_string(flags) + ":" + text);
    }
    std::mutex m;
    std::vector<std::string> started;
    std::vector<int> percents;
    int ended = 0;
    std::vector<std::string> messages;
};

class DavWrite : public DavServer
{
protected:
    // Set in the constructor because Start copies the pointer into the context. The recorder is
    // destroyed before the fixture's members, but TearDown has ended the server by then.
    DavWrite() { m_observer = &m_recorder; }
    std::string Put(const std::string& url, const std::string& body, const std::string& fields = {})
    {
        return Raw("PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n" + fields + "Connection: close\r\n\r\n" + body);
    }
    // An upload that was stored or refused must leave no entry with the temporary suffix behind,
    // in whichever folder it was written.
    bool NoTemporaryEntries() const
    {
        for (const std::string& path : m_store->Paths())
            if (path.ends_with(kTemporarySuffix))
                return false;
        return true;
    }
    RecordingObserver m_recorder;
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
std::size_t countOf(const std::string& text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(DavWrite, PutStoresTheBodyAndGetReadsItBack)
{
    for (const int kind : {kStoreKindFileMode, kStoreKindContainer}) {
        // The sizes cover an empty body, one far below a piece, and one that runs a single byte
        // past two full pieces.
        for (const std::size_t size : {std::size_t{0}, std::size_t{5}, CMyHttpClient::kTransferPiece * 2 + 1}) {
            Start(kind);
            const std::string plain = patterned(size);
            const Answer put = split(Put("/zxpenc/Docs/new%20file.bin", plain));
            EXPECT_EQ(put.head, "HTTP/1.1 200 OK\r\nDate: *\r\nServer: ZXPRoam\r\nConnection: close\r\n"
                                "Content-Length: 0\r\n")
                << kind << " " << size;
            // Compared as a bool, so that a mismatch does not print bodies of several pieces.
            EXPECT_TRUE(Ask("GET", "/zxpenc/Docs/new%20file.bin").body == plain) << kind << " " << size;
            // The store's own path differs from the URL: %20 is decoded, and the folder and the
            // file below zxpenc each carry the .zxpext suffix.
            const std::string& stored = m_store->Stored("zxpenc/Docs.zxpext/new file.bin.zxpext");
            EXPECT_EQ(stored.size(), size);
            // Two empty bodies are equal in either kind, so only a body with content can show
            // whether it was encrypted.
            if (size > 0) {
                EXPECT_EQ(stored == plain, kind == kStoreKindContainer) << "file mode stores the body encrypted";
            }
            EXPECT_TRUE(NoTemporaryEntries());
        }
    }
    // A new body replaces the old one whole, also when it is shorter.
    EXPECT_TRUE(split(Put("/zxpenc/ten.txt", "xyz")).head.starts_with("HTTP/1.1 200 OK\r\n"));
    // Writing 3 bytes over the old 10 without replacing them would read back as "xyzdefghij".
    EXPECT_EQ(Ask("GET", "/zxpenc/ten.txt").body, "xyz");
}

TEST_F(DavWrite, RefusedOrFailedUploadsAnswerOnceAndKeepThePreviousVersion)
{
    struct Case
    {
        const char* what;
        std::function<void(testing::MemoryStore&)> setUp;
        const char* url;
        const char* statusLine;
        const char* message; // what the user is told; empty for none
    };
    const Case cases[] = {
        {"store full", [](testing::MemoryStore& s) { s.m_capacity = 2000; }, "/zxpenc/ten.txt", "HTTP/1.1 507\r\n",
         "1:ten.txt&\n\nThere was an error writing to the file : 112\n"},
        {"write fails", [](testing::MemoryStore& s) { s.m_failWrites = true; }, "/zxpenc/ten.txt",
         "HTTP/1.1 500 Internal Server Error\r\n", "1:ten.txt&\n\nThere was an error writing to the file : 5\n"},
        {"create fails", [](testing::MemoryStore& s) { s.m_failCreate = true; }, "/zxpenc/ten.txt", "HTTP/1.1 507\r\n",
         "1:ten.txt&\n\nThe file could not be written, there was an error creating the file : 5\n"},
        // The stored upload cannot take the target's name: the previous version is not lost with it.
        {"replacing fails",
         [](testing::MemoryStore& s) {
             // Only the move of the new upload is refused, told apart by its size: the old version
             // has 10 bytes and the upload more than 4000. Moving the old version back to its name
             // still works, which is what keeps it readable.
             s.m_refuseMove = [&s](const std::string& from, const std::string& to) {
                 return to == "zxpenc/ten.txt.zxpext" && s.Has(from) && s.Stored(from).size() > 10;
             };
         },
         "/zxpenc/ten.txt", "HTTP/1.1 500 Internal Server Error\r\n", ""},
        {"missing folder", nullptr, "/zxpenc/Nowhere/ten.txt", "HTTP/1.1 409\r\n", ""},
        {"onto a folder", nullptr, "/zxpenc/Docs", "HTTP/1.1 405\r\n", ""},
        {"namespace folder", nullptr, "/zxpenc/", "HTTP/1.1 403 Forbidden\r\n", ""},
        {"outside", nullptr, "/other/ten.txt", "HTTP/1.1 403 Forbidden\r\n", ""},
    };
    // Longer than one piece, and above the 2000 bytes that the full store allows.
    const std::string body = patterned(CMyHttpClient::kTransferPiece + 4000);
    for (const Case& c : cases) {
        m_recorder.messages.clear();
        Start(kStoreKindFileMode);
        if (c.setUp)
            c.setUp(*m_store);
        // The body is read and dropped, so the request behind it is answered on the same connection.
        const std::string raw = Raw("PUT " + std::string(c.url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body +
                                    "HEAD /zxpenc/ten.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(raw.starts_with(c.statusLine)) << c.what << "\n" << raw;
        // One status line for the upload and one for the HEAD: a second answer to the failed
        // upload would make three.
        EXPECT_EQ(countOf(raw, "HTTP/1.1 "), 2u) << c.what << "\n" << raw;
        // The HEAD answer comes last and reports the old 10 bytes. Had body bytes been left
        // unread, they would have been taken for the next request.
        EXPECT_TRUE(raw.ends_with("Content-Length: 10\r\n\r\n")) << c.what << "\n" << raw;
        // The faults are lifted first, so the GET below shows what the store kept and not the
        // fault itself.
        m_store->m_capacity = SIZE_MAX;
        m_store->m_failCreate = m_store->m_failWrites = false;
        m_store->m_refuseMove = nullptr;
        EXPECT_EQ(Ask("GET", "/zxpenc/ten.txt").body, "abcdefghij") << c.what;
        EXPECT_TRUE(NoTemporaryEntries()) << c.what;
        // Cases without a message expect an empty list, so an unwanted message fails the test as
        // well.
        const std::vector<std::string> expected =
            *c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{};
        EXPECT_EQ(m_recorder.messages, expected) << c.what;
    }
}

TEST_F(DavWrite, ABodyThatEndsShortIsRefusedAndStoresNothing)
{
    Start(kStoreKindFileMode);
    const int fd = testing::connectTo(m_settings.m_Port);
    ASSERT_GE(fd, 0);
    // Announces 100000 bytes but sends 10. Shutting down only the sending side tells the server
    // that no more will come, while its answer can still be read.
    testing::sendAll(fd, "PUT /zxpenc/ten.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n0123456789");
    ::shutdown(fd, SHUT_WR);
    const std::string raw = testing::readAll(fd);
    ::close(fd);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
    // The rest of the announced body never arrives, so no further request can follow on this
    // connection.
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_EQ(Ask("GET", "/zxpenc/ten.txt").body, "abcdefghij");
    EXPECT_TRUE(NoTemporaryEntries());
    EXPECT_EQ(m_recorder.messages,
              std::vector<std::string>{"1:ten.txt&\n\nThe file could not be written, the transfer was interrupted\n"});
}

TEST_F(DavWrite, ContinueIsSentBeforeTheBodyIsRead)
{
    Start(kStoreKindContainer);
    const int fd = testing::connectTo(m_settings.m_Port);
    ASSERT_GE(fd, 0);
    testing::sendAll(fd, "PUT /zxpenc/new.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                         "Expect: 100-continue\r\nConnection: close\r\n\r\n");
    // The server must speak first: nothing more is sent until it has.
    std::string interim;
    // Reads one byte at a time to stop exactly at the blank line. The 10 second poll turns a
    // silent server into a failed comparison below instead of a hang.
    while (!interim.ends_with("\r\n\r\n")) {
        char c = 0;
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1)
            break;
        interim += c;
    }
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    testing::sendAll(fd, "hello");
    const std::string raw = testing::readAll(fd);
    ::close(fd);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_EQ(Ask("GET", "/zxpenc/new.txt").body, "hello");

    // Refused before the body: no interim answer, and the connection ends with the final one.
    const Answer refused = split(Raw("PUT /zxpenc/Nowhere/new.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                                     "Expect: 100-continue\r\n\r\n"));
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 409\r\n")) << refused.head;
    // The client did not ask for a close here; the server announces it because the five announced
    // bytes were never sent.
    EXPECT_NE(refused.head.find("Connection: close\r\n"), std::string::npos) << refused.head;
}

TEST_F(DavWrite, TransfersReportGrowingPercentagesToTheEnd)
{
    Start(kStoreKindFileMode);
    // Three full pieces and 17 bytes make four pieces, so each transfer reports four percentages.
    const std::string plain = patterned(CMyHttpClient::kTransferPiece * 3 + 17);
    ASSERT_TRUE(split(Put("/zxpenc/big.bin", plain)).head.starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(Ask("GET", "/zxpenc/big.bin").body == plain);
    const std::lock_guard lock(m_recorder.m);
    EXPECT_EQ(m_recorder.started, (std::vector<std::string>{"128 big.bin", "129 big.bin"}));
    EXPECT_EQ(m_recorder.ended, 2);
    // Entries 0 to 3 belong to the upload and 4 to 7 to the download, so the last of each, 3 and
    // 7, must be 100.
    ASSERT_EQ(m_recorder.percents.size(), 8u);
    EXPECT_EQ(m_recorder.percents[3], 100);
    EXPECT_EQ(m_recorder.percents[7], 100);
    EXPECT_LT(m_recorder.percents[0], m_recorder.percents[1]);
}

TEST(TransferPercent, CountsInSixtyFourBits)
{
    struct Case
    {
        std::uint64_t done, total;
        int percent;
    };
    // An empty transfer counts as complete, and fractions are cut off: 1 of 3 gives 33. With a
    // 32-bit product, 50,000,000 * 100 would wrap to 705,032,704 and give 7 instead of 50. Near
    // UINT64_MAX even a 64-bit product would overflow.
    const Case cases[] = {
        {0, 0, 100},
        {1, 3, 33},
        // Above 42,949,673 bytes the product no longer fits 32 bits.
        {50'000'000, 100'000'000, 50},
        {4'294'967'295, 4'294'967'296, 99},
        {1ull << 40, 1ull << 41, 50},
        {UINT64_MAX - 1, UINT64_MAX, 99},
        {7, 7, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TransferPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST_F(DavWrite, GetOfARangeSeeksInsteadOfReadingFromTheStart)
{
    Start(kStoreKindFileMode);
    const std::string plain = patterned(CMyHttpClient::kTransferPiece * 3);
    m_store->Add("/zxpenc/big.bin", plain);
    // Three bytes into the third piece, so a seek that only reached piece boundaries would return
    // the wrong text.
    const std::size_t from = CMyHttpClient::kTransferPiece * 2 + 3;
    const Answer answer = Ask("GET", "/zxpenc/big.bin", "Range: bytes=" + std::to_string(from) + "-\r\n");
    EXPECT_TRUE(answer.body == plain.substr(from));
    // The right body alone could also come from reading and dropping the first two pieces; the
    // seek count rules that out.
    EXPECT_EQ(m_store->m_seeks, 1);
}

TEST_F(DavWrite, DeleteRemovesAFolderWithItsTree)
{
    Start(kStoreKindContainer);
    m_store->Add("/zxpenc/Docs/Deep/");
    m_store->Add("/zxpenc/Docs/Deep/x%25y.txt", "x");
    m_store->Add("/zxpenc/Docs/Deep/Deeper/");
    EXPECT_TRUE(Ask("DELETE", "/zxpenc/Docs/").head.starts_with("HTTP/1.1 200 OK\r\n"));
    // The exact list shows that the file from Start, the nested file and the empty folder went
    // with Docs, while its neighbour stayed.
    EXPECT_EQ(m_store->Paths(), (std::vector<std::string>{"zxpenc", "zxpenc/ten.txt.zxpext"}));
}

} // namespace
} // namespace zxp::roam
