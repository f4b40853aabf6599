/*
 * Checks the administrator rule against a fixed set of made-up accounts, then the list's path from
 * the machine hive to group ids, and last the real account database through the running process.
 * The fake database keeps the first tests independent of the machine's users. The hive test needs
 * to start without a configured list, since its first expectation is the default one.
 */
#include "platform/account/Administrators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <unistd.h>

#include "platform/registry/RegistryKey.h"

namespace zxp::platform {
namespace {

constexpr gid_t kSudo = 27, kWheel = 10, kAdmin = 4, kStaff = 50, kUsers = 100;
constexpr uid_t kAlice = 1000, kBob = 1001, kCarol = 1002, kNobody = 65534, kGhost = 4242;

// alice: sudo as a supplementary group; bob: wheel as his primary group; carol: only users;
// nobody: no groups at all; ghost: no account (a process of a deleted user).
class FakeAccounts final : public AccountDatabase
{
public:
    std::optional<gid_t> groupId(const std::string& name) const override
    {
        // The group with id kAdmin is named "adm", so the default name "admin" finds nothing here
        // and the default list resolves to sudo and wheel alone.
        static const std::map<std::string, gid_t> groups = {
            {"sudo", kSudo}, {"wheel", kWheel}, {"adm", kAdmin}, {"staff", kStaff}, {"users", kUsers}};
        const auto it = groups.find(name);
        return it == groups.end() ? std::nullopt : std::optional<gid_t>(it->second);
    }
    std::vector<gid_t> groupsOf(uid_t uid) const override
    {
        switch (uid) {
        case kAlice:
            return {kUsers, kSudo};
        case kBob:
            return {kWheel};
        case kCarol:
            return {kUsers};
        case kNobody:
            return {};
        default:
            return {};
        }
    }
};

TEST(AdministratorPolicy, OneRuleForEveryCaller)
{
    const FakeAccounts accounts;
    struct Case
    {
        const char* what;
        std::vector<std::string> groups;
        uid_t uid;
        gid_t gid;
        bool admitted;
    };
    // The uid and gid are those the caller runs with and may differ from the account's groups: bob
    // running with kUsers is admitted through wheel from the database, while the ghost has no
    // account and can only pass by its gid.
    const Case cases[] = {
        {"root, whatever its groups", {}, 0, kUsers, true},
        {"root with no administrators' group on the machine", {"none"}, 0, 0, true},
        {"a supplementary group from the account database", {"sudo", "wheel", "admin"}, kAlice, kUsers, true},
        {"the account's own primary group", {"sudo", "wheel", "admin"}, kBob, kWheel, true},
        {"the primary group the caller runs with, no account", {"sudo", "wheel", "admin"}, kGhost, kSudo, true},
        {"any listed group counts, not only the first the machine has", {"sudo", "wheel"}, kBob, kUsers, true},
        {"a member of no listed group", {"sudo", "wheel", "admin"}, kCarol, kUsers, false},
        {"an account without groups", {"sudo", "wheel", "admin"}, kNobody, kNobody, false},
        {"no account and an unlisted group", {"sudo", "wheel", "admin"}, kGhost, kUsers, false},
        {"a configured list replaces the default", {"staff"}, kAlice, kUsers, false},
        {"a configured list naming a group of the caller", {"users"}, kCarol, kStaff, true},
        {"an empty list leaves root alone", {}, kAlice, kSudo, false},
        {"names the machine lacks are left out", {"admin"}, kGhost, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AdministratorPolicy policy = AdministratorPolicy::forGroupNames(c.groups, accounts);
        EXPECT_EQ(policy.admits(c.uid, c.gid, accounts), c.admitted);
        // For callers other than root the full rule and the group half must agree; root is left
        // out because admits answers for uid 0 before looking at groups.
        if (c.uid != 0) {
            EXPECT_EQ(policy.inAdministratorsGroup(c.uid, c.gid, accounts), c.admitted);
        }
    }
}

// Uid 0 is refused with an unlisted gid and accepted with a listed one, so a caller of the group
// half has to decide about root itself.
TEST(AdministratorPolicy, TheGroupHalfDoesNotKnowRoot)
{
    const FakeAccounts accounts;
    const AdministratorPolicy policy = AdministratorPolicy::forGroupNames({"sudo"}, accounts);
    EXPECT_FALSE(policy.inAdministratorsGroup(0, kUsers, accounts));
    EXPECT_TRUE(policy.inAdministratorsGroup(0, kSudo, accounts));
}

TEST(AdministratorPolicy, TheMachineHiveSetsTheList)
{
    const FakeAccounts accounts;
    EXPECT_EQ(AdministratorPolicy::machine(accounts).groups(), (std::vector<gid_t>{kSudo, kWheel}))
        << "without a list: the distributions' administrators' groups the machine has";

    RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kAdministratorsKey), win::ERROR_SUCCESS);
    // The second item holds two names with a blank after the comma, so this covers splitting
    // inside a multi-string as well as the order of the resulting ids.
    ASSERT_EQ(key.writeMultiString(kAdministratorGroupsValue, {u"staff", u"adm, users"}), win::ERROR_SUCCESS);
    EXPECT_EQ(AdministratorPolicy::machine(accounts).groups(), (std::vector<gid_t>{kStaff, kAdmin, kUsers}));

    // The same value now holds a plain string. The blanks are trimmed, nosuch is left out, and the
    // second wheel is dropped as a duplicate id.
    ASSERT_EQ(key.writeString(kAdministratorGroupsValue, u" wheel ,nosuch,wheel"), win::ERROR_SUCCESS);
    EXPECT_EQ(AdministratorPolicy::machine(accounts).groups(), (std::vector<gid_t>{kWheel}));

    // A value that is set but empty must not bring the defaults back: alice, running with the sudo
    // group, is refused.
    ASSERT_EQ(key.writeString(kAdministratorGroupsValue, u""), win::ERROR_SUCCESS);
    EXPECT_TRUE(AdministratorPolicy::machine(accounts).groups().empty()) << "an empty list: root only";
    EXPECT_FALSE(AdministratorPolicy::machine(accounts).admits(kAlice, kSudo, accounts));
}

TEST(AdministratorPolicy, TheSystemDatabaseKnowsThisProcessAccount)
{
    const AccountDatabase& accounts = systemAccounts();
    EXPECT_TRUE(accountInGroup(::getuid(), ::getgid(), ::getgid()));
    // When the tests run as root, uid 1 stands in, so that the answer comes from the listed group
    // and not from the root rule.
    EXPECT_TRUE(AdministratorPolicy({::getgid()}).admits(::getuid() == 0 ? 1 : ::getuid(), ::getgid()));
    EXPECT_EQ(accounts.groupId("no-such-group-here"), std::nullopt);
    // The cast gives 4294967294, a uid expected to have no account, so the list must be empty.
    EXPECT_TRUE(accounts.groupsOf(static_cast<uid_t>(-2)).empty());
    // Root's own primary group 0 has to be in the list, which shows that groupsOf includes the
    // primary group.
    const std::vector<gid_t> rootGroups = accounts.groupsOf(0);
    EXPECT_NE(std::find(rootGroups.begin(), rootGroups.end(), gid_t{0}), rootGroups.end());
}

} // namespace
} // namespace zxp::platform
