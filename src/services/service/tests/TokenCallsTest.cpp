// The client's token calls against a real token agent in the test's own runtime folder, and the
// records they take against fixtures packed with Python's struct module.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clients/service/ServiceProtocol.h"
#include "clients/service/TokenRecords.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"

namespace zxp::service {
namespace {

namespace rec = tokenrecords;
using zxpapi::testing::TestAgent;
namespace code = zxpapi::code;

// Two digits make one byte. The bound i + 1 < size() keeps substr on whole pairs, so an odd digit
// at the end is dropped and an empty string gives an empty vector.
std::vector<std::uint8_t> fromHex(std::string_view hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Gives the bytes 1 to 20, the same as the d in the struct.pack lines below. Changing it means
// packing the config fixture again.
std::array<std::uint8_t, 20> fixtureDigest()
{
    std::array<std::uint8_t, 20> d{};
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(i + 1);
    return d;
}

// struct.pack('<B20sIIB20sIIBH16sI', 3, d, 20, 5, 2, d, 20, 5, 2, 0x77, b'Sixteen-chars-ok', 0)
// with d = bytes(range(1, 21)).
constexpr std::string_view kConfigFixture =
    "030102030405060708090a0b0c0d0e0f10111213141400000005000000020102030405060708090a0b0c0d0e0f1011121314140000000500"
    "00000277005369787465656e2d63686172732d6f6b00000000";
// struct.pack('<BIHIII16sB', 0, 0, 0, 9, 32, 255, 'Défaut'.encode(), 2)
constexpr std::string_view kKeyGenFixture = "000000000000000900000020000000ff00000044c3a96661757400000000000000000002";
// struct.pack('<HI16sB19x', 0, 0x80001234, 'Ωmega'.encode(), 3)
constexpr std::string_view kInfoFixture =
    "000034120080cea96d656761000000000000000000000300000000000000000000000000000000000000";

// Compares whole records byte for byte, so a shifted field, a wrong byte order or a stray padding
// byte shows up. The accented names also pin the encoding: "Défaut" takes 7 UTF-8 bytes of its
// 16-byte field, and the rest must be zero.
TEST(TokenRecords, BuiltRecordsMatchTheirPackedFixtures)
{
    const auto d = fixtureDigest();
    const auto config = rec::makeConfig(d, "Sixteen-chars-ok");
    EXPECT_EQ(std::vector<std::uint8_t>(config.begin(), config.end()), fromHex(kConfigFixture))
        << "a 16-byte name fills its field with no terminator";
    const auto keygen = rec::makeKeyGen(rec::keygen::kAes, "Défaut");
    EXPECT_EQ(std::vector<std::uint8_t>(keygen.begin(), keygen.end()), fromHex(kKeyGenFixture));
    std::array<std::uint8_t, rec::info::kSize> info{};
    rec::makeInfo(info.data(), 0x80001234, "Ωmega", true);
    EXPECT_EQ(std::vector<std::uint8_t>(info.begin(), info.end()), fromHex(kInfoFixture));
}

// A name field holds 16 bytes of UTF-8, and a longer name loses whole characters from its end.
// "abc" with four 4-byte characters needs 19 bytes, so three of them stay, 15 bytes are used and
// the last byte is zero.
TEST(TokenRecords, NamesAreCutBetweenCharacters)
{
    struct Case
    {
        std::string name, stored;
    } cases[] = {
        {"", ""},
        {"exactly sixteen!", "exactly sixteen!"},
        {"seventeen chars!!", "seventeen chars!"},
        {"fifteen chars!!Ω", "fifteen chars!!"}, // Ω would need bytes 16 and 17
        {"ΩΩΩΩΩΩΩΩ", "ΩΩΩΩΩΩΩΩ"},                // 16 bytes exactly
        {"abc😀😀😀😀", "abc😀😀😀"},                   // a 4-byte character that does not fit
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 16> field{};
        // Filled with a non-zero value so that the loop below can tell bytes putName cleared from
        // bytes it skipped.
        field.fill(0xAA);
        rec::putName(field.data(), c.name);
        // For the 16-byte names the field has no terminator, so getName has to stop at the field's
        // end by itself.
        EXPECT_EQ(std::string(rec::getName(field.data())), c.stored) << c.name;
        for (std::size_t i = c.stored.size(); i < field.size(); ++i)
            EXPECT_EQ(field[i], 0) << c.name << " byte " << i;
    }
}

// Gives each test a freshly started agent, an initialised client library and a counter of token
// events. The tests mix the ZXPCOMM calls with the Zxp calls on the same key-file, so what one set
// of calls does is checked through the other.
class TokenCalls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Three wrong passwords bring the time lock, well before the limit of ten. The lock lasts
        // 3600 seconds so that it can't run out in the middle of a test.
        agent.start({"--time-lock-after", "3", "--lock-after", "10", "--time-lock-seconds", "3600"});
        // The agent has to be started before this, since the client library connects to it.
        ASSERT_EQ(Zxp_Initialise(), 0);
        Zxp_AddTokenEventCallback(&TokenCalls::onEvent, this);
    }
    void TearDown() override
    {
        // The callback holds a bare pointer to this fixture, so it is taken off before the library
        // is shut down and the fixture destroyed.
        Zxp_RemoveTokenEventCallback(&TokenCalls::onEvent, nullptr);
        Zxp_Uninitialise();
    }

