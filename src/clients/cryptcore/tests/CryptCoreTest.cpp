/*
 * Drives the crypto device from the sender's side: a request record goes out by ioctl, and the
 * answer comes back in the same record or in buffers whose addresses it carries. The fixture runs
 * the device server inside the test process and starts one session, so its tests go straight to
 * opening contexts, using them by handle and closing them. A session must be started before any
 * operation, and a handle means something only in the session that opened it. Further tests run
 * the daemon as its own process, or check how the settings and the workstation pair are read from
 * the machine hive.
 */
#include "clients/cryptcore/CryptCoreDevice.h"
#include "clients/cryptcore/CryptCoreEngine.h"
#include "clients/cryptcore/CryptCoreSettings.h"
#include "devices/devicelink/DeviceServer.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/Environment.h"
#include "platform/protect/Protect.h"
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxp::cryptcore {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns pairs of hex digits into bytes, so "5fbe" gives 0x5f, 0xbe. An odd last digit is dropped,
// an empty text gives no bytes, and a pair that does not begin as a number makes std::stoul throw.
// The test i + 1 < size also keeps an empty text from wrapping round, as size - 1 would.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A view, not a copy: the text must outlive the span. The string literals passed here do, and
// their closing null is not part of the view.
std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The base of every record sent here: tag and size filled in, all else zero. A test that leaves a
// field alone therefore sends 0, which is how openCipher picks its kind and how a missing buffer
// address is made. The tag comes from the settings read once per process, so the in-process server
// and its senders agree on it.
CryptCoreRequest blank()
{
    CryptCoreRequest r{};
    const auto& tag = cryptCoreSettings().requestTag;
    std::copy(tag.begin(), tag.end(), r.begin());
    writeU32(r, off::size, kRequestSize);
    return r;
}

class CryptCore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        devicelink::DeviceServerOptions o;
        o.socketPath = devicelink::devicePath(kCryptCoreDeviceName);
        m_server = std::make_unique<devicelink::DeviceServer>(o, makeCryptCoreSession);
        // The server must be listening before the client opens, and the session started before a
        // test sends operations. A failed ASSERT here makes gtest skip the test body, so no test
        // runs against a half-made setup.
        ASSERT_TRUE(m_server->start());
        ASSERT_TRUE(m_device.open());
        ASSERT_EQ(start(m_device), 0u);
    }

    // Static, so that a second device, or a child process without the fixture, can start its own
    // session. The two results are separate: the ioctl's bool tells whether the record made the
    // round trip, the returned status what the device decided.
    static std::uint32_t start(CryptCoreDevice& device, std::uint32_t kind = 0)
    {
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, kind);
        EXPECT_TRUE(device.ioctl(CC_CODE_STARTUP, r));
        return readU32(r, off::status);
    }

    std::uint32_t call(CryptCoreRequest& r) { return call(m_device, r); }
    // Takes the device as an argument for tests that talk through a handle other than m_device.
    // The record is both input and output: after the call it also holds what the operation
    // returned, such as the new handle.
    static std::uint32_t call(CryptCoreDevice& device, CryptCoreRequest& r)
    {
        EXPECT_TRUE(device.ioctl(CC_CODE_OPERATION, r));
        return readU32(r, off::status);
    }

    // Opens a context keyed by the caller. The record holds only the addresses of key and value,
    // so both vectors must live until the call returns; temporaries in the argument list do. A
    // refused open is noted as a failure but still returns whatever the handle field holds.
    std::uint64_t openCipher(const Bytes& key, const Bytes& value)
    {
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, CC_OP_OPEN);
        writeU32(r, off::selector1, 2);
        writeU32(r, off::selector2, 2);
        writeU32(r, off::selector3, 2);
        writeU32(r, off::keyLength, static_cast<std::uint32_t>(key.size()));
        writeAddress(r, off::keyAddress, key.data());
        writeAddress(r, off::valueAddress, value.data());
        writeU32(r, off::valueLength, static_cast<std::uint32_t>(value.size()));
        EXPECT_EQ(call(r), 0u);
        return readU64(r, off::handle);
    }

    // For the contexts that need no key, hash and random; key and value addresses stay zero.
    std::uint64_t openKind(std::uint32_t kind, std::uint32_t selector)
    {
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, CC_OP_OPEN);
        writeU32(r, off::kind, kind);
        writeU32(r, off::selector1, selector);
        EXPECT_EQ(call(r), 0u);
        return readU64(r, off::handle);
    }

    // Works in place: data is overwritten with the result. The position is a byte offset into the
    // context's stream, so it need not fall on a 16-byte block, and repeating a call at the same
    // position undoes it.
    std::uint32_t transform(std::uint64_t handle, Bytes& data, std::uint32_t position)
    {
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, CC_OP_TRANSFORM);
        writeU64(r, off::handle, handle);
        writeU32(r, off::position, position);
        writeAddress(r, off::dataAddress, data.data());
        writeU32(r, off::dataLength, static_cast<std::uint32_t>(data.size()));
        return call(r);
    }

    // The buffer's role depends on final: with false it is input to be fed in, with true it
    // receives the digest, 20 bytes for SHA-1. That is why data is not const.
    std::uint32_t hash(std::uint64_t handle, std::uint8_t* data, std::uint32_t length, bool final)
    {
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, CC_OP_HASH);
        writeU64(r, off::handle, handle);
        r[off::hashFinal] = final ? 1 : 0;
        writeAddress(r, off::hashAddress, data);
        writeU32(r, off::hashLength, length);
        return call(r);
    }

    // Returns the status instead of expecting 0, because several tests close handles that are
    // already gone and check the refusal code.
    std::uint32_t closeHandle(std::uint64_t handle)
    {
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, CC_OP_CLOSE);
        writeU64(r, off::handle, handle);
        return call(r);
    }

    // Members are destroyed in reverse order, so the client device goes before the server it is
    // connected to. Keep the server declared first.
    std::unique_ptr<devicelink::DeviceServer> m_server;
    CryptCoreDevice m_device;
};

