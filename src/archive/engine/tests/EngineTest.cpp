// The member pipeline with a counting stand-in cipher: which buffers reach the cipher at which
// offsets, what a wrong key or a flag does on reading, and the archive after failures.
#include "EngineSupport.h"

#include "base/ByteOrder.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace zxp::archive;
using namespace zxp::archive::testing;
namespace fs = std::filesystem;

namespace {

// The members are built in this order and destroyed in reverse, so the engine goes before the
// cipher it was given and before the temporary directory that holds its archive. Moving `engine`
// above `cipher` would hand it an unconstructed object.
class Engine : public ::testing::Test
{
protected:
    fs::path path() const { return env.root() / "test.zpk"; }
    zxp::testing::ScopedTestEnvironment env;
    CountingCipher cipher;
    ArchiveEngine engine{cipher};
};

std::vector<std::uint64_t> offsets(const CountingCipher& c)
{
    std::vector<std::uint64_t> o;
    for (const auto& call : c.calls)
        o.push_back(call.offset);
    return o;
}

// Returns 0 when nothing was thrown, so a comparison with a nonzero cause also fails if the call
// succeeds. An exception of another type passes through and fails the test.
int causeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ZipException& e) {
        return e.cause();
    }
    return 0;
}

} // namespace

TEST_F(Engine, EachFullBufferReachesTheCipherAtItsOffsetBothWays)
{
    const ZpkKeyContext key = testKey();
    struct Case
    {
        std::size_t size;
        int level;
        std::vector<std::uint64_t> expected;
    };
    // Expected offsets are multiples of 65535: 65536 bytes make one full buffer and one of a
    // single byte, and 200000 bytes make three full ones and a last of 3395 at offset 196605.
    const Case cases[] = {
        {65535, 0, {0}},
        {65536, 0, {0, 65535}},
        {0, 0, {}},
        {0, 6, {0}}, // an empty deflate stream still has two bytes
        {200000, 0, {0, 65535, 131070, 196605}},
    };
    for (const Case& c : cases) {
        engine.create(path());
        // The cipher lives as long as the fixture, so calls left from the previous case would be
        // counted in this one.
        cipher.calls.clear();
        const auto data = pattern(c.size);
        // The piece size of 30000 does not divide 65535, so the expected offsets hold only if
        // buffers are filled across separate writes.
        addMember(engine, "m", data, c.level, &key, 30000);
        EXPECT_EQ(offsets(cipher), c.expected) << c.size << " level " << c.level;
        // Written as `i + 1 < size` because the size is unsigned and the empty stored member makes
        // no call: `size - 1` would wrap to a huge bound.
        for (std::size_t i = 0; i + 1 < cipher.calls.size(); ++i)
            EXPECT_EQ(cipher.calls[i].length, kBufferSize) << "only the last buffer may be short";
        engine.close();

        engine.open(path(), true);
        cipher.calls.clear();
        EXPECT_EQ(readMember(engine, 0, &key), data) << c.size;
        EXPECT_EQ(offsets(cipher), c.expected) << "reading, " << c.size;
        engine.close();
    }
}

TEST_F(Engine, ACipherTakingSeveralBuffersGetsThemInOneCallAndTheSameBytes)
{
    const ZpkKeyContext key = testKey();
    // Four full buffers and ten bytes, 262150 in all: at three buffers a call, the first call
    // takes 196605 bytes and the second the remaining 65545.
    const auto data = pattern(4 * 65535 + 10, 3);
    CountingCipher grouped;
    grouped.perCall = 3;
    std::vector<std::uint8_t> files[2];
    for (CountingCipher* c : {&cipher, &grouped}) {
        ArchiveEngine e(*c);
        e.create(path());
        addMember(e, "stored", data, 0, &key, 30000);
        addMember(e, "deflated", data, 6, &key, 30000);
        e.close();
        // Index 0 is the one-buffer cipher and index 1 the grouped one. Both rounds write to the
        // same path, so the file must be read before the next round replaces it.
        files[c == &grouped] = readFile(path());
    }
    EXPECT_EQ(files[0], files[1]) << "the split changes no stored byte";
    // Stops the test here if there are fewer than two calls, since the lines below index both.
    ASSERT_GE(grouped.calls.size(), 2u);
    EXPECT_EQ(grouped.calls[0].offset, 0u);
    EXPECT_EQ(grouped.calls[0].length, 3u * 65535);
    EXPECT_EQ(grouped.calls[1].offset, 3u * 65535);
    EXPECT_EQ(grouped.calls[1].length, 65535u + 10) << "the rest of the stored member";

    ArchiveEngine e(grouped);
    e.open(path(), true);
    grouped.calls.clear();
    EXPECT_EQ(readMember(e, 0, &key), data);
    EXPECT_EQ(offsets(grouped), (std::vector<std::uint64_t>{0, 3 * 65535}));
    EXPECT_EQ(readMember(e, 1, &key), data);
    e.close();
}

