#include "disk/driver/SyncQueue.h"

#include <new>

#include "disk/driver/ChunkCheck.h"
#include "disk/driver/DriverLog.h"

namespace zxp::fde {

using namespace kernel;

static_assert(sizeof(ZxpFdeSyncItem) <= ZxpFdeSyncQueue::kItemSize);

ZxpFdeSyncQueue::ZxpFdeSyncQueue() = default;

NTSTATUS ZxpFdeSyncQueue::CreateSyncQueue(std::unique_ptr<ZxpFdeSyncQueue>& out)
{
    std::unique_ptr<ZxpFdeSyncQueue> queue(new (std::nothrow) ZxpFdeSyncQueue);
    if (!queue)
        return STATUS_INSUFFICIENT_RESOURCES;
    ZxpFdeSyncQueue* raw = queue.get();
    queue->m_thread = startSystemThread([raw] { raw->worker(); });
    if (!queue->m_thread)
        return STATUS_INSUFFICIENT_RESOURCES;
    out = std::move(queue);
    return STATUS_SUCCESS;
}

ZxpFdeSyncQueue::~ZxpFdeSyncQueue()
{
    DestroySyncQueue();
}

void ZxpFdeSyncQueue::DestroySyncQueue()
{
    if (!m_thread)
        return;
    m_closing = true;
    // A paused queue would never drain: the items it holds are performed before the worker goes.
    Resume();
    while (m_outstanding.load() > 0)
        m_drainedEvent.wait();
    m_stop = true;
    m_workEvent.set();
    m_thread->wait();
    m_thread.reset();
}

bool ZxpFdeSyncQueue::acquire()
{
    m_outstanding.fetch_add(1);
    if (m_closing.load()) {
        release();
        return false;
    }
    return true;
}

void ZxpFdeSyncQueue::release()
{
    if (m_outstanding.fetch_sub(1) == 1 && (m_closing.load() || m_draining.load()))
        m_drainedEvent.set();
}

NTSTATUS ZxpFdeSyncQueue::insert(ZxpFdeSyncItem* item)
{
    item->queue = this;
    item->timeStamp = queryPerformanceCounter();
    {
        std::lock_guard guard(m_listLock);
        m_items.push_back(item);
    }
    m_workEvent.set();
    return STATUS_PENDING;
}

NTSTATUS ZxpFdeSyncQueue::QueueIoRequest(ZxpFdeSyncQueueDisk& disk, IoRequest& request)
{
    if (!acquire())
        return STATUS_DEVICE_NOT_READY;
    void* memory = m_itemList.allocate();
    if (memory == nullptr) {
        release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoMarkIrpPending(request);
    auto* item = new (memory) ZxpFdeSyncItem{};
    item->kind = syncItemType_Request;
    item->request = &request;
    item->disk = &disk;
    item->removable = disk.removableMedia() ? 1 : 0;
    return insert(item);
}

NTSTATUS ZxpFdeSyncQueue::QueueConversionItem(ZxpFdeSyncQueueDisk& disk, ZxpFdeSyncItemType kind, KernelEvent& done,
                                              std::uint64_t startSector, std::uint32_t sectorCount,
                                              std::uint32_t regionIndex, NTSTATUS* statusOut)
{
    if (kind != syncItemType_Encrypt && kind != syncItemType_Decrypt && kind != syncItemType_Settle)
        return STATUS_INVALID_PARAMETER;
    if (!acquire())
        return STATUS_DEVICE_NOT_READY;
    void* memory = m_itemList.allocate();
    if (memory == nullptr) {
        release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* item = new (memory) ZxpFdeSyncItem{};
    item->kind = kind;
    item->disk = &disk;
    item->removable = disk.removableMedia() ? 1 : 0;
    item->completionEvent = &done;
    item->statusOut = statusOut;
    item->startSector = startSector;
    item->sectorCount = sectorCount;
    item->regionIndex = regionIndex;
    item->status = STATUS_SUCCESS;
    return insert(item);
}

void ZxpFdeSyncQueue::Pause()
{
    m_paused = true;
}

void ZxpFdeSyncQueue::Resume()
{
    m_paused = false;
    m_resumeEvent.set();
}

void ZxpFdeSyncQueue::Drain()
{
    m_draining = true;
    while (m_outstanding.load() > 0)
        m_drainedEvent.wait();
    m_draining = false;
}

void ZxpFdeSyncQueue::worker()
{
    while (!m_stop.load()) {
        m_workEvent.wait();
        for (;;) {
            ZxpFdeSyncItem* item = nullptr;
            {
                std::lock_guard guard(m_listLock);
                if (m_items.empty())
                    break;
                item = m_items.front();
                m_items.pop_front();
            }
            while (m_paused.load())
                m_resumeEvent.wait();
            perform(*item);
            item->~ZxpFdeSyncItem();
            m_itemList.free(item);
            release();
        }
    }
}

void ZxpFdeSyncQueue::perform(ZxpFdeSyncItem& item)
{
    if (item.kind == syncItemType_Request)
        performRequest(item);
    else if (item.kind == syncItemType_Settle)
        performSettle(item);
    else
        performChunk(item);
}

void ZxpFdeSyncQueue::performRequest(ZxpFdeSyncItem& item)
{
    IoRequest& request = *item.request;
    ZxpFdeSyncQueueDisk& disk = *item.disk;
    NTSTATUS status = STATUS_SUCCESS;
    if (request.major == IrpMajor::Read) {
        status = disk.ForwardAndWait(request);
        if (NT_SUCCESS(status)) {
            std::uint8_t* data = requestDataAddress(request);
            // Data that cannot be reached cannot be decrypted; it must not be handed on as ciphertext.
            if (data == nullptr) {
                request.information = 0;
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                status = disk.DecryptAfterRead(data, request.length / 512 * 512, request.byteOffset, false);
                if (!NT_SUCCESS(status))
                    request.information = 0;
            }
        }
    } else if (request.major == IrpMajor::Write) {
        const std::uint8_t* callerData = requestDataAddress(request);
        PoolBuffer bounce(request.length, poolTag("zxpb"));
        Mdl* bounceMdl =
            callerData != nullptr && bounce ? static_cast<Mdl*>(poolAllocate(sizeof(Mdl), poolTag("zxml"))) : nullptr;
        if (bounceMdl == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            bounceMdl->address = bounce.data();
            bounceMdl->length = request.length;
            status = disk.EncryptForWrite(callerData, bounce.data(), request.length, request.byteOffset, false);
            if (NT_SUCCESS(status)) {
                Mdl* callerMdl = request.mdl;
                std::uint8_t* callerBuffer = request.userBuffer;
                request.mdl = bounceMdl;
                request.userBuffer = bounce.data();
                status = disk.ForwardAndWait(request);
                request.mdl = callerMdl;
                request.userBuffer = callerBuffer;
            }
            poolFree(bounceMdl);
        }
        if (!NT_SUCCESS(status))
            request.information = 0;
    } else {
        status = disk.ForwardAndWait(request);
    }
    item.timeStamp = queryPerformanceCounter();
    IoCompleteRequest(request, status);
}

void ZxpFdeSyncQueue::performChunk(ZxpFdeSyncItem& item)
{
    ZxpFdeSyncQueueDisk& disk = *item.disk;
    const bool encrypt = item.kind == syncItemType_Encrypt;
    const std::uint32_t bytesPerSector = disk.bytesPerSector();
    const std::uint64_t size = std::uint64_t{item.sectorCount} * bytesPerSector;
    PoolBuffer buffer(size <= 0xFFFFFFFFu ? static_cast<std::size_t>(size) : 0, poolTag("zxpe"));
    if (!buffer || size > 0xFFFFFFFFu) {
        ZxpFdeLog(encrypt ? "Failed to allocate %d bytes for temporary buffer in syncItemType_Encrypt handler."
                          : "Failed to allocate %d bytes for temporary buffer in syncItemType_Decrypt handler.",
                  static_cast<int>(size));
        ZxpFdeLog("Params: bps=%d, sz=%d, ss=%lld\n", static_cast<int>(bytesPerSector),
                  static_cast<int>(item.sectorCount), static_cast<long long>(item.startSector));
        item.status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // Requests that went straight down over these sectors land before they are read, and new ones
        // wait in the queue until the front has moved over them.
        const ZxpFdeConversionWindow window(disk.DirectIoGate(), item.startSector, item.sectorCount);
        disk.SetRegionCurrentSector(item.regionIndex, item.startSector);
        // A chunk writes back only what it read: a failed read or transform leaves the sectors alone,
        // and the front moves only after the write.
        NTSTATUS status =
            disk.ReadSectors(item.startSector, item.sectorCount, buffer.data(), SL_OVERRIDE_VERIFY_VOLUME);
        const std::uint32_t bytes = static_cast<std::uint32_t>(size);
        const std::uint64_t offset = item.startSector * bytesPerSector;
        std::uint64_t check = 0;
        if (NT_SUCCESS(status) && !encrypt)
            check = ChunkCheck(buffer.data(), bytes);
        if (NT_SUCCESS(status))
            status = encrypt ? disk.EncryptForWrite(buffer.data(), buffer.data(), bytes, offset, true)
                             : disk.DecryptAfterRead(buffer.data(), bytes, offset, true);
        if (NT_SUCCESS(status) && encrypt)
            check = ChunkCheck(buffer.data(), bytes);
        if (NT_SUCCESS(status))
            status = disk.BeginChunkWrite(item.regionIndex, item.startSector, item.sectorCount, encrypt, check);
        if (NT_SUCCESS(status))
            status = disk.WriteSectors(item.startSector, item.sectorCount, buffer.data(), SL_OVERRIDE_VERIFY_VOLUME);
        if (NT_SUCCESS(status))
            status =
                disk.CommitChunk(item.regionIndex, encrypt ? item.startSector + item.sectorCount : item.startSector,
                                 item.removable != 0);
        item.status = status;
    }
    item.timeStamp = queryPerformanceCounter();
    if (item.statusOut != nullptr)
        *item.statusOut = item.status;
    item.completionEvent->set();
}

void ZxpFdeSyncQueue::performSettle(ZxpFdeSyncItem& item)
{
    {
        // Like a chunk: requests that went straight down over the sectors land first, and new ones
        // wait behind the settle in the queue.
        const ZxpFdeConversionWindow window(item.disk->DirectIoGate(), item.startSector, item.sectorCount);
        item.status = item.disk->SettleChunkInFlight();
    }
    item.timeStamp = queryPerformanceCounter();
    if (item.statusOut != nullptr)
        *item.statusOut = item.status;
    item.completionEvent->set();
}

} // namespace zxp::fde
