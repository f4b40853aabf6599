// The buffer cipher through the service client library and a real token agent of the test's own:
// key contexts for a key slot and for a passphrase, the transform against the token library's own
// transforms, any split of a member's stored data, and contexts that end at release and logout.
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/KeyRecords.h"
#include "archive/engine/TokenCipher.h"

#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"

#include "EngineSupport.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace zxp::archive;
using zxp::zxpapi::testing::TestAgent;
namespace keyfile = zxp::zxpapi::keyfile;

namespace {

constexpr std::u16string_view kPassword = u"archive password";

// A logged-in token session for one test. The agent is the first member, so it exists before the
// constructor body uses it and is destroyed after the other members.
struct Session
{
    TestAgent agent;
    std::uint32_t serial = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::uint64_t tokenContext = 0;

    Session()
    {
        serial = agent.installKeyFile(kPassword, [&](keyfile::Body& body) {
            // The key goes into slot 1, which is index 0 of the slots; its ids are kept so that a
            // test can name the same key to the token library directly. A failed ASSERT here
            // leaves only the lambda, not the constructor.
            ASSERT_TRUE(keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Archive key"), 0));
            keyId = body.slots[0].keyId;
            keySubId = body.slots[0].keySubId;
            body.defaultSlot = 1;
        });
        // These are EXPECT because gtest's fatal assertions cannot be used in a constructor. A
        // failure is recorded, but the test body still runs.
        EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        EXPECT_EQ(Zxp_LoginWithPasswordW(serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
        EXPECT_EQ(Internal_Zxp_GetContextForSerial(serial, &tokenContext), 0u);
    }
};

// Repeatable noise: the same n and seed give the same bytes. The high byte of the state is taken
// because the low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return v;
}

// Sets just the hash and leaves the other fields at the defaults of the type. The parameter is a
// reference to an array of exactly 20 bytes, so a buffer of another length does not compile.
ZpkPassphraseKeyRequest passphraseRequest(const std::uint8_t (&hash)[20])
{
    ZpkPassphraseKeyRequest r;
    std::memcpy(r.passphraseHash, hash, 20);
    return r;
}

} // namespace

// Takes the token library's direct encryption as the reference and compares the context transform
// with it, first in one call and then in slices. After that it does the same for a passphrase
// context and checks which requests and contexts are refused.
TEST(AgentCipher, ContextsTransformAsTheTokenLibraryDoesInAnySplit)
{
    Session s;
    std::uint64_t keyContext = 0;
    ASSERT_EQ(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 0, &keyContext, nullptr), 0u);
    ASSERT_NE(keyContext, 0u);
    std::uint8_t iv[20];
    // The iv bytes are all different, 0x30 to 0x43, so a shifted or shortened iv would change the
    // result.
    for (int i = 0; i < 20; ++i)
        iv[i] = static_cast<std::uint8_t>(0x30 + i);

