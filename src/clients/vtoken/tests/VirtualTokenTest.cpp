// The virtual token device end to end: the enterprise client's requests to the user's real token
// agent, key-files and bodies made by the enterprise test server, and records that must change nothing.
#include "clients/vtoken/VirtualTokenClient.h"

#include "TestAgent.h"
#include "base/ByteOrder.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/VirtualTokenRecord.h"
#include "clients/zxpapi/zxpapi.h"
#include "enterprise/testing/EsPayloads.h"
#include "platform/Environment.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zxp::vtoken {
namespace {

namespace fs = std::filesystem;
using namespace zxpapi;
using Bytes = std::vector<std::uint8_t>;
using zxpapi::testing::TestAgent;
namespace record = zxpapi::vtoken;

// Expected for requests that are malformed or do not parse, and for a bound key-file enabled on
// another machine.
constexpr std::uint32_t kGeneralFailure = 0xC01C0001;
// Expected when the request is well formed but the key-file is not opened, or the digest does not
// open it.
constexpr std::uint32_t kRefused = 0xC01C0005;

// Raw arrays suit the Poke functions, which take references to 20-byte arrays; to() makes the
// Digest type that the key-file helpers take.
struct Digests
{
    std::uint8_t first[20];  // the enrolment's value: the issued file opens with it
    std::uint8_t second[20]; // the user's new password
    Digest firstDigest() const { return to(first); }
    Digest secondDigest() const { return to(second); }
    static Digest to(const std::uint8_t (&d)[20])
    {
        Digest out{};
        std::copy(std::begin(d), std::end(d), out.begin());
        return out;
    }
};

// The two ranges, 0x10 to 0x23 and 0x80 to 0x93, do not overlap, so a mix-up of the digests shows
// up as a refused login.
Digests digests()
{
    Digests d{};
    for (int i = 0; i < 20; ++i) {
        d.first[i] = static_cast<std::uint8_t>(0x10 + i);
        d.second[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return d;
}

// A body with one key; its slot count tells one body from another.
std::unique_ptr<keyfile::Body> bodyWithSlots(std::uint8_t slots)
{
    auto body = std::make_unique<keyfile::Body>();
    body->slotCount = slots;
    body->policy[0] = 0x1234;
    EXPECT_TRUE(keyfile::addKey(*body, 1, Algorithm::Aes, keyfile::toName(u"server key"), 0));
    return body;
}

// A key-file as the enterprise server issues it, with the "no password check" bit in its flags
// word that the client must clear.
Bytes issuedKeyFile(const Digest& first, std::uint32_t& serial)
{
    serial = keyfile::newSerial();
    Bytes data = zxp::testing::EsIssuedTokenKeyFile(first, *bodyWithSlots(8), serial, zxpapi::testing::kFastIterations);
    // Overwrites the whole word, so the flags expected later can be worked out from 0x40 alone.
    storeLe32(data.data() + keyfile::kLockFlagsOffset, 0x40);
    return data;
}

// Reads the whole file as bytes, so that comparing two results shows any change on disk.
Bytes contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// Reads the flags from the file on disk rather than asking the agent, so it shows what was really
// stored.
std::uint32_t storedLockFlags(const TestAgent& agent)
{
    const Bytes bytes = contents(agent.keyFilePath());
    return bytes.size() >= 16 ? loadLe32(bytes.data() + keyfile::kLockFlagsOffset) : 0;
}

// A failed call is reported here and gives whatever count holds, 0 unless the call set it.
std::uint32_t slotCount(std::uint32_t serial)
{
    std::uint32_t count = 0;
    EXPECT_EQ(Zxp_GetNumEncryptionKeys(serial, &count), 0u);
    return count;
}

void setMachineId(const char* id)
{
    // The temporary stream closes at the end of this statement, so the id is on disk before the
    // caller goes on.
    std::ofstream(platform::placePath(platform::Place::MachineState) / "machine-id") << id << "\n";
}

TEST(VirtualToken, WithoutTheDeviceNothingIsSent)
{
    TestAgent agent; // the library would start it on demand; the device never does
    const Digests d = digests();
    std::vector<std::string> lines;
    const Log log = [&](std::string_view line) { lines.emplace_back(line); };
    // Long enough to have a flags word, but both calls return before they look at the data.
    Bytes data(64, 0);
    EXPECT_EQ(PokeInitialKeyFile(d.first, d.second, data, kLockTypeI, log), kNoDevice);
    EXPECT_EQ(PokeNewContents(data, log), kNoDevice);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The text must match the client's line letter for
    // letter, while the error code after the colon is left unchecked.
    EXPECT_EQ(lines[0].rfind("Failed to open driver in PokeInitalKeyFile : ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Failed to open driver in PokeNewContents : ", 0), 0u) << lines[1];
    EXPECT_FALSE(fs::exists(agent.keyFilePath()));
}

TEST(VirtualToken, TheIssuedKeyFileOpensWithTheNewPasswordOnly)
{
    TestAgent agent;
    agent.start({});
    // Gives the install something to replace, so that the removal event and the backup can be
    // checked.
    const std::uint32_t oldSerial = agent.installKeyFile(u"the old key-file");
    ASSERT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u);
    // Saved before the install overwrites the file, to compare with the backup at the end.
    const Bytes old = contents(agent.keyFilePath());
    // Created before the install so that neither event can come ahead of the listener.
    zxpapi::testing::EventLog events;

    const Digests d = digests();
    std::uint32_t serial = 0;
    Bytes data = issuedKeyFile(d.firstDigest(), serial);
    ASSERT_EQ(PokeInitialKeyFile(d.first, d.second, data, kLockTypeII), 0u);
    // Events arrive on a connection of their own, so a status of 0 does not mean that they are
    // here yet.
    ASSERT_TRUE(events.waitFor(oldSerial, event::TokenRemoved));
    ASSERT_TRUE(events.waitFor(serial, event::TokenArrived));
    const auto order = events.events();
    // Both waits above succeeded, so both searches find their event and the comparison is between
    // real positions.
    EXPECT_LT(std::find(order.begin(), order.end(), std::pair(oldSerial, event::TokenRemoved)),
              std::find(order.begin(), order.end(), std::pair(serial, event::TokenArrived)));

    // The search for the first token proves the attachment; the two logins after it prove which
    // digest the file is now sealed under.
    std::uint32_t found = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&found), 0u);
    EXPECT_EQ(found, serial) << "the issued key-file is attached in place of the old one";
    EXPECT_EQ(Zxp_Login(serial, d.first), kRefused) << "the enrolment's value no longer opens it";
    ASSERT_EQ(Zxp_Login(serial, d.second), 0u);
    EXPECT_EQ(slotCount(serial), 8u);

