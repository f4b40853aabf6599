/*
 * Loads and stores the shredder settings in two registry places, the user's key and the machine's.
 * Only opening or creating the user's key decides the return value; the machine's flag is optional
 * both ways.
 */
#include "desktop/shredder/ShredSettings.h"

#include "base/ByteOrder.h"
#include "platform/registry/RegistryKey.h"

#include <array>
#include <vector>

namespace zxp::shredder {

using platform::RegistryKey;

int ReadShredSettings(ShredSettings& settings)
{
    // Defaults go in first, so a value that cannot be read keeps its default and nothing of the
    // caller's old content remains.
    settings = ShredSettings{};
    RegistryKey user;
    if (user.create(win::HKEY_CURRENT_USER, kShredderKey) != win::ERROR_SUCCESS)
        return 1;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (user.readValue(kMethodValue, type, data) == win::ERROR_SUCCESS && data.size() == 4)
        settings.method = loadLe32(data.data());

    RegistryKey machine;
    if (machine.open(win::HKEY_LOCAL_MACHINE, kMemoryManagementKey) != win::ERROR_SUCCESS)
        return 0;
    if (machine.readValue(kClearPageFileValue, type, data) == win::ERROR_SUCCESS && data.size() == 4)
        settings.clearPageFile = loadLe32(data.data());
    return 0;
}

int WriteShredSettings(const ShredSettings& settings)
{
    RegistryKey user;
    if (user.create(win::HKEY_CURRENT_USER, kShredderKey) != win::ERROR_SUCCESS)
        return 1;
    std::array<std::uint8_t, 4> bytes{};
    storeLe32(bytes.data(), settings.method);
    (void)user.writeBinary(kMethodValue, bytes);

    RegistryKey machine;
    // Only the low byte of the flag is stored: 0x101 is written as 1.
    if (machine.open(win::HKEY_LOCAL_MACHINE, kMemoryManagementKey, win::KEY_WRITE) == win::ERROR_SUCCESS)
        (void)machine.writeDword(kClearPageFileValue, settings.clearPageFile & 0xFF);
    return 0;
}

} // namespace zxp::shredder
