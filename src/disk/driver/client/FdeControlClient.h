#pragma once
// The tools' client of the full-disk driver's control devices: a record of the size a code needs,
// field setters and getters, and a call that sends it to the private or the public device and
// takes the answer back into the same record. The transport status tells only whether the record
// was taken; the outcome is the record's result code.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/kernel/ControlDevice.h"
#include "disk/kernel/NtStatus.h"

namespace zxp::fde::client {

enum class Device
{
    Private,
    Public,
};

// One `ZxpFdeRequest`: its size field set, its result preset to 0, wiped when it goes.
class FdeRequest
{
public:
    explicit FdeRequest(std::uint32_t size = 1237);
    ~FdeRequest();
    FdeRequest(const FdeRequest&) = delete;
    FdeRequest& operator=(const FdeRequest&) = delete;

    std::uint32_t size() const { return static_cast<std::uint32_t>(m_bytes.size()); }
    std::span<std::uint8_t> bytes() { return m_bytes; }
    std::span<const std::uint8_t> bytes() const { return m_bytes; }
    std::uint32_t result() const { return u32(4); }

    std::uint8_t u8(std::size_t offset) const;
    std::uint16_t u16(std::size_t offset) const;
    std::uint32_t u32(std::size_t offset) const;
    std::uint64_t u64(std::size_t offset) const;
    void setU8(std::size_t offset, std::uint8_t value);
    void setU16(std::size_t offset, std::uint16_t value);
    void setU32(std::size_t offset, std::uint32_t value);
    void setU64(std::size_t offset, std::uint64_t value);
    // Bounded copies; false when the field does not lie inside the record.
    bool put(std::size_t offset, std::span<const std::uint8_t> data);
    bool get(std::size_t offset, std::span<std::uint8_t> out) const;

    // The disk selector: by number (-1: the boot disk), or by device name.
    void selectDiskNumber(std::uint32_t number);
    bool selectDiskName(std::u16string_view deviceName);

private:
    std::vector<std::uint8_t> m_bytes;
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

// Offsets of the inline data of the sector and buffer codes.
inline constexpr std::size_t kSectorDataOffset = 549;
inline constexpr std::size_t kSectorDataRoom = 1237 - kSectorDataOffset;
inline constexpr std::size_t kCryptDataOffset = 568;
inline constexpr std::size_t kCryptDataRoom = 1237 - kCryptDataOffset;

} // namespace zxp::fde::client
