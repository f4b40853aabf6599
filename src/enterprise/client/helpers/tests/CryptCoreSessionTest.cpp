// The client's crypto-core session against the device stand-in served in the test: values wrapped
// through the workstation pair open with the front-end library's transform and back, and a missing
// device or a start-up that is not delivered keeps the client from starting.
#include "enterprise/client/helpers/CryptCoreSession.h"

#include "clients/cryptcore/CryptCoreEngine.h"
#include "devices/devicelink/DeviceServer.h"
#include "frontend-api/CryptCoreClient.h"
#include "frontend-api/Library.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zxp::enterprise {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Start-up returns this both when no device is served and when the device fails the call.
constexpr std::uint32_t kRequestFailed = 0xC0030001;
// Op1, Op2 and Op4 return this while no session is open; Op1 and Op4 then leave the caller's
// handle and data as they were.
constexpr std::uint32_t kNoSession = 0xC0030002;

// A device that answers every request in a fixed way: with a status, or not at all.
class ScriptedSession : public devicelink::DeviceSession
{
public:
    ScriptedSession(bool deliver, std::uint32_t status) : m_deliver(deliver), m_status(status) {}
    void handle(std::uint32_t, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
    {
        // A failed call leaves the reply without data, so m_status plays no part in this case.
        if (!m_deliver) {
            reply.error = 31; // the device failed the call
            return;
        }
        // The request is echoed back at exactly kRequestSize bytes: a longer payload is cut and a
        // shorter one filled with zeros, so the buffer has its full size before the status is
        // written into it.
        reply.data.assign(payload.begin(), payload.begin() + std::min(payload.size(), cryptcore::kRequestSize));
        reply.data.resize(cryptcore::kRequestSize);
        cryptcore::writeU32(*reinterpret_cast<cryptcore::CryptCoreRequest*>(reply.data.data()), cryptcore::off::status,
                            m_status);
    }

private:
    bool m_deliver;
    std::uint32_t m_status;
};

class CryptCoreSession : public ::testing::Test
{
protected:
    // The client lets go of the device before the server behind it is destroyed. gtest runs this
    // after a failed ASSERT too, so an open session does not carry over into the next test.
    void TearDown() override
    {
        CryptCoreShutdown();
        m_server.reset();
    }
    // The socket path is derived from the device name, so this has to run before CryptCoreStartup
    // in a test that wants a device.
    void serve(devicelink::DeviceServer::SessionFactory factory)
    {
        devicelink::DeviceServerOptions o;
        o.socketPath = devicelink::devicePath(cryptcore::kCryptCoreDeviceName);
        m_server = std::make_unique<devicelink::DeviceServer>(o, std::move(factory));
        ASSERT_TRUE(m_server->start());
    }
    // One round on a fresh handle: Op1 fills in the handle, Op4 changes the bytes in place, and
    // Op2 is called with the handle last. The data is taken by value, so the caller's own bytes
    // stay as they were for comparison.
    static Bytes wrap(Bytes data)
    {
        std::uint64_t handle = 0;
        EXPECT_EQ(CryptCoreOp1Request(&handle), 0u);
        EXPECT_EQ(CryptCoreOp4Request(handle, data), 0u);
        EXPECT_EQ(CryptCoreOp2Request(handle), 0u);
        return data;
    }

    std::unique_ptr<devicelink::DeviceServer> m_server;
};

TEST_F(CryptCoreSession, ValuesOpenWithTheFrontEndsWorkstationTransform)
{
    serve(cryptcore::makeCryptCoreSession);
    ASSERT_EQ(CryptCoreStartup(), 0u);
    EXPECT_TRUE(CryptCoreSessionOpen());
    // The library is one instance for the whole process, so it is reset once the device is served
    // and no state from an earlier test is used.
    feapi::Library::resetForTesting();
    ASSERT_NE(feapi::Library::instance().cryptCore(), nullptr);

    // All 32 bytes differ, so a swapped or repeated part would show up in the comparison.
    const Bytes plain = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0,
                         0xC0, 0xD0, 0xE0, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x12};
    Bytes wrapped = wrap(plain);
    EXPECT_NE(wrapped, plain);
    ASSERT_EQ(feapi::unwrapWithWorkstationPair(wrapped), 0u);
    EXPECT_EQ(wrapped, plain) << "the client's value opens with the front end's pair";

    // Run on plain bytes, the unwrap serves as the front end's wrap. The client's round must turn
    // the result back, which shows that the two transforms are inverses in either order.
    Bytes fromFrontEnd = plain;
    ASSERT_EQ(feapi::unwrapWithWorkstationPair(fromFrontEnd), 0u);
    EXPECT_EQ(wrap(fromFrontEnd), plain) << "and the front end's value with the client's";

    // A second start-up keeps the one device; after the shutdown nothing is served.
    EXPECT_EQ(CryptCoreStartup(), 0u);
    EXPECT_EQ(CryptCoreShutdown(), 0u);
    EXPECT_FALSE(CryptCoreSessionOpen());
    std::uint64_t handle = 0;
    EXPECT_EQ(CryptCoreOp1Request(&handle), kNoSession);
    EXPECT_EQ(CryptCoreOp2Request(handle), kNoSession);
    feapi::Library::resetForTesting();
}

TEST_F(CryptCoreSession, TheClientStartsOnlyOnADeliveredGoodStartUp)
{
    struct Case
    {
        const char* what;
        bool serve;
        bool deliver;
        std::uint32_t status;
        std::uint32_t expected;
    };
    // The first two cases end in the client's own code; in the third the reply is delivered, and
    // the device's status 0xC0030007 comes back unchanged.
    const Case cases[] = {
        {"no device", false, false, 0, kRequestFailed},
        {"start-up not delivered", true, false, 0, kRequestFailed},
        {"start-up refused", true, true, 0xC0030007, 0xC0030007},
    };
    for (const Case& c : cases) {
        // The server of the case before is destroyed first, which frees the one device path for
        // the next.
        m_server.reset();
        if (c.serve)
            serve([&c](const devicelink::PeerCredentials&) {
                return std::make_unique<ScriptedSession>(c.deliver, c.status);
            });
        EXPECT_EQ(CryptCoreStartup(), c.expected) << c.what;
        EXPECT_FALSE(CryptCoreSessionOpen()) << c.what;
        // Starting from 7 and not 0 shows whether a failed Op1 writes to its out parameter; the
        // 0x5A bytes do the same for Op4.
        std::uint64_t handle = 7;
        EXPECT_EQ(CryptCoreOp1Request(&handle), kNoSession) << c.what;
        EXPECT_EQ(handle, 7u) << c.what;
        Bytes data(32, 0x5A);
        EXPECT_EQ(CryptCoreOp4Request(1, data), kNoSession) << c.what;
        EXPECT_EQ(data, Bytes(32, 0x5A)) << c.what;
        // Shutting down answers 0 even though no session was opened in this round.
        EXPECT_EQ(CryptCoreShutdown(), 0u);
    }
}

} // namespace
} // namespace zxp::enterprise