    // The key-file it replaced is kept as a dated backup.
    std::vector<Bytes> backups;
    for (const auto& entry : fs::directory_iterator(platform::placePath(platform::Place::UserState) / "backups"))
        backups.push_back(contents(entry.path()));
    // One install makes exactly one backup, and it must equal the old file byte for byte.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0], old);
}

TEST(VirtualToken, TheLockTypeIsRecordedAndTypeIStaysOnItsWorkstation)
{
    struct Case
    {
        const char* what;
        std::uint32_t lockType;
        std::uint32_t storedFlags;
        bool bound;
    };
    const Case cases[] = {
        {"type I", kLockTypeI, 0x240, true},
        {"type II", kLockTypeII, 0x600, false},
        {"no lock type", 0, 0x000, false},
    };
    for (const Case& c : cases) {
        // A fresh agent for each case, so no key-file or login carries over from the one before.
        TestAgent agent;
        setMachineId("0123456789abcdef0123456789abcdef");
        agent.start({});
        const Digests d = digests();
        std::uint32_t serial = 0;
        Bytes data = issuedKeyFile(d.firstDigest(), serial);
        ASSERT_EQ(PokeInitialKeyFile(d.first, d.second, data, c.lockType), 0u) << c.what;
        EXPECT_EQ(storedLockFlags(agent), c.storedFlags) << c.what;
        EXPECT_EQ(Zxp_Login(serial, d.second), 0u) << c.what;

        // The same file on another machine.
        ASSERT_EQ(Zxp_DisableKeyFileTokenA(nullptr), 0u);
        // The token was disabled first, so the enable below has to open the stored file again
        // under the new id.
        setMachineId("fedcba9876543210fedcba9876543210");
        if (c.bound) {
            EXPECT_EQ(Zxp_EnableKeyFileTokenA(nullptr), kGeneralFailure) << c.what;
            EXPECT_EQ(Internal_Zxp_GetLastError(), 0xC0070021u) << c.what;
        } else {
            EXPECT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u) << c.what;
        }
    }
}

