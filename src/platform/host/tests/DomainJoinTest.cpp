// Domain membership from configuration files laid out under a root of the test's own.
#include "platform/host/DomainJoin.h"

#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zxp::platform::host {
namespace {

namespace fs = std::filesystem;

// Checks the yes-or-no answer alone. The rows cover keys and values in mixed case, stray blanks, a
// provider that does not count, and settings that are commented out with '#' or ';'.
TEST(DomainJoin, FromSssdOrWinbindConfiguration)
{
    const struct
    {
        const char* sssd; // nullptr: no file
        const char* smb;
        bool joined;
    } cases[] = {
        {nullptr, nullptr, false},
        {"[domain/corp.example]\nid_provider = ad\n", nullptr, true},
        {"[domain/corp.example]\n  ID_Provider=IPA  \n", nullptr, true},
        {"[domain/local]\nid_provider = ldap\n", nullptr, false},
        {"[domain/corp.example]\n# id_provider = ad\n", nullptr, false},
        {nullptr, "[global]\n   security = ADS\n", true},
        {nullptr, "[global]\nsecurity = user\n; security = ads\n", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each row a root of its own, so a file written for one row cannot be
        // read by the next.
        const fs::path root = placePath(Place::MachineState) / ("root" + std::to_string(n++));
        // The folders are made even for rows without files, because ofstream does not create
        // missing parents.
        fs::create_directories(root / "etc/sssd");
        fs::create_directories(root / "etc/samba");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the query reads it.
        if (c.sssd != nullptr)
            std::ofstream(root / "etc/sssd/sssd.conf") << c.sssd;
        if (c.smb != nullptr)
            std::ofstream(root / "etc/samba/smb.conf") << c.smb;
        EXPECT_EQ(isDomainJoined(root), c.joined) << (c.sssd ? c.sssd : "") << (c.smb ? c.smb : "");
    }
}

// The domain clients' files under a folder standing for the root: which one names the domain.
TEST(DomainJoin, TheDomainComesFromSssdThenWinbind)
{
    // Each row pairs the files' text with the expected name. A joined row may expect an empty
    // name: ADS without a realm is still a membership. In the row with both files, winbind's OTHER
    // must lose to SSSD's ipa.example.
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
        {"winbind with ADS, no realm", nullptr, "[global]\nsecurity = ads\n", true, u""},
        {"winbind without ADS", nullptr, "[global]\nsecurity = user\nrealm = X\n", false, u""},
        {"SSSD first", "[domain/ipa.example]\nid_provider = ipa\n", "[global]\nsecurity = ads\nrealm = OTHER\n", true,
         u"ipa.example"},
    };
    const fs::path root = placePath(Place::UserState) / "root";
    for (const auto& c : cases) {
        // All rows share one root, so it is emptied first; otherwise an sssd.conf left by an
        // earlier row would win over the smb.conf under test. A root that does not exist yet is no
        // error for remove_all.
        fs::remove_all(root);
        fs::create_directories(root / "etc/sssd");
        fs::create_directories(root / "etc/samba");
        if (c.sssd != nullptr)
            std::ofstream(root / "etc/sssd/sssd.conf") << c.sssd;
        if (c.samba != nullptr)
            std::ofstream(root / "etc/samba/smb.conf") << c.samba;
        const DomainMembership m = domainMembership(root);
        // The flag and the name are checked separately, since an empty name alone cannot tell an
        // unjoined machine from a joined one without a realm.
        EXPECT_EQ(m.joined, c.joined) << c.why;
        EXPECT_EQ(m.domain, c.domain) << c.why;
    }
}

} // namespace
} // namespace zxp::platform::host
