#pragma once
// The driver's parameters: the values under the service's Parameters key, read once at start-up,
// and the few values the driver writes back there. The key is reached through one small store so
// that the driver does not care where the machine keeps it, and tests hand it values directly.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/kernel/NtStatus.h"

namespace zxp::fde {

using kernel::NTSTATUS;

inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_QWORD = 11;

// \Registry\Machine\System\CurrentControlSet\Services\zxpfde\Parameters, in the machine hive.
inline constexpr std::u16string_view kParametersKey = u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters";

class DriverParameterStore
{
public:
    virtual ~DriverParameterStore() = default;
    // STATUS_OBJECT_NAME_NOT_FOUND when the value is missing; `type` and `data` otherwise.
    virtual NTSTATUS queryValue(std::u16string_view name, std::uint32_t& type, std::vector<std::uint8_t>& data) = 0;
    // Creates the key when it is missing.
    virtual NTSTATUS setValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data) = 0;
};

// A store in memory: what the host uses while it has no machine hive to read, and what tests fill.
class MemoryParameterStore final : public DriverParameterStore
{
public:
    NTSTATUS queryValue(std::u16string_view name, std::uint32_t& type, std::vector<std::uint8_t>& data) override;
    NTSTATUS setValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data) override;

    void setDword(std::u16string_view name, std::uint32_t value);
    // Nothing when the value is missing or not a four-byte REG_DWORD.
    std::optional<std::uint32_t> dword(std::u16string_view name) const;
    bool contains(std::u16string_view name) const;

private:
    mutable std::mutex m_lock;
    std::map<std::u16string, std::pair<std::uint32_t, std::vector<std::uint8_t>>, std::less<>> m_values;
};

// `DriverOptions` bits (the `Flags` value).
inline constexpr std::uint32_t kOptionSkipCompatibilityChecks = 0x001;
inline constexpr std::uint32_t kOptionBlockSafeMode = 0x002;
inline constexpr std::uint32_t kOptionWriteLogFile = 0x004;
inline constexpr std::uint32_t kOptionAllowRaidBootDisk = 0x040;
inline constexpr std::uint32_t kOptionEncryptDumpsWithoutRegions = 0x100;
inline constexpr std::uint32_t kOptionSkipHandoverScan = 0x200;
inline constexpr std::uint32_t kOptionAlternativeContiguousFiles = 0x400;

inline constexpr std::uint32_t kDefaultChunkMultiplier = 1024;
inline constexpr std::uint32_t MAX_UNCLEAN_SHUTDOWN = 5;

// `SsoCredentialSeconds`: how long a pre-boot password kept for single sign-on waits for the login
// that takes it, from the moment the host took it from the hand-over block. The first user session
// normally drops it long before; this is the limit when nothing tells the host of that session.
// 0 or missing: the default; longer than the most: the most.
inline constexpr std::uint32_t kDefaultSsoCredentialSeconds = 300;
inline constexpr std::uint32_t kMostSsoCredentialSeconds = 3600;

struct DriverParameters
{
    std::uint32_t chunkMultiplier = kDefaultChunkMultiplier;
    std::uint32_t options = 0;
    std::uint32_t breakOnEntry = 0;
    std::uint32_t dirtyShutdown = 0; // as found at start
    std::uint32_t ssoCredentialSeconds = kDefaultSsoCredentialSeconds;
};

// Reads the parameters, logs an unclean previous run and marks this one as running (DirtyShutdown
// 1 when it was 0; a value found non-zero is written back unchanged).
DriverParameters ReadDriverParameters(DriverParameterStore& store, const std::function<void(const char*)>& log);

// A REG_DWORD of four bytes, else 0 (with success for a value of another type or size).
NTSTATUS ReadParameterDword(DriverParameterStore& store, std::u16string_view name, std::uint32_t& out);
NTSTATUS WriteParameterDword(DriverParameterStore& store, std::u16string_view name, std::uint32_t value);
NTSTATUS ReadDaisyFile(DriverParameterStore& store, std::uint64_t& out);
NTSTATUS WriteDaisyFile(DriverParameterStore& store, std::uint64_t value);
NTSTATUS WriteSafeStartData(DriverParameterStore& store, std::span<const std::uint8_t> data);

} // namespace zxp::fde
