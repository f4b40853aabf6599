/*
 * Serves disk requests from a byte vector, either at once in dispatch or later in release() when
 * the disk is held. Both ways go through serve(), which applies the fail rule, moves the data and
 * logs the outcome; the caller of serve() then completes the request. m_lock guards the hold flag,
 * the queue, the rule and the log, and it is dropped before serve() runs because serve() takes it
 * itself.
 */
#include "devices/kernel/testing/MemoryDisk.h"

#include <chrono>
#include <cstring>

#include "formats/disk/Bytes.h"

namespace zxp::kernel::testing {

MemoryDisk::MemoryDisk(std::uint64_t sectors, std::uint32_t bytesPerSector)
    : m_medium(sectors * bytesPerSector), m_bytesPerSector(bytesPerSector)
{}

MemoryDisk::~MemoryDisk()
{
    // Requests still queued are served and completed, so no sender is left waiting on a disk that
    // is gone.
    release();
}

NTSTATUS MemoryDisk::dispatch(IoRequest& request)
{
    if (request.major == IrpMajor::Read || request.major == IrpMajor::Write) {
        std::unique_lock guard(m_lock);
        if (m_held) {
            // Marked and queued under the lock: once it is dropped, release() on another thread
            // may complete the request, so it is not touched here again.
            IoMarkIrpPending(request);
            m_waiting.push_back(&request);
            m_changed.notify_all();
            return STATUS_PENDING;
        }
    }
    const NTSTATUS status = serve(request);
    IoCompleteRequest(request, status);
    return status;
}

NTSTATUS MemoryDisk::serve(IoRequest& request)
{
    request.information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    std::function<NTSTATUS(const IoRequest&)> rule;
    {
        std::lock_guard guard(m_lock);
        // Copied so that the rule runs without the lock and may itself call served() or
        // failWhen().
        rule = m_failRule;
    }
    if (rule)
        status = rule(request);
    if (NT_SUCCESS(status)) {
        switch (request.major) {
        case IrpMajor::Read:
        case IrpMajor::Write: {
            std::uint8_t* data = requestDataAddress(request);
            // The offset is checked before the subtraction, which would otherwise wrap. On a
            // medium of 4096 bytes, 1024 bytes at 3584 fail because only 512 remain.
            if (request.byteOffset % m_bytesPerSector != 0 || request.length % m_bytesPerSector != 0 ||
                request.byteOffset > m_medium.size() || request.length > m_medium.size() - request.byteOffset) {
                status = STATUS_INVALID_PARAMETER;
            } else if (data == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                if (request.major == IrpMajor::Read)
                    std::memcpy(data, m_medium.data() + request.byteOffset, request.length);
                else
                    std::memcpy(m_medium.data() + request.byteOffset, data, request.length);
                request.information = request.length;
            }
            break;
        }
        case IrpMajor::DeviceControl:
            if (request.ioControlCode == IOCTL_DISK_GET_LENGTH_INFO && request.outputLength >= 8) {
                zxp::storeLe64(request.systemBuffer, m_medium.size());
                request.information = 8;
            } else {
                status = STATUS_INVALID_DEVICE_REQUEST;
            }
            break;
        default:
            break;
        }
    }
    std::lock_guard guard(m_lock);
    m_served.push_back({request.major, request.byteOffset, request.length, status});
    return status;
}

void MemoryDisk::hold()
{
    std::lock_guard guard(m_lock);
    m_held = true;
}

void MemoryDisk::release()
{
    std::deque<IoRequest*> waiting;
    {
        std::lock_guard guard(m_lock);
        m_held = false;
        // Taking the whole queue lets completions send new requests without a deadlock; as the
        // hold is already off, those are served at once and may overtake ones still waiting here.
        waiting.swap(m_waiting);
    }
    for (IoRequest* request : waiting) {
        const NTSTATUS status = serve(*request);
        IoCompleteRequest(*request, status);
    }
}

bool MemoryDisk::waitUntilHeld(std::size_t count)
{
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_waiting.size() >= count; });
}

void MemoryDisk::failWhen(std::function<NTSTATUS(const IoRequest&)> rule)
{
    std::lock_guard guard(m_lock);
    m_failRule = std::move(rule);
}

std::vector<ServedRequest> MemoryDisk::served() const
{
    std::lock_guard guard(m_lock);
    return m_served;
}

} // namespace zxp::kernel::testing
