/*
 * Checks the recovery text, which is base64 around a JSON document whose password only the
 * server's private key can open, and the step that stores that text and optionally copies it to
 * the ESP. The first test builds the text directly and opens it again with the matching key; the
 * second replaces the store and copy calls to see which failures stop what. Both need a server key
 * installed before a text can be built.
 */
#include "enterprise/client/core/RecoveryData.h"

#include "enterprise/testing/EsPayloads.h"
#include "enterprise/testing/EsServerKey.h"

#include <gtest/gtest.h>

#include <json/json.h>

namespace zxp::enterprise {
namespace {

// Hands out the raw JSON as well when asked, because a parsed Json::Value sorts its members and
// cannot show that CRC is written first.
Json::Value decode(const std::string& text, std::string* json = nullptr)
{
    const std::vector<std::uint8_t> bytes = zxp::testing::EsUnbase64(text);
    const std::string doc(bytes.begin(), bytes.end());
    if (json != nullptr)
        *json = doc;
    Json::Value root;
    Json::Reader().parse(doc, root);
    return root;
}

TEST(RecoveryData, TheServerOpensThePasswordFromTheFile)
{
    std::string text;
    // A certificate that is already installed would hide the refusal expected next.
    zxp::testing::EsServerKey::remove();
    EXPECT_EQ(BuildRecoveryDataText("ws", "abc", 0, text), 0xC00B0008u) << "no certificate, no file";

    zxp::testing::EsServerKey key;
    ASSERT_TRUE(key.install());
    // 2026-12-15 01:02:03 UTC
    ASSERT_EQ(BuildRecoveryDataText("3F2504E0-4F89-41D3-9A0C-0305E82C3301", "abc", 1797296523, text), 0u);
    std::string json;
    const Json::Value root = decode(text, &json);
    EXPECT_TRUE(json.starts_with("{\"CRC\": 3403398717,")) << json;
    EXPECT_TRUE(json.ends_with("}\n")) << json;
    EXPECT_EQ(root["TimeDate"].asString(), "01:02:03 15/12/2026 UTC");
    EXPECT_EQ(root["WorkstationID"].asString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    const std::vector<std::uint8_t> opened = key.decrypt(zxp::testing::EsUnbase64(root["Key"].asString()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "abc");

    // The limit from both sides: 117 bytes still fit, and 118 are refused with a status different
    // from the one for a missing certificate.
    EXPECT_EQ(BuildRecoveryDataText("ws", std::string(117, 'p'), 0, text), 0u);
    EXPECT_EQ(BuildRecoveryDataText("ws", std::string(118, 'p'), 0, text), 0xC00B000Cu);
}

TEST(RecoveryData, AFileStoredOnlyInPartIsNeitherWrittenNorCopied)
{
    zxp::testing::EsServerKey key;
    ASSERT_TRUE(key.install());
    int copies = 0;
    std::string stored;
    RecoveryFileCalls calls;
    calls.copyToEsp = [&copies] { return ++copies, 0u; };
    // The text is captured before the failure is returned, and that status alone must keep
    // copyToEsp from being called.
    calls.store = [&stored](const std::string& text) { return stored = text, 0xC00B0001u; };
    EXPECT_FALSE(WriteRecoveryDataFile(u"ws", "secret", true, calls));
    EXPECT_EQ(copies, 0);

    calls.store = [&stored](const std::string& text) { return stored = text, 0u; };
    EXPECT_TRUE(WriteRecoveryDataFile(u"ws", "secret", false, calls));
    EXPECT_EQ(copies, 0);
    EXPECT_TRUE(WriteRecoveryDataFile(u"ws", "secret", true, calls));
    EXPECT_EQ(copies, 1);
    // The copy's status counts as well: a file that was stored but not copied still makes the call
    // return false.
    calls.copyToEsp = [] { return 0xC0010001u; };
    EXPECT_FALSE(WriteRecoveryDataFile(u"ws", "secret", true, calls));
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    EXPECT_EQ(decode(stored)["WorkstationID"].asString(), "ws");
}

} // namespace
} // namespace zxp::enterprise
