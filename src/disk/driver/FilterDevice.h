#pragma once
// The filter device over one disk: reads come back decrypted and writes go down encrypted as the
// disk's sector map says; while a conversion runs, every request that is not wholly below the
// conversion front waits its turn on the disk's synchronisation queue behind the conversion chunks.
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
    // below the front; true when the request was taken care of (queued or refused).
    bool routeThroughQueue(IoRequest& request, NTSTATUS& answer);

    ZxpFdeDisk& m_disk;
};

} // namespace zxp::fde
