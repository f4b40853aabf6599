#include "disk/driver/WorkerPool.h"

#include <new>

namespace zxp::fde {

using namespace kernel;

namespace {

// Set while this thread runs in an InlineScope.
thread_local bool t_inline = false;

} // namespace

EncryptionWorkerPool::InlineScope::InlineScope() : m_was(t_inline)
{
    t_inline = true;
}

EncryptionWorkerPool::InlineScope::~InlineScope()
{
    t_inline = m_was;
}

struct EncryptionWorkerPool::Piece
{
    Job* job;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint64_t spare[2];
};

struct EncryptionWorkerPool::Job
{
    std::uint32_t kind;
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

std::uint32_t EncryptionWorkerPool::pieceSize(std::uint32_t byteCount, std::uint32_t activeProcessors)
{
    const std::uint32_t processors = activeProcessors == 0 ? 1 : activeProcessors;
    const std::uint32_t share = byteCount / processors;
    const std::uint32_t rounded = (share + kPieceGranule - 1) / kPieceGranule * kPieceGranule;
    return rounded == 0 ? kPieceGranule : rounded;
}

int EncryptionWorkerPool::CreateWorkerPool(std::uint32_t activeProcessors)
{
    if (m_started.exchange(true))
        return 0;
    static_assert(sizeof(Job) <= kJobRecordSize);
    m_processors = activeProcessors == 0 ? 1 : (activeProcessors > kMaxPieces ? kMaxPieces : activeProcessors);
    m_jobRecords = std::make_unique<LookasideList>(kJobRecordSize, poolTag("lslc"));
    {
        std::lock_guard guard(m_lock);
        m_stopping = false;
    }
    for (std::uint32_t i = 0; i < m_processors; ++i) {
        auto thread = startSystemThread([this] { worker(); });
        if (!thread) {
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
    m_threads.clear();
    m_jobRecords.reset();
}

bool EncryptionWorkerPool::encryptSectors(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source,
                                          std::uint8_t* destination, std::uint32_t byteCount, std::uint64_t byteOffset)
{
    if (keyObject == nullptr || keyObject->transform == nullptr)
        return false;
    return disk::ZxpFdeTransformUnits(keyObject, disk::kXtsEncrypt, byteOffset / disk::kXtsDataUnit,
                                      byteCount / disk::kXtsDataUnit, source, destination) == 0;
}

void EncryptionWorkerPool::SubmitEncryptJob(const disk::ZxpFdeKeyObject* keyObject, EncryptCompletion completion,
                                            void* context, const std::uint8_t* source, std::uint8_t* destination,
                                            std::uint32_t byteCount, std::uint64_t byteOffset)
{
    if (byteCount >= kPoolThreshold && !t_inline) {
        std::unique_lock guard(m_lock);
        void* record = m_started.load() && !m_stopping && m_jobRecords ? m_jobRecords->allocate() : nullptr;
        if (record != nullptr) {
            Job* job = new (record) Job{};
            job->kind = 1;
            job->remaining = byteCount;
            job->source = source;
            job->destination = destination;
            job->byteOffset = byteOffset;
            job->completion = completion;
            job->context = context;
            job->keyObject = keyObject;
            const std::uint32_t size = pieceSize(byteCount, m_processors);
            std::uint32_t count = 0;
            for (std::uint32_t offset = 0; offset < byteCount; offset += size, ++count) {
                Piece& piece = job->pieces[count];
                piece.job = job;
                piece.offset = offset;
                piece.length = byteCount - offset < size ? byteCount - offset : size;
                m_pieceList.push_back(&piece);
            }
            m_jobs.fetch_add(1);
            m_pieces.fetch_add(count);
            guard.unlock();
            // One thread per piece; the submitter of a waited-for run takes pieces itself as well.
            for (std::uint32_t i = 0; i < count; ++i)
                m_work.notify_one();
            return;
        }
    }
    const bool ok = encryptSectors(keyObject, source, destination, byteCount, byteOffset);
    completion(context, ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

void EncryptionWorkerPool::runPiece(Piece* piece)
{
    Job* job = piece->job;
    if (!encryptSectors(job->keyObject, job->source + piece->offset, job->destination + piece->offset, piece->length,
                        job->byteOffset + piece->offset))
        job->failed = true;
    if (job->remaining.fetch_sub(piece->length) == piece->length) {
        const EncryptCompletion completion = job->completion;
        void* context = job->context;
        const NTSTATUS status = job->failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        job->~Job();
        m_jobRecords->free(job);
        completion(context, status);
    }
}

bool EncryptionWorkerPool::helpOnce()
{
    Piece* piece = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (m_pieceList.empty())
            return false;
        piece = m_pieceList.back();
        m_pieceList.pop_back();
    }
    runPiece(piece);
    return true;
}

void EncryptionWorkerPool::worker()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        m_work.wait(guard, [this] { return m_stopping || !m_pieceList.empty(); });
        // Pieces already handed out are finished even while the pool stops: their submitters wait.
        if (m_pieceList.empty())
            return;
        Piece* piece = m_pieceList.back();
        m_pieceList.pop_back();
        guard.unlock();
        runPiece(piece);
        guard.lock();
    }
}

NTSTATUS EncryptionWorkerPool::ParallelEncrypt(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source,
                                               std::uint8_t* destination, std::uint32_t byteCount,
                                               std::uint64_t byteOffset)
{
    struct Waiter
    {
        KernelEvent done{EventType::Notification};
        NTSTATUS status = STATUS_SUCCESS;
    } waiter;
    SubmitEncryptJob(
        keyObject,
        [](void* context, NTSTATUS status) {
            auto* w = static_cast<Waiter*>(context);
            w->status = status;
            w->done.set();
        },
        &waiter, source, destination, byteCount, byteOffset);
    // Waiting for a thread to wake costs more than a few sectors: the caller works along.
    while (!waiter.done.isSet() && helpOnce()) {
    }
    waiter.done.wait();
    return waiter.status;
}

} // namespace zxp::fde
