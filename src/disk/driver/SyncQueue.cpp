#include "disk/driver/SyncQueue.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "disk/driver/DriverLog.h"
#include "disk/driver/WorkerPool.h"
#include "formats/disk/ChunkInFlight.h"

namespace zxp::fde {

using namespace kernel;

static_assert(sizeof(ZxpFdeSyncItem) <= ZxpFdeSyncQueue::kItemSize);

namespace {

// A chunk is read in slices of this size: a helper transforms one slice while the worker reads the
// next, and the worker looks for new items between the slices of a chunk read ahead.
constexpr std::uint32_t kChunkSliceBytes = 64 * 1024;
constexpr std::uint32_t kMaxChunkSlices = 64;
// A chunk read ahead that nobody asks for is dropped after this long.
constexpr std::uint32_t kReadAheadIdleMs = 1000;
// How long a helper waits for the worker's next slice, or for its own chunk, before it sleeps.
constexpr auto kHelperPatience = std::chrono::microseconds(250);

// The claim word of a run: its generation in the high half, the next slice to claim in the low half.
constexpr std::uint64_t claimWord(std::uint32_t generation, std::uint32_t next)
{
    return (std::uint64_t{generation} << 32) | next;
}

} // namespace

// One chunk in the worker's hands. The worker reads it slice by slice and publishes each slice; the
// transform and fingerprint of a published slice go to whoever claims it first: the conversion
// thread that waits for a chunk of this queue (it is awake anyway, and waking another thread costs
// more than a slice), else the worker itself when it settles the run. Nothing here wakes a thread.
struct ZxpFdeSyncQueue::ChunkRun
{
    // Written by the worker before the generation's claim word is published, and kept until the
    // worker has settled the run: a helper reads them only after it has claimed a slice.
    ZxpFdeSyncQueueDisk* disk = nullptr;
    bool encrypt = true;
    std::uint32_t region = 0;
    std::uint64_t startSector = 0;
    std::uint32_t sectorCount = 0;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sliceSectors = 0;
    PoolBuffer buffer;

    // The worker's own.
    std::uint32_t generation = 0;
    std::uint32_t sectorsRead = 0;
    NTSTATUS readStatus = STATUS_SUCCESS;
    bool active = false; // begun and not yet settled

    std::atomic<std::uint64_t> claim{0};      // generation and next slice to claim
    std::atomic<std::uint32_t> published{0};  // slices read so far
    std::atomic<bool> reading{false};         // more slices of this generation will be published
    std::atomic<std::uint32_t> unfinished{0}; // slices published and not yet transformed
    std::atomic<std::uint64_t> check{0};      // the fingerprint of the slices transformed
    std::atomic<NTSTATUS> transformStatus{STATUS_SUCCESS};

    // The buffer must hold count sectors; the run before must be settled.
    void begin(ZxpFdeSyncQueueDisk& d, bool enc, std::uint32_t reg, std::uint64_t first, std::uint32_t count)
    {
        // Every slice of the last generation is claimed: no helper takes anything until the new
        // claim word is out, and one holding the old word fails its claim.
        published.store(0, std::memory_order_relaxed);
        disk = &d;
        encrypt = enc;
        region = reg;
        startSector = first;
        sectorCount = count;
        bytesPerSector = d.bytesPerSector();
        sliceSectors = count;
        if (bytesPerSector != 0 && kChunkSliceBytes % bytesPerSector == 0) {
            sliceSectors = std::max(kChunkSliceBytes / bytesPerSector, (count + kMaxChunkSlices - 1) / kMaxChunkSlices);
            sliceSectors = std::min(sliceSectors, count);
        }
        sectorsRead = 0;
        readStatus = STATUS_SUCCESS;
        check.store(0, std::memory_order_relaxed);
        transformStatus.store(STATUS_SUCCESS, std::memory_order_relaxed);
        active = true;
        reading.store(count != 0, std::memory_order_relaxed);
        claim.store(claimWord(++generation, 0), std::memory_order_release);
    }

    bool moreToRead() const { return active && NT_SUCCESS(readStatus) && sectorsRead < sectorCount; }

    bool matches(const ZxpFdeSyncItem& item) const
    {
        return active && NT_SUCCESS(readStatus) && disk == item.disk &&
               encrypt == (item.kind == syncItemType_Encrypt) && region == item.regionIndex &&
               startSector == item.startSector && sectorCount == item.sectorCount &&
               bytesPerSector == item.disk->bytesPerSector();
    }

    bool overlaps(std::uint64_t byteOffset, std::uint64_t length) const
    {
        const std::uint64_t first = startSector * bytesPerSector;
        const std::uint64_t end = first + std::uint64_t{sectorCount} * bytesPerSector;
        return byteOffset < end && first < byteOffset + length;
    }

