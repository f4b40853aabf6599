/*
 * Resolves administrator group names to group ids and checks an account against them. The names
 * come from the machine hive, or from the default list when it holds none; each is looked up
 * through an AccountDatabase, and the ids found make up an AdministratorPolicy. A check compares
 * the caller's primary group first and then asks the database for the account's other groups. The
 * ids are fixed when the policy is built, while memberships are read at each check that gets that
 * far.
 */
#include "platform/account/Administrators.h"

#include <algorithm>

#include <grp.h>
#include <pwd.h>

#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::platform {
namespace {

constexpr std::size_t kEntryBuffer = 16384;

class SystemAccounts final : public AccountDatabase
{
public:
    // A failed lookup and an unknown name both come back as nullopt, so callers cannot tell them
    // apart.
    std::optional<gid_t> groupId(const std::string& name) const override
    {
        group entry{};
        group* found = nullptr;
        std::vector<char> buffer(kEntryBuffer);
        if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return std::nullopt;
        return found->gr_gid;
    }

    std::vector<gid_t> groupsOf(uid_t uid) const override
    {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(kEntryBuffer);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return {};
        // getgrouplist says how many there are when the first guess is short; a second try with
        // that many can still come up short if the database grew in between, so try a few times.
        int count = 64;
        std::vector<gid_t> groups;
        for (int attempt = 0; attempt < 4; ++attempt) {
            groups.resize(static_cast<std::size_t>(std::max(count, 1)));
            // getgrouplist overwrites n with the number it needs. An account in 200 groups fails
            // at 64, sets n to 200, and count becomes max(200, 128) = 200 for the second try.
            int n = static_cast<int>(groups.size());
            if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
                groups.resize(static_cast<std::size_t>(n));
                return groups;
            }
            count = std::max(n, count * 2);
        }
        // With all tries used up, the primary group from the passwd entry is still certain.
        return {found->pw_gid};
    }
};

// Cuts at commas and trims blanks and tabs, so " wheel ,nosuch,wheel" gives wheel, nosuch, wheel.
// Empty pieces are dropped, and duplicates stay for forGroupNames to remove.
std::vector<std::string> splitNames(std::u16string_view text)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(u',', start), text.size());
        std::string name = toUtf8Lossy(text.substr(start, comma - start));
        const auto notSpace = [](char c) { return c != ' ' && c != '\t'; };
        name.erase(name.begin(), std::find_if(name.begin(), name.end(), notSpace));
        name.erase(std::find_if(name.rbegin(), name.rend(), notSpace).base(), name.end());
        if (!name.empty())
            names.push_back(std::move(name));
        // After the last piece comma equals the text's size, so start passes it and ends the loop;
        // an empty text still gets one pass and yields no names.
        start = comma + 1;
    }
    return names;
}

} // namespace

const AccountDatabase& systemAccounts()
{
    static const SystemAccounts instance;
    return instance;
}

bool accountInGroup(uid_t uid, gid_t gid, gid_t group, const AccountDatabase& accounts)
{
    if (gid == group)
        return true;
    const std::vector<gid_t> groups = accounts.groupsOf(uid);
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::optional<std::vector<std::string>> machineAdministratorGroupNames()
{
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kAdministratorsKey) != win::ERROR_SUCCESS)
        return std::nullopt;
    std::vector<std::string> names;
    // The multi-string is tried first, and its items may hold commas themselves. A value that is
    // present but blank returns an empty list, not nullopt, which keeps the defaults out.
    if (auto list = key.readMultiString(kAdministratorGroupsValue)) {
        for (const std::u16string& item : *list)
            for (std::string& name : splitNames(item))
                names.push_back(std::move(name));
    } else if (auto text = key.readString(kAdministratorGroupsValue)) {
        names = splitNames(*text);
    } else {
        return std::nullopt;
    }
    return names;
}

AdministratorPolicy AdministratorPolicy::machine(const AccountDatabase& accounts)
{
    return forGroupNames(machineAdministratorGroupNames().value_or(defaultGroupNames()), accounts);
}

AdministratorPolicy AdministratorPolicy::forGroupNames(const std::vector<std::string>& names,
                                                       const AccountDatabase& accounts)
{
    std::vector<gid_t> groups;
    // Duplicates are judged by id, so two names for one group count once, and the order of first
    // appearance is kept.
    for (const std::string& name : names)
        if (auto id = accounts.groupId(name); id && std::find(groups.begin(), groups.end(), *id) == groups.end())
            groups.push_back(*id);
    return AdministratorPolicy(std::move(groups));
}

bool AdministratorPolicy::inAdministratorsGroup(uid_t uid, gid_t gid, const AccountDatabase& accounts) const
{
    if (m_groups.empty())
        return false;
    // The caller's own gid is compared before the database is asked, so it counts even for a uid
    // that has no account.
    if (std::find(m_groups.begin(), m_groups.end(), gid) != m_groups.end())
        return true;
    const std::vector<gid_t> groups = accounts.groupsOf(uid);
    return std::any_of(groups.begin(), groups.end(),
                       [this](gid_t g) { return std::find(m_groups.begin(), m_groups.end(), g) != m_groups.end(); });
}

} // namespace zxp::platform
