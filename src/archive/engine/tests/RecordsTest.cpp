#include "archive/engine/KeyRecords.h"

#include "base/scramble/ByteChain.h"
#include "file-api/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <unistd.h>

using namespace zxp::archive;

namespace {

// Its own inverse under any hash, like the token library's transform; fails for a zero hash.
std::uint32_t fakeTransform(const std::uint8_t hash[20], std::uint8_t* buffer, std::uint32_t length)
{
    if (hash[0] == 0)
        return 0xC0000001;
    for (std::uint32_t i = 0; i < length; ++i)
        buffer[i] ^= static_cast<std::uint8_t>(hash[i % 20] + i);
    return 0;
}

std::string base64(const std::vector<std::uint8_t>& bytes)
{
    std::string text(zxp::maf::base64EncodedLength(bytes.size()), '\0');
    zxp::maf::base64EncodeTo(bytes, text.data());
    return text;
}

std::vector<std::uint8_t> keyRefBytes(std::uint32_t version, std::uint32_t marker, std::uint32_t size)
{
    ZpkArchiveKeyRef r{};
    r.keySerial = 0x11223344;
    r.keyId = 0x5566;
    std::memcpy(r.keyName, "Finance key", 11);
    r.version = version;
    r.marker = marker;
    r.size = size;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return scrambleKeyRef({p, sizeof r}, Direction::Scramble);
}

} // namespace

TEST(KeyRecords, KeyReferencesOfEveryFormAreReadAndBadOnesRefused)
{
    const std::vector<std::uint8_t> old22 = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 'O', 'l', 'd', ' ', 'k',
                                             'e',  'y',  0,    0,    0,    0,    0,   0,   0,   0,   0};
    const std::vector<std::uint8_t> old7 = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x99};
    const struct
    {
        std::string comment;
        std::uint32_t result;
        const char* name;
        bool nameKnown;
    } cases[] = {
        {base64(keyRefBytes(kKeyRefVersion, kKeyRefMarker, 38)), 0, "Finance key", true},
        {base64(keyRefBytes(kKeyRefVersion, kKeyRefMarker ^ 1, 38)), kKeyRefInvalid, "", true},
        {base64(keyRefBytes(0x00010002, kKeyRefMarker, 38)), kKeyRefInvalid, "", true},
        {base64(keyRefBytes(kKeyRefVersion, kKeyRefMarker, 37)), kKeyRefInvalid, "", true},
        {base64(old22), 0, "Old key", true},
        {base64(old7), 0, "", false},
        {base64(std::vector<std::uint8_t>(23, 1)), kKeyRefInvalid, "", true},
        {"", kKeyRefNone, "", true},
        {"not*base64", kKeyRefInvalid, "", true},
        {"QUJD", kKeyRefInvalid, "", true}, // three bytes
    };
    for (const auto& c : cases) {
        ArchiveKeyRef ref;
        ASSERT_EQ(decodeArchiveKeyRef(c.comment, ref), c.result) << c.comment;
        if (c.result != 0)
            continue;
        EXPECT_EQ(ref.keySerial, 0x11223344u);
        EXPECT_EQ(ref.keyId, 0x5566);
        EXPECT_STREQ(ref.keyName, c.name);
        EXPECT_EQ(ref.nameKnown, c.nameKnown);
        EXPECT_FALSE(ref.isPassword());
    }
}

TEST(KeyRecords, APasswordReferenceVerifiesOnlyItsOwnPassword)
{
    std::uint8_t hash[20], other[20];
    for (int i = 0; i < 20; ++i) {
        hash[i] = static_cast<std::uint8_t>(i + 1);
        other[i] = static_cast<std::uint8_t>(i + 2);
    }
    const auto text = encodeArchiveKeyRef(7, 9, "ignored", hash, fakeTransform);
    ASSERT_TRUE(text);
    ArchiveKeyRef ref;
    ASSERT_EQ(decodeArchiveKeyRef(*text, ref), 0u);
    EXPECT_TRUE(ref.isPassword());
    EXPECT_NE(std::memcmp(ref.keyName, kPasswordCheckValue.data(), 16), 0) << "the check value is stored transformed";
    EXPECT_TRUE(passwordMatches(ref, hash, fakeTransform));
    EXPECT_FALSE(passwordMatches(ref, other, fakeTransform));

    std::uint8_t zero[20] = {};
    EXPECT_FALSE(encodeArchiveKeyRef(0, 0, "", zero, fakeTransform)) << "a failed transform writes nothing";
    const auto nameless = encodeArchiveKeyRef(0, 0, std::string_view(), hash, fakeTransform);
    ASSERT_TRUE(nameless) << "a password archive has no key name to give";
    ASSERT_EQ(decodeArchiveKeyRef(*nameless, ref), 0u);
    EXPECT_TRUE(passwordMatches(ref, hash, fakeTransform));
}