    // The worker reads the next slice and publishes it.
    void readSlice()
    {
        const std::uint32_t n = std::min(sliceSectors, sectorCount - sectorsRead);
        std::uint8_t* data = buffer.data() + std::size_t{sectorsRead} * bytesPerSector;
        const NTSTATUS status = disk->ReadSectors(startSector + sectorsRead, n, data, SL_OVERRIDE_VERIFY_VOLUME);
        if (!NT_SUCCESS(status)) {
            readStatus = status;
            reading.store(false, std::memory_order_release);
            return;
        }
        sectorsRead += n;
        unfinished.fetch_add(1, std::memory_order_relaxed);
        published.fetch_add(1, std::memory_order_release);
        if (sectorsRead == sectorCount)
            reading.store(false, std::memory_order_release);
    }

    // Claims one published slice and transforms it; false when none could be claimed.
    bool transformOne()
    {
        std::uint64_t word = claim.load(std::memory_order_acquire);
        for (;;) {
            const std::uint32_t next = static_cast<std::uint32_t>(word);
            if (next >= published.load(std::memory_order_acquire))
                return false;
            if (claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                break;
        }
        transformSlice(static_cast<std::uint32_t>(word));
        unfinished.fetch_sub(1, std::memory_order_release);
        return true;
    }

    // The worker takes what nobody claimed and waits for the slices helpers are still working on;
    // the run is idle after.
    void settle()
    {
        if (!active)
            return;
        reading.store(false, std::memory_order_release);
        while (transformOne()) {
        }
        for (std::uint32_t spins = 0; unfinished.load(std::memory_order_acquire) != 0; ++spins) {
            if (spins < 4096)
                cpuRelax();
            else
                std::this_thread::yield();
        }
        active = false;
    }

    // Reads what is left and settles; the first failure of a read or a transform.
    NTSTATUS finish(std::uint64_t& chunkCheck)
    {
        while (moreToRead())
            readSlice();
        settle();
        chunkCheck = check.load();
        return NT_SUCCESS(readStatus) ? transformStatus.load() : readStatus;
    }

    // The transform of one slice, with the slice's share of the chunk's fingerprint: the fingerprint
    // is taken of the ciphertext, after encrypting or before decrypting, and the shares add up to the
    // fingerprint of the whole chunk. The transform stays in this thread: a slice is small, and
    // handing it on would wake another thread.
    void transformSlice(std::uint32_t index)
    {
        EncryptionWorkerPool::InlineScope inlineTransforms;
        const std::uint32_t first = index * sliceSectors;
        const std::uint32_t n = std::min(sliceSectors, sectorCount - first);
        std::uint8_t* data = buffer.data() + std::size_t{first} * bytesPerSector;
        const std::uint32_t bytes = n * bytesPerSector;
        const std::uint64_t byteOffset = (startSector + first) * bytesPerSector;
        std::uint64_t sum = 0;
        NTSTATUS status = STATUS_SUCCESS;
        if (encrypt) {
            status = disk->EncryptForWrite(data, data, bytes, byteOffset, true);
            if (NT_SUCCESS(status))
                sum = disk::ChunkCheck(data, bytes);
        } else {
            sum = disk::ChunkCheck(data, bytes);
            status = disk->DecryptAfterRead(data, bytes, byteOffset, true);
        }
        check.fetch_add(sum, std::memory_order_relaxed);
        if (!NT_SUCCESS(status)) {
            NTSTATUS expected = STATUS_SUCCESS;
            transformStatus.compare_exchange_strong(expected, status);
        }
    }
};

ZxpFdeSyncQueue::ZxpFdeSyncQueue() = default;

NTSTATUS ZxpFdeSyncQueue::CreateSyncQueue(std::unique_ptr<ZxpFdeSyncQueue>& out)
{
    std::unique_ptr<ZxpFdeSyncQueue> queue(new (std::nothrow) ZxpFdeSyncQueue);
    if (!queue)
        return STATUS_INSUFFICIENT_RESOURCES;
    queue->m_run.reset(new (std::nothrow) ChunkRun);
    if (!queue->m_run)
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

void ZxpFdeSyncQueue::WaitForConversionItem(KernelEvent& done)
{
    using Clock = std::chrono::steady_clock;
    ChunkRun& run = *m_run;
    auto lastWork = Clock::now();
    std::uint32_t spins = 0;
    while (!done.isSet()) {
        if (run.transformOne()) {
            lastWork = Clock::now();
            continue;
        }
        // Between slices, and while its chunk is written, the thread stays awake a little: a
        // sleeping thread costs the worker a wake-up.
        if (++spins % 64 == 0 && Clock::now() - lastWork > kHelperPatience)
            break;
        cpuRelax();
    }
    done.wait();
}

void ZxpFdeSyncQueue::ForgetReadAhead()
{
    m_pass.fetch_add(1);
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
        // A chunk read ahead that nobody asks for soon is not kept.
        if (m_ahead && !m_run->moreToRead()) {
            if (!m_workEvent.waitFor(kReadAheadIdleMs))
                dropReadAhead();
        } else {
            m_workEvent.wait();
        }
        for (;;) {
            ZxpFdeSyncItem* item = nullptr;
            {
                std::lock_guard guard(m_listLock);
                if (!m_items.empty()) {
                    item = m_items.front();
                    m_items.pop_front();
                }
            }
            if (item == nullptr) {
                // Idle: the chunk read ahead grows by a slice, then the list is looked at again.
                if (readAhead())
                    continue;
                break;
            }
            while (m_paused.load())
                m_resumeEvent.wait();
            perform(*item);
            item->~ZxpFdeSyncItem();
            m_itemList.free(item);
            release();
        }
    }
    dropReadAhead();
}

bool ZxpFdeSyncQueue::readAhead()
{
    if (!m_ahead || !m_run->moreToRead() || m_paused.load() || m_closing.load() || m_stop.load())
        return false;
    m_run->readSlice();
    return true;
}

void ZxpFdeSyncQueue::dropReadAhead()
{
    if (!m_ahead)
        return;
    m_run->settle();
    m_run->buffer.reset();
    m_ahead = false;
}

void ZxpFdeSyncQueue::perform(ZxpFdeSyncItem& item)
{
    if (item.kind == syncItemType_Request) {
        // Reads leave the chunk read ahead as it is; a write over any of its sectors makes it stale.
        const IoRequest& request = *item.request;
        if (m_ahead && request.major != IrpMajor::Read &&
            (request.major == IrpMajor::Write ? m_run->overlaps(request.byteOffset, request.length) : true))
            dropReadAhead();
        performRequest(item);
    } else if (item.kind == syncItemType_Settle) {
        // A settle writes sectors back; nothing read ahead survives it.
        dropReadAhead();
        performSettle(item);
    } else {
        performChunk(item);
    }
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
        const ScratchBuffer bounce(request.length, poolTag("zxpb"));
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
    const bool ahead = m_ahead && m_run->matches(item) && m_aheadPass == m_pass.load();
    if (!ahead)
        dropReadAhead();
    m_ahead = false;
    // A chunk read ahead goes on in the buffer it was read into: a new one would only be allocated,
    // wiped and freed again.
    PoolBuffer buffer;
    if (!ahead && size <= 0xFFFFFFFFu)
        buffer = PoolBuffer(static_cast<std::size_t>(size), poolTag("zxpe"));
    if ((!ahead && !buffer) || size > 0xFFFFFFFFu) {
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
        ChunkRun& run = *m_run;
        if (!ahead) {
            run.buffer = std::move(buffer);
            run.begin(disk, encrypt, item.regionIndex, item.startSector, item.sectorCount);
        }
        disk.SetRegionCurrentSector(item.regionIndex, item.startSector);
        // A chunk writes back only what it read: a failed read or transform leaves the sectors alone,
        // and the front moves only after the write.
        std::uint64_t check = 0;
        NTSTATUS status = run.finish(check);
        if (NT_SUCCESS(status))
            status = disk.BeginChunkWrite(item.regionIndex, item.startSector, item.sectorCount, encrypt, check);
        if (NT_SUCCESS(status))
            status =
                disk.WriteSectors(item.startSector, item.sectorCount, run.buffer.data(), SL_OVERRIDE_VERIFY_VOLUME);
        if (NT_SUCCESS(status))
            status =
                disk.CommitChunk(item.regionIndex, encrypt ? item.startSector + item.sectorCount : item.startSector,
                                 item.removable != 0);
        item.status = status;
        // The chunk after this one is what the conversion thread will most likely ask for next: it is
        // read into the same buffer while the thread takes this answer and queues its next item. Only
        // forward passes of fixed disks read ahead: below a decryption's front the filter lets writes
        // through without the queue, and removable media keep a record sector among their sectors.
        if (NT_SUCCESS(status) && encrypt && item.removable == 0 && disk.ConversionReadAhead() && !m_closing.load() &&
            item.startSector + item.sectorCount > item.startSector) {
            run.begin(disk, true, item.regionIndex, item.startSector + item.sectorCount, item.sectorCount);
            m_ahead = true;
            m_aheadPass = m_pass.load();
        } else {
            run.buffer.reset();
        }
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
