/*
 * Finds the passphrase policy in force and reduces it to one number for the quality meter.
 * GetPassphrasePolicy starts from the caller's words or from the stored ones, where the key-file's
 * answer goes before the registry. Either way the policy passes through the same normalising step
 * before it is handed back.
 */
#include "enterprise/client/core/PassphrasePolicy.h"

#include "clients/zxpapi/zxpapi.h"
#include "platform/registry/RegistryKey.h"

#include <bit>

namespace zxp::enterprise {

std::uint32_t NormalisePassphrasePolicy(PassphrasePolicy& policy)
{
    // Without any of the six known flags the policy is left as it came, even if strength is
    // non-zero.
    if ((policy.config & 0x3F) == 0)
        return 0;
    std::uint32_t total = 0;
    // Example: config 0x3C with strength 0 has four classes, so the minimum length becomes 4,
    // config becomes 0x3D and the total is 4 + 4 = 8. The high half of strength is kept
    // throughout.
    if (const std::uint32_t classes = static_cast<std::uint32_t>(std::popcount(policy.config & 0x3C)); classes != 0) {
        if ((policy.config & 0x1) == 0) {
            policy.strength = (policy.strength & 0xFFFF0000u) | classes;
            policy.config |= 0x1;
        } else if ((policy.strength & 0xFFFF) < classes) {
            policy.strength = (policy.strength & 0xFFFF0000u) | classes;
        }
        total += classes;
    }
    if ((policy.config & 0x2) != 0)
        total += policy.strength >> 16;
    if ((policy.config & 0x1) != 0)
        total += policy.strength & 0xFFFF;
    return total;
}

PassphrasePolicy ReadPassphrasePolicy(const KeyFilePolicyQuery& keyFile)
{
    if (keyFile)
        if (std::optional<PassphrasePolicy> own = keyFile())
            return *own;
    PassphrasePolicy policy;
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Software\\Policy") != win::ERROR_SUCCESS)
        return policy;
    auto fourBytes = [&key](std::u16string_view name) -> std::optional<std::uint32_t> {
        win::DWORD type = 0;
        std::vector<std::uint8_t> data;
        if (key.readValue(name, type, data) != win::ERROR_SUCCESS || data.size() != 4)
            return std::nullopt;
        return static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
    };
    const std::optional<std::uint32_t> config = fourBytes(u"PassphraseConfig");
    if (!config)
        return policy;
    // A missing strength still leaves a policy in force: its class flags get their minimum length
    // when it is normalised.
    policy.config = *config;
    policy.strength = fourBytes(u"PassphraseStrength").value_or(0);
    return policy;
}

std::uint32_t GetPassphrasePolicy(std::uint32_t* config, std::uint32_t* strength, const KeyFilePolicyQuery& keyFile)
{
    PassphrasePolicy policy;
    // Words written back by an earlier call take this branch again if config is non-zero; set it
    // to 0 to read the stored policy anew.
    if (config != nullptr && strength != nullptr && *config != 0)
        policy = {*config, *strength};
    else
        policy = ReadPassphrasePolicy(keyFile);
    const std::uint32_t total = NormalisePassphrasePolicy(policy);
    if (config != nullptr)
        *config = policy.config;
    if (strength != nullptr)
        *strength = policy.strength;
    return total;
}

KeyFilePolicyQuery KeyFilePolicyOf(std::optional<std::uint32_t> serial)
{
    return [serial]() -> std::optional<PassphrasePolicy> {
        if (!serial)
            return std::nullopt;
        PassphrasePolicy policy;
        // The library takes strength before config, the reverse of the struct's order, and a
        // negative status alone counts as failure.
        if (Zxp_GetKeyFileLicencePasswordOptions(*serial, &policy.strength, &policy.config) < 0)
            return std::nullopt;
        return policy;
    };
}

} // namespace zxp::enterprise
