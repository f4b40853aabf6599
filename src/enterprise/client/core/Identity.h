#pragma once
// How the workstation names itself to its server. On an ordinary workstation the service owns the
// id and the key: the id comes from it, the name is the host name, and the key never leaves the
// service (the client asks only whether it is there). When several users share one host through
// remote sessions, each user's client keeps its own id and key under HKCU CentralCtrl as protected
// values: RoamingWSKey (32 bytes) and RoamingWSId (16 bytes).
#include "enterprise/client/core/ClientSettings.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/SecureBuffer.h"
#include "platform/registry/RegistryKey.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zxp::enterprise {

inline constexpr std::uint32_t kAlternativeFormatTag = 0x15FEEB1E;
inline constexpr std::size_t kWorkstationKeyBytes = 32;
inline constexpr std::size_t kWorkstationIdBytes = 16;

struct WorkstationIdentity
{
    WorkstationGuid id;
    std::u16string idText; // FormatWorkstationGuid without braces
    std::u16string name;   // at most 255 characters
    SecureBuffer key;      // remote-session mode only; empty when the service keeps the key
    std::uint32_t profileType = 0;
};

struct IdentityCalls
{
    // 0 when the service has the workstation key (it never hands it out here).
    std::function<std::uint32_t()> workstationKeyAvailable;
    std::function<std::uint32_t(std::array<std::uint8_t, 16>&)> newWorkstationId;
    std::function<std::optional<std::u16string>()> hostName;
};
// The service client library and the host name.
IdentityCalls ServiceIdentityCalls();

WorkstationGuid GuidFromBytes(std::span<const std::uint8_t, 16> bytes);
std::array<std::uint8_t, 16> GuidBytes(const WorkstationGuid& guid);
// "TS_" and the id's last six bytes in upper-case hex.
std::u16string RemoteSessionWorkstationName(const WorkstationGuid& guid);

bool GetWorkstationValuesNormal(WorkstationIdentity& out, const IdentityCalls& calls);
// `protectedFormat`: the platform's protect layer; else the crypto-core device's format, which
// needs its open session (a value is never written untransformed).
bool GetWorkstationValuesRDS(WorkstationIdentity& out, bool protectedFormat, const IdentityCalls& calls);

bool SetProtectedRegValue(bool protectedFormat, const platform::RegistryKey& key, std::u16string_view name,
                          std::span<const std::uint8_t> data);
// Fills exactly `buffer.size()` bytes: a stored value that opens to any other size counts as
// missing.
bool GetProtectedRegValue(bool protectedFormat, const platform::RegistryKey& key, std::u16string_view name,
                          std::span<std::uint8_t> buffer);

// The stored bytes of a protected value opened into exactly `buffer.size()` bytes (the user can
// write these bytes: anything else is refused, never copied beyond the buffer).
bool OpenProtectedValue(bool protectedFormat, std::u16string_view name, std::span<const std::uint8_t> stored,
                        std::span<std::uint8_t> buffer);

// The identity in the mode the settings chose, for SettingsSources::establishIdentity.
bool EstablishIdentity(WorkstationIdentity& out, IdentityMode mode, std::uint32_t profileType,
                       const IdentityCalls& calls);

} // namespace zxp::enterprise
