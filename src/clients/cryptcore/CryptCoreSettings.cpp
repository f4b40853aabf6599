/*
 * Supplies the request tag, the session value and the workstation-key pair from the machine's
 * registry, with built-in defaults. Tag and session value are read once per process, each falling
 * back on its own. The pair is kept sealed and is opened anew at each load, so a newly stored one
 * serves the next load without a restart.
 */
#include "clients/cryptcore/CryptCoreSettings.h"

#include <algorithm>
#include <vector>

#include "platform/protect/Protect.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::cryptcore {
namespace {

constexpr std::array<std::uint8_t, 32> kDefaultWorkstationKey{
    0xea, 0x37, 0x7a, 0x98, 0x04, 0xce, 0x6c, 0x01, 0x04, 0xae, 0x55, 0x0c, 0xf0, 0x8d, 0x9b, 0xbb,
    0x4e, 0x8a, 0xfe, 0x5f, 0x71, 0x89, 0x80, 0xf3, 0xec, 0x7b, 0x78, 0x8a, 0xc9, 0x98, 0x91, 0x89};
constexpr std::array<std::uint8_t, 32> kDefaultWorkstationValue{
    0x06, 0x2c, 0xb4, 0xc8, 0x2d, 0x81, 0xe8, 0x77, 0x0b, 0x34, 0xd4, 0x99, 0xe6, 0x79, 0x61, 0x2e,
    0x80, 0xe8, 0x9f, 0x34, 0x79, 0x96, 0x46, 0xd2, 0x0c, 0xb9, 0x95, 0xa0, 0xd9, 0xea, 0x83, 0xe5};

// Binds a sealed pair to this one use: a blob sealed for anything else does not open as a pair.
constexpr std::string_view kPairEntropy = "ZXPCryptCore workstation key pair";

std::span<const std::uint8_t> pairEntropy()
{
    return {reinterpret_cast<const std::uint8_t*>(kPairEntropy.data()), kPairEntropy.size()};
}

// Leaves out untouched unless the value exists, is binary and has exactly N bytes. Callers fill
// out with the default first, so a missing or misshapen value keeps it.
template <std::size_t N>
void readFixed(const platform::RegistryKey& key, std::u16string_view name, std::array<std::uint8_t, N>& out)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(name, type, data) == win::ERROR_SUCCESS && type == win::REG_BINARY && data.size() == N)
        std::copy(data.begin(), data.end(), out.begin());
}

} // namespace

const CryptCoreSettings& defaultCryptCoreSettings()
{
    static const CryptCoreSettings defaults{
        {0x5f, 0xbe, 0x47, 0xc4, 0x88, 0x3f, 0x7f, 0xcf},
        {0xfd, 0xab, 0xe1, 0xdc, 0xd6, 0x73, 0x81, 0x30, 0x8e, 0x44, 0xc8, 0x9a, 0x4c, 0x56, 0x95, 0x18,
         0xc5, 0xd3, 0xcd, 0x80, 0x01, 0x9e, 0x95, 0xdd, 0x5e, 0x22, 0x77, 0x9c, 0xd7, 0x6a, 0xce, 0x41},
    };
    return defaults;
}

WorkstationKeyPair defaultWorkstationKeyPair()
{
    return {SecureBuffer(kDefaultWorkstationKey.data(), kDefaultWorkstationKey.size()),
            SecureBuffer(kDefaultWorkstationValue.data(), kDefaultWorkstationValue.size())};
}

CryptCoreSettings loadCryptCoreSettings()
{
    CryptCoreSettings settings = defaultCryptCoreSettings();
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kParametersKey) != win::ERROR_SUCCESS)
        return settings;
    readFixed(key, kRequestTagValue, settings.requestTag);
    readFixed(key, kSessionValueValue, settings.sessionValue);
    return settings;
}

const CryptCoreSettings& cryptCoreSettings()
{
    // Initialised on first use, once even with several threads; later registry changes are not
    // seen by this process.
    static const CryptCoreSettings settings = loadCryptCoreSettings();
    return settings;
}

// Returns the default pair when none is stored, but nullopt when a stored one cannot be used. The
// engine then fails the open instead of quietly working with a different key.
std::optional<WorkstationKeyPair> loadWorkstationKeyPair()
{
    platform::RegistryKey key;
    win::DWORD type = 0;
    std::vector<std::uint8_t> blob;
    if (key.open(win::HKEY_LOCAL_MACHINE, kParametersKey) != win::ERROR_SUCCESS ||
        key.readValue(kWorkstationKeyPairValue, type, blob) == win::ERROR_FILE_NOT_FOUND)
        return defaultWorkstationKeyPair();
    if (type != win::REG_BINARY)
        return std::nullopt;
    SecureBuffer pair;
    platform::ProtectScope scope{};
    // Besides opening with the same entropy, the blob must be sealed to the machine and hold 64
    // bytes: the key in 0 to 31, the value in 32 to 63.
    if (platform::unprotectData(blob, pair, pairEntropy(), nullptr, &scope) != win::ERROR_SUCCESS ||
        scope != platform::ProtectScope::Machine || pair.size() != 64)
        return std::nullopt;
    return WorkstationKeyPair{SecureBuffer(pair.data(), 32), SecureBuffer(pair.data() + 32, 32)};
}

// The fixed-size spans guarantee 32 bytes each, joined in the order loadWorkstationKeyPair splits
// them. Sealing comes before any registry access, so if it fails the stored pair stays as it was.
win::LSTATUS storeWorkstationKeyPair(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> value)
{
    SecureBuffer pair(64);
    std::copy(key.begin(), key.end(), pair.data());
    std::copy(value.begin(), value.end(), pair.data() + 32);
    std::vector<std::uint8_t> blob;
    if (const win::LSTATUS st =
            platform::protectData(pair.span(), platform::ProtectScope::Machine, blob, pairEntropy());
        st != win::ERROR_SUCCESS)
        return st;
    platform::RegistryKey parameters;
    if (const win::LSTATUS st = parameters.create(win::HKEY_LOCAL_MACHINE, kParametersKey); st != win::ERROR_SUCCESS)
        return st;
    return parameters.writeBinary(kWorkstationKeyPairValue, blob);
}

} // namespace zxp::cryptcore