TEST(CryptCoreDeviceMissing, CannotBeOpened)
{
    // A plain TEST without the fixture, so no server is running. A failed open gives null, and
    // passing that null on to cc_ioctl must give false rather than crash.
    EXPECT_EQ(cc_open(), nullptr);
    CryptCoreRequest r = blank();
    EXPECT_FALSE(cc_ioctl(nullptr, CC_CODE_STARTUP, r));
}

TEST_F(CryptCore, StartAcceptsWhateverTheSenderPutsAtSixteen)
{
    // SetUp has already started this session, so each pass also shows that starting again on the
    // same device handle succeeds.
    for (std::uint32_t kind : {0u, 1u, 0xFFu})
        EXPECT_EQ(start(m_device, kind), 0u) << kind;
}

TEST_F(CryptCore, OperationsNeedAStartedSession)
{
    // Being started is a property of each open device: m_device has a session here, yet this one
    // is refused until it starts its own.
    CryptCoreDevice other;
    ASSERT_TRUE(other.open());
    CryptCoreRequest r = blank();
    writeU32(r, off::operation, CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_RANDOM);
    EXPECT_EQ(call(other, r), codes::cryptcore::NoSession);

    const std::uint64_t handle = openKind(CC_KIND_RANDOM, 0);
    CryptCoreRequest end = blank();
    // After the shutdown the old handle is first refused for want of a session. Once a new session
    // is started the code changes to RequestFailed: the session is there, but the context did not
    // survive into it.
    ASSERT_TRUE(m_device.ioctl(CC_CODE_SHUTDOWN, end));
    EXPECT_EQ(closeHandle(handle), codes::cryptcore::NoSession);
    ASSERT_EQ(start(m_device), 0u);
    EXPECT_EQ(closeHandle(handle), codes::cryptcore::RequestFailed) << "a session's contexts end with it";
}

TEST_F(CryptCore, MalformedRecordsNeverLeaveStatusZero)
{
    struct Case
    {
        const char* what;
        // A plain function pointer, so the spoiling lambdas must capture nothing. Each one damages
        // an otherwise good record; the first flips a single bit of the tag, turning 0xc4 into
        // 0x84 when the default tag is in force.
        void (*spoil)(CryptCoreRequest&);
        std::uint32_t code;
    } cases[] = {
        {"wrong tag", [](CryptCoreRequest& r) { r[3] ^= 0x40; }, CC_CODE_STARTUP},
        {"wrong size", [](CryptCoreRequest& r) { writeU32(r, off::size, 83); }, CC_CODE_OPERATION},
        {"unknown code", [](CryptCoreRequest&) {}, 0x80012014},
        {"unknown operation", [](CryptCoreRequest& r) { writeU32(r, off::operation, 5); }, CC_CODE_OPERATION},
        {"unknown kind", [](CryptCoreRequest& r) { writeU32(r, off::operation, 1), writeU32(r, off::kind, 7); },
         CC_CODE_OPERATION},
        {"keyed open without key",
         [](CryptCoreRequest& r) {
             // The lengths claim 32 bytes each while both addresses stay zero, so the device must
             // notice the missing buffers and not trust the lengths.
             writeU32(r, off::operation, 1);
             for (auto at : {off::selector1, off::selector2, off::selector3})
                 writeU32(r, at, 2);
             writeU32(r, off::keyLength, 32);
             writeU32(r, off::valueLength, 32);
         },
         CC_CODE_OPERATION},
    };
    for (const Case& c : cases) {
        CryptCoreRequest r = blank();
        c.spoil(r);
        // Zero is the success status. Setting it last means that a record handed back untouched
        // would read as success, so a nonzero status can only have come from the device.
        writeU32(r, off::status, 0);
        // A refusal is still a completed ioctl: the call returns true and the reason is in the
        // status.
        ASSERT_TRUE(m_device.ioctl(c.code, r)) << c.what;
        EXPECT_NE(readU32(r, off::status), 0u) << c.what;
    }
}

