// Archives written once and kept in data/: archives travel between machines and versions, so the
// layout, the scrambler seeds, the password check value, the archive vector and both buffer
// transforms (a key-file key and a passphrase) must read them for good. The ZIP tools check the
// signature-patched copies: the unkeyed archive passes `unzip -t`; in the keyed ones every file
// fails, because the stored bytes are enciphered while the CRC is that of the plain data.
//
// To write them again (only ever for a deliberate format change), run
//   ZXP_ARCHIVE_GOLDEN_OUT=<folder> zxparchiveengine_agent_tests --gtest_also_run_disabled_tests
//     --gtest_filter='ArchiveGolden.DISABLED_*'
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/KeyRecords.h"
#include "archive/engine/TokenCipher.h"

#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"

#include "EngineSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace zxp::archive;
using namespace zxp::archive::testing;
using zxp::zxpapi::testing::TestAgent;
namespace fs = std::filesystem;
namespace keyfile = zxp::zxpapi::keyfile;

namespace {

constexpr std::u16string_view kLogin = u"golden login";
constexpr const char* kPassword = "golden password";
// Both ids go into the key slot and the key reference, and kKeyId also into the file records of
// key.zpk. Changing either one breaks the comparison with the kept file.
constexpr std::uint32_t kKeyId = 0x2468ACE0;
constexpr std::uint16_t kKeySubId = 0x1357;
// Hour, minute and half seconds share one 16-bit word; years since 1980, month and day share the
// other. So 21 means 42 seconds, and the zipinfo check below expects 2026 Dec 14 13:37:42.
constexpr std::uint16_t kDosTime = (13 << 11) | (37 << 5) | 21, kDosDate = ((2026 - 1980) << 9) | (12 << 5) | 14;

struct GoldenMember
{
    const char* name; // stored form
    std::vector<std::uint8_t> data;
    int level;
};

// Text that deflates across a buffer boundary, noise stored across one, an empty file, a folder.
std::vector<GoldenMember> goldenMembers()
{
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "Zentrox+ golden archive line " + std::to_string(i * 7919 % 100003) + "\r\n";
    // The reading test pairs members by index, so the order must not change. A trailing slash is
    // what makes the last entry a folder.
    return {{"docs/readme.txt", {text.begin(), text.end()}, 6},
            {"data/noise.bin", pattern(70000, 29), 0},
            {"docs/empty.txt", {}, 6},
            {"empty/", {}, 0}};
}

// A logged-in key-file whose first slot holds fixed key material, so the keyed archive keeps
// reading under a key-file made afresh.
struct GoldenSession
{
    TestAgent agent;
    std::uint32_t serial = 0;
    std::uint64_t tokenContext = 0;