// The issued body has 8 slots and the replacement 12, so the slot count tells which one is in
// force.
TEST(VirtualToken, NewContentsReplaceTheKeysAndKeepThePassword)
{
    TestAgent agent;
    agent.start({});
    const Digests d = digests();
    std::uint32_t serial = 0;
    Bytes data = issuedKeyFile(d.firstDigest(), serial);
    ASSERT_EQ(PokeInitialKeyFile(d.first, d.second, data, kLockTypeII), 0u);
    const SecureBuffer body = zxp::testing::EsKeyFileContents(*bodyWithSlots(12));
    // Only a view: body must stay alive for as long as clear is used.
    const std::span<const std::uint8_t> clear(body.data(), body.size());

    EXPECT_EQ(PokeNewContents(clear), kRefused) << "only a key-file the user has opened";
    ASSERT_EQ(Zxp_Login(serial, d.second), 0u);
    // Created after the login, so the log covers the replacement and not the earlier install.
    zxpapi::testing::EventLog events;
    ASSERT_EQ(PokeNewContents(clear), 0u);
    EXPECT_TRUE(events.waitFor(serial, event::TokenChanged));
    EXPECT_EQ(slotCount(serial), 12u);
    // Logging out and in again makes the agent open the key-file afresh with the same digest, so
    // the 12 slots must have been stored and not just held in memory.
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    ASSERT_EQ(Zxp_Login(serial, d.second), 0u) << "the password stays";
    EXPECT_EQ(slotCount(serial), 12u);
    EXPECT_EQ(storedLockFlags(agent), 0x600u) << "and so do the lock flags";
}

// A record built by hand: its size and length fields, operation and session id as given.
struct RawRecord
{
    // The defaults describe a valid replace request, so each case states only what it spoils.
    // recordBytes is the length really sent and sizeField the length claimed.
    std::size_t recordBytes = record::kRecordSize;
    std::uint32_t sizeField = record::kRecordSize;
    std::uint32_t operation = record::kReplaceContents;
    std::uint32_t sessionId = 0;
    std::optional<std::uint32_t> lengthField; // default: the data's length
};

// Bypasses the client so that fields can disagree with the bytes sent. The frame has the same
// layout as the client's: the op, the record, then the data.
std::uint32_t sendRaw(const RawRecord& raw, std::span<const std::uint8_t> data, const Digests& d)
{
    Bytes record(raw.recordBytes, 0);
    const auto put = [&](std::size_t at, std::uint32_t v) {
        // A shortened record simply lacks the fields that no longer fit, instead of being written
        // past its end.
        if (at + 4 <= record.size())
            storeLe32(record.data() + at, v);
    };
    put(record::off::sessionId, raw.sessionId);
    put(record::off::size, raw.sizeField);
    put(record::off::operation, raw.operation);
    put(record::off::dataLength, raw.lengthField.value_or(static_cast<std::uint32_t>(data.size())));
    // Both digests go in for either operation, but only when the record has room for the two of
    // them.
    if (record.size() >= record::off::second + 20) {
        std::copy(std::begin(d.first), std::end(d.first), record.begin() + record::off::first);
        std::copy(std::begin(d.second), std::end(d.second), record.begin() + record::off::second);
    }
    int error = 0;
    const int fd = protocol::connectAgentSocket(error);
    EXPECT_GE(fd, 0);
    protocol::Message request, reply;
    request.op(protocol::Op::UpdateKeyFile).raw(record.data(), record.size()).raw(data.data(), data.size());
    EXPECT_TRUE(protocol::writeFrame(fd, request.bytes()));
    EXPECT_EQ(protocol::readFrame(fd, reply), protocol::ReadResult::Ok);
    ::close(fd);
    protocol::Reader in(reply.bytes());
    return in.status().code;
}