    static void onEvent(std::uint32_t, std::uint32_t, void* self) { ++static_cast<TokenCalls*>(self)->events; }

    // A context is 64 bits wide, with the token type in the upper half and the serial in the
    // lower. A failed lookup is reported as a test failure and the context stays 0.
    std::uint64_t contextOf(std::uint32_t serial)
    {
        std::uint64_t context = 0;
        EXPECT_EQ(Internal_Zxp_GetContextForSerial(serial, &context), 0u);
        return context;
    }

    // A blank key-file made by the agent, as the wizard makes one for a newcomer.
    std::uint32_t blankKeyFile()
    {
        EXPECT_EQ(Zxp_CreateBlankKeyFileToken(), 0u);
        std::uint32_t serial = 0;
        // Taking the first token found is enough because the key-file just made is the one these
        // tests work with.
        EXPECT_EQ(Zxp_FindFirstToken(&serial), 0u);
        return serial;
    }

    static zxpapi::Digest digestOf(std::u16string_view password)
    {
        zxpapi::Digest d{};
        EXPECT_TRUE(zxpapi::passwordDigest(password, d));
        return d;
    }

    // The key-file as it is on disk, opened with the password.
    std::unique_ptr<zxpapi::keyfile::Body> openOnDisk(std::u16string_view password, zxpapi::keyfile::Header& header)
    {
        std::vector<std::uint8_t> bytes;
        EXPECT_FALSE(readWholeFile(agent.keyFilePath(), zxpapi::keyfile::kMaxFileSize, bytes));
        zxpapi::keyfile::Image image;
        EXPECT_EQ(zxpapi::keyfile::parse(bytes, image), zxpapi::keyfile::Error::None);
        header = image.header;
        const auto digest = digestOf(password);
        auto key = zxpapi::keyfile::deriveSealKey(digest, image.header);
        std::unique_ptr<zxpapi::keyfile::Body> body;
        EXPECT_EQ(zxpapi::keyfile::open(image, *key, body), zxpapi::keyfile::Error::None);
        return body;
    }

