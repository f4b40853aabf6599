#pragma once
// What the disk model asks of the service. The model's own instance goes through the service
// client library; tests hand it a fake that serves layouts and descriptions from memory.
#include <cstdint>
#include <vector>

namespace zxp::diskmodel {

class DiskService
{
public:
    virtual ~DiskService() = default;
    // The driver host's public control device answers (0), or 0xC02D0002.
    virtual std::uint32_t openControlDevice() = 0;
    // The layout block: the disk's first 512 bytes, then its drive layout (extended form).
    virtual std::uint32_t layout(std::uint32_t disk, std::vector<std::uint8_t>& block, std::uint64_t& length) = 0;
    // The disk's description record; non-zero when no disk has that number.
    virtual std::uint32_t description(std::uint32_t disk, std::vector<std::uint8_t>& record) = 0;
    // 0 on a UEFI machine.
    virtual std::uint32_t isEfi() = 0;
    // The disk a BIOS machine starts from, as the driver host knows it.
    virtual std::uint32_t biosBootDisk(std::uint32_t& disk) = 0;
};

// The service client library's calls.
DiskService& serviceClient();

} // namespace zxp::diskmodel