TEST_F(CryptCore, WorkstationContextUsesThePairOnlyTheDeviceHolds)
{
    // Names the workstation pair by selector and sends no key. The optional key exists only to
    // show that supplying one is refused. The handle is copied out whatever the status, so it
    // counts only when 0 is returned.
    const auto openWorkstation = [this](std::uint64_t& handle, const Bytes* key = nullptr) {
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, CC_OP_OPEN);
        writeU32(r, off::selector1, CC_SELECT_WORKSTATION);
        writeU32(r, off::selector2, CC_SELECT_WORKSTATION);
        writeU32(r, off::selector3, CC_SELECT_CIPHER);
        if (key != nullptr) {
            writeU32(r, off::keyLength, static_cast<std::uint32_t>(key->size()));
            writeAddress(r, off::keyAddress, key->data());
        }
        const std::uint32_t status = call(r);
        handle = readU64(r, off::handle);
        return status;
    };
    // Transforming zeros yields the bare key stream, so equal results mean the same key and the
    // same value B without either being seen. Position 5 and 48 bytes cover stream bytes 5 to 52,
    // which touches four blocks.
    const auto stream = [this](std::uint64_t handle) {
        Bytes data(48, 0);
        EXPECT_EQ(transform(handle, data, 5), 0u);
        return data;
    };
    const auto bytesOf = [](const SecureBuffer& b) { return Bytes(b.data(), b.data() + b.size()); };

    std::uint64_t handle = 0;
    ASSERT_EQ(openWorkstation(handle), 0u);
    const WorkstationKeyPair defaults = defaultWorkstationKeyPair();
    EXPECT_EQ(stream(handle), stream(openCipher(bytesOf(defaults.key), bytesOf(defaults.value))));

    // The server keeps running while the pair is changed: the pair is read at each workstation
    // open, unlike the tag and session value, which stay fixed for the life of the process.
    const Bytes key(32, 0x3C), value(32, 0xC3);
    ASSERT_EQ(storeWorkstationKeyPair(std::span<const std::uint8_t, 32>(key.data(), 32),
                                      std::span<const std::uint8_t, 32>(value.data(), 32)),
              win::ERROR_SUCCESS);
    ASSERT_EQ(openWorkstation(handle), 0u);
    EXPECT_EQ(stream(handle), stream(openCipher(key, value))) << "a changed pair applies at the next open";

    EXPECT_EQ(openWorkstation(handle, &key), codes::cryptcore::Malformed) << "a sender's key has no place here";
    platform::RegistryKey parameters;
    ASSERT_EQ(parameters.open(win::HKEY_LOCAL_MACHINE, kParametersKey, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
    // 64 bytes is the size of the pair in clear, but these were never sealed, so opening them must
    // fail.
    ASSERT_EQ(parameters.writeBinary(kWorkstationKeyPairValue, Bytes(64, 0x3C)), win::ERROR_SUCCESS);
    EXPECT_EQ(openWorkstation(handle), codes::cryptcore::CryptoFailed)
        << "never the defaults in place of a broken pair";
    // The hive outlasts the fixture. Left in place, the broken value would make later workstation
    // opens on this machine state fail; deleting it brings the defaults back.
    ASSERT_EQ(parameters.deleteValue(kWorkstationKeyPairValue), win::ERROR_SUCCESS);
}

// Another account than root unwraps its own key record with the workstation pair, as its
// auto-login does, and nothing more: no longer stream to wrap or unwrap at will, no second use of
// a context, no endless supply of contexts.
TEST_F(CryptCore, AnOrdinaryAccountUnwrapsOneRecordPerWorkstationContext)
{
    // The child runs under another account and has to reach the device's socket through this
    // folder.
    zxp::testing::grantUnprivilegedAccess(devicelink::devicePath(kCryptCoreDeviceName).parent_path());
    // Counts from 1 because 0 is the child's success. The number in a failed check names the step:
    // 5, for example, is SecondUseServed. A step's code is also returned when the open leading up
    // to it fails.
    enum Failure
    {
        NoDevice = 1,
        RecordRefused,
        LongerStreamServed,
        OffsetServed,
        SecondUseServed,
        ContextsUnbounded,
        OtherContextsRefused,
    };
    // Captures nothing and opens its own device, since a session belongs to the device handle that
    // started it. Only the static start and call helpers can be used in here.
    const int status = zxp::testing::runUnprivileged([]() -> int {
        CryptCoreDevice device;
        if (!device.open() || start(device) != 0)
            return NoDevice;
        auto open = [&](std::uint64_t& handle) {
            CryptCoreRequest r = blank();
            writeU32(r, off::operation, CC_OP_OPEN);
            writeU32(r, off::selector1, CC_SELECT_WORKSTATION);
            writeU32(r, off::selector2, CC_SELECT_WORKSTATION);
            writeU32(r, off::selector3, CC_SELECT_CIPHER);
            const std::uint32_t st = call(device, r);
            handle = readU64(r, off::handle);
            return st;
        };
        auto transform = [&](std::uint64_t handle, std::size_t length, std::uint32_t position) {
            Bytes data(length, 0x11);
            CryptCoreRequest r = blank();
            writeU32(r, off::operation, CC_OP_TRANSFORM);
            writeU64(r, off::handle, handle);
            writeU32(r, off::position, position);
            writeAddress(r, off::dataAddress, data.data());
            writeU32(r, off::dataLength, static_cast<std::uint32_t>(data.size()));
            return call(device, r);
        };
        std::uint64_t handle = 0;
        // The record is 32 bytes long, so 48 asks for one block too many. The next step asks for
        // the right length but at offset 16. Both must be denied even though the context itself
        // opened.
        if (open(handle) != 0 || transform(handle, 48, 0) != codes::cryptcore::Denied)
            return LongerStreamServed;
        if (open(handle) != 0 || transform(handle, 32, 16) != codes::cryptcore::Denied)
            return OffsetServed;
        if (open(handle) != 0 || transform(handle, 32, 0) != 0)
            return RecordRefused;
        if (transform(handle, 32, 0) != codes::cryptcore::Denied)
            return SecondUseServed;
        // None of these contexts is ever closed. The first three had each been through a transform
        // when the next one was opened; the fourth has not, and the open that follows it is
        // denied.
        if (open(handle) != 0 || open(handle) != codes::cryptcore::Denied)
            return ContextsUnbounded;
        // Its own keys stay its own to use as it likes.
        CryptCoreRequest r = blank();
        writeU32(r, off::operation, CC_OP_OPEN);
        writeU32(r, off::kind, CC_KIND_RANDOM);
        return call(device, r) == 0 ? 0 : OtherContextsRefused;
    });
    EXPECT_EQ(status, 0);
}

// NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt).
TEST_F(CryptCore, CipherContextIsAes256CounterModeFromValueB)
{
    const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    // The initial counter block. The data is four blocks long, so the counter moves on three
    // times, and the first step already carries: the ending fe ff becomes ff 00.
    Bytes value = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    value.resize(32, 0xAA); // only the first 16 bytes count
    Bytes data = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes plain = data;
    const std::uint64_t handle = openCipher(key, value);
    ASSERT_EQ(transform(handle, data, 0), 0u);
    EXPECT_EQ(data, hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                        "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"));
    // Same handle, same position: each call takes its stream from the given position, not from
    // where the previous call stopped, so the same bytes are XORed in again.
    ASSERT_EQ(transform(handle, data, 0), 0u);
    EXPECT_EQ(data, plain) << "the transform is its own inverse";
}

