/*
 * Encrypts sector runs by cutting them into pieces that several threads work on at once, and falls
 * back to the calling thread when sharing would not pay. A submitted job's pieces go on one list
 * under the pool's lock; workers, and callers waiting in ParallelEncrypt, take them from there,
 * and whoever finishes the last bytes reports the result. Atomic counters of busy, spinning and
 * queued work guide the split and the wake-ups, while the locked list decides who gets a piece.
 * The pool must be created before it shares work; until then runs are encrypted in place.
 */
#include "disk/driver/WorkerPool.h"

#include <algorithm>
#include <new>
#include <vector>

namespace zxp::fde {

using namespace kernel;

namespace {

// Set while this thread runs in an InlineScope.
thread_local bool t_inline = false;

} // namespace

// Remembers the value it found, so leaving a nested scope does not end the outer one.
EncryptionWorkerPool::InlineScope::InlineScope() : m_was(t_inline)
{
    t_inline = true;
}

EncryptionWorkerPool::InlineScope::~InlineScope()
{
    t_inline = m_was;
}

// Lives inside its job's record, so a pointer on the piece list is valid only while that job is.
struct EncryptionWorkerPool::Piece
{
    Job* job;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint64_t spare[2];
};

// One submitted run, built in a record from the lookaside list. The source and destination buffers
// belong to the submitter and must stay valid until the completion is called.
struct EncryptionWorkerPool::Job
{
    std::uint32_t kind;
    // Counts bytes, not pieces: each finished piece subtracts its length, and the one that brings
    // it to zero completes the job. Three pieces of 4096 take 12288 to 8192, 4096 and 0.
    std::atomic<std::uint32_t> remaining;
    const std::uint8_t* source;
    std::uint8_t* destination;
    std::uint64_t byteOffset;
    EncryptCompletion completion;
    void* context;
    const disk::ZxpFdeKeyObject* keyObject;
    std::atomic<bool> failed;
    Piece pieces[kMaxPieces];
    static_assert(sizeof(Piece) == 32);
};

EncryptionWorkerPool::~EncryptionWorkerPool()
{
    DestroyWorkerPool();
}

// Divides the run evenly and rounds the share up to whole granules, so the last piece may be
// shorter. Five granules for two threads give a share of two and a half, rounded to three: pieces
// of three and two granules. A share of zero still yields one granule, which keeps the loop in
// submit moving.
std::uint32_t EncryptionWorkerPool::pieceSize(std::uint32_t byteCount, std::uint32_t activeProcessors)
{
    const std::uint32_t processors = activeProcessors == 0 ? 1 : activeProcessors;
    const std::uint32_t share = byteCount / processors;
    const std::uint32_t rounded = (share + kPieceGranule - 1) / kPieceGranule * kPieceGranule;
    return rounded == 0 ? kPieceGranule : rounded;
}

int EncryptionWorkerPool::CreateWorkerPool(std::uint32_t activeProcessors)
{
    // A second call on a running pool reports success and changes nothing.
    if (m_started.exchange(true))
        return 0;
    static_assert(sizeof(Job) <= kJobRecordSize);
    // The upper bound matters beyond the thread count: submit never plans more shares than this,
    // and a job has room for kMaxPieces pieces.
    m_processors = activeProcessors == 0 ? 1 : (activeProcessors > kMaxPieces ? kMaxPieces : activeProcessors);
    m_jobRecords = std::make_unique<LookasideList>(kJobRecordSize, poolTag("lslc"));
    if (!m_minPieceFixed)
        m_minPooledPiece = measureMinPooledPiece();
    {
        // A pool destroyed earlier left the flag set, and new workers would leave at once if it
        // were still true when they start.
        std::lock_guard guard(m_lock);
        m_stopping = false;
    }
    for (std::uint32_t i = 0; i < m_processors; ++i) {
        auto thread = startSystemThread([this] { worker(); });
        if (!thread) {
            // Also ends the threads started so far, so a failed creation can be tried again.
            DestroyWorkerPool();
            return 1;
        }
        m_threads.push_back(std::move(thread));
    }
    return 0;
}

void EncryptionWorkerPool::DestroyWorkerPool()
{
    if (!m_started.exchange(false))
        return;
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_work.notify_all();
    for (auto& thread : m_threads)
        thread->wait();
    // The job records go after the workers have ended, because a worker that completes a job
    // returns its record to this list.
    m_threads.clear();
    m_jobRecords.reset();
}

bool EncryptionWorkerPool::encryptSectors(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source,
                                          std::uint8_t* destination, std::uint32_t byteCount, std::uint64_t byteOffset)
{
    if (keyObject == nullptr || keyObject->transform == nullptr)
        return false;
    // The byte offset becomes the number of the first data unit, so a piece that starts on a unit
    // boundary encrypts exactly as it would within the whole run. Both divisions drop a remainder;
    // callers pass whole units.
    return disk::ZxpFdeTransformUnits(keyObject, disk::kXtsEncrypt, byteOffset / disk::kXtsDataUnit,
                                      byteCount / disk::kXtsDataUnit, source, destination) == 0;
}

// Finds the smallest piece worth handing to another thread: one that takes at least about as long
// to encrypt as the hand-over itself. 131072 bytes in 65536 ns is 2 bytes per ns, so the piece is
// 2 * kHandOverNanoseconds bytes before rounding and limits.
std::uint32_t EncryptionWorkerPool::minPieceForRate(std::uint64_t bytes, std::uint64_t nanoseconds)
{
    if (nanoseconds == 0)
        return kMaxPooledPiece;
    // Bytes the transform gets through during one hand-over, without overflowing for huge inputs.
    const long double perHandOver = static_cast<long double>(bytes) * kHandOverNanoseconds / nanoseconds;
    // Comparing before the cast keeps a huge rate from overflowing the 32-bit piece.
    if (perHandOver >= kMaxPooledPiece)
        return kMaxPooledPiece;
    const auto piece = static_cast<std::uint32_t>(perHandOver);
    const std::uint32_t rounded = (piece + kPieceGranule - 1) / kPieceGranule * kPieceGranule;
    return std::max(rounded, kMinPooledPiece);
}

std::uint32_t EncryptionWorkerPool::measureMinPooledPiece()
{
    // The key only drives the timing; nothing it encrypts is kept.
    std::uint8_t material[64] = {};
    disk::ZxpFdeKeyObject key{};
    disk::ZxpFdeKeyObjectSetKey(&key, material);
    constexpr std::uint32_t kSample = 128 * 1024;
    std::vector<std::uint8_t> buffer(kSample, 0x5A);
    // The fastest of a few runs: the first pays for cold caches, and a preempted one says nothing.
    std::uint64_t best = ~0ull;
    for (int run = 0; run < 4; ++run) {
        const std::uint64_t start = queryPerformanceCounter();
        if (!encryptSectors(&key, buffer.data(), buffer.data(), kSample, 0))
            break;
        best = std::min(best, queryPerformanceCounter() - start);
    }
    disk::ZxpFdeKeyObjectWipe(&key);
    // If even the first run failed there is no timing, and the fixed minimum is used.
    return best == ~0ull ? kMinPooledPiece : minPieceForRate(kSample, best);
}

// Answers how many threads should share a run; 1 means it is not worth splitting. With a minimum
// piece of 64 KiB, 256 KiB would make four shares, but three free threads cut that to three,
// provided the run reaches kPoolThreshold.
std::uint32_t EncryptionWorkerPool::shareCount(std::uint32_t byteCount, std::uint32_t free, std::uint32_t minPiece)
{
    std::uint32_t n = byteCount / (minPiece == 0 ? kMinPooledPiece : minPiece);
    if (free < n)
        n = free;
    if (n > kMaxPieces)
        n = kMaxPieces;
    return byteCount < kPoolThreshold || n < 2 ? 1 : n;
}

// Queues the run and returns true, or returns false with nothing queued, in which case the caller
// must encrypt it itself. After true the completion may already have run on another thread.
bool EncryptionWorkerPool::submit(const disk::ZxpFdeKeyObject* keyObject, EncryptCompletion completion, void* context,
                                  const std::uint8_t* source, std::uint8_t* destination, std::uint32_t byteCount,
                                  std::uint64_t byteOffset, bool callerHelps)
{
    if (t_inline || !m_started.load())
        return false;
    // These counts are read without the lock and may be out of date at once; that affects how well
    // the run is split, not its result.
    const std::uint32_t busy = m_busy.load();
    const std::uint32_t idle = m_processors > busy ? m_processors - busy : 0;
    const std::uint32_t systemIdle = m_idleProcessors != nullptr ? m_idleProcessors() : m_processors;
    // With 8 pool threads, 5 busy and 2 idle processors, min(3, 2) gives 2, and a helping caller
    // makes it 3.
    const std::uint32_t free = std::min(std::min(idle, systemIdle) + (callerHelps ? 1u : 0u), m_processors);
    const std::uint32_t share = shareCount(byteCount, free, m_minPooledPiece.load(std::memory_order_relaxed));
    if (share < 2)
        return false;
    std::unique_lock guard(m_lock);
    // Workers leave only after seeing the stop flag under this same lock, so a job cannot be
    // queued once they have gone and nobody would take it.
    void* record = !m_stopping && m_jobRecords ? m_jobRecords->allocate() : nullptr;
    if (record == nullptr)
        return false;
    Job* job = new (record) Job{};
    job->kind = 1;
    job->remaining = byteCount;
    job->source = source;
    job->destination = destination;
    job->byteOffset = byteOffset;
    job->completion = completion;
    job->context = context;
    job->keyObject = keyObject;
    const std::uint32_t size = pieceSize(byteCount, share);
    std::uint32_t count = 0;
    for (std::uint32_t offset = 0; offset < byteCount; offset += size, ++count) {
        Piece& piece = job->pieces[count];
        piece.job = job;
        piece.offset = offset;
        piece.length = byteCount - offset < size ? byteCount - offset : size;
        m_pieceList.push_back(&piece);
    }
    m_queued.fetch_add(count);
    m_jobs.fetch_add(1);
    m_pieces.fetch_add(count);
    // Threads that are spinning take pieces without being woken, and so does a helping caller.
    const std::uint32_t takers = m_spinning.load() + (callerHelps ? 1 : 0);
    // Four pieces with one spinning thread and a helping caller leave two to wake, if that many
    // sleep.
    std::uint32_t wake = count > takers ? count - takers : 0;
    if (wake > m_sleeping)
        wake = m_sleeping;
    guard.unlock();
    for (std::uint32_t i = 0; i < wake; ++i)
        m_work.notify_one();
    return true;
}

// Calls the completion once on either path: on this thread before returning when the run is not
// shared, otherwise on whichever thread finishes the last piece. That may be a caller helping in
// ParallelEncrypt, so a slow completion holds up unrelated work.
void EncryptionWorkerPool::SubmitEncryptJob(const disk::ZxpFdeKeyObject* keyObject, EncryptCompletion completion,
                                            void* context, const std::uint8_t* source, std::uint8_t* destination,
                                            std::uint32_t byteCount, std::uint64_t byteOffset)
{
    if (submit(keyObject, completion, context, source, destination, byteCount, byteOffset, false))
        return;
    const bool ok = encryptSectors(keyObject, source, destination, byteCount, byteOffset);
    completion(context, ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

void EncryptionWorkerPool::runPiece(Piece* piece, bool poolThread)
{
    Job* job = piece->job;
    // One failed piece fails the whole job, but the other pieces still run.
    if (!encryptSectors(job->keyObject, job->source + piece->offset, job->destination + piece->offset, piece->length,
                        job->byteOffset + piece->offset))
        job->failed = true;
    // Free again before the job can complete, so the next run its submitter sends sees this thread.
    if (poolThread)
        m_busy.fetch_sub(1);
    if (job->remaining.fetch_sub(piece->length) == piece->length) {
        // Copied out first because the record is destroyed and given back before the completion is
        // called.
        const EncryptCompletion completion = job->completion;
        void* context = job->context;
        const NTSTATUS status = job->failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        job->~Job();
        m_jobRecords->free(job);
        completion(context, status);
    }
}

EncryptionWorkerPool::Piece* EncryptionWorkerPool::takePieceLocked()
{
    if (m_pieceList.empty())
        return nullptr;
    // Takes the newest piece first, so a later job can overtake an earlier one.
    Piece* piece = m_pieceList.back();
    m_pieceList.pop_back();
    m_queued.fetch_sub(1);
    return piece;
}

bool EncryptionWorkerPool::helpOnce()
{
    Piece* piece = nullptr;
    {
        std::lock_guard guard(m_lock);
        piece = takePieceLocked();
    }
    if (piece == nullptr)
        return false;
    runPiece(piece, false);
    return true;
}

// Watches the queue count without the lock for a short while, which spares a sleep and a wake-up
// between closely spaced runs. True is only a hint, since another thread may take the piece first.
bool EncryptionWorkerPool::spinForWork()
{
    m_spinning.fetch_add(1);
    const std::uint64_t until = queryPerformanceCounter() + kSpinNanoseconds;
    bool found = false;
    for (unsigned i = 1; m_started.load(std::memory_order_relaxed); ++i) {
        if (m_queued.load(std::memory_order_acquire) != 0) {
            found = true;
            break;
        }
        cpuRelax();
        // The clock is read on every 64th turn only, to keep the loop cheap.
        if (i % 64 == 0 && queryPerformanceCounter() >= until)
            break;
    }
    m_spinning.fetch_sub(1);
    return found;
}

// Holds the lock except while encrypting or spinning, and counts itself busy before releasing it;
// runPiece takes that count back.
void EncryptionWorkerPool::worker()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        Piece* piece = takePieceLocked();
        if (piece != nullptr) {
            m_busy.fetch_add(1);
            guard.unlock();
            runPiece(piece, true);
            guard.lock();
            continue;
        }
        // Pieces already handed out are finished even while the pool stops: their submitters wait.
        if (m_stopping)
            return;
        guard.unlock();
        const bool found = spinForWork();
        guard.lock();
        // Checked again under the lock: a piece queued just after the spin ended may have counted
        // this thread as spinning and woken nobody for it.
        if (!found && m_pieceList.empty() && !m_stopping) {
            ++m_sleeping;
            m_work.wait(guard, [this] { return m_stopping || !m_pieceList.empty(); });
            --m_sleeping;
        }
    }
}

NTSTATUS EncryptionWorkerPool::ParallelEncrypt(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source,
                                               std::uint8_t* destination, std::uint32_t byteCount,
                                               std::uint64_t byteOffset)
{
    // Lives on this stack frame, so the function must not return before the completion has set the
    // event.
    struct Waiter
    {
        KernelEvent done{EventType::Notification};
        NTSTATUS status = STATUS_SUCCESS;
    } waiter;
    const EncryptCompletion done = [](void* context, NTSTATUS status) {
        auto* w = static_cast<Waiter*>(context);
        w->status = status;
        w->done.set();
    };
    if (!submit(keyObject, done, &waiter, source, destination, byteCount, byteOffset, true))
        return encryptSectors(keyObject, source, destination, byteCount, byteOffset) ? STATUS_SUCCESS
                                                                                     : STATUS_UNSUCCESSFUL;
    // Waiting for a thread to wake costs more than a few sectors: the caller works along.
    while (!waiter.done.isSet() && helpOnce()) {
    }
    // Still needed after the loop, which also ends when the list is empty while other threads are
    // working on this job's last pieces.
    waiter.done.wait();
    return waiter.status;
}

} // namespace zxp::fde
