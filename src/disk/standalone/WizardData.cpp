#include "disk/standalone/WizardData.h"

#include <algorithm>

namespace zxp::sde {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

void WizardData::wipe()
{
    adminPassword = SecureBuffer{};
    for (WizardUser& user : users)
        user.password = SecureBuffer{};
    users.clear();
    spelling = SecureBuffer{};
}

bool isReservedUserName(std::string_view name)
{
    return sameIgnoringCase(name, "admin");
}

bool hasUserNamed(const std::vector<WizardUser>& users, std::string_view name)
{
    return std::any_of(users.begin(), users.end(),
                       [&](const WizardUser& user) { return sameIgnoringCase(user.name, name); });
}

} // namespace zxp::sde