// An issued key-file installed and opened with the user's new password.
class InstalledKeyFile : public ::testing::Test
{
protected:
    // A failed assertion here keeps the test body from running, so the tests can rely on serial
    // being installed and logged in.
    void SetUp() override
    {
        agent.start({});
        Bytes data = issuedKeyFile(d.firstDigest(), serial);
        ASSERT_EQ(PokeInitialKeyFile(d.first, d.second, data, kLockTypeII), 0u);
        ASSERT_EQ(Zxp_Login(serial, d.second), 0u);
    }

    TestAgent agent;
    const Digests d = digests();
    std::uint32_t serial = 0;
};

// The record names a session that is not the caller's, yet the caller's own key-file changes: the
// agent acts for the user whose socket it serves and does not choose by this field.
TEST_F(InstalledKeyFile, TheRecordsSessionIdGrantsNothing)
{
    const SecureBuffer body = zxp::testing::EsKeyFileContents(*bodyWithSlots(10));
    RawRecord raw;
    raw.sessionId = static_cast<std::uint32_t>(::getsid(0)) + 4242; // another user's session
    EXPECT_EQ(sendRaw(raw, std::span(body.data(), body.size()), d), 0u);
    EXPECT_EQ(slotCount(serial), 10u) << "the change is the caller's own key-file's";
}

TEST_F(InstalledKeyFile, MalformedRecordsAndDataChangeNothing)
{
    // The reference for every case below; since no request may change the file, it needs to be
    // read only once.
    const Bytes before = contents(agent.keyFilePath());

    const SecureBuffer body = zxp::testing::EsKeyFileContents(*bodyWithSlots(10));
    const Bytes goodBody(body.data(), body.data() + body.size());
    // Sent under both operations, so it must fail as a body and as a key-file.
    Bytes garbage(600, 0x5A);
    // One byte over the limit, the smallest size that must be refused.
    Bytes oversized(record::kMaxData + 1, 0);
    std::uint32_t otherSerial = 0;
    // Sealed under the second digest while sendRaw offers the first, so the file parses but does
    // not open. That is why its case expects kRefused and not kGeneralFailure.
    Bytes wrongFirst = issuedKeyFile(d.secondDigest(), otherSerial); // opens with another value

    struct Case
    {
        const char* what;
        RawRecord raw;
        // A reference, so the byte vectors above must outlive the table.
        const Bytes& data;
        std::uint32_t expected;
    };
    // Each case spoils one thing. The short record claims its true, shorter size, so its size
    // field agrees with what is sent; the length case claims one byte more than the data has.
    const Case cases[] = {
        {"record one byte short", {record::kRecordSize - 1, record::kRecordSize - 1}, goodBody, kGeneralFailure},
        {"size field of another record", {record::kRecordSize, 2835}, goodBody, kGeneralFailure},
        {"operation 3", {record::kRecordSize, record::kRecordSize, 3}, goodBody, kGeneralFailure},
        {"length beyond the data",
         {.lengthField = static_cast<std::uint32_t>(goodBody.size() + 1)},
         goodBody,
         kGeneralFailure},
        {"data over the limit", {}, oversized, kGeneralFailure},
        {"a body that does not parse", {}, garbage, kGeneralFailure},
        {"a key-file that does not parse", {.operation = record::kInstallInitial}, garbage, kGeneralFailure},
        {"a key-file the first value does not open", {.operation = record::kInstallInitial}, wrongFirst, kRefused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sendRaw(c.raw, c.data, d), c.expected) << c.what;
        EXPECT_EQ(contents(agent.keyFilePath()), before) << c.what;
    }
    // The file on disk is compared in the loop; this shows that the attached token still has the 8
    // slots it was issued with.
    EXPECT_EQ(slotCount(serial), 8u);
}

} // namespace
} // namespace zxp::vtoken