    // The steps depend on each other: the key-file is installed with its slot overwritten, the
    // token is enabled, the login names the key-file by serial, and the token context is asked for
    // last. A failed step is recorded but does not stop the constructor.
    GoldenSession()
    {
        serial = agent.installKeyFile(kLogin, [](keyfile::Body& body) {
            // addKey is given 1 and the key is then edited in slots[0]. Its ids and key bytes are
            // replaced, because a newly made key could not decipher the kept files.
            ASSERT_TRUE(keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Golden key"), 0));
            keyfile::KeySlot& slot = body.slots[0];
            slot.keyId = kKeyId;
            slot.keySubId = kKeySubId;
            for (std::size_t i = 0; i < slot.key.size(); ++i)
                slot.key[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
            body.defaultSlot = 1;
        });
        EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        EXPECT_EQ(Zxp_LoginWithPasswordW(serial, kLogin.data(), static_cast<std::uint32_t>(kLogin.size())), 0u);
        EXPECT_EQ(Internal_Zxp_GetContextForSerial(serial, &tokenContext), 0u);
    }

    // Slot 0, or the passphrase slot for a password archive; 0 when refused.
    std::uint64_t acquire(bool password) const
    {
        // The status of both calls is dropped, so this starting zero is what a refusal looks like
        // to the caller; writeGolden stops on it.
        std::uint64_t context = 0;
        if (!password) {
            ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(tokenContext, 0, &context, nullptr);
            return context;
        }
        ZpkPassphraseKeyRequest request;
        Zxp_HashBuffer(request.passphraseHash, kPassword, static_cast<std::uint32_t>(std::strlen(kPassword)));
        // 0xFFFF in place of a slot number picks the passphrase key, and the request carries the
        // hash of the password instead of its text.
        ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(tokenContext, 0xFFFF, &context,
                                                  reinterpret_cast<const std::uint8_t*>(&request));
        return context;
    }
};

struct Golden
{
    const char* file;
    bool keyed;
    bool password;
};
// One table drives writing, reading and the ZIP check, so a new entry also needs its file in
// data/. The password flag counts only when keyed is set.
constexpr Golden kGolden[] = {{"plain.zpk", false, false}, {"key.zpk", true, false}, {"password.zpk", true, true}};

fs::path dataDir()
{
    return ZXP_ARCHIVE_TEST_DATA;
}

void writeGolden(const GoldenSession& s, const Golden& g, const fs::path& path)
{
    TokenCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(path, OpenMode::Create);
    std::uint8_t hash[20];
    Zxp_HashBuffer(hash, kPassword, static_cast<std::uint32_t>(std::strlen(kPassword)));
    // The password archive gets zero ids, an empty name and the hash; the key archive gets its ids
    // and name, and a null hash. The reading test tells them apart with isPassword().
    if (g.keyed) {
        ASSERT_TRUE(g.password ? WriteArchiveKeyRef(engine, 0, 0, {}, hash)
                               : WriteArchiveKeyRef(engine, kKeyId, kKeySubId, "Golden key", nullptr));
    }
    const std::uint64_t context = g.keyed ? s.acquire(g.password) : 0;
    ASSERT_TRUE(!g.keyed || context != 0);
    for (const GoldenMember& m : goldenMembers()) {
        MemberHeader h;
        h.name = m.name;
        h.time = kDosTime;
        h.date = kDosDate;
        // The low byte holds DOS attributes, 0x10 for a directory and 0x20 for archive, and the
        // upper 16 bits hold the Unix mode. A file gets 0x81A40020: 0100644 is 0x81A4.
        h.externalAttributes = h.isFolder() ? (0x10 | (040755u << 16)) : (0x20 | (0100644u << 16));
        // Zeroed again for each member, so that a folder, or any member of the unkeyed archive,
        // replaces the previous key context with an empty one.
        ZpkKeyContext key{};
        if (g.keyed && !h.isFolder()) {
            setContextWords(key.tokenContext, s.tokenContext);
            setContextWords(key.keyContext, context);
            // The reader fills key.iv from this record, so the record and the context given to the
            // engine must come from the same key variable.
            const auto record = g.password ? makeFileMemberRecord(0, 0, key) : makeFileMemberRecord(kKeyId, 1, key);
            ASSERT_TRUE(record);
            h.extra = *record;
        }
        engine.setKeyContext(key);
        engine.resetBufferIndex();
        ASSERT_TRUE(engine.beginMember(h, m.level));
        ASSERT_TRUE(m.data.empty() || engine.writeMember(m.data.data(), static_cast<std::uint32_t>(m.data.size())));
        ASSERT_TRUE(engine.endMember(false));
    }
    engine.close(CloseMode::Normal);
    if (context != 0)
        ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(s.tokenContext, context);
}

} // namespace

TEST(ArchiveGolden, DISABLED_WriteGoldenArchives)
{
    const char* out = std::getenv("ZXP_ARCHIVE_GOLDEN_OUT");
    if (out == nullptr)
        GTEST_SKIP() << "ZXP_ARCHIVE_GOLDEN_OUT names no folder";
    GoldenSession s;
    for (const Golden& g : kGolden)
        writeGolden(s, g, fs::path(out) / g.file);
}

TEST(ArchiveGolden, KeptArchivesStillRead)
{
    GoldenSession s;
    const auto members = goldenMembers();
    std::uint8_t hash[20], wrong[20];
    Zxp_HashBuffer(hash, kPassword, static_cast<std::uint32_t>(std::strlen(kPassword)));
    // Differs from the right password only in the case of the first letter; 15 is its length
    // without the terminator.
    Zxp_HashBuffer(wrong, "Golden password", 15);
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.file);
        TokenCipher cipher;
        ArchiveEngine engine(cipher);
        engine.open(dataDir() / g.file, OpenMode::ReadOnly);
        ASSERT_EQ(engine.memberCount(), members.size());

