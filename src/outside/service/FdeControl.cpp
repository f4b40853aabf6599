/*
 * Builds the fixed-layout, little-endian records of the disk driver host and exchanges them over a
 * control device opened for each call. A caller fills a record, sends it, and reads the answer
 * from the same bytes.
 */
#include "outside/service/FdeControl.h"

#include "disk/driver/ControlDispatch.h"
#include "disk/format/Bytes.h"
#include "disk/kernel/ControlDevice.h"

namespace zxp::service {

// The record begins with its own size in bytes.
FdeRecord::FdeRecord(std::uint32_t size) : m_bytes(size)
{
    disk::storeLe32(m_bytes.data(), size);
}

void FdeRecord::selectDisk(std::uint32_t disk)
{
    disk::storeLe16(m_bytes.data() + 8, 0xFFFF);
    disk::storeLe32(m_bytes.data() + 10, disk);
}

std::uint32_t FdeRecord::result() const
{
    return disk::loadLe32(m_bytes.data() + kFdeResult);
}

std::uint32_t FdeRecord::u32(std::size_t offset) const
{
    return disk::loadLe32(m_bytes.data() + offset);
}

std::uint64_t FdeRecord::u64(std::size_t offset) const
{
    return disk::loadLe64(m_bytes.data() + offset);
}

void FdeRecord::putU32(std::size_t offset, std::uint32_t value)
{
    disk::storeLe32(m_bytes.data() + offset, value);
}

FdeTransport DriverHostControl::send(FdeDevice device, std::uint32_t code, FdeRecord& record)
{
    // These constants exist on both sides; a difference stops the build instead of misplacing
    // fields.
    static_assert(kFdeRecordSize == fde::kRecordSize && kFdeLargeRecordSize == fde::kLargeRecordSize);
    static_assert(kDriverNotServed == fde::kResultNotServed && kDriverUnhandled == fde::kResultUnhandled);
    kernel::ControlDeviceHandle handle;
    if (!handle.open(device == FdeDevice::Private ? fde::kPrivateDeviceName : fde::kPublicDeviceName))
        return FdeTransport::NoDevice;
    // The result field is preset so that a record the host never handled cannot read as success.
    record.putU32(kFdeResult, fde::kResultUnhandled);
    std::uint32_t returned = 0;
    const std::span<std::uint8_t> bytes(record.data(), record.size());
    const kernel::NTSTATUS status = handle.deviceIoControl(code, bytes, bytes, &returned);
    // An answer too short to reach the parameters counts as failed. Answered only means that a
    // record came back, so the caller must still check its result field.
    if (status != kernel::STATUS_SUCCESS || returned < kFdeParameters)
        return FdeTransport::Failed;
    return FdeTransport::Answered;
}

} // namespace zxp::service
