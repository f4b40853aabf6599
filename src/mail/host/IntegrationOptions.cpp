/*
 * Reads one option from the registry, the machine's key first and then, unless a lock forbids it,
 * the user's.
 */
#include "mail/host/IntegrationOptions.h"

#include "platform/registry/RegistryKey.h"

#include <string>

namespace zxp::mail {

IntegrationOption readIntegrationOption(std::u16string_view name, int builtIn)
{
    IntegrationOption s;
    s.machineValue = builtIn;
    platform::RegistryKey machine, user;
    if (machine.open(win::HKEY_LOCAL_MACHINE, kIntegrationOptionsKey, win::KEY_READ) == win::ERROR_SUCCESS) {
        if (const auto value = machine.readDword(name)) {
            s.machinePresent = true;
            s.machineValue = static_cast<int>(*value);
        }
        if (const auto lock = machine.readDword(std::u16string(name) + u"Disabled")) {
            s.lockPresent = true;
            s.lockValue = static_cast<int>(*lock);
        }
    }
    // Non-zero counts as on: a machine value of 5 gives value 1, while machineValue keeps the 5.
    s.value = s.machineValue != 0 ? 1 : 0;
    // A locked option never opens the user's key. If that key or value is absent, the machine's
    // result stands.
    if (!s.locked() && user.open(win::HKEY_CURRENT_USER, kIntegrationOptionsKey, win::KEY_READ) == win::ERROR_SUCCESS) {
        if (const auto value = user.readDword(name))
            s.value = *value != 0 ? 1 : 0;
    }
    return s;
}

} // namespace zxp::mail
