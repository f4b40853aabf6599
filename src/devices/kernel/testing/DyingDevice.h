#pragma once
// A lower device that stops as a killed host or a pulled medium does: the chosen write reaches the
// device below only with its first sectors, or the chosen flush fails, and from then on nothing
// reaches it.
#include <atomic>
#include <cstdint>

#include "devices/kernel/Io.h"

namespace zxp::kernel::testing {

class DyingDevice final : public DeviceObject
{
public:
    struct Options
    {
        // What every request is answered once the device has died.
        NTSTATUS deadAnswer = STATUS_IO_DEVICE_ERROR;
        // A killed host's disk still answers device controls; a pulled medium does not.
        bool deviceControlsAfterDeath = true;
    };

    explicit DyingDevice(DeviceObject& inner) : DyingDevice(inner, Options{}) {}
    DyingDevice(DeviceObject& inner, Options options) : m_inner(inner), m_options(options) {}

    // Dies at the n-th write from now, letting only its first prefixSectors through.
    void dieAtWrite(int n, std::uint32_t prefixSectors);
    // Dies at the first write that covers byte `offset`, letting only its first prefixSectors through.
    void dieAtWriteCovering(std::uint64_t offset, std::uint32_t prefixSectors);
    // Dies at the n-th flush from now.
    void dieAtFlush(int n);
    bool dead() const { return m_dead.load(); }

    NTSTATUS dispatch(IoRequest& request) override;

private:
    DeviceObject& m_inner;
    Options m_options;
    std::atomic<int> m_writes{0};
    std::atomic<int> m_flushes{0};
    int m_dieAtWrite = -1;
    int m_dieAtFlush = -1;
    std::uint64_t m_dieCovering = UINT64_MAX;
    std::uint32_t m_prefix = 0;
    std::atomic<bool> m_dead{false};
};

} // namespace zxp::kernel::testing
