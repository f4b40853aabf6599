// The full-disk commands' records as the server sends and reads them: golden layouts, and every
// length, terminator and digest size checked before a byte is used.
#include "base/ByteOrder.h"
#include "enterprise/client/core/FdeCommandRecords.h"
#include "file-api/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zxp::enterprise {
namespace {

SecureBuffer filled(std::uint8_t byte, std::size_t n = 32)
{
    SecureBuffer b(n);
    std::memset(b.data(), byte, n);
    return b;
}

FdeUserCommandParameters sample()
{
    FdeUserCommandParameters p;
    p.flagsEx = 0x80;
    p.userType = 4;
    p.adminName = "admin";
    p.adminDigest = filled(0xA1);
    p.userName = "twentycharactername1";
    p.userDigest = filled(0xB2);
    p.newUserName = "newname";
    p.newDigest = filled(0xC3);
    p.userRetries = 7;
    p.userRights = 0x11223344;
    p.recoveryDigest = filled(0xD4);
    p.recoveryUses = 3;
    p.testModeValue = 0x55667788;
    p.interaction = 2;
    p.passphraseConfig = 0x0A0B0C0D;
    p.passphraseStrength = 0x01020304;
    p.targetSerial = 0xCAFEF00D;
    return p;
}

TEST(FdeUserParameters, GoldenLayoutAndRoundTrip)
{
    const std::vector<std::uint8_t> bytes = WriteFdeUserCommandParameters(sample());
    ASSERT_EQ(bytes.size(), 248u);
    EXPECT_EQ(loadLe32(bytes.data()), 0x80u);
    EXPECT_EQ(loadLe32(bytes.data() + 24), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 28)), "admin");
    EXPECT_EQ(bytes[49], 0xA1);
    EXPECT_EQ(bytes[80], 0xA1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 81), 20), "twentycharactername1");
    EXPECT_EQ(bytes[101], 0); // the terminator of a full name
    EXPECT_EQ(bytes[102], 0xB2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 134)), "newname");
    EXPECT_EQ(bytes[155], 0xC3);
    EXPECT_EQ(bytes[187], 7);
    EXPECT_EQ(loadLe32(bytes.data() + 188), 0x11223344u);
    EXPECT_EQ(bytes[192], 0xD4);
    EXPECT_EQ(bytes[224], 3);
    EXPECT_EQ(loadLe32(bytes.data() + 225), 0x55667788u);
    EXPECT_EQ(bytes[234], 2);
    EXPECT_EQ(loadLe32(bytes.data() + 235), 0x0A0B0C0Du);
    EXPECT_EQ(loadLe32(bytes.data() + 239), 0x01020304u);
    EXPECT_EQ(loadLe32(bytes.data() + 244), 0xCAFEF00Du);

    FdeUserCommandParameters read;
    ASSERT_EQ(ReadFdeUserCommandParameters(bytes, read), 0u);
    EXPECT_TRUE(read.targeted());
    EXPECT_EQ(read.userName, "twentycharactername1");
    EXPECT_EQ(read.newUserName, "newname");
    EXPECT_EQ(read.userDigest[31], 0xB2);
    EXPECT_EQ(read.recoveryUses, 3);
    EXPECT_EQ(read.targetSerial, 0xCAFEF00Du);
}

TEST(FdeUserParameters, RefusesShortAreasAndUnterminatedOrForeignNames)
{
    std::vector<std::uint8_t> bytes = WriteFdeUserCommandParameters(sample());
    FdeUserCommandParameters read;
    EXPECT_EQ(ReadFdeUserCommandParameters(std::span(bytes).first(247), read), kFdeBadParameters);
    EXPECT_EQ(ReadFdeUserCommandParameters({}, read), kFdeBadParameters);

    struct Case
    {
        std::size_t at;
        const char* what;
    } cases[] = {{28, "admin"}, {81, "user"}, {134, "new name"}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = bytes;
        std::memset(bad.data() + c.at, 'x', 21); // 21 bytes, no terminator inside the field
        EXPECT_EQ(ReadFdeUserCommandParameters(bad, read), kFdeBadParameters) << c.what;
        bad = bytes;
        bad[c.at] = 0x07; // a control character
        EXPECT_EQ(ReadFdeUserCommandParameters(bad, read), kFdeBadParameters) << c.what;
        bad = bytes;
        bad[c.at] = 0xC3; // not ASCII
        EXPECT_EQ(ReadFdeUserCommandParameters(bad, read), kFdeBadParameters) << c.what;
    }
}

