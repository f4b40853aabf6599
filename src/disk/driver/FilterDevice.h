#pragma once
// The filter device over one disk: reads come back decrypted and writes go down encrypted as the
// disk's sector map says; while a conversion runs, every request that is not wholly below the
// conversion front waits its turn on the disk's synchronisation queue behind the conversion chunks.
// Requests that go straight down hold a ticket of the disk's direct-I/O gate (DirectIoGate.h) until
// they have landed, so that no conversion reads their sectors before then.
#include "disk/driver/Disk.h"

namespace zxp::fde {

class ZxpFdeFilterDevice final : public kernel::DeviceObject
{
public:
    explicit ZxpFdeFilterDevice(ZxpFdeDisk& disk) : m_disk(disk) {}

    NTSTATUS dispatch(IoRequest& request) override;

    ZxpFdeDisk& disk() { return m_disk; }

private:
    NTSTATUS FilterRead(IoRequest& request);
    NTSTATUS FilterWrite(IoRequest& request);
    // Hands the request to the disk's queue when a conversion runs and the request is not wholly
    // below the front, or when a conversion chunk is changing any of its sectors; true when the
    // request was taken care of (queued or refused). Otherwise the request goes straight down under
    // the ticket, which it gives back once it has landed and been transformed.
    bool routeThroughQueue(IoRequest& request, ZxpFdeDirectTicket& ticket, NTSTATUS& answer);

    ZxpFdeDisk& m_disk;
};

// Returns once every request that the filter sent straight down to the disk before the call has
// landed. A conversion thread calls it before it touches any sector: those requests were routed and
// transformed by the map as it stood before the thread ran, and a chunk that read their sectors
// first would write the old data back over them.
void DrainDirectRequests(ZxpFdeDisk& disk);

} // namespace zxp::fde
