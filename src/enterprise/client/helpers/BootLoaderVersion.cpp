/*
 * Asks the disk encryption driver for the boot loader version with one request record on its
 * public device. The caller gets the driver's own result, or a separate code when the device
 * cannot be opened or the record does not come back whole; the version is 0 on each failure.
 */
#include "clients/fdecontrol/FdeControlClient.h"
#include "enterprise/client/helpers/ClientHelpers.h"

namespace zxp::enterprise {

namespace {

constexpr std::uint32_t kNoDriver = 0xC00B001F;
constexpr std::uint32_t kNotDelivered = 0xC00B0020;
constexpr std::uint32_t kQueryLoaderVersion = 4;
constexpr std::size_t kSubOperation = fde::kRecordParameters;
constexpr std::size_t kMajor = 540;
constexpr std::size_t kMinor = 541;

} // namespace

std::uint32_t QueryBootLoaderVersion(std::uint16_t& version)
{
    version = 0;
    fde::client::FdeControlClient device;
    if (!device.open(fde::client::Device::Public))
        return kNoDriver;
    fde::client::FdeRequest request;
    request.setU32(kSubOperation, kQueryLoaderVersion);
    std::uint32_t returned = 0;
    const kernel::NTSTATUS status = device.call(fde::IOCTL_ZXPFDE_QUERYSYSTEM, request, &returned);
    device.close();
    // A record that did not come back whole carries no result of the driver's.
    if (!kernel::NT_SUCCESS(status) || returned != request.size())
        return kNotDelivered;
    // 0.96 becomes 96 and 1.0 becomes 256, so versions compare as plain numbers.
    if (request.result() == 0)
        version = static_cast<std::uint16_t>(request.u8(kMajor) << 8 | request.u8(kMinor));
    return request.result();
}

} // namespace zxp::enterprise
