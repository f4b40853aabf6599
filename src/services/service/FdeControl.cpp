#include "services/service/FdeControl.h"

#include "devices/kernel/ControlDevice.h"

namespace zxp::service {

FdeTransport DriverHostControl::send(FdeDevice device, std::uint32_t code, fde::client::FdeRequest& record)
{
    kernel::ControlDeviceHandle handle;
    if (!handle.open(device == FdeDevice::Private ? fde::kPrivateDeviceName : fde::kPublicDeviceName))
        return FdeTransport::NoDevice;
    // The result field is preset so that a record the host never handled cannot read as success.
    record.setResult(fde::kResultUnhandled);
    std::uint32_t returned = 0;
    const std::span<std::uint8_t> bytes = record.bytes();
    const kernel::NTSTATUS status = handle.deviceIoControl(code, bytes, bytes, &returned);
    if (status != kernel::STATUS_SUCCESS || returned < fde::kRecordParameters)
        return FdeTransport::Failed;
    return FdeTransport::Answered;
}

} // namespace zxp::service
