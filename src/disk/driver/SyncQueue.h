#pragma once
// The synchronisation queue of a disk: one worker thread performs, strictly one at a time and in
// arrival order, the reads and writes that touch a region under conversion and the conversion's
// own chunks, so that a request and a chunk of the same disk never overlap.
//
// A chunk is read in slices; the conversion thread waiting for it transforms and fingerprints each
// slice while the worker reads the next one. After an encryption chunk, while the conversion thread has not
// yet asked for the next one, the worker reads and encrypts the chunk that follows it in memory.
// It is used only when the very next item asks for exactly that chunk; anything else that reaches
// the worker first, any write over those sectors above all, drops it, and so does the start of a
// conversion thread (until then writes may have gone to the disk past the queue). Nothing of it
// reaches the disk before its item runs, so the write-ahead order of every chunk stays as it is.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "devices/kernel/Io.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"
#include "disk/driver/DirectIoGate.h"

namespace zxp::fde {

using kernel::IoRequest;
using kernel::NTSTATUS;

// What the queue's worker needs of its disk: the way down, the sector map's transforms and the
// conversion front of each region.
class ZxpFdeSyncQueueDisk
{
public:
    virtual ~ZxpFdeSyncQueueDisk() = default;
    virtual std::uint32_t bytesPerSector() const = 0;
    virtual bool removableMedia() const = 0;
    // Sends a read or write request to the lower device and waits for it.
    virtual NTSTATUS ForwardAndWait(IoRequest& request) = 0;
    // Sector-map transforms over whole 512-byte units at a byte offset of the disk; `force` converts
    // every unit whatever the map says.
    virtual NTSTATUS DecryptAfterRead(std::uint8_t* data, std::uint32_t byteCount, std::uint64_t byteOffset,
                                      bool force) = 0;
    virtual NTSTATUS EncryptForWrite(const std::uint8_t* source, std::uint8_t* target, std::uint32_t byteCount,
                                     std::uint64_t byteOffset, bool force) = 0;
    virtual NTSTATUS ReadSectors(std::uint64_t sector, std::uint32_t count, std::uint8_t* buffer,
                                 std::uint32_t stackFlags) = 0;
    virtual NTSTATUS WriteSectors(std::uint64_t sector, std::uint32_t count, const std::uint8_t* buffer,
                                  std::uint32_t stackFlags) = 0;
    // The sector that a chunk of region `region` is converting now.
    virtual void SetRegionCurrentSector(std::uint32_t region, std::uint64_t sector) = 0;
    // The region's conversion front, in the status block, the region table and (for a removable
    // medium) its media record.
    virtual void SetRegionLastWritten(std::uint32_t region, std::uint64_t sector, bool removable) = 0;
    // A conversion chunk after its transform and before its write: `check` fingerprints the chunk's
    // ciphertext (formats/disk/ChunkInFlight.h) so that an interrupted write can later be told from a finished one.
    // A failure leaves the chunk unwritten. By default nothing is recorded.
    virtual NTSTATUS BeginChunkWrite(std::uint32_t /*region*/, std::uint64_t /*first*/, std::uint32_t /*count*/,
                                     bool /*encrypt*/, std::uint64_t /*check*/)
    {
        return kernel::STATUS_SUCCESS;
    }
    // Whether the worker may read and encrypt the chunk after a forward chunk while it waits for the
    // next item. By default it does not.
    virtual bool ConversionReadAhead() const { return false; }
    // After the chunk's write: makes it durable and moves the front. By default the front just moves.
    virtual NTSTATUS CommitChunk(std::uint32_t region, std::uint64_t front, bool removable)
    {
        SetRegionLastWritten(region, front, removable);
        return kernel::STATUS_SUCCESS;
    }
    // The gate of the requests sent straight down past the queue: a chunk keeps them off its sectors
    // from before its read until its front has moved. Null: nothing goes past the queue.
    virtual ZxpFdeDirectIoGate* DirectIoGate() { return nullptr; }
    // Settles the chunk that an interrupted conversion left in flight (its front moved, or its
    // written sectors put back). The worker runs it like a chunk, so that no queued request over
    // those sectors is performed while they are put right. By default there is nothing to settle.
    virtual NTSTATUS SettleChunkInFlight() { return kernel::STATUS_SUCCESS; }
};

enum ZxpFdeSyncItemType : std::uint32_t
{
    syncItemType_Request = 0,
    syncItemType_Encrypt = 1,
    syncItemType_Decrypt = 2,
    syncItemType_Settle = 3, // the chunk left in flight, settled before a conversion thread goes on
};

class ZxpFdeSyncQueue;

struct ZxpFdeSyncItem
{
    std::uint32_t kind;
    ZxpFdeSyncQueueDisk* disk;
    std::uint8_t removable;
    ZxpFdeSyncQueue* queue;
    std::uint64_t timeStamp;              // at insertion, then at completion
    IoRequest* request;                   // kind 0
    kernel::KernelEvent* completionEvent; // kinds 1 and 2
    NTSTATUS* statusOut;                  // where the conversion thread reads the chunk's status
    std::uint64_t startSector;
    std::uint32_t sectorCount;
    NTSTATUS status;
    std::uint32_t regionIndex;
};

class ZxpFdeSyncQueue
{
public:
    static constexpr std::size_t kItemSize = 96;

