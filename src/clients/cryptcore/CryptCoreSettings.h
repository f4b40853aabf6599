#pragma once
// The crypto-core's fixed values, kept as machine settings under the device's parameters key with
// the same defaults on every install: data wrapped with them (the workstation key of a roaming
// profile) must unwrap on every host that shares them.
//
// Two of them travel in every sender's records and so are readable by every user: the request
// tag, a protocol mark (what admits a request is the device's check of the caller's kernel
// credentials, not the tag), and value B of caller-keyed contexts, which is an initial counter
// block and no secret (the secret is the caller's key). Both are plain REG_BINARY values.
//
// The workstation-key pair is a secret, and only the device ever holds it: senders open a
// workstation context (CC_SELECT_WORKSTATION) and never see the pair. An administrator who sets
// it stores it sealed with the machine's protection key, which only the machine-state owner
// (root) can use, so the machine hive, readable by all, shows nothing of it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/SecureBuffer.h"
#include "platform/WinError.h"

namespace zxp::cryptcore {

// HKEY_LOCAL_MACHINE key of the device's settings, and its values.
inline constexpr char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\ZXPCRYPT\\Parameters";
inline constexpr char16_t kRequestTagValue[] = u"RequestTag";                 // REG_BINARY, 8 bytes
inline constexpr char16_t kSessionValueValue[] = u"SessionValue";             // REG_BINARY, 32 bytes
inline constexpr char16_t kWorkstationKeyPairValue[] = u"WorkstationKeyPair"; // REG_BINARY, sealed 64 bytes

struct CryptCoreSettings
{
    std::array<std::uint8_t, 8> requestTag{};
    std::array<std::uint8_t, 32> sessionValue{}; // value B used with every caller-supplied key
};

// The pair that wraps protected registry values: a 32-byte key and its 32-byte value B.
struct WorkstationKeyPair
{
    SecureBuffer key;
    SecureBuffer value;
};

// The values every install starts with.
const CryptCoreSettings& defaultCryptCoreSettings();
WorkstationKeyPair defaultWorkstationKeyPair();

// Reads the machine setting now. Each value that is missing, of another type or of another size
// keeps its default.
CryptCoreSettings loadCryptCoreSettings();

// The values in force, read once per process: the device and every sender must restart to see a
// change, just as they all must agree on it.
const CryptCoreSettings& cryptCoreSettings();

// The pair in force, read now (the device only). The defaults when the setting is absent; nullopt
// when it is there but cannot be opened (another type, damaged, sealed under another machine's
// key, or opened by someone other than the device), since quietly using the defaults instead
// would wrap values that the other hosts cannot unwrap.
std::optional<WorkstationKeyPair> loadWorkstationKeyPair();

// Seals the pair with the machine's key and writes it: for the administrator's tool. Needs the
// right to write the machine hive and to use the machine's protection key.
[[nodiscard]] win::LSTATUS storeWorkstationKeyPair(std::span<const std::uint8_t, 32> key,
                                                   std::span<const std::uint8_t, 32> value);

} // namespace zxp::cryptcore