TEST_F(CryptCore, TransformAtAPositionEqualsThatSliceOfTheWholeStream)
{
    const Bytes key(32, 0x11), value(32, 0x22);
    const std::uint64_t handle = openCipher(key, value);
    const std::size_t total = (3u << 20) + 40; // longer than one request carries
    Bytes whole(total, 0);
    ASSERT_EQ(transform(handle, whole, 0), 0u);
    const struct
    {
        // The slices sit on the awkward edges of 16-byte blocks and long requests. {15, 2} takes
        // the last byte of block 0 and the first of block 1; {(1u << 20) - 5, 10} straddles the 1
        // MiB mark; the last one is both unaligned and long.
        std::uint32_t position;
        std::size_t length;
    } slices[] = {{0, 1}, {1, 15}, {15, 2}, {16, 16}, {4096, 100}, {4097, 33}, {(1u << 20) - 5, 10}, {3, total - 3}};
    for (const auto& s : slices) {
        Bytes piece(s.length, 0);
        ASSERT_EQ(transform(handle, piece, s.position), 0u);
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + s.position)) << s.position;
    }
}

TEST_F(CryptCore, CounterCarriesAcrossTheWholeBlock)
{
    const Bytes key(32, 0x5A);
    // The first counter ends in nine ff bytes, so adding 1 gives exactly the second. Byte 16 of
    // the first stream starts its second block and must equal the start of the second stream. A
    // counter carried only within its low 8 bytes would wrap there and differ.
    Bytes low = hex("00000000000000ffffffffffffffffff"), next = hex("00000000000001000000000000000000");
    low.resize(32);
    next.resize(32);
    Bytes a(16, 0), b(16, 0);
    ASSERT_EQ(transform(openCipher(key, low), a, 16), 0u);
    ASSERT_EQ(transform(openCipher(key, next), b, 0), 0u);
    EXPECT_EQ(a, b);
}

