#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "disk/sso/DomainMembership.h"
#include "platform/Environment.h"

namespace zxp::sso {
namespace {

namespace fs = std::filesystem;

// The domain clients' files under a folder standing for the root: which one names the domain.
TEST(DomainMembership, TheDomainComesFromSssdThenWinbind)
{
    const struct
    {
        const char* why;
        const char* sssd;  // nullptr: no file
        const char* samba; // nullptr: no file
        bool joined;
        std::u16string domain;
    } cases[] = {
        {"nothing configured", nullptr, nullptr, false, u""},
        {"an AD domain by its section", "[sssd]\ndomains = corp.example\n[domain/corp.example]\nid_provider = ad\n",
         nullptr, true, u"corp.example"},
        {"ad_domain wins over the section's name",
         "[domain/CORP]\n  id_provider = AD\n  ad_domain = corp.example.org\n", nullptr, true, u"corp.example.org"},
        {"an LDAP domain is no directory domain", "[domain/local]\nid_provider = ldap\n", nullptr, false, u""},
        {"winbind with ADS", nullptr, "[global]\n   security = ADS\n   realm = CORP.EXAMPLE\n", true, u"CORP.EXAMPLE"},
        {"winbind without ADS", nullptr, "[global]\nsecurity = user\nrealm = X\n", false, u""},
        {"SSSD first", "[domain/ipa.example]\nid_provider = ipa\n", "[global]\nsecurity = ads\nrealm = OTHER\n", true,
         u"ipa.example"},
    };
    const fs::path root = platform::placePath(platform::Place::UserState) / "root";
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root / "etc/sssd");
        fs::create_directories(root / "etc/samba");
        if (c.sssd != nullptr)
            std::ofstream(root / "etc/sssd/sssd.conf") << c.sssd;
        if (c.samba != nullptr)
            std::ofstream(root / "etc/samba/smb.conf") << c.samba;
        const DomainMembership m = readDomainMembership(root);
        EXPECT_EQ(m.joined, c.joined) << c.why;
        EXPECT_EQ(m.domain, c.domain) << c.why;
    }
}

TEST(DomainMembership, AFullyQualifiedNameNamesItsOwnDomain)
{
    const DomainMembership joined{true, u"CORP.EXAMPLE"};
    const DomainAccount qualified = domainAccountOf(u"alice@sub.corp.example", joined);
    EXPECT_EQ(qualified.user, u"alice");
    EXPECT_EQ(qualified.domain, u"sub.corp.example");
    const DomainAccount plain = domainAccountOf(u"alice", joined);
    EXPECT_EQ(plain.user, u"alice");
    EXPECT_EQ(plain.domain, u"CORP.EXAMPLE");
    EXPECT_EQ(domainAccountOf(u"alice@", joined).user, u"alice@") << "no domain after the '@'";
}

} // namespace
} // namespace zxp::sso
