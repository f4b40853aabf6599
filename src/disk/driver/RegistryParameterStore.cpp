/*
 * Reads and writes parameters as values of one key under HKEY_LOCAL_MACHINE. Both methods open the
 * key afresh and let a scope guard close it, so the object keeps only the key's path between
 * calls. Reading fails when the key is missing, while writing creates it. Registry errors reach
 * the caller as NTSTATUS codes.
 */
#include "disk/driver/RegistryParameterStore.h"

#include <limits>
#include <string>

#include "platform/registry/Registry.h"

namespace zxp::fde {

using namespace kernel;

namespace {

// What the registry answered, as the status the driver's callers test for.
NTSTATUS statusOf(win::LSTATUS error)
{
    switch (error) {
    case win::ERROR_SUCCESS:
        return STATUS_SUCCESS;
    // A missing key and a missing value give the same status, so a caller cannot tell them apart.
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_PATH_NOT_FOUND:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case win::ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case win::ERROR_NOT_ENOUGH_MEMORY:
    case win::ERROR_OUTOFMEMORY:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

class KeyHandle
{
public:
    // Runs on every return path, so the early error returns need no close of their own.
    ~KeyHandle()
    {
        if (key != nullptr)
            win::RegCloseKey(key);
    }
    win::HKEY key = nullptr;
};

} // namespace

RegistryParameterStore::RegistryParameterStore(std::u16string_view key) : m_key(key) {}

NTSTATUS RegistryParameterStore::queryValue(std::u16string_view name, std::uint32_t& type,
                                            std::vector<std::uint8_t>& data)
{
    KeyHandle handle;
    win::LSTATUS error =
        win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, m_key.c_str(), 0, win::KEY_QUERY_VALUE, &handle.key);
    if (error != win::ERROR_SUCCESS)
        return statusOf(error);
    const std::u16string valueName(name);
    // The value may change between the size query and the read; ask again while it grew.
    for (int attempt = 0; attempt < 4; ++attempt) {
        win::DWORD valueType = 0;
        win::DWORD size = 0;
        error = win::RegQueryValueExW(handle.key, valueName.c_str(), nullptr, &valueType, nullptr, &size);
        if (error != win::ERROR_SUCCESS)
            return statusOf(error);
        std::vector<std::uint8_t> bytes(size);
        error = win::RegQueryValueExW(handle.key, valueName.c_str(), nullptr, &valueType, bytes.data(), &size);
        if (error == win::ERROR_MORE_DATA)
            continue;
        if (error != win::ERROR_SUCCESS)
            return statusOf(error);
        // The second call sets size to the bytes it really read, which are fewer if the value
        // shrank in between.
        bytes.resize(size);
        // The outputs are set only here, so a failed query leaves the caller's type and data
        // untouched.
        type = valueType;
        data = std::move(bytes);
        return STATUS_SUCCESS;
    }
    // Reached only when the value outgrew its buffer in all four attempts.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS RegistryParameterStore::setValue(std::u16string_view name, std::uint32_t type,
                                          std::span<const std::uint8_t> data)
{
    // The registry takes a 32-bit length: 4294967296 bytes would be cast to 0 below.
    if (data.size() > std::numeric_limits<win::DWORD>::max())
        return STATUS_INVALID_PARAMETER;
    KeyHandle handle;
    win::LSTATUS error =
        win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, m_key.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                             win::KEY_SET_VALUE, nullptr, &handle.key, nullptr);
    if (error != win::ERROR_SUCCESS)
        return statusOf(error);
    // A view need not end in NUL, which the registry call relies on, hence the copy.
    const std::u16string valueName(name);
    error =
        win::RegSetValueExW(handle.key, valueName.c_str(), 0, type, data.data(), static_cast<win::DWORD>(data.size()));
    return statusOf(error);
}

} // namespace zxp::fde