TEST_F(CryptCore, PasswordContextKeysWithPbkdf2Sha1Of1500Rounds)
{
    Bytes digest(20), salt(32), iv(32, 0x77);
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 32; ++i)
        salt[i] = static_cast<std::uint8_t>(32 + i);
    // In a password context the fields shift meaning: the key field holds the 20-byte password
    // digest, the value field holds the salt, and value B travels in the iv field.
    CryptCoreRequest r = blank();
    writeU32(r, off::operation, CC_OP_OPEN);
    writeU32(r, off::selector1, 9);
    writeU32(r, off::selector2, 9);
    writeU32(r, off::selector3, 2);
    writeU32(r, off::keyLength, 20);
    writeAddress(r, off::keyAddress, digest.data());
    writeAddress(r, off::valueAddress, salt.data());
    writeU32(r, off::valueLength, 32);
    writeAddress(r, off::ivAddress, iv.data());
    writeU32(r, off::ivLength, 32);
    ASSERT_EQ(call(r), 0u);
    Bytes viaPassword(48, 0), viaKey(48, 0);
    ASSERT_EQ(transform(readU64(r, off::handle), viaPassword, 7), 0u);
    // The 32-byte key that PBKDF2 must derive from this digest and salt. It is checked indirectly,
    // by opening a caller-keyed context with it and the same value B and comparing the two
    // streams.
    const Bytes derived = hex("cbc987dd8d780465279865b5813bb941737552e23c543e024489ea2670008439");
    ASSERT_EQ(transform(openCipher(derived, iv), viaKey, 7), 0u);
    EXPECT_EQ(viaPassword, viaKey);
}

