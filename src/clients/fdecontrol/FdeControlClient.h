#pragma once
// The tools' client of the full-disk driver's control devices: a call that sends a record
// (client::FdeRequest) to the private or the public device and takes the answer back into it. The
// transport status tells only whether the record was taken; the outcome is the record's result code.
#include <cstddef>
#include <cstdint>
#include <span>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"
#include "devices/kernel/NtStatus.h"

namespace zxp::fde::client {

enum class Device
{
    Private,
    Public,
};

class FdeControlClient
{
public:
    // False when the device is not there (the driver does not run) or refuses the caller.
    bool open(Device device);
    // Bounds the connect and each wait for the host, for callers that must not hang when it does not
    // answer; set before open. Unset, a call waits as long as the device link allows.
    void setTimeout(int timeoutMs) { m_handle.setTimeout(timeoutMs); }
    void close();

    // Sends the record with the code and takes the answer into it; read-access codes send no input.
    kernel::NTSTATUS call(std::uint32_t code, FdeRequest& request, std::uint32_t* returned = nullptr);

    // Reads whole sectors of a disk, one record per sector; the first failing record's result, else 0.
    std::uint32_t readSectors(std::uint32_t diskNumber, std::uint64_t firstSector, std::uint32_t count,
                              std::span<std::uint8_t> out, std::uint32_t sectorSize = 512);
    std::uint32_t writeSectors(std::uint32_t diskNumber, std::uint64_t firstSector, std::uint32_t count,
                               std::span<const std::uint8_t> data, std::uint32_t sectorSize = 512);

private:
    kernel::ControlDeviceHandle m_handle;
};

} // namespace zxp::fde::client
