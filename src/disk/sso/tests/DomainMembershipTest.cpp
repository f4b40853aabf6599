/*
 * Checks how domainAccountOf splits a login name into user and domain, from the name and a given
 * membership alone, without reading the machine's configuration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "disk/sso/DomainMembership.h"
#include "platform/Environment.h"

namespace zxp::sso {
namespace {

namespace fs = std::filesystem;

TEST(DomainMembership, AFullyQualifiedNameNamesItsOwnDomain)
{
    const DomainMembership joined{true, u"CORP.EXAMPLE"};
    // The part after the '@' wins over the joined domain and keeps its case.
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