TEST_F(CryptCore, HashContextIsSha1OfEverythingFedSinceOpen)
{
    const struct
    {
        std::string input;
        std::size_t pieces;
        const char* digest;
    } cases[] = {
        {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abc", 3, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(1000000, 'a'), 2, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string((1u << 20) + 3, 'a'), 1, nullptr}, // longer than one request: only compared below
    };
    for (const auto& c : cases) {
        const std::uint64_t handle = openKind(CC_KIND_HASH, 1);
        std::string input = c.input;
        // Even pieces, with the last one taking any remainder: "abc" in 3 goes in one byte at a
        // time. The empty input has step 0 and still makes one feed of length 0, which must
        // succeed.
        const std::size_t step = input.size() / c.pieces;
        for (std::size_t i = 0; i < c.pieces; ++i) {
            const std::size_t from = i * step, n = (i + 1 == c.pieces) ? input.size() - from : step;
            ASSERT_EQ(hash(handle, reinterpret_cast<std::uint8_t*>(input.data()) + from, static_cast<std::uint32_t>(n),
                           false),
                      0u);
        }
        // The finishing call only collects: its buffer is output and adds nothing to the hashed
        // input. The context still exists afterwards and is closed below.
        Bytes digest(20);
        ASSERT_EQ(hash(handle, digest.data(), 20, true), 0u);
        if (c.digest != nullptr) {
            EXPECT_EQ(digest, hex(c.digest)) << c.input.size();
        }
        EXPECT_EQ(closeHandle(handle), 0u);
    }
}

TEST_F(CryptCore, RandomContextFillsTheWholeBuffer)
{
    const std::uint64_t handle = openKind(CC_KIND_RANDOM, 0);
    // The last length is more than 1 MiB. Each length is drawn twice from one handle; two equal
    // draws of even 20 random bytes have a chance of 2^-160, so the inequality checks do not fail
    // by luck.
    for (std::uint32_t length : {20u, 32u, (1u << 20) + 17}) {
        Bytes a(length, 0), b(length, 0);
        for (Bytes* buffer : {&a, &b}) {
            CryptCoreRequest r = blank();
            writeU32(r, off::operation, CC_OP_RANDOM);
            writeU64(r, off::handle, handle);
            writeAddress(r, off::randomAddress, buffer->data());
            writeU32(r, off::randomLength, length);
            ASSERT_EQ(call(r), 0u);
        }
        EXPECT_NE(a, b);
        EXPECT_NE(a, Bytes(length, 0));
    }
    // A length without an address must be refused and not reported as filled.
    CryptCoreRequest nowhere = blank();
    writeU32(nowhere, off::operation, CC_OP_RANDOM);
    writeU64(nowhere, off::handle, handle);
    writeU32(nowhere, off::randomLength, 20);
    EXPECT_NE(call(nowhere), 0u);
}

TEST_F(CryptCore, HandlesBelongToTheirOwnDeviceHandleAndKind)
{
    const std::uint64_t cipher = openCipher(Bytes(32, 1), Bytes(32, 2));
    CryptCoreDevice other;
    ASSERT_TRUE(other.open());
    ASSERT_EQ(start(other), 0u);
    // To another session the handle is simply unknown, the same answer as for a closed one. The
    // refused close must also leave the context alone, which the successful close by its owner
    // below confirms.
    CryptCoreRequest foreign = blank();
    writeU32(foreign, off::operation, CC_OP_CLOSE);
    writeU64(foreign, off::handle, cipher);
    EXPECT_EQ(call(other, foreign), codes::cryptcore::RequestFailed);

    std::uint8_t digest[20];
    // The handle exists but is of the wrong kind, which has its own code: Malformed here,
    // RequestFailed for a handle that is not there.
    EXPECT_EQ(hash(cipher, digest, 20, true), codes::cryptcore::Malformed);
    EXPECT_EQ(closeHandle(cipher), 0u);
    EXPECT_EQ(closeHandle(cipher), codes::cryptcore::RequestFailed);
    Bytes data(4);
    EXPECT_EQ(transform(cipher, data, 0), codes::cryptcore::RequestFailed);
}

TEST(CryptCoreService, ServesAsItsOwnProcessUntilTold)
{
    // No fixture here, so the daemon is the only one serving this path. Once it has stopped,
    // opening must fail again, which shows that it was the one answering.
    devicelink::testing::ServiceProcess service("zxpcryptcored", devicelink::devicePath(kCryptCoreDeviceName));
    ASSERT_TRUE(service.running());
    CryptCoreDevice* device = cc_open();
    ASSERT_NE(device, nullptr);
    CryptCoreRequest r = blank();
    ASSERT_TRUE(cc_ioctl(device, CC_CODE_STARTUP, r));
    EXPECT_EQ(readU32(r, off::status), 0u);
    cc_close(device);
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(cc_open(), nullptr);
}

// The machine's run-time folder may be elsewhere than its state (on a machine, /run/zentrox beside
// /var/lib/zentrox): the daemon publishes its device there and a client finds it there, never in
// the state folder.
TEST(CryptCoreService, DaemonAndClientsMeetInTheMachinesRunTimeFolder)
{
    // The order matters: the variable must be set before the daemon is started, so that the child
    // inherits it, and cc_open in this process resolves the same variable. Destruction runs
    // backwards, so the service goes before the folders it uses.
    testing::ScopedTestEnvironment env;
    const std::filesystem::path runtime = env.root() / "machine-run";
    testing::ScopedVariable variable("ZENTROX_MACHINE_RUNTIME_DIR", runtime.string());
    devicelink::testing::ServiceProcess service("zxpcryptcored", runtime / "devices" / kCryptCoreDeviceName);
    ASSERT_TRUE(service.running());
    EXPECT_FALSE(std::filesystem::exists(env.machineDir() / "devices"));
    CryptCoreDevice* device = cc_open();
    ASSERT_NE(device, nullptr);
    CryptCoreRequest r = blank();
    ASSERT_TRUE(cc_ioctl(device, CC_CODE_STARTUP, r));
    EXPECT_EQ(readU32(r, off::status), 0u);
    cc_close(device);
    EXPECT_EQ(service.stop(), 0);
}

// A service manager that starts the device as a notify unit hears READY=1 once the device takes
// requests, and STOPPING=1 when it is told to stop.
TEST(CryptCoreService, TellsTheServiceManagerWhenReadyAndWhenStopping)
{
    const std::filesystem::path notify = platform::placePath(platform::Place::MachineState) / "notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::filesystem::create_directories(notify.parent_path());
    // The address was zeroed and the copy stops one byte short, so the path always ends in a null.
    std::strncpy(addr.sun_path, notify.c_str(), sizeof(addr.sun_path) - 1);
    // Bound before the daemon starts, since a datagram sent to a path with no socket is lost and
    // READY=1 would never be seen.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // Thirty seconds at most per message: if the daemon stays silent, recv fails, next() returns
    // an empty string and the comparison fails instead of hanging the run.
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // Each call takes one whole datagram, so the two notices cannot run together and their order
    // is checked as well.
    const auto next = [fd] {
        char buffer[64] = {};
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    };
    {
        testing::ScopedVariable variable("NOTIFY_SOCKET", notify.string());
        devicelink::testing::ServiceProcess service("zxpcryptcored", devicelink::devicePath(kCryptCoreDeviceName));
        ASSERT_TRUE(service.running());
        EXPECT_EQ(next(), "READY=1");
        CryptCoreDevice* device = cc_open();
        ASSERT_NE(device, nullptr);
        cc_close(device);
        EXPECT_EQ(service.stop(), 0);
        // The datagram waits in this socket's queue, so it can be read after the daemon has
        // exited.
        EXPECT_EQ(next(), "STOPPING=1");
    }
    ::close(fd);
}

// These values are shared with every install and with data already wrapped; they never change.
TEST(CryptCoreSettingsDefaults, AreFrozen)
{
    // Asks for the built-in defaults, not the loaded settings, so nothing stored in the machine
    // hive can affect the result.
    const CryptCoreSettings& s = defaultCryptCoreSettings();
    EXPECT_EQ(Bytes(s.requestTag.begin(), s.requestTag.end()), hex("5fbe47c4883f7fcf"));
    EXPECT_EQ(Bytes(s.sessionValue.begin(), s.sessionValue.end()),
              hex("fdabe1dcd67381308e44c89a4c569518c5d3cd80019e95dd5e22779cd76ace41"));
    const WorkstationKeyPair pair = defaultWorkstationKeyPair();
    EXPECT_EQ(Bytes(pair.key.data(), pair.key.data() + pair.key.size()),
              hex("ea377a9804ce6c0104ae550cf08d9bbb4e8afe5f718980f3ec7b788ac9989189"));
    EXPECT_EQ(Bytes(pair.value.data(), pair.value.data() + pair.value.size()),
              hex("062cb4c82d81e8770b34d499e679612e80e89f34799646d20cb995a0d9ea83e5"));
}

// Creating a key that already exists just opens it, so this can be called for every access. Keys
// are taken anew each time, so they belong to whichever test environment is current.
platform::RegistryKey parametersKey()
{
    platform::RegistryKey key;
    EXPECT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kParametersKey), win::ERROR_SUCCESS);
    return key;
}

