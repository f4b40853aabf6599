#pragma once
// A test's image file as a real block device: a loop device over it (needs what
// ZXP_REQUIRE(Capability::LoopDevices) asks for).
#include <cstdint>
#include <filesystem>
#include <string>

namespace zxp::testing {

// The loop device's node ("/dev/loop3") now showing `image`, or the `size` bytes of it from `offset` on
// (a partition of a disk image, where the kernel scans no partitions); empty when none could be attached.
std::string attachLoopDevice(const std::filesystem::path& image, std::uint64_t offset = 0, std::uint64_t size = 0);
// Detaches it again; false when losetup refused.
bool detachLoopDevice(const std::string& node);

// Attached for the object's lifetime, so that a failed assertion leaves no loop device behind.
class ScopedLoopDevice
{
public:
    explicit ScopedLoopDevice(const std::filesystem::path& image, std::uint64_t offset = 0, std::uint64_t size = 0)
        : m_node(attachLoopDevice(image, offset, size))
    {}
    ~ScopedLoopDevice()
    {
        if (!m_node.empty())
            detachLoopDevice(m_node);
    }
    ScopedLoopDevice(const ScopedLoopDevice&) = delete;
    ScopedLoopDevice& operator=(const ScopedLoopDevice&) = delete;
    const std::string& node() const { return m_node; }

private:
    std::string m_node;
};

} // namespace zxp::testing
