/*
 * Exercises the socket wrapper over real loopback TCP: errno translation, binding, handle
 * ownership, and a server connection's request reads and timed sends. The ConnectedSocket fixture
 * supplies a bare client descriptor, a server end wrapped in m_server, and the timer and stop
 * event that most reads take. The test body plays the server; where timing matters, a helper
 * thread plays the client or sets the stop. Timed reads need m_timer armed first, and helpers are
 * joined before the fixture closes the client end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/server/Socket.h"
#include "media/reader/server/tests/TestSockets.h"
#include "testing/ReadRest.h"

namespace zxp::roam {
namespace {

using namespace std::chrono_literals;
using testing::loopbackPair;
using testing::sendAll;

TEST(SocketErrors, ErrnoMapsToWindowsSocketsCodes)
{
    // The mapping is many to one: ECONNRESET and EPIPE both give 10054, so a lost peer looks the
    // same to reads and writes. ENOENT, which is 2 on Linux, comes out as 10000 + 2.
    const struct
    {
        int error, code;
    } cases[] = {{EAGAIN, 10035}, {EWOULDBLOCK, 10035}, {EADDRINUSE, 10048},   {EINVAL, 10022},   {ECONNRESET, 10054},
                 {EPIPE, 10054},  {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061}, {ENOTCONN, 10057}, {ENOENT, 10002}};
    for (const auto& c : cases)
        EXPECT_EQ(WsaErrorFromErrno(c.error), c.code) << c.error;
    EXPECT_FALSE(CWSocketException(10048).GetErrorMessage().empty());
}

TEST(Socket, BindResolvesNamesAndRefusesUnknownHosts)
{
    CWSocket socket;
    socket.Create(false);
    // Port 0 lets the system pick a free port, so the test cannot collide with a running service;
    // GetSockName then has to report the port really chosen.
    socket.Bind(0, "127.0.0.1");
    std::string host;
    std::uint16_t port = 0;
    socket.GetSockName(host, port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_NE(port, 0);

    CWSocket other;
    other.Create(false);
    try {
        // The .invalid domain is reserved and never resolves. The failure has to surface as
        // WSAEINVAL, not as a resolver's own error number.
        other.Bind(0, "no-such-host.invalid");
        FAIL() << "bound to a name that does not resolve";
    } catch (const CWSocketException& e) {
        EXPECT_EQ(e.m_Error, WSAEINVAL);
    }
}

TEST(Socket, DestroyingClosesButDetachedHandlesStayOpen)
{
    int kept;
    {
        CWSocket socket;
        socket.Create(false);
        // Detach passes ownership to the test, so the destructor at the end of this scope must
        // leave the descriptor open.
        kept = socket.Detach();
    }
    // One comparison proves two things: F_GETFD would give -1 on a closed descriptor, and the
    // exact flag shows that Create made it close-on-exec.
    EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);
    int closed;
    {
        CWSocket socket;
        closed = socket.Create(false);
    }
    // kept is still open here, so this is a different descriptor number, and -1 shows that the
    // destructor closed it.
    EXPECT_EQ(::fcntl(closed, F_GETFD), -1);
    ::close(kept);
}

class ConnectedSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto [client, server] = loopbackPair();
        // A fatal failure here skips the test body but not TearDown, which then closes -1, a
        // harmless error.
        ASSERT_GE(client, 0) << "the loopback cannot be used";
        m_client = client;
        m_server.Attach(server);
    }
    void TearDown() override { ::close(m_client); }

    int m_client = -1;
    CW3MFCSocket m_server;
    CWaitableTimer m_timer;
    // True makes the event auto-reset: a read ended by it consumes the signal, as
    // StopRequestEndsAReadAtOnce checks.
    EventFd m_stop{true};
};

TEST_F(ConnectedSocket, IdleTimeOutRestartsWithEveryPiece)
{
    const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    std::thread trickle([this, &request] {
        for (char c : request) {
            std::this_thread::sleep_for(25ms);
            sendAll(m_client, std::string_view(&c, 1));
        }
    });
    // 31 pieces 25 ms apart take far longer than the 200 ms idle limit, but no gap does.
    m_timer.SetOnceOffRelative(200);
    CW3MFCRequest parsed;
    // The sleeps alone add up to 31 * 25 = 775 ms, nearly four idle limits, so this succeeds only
    // if each arriving piece rearms the timer.
    EXPECT_TRUE(m_server.ReadRequest(parsed, 200, 4096, m_timer, m_stop));
    EXPECT_EQ(parsed.m_RawRequest, request);
    trickle.join();

    const auto start = std::chrono::steady_clock::now();
    m_timer.SetOnceOffRelative(100);
    EXPECT_FALSE(m_server.ReadRequest(parsed, 100, 4096, m_timer, m_stop));
    // The client is silent now, so the read must last the idle limit; 90 instead of 100 ms leaves
    // slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(parsed.m_RefusalStatus, 0);
}

TEST_F(ConnectedSocket, AHeadMayTakeOnlyItsLimitAsAWhole)
{
    RequestLimits limits;
    limits.headTimeout = 300;
    // A byte every 40 ms never lets the 5 s idle limit run out; the head's own limit does.
    std::atomic<bool> dripping{true};
    std::thread drip([this, &dripping] {
        sendAll(m_client, "GET /");
        // Up to 250 * 40 ms = 10 s of dripping, longer than both limits, so the client cannot be
        // what ends the read early.
        for (int i = 0; i < 250 && dripping; ++i) {
            std::this_thread::sleep_for(40ms);
            sendAll(m_client, "a");
        }
        dripping = false;
    });
    m_timer.SetOnceOffRelative(5000);
    CW3MFCRequest parsed;
    EXPECT_FALSE(m_server.ReadRequest(parsed, 5000, 4096, m_timer, m_stop, limits));
    EXPECT_EQ(parsed.m_RefusalStatus, 0);
    // The exchange stops the client and tells whether it was still sending. The thread clears the
    // flag itself once its loop ends, so true means the read gave up first.
    const bool cutOffWhileDripping = dripping.exchange(false);
    drip.join();
    EXPECT_TRUE(cutOffWhileDripping) << "the head was read until the client stopped";
}

TEST_F(ConnectedSocket, AConnectionsFirstHeadCountsFromItsStart)
{
    RequestLimits limits;
    limits.headTimeout = 300;
    const auto start = std::chrono::steady_clock::now();
    // A client that sends nothing at all is held no longer than the head's limit.
    m_server.StartHeadClock(start);
    // The idle limit is 60 s, so a return within 30 s can only come from the 300 ms head limit.
    m_timer.SetOnceOffRelative(60000);
    CW3MFCRequest parsed;
    EXPECT_FALSE(m_server.ReadRequest(parsed, 60000, 4096, m_timer, m_stop, limits));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // A whole head already waiting is read even when its clock has run out in the queue.
    sendAll(m_client, "GET /queued HTTP/1.1\r\n\r\n");
    // Starting the clock 10 s back puts the 300 ms limit 9.7 s in the past before the read begins.
    m_server.StartHeadClock(std::chrono::steady_clock::now() - 10s);
    EXPECT_TRUE(m_server.ReadRequest(parsed, 60000, 4096, m_timer, m_stop, limits));
    EXPECT_EQ(parsed.m_RawRequest, "GET /queued HTTP/1.1\r\n\r\n");
}

TEST_F(ConnectedSocket, StopRequestEndsAReadAtOnce)
{
    m_timer.SetOnceOffRelative(60000);
    std::thread stopper([this] {
        std::this_thread::sleep_for(50ms);
        m_stop.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    CW3MFCRequest parsed;
    EXPECT_FALSE(m_server.ReadRequest(parsed, 60000, 4096, m_timer, m_stop));
    // Far below the 60 s timer, so it was the stop set after 50 ms that ended the read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    stopper.join();
    EXPECT_FALSE(m_stop.IsSet()) << "an auto-reset stop is used up by the read it ended";
}

TEST_F(ConnectedSocket, PeerThatNeverReadsTimesOutWithoutALogLine)
{
    const auto logPath = std::filesystem::temp_directory_path() / ("zxproam_sock_" + std::to_string(::getpid()));
    ASSERT_TRUE(AppLog().OpenFile(logPath.string()));
    // Small buffers at both ends keep the kernel from absorbing the 8 MiB, so the send has to wait
    // for a client that never reads.
    int small = 4096;
    ::setsockopt(m_server.GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(m_client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string data(8 << 20, 'x');
    // Stays 0 if nothing is thrown, which fails the comparison below.
    int code = 0;
    try {
        m_server.SendWithTimeout(data.data(), data.size(), 200);
    } catch (const CWSocketException& e) {
        code = e.m_Error;
    }
    // Closed before it is read back, so that the search covers the finished log.
    AppLog().CloseFile();
    EXPECT_EQ(code, WSAEWOULDBLOCK);
    std::ifstream in(logPath, std::ios::binary);
    const std::string log = zxp::testing::readRest(in);
    // This is "Warn" in UTF-16 little-endian without its last zero byte. The length 7 is needed
    // because a plain C string would end at the first NUL.
    EXPECT_EQ(log.find(std::string("W\0a\0r\0n", 7)), std::string::npos) << "the thrower logged a would-block";
    std::filesystem::remove(logPath);
}

TEST_F(ConnectedSocket, ReadAfterASendThatWaited)
{
    int small = 4096;
    ::setsockopt(m_server.GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string data(1 << 20, 'y');
    std::thread reader([this, &data] {
        std::this_thread::sleep_for(100ms); // the sender has to wait for room first
        std::string got(data.size(), '\0');
        std::size_t have = 0;
        // recv may return any part of the 1 MiB, so the loop counts up to the full size; an error
        // or early close breaks out and shows in the count.
        while (have < got.size()) {
            const ssize_t n = ::recv(m_client, got.data() + have, got.size() - have, 0);
            if (n <= 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(have, data.size());
        // Sent only after the whole body is drained, so the read below follows a send that really
        // waited and shows the socket still reads normally.
        sendAll(m_client, "GET /next HTTP/1.1\r\n\r\n");
    });
    EXPECT_NO_THROW(m_server.SendWithTimeout(data.data(), data.size(), 10000));
    m_timer.SetOnceOffRelative(10000);
    CW3MFCRequest parsed;
    EXPECT_TRUE(m_server.ReadRequest(parsed, 10000, 4096, m_timer, m_stop));
    EXPECT_EQ(parsed.m_RawRequest, "GET /next HTTP/1.1\r\n\r\n");
    reader.join();
}

TEST_F(ConnectedSocket, BodyReadsKeepWhatTheyCannotPlace)
{
    // The head brings 10 body bytes; the caller's buffer holds 4 at a time.
    sendAll(m_client, "PUT /f HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789");
    m_timer.SetOnceOffRelative(10000);
    CW3MFCRequest parsed;
    ASSERT_TRUE(m_server.ReadRequest(parsed, 10000, 4096, m_timer, m_stop));
    std::thread rest([this] {
        std::this_thread::sleep_for(20ms);
        // The last 6 body bytes share a send with the next request. The body reads must stop at 10
        // + 6 = 16 and keep the rest for the following ReadRequest.
        sendAll(m_client, "abcdefGET /after HTTP/1.1\r\n\r\n");
    });
    std::string body;
    std::uint64_t delivered = 0;
    while (delivered < 16) {
        std::uint8_t buffer[4];
        // Goes in as the buffer's capacity and comes back as the bytes placed. delivered is
        // advanced by the call itself, so the loop must not add to it.
        std::size_t size = sizeof buffer;
        ASSERT_TRUE(m_server.ReadRequestChunk(parsed, delivered, buffer, size, 10000, m_timer, m_stop));
        ASSERT_LE(size, sizeof buffer);
        body.append(reinterpret_cast<char*>(buffer), size);
    }
    rest.join();
    EXPECT_EQ(body, "0123456789abcdef");
    CW3MFCRequest next;
    ASSERT_TRUE(m_server.ReadRequest(next, 10000, 4096, m_timer, m_stop));
    EXPECT_EQ(next.m_RawRequest, "GET /after HTTP/1.1\r\n\r\n");
}

TEST_F(ConnectedSocket, EntityAndPolledReads)
{
    // Two of the five body bytes come with the head, and the header name's odd case must not hide
    // the length.
    sendAll(m_client, "POST /p HTTP/1.1\r\nCONTENT-length: 5\r\n\r\nhe");
    std::thread rest([this] {
        std::this_thread::sleep_for(20ms);
        sendAll(m_client, "lloPOST /q HTTP/1.1\r\ncontent-LENGTH: 5\r\n\r\nab");
        std::this_thread::sleep_for(20ms);
        sendAll(m_client, "cde");
    });
    m_timer.SetOnceOffRelative(10000);
    CW3MFCRequest first;
    ASSERT_TRUE(m_server.ReadRequest(first, 10000, 4096, m_timer, m_stop));
    // Joins the "he" already received to the "llo" still to come, and leaves the second request's
    // bytes for the next read.
    ASSERT_TRUE(m_server.ReadRequestEntity(first, 10000, 4096, m_timer, m_stop));
    EXPECT_EQ(first.m_RawEntity, "hello");
    std::atomic<int> stop{0};
    CW3MFCRequest second;
    // The polled read returns head and body together in m_RawRequest, so it has to wait for "cde"
    // as well.
    ASSERT_TRUE(m_server.ReadRequestPolled(second, 10000, 4096, stop));
    EXPECT_EQ(second.m_RawRequest, "POST /q HTTP/1.1\r\ncontent-LENGTH: 5\r\n\r\nabcde");
    rest.join();
    // A nonzero stop ends a polled read; the client has nothing more to send, so no third request
    // can arrive.
    stop = 1;
    CW3MFCRequest third;
    EXPECT_FALSE(m_server.ReadRequestPolled(third, 10000, 4096, stop));
}

} // namespace
} // namespace zxp::roam