// The two values are judged separately: a bad tag does not cost a good session value, or the
// reverse. Size alone is not enough either: the QWORD case has the right 8 bytes and the REG_SZ
// case the right 32, and both fall back to the defaults.
TEST(CryptCoreSettingsMachine, EachValueIsTakenOnlyWhenItIsBinaryOfItsSize)
{
    const CryptCoreSettings& d = defaultCryptCoreSettings();
    const Bytes tag = hex("0102030405060708");
    const Bytes session(32, 0x5A);
    struct Case
    {
        const char* what;
        win::DWORD tagType;
        Bytes tagData;
        win::DWORD sessionType;
        Bytes sessionData;
        bool tagTaken, sessionTaken;
    } cases[] = {
        {"both set", win::REG_BINARY, tag, win::REG_BINARY, session, true, true},
        {"tag one byte short", win::REG_BINARY, Bytes(tag.begin(), tag.end() - 1), win::REG_BINARY, session, false,
         true},
        {"session value too long", win::REG_BINARY, tag, win::REG_BINARY, Bytes(33, 0x5A), true, false},
        {"tag as a QWORD", win::REG_QWORD, tag, win::REG_SZ, session, false, false},
        {"empty values", win::REG_BINARY, {}, win::REG_BINARY, {}, false, false},
    };
    for (const Case& c : cases) {
        // A fresh machine for each case, so values written by one do not reach the next.
        testing::ScopedTestEnvironment machine;
        {
            platform::RegistryKey key = parametersKey();
            ASSERT_EQ(key.writeValue(kRequestTagValue, c.tagType, c.tagData), win::ERROR_SUCCESS);
            ASSERT_EQ(key.writeValue(kSessionValueValue, c.sessionType, c.sessionData), win::ERROR_SUCCESS);
        }
        // Reads the hive directly. cryptCoreSettings() would keep returning what the process read
        // first, whatever the case has just written.
        const CryptCoreSettings s = loadCryptCoreSettings();
        EXPECT_EQ(Bytes(s.requestTag.begin(), s.requestTag.end()),
                  c.tagTaken ? tag : Bytes(d.requestTag.begin(), d.requestTag.end()))
            << c.what;
        EXPECT_EQ(Bytes(s.sessionValue.begin(), s.sessionValue.end()),
                  c.sessionTaken ? session : Bytes(d.sessionValue.begin(), d.sessionValue.end()))
            << c.what;
    }
    testing::ScopedTestEnvironment empty;
    const CryptCoreSettings s = loadCryptCoreSettings();
    EXPECT_EQ(s.requestTag, d.requestTag) << "no key at all";
    EXPECT_EQ(s.sessionValue, d.sessionValue) << "no key at all";
}