TEST(FdeStatusReply, GoldenLayout)
{
    const std::vector<std::uint8_t> r =
        MakeFdeStatusReply(0x01D2030405060708ULL, FdeProgress{0x1'0000'0005ULL, 0x2'0000'0000ULL, 1, 9});
    ASSERT_EQ(r.size(), 4096u);
    EXPECT_EQ(loadLe32(r.data() + 16), 0u);
    EXPECT_EQ(loadLe64(r.data() + 20), 0x01D2030405060708ULL);
    EXPECT_EQ(loadLe32(r.data() + 28), 40u);
    EXPECT_EQ(loadLe32(r.data() + 32), 1u);
    EXPECT_EQ(loadLe64(r.data() + 40), 0x1'0000'0005ULL);
    EXPECT_EQ(loadLe64(r.data() + 48), 0x2'0000'0000ULL);
    EXPECT_EQ(r[56], 9);
    EXPECT_EQ(loadLe32(r.data() + 60), 0u);
    EXPECT_EQ(loadLe32(r.data() + 64), 5u);
    for (std::size_t i = 68; i < r.size(); ++i)
        ASSERT_EQ(r[i], 0) << i;
    // State 0: the low word of the units is not repeated.
    EXPECT_EQ(loadLe32(MakeFdeStatusReply(0, FdeProgress{5, 10, 0, 0}).data() + 64), 0u);
}

std::vector<std::uint8_t> area(const std::string& text, bool terminated = true)
{
    std::vector<std::uint8_t> a(text.begin(), text.end());
    if (terminated)
        a.push_back(0);
    return a;
}

TEST(FdeJsonParameters, TextMustEndInsideTheAreaAndParse)
{
    Json::Value v;
    EXPECT_EQ(ParseFdeJsonParameters(area(R"({"Flags":1})"), v), 0u);
    EXPECT_EQ(FdeUint(FdeGet(v, "Flags")), 1u);
    EXPECT_EQ(ParseFdeJsonParameters(area(R"({"Flags":1})", false), v), kFdeBadParameters);
    EXPECT_EQ(ParseFdeJsonParameters({}, v), kFdeBadParameters);
    EXPECT_EQ(ParseFdeJsonParameters(area(R"({"Flags":)"), v), kFdeBadJson);
    // Comments are collected, not refused; what follows the terminator is never read.
    std::vector<std::uint8_t> a = area("/* start */ {\"Flags\":2}");
    a.push_back('{');
    EXPECT_EQ(ParseFdeJsonParameters(a, v), 0u);
    EXPECT_EQ(FdeUint(FdeGet(v, "Flags")), 2u);
    // Nesting deep enough to exhaust a recursive reader is refused.
    EXPECT_EQ(ParseFdeJsonParameters(area(std::string(100000, '[')), v), kFdeBadJson);
    EXPECT_EQ(ParseFdeReport("not json", v), kFdeBadReport);
}

TEST(FdeJsonParameters, MembersOfTheWrongKindReadAsAbsent)
{
    Json::Value v;
    ASSERT_EQ(ParseFdeJsonParameters(area(R"({"Disk":"text","Users":{"a":1},"N":-1,"B":true,"D":7.9,"S":"5"})"), v),
              0u);
    EXPECT_TRUE(FdeGet(v, {"Disk", "DiskNumber"}).isNull());
    EXPECT_TRUE(FdeFirst(FdeGet(v, "Users")).isNull());
    EXPECT_EQ(FdeUint(FdeGet(v, "N")), 0xFFFFFFFFu);
    EXPECT_EQ(FdeUint(FdeGet(v, "B")), 1u);
    EXPECT_EQ(FdeUint(FdeGet(v, "D")), 7u);
    EXPECT_EQ(FdeUint(FdeGet(v, "S")), 0u);
    EXPECT_EQ(FdeUint(FdeGet(v, "Missing")), 0u);
}

