/*
 * Exercises the client handle and the server together over a real socket, with both ends in the
 * test's own process. An echo session returns what it was given along with the peer's identity,
 * and a global count of live sessions shows when the server has dropped one. Effects that reach
 * the server's threads later than the client's call are polled for with eventually().
 */
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/DeviceServer.h"
#include "devices/devicelink/testing/ServiceProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

namespace zxp::devicelink {
namespace {

using testing::eventually;

// Atomic because sessions come and go on the server's threads while the test thread reads the
// count.
std::atomic<int> g_liveSessions{0};

// Answers with the code, the peer's pid and the payload reversed; code 7 fails the call.
class EchoSession : public DeviceSession
{
public:
    explicit EchoSession(const PeerCredentials& peer) : m_peer(peer) { ++g_liveSessions; }
    ~EchoSession() override { --g_liveSessions; }
    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, DeviceReply& reply) override
    {
        // The failing answer leaves the data empty, which the first test checks.
        if (code == 7) {
            reply.error = 87;
            return;
        }
        // Payload {1, 2, 3} becomes 3, 2, 1, followed by four bytes of pid and four of uid, lowest
        // byte first: 11 bytes in all.
        reply.data.assign(payload.rbegin(), payload.rend());
        const auto pid = static_cast<std::uint32_t>(m_peer.pid);
        const auto uid = static_cast<std::uint32_t>(m_peer.uid);
        for (int i = 0; i < 4; ++i)
            reply.data.push_back(static_cast<std::uint8_t>(pid >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            reply.data.push_back(static_cast<std::uint8_t>(uid >> (8 * i)));
    }

private:
    PeerCredentials m_peer;
};

DeviceServerOptions options(unsigned perUser = 64)
{
    DeviceServerOptions o;
    o.socketPath = devicePath("EchoDevice");
    o.maxHandlesPerUser = perUser;
    return o;
}

std::unique_ptr<DeviceSession> makeEcho(const PeerCredentials& peer)
{
    return std::make_unique<EchoSession>(peer);
}

TEST(DeviceLink, RequestsReachTheSessionWithTheKernelsPeerCredentials)
{
    DeviceServer server(options(), makeEcho);
    ASSERT_TRUE(server.start());
    DeviceHandle handle;
    ASSERT_TRUE(handle.open(devicePath("EchoDevice")));
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    DeviceReply reply;
    ASSERT_TRUE(handle.call(1, payload, reply));
    EXPECT_EQ(reply.error, 0u);
    ASSERT_EQ(reply.data.size(), 11u);
    EXPECT_EQ(reply.data[0], 3);
    EXPECT_EQ(reply.data[2], 1);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // Server and client share this process, so the pid the kernel reports for the peer is our own.
    EXPECT_EQ(reply.data[3] | (reply.data[4] << 8) | (reply.data[5] << 16) | (std::uint32_t(reply.data[6]) << 24), pid);

    // The call itself succeeds because an answer arrived; the session's refusal shows up in
    // reply.error alone.
    ASSERT_TRUE(handle.call(7, payload, reply));
    EXPECT_EQ(reply.error, 87u);
    EXPECT_TRUE(reply.data.empty());
}

TEST(DeviceLink, MissingDeviceCannotBeOpened)
{
    DeviceHandle handle;
    EXPECT_FALSE(handle.open(devicePath("NoSuchDevice")));
    DeviceReply reply;
    EXPECT_FALSE(handle.call(1, {}, reply));
}

TEST(DeviceLink, SessionEndsWhenTheHandleCloses)
{
    DeviceServer server(options(), makeEcho);
    ASSERT_TRUE(server.start());
    {
        DeviceHandle handle;
        ASSERT_TRUE(handle.open(devicePath("EchoDevice")));
        DeviceReply reply;
        // An answered call proves the session exists. A successful open by itself would not, since
        // the server may not have got to the connection yet.
        ASSERT_TRUE(handle.call(1, {}, reply));
        EXPECT_EQ(g_liveSessions.load(), 1);
    }
    // The server notices the closed handle on its own thread, so the count drops some time after
    // the scope ends.
    EXPECT_TRUE(eventually([] { return g_liveSessions.load() == 0; }));
}

TEST(DeviceLink, OneUserCannotHoldMoreHandlesThanItsShare)
{
    DeviceServer server(options(2), makeEcho);
    ASSERT_TRUE(server.start());
    DeviceHandle a, b, c;
    DeviceReply reply;
    ASSERT_TRUE(a.open(devicePath("EchoDevice")) && a.call(1, {}, reply));
    ASSERT_TRUE(b.open(devicePath("EchoDevice")) && b.call(1, {}, reply));
    // The refusal may show at the open or at the first call, as a connect can succeed before the
    // server turns the handle away; either one passes.
    EXPECT_FALSE(c.open(devicePath("EchoDevice")) && c.call(1, {}, reply));
    a.close();
    // Each try uses a new handle, because the share is freed only after the server has seen a's
    // close.
    EXPECT_TRUE(eventually([&] {
        DeviceHandle d;
        return d.open(devicePath("EchoDevice")) && d.call(1, {}, reply);
    }));
}

TEST(DeviceLink, OversizedRequestsAreNotSent)
{
    DeviceServer server(options(), makeEcho);
    ASSERT_TRUE(server.start());
    DeviceHandle handle;
    ASSERT_TRUE(handle.open(devicePath("EchoDevice")));
    std::vector<std::uint8_t> big(kMaxPayload + 1);
    DeviceReply reply;
    // The refusal leaves the handle usable: the next call goes through the same one.
    EXPECT_FALSE(handle.call(1, big, reply));
    big.resize(kMaxPayload - 8); // the echo adds eight bytes
    EXPECT_TRUE(handle.call(1, big, reply));
    EXPECT_EQ(reply.data.size(), kMaxPayload);
}

TEST(DeviceLink, StoppedDeviceFailsTheNextCall)
{
    auto server = std::make_unique<DeviceServer>(options(), makeEcho);
    ASSERT_TRUE(server->start());
    DeviceHandle handle;
    ASSERT_TRUE(handle.open(devicePath("EchoDevice")));
    // The server goes away while the handle is still open, so the client finds out at its next
    // call, which also closes the handle.
    server.reset();
    DeviceReply reply;
    EXPECT_FALSE(handle.call(1, {}, reply));
    EXPECT_FALSE(handle.isOpen());
}

} // namespace
} // namespace zxp::devicelink