TEST(CryptCoreSettingsMachine, WorkstationPairIsOnlyEverReadSealed)
{
    const Bytes key(32, 0x11), value(32, 0x22);
    // An ASSERT inside a lambda leaves only the lambda. After a failed store the test goes on, but
    // gtest still marks it as failed.
    const auto store = [&] {
        ASSERT_EQ(storeWorkstationKeyPair(std::span<const std::uint8_t, 32>(key.data(), 32),
                                          std::span<const std::uint8_t, 32>(value.data(), 32)),
                  win::ERROR_SUCCESS);
    };
    {
        testing::ScopedTestEnvironment machine;
        const auto pair = loadWorkstationKeyPair();
        ASSERT_TRUE(pair) << "absent: the defaults";
        EXPECT_EQ(pair->key.size(), 32u);
        EXPECT_TRUE(pair->key == defaultWorkstationKeyPair().key);
        store();
        const auto stored = loadWorkstationKeyPair();
        ASSERT_TRUE(stored);
        EXPECT_EQ(Bytes(stored->key.data(), stored->key.data() + 32), key);
        EXPECT_EQ(Bytes(stored->value.data(), stored->value.data() + 32), value);
        const auto raw = parametersKey().readBinary(kWorkstationKeyPairValue);
        ASSERT_TRUE(raw);
        EXPECT_EQ(std::search(raw->begin(), raw->end(), key.begin(), key.end()), raw->end()) << "stored in clear";
    }
    // Sealed outside any scoped environment, so with the key of the machine that will read them.
    // Each blob departs in one way from a 64-byte pair sealed for the machine under its label:
    // user scope, 32 bytes, or no label.
    Bytes sealedForUser, sealedShort, sealedOtherUse;
    ASSERT_EQ(platform::protectData(Bytes(64, 1), platform::ProtectScope::User, sealedForUser,
                                    asBytes("ZXPCryptCore workstation key pair")),
              win::ERROR_SUCCESS);
    ASSERT_EQ(platform::protectData(Bytes(32, 1), platform::ProtectScope::Machine, sealedShort,
                                    asBytes("ZXPCryptCore workstation key pair")),
              win::ERROR_SUCCESS);
    ASSERT_EQ(platform::protectData(Bytes(64, 1), platform::ProtectScope::Machine, sealedOtherUse), win::ERROR_SUCCESS);
    struct Case
    {
        const char* what;
        win::DWORD type;
        Bytes data;
    } refused[] = {
        {"in clear", win::REG_BINARY, Bytes(64, 0x11)},
        {"not binary", win::REG_DWORD, Bytes(4, 0)},
        {"sealed for a user", win::REG_BINARY, sealedForUser},
        {"sealed pair of the wrong size", win::REG_BINARY, sealedShort},
        {"sealed for another use", win::REG_BINARY, sealedOtherUse},
    };
    for (const Case& c : refused) {
        // The machine key of the process's own machine sealed these; only the value moves.
        ASSERT_EQ(parametersKey().writeValue(kWorkstationKeyPairValue, c.type, c.data), win::ERROR_SUCCESS);
        // Nothing returned is the point: falling back to the defaults would also yield a pair, and
        // that must happen only when the value is absent.
        EXPECT_FALSE(loadWorkstationKeyPair()) << c.what;
    }
    ASSERT_EQ(parametersKey().deleteValue(kWorkstationKeyPairValue), win::ERROR_SUCCESS);
    {
        // Sealed on another machine: that machine's key is not this one's.
        std::optional<Bytes> foreign;
        {
            testing::ScopedTestEnvironment other;
            store();
            foreign = parametersKey().readBinary(kWorkstationKeyPairValue);
        }
        ASSERT_TRUE(foreign);
        ASSERT_EQ(parametersKey().writeBinary(kWorkstationKeyPairValue, *foreign), win::ERROR_SUCCESS);
        EXPECT_FALSE(loadWorkstationKeyPair()) << "sealed on another machine";
        ASSERT_EQ(parametersKey().deleteValue(kWorkstationKeyPairValue), win::ERROR_SUCCESS);
    }
}

} // namespace
} // namespace zxp::cryptcore