TEST_F(Engine, WrongKeyFlagsAndShortReadsAreTold)
{
    const ZpkKeyContext key = testKey();
    engine.create(path());
    addMember(engine, "deflated", pattern(100000), 6, &key);
    addMember(engine, "stored", pattern(1000), 0, &key);
    addMember(engine, "plain", pattern(5000), 6);
    engine.close();

    engine.open(path(), true);
    // Without the key the stored bytes stay enciphered: inflate or the CRC finds it.
    const int deflated = causeOf([&] { readMember(engine, 0); });
    EXPECT_TRUE(deflated == 504 || deflated == 101) << deflated;
    EXPECT_EQ(causeOf([&] { readMember(engine, 1); }), cause::BadCrc);
    EXPECT_EQ(readMember(engine, 2), pattern(5000)) << "a member without key reads without one";

    // Closed before its end: -1 and no CRC verdict.
    engine.setKeyContext(key);
    ASSERT_TRUE(engine.openMember(0));
    std::uint8_t some[100];
    // Takes 100 of the member's 100000 bytes, so the close that follows comes well before the end.
    EXPECT_EQ(engine.readMember(some, sizeof some), sizeof some);
    EXPECT_EQ(engine.closeMember(false), -1);
    EXPECT_EQ(engine.closeMember(false), 0) << "nothing is open any more";
    engine.close();

    // General-purpose bit 0 (a ZIP password) set in the directory: cause 110.
    auto bytes = readFile(path());
    // The search starts at the last whole 32-bit word, never reading past the end.
    std::size_t at = bytes.size() - 3;
    // A signature match alone could be chance bytes in member data. The position must also equal
    // the directory offset stored 16 bytes into the end record, which is the last 22 bytes because
    // this archive has no comment. The match is therefore the first directory record, that of
    // member 0.
    while (at-- > 0)
        if (zxp::loadLe32(&bytes[at]) == kCentralSignature && at == zxp::loadLe32(&bytes[bytes.size() - 22 + 16]))
            break;
    // The flags stand 8 bytes into a directory record. The local header keeps its own copy
    // unchanged, so the refusal asserted below must come from the directory's.
    bytes[at + 8] |= 1;
    writeFile(path(), bytes);
    engine.open(path(), true);
    EXPECT_EQ(causeOf([&] { readMember(engine, 0, &key); }), cause::Encrypted);
    engine.close();
}

TEST_F(Engine, AFailedCipherOrAThrowMidMemberLeavesASoundArchive)
{
    const ZpkKeyContext key = testKey();
    engine.create(path());
    addMember(engine, "first", pattern(70000, 1), 0, &key);
    // "first" took two calls (65535 and 4465 bytes), so this is 4: call 3 enciphers the first
    // buffer of "second" and call 4 fails, when part of the member has already been through the
    // cipher.
    cipher.failAt = cipher.calls.size() + 2; // the second buffer of the next member
    EXPECT_EQ(causeOf([&] { addMember(engine, "second", pattern(200000, 2), 0, &key); }), cause::CipherFailed);
    cipher.failAt = 0;
    // A caller's own failure between two writes.
    MemberHeader h;
    h.name = "third";
    engine.setKeyContext(key);
    ASSERT_TRUE(engine.beginMember(h, 6));
    const auto part = pattern(90000, 3);
    ASSERT_TRUE(engine.writeMember(part.data(), static_cast<std::uint32_t>(part.size())));
    // Passing true abandons the member: "third" must not appear in the count checked below.
    EXPECT_TRUE(engine.endMember(true));
    addMember(engine, "fourth", pattern(1000, 4), 6, &key);
    engine.close();

    engine.open(path(), true);
    ASSERT_EQ(engine.memberCount(), 2u);
    EXPECT_EQ(engine.member(0).name, "first");
    // "fourth" directly follows "first", so neither dropped member left a directory entry. Each
    // member has its own pattern seed, so reading from a wrong position would show in the
    // contents.
    EXPECT_EQ(engine.member(1).name, "fourth");
    EXPECT_EQ(readMember(engine, 0, &key), pattern(70000, 1));
    EXPECT_EQ(readMember(engine, 1, &key), pattern(1000, 4));
    engine.close();
}

