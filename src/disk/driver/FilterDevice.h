#pragma once
// The filter device over one disk: reads come back decrypted and writes go down encrypted as the
// disk's sector map says; while a conversion runs, every request that is not wholly below the
// conversion front waits its turn on the disk's synchronisation queue behind the conversion chunks.
// Requests that go straight down hold a ticket of the disk's direct-I/O gate (DirectIoGate.h) until
// they have landed, so that no conversion reads their sectors before then.
#include <atomic>
#include <cstdint>

#include "devices/kernel/Sync.h"
#include "disk/driver/Disk.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// Plug-and-play states of a filter device.
inline constexpr std::uint32_t kPnpStarted = 1;
inline constexpr std::uint32_t kPnpSurpriseRemoved = 5;
inline constexpr std::uint32_t kPnpRemoved = 6;

class ZxpFdeFilterDevice final : public kernel::DeviceObject
{
public:
    explicit ZxpFdeFilterDevice(ZxpFdeDisk& disk) : m_disk(disk) {}

    NTSTATUS dispatch(IoRequest& request) override;

    ZxpFdeDisk& disk() { return m_disk; }

    // The device went away without notice: requests still pass down, and fail there.
    void SurpriseRemoval();
    // The device is gone: its conversion stops (stop code 7, so it resumes from its journal when the
    // disk comes back), the disk leaves the driver's table, the requests inside finish while new
    // ones are refused, and then the disk object lets go of its key, queue and volumes.
    void RemoveDevice(CZXPFDE_Driver& context);
    std::uint32_t pnpState() const { return m_pnpState.load(); }
    std::uint32_t previousPnpState() const { return m_previousPnpState.load(); }
    bool surpriseRemoved() const { return m_surpriseRemoved.load(); }

private:
    NTSTATUS FilterRead(IoRequest& request);
    NTSTATUS FilterWrite(IoRequest& request);
    // Hands the request to the disk's queue when a conversion runs and the request is not wholly
    // below the front, or when a conversion chunk is changing any of its sectors; true when the
    // request was taken care of (queued or refused). Otherwise the request goes straight down under
    // the ticket, which it gives back once it has landed and been transformed.
    bool routeThroughQueue(IoRequest& request, ZxpFdeDirectTicket& ticket, NTSTATUS& answer);

    void setPnpState(std::uint32_t state) { m_previousPnpState = m_pnpState.exchange(state); }

    ZxpFdeDisk& m_disk;
    kernel::RemoveLock m_removeLock;
    std::atomic<std::uint32_t> m_pnpState{kPnpStarted};
    std::atomic<std::uint32_t> m_previousPnpState{0};
    std::atomic<bool> m_surpriseRemoved{false};
};

// Returns once every request that the filter sent straight down to the disk before the call has
// landed. A conversion thread calls it before it touches any sector: those requests were routed and
// transformed by the map as it stood before the thread ran, and a chunk that read their sectors
// first would write the old data back over them.
void DrainDirectRequests(ZxpFdeDisk& disk);

} // namespace zxp::fde