    TestAgent agent;
    // Atomic because the callback may count on one thread while a test polls on another.
    std::atomic<int> events{0};
};

TEST_F(TokenCalls, LogonProvesThePasswordWithoutLoginOrEventAndCountsFailures)
{
    const std::uint32_t serial = agent.installKeyFile(u"right password");
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    const std::uint64_t ctx = contextOf(serial);
    const auto right = digestOf(u"right password");
    const auto wrong = digestOf(u"wrong password");
    // Enabling the key-file raises an event of its own. It has to arrive before the count is
    // taken, or it would be mistaken for one caused by a logon below.
    ASSERT_TRUE(zxpapi::testing::waitFor([&] { return events.load() > 0; }));
    const int before = events.load();

    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(ctx, 1, 0, right.data()), 0u);
    EXPECT_EQ(ZXPCOMM_TOKEN_Logoff(ctx, 0), 0u);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), code::Refused) << "a proof is no login";
    // These three failures reach the limit set in SetUp. After them even the right digest gets
    // TimeLocked, though the same digest was accepted a few lines earlier.
    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(ctx, 1, 0, wrong.data()), code::Refused);
    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(ctx, 1, 0, wrong.data()), code::Refused);
    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(ctx, 1, 0, wrong.data()), code::Refused);
    EXPECT_EQ(Zxp_IsTokenUnlocked(serial), code::TimeLocked) << "wrong proofs count towards the lock-out";
    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(ctx, 1, 0, right.data()), code::TimeLocked);
    // The absence of an event can't be waited for, so a late one gets 100 ms to arrive before the
    // counts are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events.load(), before) << "no event for a proof";

    // Arguments the call does not know are refused, not guessed.
    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(ctx, 2, 0, right.data()), fde::kResultOutOfRange);
    // A bare serial widened to 64 bits has zero in its upper half, which is no token type. The
    // key-file is time-locked by now, yet the answer is still out of range, so arguments are
    // checked ahead of the lock.
    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(serial, 1, 0, right.data()), fde::kResultOutOfRange) << "no type in the context";
    EXPECT_EQ(ZXPCOMM_TOKEN_Logon(ctx, 1, 0, nullptr), fde::kResultOutOfRange);
}

