#include "disk/sso/ProviderRegistration.h"

#include <thread>
#include <vector>

#include "disk/sso/ProviderOrder.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::sso {

namespace {

constexpr char16_t kValue[] = u"ProviderOrder";
constexpr std::uint32_t kClassCredentialManager = 2;

std::uint32_t hresult(win::LSTATUS status)
{
    return status == win::ERROR_SUCCESS ? 0 : 0x80070000u | (static_cast<std::uint32_t>(status) & 0xFFFF);
}

void pause(const RegistrationOptions& options)
{
    constexpr std::chrono::milliseconds kPause{500};
    if (options.sleep)
        options.sleep(kPause);
    else
        std::this_thread::sleep_for(kPause);
}

std::uint32_t writeServiceKey(const RegistrationOptions& options)
{
    platform::RegistryKey key;
    win::LSTATUS st = key.create(win::HKEY_LOCAL_MACHINE, std::u16string(kProviderServiceKey) + u"\\NetworkProvider");
    if (st == win::ERROR_SUCCESS)
        st = key.writeDword(u"Class", kClassCredentialManager);
    if (st == win::ERROR_SUCCESS)
        st = key.writeString(u"Name", kProviderName);
    if (st == win::ERROR_SUCCESS)
        st = key.writeString(u"ProviderPath", options.libraryPath);
    return hresult(st);
}

std::uint32_t deleteServiceKey()
{
    platform::RegistryKey services;
    const std::u16string_view full = kProviderServiceKey;
    const std::size_t cut = full.rfind(u'\\');
    win::LSTATUS st = services.open(win::HKEY_LOCAL_MACHINE, full.substr(0, cut), win::KEY_ALL_ACCESS);
    if (st == win::ERROR_SUCCESS)
        st = services.deleteTree(full.substr(cut + 1));
    return st == win::ERROR_FILE_NOT_FOUND ? 0 : hresult(st);
}

} // namespace

std::uint32_t updateProviderOrder(std::u16string_view keyName, bool add)
{
    platform::RegistryKey key;
    // The machine hive has no provider lists until a provider registers: adding makes the key.
    win::LSTATUS st = add ? key.create(win::HKEY_LOCAL_MACHINE, keyName, win::KEY_READ | win::KEY_SET_VALUE)
                          : key.open(win::HKEY_LOCAL_MACHINE, keyName, win::KEY_READ | win::KEY_SET_VALUE);
    if (st != win::ERROR_SUCCESS)
        return hresult(st);
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    st = key.readValue(kValue, type, data);
    if (st != win::ERROR_SUCCESS && st != win::ERROR_FILE_NOT_FOUND)
        return hresult(st);
    const auto edited =
        editProviderOrder(st == win::ERROR_SUCCESS ? std::optional<std::span<const std::uint8_t>>(data) : std::nullopt,
                          type, kProviderName, add);
    if (!edited)
        return hresult(win::ERROR_INVALID_DATA);
    return hresult(key.writeString(kValue, *edited));
}

std::uint32_t registerProvider(const RegistrationOptions& options)
{
    std::uint32_t first = updateProviderOrder(kHwOrderKey, true);
    if (first == 0)
        first = updateProviderOrder(kOrderKey, true);
    if (first == 0)
        first = writeServiceKey(options);
    if (first == 0)
        return 0;
    // Taken back as far as it went; the first failure is the answer.
    if (updateProviderOrder(kHwOrderKey, false) != 0)
        return first;
    pause(options);
    if (updateProviderOrder(kOrderKey, false) == 0)
        deleteServiceKey();
    return first;
}

std::uint32_t unregisterProvider(const RegistrationOptions& options)
{
    if (const std::uint32_t st = updateProviderOrder(kHwOrderKey, false); st != 0)
        return st;
    pause(options);
    if (const std::uint32_t st = updateProviderOrder(kOrderKey, false); st != 0)
        return st;
    return deleteServiceKey();
}

bool providerRegistered()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kOrderKey) != win::ERROR_SUCCESS)
        return false;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(kValue, type, data) != win::ERROR_SUCCESS)
        return false;
    // Registered exactly when taking it out changes the list (an empty name matches no entry).
    const std::span<const std::uint8_t> value(data);
    const auto without = editProviderOrder(value, type, kProviderName, false);
    const auto asItIs = editProviderOrder(value, type, u"", false);
    return without && asItIs && *without != *asItIs;
}

} // namespace zxp::sso