    const auto plain = bytes(200000, 1);
    auto expected = plain;
    ASSERT_EQ(Zxp_Encrypt(s.serial, s.keyId, s.keySubId, iv, 0, expected.data(),
                          static_cast<std::uint32_t>(expected.size()), expected.data(),
                          static_cast<std::uint32_t>(expected.size())),
              0u);
    auto whole = plain;
    ASSERT_EQ(ZXPCOMM_TOKEN_EncryptBufferWithContext(s.tokenContext, keyContext,
                                                     static_cast<std::uint32_t>(whole.size()), whole.data(), 0, iv),
              0u);
    EXPECT_EQ(whole, expected);
    auto sliced = plain;
    // Each slice passes its own position as the offset, which is what lets separate calls continue
    // one stream. With buffers of 65,535 bytes the 200,000 bytes make three full slices and one of
    // 3,395. As 65,535 is odd, the second slice starts off any even block boundary.
    for (std::size_t at = 0; at < sliced.size(); at += kBufferSize) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBufferSize, sliced.size() - at));
        ASSERT_EQ(ZXPCOMM_TOKEN_EncryptBufferWithContext(s.tokenContext, keyContext, n, sliced.data() + at, at, iv),
                  0u);
    }
    EXPECT_EQ(sliced, expected);
    // The same call as before, now on the transformed bytes and in one piece, also shows that data
    // written in slices can be read back whole.
    ASSERT_EQ(ZXPCOMM_TOKEN_EncryptBufferWithContext(s.tokenContext, keyContext,
                                                     static_cast<std::uint32_t>(sliced.size()), sliced.data(), 0, iv),
              0u);
    EXPECT_EQ(sliced, plain) << "its own inverse";

    // A passphrase context is the passphrase transform of the token library.
    std::uint8_t hash[20];
    Zxp_HashBuffer(hash, "secret", 6);
    const auto request = passphraseRequest(hash);
    std::uint64_t passContext = 0;
    // The slot value 0xFFFF asks for a passphrase context, and the request then travels as plain
    // bytes in the last argument.
    ASSERT_EQ(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 0xFFFF, &passContext,
                                                        reinterpret_cast<const std::uint8_t*>(&request)),
              0u);
    auto viaContext = bytes(70000, 2), viaLibrary = viaContext;
    // Both sides start at offset 65,535 rather than 0, so the handling of the offset is compared
    // as well.
    ASSERT_EQ(ZXPCOMM_TOKEN_EncryptBufferWithContext(s.tokenContext, passContext, 70000, viaContext.data(), 65535, iv),
              0u);
    ASSERT_EQ(
        Zxp_EncryptUsingPassphraseHash(s.serial, hash, iv, 65535, viaLibrary.data(), 70000, viaLibrary.data(), 70000),
        0u);
    EXPECT_EQ(viaContext, viaLibrary);

    // Malformed requests and unknown slots are refused.
    ZpkPassphraseKeyRequest bad = request;
    // Only the size differs from the request accepted above, so the refusal must come from it.
    bad.size = 35;
    // Starts at 1 so that the zero expected below shows that the refused call cleared it.
    std::uint64_t none = 1;
    EXPECT_NE(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 0xFFFF, &none,
                                                        reinterpret_cast<const std::uint8_t*>(&bad)),
              0u);
    EXPECT_EQ(none, 0u);
    // A passphrase context without a request is refused, and so is slot 7, since the session's key
    // file was given a key in slot 1 alone.
    EXPECT_NE(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 0xFFFF, &none, nullptr), 0u);
    EXPECT_NE(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 7, &none, nullptr), 0u);

    // Released, a context is gone; logout ends every other.
    std::uint8_t probe[8] = {};
    ASSERT_EQ(ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(s.tokenContext, keyContext), 0u);
    EXPECT_NE(ZXPCOMM_TOKEN_EncryptBufferWithContext(s.tokenContext, keyContext, 8, probe, 0, iv), 0u);
    // A second release of the same context is an error, not a silent success.
    EXPECT_NE(ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(s.tokenContext, keyContext), 0u);
    // passContext has not been released, so it is the one that logout has to end. Logging in again
    // makes sure that the refusal is not merely due to nobody being logged in.
    ASSERT_EQ(Zxp_Logout(s.serial), 0u);
    ASSERT_EQ(Zxp_LoginWithPasswordW(s.serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    EXPECT_NE(ZXPCOMM_TOKEN_EncryptBufferWithContext(s.tokenContext, passContext, 8, probe, 0, iv), 0u);
}

// Writes a member under one key context, releases that context and reads the member under a newly
// acquired one. What has to carry over is the session's key and the iv in the member's record, not
// the context value.
TEST(AgentCipher, AKeyedArchiveReadsBackUnderAFreshContext)
{
    Session s;
    const auto dir = s.agent.env().root();
    const auto archive = dir / "keyed.zpk";
    const auto plain = bytes(150000, 3);
    TokenCipher cipher;
    ZpkKeyContext key{};
    setContextWords(key.tokenContext, s.tokenContext);
    {
        // The block ends the writer's engine and key context before the reader starts, so nothing
        // of them can help the reading.
        std::uint64_t keyContext = 0;
        ASSERT_EQ(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 0, &keyContext, nullptr), 0u);
        setContextWords(key.keyContext, keyContext);
        const auto record = makeFileMemberRecord(0x1234, 1, key);
        ASSERT_TRUE(record);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before addFile reads it.
        std::ofstream(dir / "src.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
        ArchiveEngine engine(cipher);
        engine.open(archive, OpenMode::Create);
        // The serial 0x1234 is only a value to find again in the key reference below; the key
        // itself comes from the context acquired through the session.
        ASSERT_TRUE(WriteArchiveKeyRef(engine, 0x1234, 1, "Archive key", nullptr));
        engine.setKeyContext(key);
        AddFileRequest request;
        request.source = dir / "src.bin";
        request.smartLevel = 12;
        ASSERT_TRUE(engine.addFile(request, &*record));
        engine.close(CloseMode::Normal);
        EXPECT_EQ(ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(s.tokenContext, keyContext), 0u);
    }
    ArchiveEngine engine(cipher);
    engine.open(archive, OpenMode::ReadOnly);
    ArchiveKeyRef ref;
    ASSERT_EQ(ReadArchiveKeyRef(engine, ref), 0u);
    EXPECT_EQ(ref.keySerial, 0x1234u);
    const auto record = readMemberRecord(engine.member(0).extra);
    ASSERT_TRUE(record);
    std::uint64_t keyContext = 0;
    ASSERT_EQ(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 0, &keyContext, nullptr), 0u);
    ZpkKeyContext readKey{};
    setContextWords(readKey.tokenContext, s.tokenContext);
    setContextWords(readKey.keyContext, keyContext);
    std::memcpy(readKey.iv, record->iv, 20);
    engine.setKeyContext(readKey);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(engine.extractToMemory(0, out));
    EXPECT_EQ(out, plain);
    ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(s.tokenContext, keyContext);

    // A zeroed key context on a keyed member is no key: the stored bytes do not inflate.
    ZpkKeyContext wrong = readKey;
    // Only the iv is cleared. The token and key contexts are the ones that read this member a
    // moment ago, but they were released just above, so the engine has no usable context either.
    std::memset(wrong.iv, 0, 20);
    engine.setKeyContext(wrong);
    out.clear();
    bool failed = false;
    try {
        // A refusal may arrive as a false result or as a ZipException, and either one counts.
        failed = !engine.extractToMemory(0, out);
    } catch (const ZipException&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    engine.close(CloseMode::Normal);
}

TEST(AgentCipher, AMemberWrittenByAnotherProcessReadsHere)
{
    Session s;
    const auto dir = s.agent.env().root();
    const auto plain = bytes(200000, 4); // noise: stored, four buffers
    zxp::archive::testing::writeFile(dir / "src.bin", plain);
    const auto archive = dir / "peer.zpk";
    std::string out;
    // The peer does not log in itself, so the Session above must already be logged in. Its output
    // is captured to explain a status other than 0.
    ASSERT_EQ(
        zxp::archive::testing::run({(zxp::testing::testExecutableDir() / "zxparchive_test_peer").string(), "write",
                                    std::to_string(s.serial), (dir / "src.bin").string(), archive.string()},
                                   &out),
        0)
        << out;

    // The peer's context went with its release; this process reads under its own.
    TokenCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(archive, OpenMode::ReadOnly);
    ASSERT_EQ(engine.memberCount(), 1u);
    EXPECT_EQ(engine.member(0).method, 0) << "noise is stored";
    const auto record = readMemberRecord(engine.member(0).extra);
    ASSERT_TRUE(record);
    std::uint64_t keyContext = 0;
    ASSERT_EQ(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(s.tokenContext, 0, &keyContext, nullptr), 0u);
    ZpkKeyContext key{};
    setContextWords(key.tokenContext, s.tokenContext);
    setContextWords(key.keyContext, keyContext);
    std::memcpy(key.iv, record->iv, 20);
    engine.setKeyContext(key);
    std::vector<std::uint8_t> data;
    EXPECT_TRUE(engine.extractToMemory(0, data));
    EXPECT_EQ(data, plain);
    engine.close(CloseMode::Normal);
    EXPECT_EQ(ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(s.tokenContext, keyContext), 0u);

    // What the file holds is not the plain data.
    const auto stored = zxp::archive::testing::readFile(archive);
    // Because the noise is stored and not deflated, an untransformed member would show its plain
    // bytes in the file. The first 64 bytes are enough to search for, as a chance match of that
    // length is practically impossible.
    EXPECT_EQ(std::search(stored.begin(), stored.end(), plain.begin(), plain.begin() + 64), stored.end());
}
