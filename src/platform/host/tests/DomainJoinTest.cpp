// Domain membership from configuration files laid out under a root of the test's own.
#include "platform/host/DomainJoin.h"

#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zxp::platform::host {
namespace {

namespace fs = std::filesystem;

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
        const fs::path root = placePath(Place::MachineState) / ("root" + std::to_string(n++));
        fs::create_directories(root / "etc/sssd");
        fs::create_directories(root / "etc/samba");
        if (c.sssd != nullptr)
            std::ofstream(root / "etc/sssd/sssd.conf") << c.sssd;
        if (c.smb != nullptr)
            std::ofstream(root / "etc/samba/smb.conf") << c.smb;
        EXPECT_EQ(isDomainJoined(root), c.joined) << (c.sssd ? c.sssd : "") << (c.smb ? c.smb : "");
    }
}

} // namespace
} // namespace zxp::platform::host
