#pragma once
// Physical memory as the driver maps it to look for what the firmware left behind: a memory image
// file in which the byte at offset N stands for physical address N (a test's file, or the region
// that the boot hands over; /dev/mem has the same shape).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace zxp::kernel {

// One mapped range; writes reach the memory behind it, and the range is unmapped on destruction.
class MappedMemory
{
public:
    MappedMemory(void* base, std::size_t mappedLength, std::uint8_t* data, std::size_t length)
        : m_base(base), m_mappedLength(mappedLength), m_data(data), m_length(length)
    {}
    ~MappedMemory();
    MappedMemory(const MappedMemory&) = delete;
    MappedMemory& operator=(const MappedMemory&) = delete;

    std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_length; }

private:
    void* m_base;
    std::size_t m_mappedLength;
    std::uint8_t* m_data;
    std::size_t m_length;
};

class PhysicalMemory
{
public:
    virtual ~PhysicalMemory() = default;
    // Null when the range cannot be mapped (outside the memory, or the mapping failed).
    virtual std::unique_ptr<MappedMemory> map(std::uint64_t physicalAddress, std::size_t length) = 0;
};

// Null when the image cannot be opened for reading and writing.
std::unique_ptr<PhysicalMemory> openPhysicalMemoryImage(const std::filesystem::path& path);
// Memory in which nothing can be mapped: a host that was given no image.
std::unique_ptr<PhysicalMemory> noPhysicalMemory();

} // namespace zxp::kernel
