/*
 * Checks new user names against the wizard's list and clears the secrets the wizard has collected.
 * checkUserName runs the smaller tests in a fixed order, and the name comparisons share one helper
 * that ignores letter case.
 */
#include "disk/standalone/WizardData.h"

#include <algorithm>

namespace zxp::sde {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

void WizardData::wipe()
{
    // The selection, the saved path and the keyboard are left as they are.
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

UserNameVerdict checkUserName(const std::vector<WizardUser>& users, std::string_view name)
{
    if (users.size() >= kWizardUserLimit)
        return UserNameVerdict::ListFull;
    if (name.empty())
        return UserNameVerdict::Empty;
    if (!isPrintable7Bit(name))
        return UserNameVerdict::NotPrintable;
    // The printable test has already passed, so each byte is one character and size() is the
    // character count.
    if (name.size() > static_cast<std::size_t>(kWizardNameChars))
        return UserNameVerdict::TooLong;
    if (isReservedUserName(name))
        return UserNameVerdict::Reserved;
    if (hasUserNamed(users, name))
        return UserNameVerdict::Taken;
    return UserNameVerdict::Ok;
}

bool isPrintable7Bit(std::string_view text)
{
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the
    // lower bound, otherwise the upper one.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

} // namespace zxp::sde
