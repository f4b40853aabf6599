#pragma once
// The driver's Parameters key in the machine hive, so that the values the driver writes back
// (DirtyShutdown, DaisyFile, SafeStartData) outlive the host process.
#include "disk/driver/DriverParameters.h"

namespace zxp::fde {

// The enterprise client's machine settings, which the driver reads and records the deployment in.
inline constexpr std::u16string_view kCentralCtrlKey = u"SOFTWARE\\Zentrox\\Client\\CentralCtrl";

class RegistryParameterStore final : public DriverParameterStore
{
public:
    // Opens HKEY_LOCAL_MACHINE\`key` at every call, so that a test moving the machine place reaches
    // the hive of the new one.
    explicit RegistryParameterStore(std::u16string_view key = kParametersKey);

    NTSTATUS queryValue(std::u16string_view name, std::uint32_t& type, std::vector<std::uint8_t>& data) override;
    NTSTATUS setValue(std::u16string_view name, std::uint32_t type, std::span<const std::uint8_t> data) override;

private:
    std::u16string m_key;
};

} // namespace zxp::fde
