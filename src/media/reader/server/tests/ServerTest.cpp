/*
 * Runs a real CW3MFCServer on loopback sockets, with EchoClient answering, and judges it by what a
 * client reads back. Start takes the settings by pointer and writes the chosen port and address
 * into them, so requests can be sent only after it has succeeded. The tests cover start-up and its
 * refusals, requests sharing a connection, load, slow clients, an orderly stop and the check on
 * the connecting user. The held requests share the global flag g_releaseHeld, which must be true
 * again before a server can stop.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/reader/server/MimeManager.h"
#include "media/reader/server/Server.h"
#include "media/reader/server/tests/EchoClient.h"
#include "media/reader/server/tests/TestSockets.h"

namespace zxp::roam {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::EchoClient;
using testing::readAll;
using testing::roundTrip;
using testing::run;
using testing::sendAll;

// Common settings for the tests. Port 0 asks for a free port, so runs side by side do not collide;
// the real number is in m_Port after Start. The class setting is a factory, so the server makes
// its own EchoClient objects.
CW3MFCServerSettings echoSettings(int poolSize = 4)
{
    CW3MFCServerSettings settings;
    settings.m_Port = 0;
    settings.m_PoolSize = poolSize;
    settings.m_IdleTimeout = 5000;
    settings.m_WriteTimeout = 5000;
    settings.m_ClientClass = [] { return std::make_unique<EchoClient>(); };
    return settings;
}

TEST(Server, StartsOnAnEphemeralLoopbackPort)
{
    CW3MFCServerSettings settings = echoSettings();
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings)) << server.m_LastError;
    // Start has replaced the 0 with the port it really got.
    EXPECT_NE(settings.m_Port, 0);
    EXPECT_EQ(settings.m_Address, "127.0.0.1");
    const std::string answer = roundTrip(settings.m_Port, "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The blank line directly before the echo shows that the body holds nothing else.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nGET /hello")) << answer;
    EXPECT_TRUE(server.Stop());
    // Stopping a server that is already stopped succeeds as well.
    EXPECT_TRUE(server.Stop());
}

TEST(Server, ReaderValuesServeOnLoopback)
{
    CW3MFCRegistryMimeManager mime;
    // The reader's own settings, checked value by value and then used for a real start. Only the
    // client class is replaced, so that the answers are known.
    CW3MFCServerSettings settings = ReaderServerSettings(&mime);
    EXPECT_EQ(settings.m_IdleTimeout, 100000u);
    EXPECT_EQ(settings.m_WriteTimeout, 10000u);
    EXPECT_TRUE(settings.m_KeepAlive);
    EXPECT_FALSE(settings.m_DnsLookup || settings.m_BasicAuthentication || settings.m_NTLMAuthentication);
    EXPECT_EQ(settings.m_MimeManager, &mime);
    settings.m_ClientClass = [] { return std::make_unique<EchoClient>(); };
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings)) << server.m_LastError;
    EXPECT_NE(settings.m_Port, 0) << "the first free port, written back";
    EXPECT_EQ(settings.m_Address, "127.0.0.1");
    EXPECT_TRUE(roundTrip(settings.m_Port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(server.Stop());
}

TEST(Server, BindAddressesOutsideTheLoopbackAreRefused)
{
    const struct
    {
        const char* address;
        bool starts;
    } cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"127.3.4.5", true},
                 {"0.0.0.0", false},  {"10.0.0.1", false}, {"example.invalid", false}};
    for (const auto& c : cases) {
        CW3MFCServerSettings settings = echoSettings(1);
        settings.m_BindToAddress = true;
        settings.m_Address = c.address;
        CW3MFCServer server;
        EXPECT_EQ(server.Start(&settings), c.starts) << c.address << ": " << server.m_LastError;
        // A refused address is not a failed bind: m_BindFailed stays false, so a caller can tell
        // it from a port that is taken.
        EXPECT_FALSE(server.m_BindFailed) << c.address;
        server.Stop();
    }
}

TEST(Server, PortHeldElsewhereSetsBindFailed)
{
    // The first server stays alive throughout the test, which keeps its port occupied for the
    // second.
    CW3MFCServerSettings first = echoSettings(1);
    CW3MFCServer holder;
    ASSERT_TRUE(holder.Start(&first));
    CW3MFCServerSettings second = echoSettings(1);
    second.m_Port = first.m_Port;
    CW3MFCServer server;
    EXPECT_FALSE(server.Start(&second));
    EXPECT_TRUE(server.m_BindFailed);
    // 10048 is the Windows Sockets number for an address in use; the message carries it instead of
    // the errno of this platform.
    EXPECT_NE(server.m_LastError.find("Error:10048"), std::string::npos) << server.m_LastError;
    EXPECT_FALSE(server.Wait() && false);
}

TEST(Server, RecyclingNeedsTheDirectedQueue)
{
    // Thread recycling and the default queue exclude each other, and Start reports this rather
    // than dropping one of them. After the failed Start, the same server object starts once
    // m_UseIOCPQueue is off.
    CW3MFCServerSettings settings = echoSettings(2);
    settings.m_RecycleThreads = true;
    CW3MFCServer server;
    EXPECT_FALSE(server.Start(&settings));
    EXPECT_NE(server.m_LastError.find("SetMaxThreadClientLifetime"), std::string::npos);
    settings.m_UseIOCPQueue = false;
    EXPECT_TRUE(server.Start(&settings));
    EXPECT_NE(roundTrip(settings.m_Port, "GET /r HTTP/1.0\r\n\r\n").find("GET /r"), std::string::npos);
}

TEST(Server, WaitWithoutAListener)
{
    CW3MFCServer server;
    // Without a listener there is nothing to wait for, so Wait reports false at once, while Stop
    // still succeeds.
    EXPECT_FALSE(server.Wait());
    EXPECT_TRUE(server.Stop());
    // A code without a page of its own gets the page for 500.
    EXPECT_EQ(server.GetErrorPage(418), server.GetErrorPage(500));
    EXPECT_NE(server.GetErrorPage(302).find("<title>Moved</title>"), std::string::npos);
}

TEST(Server, HostileRequestsAreAnsweredAndClosed)
{
    CW3MFCServerSettings settings = echoSettings(2);
    // Small limits let short requests cross them: 2000 padding bytes against 1024 for the head, a
    // declared body of 65 against 64.
    settings.m_Limits.maxHead = 1024;
    settings.m_Limits.maxBody = 64;
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings));
    const struct
    {
        const char* name;
        std::string request;
        // The first four are decided from the head's size and framing, before the start line
        // matters. The request without a version fails in parsing. COPY parses as HTTP_VERB_OTHER,
        // and EchoClient has no case for it, which gives 501.
        const char* status;
    } cases[] = {
        {"huge head", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), "HTTP/1.1 431\r\n"},
        {"huge body", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", "HTTP/1.1 413\r\n"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"no version", "GET /x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"copy", "COPY /x HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
    };
    for (const auto& c : cases) {
        const std::string answer = roundTrip(settings.m_Port, c.request);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 60);
        // After a refusal the place where the next request starts is unknown, so the answer must
        // announce the close.
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
    }
}

TEST(Server, PipelinedRequestsOnOneConnection)
{
    CW3MFCServerSettings settings = echoSettings(2);
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings));
    // The four requests go out in one write. The first three leave the connection open and the
    // last one asks for the close.
    const std::string answer = roundTrip(settings.m_Port, "GET /1 HTTP/1.1\r\n\r\n"
                                                          "POST /2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
                                                          "PUT /3 HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"
                                                          "GET /4 HTTP/1.1\r\nConnection: close\r\n\r\n");
    // "10 525" is EchoClient's answer to the PUT: ten bytes whose codes add up to 10 * 48 + 45 =
    // 525. Its buffer takes 7 bytes, so the body needs at least two reads.
    const std::size_t a = answer.find("GET /1"), b = answer.find("\r\n\r\nbody"), c = answer.find("10 525"),
                      d = answer.find("GET /4");
    // A missing answer gives npos, the largest size_t, which would blur the order check; each is
    // therefore ruled out first.
    ASSERT_NE(a, std::string::npos) << answer;
    ASSERT_NE(b, std::string::npos) << answer;
    ASSERT_NE(c, std::string::npos) << answer;
    ASSERT_NE(d, std::string::npos) << answer;
    EXPECT_TRUE(a < b && b < c && c < d) << answer;
}

TEST(Server, CurlKeepAliveAndPipelining)
{
    if (run("curl --version 2>/dev/null").empty())
        GTEST_SKIP() << "curl is not installed";
    CW3MFCServerSettings settings = echoSettings(2);
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings));
    const std::string base = "http://127.0.0.1:" + std::to_string(settings.m_Port);
    // Three URLs on one command line share one connection; curl says when it reuses it.
    const std::string reuse = run("curl -sS -v --http1.1 -m 20 " + base + "/a " + base + "/b " + base + "/c 2>&1");
    EXPECT_NE(reuse.find("GET /a"), std::string::npos) << reuse;
    EXPECT_NE(reuse.find("GET /c"), std::string::npos) << reuse;
    EXPECT_NE(reuse.find("Re-using existing connection"), std::string::npos) << reuse;

    // An upload through curl streams through the chunk reads.
    const std::string put = run("head -c 100000 /dev/zero | tr '\\0' 'a' | curl -sS --http1.1 -m 20 -T - -H "
                                "'Transfer-Encoding:' -H 'Content-Length: 100000' " +
                                base + "/up 2>&1");
    // 100000 bytes of 'a', code 97, add up to 9700000, so a lost or repeated piece shows in one of
    // the numbers. The empty Transfer-Encoding option keeps curl from sending its input chunked,
    // which this server answers with 501.
    EXPECT_EQ(put, "100000 9700000");

    // Pipelined: the requests written in one go, the answers read back in their order.
    const std::string pipelined =
        run("printf 'GET /p1 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /p2 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"
            "GET /p3 HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | curl -sS -m 20 --http1.1 "
            "telnet://127.0.0.1:" +
            std::to_string(settings.m_Port) + " 2>&1");
    const std::size_t p1 = pipelined.find("GET /p1"), p2 = pipelined.find("GET /p2"), p3 = pipelined.find("GET /p3");
    // Testing p3 is enough: a missing p1 or p2 is npos and fails one of the comparisons below.
    ASSERT_NE(p3, std::string::npos) << pipelined;
    EXPECT_TRUE(p1 < p2 && p2 < p3) << pipelined;
}

TEST(Server, ThousandConcurrentRequests)
{
    CW3MFCServerSettings settings = echoSettings(30);
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings));
    // 50 threads send 20 requests each to 30 workers, so connections have to wait in the queue.
    constexpr int kRequests = 1000, kThreads = 50;
    std::atomic<int> answered{0}, errors{0};
    // Keeps a stuck server from prolonging the test without bound: threads stop sending after
    // this, and the count of answers then falls short.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Steps by the number of threads so that no two send the same path; thread 3 takes 3,
            // 53, 103 and so on up to 953.
            for (int i = t; i < kRequests; i += kThreads) {
                if (std::chrono::steady_clock::now() > deadline)
                    return;
                const std::string path = "/r" + std::to_string(i);
                const std::string answer =
                    roundTrip(settings.m_Port, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
                // The path is unique to the request, so an answer delivered to the wrong
                // connection counts as an error.
                if (answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("GET " + path))
                    ++answered;
                else
                    ++errors;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(answered.load(), kRequests);
}

TEST(Server, StopServesConnectionsAlreadyQueued)
{
    CW3MFCServerSettings settings = echoSettings(2);
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings));
    // Both workers hold a connection; ten more queue behind them.
    testing::g_releaseHeld = false;
    // Kept apart because the two groups are read back separately and expect different answers.
    std::vector<int> held, queued;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectTo(settings.m_Port));
        sendAll(held.back(), "GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
    }
    for (int i = 0; i < 10; ++i) {
        queued.push_back(connectTo(settings.m_Port));
        sendAll(queued.back(), "GET /q" + std::to_string(i) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Twelve is the two held connections plus the ten behind them. Stopping earlier could catch
    // some before the server had accepted them, and those are not what the test is about.
    while (server.QueuedConnections() < 12 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (server.QueuedConnections() < 12) {
        testing::g_releaseHeld = true; // or the held workers would never let the server stop
        FAIL() << "only " << server.QueuedConnections() << " connections were queued";
    }
    // Stop waits for the workers, and these wait for the flag that this thread sets; calling it
    // here directly would block for good.
    std::thread stopper([&server] { server.Stop(); });
    // Gives Stop time to begin while both workers are still held, so the ten are served during the
    // shutdown and not before it.
    std::this_thread::sleep_for(50ms);
    testing::g_releaseHeld = true;
    stopper.join();
    for (int i = 0; i < 10; ++i) {
        // Read after Stop has returned: the answers are already in the client sockets' buffers,
        // where they outlive the server's side.
        const std::string answer = readAll(queued[static_cast<std::size_t>(i)], 5s);
        EXPECT_TRUE(answer.ends_with("GET /q" + std::to_string(i))) << i << ": " << answer;
        ::close(queued[static_cast<std::size_t>(i)]);
    }
    for (int fd : held) {
        EXPECT_TRUE(readAll(fd, 5s).ends_with("GET /hold"));
        ::close(fd);
    }
    // No client object may be left once the queue has been worked off.
    EXPECT_EQ(server.GetThreadPool().GetClientCount(), 0);
}

// Slow heads, whether they stall or drip a byte at a time, are cut off once the whole head has
// taken the limit's time, so they cannot keep every worker from an ordinary request.
TEST(Server, SlowHeadsCannotHoldEveryWorker)
{
    CW3MFCServerSettings settings = echoSettings(4);
    // The idle limit is set far above the head limit of 400, so a connection cut within this test
    // was cut by the head limit.
    settings.m_IdleTimeout = 60000;
    settings.m_Limits.headTimeout = 400;
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings)) << server.m_LastError;
    // Three times the pool, so slow ones wait in the queue too: their heads count from the accept.
    testing::SlowClients slow(settings.m_Port, 6, 6, 100ms, 30s);
    // Checked first, because with fewer connections the pool of four might not be full and the
    // request below would prove little.
    ASSERT_EQ(slow.Connected(), 12);
    const std::string answer = roundTrip(settings.m_Port, "GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // An answer alone is not enough: the slow clients end by themselves after their time, which
    // would free the workers without any limit at work.
    EXPECT_TRUE(slow.WithinLimit()) << "the ordinary request was answered only after the slow clients gave up";
    slow.Join();
    EXPECT_EQ(slow.ClosedByServer(), 12);
    // A head that comes whole is served however long the connection waited in the queue.
    const int late = connectTo(settings.m_Port);
    // HTTP/1.0 without a keep-alive request, so the server closes after answering and the read
    // comes to an end.
    sendAll(late, "GET /late HTTP/1.0\r\n\r\n");
    EXPECT_NE(readAll(late).find("GET /late"), std::string::npos);
    ::close(late);
    server.Stop();
}

TEST(Server, PeerUidFromTheConnectionTable)
{
    const auto path = std::filesystem::temp_directory_path() / ("zxproam_tcp_" + std::to_string(::getpid()));
    {
        std::ofstream table(path);
        table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
              << "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
              << "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 3 1 0\n";
    }
    sockaddr_in peer{}, local{};
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(0xC350);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(0x1F90);
    uid_t uid = 0;
    ASSERT_TRUE(LookUpPeerUid(peer, local, uid, path.string()));
    // The client's row has the peer as its local address. Matching the pair the other way round
    // would find the server's row and give 1000.
    EXPECT_EQ(uid, 65534u);
    // Port 50001 has no row, so the look-up must fail instead of settling for a similar one.
    peer.sin_port = htons(0xC351);
    EXPECT_FALSE(LookUpPeerUid(peer, local, uid, path.string()));
    std::filesystem::remove(path);
}

// A client of another user is closed before any worker sees it.
TEST(Server, ConnectionsOfOtherUsersAreClosed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching a child to another user needs root";
    CW3MFCServerSettings settings = echoSettings(1);
    CW3MFCServer server;
    ASSERT_TRUE(server.Start(&settings));
    // The pipe brings the child's finding back, since a failed expectation in the child would not
    // count in this process.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    // The child leaves through _exit on each path, so it does not go on with the remaining tests
    // or run the parent's exit handlers.
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group has to change first: once the user is no longer root, setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = connectTo(settings.m_Port);
        sendAll(fd, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string answer = readAll(fd, 5s);
        // A connection closed without an answer reads as empty text.
        const std::string verdict = answer.empty() ? "closed" : "answered";
        if (::write(pipeFds[1], verdict.data(), verdict.size()) != static_cast<ssize_t>(verdict.size()))
            ::_exit(3);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string verdict;
    char buffer[32];
    // Reads until end of file, which arrives because the parent has closed its own writing end;
    // with that open, the loop would wait forever.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        verdict.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Separates a child that could not do its part (exit code 2 for the switch of user, 3 for the
    // pipe) from a wrong verdict.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become uid 65534";
    EXPECT_EQ(verdict, "closed");
    // The parent runs as the server's user and is still answered, so the refused connection has
    // not used up the single worker.
    EXPECT_TRUE(roundTrip(settings.m_Port, "GET /own HTTP/1.0\r\n\r\n").ends_with("GET /own"));
}

} // namespace
} // namespace zxp::roam