        ArchiveKeyRef ref;
        const std::uint32_t refStatus = ReadArchiveKeyRef(engine, ref);
        if (!g.keyed) {
            EXPECT_EQ(refStatus, kKeyRefNone);
        } else {
            ASSERT_EQ(refStatus, 0u);
            EXPECT_EQ(ref.isPassword(), g.password);
            if (g.password) {
                EXPECT_TRUE(passwordMatches(ref, hash, PassphraseCrypt));
                EXPECT_FALSE(passwordMatches(ref, wrong, PassphraseCrypt));
            } else {
                // The names shift by one here: keySerial holds what the slot calls keyId, and
                // keyId holds the slot's keySubId.
                EXPECT_EQ(ref.keySerial, kKeyId);
                EXPECT_EQ(ref.keyId, kKeySubId);
                EXPECT_STREQ(ref.keyName, "Golden key");
            }
        }
        const std::uint64_t context = g.keyed ? s.acquire(g.password) : 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const MemberHeader& h = engine.member(i);
            ASSERT_EQ(h.name, members[i].name);
            EXPECT_EQ(h.method, members[i].level == 0 ? 0 : 8) << h.name;
            EXPECT_EQ(h.time, kDosTime);
            EXPECT_EQ(h.date, kDosDate);
            if (h.isFolder()) {
                EXPECT_TRUE(h.extra.empty()) << "folders carry no key record";
                continue;
            }
            ZpkKeyContext key{};
            const auto record = readMemberRecord(h.extra);
            // This must be an ASSERT, because the record is dereferenced below for a keyed
            // archive. In plain.zpk it proves that no record is there.
            ASSERT_EQ(record.has_value(), g.keyed) << h.name;
            if (g.keyed) {
                EXPECT_EQ(record->recordSize, kFileRecordSize);
                EXPECT_EQ(record->kind, g.password ? kind::PasswordFile : kind::TokenKeyFile);
                setContextWords(key.tokenContext, s.tokenContext);
                setContextWords(key.keyContext, context);
                // The context words belong to this run's session, but the iv has to be the one the
                // file was written with, so it comes from the archive.
                std::memcpy(key.iv, record->iv, 20);
            }
            engine.setKeyContext(key);
            std::vector<std::uint8_t> data;
            EXPECT_TRUE(engine.extractToMemory(i, data)) << h.name;
            EXPECT_TRUE(data == members[i].data) << h.name;
        }
        engine.close(CloseMode::Normal);
        if (context != 0) {
            EXPECT_EQ(ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(s.tokenContext, context), 0u);
        }
    }
}

TEST(ArchiveGolden, PatchedCopiesMeetTheZipTools)
{
    zxp::testing::ScopedTestEnvironment env;
    if (!haveProgram("unzip") || !haveProgram("zipinfo"))
        GTEST_SKIP() << "unzip and zipinfo are not installed";
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.file);
        auto bytes = readFile(dataDir() / g.file);
        // With true the signatures become those of real ZIP files; the buffer is a copy, so the
        // kept archive in data/ is not touched.
        ASSERT_TRUE(patchSignatures(bytes, true));
        const fs::path copy = env.root() / (std::string(g.file) + ".zip");
        writeFile(copy, bytes);
        std::string out;
        ASSERT_EQ(run({"zipinfo", "-v", copy.string()}, &out), 0) << out;
        for (const auto& m : goldenMembers())
            EXPECT_NE(out.find(m.name), std::string::npos) << m.name;
        EXPECT_NE(out.find("file last modified on (DOS date/time):          2026 Dec 14 13:37:42"), std::string::npos)
            << out;
        // One member with a 58-byte extra field is enough for the search to succeed, so for
        // plain.zpk this proves that no member has one.
        EXPECT_EQ(out.find("length of extra field:                          58 bytes") != std::string::npos, g.keyed);
        std::size_t clear = 0;
        // Counts the matches by searching again one character past the last hit. zipinfo prints
        // the phrase once for each unencrypted member, so four members must give four.
        for (std::size_t at = out.find("not encrypted"); at != std::string::npos;
             at = out.find("not encrypted", at + 1))
            ++clear;
        EXPECT_EQ(clear, goldenMembers().size()) << "bit 0 stays clear";

        const int tested = run({"unzip", "-t", copy.string()}, &out);
        std::size_t passed = 0;
        for (std::size_t at = out.find("  OK\n"); at != std::string::npos; at = out.find("  OK\n", at + 1))
            ++passed;
        if (!g.keyed) {
            EXPECT_EQ(tested, 0) << out;
            EXPECT_EQ(passed, goldenMembers().size()) << out;
        } else {
            // What is stored is not the plain data: the stored file fails its CRC and the deflated
            // ones (even the empty one, whose two-byte stream is enciphered too) do not inflate.
            // Only the folder passes.
            EXPECT_NE(tested, 0) << out;
            EXPECT_EQ(passed, 1u) << out;
            EXPECT_NE(out.find("bad CRC"), std::string::npos) << out;
        }
    }
}
