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

// Whether `name` may join `users` as a pre-boot user: the checks come in the order the user page
// makes them, and the first that fails is the answer.
enum class UserNameVerdict
{
    Ok,
    ListFull, // kWizardUserLimit users already
    Empty,
    NotPrintable, // a character the pre-boot prompt cannot type: outside 0x20..0x7E
    TooLong,      // more than kWizardNameChars characters
    Reserved,     // "admin"
    Taken,        // hasUserNamed
};
UserNameVerdict checkUserName(const std::vector<WizardUser>& users, std::string_view name);

// Every byte printable 7-bit (0x20..0x7E); the empty text is.
bool isPrintable7Bit(std::string_view text);

} // namespace zxp::sde
