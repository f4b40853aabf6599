// Two users, each with a key-file and a token agent of their own: Alice (this process) asks Bob
// (the peer process) for keys, Bob answers, Alice imports; then both transform data alike.
#include "TestAgent.h"
#include "TransferTestSupport.h"

#include "base/ByteOrder.h"
#include "clients/keytransfer/TransferRecord.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/file/AtomicFile.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>

// Passed to posix_spawn, so that the peer starts with this process's environment before it points
// the ZENTROX places at its own root.
extern char** environ;

using namespace zxp::ktw;
using namespace zxp::zxpapi;
using zxp::ktw::testing::patternDigest;
using zxp::ktw::testing::readFile;
using zxp::ktw::testing::ScriptedUi;
using zxp::ktw::testing::writeFile;
using zxp::zxpapi::testing::kFastIterations;
using zxp::zxpapi::testing::TestAgent;
using zxp::zxpapi::testing::waitFor;
namespace fs = std::filesystem;

namespace {

constexpr std::u16string_view kAlicePassword = u"alice password";
constexpr const char* kBobPassword = "bob password";

// A key's identity is keyId with keySubId; its material is the one byte fill repeated, so two keys
// differ in material exactly when their fills differ.
struct KeyDef
{
    Algorithm algorithm;
    std::uint32_t keyId;
    std::uint16_t keySubId;
    std::uint8_t fill;
    const char16_t* name;
};
// Bob's keys. Alice holds key 2 under the same identity with other material, and key 3 as Bob does.
constexpr KeyDef kBobKeys[] = {
    {Algorithm::Blowfish, 0x11111111, 0x0101, 0xA1, u"Bob key one"},
    {Algorithm::Aes, 0x22222222, 0x0202, 0xA2, u"Bob key two"},
    {Algorithm::TripleDes, 0x33333333, 0x0303, 0xA3, u"Bob key three"},
};

// Slots count from 1 here, as in the API, and from 0 in the body: slot 1 writes slots[0]. The fill
// is a parameter of its own so that a key can be stored under k's identity with material other
// than k.fill.
void putKey(keyfile::Body& body, unsigned slot, const KeyDef& k, std::uint8_t fill)
{
    keyfile::KeySlot& s = body.slots[slot - 1];
    s.used = true;
    s.algorithm = static_cast<std::uint8_t>(k.algorithm);
    s.keyId = k.keyId;
    s.keySubId = k.keySubId;
    s.keyLength = keyLengthBits(k.algorithm);
    s.name = keyfile::toName(k.name);
    s.key.fill(fill);
}

// Writes Bob's key-file straight to disk, before any process of his runs, and returns its new
// serial. Keys 1 to 3 go into the slots of the same number, so a slot number given to the peer
// also names the entry of kBobKeys.
std::uint32_t installBob(const fs::path& root)
{
    for (const char* sub : {"machine", "user", "run"}) {
        fs::create_directories(root / sub);
        // Set explicitly, because the mode create_directories gives depends on the umask.
        fs::permissions(root / sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    keyfile::Header header;
    header.name = keyfile::toName(u"Bob");
    header.iterations = kFastIterations;
    header.serial = keyfile::newSerial();
    auto body = std::make_unique<keyfile::Body>();
    body->slotCount = 8;
    for (unsigned i = 0; i < 3; ++i)
        putKey(*body, i + 1, kBobKeys[i], kBobKeys[i].fill);
    Digest digest{};
    // Must spell the same password as kBobPassword, which the peer receives as an argument and
    // converts to UTF-16 before it logs in.
    passwordDigest(u"bob password", digest);
    // The peer takes ROOT/user as its user place, so the key-file has to lie beneath it.
    const fs::path path = root / "user" / "Zenkey" / "Zentrox+" / "tokenstore.dat";
    fs::create_directories(path.parent_path());
    EXPECT_FALSE(zxp::replaceFileAtomically(path, keyfile::create(header, *body, digest)));
    return header.serial;
}

// Runs the peer to its end and returns its exit code, or -1 if it could not be started or waited
// for, or was ended by a signal. The peer exits with 4 for too few arguments, 3 if initialising
// fails and 2 if the login fails; 0 says nothing about the single slots, whose statuses are in
// results.txt.
int runBob(const std::vector<std::string>& args)
{
    const std::string program = (zxp::testing::testExecutableDir() / "zxpktw_test_peer").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    // These pointers borrow the strings in args, which must stay unchanged until the spawn has
    // returned.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait; only another error gives up.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string hex(std::uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// results.txt: "<slot> <status> <blob made>" lines, each answered slot followed by "digest <hex>".
struct BobResults
{
    std::map<unsigned, std::string> status;
    std::map<unsigned, std::string> digest;
};

// A digest line carries no slot number, so it is filed under the slot read last: "1 00000000 1"
// sets status[1] to "00000000 1", and the digest after it becomes digest[1]. A missing file gives
// empty maps, on which the tests' at() throws and so fails the test.
BobResults readResults(const fs::path& file)
{
    BobResults r;
    std::ifstream in(file);
    std::string word;
    unsigned last = 0;
    while (in >> word) {
        if (word == "digest") {
            in >> r.digest[last];
        } else {
            last = static_cast<unsigned>(std::stoul(word));
            std::string code, made;
            in >> code >> made;
            r.status[last] = code + " " + made;
        }
    }
    return r;
}

// Recomputes the SHA-256 over everything before the check field and stores its 32 bytes there.
// After this an altered record has a matching check, so a refusal must come from something deeper.
void recheck(std::vector<std::uint8_t>& r)
{
    SHA256(r.data(), offset::Check, r.data() + offset::Check);
}

// Empty input is passed as null, which asks for a new request. Imports leave out and outLength
// null, as they expect no blob back.
std::uint32_t process(std::uint32_t serial, const std::vector<std::uint8_t>& in, void** out = nullptr,
                      std::uint32_t* outLength = nullptr)
{
    return ZXPKTW_ProcessTransferData(serial, nullptr, in.empty() ? nullptr : in.data(),
                                      static_cast<std::uint32_t>(in.size()), out, outLength);
}

// Atomic because the test polls it while the callback may run on another thread.
std::atomic<int> g_tokenChanged{0};
void onEvent(std::uint32_t, std::uint32_t event, void*)
{
    if (event == 5)
        ++g_tokenChanged;
}

class TwoUsers : public ::testing::Test
{
protected:
    // Alice starts with slots 1 and 2 taken, so the first key she imports lands in slot 3. Bob's
    // key-file is only installed here; his process starts anew with each bobAnswers call.
    void SetUp() override
    {
        alice = agent.installKeyFile(kAlicePassword, [](keyfile::Body& body) {
            putKey(body, 1, kBobKeys[1], 0x5C); // same identity, other material
            putKey(body, 2, kBobKeys[2], kBobKeys[2].fill);
        });
        ASSERT_EQ(Zxp_LoginWithPasswordW(alice, kAlicePassword.data(), kAlicePassword.size()), 0u);
        bobRoot = agent.env().root() / "bob";
        bob = installBob(bobRoot);
        ui.agree = true;
        setTransferUi(&ui);
    }
    // The library holds a plain pointer to ui, which must be withdrawn before the fixture's
    // members are destroyed.
    void TearDown() override { setTransferUi(nullptr); }

    // Copies the blob into a vector and frees the original at once, so that tests can alter the
    // bytes freely.
    std::vector<std::uint8_t> aliceRequest()
    {
        void* blob = nullptr;
        std::uint32_t length = 0;
        EXPECT_EQ(process(alice, {}, &blob, &length), 0u);
        EXPECT_EQ(length, kRecordSize);
        std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(blob), static_cast<std::uint8_t*>(blob) + length);
        ZXPKTW_FreeTransferData(blob);
        return bytes;
    }

    // Bob answers `request` once per slot; his results and updates land in `out`.
    BobResults bobAnswers(const std::vector<std::uint8_t>& request, const fs::path& out,
                          const std::vector<std::string>& slots)
    {
        // Each call needs a directory of its own if earlier answers are still wanted: results.txt
        // and the update files have fixed names and would be overwritten.
        fs::create_directories(out);
        writeFile(out / "request.zxr", request);
        // The order is the peer's command line: root, serial in hex, password, request, output
        // directory, then the slots.
        std::vector<std::string> args{bobRoot.string(), hex(bob), kBobPassword, (out / "request.zxr").string(),
                                      out.string()};
        args.insert(args.end(), slots.begin(), slots.end());
        EXPECT_EQ(runBob(args), 0);
        return readResults(out / "results.txt");
    }

    // Declared first and so destroyed last, after the members that are used with it.
    TestAgent agent;
    std::uint32_t alice = 0, bob = 0;
    fs::path bobRoot;
    ScriptedUi ui;
};

} // namespace

TEST_F(TwoUsers, AKeyAskedForIsIssuedByTheOtherKeyFileAndImported)
{
    const auto request = aliceRequest();
    const fs::path out = agent.env().root() / "answers";
    const BobResults bobSaid = bobAnswers(request, out, {"1", "0"});
    EXPECT_EQ(bobSaid.status.at(1), "00000000 1");
    EXPECT_EQ(bobSaid.status.at(0), "401C000A 0") << "a cancelled pick gives no update";
    const auto update = readFile(out / "update-1.zxu");

    // Alice says no first: nothing is added.
    ui.agree = false;
    EXPECT_EQ(process(alice, update), 0x401C000Au);
    std::uint8_t slot = 0;
    EXPECT_NE(Zxp_FindEncryptionKey(alice, kBobKeys[0].keyId, kBobKeys[0].keySubId, &slot), 0u);

    // Registered only after the refused import, so the count can come only from the accepted one.
    ASSERT_EQ(Zxp_AddTokenEventCallback(onEvent, nullptr), 0u);
    g_tokenChanged = 0;
    ui.agree = true;
    ASSERT_EQ(process(alice, update), 0u);
    EXPECT_EQ(ui.lastUpdate.keyName, u"Bob key one");
    EXPECT_EQ(ui.lastUpdate.algorithm, 1u);
    EXPECT_EQ(ui.lastUpdate.issuerName, u"Bob");
    EXPECT_EQ(ui.lastUpdate.issuerSerial, bob);
    ASSERT_EQ(Zxp_FindEncryptionKey(alice, kBobKeys[0].keyId, kBobKeys[0].keySubId, &slot), 0u);
    EXPECT_EQ(slot, 3) << "the first free slot";
    EXPECT_TRUE(waitFor([] { return g_tokenChanged > 0; }, std::chrono::seconds(10)));
    Zxp_RemoveTokenEventCallback(onEvent, nullptr);

    // The same key on both sides: the same transform.
    EXPECT_EQ(patternDigest(alice, kBobKeys[0].keyId, kBobKeys[0].keySubId), bobSaid.digest.at(1));
    // Both sides would also match if both had failed to encrypt; this rules that out.
    EXPECT_NE(bobSaid.digest.at(1), "failed");
}

// The scripted user agrees throughout, so each refusal comes from the library and not from the
// answer to the question.
TEST_F(TwoUsers, UnsafeUpdatesAreRefusedAndChangeNothing)
{
    const auto request = aliceRequest();
    // A request that names another key-file but carries Alice's public key.
    auto other = request;
    // The serial stands in two places and both are changed; with the check redone, Bob answers
    // this request like an ordinary one.
    zxp::storeLe32(other.data() + offset::Serial, 0x80009999);
    zxp::storeLe32(other.data() + offset::Word196, 0x80009999);
    recheck(other);

    const fs::path out = agent.env().root() / "answers", outOther = agent.env().root() / "other";
    const BobResults said = bobAnswers(request, out, {"2", "3"});
    EXPECT_EQ(said.status.at(2), "00000000 1");
    EXPECT_EQ(said.status.at(3), "00000000 1");
    EXPECT_EQ(bobAnswers(other, outOther, {"1"}).status.at(1), "00000000 1");
    const auto forOther = readFile(outOther / "update-1.zxu");
    const auto differs = readFile(out / "update-2.zxu");
    const auto same = readFile(out / "update-3.zxu");

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> blob;
        std::uint32_t expected;
    };
    std::vector<Case> cases;
    cases.push_back({"for another key-file", forOther, 0xC01C0005});
    // With Alice's serial written in, the record no longer fails as one for another key-file but
    // as a damaged one: changing the address does not make it hers.
    auto readdressed = forOther;
    zxp::storeLe32(readdressed.data() + offset::Serial, alice);
    recheck(readdressed);
    cases.push_back({"readdressed to this key-file", readdressed, 0xC01E0014});
    auto wrapped = same;
    wrapped[offset::Sealed + 3] ^= 0x10;
    recheck(wrapped);
    cases.push_back({"flipped byte in the wrapped block", wrapped, 0xC01E0014});
    auto idChanged = same;
    idChanged[offset::KeyId] ^= 0x01;
    recheck(idChanged);
    cases.push_back({"key id changed", idChanged, 0xC01E0014});
    auto check = same;
    // No recheck here, as the mismatching check is itself the case.
    check[offset::Check + 31] ^= 0x80;
    cases.push_back({"flipped byte in the check", check, 0xC01E0014});
    cases.push_back({"held with other material", differs, 0xC01C0005});
    cases.push_back({"truncated", std::vector<std::uint8_t>(same.begin(), same.end() - 1), 0xC01E0013});
    auto oversized = same;
    oversized.push_back(0);
    cases.push_back({"oversized", oversized, 0xC01E0013});
    // Succeeds, yet must leave the file as it was, since Alice already holds this key.
    cases.push_back({"held with the same material", same, 0});

    // Taken once, so a change made by one case also shows in those after it.
    const auto before = readFile(agent.keyFilePath());
    for (const Case& c : cases) {
        EXPECT_EQ(process(alice, c.blob), c.expected) << c.what;
        EXPECT_EQ(readFile(agent.keyFilePath()), before) << c.what << ": the key-file changed";
    }
    std::uint8_t slot = 0;
    ASSERT_EQ(Zxp_FindEncryptionKey(alice, kBobKeys[1].keyId, kBobKeys[1].keySubId, &slot), 0u);
    EXPECT_EQ(slot, 1) << "the held key stays";
    // Alice still encrypts with fill 0x5C where Bob uses 0xA2, so the digests must differ; key 3
    // is alike on both sides.
    EXPECT_NE(patternDigest(alice, kBobKeys[1].keyId, kBobKeys[1].keySubId), said.digest.at(2));
    EXPECT_EQ(patternDigest(alice, kBobKeys[2].keyId, kBobKeys[2].keySubId), said.digest.at(3));
}

// Alice's key-file comes back from a copy made before her request: Bob's answer was sealed to a
// pair it no longer holds. The key is not found, which is not damage, and nothing changes.
TEST_F(TwoUsers, AnUpdateForAPairTheKeyFileNoLongerHoldsFindsNoKey)
{
    // Must be read before aliceRequest runs below, so that it lacks the pair made for that
    // request.
    const auto copy = readFile(agent.keyFilePath());
    const fs::path out = agent.env().root() / "answers";
    ASSERT_EQ(bobAnswers(aliceRequest(), out, {"1"}).status.at(1), "00000000 1");
    const auto update = readFile(out / "update-1.zxu");
    writeFile(agent.keyFilePath(), copy);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    // The session may not survive the exchange of the file, so the login is repeated only if it is
    // gone.
    if (Zxp_IsTokenLoggedIn(alice) != 0) {
        ASSERT_EQ(Zxp_LoginWithPasswordW(alice, kAlicePassword.data(), kAlicePassword.size()), 0u);
    }

    EXPECT_EQ(process(alice, update), 0xC01E0013u);
    EXPECT_EQ(readFile(agent.keyFilePath()), copy);
    std::uint8_t slot = 0;
    EXPECT_NE(Zxp_FindEncryptionKey(alice, kBobKeys[0].keyId, kBobKeys[0].keySubId, &slot), 0u);
}

TEST_F(TwoUsers, AnsweringWithoutKeysOrWithoutAPickGivesNoUpdate)
{
    const auto request = aliceRequest();
    // Starts from values that are neither null nor zero, so the checks below prove that a
    // cancelled pick clears both outputs.
    void* blob = reinterpret_cast<void*>(1);
    std::uint32_t length = 1;
    ui.pick.reset();
    EXPECT_EQ(process(alice, request, &blob, &length), 0x401C000Au);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(length, 0u);

    // Removes both keys that SetUp gave Alice, leaving her nothing to issue.
    EXPECT_EQ(Zxp_DeleteEncryptionKey(alice, kBobKeys[1].keyId, kBobKeys[1].keySubId, 0), 0u);
    EXPECT_EQ(Zxp_DeleteEncryptionKey(alice, kBobKeys[2].keyId, kBobKeys[2].keySubId, 0), 0u);
    const int picksBefore = ui.picks;
    EXPECT_EQ(process(alice, request, &blob, &length), 0xC01E0013u);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(ui.picks, picksBefore) << "nobody is asked to pick from nothing";
}

TEST_F(TwoUsers, ARequestCarriesTheRequesterAndIsReadByTheNameReader)
{
    const auto request = aliceRequest();
    Request q;
    ASSERT_EQ(readRequest(request, q), RecordError::None);
    EXPECT_EQ(q.requesterSerial, alice);
    EXPECT_EQ(q.requesterName, "Test key-file");
    // The public key stays the same across requests: updates already sent must still open.
    Request again;
    ASSERT_EQ(readRequest(aliceRequest(), again), RecordError::None);
    EXPECT_EQ(again.publicKey, q.publicKey);
}