TEST(FdeJsonParameters, DigestsOfTwentyOrThirtyTwoBytesOnly)
{
    struct Case
    {
        std::size_t length;
        std::uint32_t expected;
    } cases[] = {{19, kFdeBadDigestOrDisk}, {20, 0}, {21, kFdeBadDigestOrDisk}, {32, 0}, {33, kFdeBadDigestOrDisk}};
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> raw(c.length, 0x5A);
        std::string text(maf::base64EncodedLength(raw.size()), '\0');
        maf::base64EncodeTo(raw, text.data());
        SecureBuffer digest;
        EXPECT_EQ(DecodeFdeDigest(Json::Value(text), digest, u"User"), c.expected) << c.length;
        if (c.expected == 0) {
            EXPECT_EQ(digest.size(), c.length);
        }
    }
    SecureBuffer digest;
    EXPECT_EQ(DecodeFdeDigest(Json::Value(""), digest, u"User"), kFdeBadDigestOrDisk);
    EXPECT_EQ(DecodeFdeDigest(Json::Value("not*base64"), digest, u"User"), kFdeBadDigestOrDisk);
    EXPECT_EQ(DecodeFdeDigest(Json::Value(5), digest, u"User"), kFdeBadDigestOrDisk);
}

TEST(FdeJsonParameters, PartitionMaskAndScheme)
{
    struct Case
    {
        const char* partitions;
        std::uint32_t mask;
        std::uint32_t mbrScheme;
        std::uint32_t gptScheme;
    } cases[] = {
        {"[]", 0xFFFFFFFF, 0, 7},
        {"{}", 0xFFFFFFFF, 0, 7},
        {"5", 0xFFFFFFFF, 0, 7},
        {R"([{"PartitionBit":0}])", 0xFFFFFFFF, 0, 7},
        {R"([{"PartitionBit":1},{"PartitionBit":4}])", 5, 1, 6},
        {R"({"a":{"PartitionBit":2},"b":{"PartitionBit":8}})", 10, 1, 6},
    };
    for (const Case& c : cases) {
        Json::Value params;
        ASSERT_EQ(ParseFdeJsonParameters(area(std::string(R"({"Disk":{"Partitions":)") + c.partitions + "}}"), params),
                  0u);
        const std::uint32_t mask = FdePartitionMask(params);
        EXPECT_EQ(mask, c.mask) << c.partitions;
        Json::Value report;
        ASSERT_EQ(ParseFdeReport(R"({"SystemInformation":{"DiskInformation":{"Disk":[)"
                                 R"({"DiskNumber":0,"PartitionScheme":0},{"DiskNumber":1,"PartitionScheme":1},)"
                                 R"({"DiskNumber":2,"PartitionScheme":-1}]}}})",
                                 report),
                  0u);
        std::uint32_t scheme = 99;
        ASSERT_EQ(FdeSchemeFromReport(report, 0, mask, scheme), 0u);
        EXPECT_EQ(scheme, c.mbrScheme) << c.partitions;
        ASSERT_EQ(FdeSchemeFromReport(report, 1, mask, scheme), 0u);
        EXPECT_EQ(scheme, c.gptScheme) << c.partitions;
        EXPECT_EQ(FdeSchemeFromReport(report, 2, mask, scheme), kFdeBadDigestOrDisk);
        EXPECT_EQ(FdeSchemeFromReport(report, 3, mask, scheme), kFdeBadDigestOrDisk);
        EXPECT_EQ(FdeSchemeFromReport(Json::Value(), 0, mask, scheme), kFdeBadDigestOrDisk);
    }
}

TEST(FdeJsonParameters, DiskInfoHashComparedAsIntegers)
{
    Json::Value params, report;
    ASSERT_EQ(ParseFdeJsonParameters(area(R"({"Disk":{"DiskInfoHash":4294967295}})"), params), 0u);
    ASSERT_EQ(ParseFdeReport(R"({"SystemInformation":{"DiskInformation":{"DiskInfoHash":-1}}})", report), 0u);
    EXPECT_EQ(CompareFdeDiskInfoHash(params, report, false), 0u);
    ASSERT_EQ(ParseFdeReport(R"({"SystemInformation":{"DiskInformation":{"DiskInfoHash":12}}})", report), 0u);
    EXPECT_EQ(CompareFdeDiskInfoHash(params, report, false), kFdeDiskLayoutChanged);
}

} // namespace
} // namespace zxp::enterprise
