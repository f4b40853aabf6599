#pragma once
// What the encryption wizard collects on its way to the start of encryption: the disk selection,
// the administrator's generated password and where it was saved, the pre-boot users and their
// keyboard. Passwords are kept whole (up to what the edits take) in wiped buffers, so the password
// a user types is the one the pre-boot prompt later accepts; nothing here is ever written to a file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disk/standalone/DiskChoice.h"
#include "platform/SecureBuffer.h"

namespace zxp::sde {

inline constexpr std::size_t kWizardUserLimit = 126;
inline constexpr int kWizardNameChars = 20;
inline constexpr int kWizardPasswordChars = 127;
inline constexpr std::uint32_t kUsKeyboard = 1033;

struct WizardUser
{
    std::string name;      // as typed, printable ASCII
    SecureBuffer password; // UTF-8
};

struct WizardData
{
    DiskSelection selection;
    SecureBuffer adminPassword; // UTF-8
    SecureBuffer spelling;      // the administrator password spelt out: as secret as the password
    std::string savedPath;
    std::vector<WizardUser> users;
    std::uint32_t keyboardId = kUsKeyboard;
    std::u16string keyboardName;

    // Passwords and users gone; what remains tells nothing secret.
    void wipe();
};

// "admin" in any letter case: the administrator's own name, added by the service itself.
bool isReservedUserName(std::string_view name);
// A user of that name, ignoring letter case, is already on the list.
bool hasUserNamed(const std::vector<WizardUser>& users, std::string_view name);

} // namespace zxp::sde
