/*
 * Runs the driver's CryptCore session against a real device server started inside the test
 * process. A session must be started while the server is up, and the buffer transform then works
 * through it, changing the caller's data in place. The tests pin down the error codes for a
 * missing session, a disabled feature and a vanished device, and that such failures leave the data
 * as it was. One test compares the transform's output with a key stream computed directly through
 * OpenSSL.
 */
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "clients/cryptcore/CryptCoreEngine.h"
#include "devices/devicelink/DeviceServer.h"
#include "disk/driver/CryptCoreClient.h"

namespace zxp::fde {
namespace {

// The device exists as long as the returned server does, so callers keep the pointer for the whole
// test even where they never use it again.
std::unique_ptr<devicelink::DeviceServer> serveCryptCore()
{
    devicelink::DeviceServerOptions options;
    options.socketPath = devicelink::devicePath(cryptcore::kCryptCoreDeviceName);
    auto server = std::make_unique<devicelink::DeviceServer>(options, cryptcore::makeCryptCoreSession);
    EXPECT_TRUE(server->start());
    return server;
}

// Consecutive byte values from `first`, wrapping after 255, so buffers with different starts
// differ in every position.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

TEST(CryptCoreSession, StartsOnceAndEndsOnce)
{
    ZxpFdeCryptCoreSession session;
    // No server is up yet: the startup fails and must leave no half-open session behind.
    EXPECT_EQ(session.CC_Startup(), zxp::codes::cryptcore::NoSession);
    EXPECT_FALSE(session.exists());
    auto server = serveCryptCore();
    EXPECT_EQ(session.CC_Startup(), 0u);
    // A repeated startup is accepted but not counted, so the single shutdown below ends the
    // session and the next one reports that none exists.
    EXPECT_EQ(session.CC_Startup(), 0u);
    EXPECT_TRUE(session.exists());
    EXPECT_EQ(session.CC_Shutdown(), 0u);
    EXPECT_EQ(session.CC_Shutdown(), zxp::codes::cryptcore::NoSession);
}

TEST(CryptBuffer, TransformsUnderTheSystemSecretOnlyWhenEnabled)
{
    auto server = serveCryptCore();
    ZxpFdeCryptCoreSession session;
    const auto secret = bytes(32, 0x10);
    const auto value = bytes(32, 0x60);
    const auto plain = bytes(100, 0);
    std::vector<std::uint8_t> data = plain;

    EXPECT_EQ(CryptBufferTransform(session, kSystemDataCryptBufferEnabled, secret.data(), value.data(), 0, data),
              kCryptBufferRefused); // no session yet
    ASSERT_EQ(session.CC_Startup(), 0u);
    // The session is up now, so the missing flag is the sole reason for this refusal, and it has
    // its own code.
    EXPECT_EQ(CryptBufferTransform(session, 0, secret.data(), value.data(), 0, data), kCryptBufferNotEnabled);
    EXPECT_EQ(data, plain);

    ASSERT_EQ(CryptBufferTransform(session, kSystemDataCryptBufferEnabled, secret.data(), value.data(), 0, data), 0u);
    const std::vector<std::uint8_t> once = data;
    EXPECT_NE(once, plain);
    // Another request value is another key.
    std::vector<std::uint8_t> other = plain;
    const auto otherValue = bytes(32, 0x61);
    ASSERT_EQ(CryptBufferTransform(session, kSystemDataCryptBufferEnabled, secret.data(), otherValue.data(), 0, other),
              0u);
    EXPECT_NE(other, once);
    // The same call with the same secret, value and position undoes itself, so one function serves
    // both directions.
    ASSERT_EQ(CryptBufferTransform(session, kSystemDataCryptBufferEnabled, secret.data(), value.data(), 0, data), 0u);
    EXPECT_EQ(data, plain);
    session.CC_Shutdown();
}

// The stream of AES-256-CTR under key from the counter block at the value's start: what the server
// seals the security block and its updates with when key is the system data block's secret.
std::vector<std::uint8_t> streamUnder(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& value,
                                      std::size_t length)
{
    // Encrypting zeros in counter mode yields the key stream itself. The cipher takes the first 16
    // bytes of the value as its counter block.
    std::vector<std::uint8_t> stream(length, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_TRUE(ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), value.data()) == 1 &&
                EVP_EncryptUpdate(ctx, stream.data(), &n, stream.data(), static_cast<int>(length)) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return stream;
}

TEST(CryptBuffer, NeverRunsTheStreamOfTheSecretItself)
{
    auto server = serveCryptCore();
    ZxpFdeCryptCoreSession session;
    ASSERT_EQ(session.CC_Startup(), 0u);
    const auto secret = bytes(32, 0x10);
    const auto value = bytes(32, 0x60);
    const std::vector<std::uint8_t> secretStream = streamUnder(secret, value, 96);
    // Positions at the start, on a 16-byte block boundary and inside a block. The furthest end is
    // 16 + 48 = 64, within the 96 bytes computed above.
    struct
    {
        std::uint32_t position;
        std::size_t length;
    } const cases[] = {{0, 64}, {16, 48}, {5, 40}};
    for (const auto& c : cases) {
        // Zeros again, so the transform's output is its bare stream and can be compared directly.
        std::vector<std::uint8_t> data(c.length, 0);
        ASSERT_EQ(
            CryptBufferTransform(session, kSystemDataCryptBufferEnabled, secret.data(), value.data(), c.position, data),
            0u);
        const std::vector<std::uint8_t> secretPart(secretStream.begin() + c.position,
                                                   secretStream.begin() + c.position + c.length);
        EXPECT_NE(data, secretPart) << "position " << c.position;
    }
    session.CC_Shutdown();
}

TEST(CryptBuffer, ADeviceThatWentAwayIsAFailureNotASuccess)
{
    auto server = serveCryptCore();
    ZxpFdeCryptCoreSession session;
    ASSERT_EQ(session.CC_Startup(), 0u);
    // Stopped after a successful startup, so the session looks usable and the loss shows only when
    // a call is made.
    server->stop();
    const auto secret = bytes(32, 1);
    const auto value = bytes(32, 2);
    const auto plain = bytes(64, 3);
    std::vector<std::uint8_t> data = plain;
    // An arbitrary marker: a failed open must not write to the caller's handle.
    std::uint64_t handle = 77;
    EXPECT_EQ(session.CryptCoreOpenHandle(&handle, value.data(), secret.data()), zxp::codes::cryptcore::NoSession);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(CryptBufferTransform(session, kSystemDataCryptBufferEnabled, secret.data(), value.data(), 0, data),
              kCryptBufferRefused);
    EXPECT_EQ(data, plain);
}

} // namespace
} // namespace zxp::fde
