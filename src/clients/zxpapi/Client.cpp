/*
 * Connects the process to the agent and keeps what belongs to that link on this side: a pool of
 * request connections, an event listener thread and a cache of passphrase keys. A request takes an
 * idle connection or opens a fresh one, which may launch the agent first, and the connection goes
 * back to the pool after a complete reply. Events travel on a separate subscribed connection, read
 * by one detached thread that calls the registered callbacks and window poster without holding the
 * lock. Three process-wide singletons hold the state, each with its own mutex, and fork handlers
 * reset them in the child.
 */
#include "clients/zxpapi/Client.h"

#include "base/ByteOrder.h"
#include "platform/Environment.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::zxpapi {
using protocol::Message;
using protocol::Op;
using protocol::Reader;

namespace {

// Limits parked connections, not open ones: a burst of threads may hold more than eight at once,
// and release() closes the surplus as they come back.
constexpr std::size_t kMaxIdle = 8;
// Counts from the moment the launcher has returned, so the time spent waiting for the launcher
// itself comes on top.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr std::size_t kMaxCachedPassphraseKeys = 8;

// After fork() only the calling thread exists in the child: state that other threads kept up
// (the event thread, connections in use, keys in wipe-on-fork pages) is dropped there.
void prepareFork()
{
    // Holding both locks across fork() means no other thread is halfway through changing the
    // registrations or the key entries when the child's copy is made. Both handlers that run
    // afterwards release them in reverse order.
    Listeners::instance().mutex().lock();
    PassphraseKeys::instance().mutex().lock();
}

void parentAfterFork()
{
    PassphraseKeys::instance().mutex().unlock();
    Listeners::instance().mutex().unlock();
}

void childAfterFork()
{
    // The entries are dropped while the lock taken before the fork is still held, and the same
    // goes for the listeners below; the locks are then usable again in the child.
    PassphraseKeys::instance().forgetAfterFork();
    PassphraseKeys::instance().mutex().unlock();
    Listeners::instance().forgetAfterFork();
    Listeners::instance().mutex().unlock();
    Client::instance().forgetAfterFork();
}

// The variable exists for its initialiser: the handlers are registered during static
// initialisation, before ordinary calls into this code. The value itself is not read.
[[maybe_unused]] const int g_atFork = ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork);

} // namespace

// ---- Client ---------------------------------------------------------------------------------

Client& Client::instance()
{
    // Never destroyed: the event thread and late callers may still use it while the process exits.
    static Client* client = new Client;
    return *client;
}

int Client::tryConnect(int& error)
{
    return protocol::connectAgentSocket(error);
}