TEST_F(TokenCalls, ConfiguresABlankKeyFileOnceAndMakesItsPairAndDefaultKey)
{
    const std::uint32_t serial = blankKeyFile();
    const std::uint64_t ctx = contextOf(serial);
    std::array<std::uint8_t, rec::info::kSize> info{};
    ASSERT_EQ(ZXPCOMM_TOKEN_GetTokenInfoEx(ctx, info.data()), 0u);
    EXPECT_EQ(loadLe32(info.data() + rec::info::kSerial), serial);
    EXPECT_NE(info[rec::info::kSetupState], rec::info::kSetUp);
    std::uint32_t type = 0;
    EXPECT_EQ(ZXPCOMM_TOKEN_GetTokenTypeID(ctx, &type), 0u);
    // The same 4 stands in the upper half of a key-file's context.
    EXPECT_EQ(type, 4u);

    // Characters outside ASCII make the last login of this test a real check that both ways of
    // giving a password lead to the same digest.
    const auto digest = digestOf(u"Ωmega-é Đ");
    const auto config = rec::makeConfig(digest, "Sixteen-chars-ok");
    ASSERT_EQ(ZXPCOMM_TOKEN_ConfigureToken(ctx, config.data()), 0u);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), 0u) << "the set-up goes on logged in";
    EXPECT_EQ(ZXPCOMM_TOKEN_ConfigureToken(ctx, config.data()), code::Refused) << "a set-up key-file is kept";

    ASSERT_EQ(ZXPCOMM_TOKEN_GetTokenInfoEx(ctx, info.data()), 0u);
    EXPECT_EQ(info[rec::info::kSetupState], rec::info::kSetUp);
    EXPECT_EQ(std::string(rec::getName(info.data() + rec::info::kName)), "Sixteen-chars-ok");

    ASSERT_EQ(ZXPCOMM_TOKEN_GenerateKeyPair(ctx), 0u);
    zxpapi::keyfile::Header header;
    auto body = openOnDisk(u"Ωmega-é Đ", header);
    ASSERT_TRUE(body);
    ASSERT_GT(body->keyPairSize, 0u);
    // Copied out because body is replaced by the second reading, which frees the first one.
    const std::vector<std::uint8_t> pair(body->keyPair.begin(), body->keyPair.begin() + body->keyPairSize);
    ASSERT_EQ(ZXPCOMM_TOKEN_GenerateKeyPair(ctx), 0u);
    body = openOnDisk(u"Ωmega-é Đ", header);
    EXPECT_EQ(std::vector<std::uint8_t>(body->keyPair.begin(), body->keyPair.begin() + body->keyPairSize), pair)
        << "a pair once made is kept";

    const auto keygen = rec::makeKeyGen(rec::keygen::kAes, "Défaut");
    ASSERT_EQ(ZXPCOMM_TOKEN_GenerateKey(ctx, keygen.data(), 1), 0u);
    // The code is a little-endian 32-bit 2, which makes the key generated just before the default
    // one. It therefore has to follow GenerateKey.
    const std::uint8_t modify[4] = {2, 0, 0, 0};
    ASSERT_EQ(ZXPCOMM_TOKEN_ModifyToken(ctx, modify), 0u);
    std::uint8_t slot = 0;
    ASSERT_EQ(Zxp_GetDefaultEncryptionKey(serial, &slot), 0u);
    // Sixteen characters and a terminator.
    std::array<char16_t, 17> name{};
    std::uint32_t algorithm = 0;
    ASSERT_EQ(Zxp_GetEncryptionKeyInformationForSlotW(serial, slot, name.data(), name.size(), nullptr, &algorithm,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(std::u16string(name.data()), u"Défaut");
    // The service's own number for AES is 9, as the packed key fixture shows, so the two
    // numberings must be translated and not copied across.
    EXPECT_EQ(algorithm, 3u) << "AES in the token library's numbers";

    // The key's description as a slot's record: one-based slots, service numbers for algorithms.
    std::array<std::uint8_t, rec::keyinfo::kSize> key{};
    ASSERT_EQ(ZXPCOMM_TOKEN_GetKeyInfoForSlot(ctx, slot, key.data()), 0u);
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    ASSERT_EQ(Zxp_GetEncryptionKeyInformationForSlotW(serial, slot, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                      &keyId, &keySubId, nullptr, nullptr),
              0u);
    // The names cross over here: the record's key serial is what the token library returns as the
    // key id, and the record's key id is the library's 16-bit sub-id.
    EXPECT_EQ(loadLe32(key.data() + rec::keyinfo::kKeySerial), keyId);
    EXPECT_EQ(loadLe16(key.data() + rec::keyinfo::kKeyId), keySubId);
    EXPECT_EQ(key[rec::keyinfo::kAlgorithm], rec::keygen::kAes);
    EXPECT_EQ(std::string(rec::getName(key.data() + rec::keyinfo::kName)), "Défaut");
    EXPECT_EQ(loadLe32(key.data() + rec::keyinfo::kGroupCode), 0u);
    EXPECT_NE(ZXPCOMM_TOKEN_GetKeyInfoForSlot(ctx, static_cast<std::uint8_t>(slot + 1), key.data()), 0u)
        << "an empty slot";
    // Slots count from one, so 0 is refused as an argument, as is 0x80, while the empty slot above
    // merely has to fail.
    EXPECT_EQ(ZXPCOMM_TOKEN_GetKeyInfoForSlot(ctx, 0, key.data()), fde::kResultOutOfRange);
    EXPECT_EQ(ZXPCOMM_TOKEN_GetKeyInfoForSlot(ctx, 0x80, key.data()), fde::kResultOutOfRange);

    // The password the record carried is the one the login takes.
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    const std::u16string password = u"Ωmega-é Đ";
    EXPECT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
}

TEST_F(TokenCalls, TheServersKeyBlocksOpenWithTheKeyFilesPairWhileLoggedIn)
{
    const std::uint32_t serial = blankKeyFile();
    const std::uint64_t ctx = contextOf(serial);
    const auto digest = digestOf(u"blocks");
    const auto config = rec::makeConfig(digest, "Blocks");
    ASSERT_EQ(ZXPCOMM_TOKEN_ConfigureToken(ctx, config.data()), 0u);
    // 128 bytes is one block of a 1024-bit RSA key.
    std::array<std::uint8_t, 128> block{};
    EXPECT_NE(ZXPCOMM_TOKEN_DecryptDataBlob(ctx, block.data(), 128), 0u) << "no pair yet";
    ASSERT_EQ(ZXPCOMM_TOKEN_GenerateKeyPair(ctx), 0u);
    zxpapi::keyfile::Header header;
    auto body = openOnDisk(u"blocks", header);
    ASSERT_TRUE(body);
    // d2i_AutoPrivateKey moves the pointer it is given past the bytes it reads, so it gets a
    // separate pointer into the body's buffer.
    const unsigned char* der = body->keyPair.data();
    EVP_PKEY* pair = d2i_AutoPrivateKey(nullptr, &der, body->keyPairSize);
    ASSERT_NE(pair, nullptr);

    // What the server sends: 117 bytes for the key-file's public half.
    std::array<std::uint8_t, 117> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(pair, nullptr);
    std::size_t length = block.size();
    ASSERT_TRUE(enc != nullptr && EVP_PKEY_encrypt_init(enc) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_encrypt(enc, block.data(), &length, secret.data(), secret.size()) == 1);
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_free(pair);
    // Decrypting works in place, so the sealed bytes are kept for the tampered copy and for the
    // attempt after logout.
    const auto sealed = block;

    auto tampered = sealed;
    tampered[5] ^= 0x40;
    EXPECT_NE(ZXPCOMM_TOKEN_DecryptDataBlob(ctx, tampered.data(), 128), 0u);
    EXPECT_EQ(tampered[5], sealed[5] ^ 0x40) << "a block that does not open is left as it was";
    EXPECT_EQ(ZXPCOMM_TOKEN_DecryptDataBlob(ctx, block.data(), 127), fde::kResultOutOfRange);
    ASSERT_EQ(ZXPCOMM_TOKEN_DecryptDataBlob(ctx, block.data(), 128), 0u);
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), block.begin()));
    // The 11 bytes after the data must be zero, so nothing of the sealed block is left behind it.
    EXPECT_TRUE(std::all_of(block.begin() + 117, block.end(), [](std::uint8_t b) { return b == 0; }));

    // The announcement of new contents reaches the key-file's holders.
    const int before = events.load();
    ASSERT_EQ(ZXPCOMM_TOKEN_ServiceEventNotice(ctx, 1, 0, 0), 0u);
    EXPECT_TRUE(zxpapi::testing::waitFor([&] { return events.load() > before; }));
    EXPECT_EQ(ZXPCOMM_TOKEN_ServiceEventNotice(ctx, 2, 0, 0), fde::kResultOutOfRange);

    ASSERT_EQ(Zxp_Logout(serial), 0u);
    // The successful call overwrote the block with plain data. With the sealed bytes back, the
    // logout is the only thing that can make this call fail.
    block = sealed;
    EXPECT_NE(ZXPCOMM_TOKEN_DecryptDataBlob(ctx, block.data(), 128), 0u) << "only while logged in";
}

