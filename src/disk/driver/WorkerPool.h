#pragma once
// The encryption worker pool: one thread per active processor that share large write encryptions.
// A job is cut into one piece per thread that can take one (at least 2048 bytes each); whichever
// thread finishes the last piece completes the job. Handing a piece to another thread costs its
// wake-up and the caller's reading back what that thread wrote from another core's cache, so a run
// goes to the pool only when every piece carries at least as much work as that hand-over costs and
// a second thread is free. How much work that is depends on the transform's speed, measured once
// when the pool starts: with AES instructions a thread encrypts over 10 GB/s and a 1 MiB write is
// done in the caller before a woken thread would start; without them, 64 KiB pieces already pay.
// Everything else, and any run while the pool is not started, is encrypted in the caller's thread.
// Threads look for new pieces a little while before they sleep, so back-to-back requests find
// them awake.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/kernel/NtStatus.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"
#include "formats/disk/SectorCipher.h"

namespace zxp::fde {

using kernel::NTSTATUS;

// Told once when a job is done, with STATUS_UNSUCCESSFUL when a sector could not be encrypted.
using EncryptCompletion = void (*)(void* context, NTSTATUS status);

class EncryptionWorkerPool
{
public:
    static constexpr std::uint32_t kPoolThreshold = 4096;
    static constexpr std::uint32_t kPieceGranule = 2048;
    // The least a piece carries however slow the transform: below this the hand-over never pays.
    static constexpr std::uint32_t kMinPooledPiece = 64 * 1024;
    // Past this a piece always pays, however fast the transform.
    static constexpr std::uint32_t kMaxPooledPiece = 16u << 20;
    // What one hand-over costs in time: the wake-up of a sleeping thread and the caller's read-back
    // of the piece from that thread's cache, measured on the write path.
    static constexpr std::uint64_t kHandOverNanoseconds = 60'000;
    // How long a thread that ran out of pieces looks for more before it sleeps.
    static constexpr std::uint64_t kSpinNanoseconds = 30'000;
    static constexpr std::size_t kJobRecordSize = 2112;
    static constexpr std::uint32_t kMaxPieces = 64;

    struct Statistics
    {
        std::uint64_t jobs = 0;   // runs handed to the threads
        std::uint64_t pieces = 0; // pieces those runs were cut into
    };

    EncryptionWorkerPool() = default;
    ~EncryptionWorkerPool();
    EncryptionWorkerPool(const EncryptionWorkerPool&) = delete;
    EncryptionWorkerPool& operator=(const EncryptionWorkerPool&) = delete;

    // 0, or 1 when a thread could not be started (the pool is then stopped again).
    int CreateWorkerPool(std::uint32_t activeProcessors);
    // Waits for the pieces already handed out, then for the threads.
    void DestroyWorkerPool();
    bool started() const { return m_started.load(); }

    void SubmitEncryptJob(const disk::ZxpFdeKeyObject* keyObject, EncryptCompletion completion, void* context,
                          const std::uint8_t* source, std::uint8_t* destination, std::uint32_t byteCount,
                          std::uint64_t byteOffset);
    // Encrypts whole 512-byte sectors, numbered from byteOffset / 512, and returns when all are done.
    NTSTATUS ParallelEncrypt(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source,
                             std::uint8_t* destination, std::uint32_t byteCount, std::uint64_t byteOffset);

    // While one lives, the runs its thread submits are encrypted in that thread: for work already cut
    // small, where waking the pool would cost more than it saves.
    class InlineScope
    {
    public:
        InlineScope();
        ~InlineScope();
        InlineScope(const InlineScope&) = delete;
        InlineScope& operator=(const InlineScope&) = delete;

    private:
        bool m_was;
    };

    // The size of each piece of a run of byteCount bytes (the last piece may be shorter).
    static std::uint32_t pieceSize(std::uint32_t byteCount, std::uint32_t activeProcessors);
    // How many threads a run of byteCount bytes is shared among when `free` threads (the caller
    // included) can take a piece that must carry minPiece bytes: 1 means the caller encrypts it alone.
    static std::uint32_t shareCount(std::uint32_t byteCount, std::uint32_t free,
                                    std::uint32_t minPiece = kMinPooledPiece);
    // The least a piece must carry when one thread encrypts `bytes` in `nanoseconds`.
    static std::uint32_t minPieceForRate(std::uint64_t bytes, std::uint64_t nanoseconds);
    std::uint32_t minPooledPiece() const { return m_minPooledPiece.load(); }
    // Tests fix the piece floor instead of the measured one; it then stays across restarts.
    void setMinPooledPiece(std::uint32_t bytes)
    {
        m_minPieceFixed = true;
        m_minPooledPiece = bytes;
    }
    Statistics statistics() const { return {m_jobs.load(), m_pieces.load()}; }
    // Where the pool learns how many processors the whole system leaves idle: a thread of ours that
    // is woken on a busy machine is preempted holding its piece and stalls the request. Tests fix it.
    using IdleProcessors = std::uint32_t (*)();
    void setIdleProcessorSource(IdleProcessors source) { m_idleProcessors = source; }

private:
    struct Job;
    struct Piece;
    // Hands a run to the threads; false when the caller should encrypt it alone. A helping caller
    // takes pieces itself, so one thread fewer is woken for it.
    bool submit(const disk::ZxpFdeKeyObject* keyObject, EncryptCompletion completion, void* context,
                const std::uint8_t* source, std::uint8_t* destination, std::uint32_t byteCount,
                std::uint64_t byteOffset, bool callerHelps);
    // Waits briefly for a piece without the lock; true when one may be waiting.
    bool spinForWork();
    void worker();
    // poolThread: the piece was taken by one of the pool's threads (not a helping caller).
    void runPiece(Piece* piece, bool poolThread);
    Piece* takePieceLocked();
    // Takes one waiting piece off the list and encrypts it; false when none was waiting.
    bool helpOnce();
    // Times the transform in this thread on a throwaway key.
    static std::uint32_t measureMinPooledPiece();
    static bool encryptSectors(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source,
                               std::uint8_t* destination, std::uint32_t byteCount, std::uint64_t byteOffset);

    std::atomic<bool> m_started{false};
    std::uint32_t m_processors = 1;
    std::atomic<std::uint32_t> m_minPooledPiece{kMinPooledPiece};
    bool m_minPieceFixed = false;
    std::unique_ptr<kernel::LookasideList> m_jobRecords;
    std::mutex m_lock;
    std::condition_variable m_work;
    std::vector<Piece*> m_pieceList;
    bool m_stopping = false;
    std::uint32_t m_sleeping = 0;         // threads waiting on m_work (under m_lock)
    std::atomic<std::uint32_t> m_busy{0}; // threads encrypting a piece
    std::atomic<std::uint32_t> m_spinning{0};
    std::atomic<std::uint32_t> m_queued{0}; // pieces on m_pieceList, readable without the lock
    std::vector<std::unique_ptr<kernel::SystemThread>> m_threads;
    IdleProcessors m_idleProcessors = &kernel::idleProcessorEstimate;
    std::atomic<std::uint64_t> m_jobs{0};
    std::atomic<std::uint64_t> m_pieces{0};
};

} // namespace zxp::fde