Status Client::startAgent()
{
    std::error_code ec;
    platform::ensurePlace(platform::Place::SessionRuntime, ec);
    if (ec)
        return Status::fail(code::GeneralFailure, ext::AccessDenied);
    const std::string program = (platform::placePath(platform::Place::InstallDir) / protocol::kAgentProgram).string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
    // The launcher returns once the agent serves, or another one already does; a launcher that
    // cannot be waited for (the program ignores its children) leaves it to the connection attempts.
    int status = 0;
    pid_t waited;
    // A signal may interrupt the wait, so EINTR repeats it. Any other error leaves waited at -1,
    // which the check below does not count as a failed launch.
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A launcher ended by a signal counts as failed just like one with a nonzero exit code,
    // because WIFEXITED is false for it.
    if (waited == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
    return Status::ok();
}

int Client::connectAgent(bool mayStart, Status& failure)
{
    int error = 0;
    int fd = tryConnect(error);
    // ENOENT means there is no socket file and ECONNREFUSED that nobody listens on it; these are
    // the two cases where launching an agent can help. Other errors are reported at once, as is a
    // missing agent when the caller passed mayStart as false.
    if (fd >= 0 || !mayStart || (error != ENOENT && error != ECONNREFUSED)) {
        if (fd < 0)
            failure = Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        return fd;
    }
    // One start at a time in this process; the agent's own lock settles races between processes.
    static std::mutex starting;
    std::lock_guard lock(starting);
    // A thread that waited for the lock may find that the previous holder has already brought the
    // agent up, so it tries again before launching.
    if ((fd = tryConnect(error)) >= 0)
        return fd;
    if (Status s = startAgent(); !s.isOk()) {
        failure = s;
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    auto pause = std::chrono::milliseconds(5);
    // The attempt comes before the deadline check, so at least one follows each successful launch.
    // The pauses double from 5 ms: 5, 10, 20, 40, 80, 160, then 200 from there on, since min()
    // cuts 320 down. A quick start is noticed early and a slow one costs few attempts.
    while ((fd = tryConnect(error)) < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
    if (fd < 0)
        failure = Status::fail(code::GeneralFailure, ext::AgentUnavailable);
    return fd;
}

int Client::acquire(Status& failure, bool& pooled)
{
    {
        // The lock covers just the pool. Connecting happens after it is released, because starting
        // an agent can take seconds and would hold up threads returning or taking connections.
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            const int fd = m_idle.back();
            m_idle.pop_back();
            // Tells the caller that this connection may be stale, so a failure on it is worth
            // another try; a failure on a fresh one is final.
            pooled = true;
            return fd;
        }
    }
    pooled = false;
    return connectAgent(true, failure);
}

void Client::release(int fd, bool reusable)
{
    // A connection whose exchange broke off may still have part of a reply in its stream, which
    // the next request would read as its own. Callers therefore pass false unless the exchange
    // completed.
    if (reusable) {
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < kMaxIdle) {
            m_idle.push_back(fd);
            return;
        }
    }
    ::close(fd);
}

// Connections in use at this moment are not in the list; they return to the pool when their
// request completes.
void Client::closeIdle()
{
    std::lock_guard lock(m_mutex);
    for (int fd : m_idle)
        ::close(fd);
    m_idle.clear();
}

// The mutex is built anew instead of unlocked, since prepareFork() does not take it and a thread
// absent from the child may have held it. Closing the child's descriptors does not end the
// connections, because the parent still has its own.
void Client::forgetAfterFork()
{
    // The parent's connections are shared with the child; leave them to the parent.
    new (&m_mutex) std::mutex;
    for (int fd : m_idle)
        ::close(fd);
    m_idle.clear();
}

Status Client::ensureAgent()
{
    Status failure;
    // Bypasses the pool on purpose: an idle connection may belong to an agent that is gone, while
    // a new connection shows that one is serving now.
    const int fd = connectAgent(true, failure);
    if (fd < 0)
        return failure;
    release(fd, true);
    return Status::ok();
}

Status Client::call(const Message& request, Reply& reply)
{
    // Pooled connections may have outlived their agent: they are tried until a fresh one is used.
    for (bool pooled = true; pooled;) {
        Status failure;
        const int fd = acquire(failure, pooled);
        if (fd < 0)
            return failure;
        // The size check guarantees the fixed part that status() reads here and that Reply::body()
        // skips later. An error status from the agent still counts as a complete exchange, so the
        // connection is kept.
        if (protocol::writeFrame(fd, request.bytes()) &&
            protocol::readFrame(fd, reply.message) == protocol::ReadResult::Ok &&
            reply.message.bytes().size() >= protocol::kReplyFixed) {
            Reader r(reply.message.bytes());
            reply.status = r.status();
            release(fd, true);
            return reply.status;
        }
        // The failed connection leaves the pool for good, so the loop works through the stale
        // ones. With two stale idle connections and no other threads, the third round gets pooled
        // == false, and the loop ends after it whatever the outcome.
        release(fd, false);
    }
    reply.status = Status::fail(code::GeneralFailure, ext::AgentUnavailable);
    return reply.status;
}

Status Client::encrypt(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, const std::uint8_t* iv,
                       std::uint64_t offset, const std::uint8_t* in, std::uint8_t* out, std::size_t len)
{
    Message head;
    protocol::putEncryptHead(head, serial, keyId, keySubId, iv, offset, len);
    return transform(head, in, out, len);
}

Status Client::encryptWithContext(std::uint32_t serial, std::uint64_t context, const std::uint8_t* iv,
                                  std::uint64_t offset, const std::uint8_t* in, std::uint8_t* out, std::size_t len)
{
    Message head;
    head.op(Op::EncryptWithContext).u32(serial).u64(context).raw(iv, kIvSize).u64(offset);
    // The length field on the wire is 32 bits wide; the cast relies on the caller keeping len
    // within the chunk limit.
    head.u32(static_cast<std::uint32_t>(len));
    return transform(head, in, out, len);
}

Status Client::transform(const Message& head, const std::uint8_t* in, std::uint8_t* out, std::size_t len)
{
    for (bool pooled = true; pooled;) {
        Status failure;
        const int fd = acquire(failure, pooled);
        if (fd < 0)
            return failure;
        Status s;
        switch (protocol::exchangeTransform(fd, head.bytes(), in, out, len, s)) {
        case protocol::Exchange::Done:
            release(fd, true);
            return s;
        // Unlike Lost, this outcome is not retried, even on a pooled connection.
        case protocol::Exchange::Garbled:
            release(fd, false);
            return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        case protocol::Exchange::Lost:
            release(fd, false);
            // Leaves the switch, not the loop: the loop condition then allows another round if the
            // lost connection came from the pool.
            break;
        }
    }
    return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
}

// ---- Listeners ------------------------------------------------------------------------------

Listeners& Listeners::instance()
{
    static Listeners* listeners = new Listeners;
    return *listeners;
}

namespace {

// Opens a connection of its own outside the pool, because after Subscribe it carries a stream of
// events rather than replies to requests.
int subscribe(bool mayStart)
{
    Status failure;
    const int fd = Client::connectAgent(mayStart, failure);
    if (fd < 0)
        return -1;
    Message request;
    request.op(Op::Subscribe);
    Message reply;
    if (!protocol::writeFrame(fd, request.bytes()) || protocol::readFrame(fd, reply) != protocol::ReadResult::Ok ||
        !Reader(reply.bytes()).status().isOk()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

namespace {

bool peerClosed(int fd)
{
    // The zero timeout makes this a mere look at the socket, so it can run under the listeners'
    // mutex, and it consumes no pending event bytes. POLLHUP and POLLERR are reported without
    // being asked for.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

Status Listeners::add(std::shared_ptr<Registration> r)
{
    std::unique_lock lock(m_mutex);
    // An agent that went away takes the subscription with it; the event thread closes the old one.
    if (m_fd >= 0 && peerClosed(m_fd))
        m_fd = -1;
    if (m_fd < 0) {
        // Subscribed before this returns, so that no event raised after it is missed.
        lock.unlock();
        const int fd = subscribe(true);
        if (fd < 0)
            return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        lock.lock();
        // Two threads may have subscribed at the same time while the lock was free. The first one
        // installs its connection and the other closes its own, which keeps events from arriving
        // twice.
        if (m_fd < 0)
            m_fd = fd;
        else
            ::close(fd);
    }
    m_registrations.push_back(std::move(r));
    if (!m_threadStarted) {
        // The new thread first needs the mutex held here, so it cannot deliver anything before
        // m_thread is set. removeWhere() depends on that id to recognise a callback that removes
        // itself.
        std::thread t([this] { run(); });
        m_thread = t.get_id();
        t.detach();
        m_threadStarted = true;
    }
    m_changed.notify_all();
    return Status::ok();
}

void Listeners::removeWhere(std::unique_lock<std::mutex>& lock, const std::function<bool(const Registration&)>& match)
{
    std::vector<std::shared_ptr<Registration>> gone;
    std::erase_if(m_registrations, [&](const std::shared_ptr<Registration>& r) {
        if (!match(*r))
            return false;
        // deliver() may still hold this registration in its snapshot, so taking it off the list is
        // not enough; the flag makes the loop there skip it.
        r->removed = true;
        gone.push_back(r);
        return true;
    });
    // Once removal returns, the listener is not running and will not run again; a callback that
    // removes itself is the exception, it is already running on this very thread.
    if (std::this_thread::get_id() != m_thread)
        m_changed.wait(
            lock, [&] { return std::none_of(gone.begin(), gone.end(), [](const auto& r) { return r->running; }); });
}

Status Listeners::addCallback(ZxpTokenEventCallback callback, void* context)
{
    if (callback == nullptr)
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    auto r = std::make_shared<Registration>();
    r->callback = callback;
    r->context = context;
    return add(std::move(r));
}

Status Listeners::removeCallback(ZxpTokenEventCallback callback, void* context)
{
    std::unique_lock lock(m_mutex);
    removeWhere(lock, [&](const Registration& r) {
        // A null context matches the callback under whatever context it was added. Finding no
        // match is not an error.
        return r.callback != nullptr && r.callback == callback && (context == nullptr || r.context == context);
    });
    return Status::ok();
}

Status Listeners::addWindow(void* window, std::uint32_t message)
{
    if (window == nullptr)
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    {
        std::unique_lock lock(m_mutex);
        for (const auto& r : m_registrations)
            if (r->window == window) {
                // A window has one registration: adding it again changes the message number
                // instead of posting each event twice.
                r->message = message;
                return Status::ok();
            }
    }
    auto r = std::make_shared<Registration>();
    r->window = window;
    r->message = message;
    return add(std::move(r));
}

Status Listeners::removeWindow(void* window)
{
    std::unique_lock lock(m_mutex);
    removeWhere(lock, [&](const Registration& r) { return r.window != nullptr && r.window == window; });
    return Status::ok();
}

void Listeners::setPoster(WindowPoster poster)
{
    std::lock_guard lock(m_mutex);
    m_poster = poster;
}

// The caller holds the mutex. Clearing m_threadStarted lets the next add() in the child subscribe
// and start a thread of its own.
void Listeners::forgetAfterFork()
{
    // Registrations belong to the process that made them, and its thread did not come along.
    m_registrations.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_threadStarted = false;
    m_thread = {};
}

void Listeners::deliver(std::uint32_t serial, std::uint32_t event)
{
    std::unique_lock lock(m_mutex);
    // The copy lets listeners be added or removed while the lock is released for a call, and its
    // shared pointers keep a removed registration alive until the loop ends. A listener added
    // meanwhile first gets the next event.
    const auto snapshot = m_registrations;
    for (const auto& r : snapshot) {
        if (r->removed)
            continue;
        const WindowPoster poster = m_poster;
        if (r->window != nullptr && poster == nullptr)
            continue;
        // Set under the same lock that checked removed, so a remover either prevents the call or
        // sees it running and waits for the notification below.
        r->running = true;
        lock.unlock();
        if (r->callback != nullptr)
            r->callback(serial, event, r->context);
        else
            poster(r->window, r->message, serial, static_cast<std::intptr_t>(event));
        lock.lock();
        r->running = false;
        m_changed.notify_all();
    }
}

void Listeners::run()
{
    Message frame;
    for (;;) {
        int fd;
        {
            std::lock_guard lock(m_mutex);
            fd = m_fd;
        }
        if (fd < 0) {
            // The agent went away. Whoever calls next starts a new one; until then, wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // Does not start an agent, so a process that merely listens will not keep bringing one
            // back.
            const int again = subscribe(false);
            std::lock_guard lock(m_mutex);
            // An add() may have installed a connection during the sleep; that one stays and the
            // extra one is closed.
            if (m_fd < 0)
                m_fd = again;
            else if (again >= 0)
                ::close(again);
            continue;
        }
        if (protocol::readFrame(fd, frame, 64) != protocol::ReadResult::Ok) {
            std::lock_guard lock(m_mutex);
            ::close(fd);
            // add() may already have replaced a dead connection, and the replacement must survive.
            // Closing and comparing under one lock also keeps a new connection with the reused
            // descriptor number from being installed in between.
            if (m_fd == fd)
                m_fd = -1;
            continue;
        }
        Reader r(frame.bytes());
        const std::uint32_t serial = r.u32(), event = r.u32();
        if (r.atEnd())
            deliver(serial, event);
    }
}

// ---- PassphraseKeys -------------------------------------------------------------------------

struct PassphraseKeys::Entry : LockedAllocation
{
    Digest digest{};
    std::array<std::uint8_t, kIvSize> iv{};
    std::shared_ptr<const KeyStream> stream;
    // Holds a value of the m_uses counter, not a time; the smallest one marks the least recently
    // used entry.
    std::uint64_t lastUse = 0;
};

PassphraseKeys& PassphraseKeys::instance()
{
    static PassphraseKeys* keys = new PassphraseKeys;
    return *keys;
}

std::shared_ptr<const KeyStream> PassphraseKeys::get(DigestView digest, IvView iv)
{
    const auto matches = [&](const Entry& e) {
        return std::equal(digest.begin(), digest.end(), e.digest.begin()) &&
               std::equal(iv.begin(), iv.end(), e.iv.begin());
    };
    {
        std::lock_guard lock(m_mutex);
        for (auto& e : m_entries)
            if (matches(*e)) {
                e->lastUse = ++m_uses;
                return e->stream;
            }
    }
    // Derived without the lock: other pairs need not wait 100 000 rounds.
    std::shared_ptr<const KeyStream> stream = passphraseKeyStream(digest, iv);
    auto entry = std::make_unique<Entry>();
    std::copy(digest.begin(), digest.end(), entry->digest.begin());
    std::copy(iv.begin(), iv.end(), entry->iv.begin());
    entry->stream = stream;
    std::lock_guard lock(m_mutex);
    // The search is repeated because the lock was free during the derivation. Without it, two
    // threads asking for the same pair would leave two entries.
    for (auto& e : m_entries)
        if (matches(*e)) {
            e->lastUse = ++m_uses;
            return e->stream; // another thread derived it meanwhile
        }
    entry->lastUse = ++m_uses;
    if (m_entries.size() >= kMaxCachedPassphraseKeys) {
        // With eight entries last used at 3 to 10, the new one gets 11 and the entry with 3 goes.
        // Callers still using its stream keep it alive through their shared pointer.
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                       [](const auto& a, const auto& b) { return a->lastUse < b->lastUse; });
        m_entries.erase(oldest);
    }
    m_entries.push_back(std::move(entry));
    return stream;
}

void PassphraseKeys::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

void PassphraseKeys::forgetAfterFork()
{
    // The entries sat in wipe-on-fork pages: in the child they are zeros, with nothing to release.
    for (auto& e : m_entries)
        (void)e.release();
    // The pointers are null by now, so clearing the vector runs no Entry destructor on the wiped
    // memory.
    m_entries.clear();
}

} // namespace zxp::zxpapi