// Starts from a good record and spoils one field at a time, so each refusal points to one rule.
// The offsets follow the packed layouts above: in the config record the first digest fills bytes 1
// to 20, its length starts at 21, its kind at 25 and its tail at 29, and the second group repeats
// this from 30.
TEST_F(TokenCalls, UnsoundRecordsAreRefusedBeforeAnythingChanges)
{
    const std::uint32_t serial = blankKeyFile();
    const std::uint64_t ctx = contextOf(serial);
    std::vector<std::uint8_t> before;
    ASSERT_FALSE(readWholeFile(agent.keyFilePath(), zxpapi::keyfile::kMaxFileSize, before));

    const auto good = rec::makeConfig(fixtureDigest(), "name");
    struct Case
    {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    } cases[] = {
        {"version", 0, 2},
        {"first length", 21, 19},
        {"first kind", 25, 4},
        {"first tail", 29, 1},
        {"second digest differs", 35, 0xEE},
        {"second kind", 54, 6},
        {"second tail", 58, 3},
        {"flags", 59, 0x78},
        {"reserved", 77, 1},
        {"name not UTF-8", 61, 0xC3},
    };
    for (const Case& c : cases) {
        auto bad = good;
        bad[c.offset] = c.value;
        if (c.offset == 61)
            bad[62] = 0; // a lead byte with no continuation
        EXPECT_EQ(ZXPCOMM_TOKEN_ConfigureToken(ctx, bad.data()), fde::kResultOutOfRange) << c.what;
    }
    std::vector<std::uint8_t> after;
    ASSERT_FALSE(readWholeFile(agent.keyFilePath(), zxpapi::keyfile::kMaxFileSize, after));
    EXPECT_EQ(after, before) << "nothing was written";

    // The untouched record is accepted, which shows that the refusals came from the changed bytes.
    // It also sets up the key-file for the key records below.
    ASSERT_EQ(ZXPCOMM_TOKEN_ConfigureToken(ctx, good.data()), 0u);
    const auto keygen = rec::makeKeyGen(rec::keygen::kBlowfish, "k");
    // Numbers are little-endian, so changing the byte at a field's offset changes its lowest part.
    // The name fills bytes 19 to 34, which puts the tail at 35.
    const Case keyCases[] = {
        {"first byte", 0, 1},  {"word at 1", 1, 1},     {"half-word at 5", 5, 1}, {"algorithm", 7, 4},
        {"key bytes", 11, 16}, {"slot limit", 15, 254}, {"tail", 35, 1},
    };
    for (const Case& c : keyCases) {
        auto bad = keygen;
        bad[c.offset] = c.value;
        EXPECT_EQ(ZXPCOMM_TOKEN_GenerateKey(ctx, bad.data(), 1), fde::kResultOutOfRange) << c.what;
    }
    EXPECT_EQ(ZXPCOMM_TOKEN_GenerateKey(ctx, keygen.data(), 2), fde::kResultOutOfRange) << "count other than 1";
    ASSERT_EQ(Zxp_AreAllEncryptionKeySlotsFree(serial), 0u) << "no key was made";
    const std::uint8_t otherCode[4] = {1, 0, 0, 0};
    EXPECT_EQ(ZXPCOMM_TOKEN_ModifyToken(ctx, otherCode), fde::kResultOutOfRange);
    const std::uint8_t makeDefault[4] = {2, 0, 0, 0};
    // The code is the valid one this time, but it needs a key generated earlier, and every
    // GenerateKey call above was refused.
    EXPECT_EQ(ZXPCOMM_TOKEN_ModifyToken(ctx, makeDefault), fde::kResultOutOfRange) << "no key made in this process yet";
}

