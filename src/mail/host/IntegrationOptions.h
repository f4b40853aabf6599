#pragma once
// The options both mail integrations share (HKCU Software\Zentrox\Client\Outlook, one name each) and
// the one rule by which either reads them: the administrator's value under the same path in HKLM
// stands in for the built-in default, a lock ("<name>Disabled", non-zero) makes it final, and
// otherwise the user's own value decides. With no value anywhere the built-in default holds, so an
// option meant to protect (attachments encrypted with the message) is on until someone turns it off.
#include <string_view>

namespace zxp::mail {

inline constexpr std::u16string_view kIntegrationOptionsKey = u"Software\\Zentrox\\Client\\Outlook";

struct IntegrationOption
{
    int value = 0; // effective: what the integration obeys and its options page shows
    bool machinePresent = false;
    int machineValue = 0;
    bool lockPresent = false;
    int lockValue = 0;
    bool locked() const { return lockPresent && lockValue != 0; }
};

// One option by the rule above; `builtIn` is its default (0 or 1). Only a REG_DWORD of four bytes
// counts as a value; anything else under the name reads as absent.
IntegrationOption readIntegrationOption(std::u16string_view name, int builtIn);

} // namespace zxp::mail