TEST_F(Engine, TheMemberAfterTheLastIsRefused)
{
    // A full archive written directly: 65,535 empty stored members.
    std::vector<std::uint8_t> local, central;
    // The fields left zero already describe an empty stored member: method 0, CRC 0 and both sizes
    // 0.
    for (std::size_t i = 0; i < kMaxMembers; ++i) {
        const std::string name = std::to_string(i);
        std::uint8_t l[30] = {}, c[46] = {};
        zxp::storeLe32(l, kLocalSignature);
        zxp::storeLe16(l + 4, 20);
        zxp::storeLe16(l + 26, static_cast<std::uint16_t>(name.size()));
        zxp::storeLe32(c, kCentralSignature);
        zxp::storeLe16(c + 4, 20);
        zxp::storeLe16(c + 6, 20);
        zxp::storeLe16(c + 28, static_cast<std::uint16_t>(name.size()));
        // Must be taken before this member's local header is appended, while the size of `local`
        // is still the offset at which that header will start.
        zxp::storeLe32(c + 42, static_cast<std::uint32_t>(local.size()));
        local.insert(local.end(), l, l + 30);
        local.insert(local.end(), name.begin(), name.end());
        central.insert(central.end(), c, c + 46);
        central.insert(central.end(), name.begin(), name.end());
    }
    std::uint8_t e[22] = {};
    zxp::storeLe32(e, kEndSignature);
    zxp::storeLe16(e + 8, static_cast<std::uint16_t>(kMaxMembers));
    zxp::storeLe16(e + 10, static_cast<std::uint16_t>(kMaxMembers));
    zxp::storeLe32(e + 12, static_cast<std::uint32_t>(central.size()));
    // The directory offset is the length of the local part alone, so it has to be stored before
    // the directory is appended to the same vector.
    zxp::storeLe32(e + 16, static_cast<std::uint32_t>(local.size()));
    local.insert(local.end(), central.begin(), central.end());
    local.insert(local.end(), e, e + 22);
    writeFile(path(), local);

    engine.open(path(), false);
    ASSERT_EQ(engine.memberCount(), kMaxMembers);
    MemberHeader h;
    h.name = "one too many";
    EXPECT_FALSE(engine.beginMember(h, 0));
    // The refused member must leave the engine usable: the last existing one still reads, as
    // empty.
    EXPECT_EQ(readMember(engine, kMaxMembers - 1), std::vector<std::uint8_t>{});
    engine.close();
}

TEST_F(Engine, DamagedDirectoriesAreRefused)
{
    engine.create(path());
    addMember(engine, "a", pattern(3000), 6);
    engine.setComment("comment");
    engine.close();
    const auto good = readFile(path());
    // The end record is 22 fixed bytes followed by the 7 letters of "comment", so this is where
    // its signature starts.
    const std::size_t end = good.size() - 22 - 7;
    struct Case
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        int expected;
    };
    // Both count fields are set to 2, so they agree with each other and contradict only the single
    // directory entry. Cutting 30 bytes removes the 29 of the end record with its comment and one
    // byte of the directory. The signature swap leaves the structure intact, hence its different
    // cause.
    const Case cases[] = {
        {"entry count", [&](auto& b) { b[end + 10] = 2, b[end + 8] = 2; }, cause::BadZip},
        {"directory offset", [&](auto& b) { b[end + 16] += 1; }, cause::BadZip},
        {"cut short", [&](auto& b) { b.resize(b.size() - 30); }, cause::BadZip},
        {"PK signatures", [&](auto& b) { patchSignatures(b, true); }, cause::NotZx},
        {"empty", [&](auto& b) { b.clear(); }, cause::BadZip},
    };
    for (const Case& c : cases) {
        // Each edit works on a fresh copy, so the damage of one case does not carry into the next.
        auto bytes = good;
        c.edit(bytes);
        writeFile(path(), bytes);
        EXPECT_EQ(causeOf([&] { engine.open(path(), true); }), c.expected) << c.what;
        // The same engine opens the next case, so it is closed even though the open is expected to
        // have thrown.
        engine.close();
    }
}