    // STATUS_INSUFFICIENT_RESOURCES when the queue or its worker cannot be had.
    static NTSTATUS CreateSyncQueue(std::unique_ptr<ZxpFdeSyncQueue>& out);
    ~ZxpFdeSyncQueue();
    // Refuses new items, performs the ones already accepted (a paused queue is resumed for them),
    // then stops the worker.
    void DestroySyncQueue();
    ZxpFdeSyncQueue(const ZxpFdeSyncQueue&) = delete;
    ZxpFdeSyncQueue& operator=(const ZxpFdeSyncQueue&) = delete;

    // STATUS_PENDING: the request will be completed by the worker. Otherwise the caller completes
    // it with the answer: STATUS_DEVICE_NOT_READY while the queue is closing, or
    // STATUS_INSUFFICIENT_RESOURCES when no item could be had.
    NTSTATUS QueueIoRequest(ZxpFdeSyncQueueDisk& disk, IoRequest& request);
    // A conversion chunk (kind 1 encrypt, 2 decrypt, 3 settle the chunk left in flight over these
    // sectors): STATUS_PENDING, then the chunk's status is stored in *statusOut before `done` is set;
    // any other answer means the chunk was not queued.
    NTSTATUS QueueConversionItem(ZxpFdeSyncQueueDisk& disk, ZxpFdeSyncItemType kind, kernel::KernelEvent& done,
                                 std::uint64_t startSector, std::uint32_t sectorCount, std::uint32_t regionIndex,
                                 NTSTATUS* statusOut);

    // Waits for a conversion item queued by this thread until `done` is set. Meanwhile the thread
    // transforms slices the worker has read, of that chunk or of one read ahead; the queue must
    // outlive the call, as it outlives every conversion thread that feeds it.
    void WaitForConversionItem(kernel::KernelEvent& done);

    // A new conversion thread starts: a chunk read ahead for an earlier one is not used. Called before
    // the thread queues its first item.
    void ForgetReadAhead();

    // While paused, items wait before they are performed.
    void Pause();
    void Resume();
    // Waits until every accepted item is finished; new items are still accepted meanwhile.
    void Drain();

    std::uint32_t outstanding() const { return m_outstanding.load(); }
    bool closing() const { return m_closing.load(); }

private:
    struct ChunkRun;
    ZxpFdeSyncQueue();
    NTSTATUS insert(ZxpFdeSyncItem* item);
    bool acquire();
    void release();
    void worker();
    void perform(ZxpFdeSyncItem& item);
    void performRequest(ZxpFdeSyncItem& item);
    void performChunk(ZxpFdeSyncItem& item);
    // The chunk read ahead while the worker waits: kept only for the very chunk item that follows.
    bool readAhead();
    void dropReadAhead();
    void performSettle(ZxpFdeSyncItem& item);

    std::unique_ptr<kernel::SystemThread> m_thread;
    kernel::KernelEvent m_workEvent{kernel::EventType::Synchronization};
    kernel::KernelEvent m_resumeEvent{kernel::EventType::Synchronization};
    kernel::KernelEvent m_drainedEvent{kernel::EventType::Synchronization};
    std::mutex m_listLock;
    std::deque<ZxpFdeSyncItem*> m_items;
    std::atomic<std::uint32_t> m_outstanding{0};
    kernel::LookasideList m_itemList{kItemSize, kernel::poolTag("sdsa")};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_draining{false};
    std::unique_ptr<ChunkRun> m_run; // the worker's alone
    bool m_ahead = false;            // m_run holds a chunk read ahead, not yet asked for
    std::uint64_t m_aheadPass = 0;   // m_pass when it was begun
    std::atomic<std::uint64_t> m_pass{0};
};

} // namespace zxp::fde
