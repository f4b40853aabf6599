#pragma once
// Who counts as an administrator of this machine, judged the same way by the driver host, the
// service and the front end: root, or a member of one of the administrators' groups. The group list
// is the machine's (the machine hive's Software\Zentrox\Client\Administrators "Groups", a multi-string
// or a comma-separated string); without one, the groups the distributions give administrators: sudo,
// wheel and admin, any of them.
//
// Membership is the account's, not the process's: the primary group the caller runs with (a socket
// peer's credentials give only that one) and every group the account database lists for the account.
// So a socket peer and the process itself are judged alike, and a group given to a user counts from
// the moment it is given, without a new login.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::platform {

// The account database, behind a seam so the rule can be tested without changing the machine's.
class AccountDatabase
{
public:
    virtual ~AccountDatabase() = default;
    virtual std::optional<gid_t> groupId(const std::string& name) const = 0;
    // Every group of the account with this uid, its own primary group included; empty without one.
    virtual std::vector<gid_t> groupsOf(uid_t uid) const = 0;
};

// The machine's account database (passwd, group, and whatever the name service adds).
const AccountDatabase& systemAccounts();

// Whether the caller running as uid with primary group gid belongs to group.
bool accountInGroup(uid_t uid, gid_t gid, gid_t group, const AccountDatabase& accounts = systemAccounts());

inline constexpr std::u16string_view kAdministratorsKey = u"Software\\Zentrox\\Client\\Administrators";
inline constexpr std::u16string_view kAdministratorGroupsValue = u"Groups";

class AdministratorPolicy
{
public:
    static std::vector<std::string> defaultGroupNames() { return {"sudo", "wheel", "admin"}; }

    // The machine's list from the machine hive (the default list when it has none), resolved now.
    static AdministratorPolicy machine(const AccountDatabase& accounts = systemAccounts());
    // Groups by name, resolved now; a name the machine does not know is left out.
    static AdministratorPolicy forGroupNames(const std::vector<std::string>& names,
                                             const AccountDatabase& accounts = systemAccounts());
    explicit AdministratorPolicy(std::vector<gid_t> groups = {}) : m_groups(std::move(groups)) {}

    // Root, or a member of a listed group.
    bool admits(uid_t uid, gid_t gid, const AccountDatabase& accounts = systemAccounts()) const
    {
        return uid == 0 || inAdministratorsGroup(uid, gid, accounts);
    }
    // The group half alone, for a caller that already knows root by its own means (the driver host
    // decides who is privileged, root included, and tests move that).
    bool inAdministratorsGroup(uid_t uid, gid_t gid, const AccountDatabase& accounts = systemAccounts()) const;
    const std::vector<gid_t>& groups() const { return m_groups; }

private:
    std::vector<gid_t> m_groups;
};

// The names in the machine hive; nullopt when none are set.
std::optional<std::vector<std::string>> machineAdministratorGroupNames();

} // namespace zxp::platform