TEST(KeyRecords, FrozenConstantsGiveTheseBytes)
{
    // Archives travel between installations: the scrambled reference of a fixed key must never change.
    const auto text = encodeArchiveKeyRef(0x01020304, 0x0506, "Golden", nullptr, fakeTransform);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "P1uR+0Yt6iWDHwbyIOLaAoas5W/uUuiTBHpD2VD/dGilqv7GwbY=");
    ZpkMemberKeyInfo record{};
    record.recordSize = kRequestRecordSize;
    record.kind = kind::KeyRequest;
    std::memcpy(record.request.requesterName, "Alice", 5);
    record.request.requesterSerial = 0xA1B2C3D4;
    EXPECT_EQ(base64(makeTransferMemberRecord(record)),
              "SvFhJjQbas1uQV4JIbkI9BwM6LllcYIVYqCSLzdSPXM8+"
              "fHsPRbdb1Ri8oAJVs5eC0bkUp1EleeZRkdJmzE2KMAbAeaSrTAkq2S5TVRQlIY/XA==");
    std::array<std::uint8_t, 16> check = kPasswordCheckValue;
    std::array<std::uint8_t, 20> vector = kArchiveVector;
    EXPECT_EQ(base64({check.begin(), check.end()}), "WlBLLcMXjmQh8JtNdgrlOA==");
    EXPECT_EQ(base64({vector.begin(), vector.end()}), "njd5uX9KfBXznMBgXO3INBCCJ2s=");
}

TEST(KeyRecords, MemberRecordsRoundTripAndTheOtherSeedGivesAWrongKind)
{
    ZpkKeyContext key{};
    const auto a = makeFileMemberRecord(0x10203040, 0x0102, key);
    ZpkKeyContext key2{};
    const auto b = makeFileMemberRecord(0, 0, key2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), kFileRecordSize);
    const auto ra = readMemberRecord(*a);
    const auto rb = readMemberRecord(*b);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(+ra->kind, kind::TokenKeyFile);
    EXPECT_EQ(+ra->keySerial, 0x10203040u);
    EXPECT_EQ(+ra->keyId, 0x0102);
    EXPECT_EQ(std::memcmp(ra->iv, key.iv, 20), 0) << "the record's vector is the context's";
    EXPECT_EQ(+rb->kind, kind::PasswordFile);
    EXPECT_EQ(+rb->keySerial, 0u);
    EXPECT_NE(std::memcmp(ra->iv, rb->iv, 20), 0) << "each member gets its own vector";

    // Read with the key reference's seed, a member record is garbage.
    auto wrong = *a;
    zxp::scramble::ChainUnscramble(seed::kKeyRef, wrong.data(), static_cast<std::int32_t>(wrong.size()));
    std::uint32_t wrongKind = 0;
    std::memcpy(&wrongKind, wrong.data() + 4, 4);
    EXPECT_NE(wrongKind, kind::TokenKeyFile);

    ZpkMemberKeyInfo update{};
    update.kind = kind::KeyUpdate;
    update.update.targetSerial = 0x99;
    update.update.algorithm = 255;
    const auto u = makeTransferMemberRecord(update);
    ASSERT_EQ(u.size(), kUpdateRecordSize);
    const auto ru = readMemberRecord(u);
    ASSERT_TRUE(ru);
    EXPECT_EQ(+ru->flags, 1u);
    EXPECT_EQ(+ru->update.targetSerial, 0x99u);

    // The old 89-byte update reads; lengths that are no record, or disagree with their size field, do not.
    std::vector<std::uint8_t> old(89, 0);
    old[0] = 89;
    old[4] = 2;
    EXPECT_TRUE(readMemberRecord(scrambleMemberRecord(old, Direction::Scramble)));
    old[0] = 58;
    EXPECT_FALSE(readMemberRecord(scrambleMemberRecord(old, Direction::Scramble)));
    EXPECT_FALSE(readMemberRecord({}));
    EXPECT_FALSE(readMemberRecord(std::vector<std::uint8_t>(57, 0)));
}
