/*
 * Gives the settings code one-call typed access to registry values. Each call opens or creates its
 * key through its own local RegistryKey, so nothing is cached between calls. The readers turn a
 * failed open into nullopt, so a caller cannot tell a missing key from one it may not read; the
 * writer hands back the status instead.
 */
#include "frontend-api/Registry.h"

namespace zxp::feapi::reg {

using platform::RegistryKey;

bool keyExists(HKEY root, std::u16string_view subKey)
{
    RegistryKey key;
    return key.open(root, subKey, kRead) == win::ERROR_SUCCESS;
}

std::optional<std::uint32_t> readDword(HKEY root, std::u16string_view subKey, std::u16string_view name)
{
    RegistryKey key;
    if (key.open(root, subKey, kRead) != win::ERROR_SUCCESS)
        return std::nullopt;
    return key.readDword(name);
}

std::optional<std::uint64_t> readQword(HKEY root, std::u16string_view subKey, std::u16string_view name)
{
    RegistryKey key;
    if (key.open(root, subKey, kRead) != win::ERROR_SUCCESS)
        return std::nullopt;
    return key.readQword(name);
}

std::optional<std::u16string> readText(HKEY root, std::u16string_view subKey, std::u16string_view name)
{
    RegistryKey key;
    if (key.open(root, subKey, kRead) != win::ERROR_SUCCESS)
        return std::nullopt;
    return key.readString(name);
}

win::LSTATUS writeDword(HKEY root, std::u16string_view subKey, std::u16string_view name, std::uint32_t value)
{
    RegistryKey key;
    // A failed create returns its own status and no value is written.
    if (win::LSTATUS st = key.create(root, subKey, kWrite); st != win::ERROR_SUCCESS)
        return st;
    return key.writeDword(name, value);
}

} // namespace zxp::feapi::reg
