// The disc writer's crypto-core requests against the real device engine.
#include <openssl/sha.h>

#include "media/optical/OpticalCryptCore.h"
#include "media/optical/tests/OpticalFixture.h"

#include <mutex>

namespace zxp::optical {
namespace {

using testing::Bytes;

class CryptClient : public testing::OpticalFixture
{};

TEST_F(CryptClient, TransformAtAnyPositionContinuesTheStreamAndHashIsSha1)
{
    std::uint8_t key[32], iv[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7);
        iv[i] = static_cast<std::uint8_t>(255 - i);
    }
    Bytes whole(10000);
    for (std::size_t i = 0; i < whole.size(); ++i)
        whole[i] = static_cast<std::uint8_t>(i * 31);
    // The copy is taken before whole is enciphered in place, so tail still holds the plaintext of
    // bytes 4096 to 9999, 5904 in number.
    Bytes tail(whole.begin() + 4096, whole.end());
    std::uint64_t context = 0;
    ASSERT_EQ(CryptCoreOpenContext(context, iv, key), 0u);
    ASSERT_EQ(CryptCoreTransform(context, whole.data(), static_cast<std::uint32_t>(whole.size()), 0), 0u);
    // The same context has just run through to position 10000 and now goes back to 4096. The
    // position argument has to pick the stream offset; a context that merely carried on from its
    // last call would fail the comparison below.
    ASSERT_EQ(CryptCoreTransform(context, tail.data(), static_cast<std::uint32_t>(tail.size()), 4096), 0u);
    EXPECT_EQ(CryptCoreCloseContext(context), 0u);
    EXPECT_EQ(Bytes(whole.begin() + 4096, whole.end()), tail);

    const std::string text = "fed in two pieces";
    std::uint64_t hash = 0;
    ASSERT_EQ(CryptCoreOpenHashContext(hash), 0u);
    // The 17 characters are split into 5 and 12, so the digest is right only if the context keeps
    // its state between the calls.
    Bytes a(text.begin(), text.begin() + 5), b(text.begin() + 5, text.end());
    ASSERT_EQ(CryptCoreHashData(hash, a.data(), 5, false), 0u);
    ASSERT_EQ(CryptCoreHashData(hash, b.data(), static_cast<std::uint32_t>(b.size()), false), 0u);
    std::uint8_t digest[20]{};
    // With the last argument true the buffer receives the digest instead of feeding the hash.
    ASSERT_EQ(CryptCoreHashData(hash, digest, 20, true), 0u);
    EXPECT_EQ(CryptCoreCloseContext(hash), 0u);
    std::uint8_t expected[20];
    ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), expected);
    EXPECT_EQ(Bytes(digest, digest + 20), Bytes(expected, expected + 20));
}

TEST_F(CryptClient, WithoutChannelNothingIsTouchedAndAMissingDeviceFailsTheOpen)
{
    // This closes the channel that SetUp opened while the device is still being served.
    enterprise::CryptCoreShutdown();
    Bytes buffer(16, 0xAB);
    EXPECT_EQ(CryptCoreRandom(buffer), 0xC0030002u);
    EXPECT_EQ(buffer, Bytes(16, 0xAB));
    // 77 is a marker: a failed open must leave the caller's handle as it was.
    std::uint64_t context = 77;
    EXPECT_EQ(CryptCoreOpenHashContext(context), 0xC0030002u);
    EXPECT_EQ(context, 77u);
    EXPECT_EQ(CryptCoreTransform(1, buffer.data(), 16, 0), 0xC0030001u);

    crypt.reset(); // no device at all: opening the channel is a failure, never "opened"
    EXPECT_EQ(CryptCoreOpenChannel(), 0xC0030001u);
    EXPECT_FALSE(enterprise::CryptCoreSessionOpen());
}

// The access-control filter hears the start and the end; without its device nothing happens.
TEST(AccessFilter, HearsStartAndEndOnlyWhenItsDeviceIsThere)
{
    zxp::testing::ScopedTestEnvironment env;
    NotifyAccessFilter(true); // no device: returns at once

    struct Recorder : devicelink::DeviceSession
    {
        std::mutex* lock;
        std::vector<std::uint32_t>* codes;
        void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply&) override
        {
            std::lock_guard guard(*lock);
            // A request with a payload is recorded as 0, which makes the comparison at the end
            // fail.
            codes->push_back(payload.empty() ? code : 0);
        }
    };
    // Declared before the server, the lock and the list outlive the sessions that point at them.
    std::mutex lock;
    std::vector<std::uint32_t> codes;
    devicelink::DeviceServerOptions o;
    o.socketPath = devicelink::devicePath(kAccessFilterDeviceName);
    devicelink::DeviceServer server(o, [&](const devicelink::PeerCredentials&) {
        auto s = std::make_unique<Recorder>();
        s->lock = &lock;
        s->codes = &codes;
        return s;
    });
    ASSERT_TRUE(server.start());
    NotifyAccessFilter(true);
    NotifyAccessFilter(false);
    // The guard is declared after the server, so the lock is free again before the server is
    // destroyed.
    std::lock_guard guard(lock);
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x220004, 0x220008}));
}

} // namespace
} // namespace zxp::optical