TEST_F(TokenCalls, QueryTokenGivesTheWholePathOrNothing)
{
    const std::string expected = agent.keyFilePath().string();
    // The size is given in 16-bit units and includes the terminator. The filler shows that the
    // call wrote the terminator itself, since none was there before.
    std::vector<char16_t> buffer(expected.size() + 1, u'x');
    ASSERT_EQ(ZXPCOMM_SOFT_QueryToken(buffer.data(), static_cast<std::uint32_t>(buffer.size())), 0u);
    EXPECT_EQ(platform::toUtf8Lossy(buffer.data()), expected);
    // One unit short: the characters would fit but not the terminator. The call must also put an
    // empty string over the filler.
    std::vector<char16_t> small(expected.size(), u'x');
    EXPECT_NE(ZXPCOMM_SOFT_QueryToken(small.data(), static_cast<std::uint32_t>(small.size())), 0u);
    EXPECT_EQ(small[0], u'\0') << "a path that does not fit is never handed out cut";
}

TEST_F(TokenCalls, AContextWithoutAKeyFileIsRefused)
{
    std::array<std::uint8_t, rec::info::kSize> info{};
    std::uint32_t type = 0;
    // Well formed, with type 4 above and a serial that has its top bit set, but no key-file was
    // made in this test. The first two calls thus fail on the missing token, the last two on the
    // shape of the context.
    const std::uint64_t gone = (std::uint64_t{4} << 32) | 0x80000001u;
    EXPECT_NE(ZXPCOMM_TOKEN_GetTokenInfoEx(gone, info.data()), 0u);
    EXPECT_NE(ZXPCOMM_TOKEN_GetTokenTypeID(gone, &type), 0u);
    EXPECT_EQ(ZXPCOMM_TOKEN_GetTokenTypeID(0x0000000180000001ull, &type), fde::kResultOutOfRange) << "type 1";
    EXPECT_EQ(ZXPCOMM_TOKEN_GetTokenTypeID((std::uint64_t{4} << 32) | 1u, &type), fde::kResultOutOfRange)
        << "serial without the key-file bit";
}

} // namespace
} // namespace zxp::service
