// The record layout against fixtures written with Python's struct, and the ordinals that only read.
#include "clients/keytransfer/TransferRecord.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/zxpapi.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace zxp::ktw;
namespace fs = std::filesystem;

namespace {

const fs::path kData = ZXP_KTW_TEST_DATA;

std::vector<std::uint8_t> readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// What a forger does after an edit: the check is recomputed, so only the other checks can refuse.
void recheck(std::vector<std::uint8_t>& r)
{
    // Hashes bytes 0 to 344 and writes the digest in place from 345 on. The vector must have its
    // full 377 bytes, so the cases that change the size do not call this.
    SHA256(r.data(), offset::Check, r.data() + offset::Check);
}

// These values mirror request.zxr byte for byte; change one and the fixture has to change with it.
// The name takes 12 bytes, since "Ä" needs two.
Request fixtureRequest()
{
    Request q;
    // Each byte differs from its neighbours, so a key copied from the wrong offset shows up.
    for (std::size_t i = 0; i < 32; ++i)
        q.publicKey[i] = static_cast<std::uint8_t>(i + 1);
    q.requesterName = "Alice Ärger";
    q.requesterSerial = 0x80001234;
    q.hasGroupCode = true;
    q.groupCode = 0x00C0FFEE;
    return q;
}

// The counterpart of update.zxu. hasGroupCode stays false, so slot 5 is stored as 0x85 and the
// code word as 0.
Update fixtureUpdate()
{
    Update u;
    u.algorithm = 3;
    u.keyLength = 256;
    u.keyId = 0xCAFEF00D;
    u.keySubId = 0x0BAD;
    // The four byte fields use ranges that do not overlap (0x40, 0x70, 0x80 and 0xB0 upwards), so
    // two swapped fields cannot compare equal to the fixture.
    for (std::size_t i = 0; i < 32; ++i) {
        u.ephemeral[i] = static_cast<std::uint8_t>(0x40 + i);
        u.sealed[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    for (std::size_t i = 0; i < 12; ++i)
        u.nonce[i] = static_cast<std::uint8_t>(0x70 + i);
    for (std::size_t i = 0; i < 16; ++i)
        u.tag[i] = static_cast<std::uint8_t>(0xB0 + i);
    u.targetName = "Alice Ärger";
    u.targetSerial = 0x80001234;
    u.keyName = "Project 😀";
    u.slot = 5;
    u.issuerSerial = 0x80005678;
    u.issuerName = "Bob";
    return u;
}

// Opens a blob and returns the status. On the way it checks that a record comes back exactly when
// the status is 0, and it frees the record, so the cases need no cleanup of their own.
std::uint32_t openStatus(const std::vector<std::uint8_t>& blob)
{
    void* record = nullptr;
    const std::uint32_t s = ZXPKTW_OpenTransferData(&record, blob.data(), static_cast<std::uint32_t>(blob.size()));
    EXPECT_EQ(record != nullptr, s == 0);
    ZXPKTW_FreeTransferData(record);
    return s;
}

} // namespace

TEST(TransferRecord, RequestAndUpdateAreLaidOutAsTheFixtures)
{
    const auto request = readAll(kData / "request.zxr");
    const auto update = readAll(kData / "update.zxu");
    // Both directions are tested separately: makeRecord against the bytes of the files, then the
    // readers against the values. An error made alike in writing and reading would otherwise
    // cancel out.
    const Record madeRequest = makeRecord(fixtureRequest());
    const Record madeUpdate = makeRecord(fixtureUpdate());
    EXPECT_EQ(std::vector<std::uint8_t>(madeRequest.begin(), madeRequest.end()), request);
    EXPECT_EQ(std::vector<std::uint8_t>(madeUpdate.begin(), madeUpdate.end()), update);

    Request q;
    ASSERT_EQ(readRequest(request, q), RecordError::None);
    EXPECT_EQ(q.requesterName, "Alice Ärger");
    EXPECT_EQ(q.requesterSerial, 0x80001234u);
    EXPECT_TRUE(q.hasGroupCode);
    EXPECT_EQ(q.groupCode, 0x00C0FFEEu);
    Update u;
    ASSERT_EQ(readUpdate(update, u), RecordError::None);
    EXPECT_EQ(u.keyName, "Project 😀");
    EXPECT_EQ(u.slot, 5);
    EXPECT_FALSE(u.hasGroupCode);
    // Values whose bytes all differ, so a wrong byte order would show.
    EXPECT_EQ(u.keyId, 0xCAFEF00Du);
    EXPECT_EQ(u.keySubId, 0x0BAD);
    // A request is no update and an update no request.
    EXPECT_EQ(readUpdate(request, u), RecordError::NotValid);
    EXPECT_EQ(readRequest(update, q), RecordError::NotValid);
}

TEST(TransferRecord, OrdinalsOpenRebuildAndNameTheRecords)
{
    for (const unsigned ordinal : {1u, 2u, 5u, 8u, 9u, 12u})
        EXPECT_NE(ZXPKTW_GetProcByOrdinal(ordinal), nullptr) << ordinal;
    // 0 lies below the table, 3 and 4 are gaps in it, and 13 is just past the last entry.
    for (const unsigned ordinal : {0u, 3u, 4u, 13u})
        EXPECT_EQ(ZXPKTW_GetProcByOrdinal(ordinal), nullptr) << ordinal;

    const auto request = readAll(kData / "request.zxr");
    void* record = nullptr;
    ASSERT_EQ(ZXPKTW_OpenTransferData(&record, request.data(), static_cast<std::uint32_t>(request.size())), 0u);
    // The opened record is the blob itself, byte for byte, which lets the calls below take it as
    // it is.
    EXPECT_EQ(std::memcmp(record, request.data(), request.size()), 0);
    // A stored name has at most 15 UTF-8 bytes and so at most 15 UTF-16 units; 17 leaves room for
    // the NUL.
    char16_t name[17] = {};
    EXPECT_EQ(Zxp_GetEncryptionKeyTransferInformationW(record, nullptr, nullptr, nullptr, nullptr, nullptr, name, 17),
              0u);
    EXPECT_EQ(std::u16string(name), u"Alice Ärger");

    // Ordinal 5: a stored record gives back the same blob.
    void* blob = nullptr;
    std::uint32_t length = 0;
    // Despite its name the call takes a record in memory, not a path. The blob it returns is
    // separate from the record and is freed on its own.
    ASSERT_EQ(ZXPKTW_ReadTransferFile(record, &blob, &length, 0, 0), 0u);
    ASSERT_EQ(length, kRecordSize);
    EXPECT_EQ(std::memcmp(blob, request.data(), length), 0);
    ZXPKTW_FreeTransferData(blob);
    ZXPKTW_FreeTransferData(record);

    // Ordinal 12 names the target of an update file, and refuses a request file.
    char16_t target[17] = {};
    std::uint32_t serial = 0;
    const std::u16string updatePath = (kData / "update.zxu").u16string();
    // The same buffer is passed for both name parameters, so the call has to cope with the two
    // being one.
    ASSERT_EQ(ZXPKTW_GetRecordName(target, updatePath.c_str(), target, 17, &serial), 0u);
    EXPECT_EQ(std::u16string(target), u"Alice Ärger");
    EXPECT_EQ(serial, 0x80001234u);
    const std::u16string requestPath = (kData / "request.zxr").u16string();
    EXPECT_EQ(ZXPKTW_GetRecordName(target, requestPath.c_str(), target, 17, &serial), 0xC01E0013u);
    // The buffer still held "Alice Ärger" from the call before, so this shows that a refusal
    // empties the name.
    EXPECT_EQ(target[0], u'\0');
}

TEST(TransferRecord, UnsoundBlobsAreNoTransfer)
{
    const auto update = readAll(kData / "update.zxu");
    struct Case
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        std::uint32_t expected;
    };
    // 0xC01E0013 stands for a wrong form and 0xC01E0014 for a digest that does not match. The two
    // flips without recheck stop at the digest; edits to reserved bytes or fields need recheck to
    // reach the tests behind it. In the length case 377 is 0x179, so a low byte of 0x78 claims
    // 376. In the UTF-8 case 0xC3 opens a two-byte character that 0x28 cannot complete. "as made"
    // shows that the unedited blob passes, so each refusal is due to its edit.
    const Case cases[] = {
        {"as made", [](auto&) {}, 0},
        {"truncated", [](auto& r) { r.pop_back(); }, 0xC01E0013},
        {"oversized", [](auto& r) { r.push_back(0); }, 0xC01E0013},
        {"empty", [](auto& r) { r.clear(); }, 0xC01E0013},
        {"check byte flipped", [](auto& r) { r[offset::Check + 7] ^= 1; }, 0xC01E0014},
        {"key name byte flipped", [](auto& r) { r[offset::At200] ^= 1; }, 0xC01E0014},
        {"length word", [](auto& r) { r[0] = 0x78, recheck(r); }, 0xC01E0013},
        {"marker", [](auto& r) { r[offset::Marker] ^= 1, recheck(r); }, 0xC01E0013},
        {"version", [](auto& r) { r[offset::Version] = 2, recheck(r); }, 0xC01E0013},
        {"type 13", [](auto& r) { r[offset::Type] = 13, recheck(r); }, 0xC01E0013},
        {"reserved byte", [](auto& r) { r[300] = 1, recheck(r); }, 0xC01E0013},
        {"name without NUL", [](auto& r) { std::memset(&r[offset::Name], 'A', 16), recheck(r); }, 0xC01E0013},
        {"name not UTF-8", [](auto& r) { r[offset::Name] = 0xC3, r[offset::Name + 1] = 0x28, recheck(r); }, 0xC01E0013},
        {"key id 0", [](auto& r) { std::memset(&r[offset::KeyId], 0, 4), recheck(r); }, 0xC01E0013},
        {"algorithm 9", [](auto& r) { r[offset::Algorithm] = 9, recheck(r); }, 0xC01E0013},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so edits do not add up.
        auto blob = update;
        c.edit(blob);
        EXPECT_EQ(openStatus(blob), c.expected) << c.what;
    }
}

TEST(TransferRecord, NamesAreCutBetweenCharactersAndKeepTheirNul)
{
    // The last case gives its length of 5, because a string built from the bare literal would end
    // at the NUL and never test it. In the emoji case the cut starts at 15, inside the character,
    // and steps back to 12.
    const struct
    {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"Bob", "Bob"},
        {u"123456789012345", "123456789012345"},
        {u"1234567890123456", "123456789012345"},
        {u"éééééééé", "ééééééé"},           // 16 bytes: the last two-byte character goes whole
        {u"123456789012😀", "123456789012"}, // 16 bytes: the four-byte character goes whole
        {std::u16string(u"ab\0cd", 5), "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitName(c.in), c.out);
}
