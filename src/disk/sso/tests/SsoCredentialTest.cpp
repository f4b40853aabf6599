// The answer record of the credential request as the logon side reads it: what it takes, and
// every way a record can break its layout, which must never yield a cut or misread password.
#include "disk/sso/SsoCredential.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Reinitialise.h"
#include "formats/disk/Bytes.h"

namespace zxp::sso {
namespace {

using namespace fde::ssorecord;

std::vector<std::uint8_t> record(std::u16string_view user, std::u16string_view domain, std::string_view password)
{
    std::vector<std::uint8_t> bytes(fde::kLargeRecordSize, 0);
    zxp::storeLe32(bytes.data(), fde::kLargeRecordSize);
    for (std::size_t i = 0; i < user.size(); ++i)
        zxp::storeLe16(bytes.data() + kUserName + 2 * i, user[i]);
    for (std::size_t i = 0; i < domain.size(); ++i)
        zxp::storeLe16(bytes.data() + kDomainName + 2 * i, domain[i]);
    std::memcpy(bytes.data() + kPassword, password.data(), password.size());
    zxp::storeLe32(bytes.data() + kPasswordLength, static_cast<std::uint32_t>(password.size()));
    return bytes;
}

TEST(SsoCredentialRecord, TakesNamesAndPassword)
{
    SsoCredential credential;
    const std::string longest(kPasswordBytes, 'p');
    for (const std::string& password : {std::string("pre-boot secret"), std::string("p\xC3\xA4ss"), longest}) {
        ASSERT_EQ(readCredentialRecord(record(u"j\u00f6rg", u"CORP", password), credential), TakeResult::Taken);
        EXPECT_EQ(credential.userName, "j\xC3\xB6rg");
        EXPECT_EQ(credential.domainName, "CORP");
        EXPECT_EQ(std::string(credential.passwordText()), password);
    }
    // A name that fills its field but for the terminator still fits.
    const std::u16string name(kNameBytes / 2 - 1, u'n');
    ASSERT_EQ(readCredentialRecord(record(name, u"", "x"), credential), TakeResult::Taken);
    EXPECT_EQ(credential.userName.size(), name.size());
    EXPECT_EQ(credential.domainName, "");
}

TEST(SsoCredentialRecord, RefusesBrokenLayouts)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty password", record(u"alice", u"CORP", "")});
    {
        auto bytes = record(u"alice", u"CORP", "secret");
        zxp::storeLe32(bytes.data() + kPasswordLength, kPasswordBytes + 1);
        cases.push_back({"password longer than its field", bytes});
    }
    cases.push_back({"NUL inside the password", record(u"alice", u"CORP", std::string("sec\0ret", 7))});
    cases.push_back({"empty user name", record(u"", u"CORP", "secret")});
    cases.push_back({"user name without terminator", record(std::u16string(kNameBytes / 2, u'n'), u"CORP", "secret")});
    cases.push_back({"domain without terminator", record(u"alice", std::u16string(kNameBytes / 2, u'd'), "secret")});
    cases.push_back({"unpaired surrogate", record(u"al\xD800ice", u"CORP", "secret")});
    cases.push_back({"record too short", std::vector<std::uint8_t>(fde::kRecordSize, 0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SsoCredential credential;
        EXPECT_EQ(readCredentialRecord(c.bytes, credential), TakeResult::Failed);
        EXPECT_TRUE(credential.userName.empty());
        EXPECT_TRUE(credential.password.empty());
    }
}

// The user name compares exactly; a fully qualified name splits at its last '@' as the enablement
// tool split it, and its domain compares without regard to case.
TEST(SsoCredentialRecord, OnlyTheSameUserNameMatches)
{
    SsoCredential credential;
    ASSERT_EQ(readCredentialRecord(record(u"alice", u"corp.example", "secret"), credential), TakeResult::Taken);
    for (const char* same : {"alice", "alice@corp.example", "alice@CORP.EXAMPLE"})
        EXPECT_TRUE(credentialIsFor(credential, same)) << same;
    for (const char* other : {"Alice", "ALICE", "alice ", " alice", "alic", "alice2", "corp.example\\alice",
                              "Alice@corp.example", "alice@corp", "alice@corp.example.", "alice@other.example",
                              "bob@corp.example", "alice@", "@corp.example", "alice@bob@corp.example", ""})
        EXPECT_FALSE(credentialIsFor(credential, other)) << other;
}

} // namespace
} // namespace zxp::sso
