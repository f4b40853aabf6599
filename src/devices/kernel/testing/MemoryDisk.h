#pragma once
// A lower disk device in memory for tests: it can hold requests until the test lets them go, fail
// the ones a test picks, and tells in which order it served them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "devices/kernel/Io.h"

namespace zxp::kernel::testing {

struct ServedRequest
{
    IrpMajor major;
    std::uint64_t byteOffset;
    std::uint32_t length;
    NTSTATUS status;
};

class MemoryDisk final : public DeviceObject
{
public:
    MemoryDisk(std::uint64_t sectors, std::uint32_t bytesPerSector = 512);
    ~MemoryDisk() override;

    NTSTATUS dispatch(IoRequest& request) override;

    // While held, reads and writes wait (pending) until release() serves them in arrival order.
    void hold();
    void release();
    // Waits (generously) until `count` requests are waiting; false when they never came.
    bool waitUntilHeld(std::size_t count);
    // A non-success answer fails the request without touching the medium.
    void failWhen(std::function<NTSTATUS(const IoRequest&)> rule);

    std::vector<ServedRequest> served() const;
    std::vector<std::uint8_t>& medium() { return m_medium; }
    std::uint32_t bytesPerSector() const { return m_bytesPerSector; }

private:
    NTSTATUS serve(IoRequest& request);

    std::vector<std::uint8_t> m_medium;
    std::uint32_t m_bytesPerSector;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    std::deque<IoRequest*> m_waiting;
    std::function<NTSTATUS(const IoRequest&)> m_failRule;
    std::vector<ServedRequest> m_served;
};

} // namespace zxp::kernel::testing
