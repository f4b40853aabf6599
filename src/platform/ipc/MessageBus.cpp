/*
 * Carries window messages between processes of one user over Unix stream sockets, finding windows
 * through a directory of records. Each request is one frame on a connection of its own: a post is
 * done once written, while a sent request waits there for its reply. The receiver's dispatch()
 * accepts, reads and delivers on the calling thread, queueing posts by connection number and
 * answering sent requests directly. A thread that waits for a reply goes on answering requests
 * sent to its own windows, so two windows that send to each other do not block for good.
 */
#include "platform/ipc/MessageBus.h"

#include "platform/ipc/MessageNames.h"
#include "platform/ipc/WindowDirectory.h"
#include "platform/ipc/Wire.h"
#include "platform/named/FileUtil.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxp::platform {
using namespace zxp::win;
using ipc::Frame;
using ipc::FrameKind;
using ipc::FrameReader;
using ipc::WindowDirectory;
using ipc::WindowRecord;

namespace {

// Connections of senders whose request is not yet read in full; more are turned away.
constexpr std::size_t kMaxConnections = 128;
// Requests delivered per dispatch call, so that a flood cannot keep the owner's loop from its other work.
constexpr int kMaxDeliveriesPerCall = 256;
// How long a post may wait for room in a window's queue of connections before it fails.
constexpr int kPostTimeoutMs = 5000;
// Marks the listening socket in epoll events; connection numbers start at 1, so the two cannot be
// confused.
constexpr std::uint64_t kListenTag = 0;

using Clock = std::chrono::steady_clock;

// A handle is the window's id in a pointer type, not an address, so it means the same in every
// process; windowOf() is the way back.
std::uint64_t idOf(HWND window)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window));
}

HWND windowOf(std::uint64_t id)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
}

// The kernel supplies the peer's credentials, so the other side cannot state them itself. A failed
// query counts as a stranger.
bool peerIsSameUser(int socket)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid();
}

// Milliseconds left before the deadline, for poll(); -1 for none.
int msLeft(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A deadline that has passed gives 0, so poll() looks once without waiting. The cap of 1 << 30
    // ms, about 12 days, keeps the value within an int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// INFINITE becomes an empty optional, which msLeft() turns into poll()'s endless wait.
std::optional<Clock::time_point> deadlineAfter(UINT timeoutMs)
{
    if (timeoutMs == INFINITE)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

// ---- the receiving side ------------------------------------------------------------------------

class WindowEndpoint::Core : public std::enable_shared_from_this<WindowEndpoint::Core>
{
public:
    ~Core();

    LSTATUS create(std::u16string_view className, std::u16string_view title, Handler handler);
    LSTATUS setTitle(std::u16string_view title);
    void close();
    bool closed() const { return m_closed; }
    std::uint64_t id() const { return m_record.id; }
    // transmit() compares this with the calling thread to tell whether it may call the handler
    // directly.
    std::thread::id owner() const { return m_owner; }
    int pollFd() const { return m_closed ? -1 : m_outer.get(); }
    // Readable when a connection or a request has something new; posted requests already read do
    // not count, so that a sender waiting for its answer does not spin on them.
    int incomingFd() const { return m_inner.get(); }

    // sentOnly: deliver sent requests and keep posted ones queued (used while this thread waits
    // for an answer of its own).
    int dispatch(bool sentOnly);
    // Runs the handler on the calling thread; both dispatch() and a send from the owner's own
    // thread end here.
    LRESULT deliver(UINT message, WPARAM wParam, LPARAM lParam);

private:
    // A sender's connection, numbered in the order connections were accepted.
    struct Connection
    {
        // Also the connection's epoll tag and its key in m_connections, and later the post's key
        // in m_posted.
        std::uint64_t serial = 0;
        // The sender's process id, by which heldBack() keeps the posts of one process in order.
        pid_t peer = 0;
        // Closes with the last shared pointer, so a connection that forget() has dropped can still
        // carry its reply.
        UniqueFd fd;
        FrameReader reader;
        Frame request;
    };
    // Holds no descriptor: a post gets no answer, so its connection can close as soon as the
    // request is read.
    struct Posted
    {
        pid_t peer = 0;
        Frame frame;
    };

    void acceptAll(std::vector<std::shared_ptr<Connection>>& sent);
    // Reads what has arrived; a whole post is queued, a whole sent request goes to `sent` (its
    // connection carries the answer), a broken or refused one is dropped.
    void readFrom(std::shared_ptr<Connection> c, std::vector<std::shared_ptr<Connection>>& sent);
    // Takes a connection out of the epoll set and the map; whoever still holds the shared pointer
    // keeps it open.
    void forget(std::uint64_t serial);
    void listenWhileRoom();
    // A post waits while an earlier connection of its process is still incomplete: a sender thread
    // may lose the processor between connecting and writing, and its next post must not overtake.
    bool heldBack(std::uint64_t serial, pid_t peer) const;
    int deliverPosted(int budget);
    LRESULT deliverFrame(Frame& frame);

    WindowRecord m_record;
    Handler m_handler;
    std::thread::id m_owner;
    // True until create() has succeeded, so close() does nothing for a core that never became a
    // window.
    bool m_closed = true;
    // A duplicate of the directory's descriptor, with which close() can unlink the window's files
    // later.
    UniqueFd m_dir;
    UniqueFd m_held; // the record's descriptor; its exclusive lock is the window's life
    UniqueFd m_listen;
    // Epoll set of the listening socket and the unfinished connections.
    UniqueFd m_inner;
    // Epoll set of m_inner and m_queued: the one descriptor that the owner's loop has to watch.
    UniqueFd m_outer;
    UniqueFd m_queued; // eventfd: readable while posted requests wait in m_posted
    // Whether m_listen is in m_inner at the moment; listenWhileRoom() keeps the two in step.
    bool m_listening = false;
    std::map<std::uint64_t, std::shared_ptr<Connection>> m_connections; // requests not yet whole
    std::uint64_t m_nextSerial = 1;
    std::map<std::uint64_t, Posted> m_posted; // by connection number
};

namespace {

// Windows of this process by id, and the windows each thread owns (answered while it waits).
// Never destroyed: windows held by static objects close during exit, after this file's statics.
struct Endpoints
{
    std::mutex mutex;
    // Weak, so that the table does not keep a window alive.
    std::map<std::uint64_t, std::weak_ptr<WindowEndpoint::Core>> byId;
};

Endpoints& endpoints()
{
    static auto* all = new Endpoints;
    return *all;
}
// Belongs to one thread and needs no lock; create() adds to it and awaitReply() removes the
// entries that have expired.
thread_local std::vector<std::weak_ptr<WindowEndpoint::Core>> t_ownWindows;

// Null when the id belongs to another process or the window is already gone.
std::shared_ptr<WindowEndpoint::Core> localEndpoint(std::uint64_t id)
{
    std::lock_guard lock(endpoints().mutex);
    auto it = endpoints().byId.find(id);
    return it == endpoints().byId.end() ? nullptr : it->second.lock();
}

} // namespace

WindowEndpoint::Core::~Core()
{
    close();
}

// Reserves an id, makes the socket listen and only then commits the record, so a sender that finds
// the window has something to connect to. The members that other threads read are set before the
// window enters the process-wide table.
LSTATUS WindowEndpoint::Core::create(std::u16string_view className, std::u16string_view title, Handler handler)
{
    // An empty handler is refused here because deliver() calls it without testing.
    if (className.size() > ipc::kMaxClassLength || title.size() > ipc::kMaxTitleLength || !handler)
        return ERROR_INVALID_PARAMETER;
    WindowDirectory dir;
    LSTATUS status = dir.open();
    std::uint64_t id = 0;
    if (status != ERROR_SUCCESS || (status = dir.allocateId(id)) != ERROR_SUCCESS)
        return status;
    m_held.reset(dir.reserve(id, status));
    if (m_held.get() < 0)
        return status;

    sockaddr_un address{};
    socklen_t length = 0;
    // A socket file left under this name would make bind() fail, so it is removed first.
    std::string socketName = WindowDirectory::socketName(id);
    ::unlinkat(dir.fd(), socketName.c_str(), 0);
    m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    m_inner.reset(::epoll_create1(EPOLL_CLOEXEC));
    m_outer.reset(::epoll_create1(EPOLL_CLOEXEC));
    m_queued.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // The chain stops at the first failure, so bind() and listen() run only with valid descriptors
    // and a filled address.
    bool ok = m_listen.get() >= 0 && m_inner.get() >= 0 && m_outer.get() >= 0 && m_queued.get() >= 0 &&
              dir.socketAddress(id, address, length) &&
              ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::listen(m_listen.get(), SOMAXCONN) == 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // One epoll set inside another: a new connection or request makes m_inner readable, and
    // through it m_outer. The events need no tag, since only the readiness of m_outer is used.
    ok = ok && ::epoll_ctl(m_outer.get(), EPOLL_CTL_ADD, m_inner.get(), &ev) == 0;
    ok = ok && ::epoll_ctl(m_outer.get(), EPOLL_CTL_ADD, m_queued.get(), &ev) == 0;

    m_record.id = id;
    m_record.pid = static_cast<std::uint32_t>(::getpid());
    m_record.className.assign(className);
    m_record.title.assign(title);
    // From the reservation on, a failure has to withdraw the id, since close() does nothing while
    // m_closed is still true.
    if (!ok || (status = dir.commit(m_held.get(), m_record)) != ERROR_SUCCESS) {
        dir.withdraw(id);
        return ok ? status : ERROR_ACCESS_DENIED;
    }
    listenWhileRoom();
    if (!m_listening) {
        dir.withdraw(id);
        return ERROR_ACCESS_DENIED;
    }
    m_dir.reset(::dup(dir.fd()));
    m_handler = std::move(handler);
    m_owner = std::this_thread::get_id();
    m_closed = false;
    {
        std::lock_guard lock(endpoints().mutex);
        // weak_from_this() works only because WindowEndpoint::create() made this object with
        // make_shared.
        endpoints().byId[id] = weak_from_this();
    }
    t_ownWindows.push_back(weak_from_this());
    return ERROR_SUCCESS;
}

LSTATUS WindowEndpoint::Core::setTitle(std::u16string_view title)
{
    if (m_closed)
        return ERROR_INVALID_WINDOW_HANDLE;
    if (title.size() > ipc::kMaxTitleLength)
        return ERROR_INVALID_PARAMETER;
    WindowDirectory dir;
    LSTATUS status = dir.open();
    if (status != ERROR_SUCCESS)
        return status;
    // The change is made on a copy, so a failed republish leaves the old record in memory.
    WindowRecord changed = m_record;
    changed.title.assign(title);
    // The raw descriptor is lent out, because republish() may replace it; the reset after the call
    // takes back whichever one is current, on failure too.
    int held = m_held.release();
    status = dir.republish(changed, held); // on success it has swapped `held` for the new record's
    m_held.reset(held);
    if (status == ERROR_SUCCESS)
        m_record = std::move(changed);
    return status;
}

void WindowEndpoint::Core::close()
{
    if (m_closed)
        return;
    // Set before anything is torn down, so that the loops of a dispatch() further up the stack
    // stop when they next test it.
    m_closed = true;
    {
        std::lock_guard lock(endpoints().mutex);
        endpoints().byId.erase(m_record.id);
    }
    if (m_dir.get() >= 0) {
        ::unlinkat(m_dir.get(), WindowDirectory::recordName(m_record.id).c_str(), 0);
        ::unlinkat(m_dir.get(), WindowDirectory::socketName(m_record.id).c_str(), 0);
    }
    // Closing the descriptor gives up the lock, after both files have been unlinked.
    m_held.reset();
    m_listen.reset();
    // Senders waiting for an answer see their connection close; one being answered right now
    // (a handler that closes its own window) is closed when its answer has gone.
    m_connections.clear();
    m_posted.clear();
    m_inner.reset();
    m_outer.reset();
    m_queued.reset();
}

void WindowEndpoint::Core::forget(std::uint64_t serial)
{
    // An unknown number is ignored, so forgetting a connection twice does no harm. The removal
    // from epoll is explicit because a sent request's descriptor stays open until its reply has
    // gone, and would go on raising events.
    auto it = m_connections.find(serial);
    if (it == m_connections.end())
        return;
    ::epoll_ctl(m_inner.get(), EPOLL_CTL_DEL, it->second->fd.get(), nullptr);
    m_connections.erase(it);
    listenWhileRoom();
}

// Beyond kMaxConnections incomplete requests, new senders wait in the socket's backlog (and a post
// fails there, reported, after its timeout) instead of being accepted and lost.
void WindowEndpoint::Core::listenWhileRoom()
{
    bool room = m_connections.size() < kMaxConnections;
    // Epoll is touched only when the state changes: adding a descriptor twice or removing an
    // absent one would fail.
    if (room == m_listening || m_listen.get() < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    // The flag changes only if the call succeeded; create() relies on this to notice that the
    // window cannot listen.
    if (::epoll_ctl(m_inner.get(), room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, m_listen.get(), &ev) == 0)
        m_listening = room;
}

void WindowEndpoint::Core::acceptAll(std::vector<std::shared_ptr<Connection>>& sent)
{
    // A request that arrives whole leaves m_connections within readFrom(), so the limit counts
    // only those still incomplete, and one call may accept more than 128.
    while (m_connections.size() < kMaxConnections) {
        UniqueFd fd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            // One interrupted call or a client that has already left does not end the round; other
            // errors do, such as EAGAIN for an empty backlog.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::geteuid())
            continue; // closing refuses it
        auto c = std::make_shared<Connection>();
        c->serial = m_nextSerial++;
        c->peer = cred.pid;
        c->fd = std::move(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c->serial;
        // Without epoll nobody would read it again, so the connection is dropped, which closes it.
        if (::epoll_ctl(m_inner.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0)
            continue;
        m_connections.emplace(c->serial, c);
        readFrom(c, sent); // most requests are there already
    }
    // With 128 unfinished connections this takes the listener out of m_inner, which would
    // otherwise stay readable and keep the loop awake; forget() puts it back.
    listenWhileRoom();
}

// The pointer is taken by value on purpose: callers pass the map's own element, which forget()
// erases while this function still uses the connection.
void WindowEndpoint::Core::readFrom(std::shared_ptr<Connection> c, std::vector<std::shared_ptr<Connection>>& sent)
{
    for (;;) {
        auto into = c->reader.want();
        ssize_t n = ::recv(c->fd.get(), into.data(), into.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing more for now: the reader keeps the part it has, and epoll reports the connection
        // again when the rest arrives.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) { // the sender went away before its request was whole
            forget(c->serial);
            return;
        }
        switch (c->reader.advance(static_cast<std::size_t>(n))) {
        case FrameReader::State::NeedMore:
            continue;
        case FrameReader::State::Complete:
            c->request = c->reader.take();
            forget(c->serial); // a sent request's connection lives on in `sent` for the answer
            // Queued under the connection's number, so posts are delivered in the order they were
            // accepted even if a later one was complete first.
            if (c->request.kind == FrameKind::Post)
                m_posted.emplace(c->serial, Posted{c->peer, std::move(c->request)});
            else
                sent.push_back(c);
            return;
        case FrameReader::State::Malformed:
            forget(c->serial);
            return;
        }
    }
}

LRESULT WindowEndpoint::Core::deliver(UINT message, WPARAM wParam, LPARAM lParam)
{
    auto handler = m_handler; // the handler may close the window, and with it m_handler's owner
    return handler(windowOf(m_record.id), message, wParam, lParam);
}

LRESULT WindowEndpoint::Core::deliverFrame(Frame& frame)
{
    // The structure is built anew around the received bytes. It and the payload live only for the
    // handler's call, so a handler that needs the data later has to copy it.
    if (frame.kind == FrameKind::CopyData) {
        COPYDATASTRUCT data{static_cast<ULONG_PTR>(frame.dwData), static_cast<DWORD>(frame.payload.size()),
                            frame.payload.empty() ? nullptr : frame.payload.data()};
        return deliver(WM_COPYDATA, static_cast<WPARAM>(frame.wParam), reinterpret_cast<LPARAM>(&data));
    }
    return deliver(frame.message, static_cast<WPARAM>(frame.wParam), static_cast<LPARAM>(frame.lParam));
}

bool WindowEndpoint::Core::heldBack(std::uint64_t serial, pid_t peer) const
{
    for (const auto& [earlier, c] : m_connections) {
        // The map is sorted by number, so the search can end here. With connection 5 of process 70
        // unfinished, post 7 of process 70 waits while post 6 of process 80 may go.
        if (earlier >= serial)
            break;
        if (c->peer == peer)
            return true;
    }
    return false;
}

int WindowEndpoint::Core::deliverPosted(int budget)
{
    int delivered = 0;
    for (auto it = m_posted.begin(); it != m_posted.end() && delivered < budget && !m_closed;) {
        if (heldBack(it->first, it->second.peer)) {
            ++it;
            continue;
        }
        // The post is taken out of the queue before the handler runs, because the handler may
        // dispatch again and must not get it twice, or may close the window, which clears the
        // queue.
        Frame f = std::move(it->second.frame);
        std::uint64_t serial = it->first;
        m_posted.erase(it);
        deliverFrame(f);
        ++delivered;
        // The old iterator may be invalid by now, so the walk resumes after the number just
        // delivered.
        it = m_posted.upper_bound(serial); // the handler may have dispatched in between
    }
    return delivered;
}

int WindowEndpoint::Core::dispatch(bool sentOnly)
{
    if (m_closed)
        return 0;
    auto self = shared_from_this(); // a handler may close the window or let go of it
    // Posts left from an earlier call go before anything new is read.
    int delivered = sentOnly ? 0 : deliverPosted(kMaxDeliveriesPerCall);
    while (!m_closed && delivered < kMaxDeliveriesPerCall) {
        epoll_event events[32];
        // A timeout of 0 only collects what is ready. Events that do not fit in the 32 places are
        // still reported in the next round.
        int n = ::epoll_wait(m_inner.get(), events, 32, 0);
        if (n <= 0)
            break;
        std::vector<std::shared_ptr<Connection>> sent;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kListenTag) {
                acceptAll(sent);
                continue;
            }
            // Looked up by number and not through a pointer, so an event for a connection that is
            // gone finds nothing.
            auto it = m_connections.find(events[i].data.u64);
            if (it != m_connections.end())
                readFrom(it->second, sent);
        }
        // Sent requests go first, as they do between the system's windows.
        std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a->serial < b->serial; });
        // All of these are answered even past the limit, as their connections have left the epoll
        // set and would not be reported again. If a handler closes the window, the rest are closed
        // unanswered when `sent` goes out of scope.
        for (auto& c : sent) {
            if (m_closed)
                break;
            LRESULT result = deliverFrame(c->request);
            ++delivered;
            auto reply = ipc::encodeReply(static_cast<std::uint64_t>(result));
            // An empty socket buffer always takes 16 bytes; a sender that gave up is no concern.
            [[maybe_unused]] auto r = ::send(c->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        // The budget may be zero or negative after a large batch of sent requests; deliverPosted()
        // then delivers nothing.
        if (!sentOnly && !m_closed)
            delivered += deliverPosted(kMaxDeliveriesPerCall - delivered);
    }
    if (m_closed)
        return delivered;
    // Leave the outer descriptor readable while posts wait that can go now.
    std::uint64_t drain;
    // A read takes the whole counter and resets it to 0; the next one fails at once because the
    // descriptor does not block, which ends the loop.
    while (::read(m_queued.get(), &drain, sizeof drain) > 0) {
    }
    bool more = delivered >= kMaxDeliveriesPerCall;
    // Posts that are held back do not count, or the owner's loop would spin on them; the rest of
    // the earlier request wakes it through m_inner. Posts left by a sentOnly call do count, so the
    // owner's next poll picks them up.
    for (const auto& [serial, p] : m_posted)
        more = more || !heldBack(serial, p.peer);
    if (more) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(m_queued.get(), &one, sizeof one);
    }
    return delivered;
}

// ---- the sending side --------------------------------------------------------------------------

namespace {

// True for any event, a hang-up or an error included; the caller's next send or receive then finds
// out which. After a signal the wait resumes with the time that remains.
bool waitFor(int fd, short events, const std::optional<Clock::time_point>& deadline, LSTATUS& status)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0)
            return true;
        status = r == 0 ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
}

UniqueFd connectTo(std::uint64_t id, const std::optional<Clock::time_point>& deadline, LSTATUS& status)
{
    WindowDirectory dir;
    WindowRecord record;
    if ((status = dir.open()) != ERROR_SUCCESS)
        return UniqueFd();
    if ((status = dir.find(id, record)) != ERROR_SUCCESS)
        return UniqueFd();
    sockaddr_un address{};
    socklen_t length = 0;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || !dir.socketAddress(id, address, length)) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        return UniqueFd();
    }
    // A blocking connect waits for room in the window's backlog, bounded by the send timeout.
    int ms = msLeft(deadline);
    // A zero timeval means no limit, which suits -1 for no deadline, but an expired deadline must
    // not wait forever and therefore gets 1 ms. With 1500 ms left the value is 1 s and 500000 µs.
    timeval tv{ms < 0 ? 0 : ms / 1000, ms < 0 ? 0 : (ms % 1000) * 1000};
    if (ms == 0)
        tv.tv_usec = 1000;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // On a Unix socket, EAGAIN tells that the backlog stayed full for the whole send timeout.
        // Other errors are taken to mean that the window is gone.
        status = (errno == EAGAIN || errno == ETIMEDOUT) ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE;
        return UniqueFd();
    }
    // Checked before the first byte is sent, so a message does not reach another user's process.
    if (!peerIsSameUser(fd.get())) {
        status = ERROR_ACCESS_DENIED;
        return UniqueFd();
    }
    status = ERROR_SUCCESS;
    return fd;
}

bool sendAll(int fd, const std::byte* data, std::size_t size, const std::optional<Clock::time_point>& deadline,
             LSTATUS& status)
{
    std::size_t done = 0;
    while (done < size) {
        // MSG_DONTWAIT leaves the waiting to waitFor(), which knows the deadline, and MSG_NOSIGNAL
        // turns a closed peer into an error instead of SIGPIPE. A size of 0 never gets here, so a
        // null payload is fine.
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline, status))
                return false;
            continue;
        }
        status = ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    return true;
}

// Waits for the answer while answering messages sent to this thread's own windows.
std::optional<std::uint64_t> awaitReply(int fd, const std::optional<Clock::time_point>& deadline, LSTATUS& status)
{
    std::array<std::byte, ipc::kReplySize> reply{};
    std::size_t have = 0;
    for (;;) {
        // Collected anew each round, since a handler may have opened or closed windows. The shared
        // pointers keep the cores alive until the dispatching below is done.
        std::vector<std::shared_ptr<WindowEndpoint::Core>> own;
        std::erase_if(t_ownWindows, [](const auto& w) { return w.expired(); });
        for (auto& w : t_ownWindows)
            if (auto core = w.lock(); core && !core->closed())
                own.push_back(std::move(core));
        // Entry 0 is the reply's connection; entry i belongs to own[i - 1].
        std::vector<pollfd> fds{{fd, POLLIN, 0}};
        for (auto& core : own)
            fds.push_back({core->incomingFd(), POLLIN, 0});
        int r = ::poll(fds.data(), fds.size(), msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            status = ERROR_TIMEOUT;
            return std::nullopt;
        }
        if (r < 0) {
            status = ERROR_INVALID_WINDOW_HANDLE;
            return std::nullopt;
        }
        // Sent requests are answered even when the reply is there too. Posts stay queued, so their
        // handlers do not run in the middle of somebody's send.
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                own[i - 1]->dispatch(true);
        if (fds[0].revents == 0)
            continue;
        // The reply may come in pieces; `have` counts the bytes so far, and the loop goes on until
        // all of kReplySize is there.
        ssize_t n = ::recv(fd, reply.data() + have, reply.size() - have, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) { // the window closed, its process died, or it refused the request
            status = ERROR_INVALID_WINDOW_HANDLE;
            return std::nullopt;
        }
        if ((have += static_cast<std::size_t>(n)) == reply.size()) {
            auto result = ipc::decodeReply(reply);
            status = result ? ERROR_SUCCESS : ERROR_INVALID_DATA;
            return result;
        }
    }
}

// Carries one request to a window; the answer for sent ones. ERROR_SUCCESS or the reason it failed.
LSTATUS transmit(std::uint64_t id, Frame& frame, const std::byte* payload, std::size_t payloadSize,
                 const std::optional<Clock::time_point>& deadline, LRESULT& result)
{
    result = 0;
    // A send to a window of this same thread is a plain call of its handler, without socket or
    // deadline. A post takes the socket even then, so its handler runs later, from dispatch().
    if (frame.kind != FrameKind::Post) {
        auto local = localEndpoint(id);
        if (local && local->owner() == std::this_thread::get_id()) {
            if (frame.kind == FrameKind::CopyData) {
                // The structure has no const pointer, hence the cast; here the handler sees the
                // caller's own buffer and not a copy.
                COPYDATASTRUCT data{static_cast<ULONG_PTR>(frame.dwData), static_cast<DWORD>(payloadSize),
                                    payloadSize == 0 ? nullptr : const_cast<std::byte*>(payload)};
                result =
                    local->deliver(WM_COPYDATA, static_cast<WPARAM>(frame.wParam), reinterpret_cast<LPARAM>(&data));
            } else {
                result =
                    local->deliver(frame.message, static_cast<WPARAM>(frame.wParam), static_cast<LPARAM>(frame.lParam));
            }
            return ERROR_SUCCESS;
        }
    }
    LSTATUS status;
    UniqueFd fd = connectTo(id, deadline, status);
    if (fd.get() < 0)
        return status;
    auto header = ipc::encodeHeader(frame, static_cast<std::uint32_t>(payloadSize));
    if (!sendAll(fd.get(), header.data(), header.size(), deadline, status) ||
        !sendAll(fd.get(), payload, payloadSize, deadline, status))
        return status;
    // Success means that the bytes were handed to the socket, not that the window has read them.
    if (frame.kind == FrameKind::Post)
        return ERROR_SUCCESS;
    auto reply = awaitReply(fd.get(), deadline, status);
    // Without a reply the result stays 0 and status holds the reason.
    if (reply)
        result = static_cast<LRESULT>(*reply);
    return status;
}

// A Windows-shaped request: WM_COPYDATA carries the COPYDATASTRUCT that lParam points to.
LSTATUS request(HWND window, FrameKind kind, UINT message, WPARAM wParam, LPARAM lParam,
                const std::optional<Clock::time_point>& deadline, LRESULT& result)
{
    result = 0;
    Frame frame;
    frame.kind = kind;
    frame.message = message;
    frame.wParam = wParam;
    frame.lParam = static_cast<std::uint64_t>(lParam);
    const std::byte* payload = nullptr;
    std::size_t payloadSize = 0;
    if (message == WM_COPYDATA) {
        // The sender's buffer is only sure to exist during the call, so this message can be sent
        // but not posted.
        if (kind == FrameKind::Post)
            return ERROR_MESSAGE_SYNC_ONLY;
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // A null pointer is accepted only together with a size of 0.
        if (data == nullptr || data->cbData > ipc::kMaxCopyDataBytes || (data->cbData != 0 && data->lpData == nullptr))
            return ERROR_INVALID_PARAMETER;
        frame.kind = FrameKind::CopyData;
        frame.dwData = data->dwData;
        // The address in lParam means nothing in another process; the receiver builds its own
        // structure in deliverFrame().
        frame.lParam = 0;
        payload = static_cast<const std::byte*>(data->lpData);
        payloadSize = data->cbData;
    }
    if (window != HWND_BROADCAST)
        return transmit(idOf(window), frame, payload, payloadSize, deadline, result);

    WindowDirectory dir;
    LSTATUS status = dir.open();
    if (status != ERROR_SUCCESS)
        return status;
    // Windows are served one after the other under a single deadline: if the first uses 4000 of
    // 5000 ms, 1000 remain for the others. A window that fails does not stop the round or change
    // the result.
    for (const auto& record : dir.live()) {
        LRESULT ignored;
        transmit(record.id, frame, payload, payloadSize, deadline, ignored);
    }
    return ERROR_SUCCESS;
}

HWND findWindow(const std::optional<std::u16string>& className, const std::optional<std::u16string>& title)
{
    WindowDirectory dir;
    LSTATUS status = dir.open();
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return nullptr;
    }
    // A criterion that was not given matches every window, and letter case is ignored; the first
    // match in the directory's order wins.
    for (const auto& record : dir.live()) {
        if ((!className || equalsNoCase(record.className, *className)) &&
            (!title || equalsNoCase(record.title, *title)))
            return windowOf(record.id);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

std::optional<std::u16string> optionalText(const char16_t* text, std::size_t cap)
{
    if (text == nullptr)
        return std::nullopt;
    // Callers pass the limit plus one, so an over-long name stays too long to match; cut to the
    // limit it could match another window's name.
    return std::u16string(text, boundedLength(text, cap));
}

std::optional<std::u16string> optionalText(const char* text, std::size_t cap)
{
    if (text == nullptr)
        return std::nullopt;
    // The limit is counted in characters, and one takes at most four bytes in UTF-8.
    return toUtf16Lossy(std::string_view(text, boundedLength(text, 4 * cap)));
}

} // namespace

// ---- the Windows-shaped calls ------------------------------------------------------------------

} // namespace zxp::platform

namespace zxp::win {
using namespace zxp::platform;

HWND FindWindowW(const char16_t* className, const char16_t* windowName)
{
    return findWindow(optionalText(className, ipc::kMaxClassLength + 1),
                      optionalText(windowName, ipc::kMaxTitleLength + 1));
}

HWND FindWindowA(const char* className, const char* windowName)
{
    return findWindow(optionalText(className, ipc::kMaxClassLength + 1),
                      optionalText(windowName, ipc::kMaxTitleLength + 1));
}

BOOL IsWindow(HWND window)
{
    WindowDirectory dir;
    WindowRecord record;
    // A directory that cannot be opened counts as no such window.
    return dir.open() == ERROR_SUCCESS && dir.find(idOf(window), record) == ERROR_SUCCESS;
}

// The return value and *processId both carry the process id from the window's record; both are 0
// on failure.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId)
{
    WindowDirectory dir;
    WindowRecord record;
    if (dir.open() != ERROR_SUCCESS || dir.find(idOf(window), record) != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        record.pid = 0;
    }
    if (processId != nullptr)
        *processId = record.pid;
    return record.pid;
}

// TRUE means that the request was written to the window's socket; its handler may run much later,
// or not at all if the window closes first.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT ignored;
    LSTATUS status = request(window, FrameKind::Post, message, wParam, lParam,
                             Clock::now() + std::chrono::milliseconds(kPostTimeoutMs), ignored);
    if (status == ERROR_TIMEOUT)
        status = ERROR_NOT_ENOUGH_QUOTA; // the window takes nothing in: its queue is full
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

// Has no deadline, so it lasts as long as the receiver takes. As 0 can also be a genuine answer,
// the return value alone does not show a failure.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result;
    LSTATUS status = request(window, FrameKind::Send, message, wParam, lParam, std::nullopt, result);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return 0;
    }
    return result;
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT, UINT timeoutMs,
                            DWORD_PTR* result)
{
    LRESULT answer;
    LSTATUS status = request(window, FrameKind::Send, message, wParam, lParam, deadlineAfter(timeoutMs), answer);
    // Written on failure too, and is then 0. The return value tells only whether an answer came,
    // and the flags parameter is not used.
    if (result != nullptr)
        *result = static_cast<DWORD_PTR>(answer);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return 0;
    }
    return 1;
}

UINT RegisterWindowMessageW(const char16_t* name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LSTATUS status;
    // One more than the limit is read, so that registerMessageName() can tell an over-long name
    // from one that just fits.
    UINT id = ipc::registerMessageName(std::u16string_view(name, boundedLength(name, ipc::kMaxMessageNameLength + 1)),
                                       status);
    if (id == 0)
        SetLastError(status);
    return id;
}

UINT RegisterWindowMessageA(const char* name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Invalid text is an error here, while the window search converts it with losses: a changed
    // name would register a different message.
    auto wide = toUtf16(std::string_view(name, boundedLength(name, 4 * ipc::kMaxMessageNameLength + 1)));
    if (!wide) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return RegisterWindowMessageW(wide->c_str());
}

} // namespace zxp::win

namespace zxp::platform {

WindowEndpoint::WindowEndpoint() = default;
WindowEndpoint::~WindowEndpoint()
{
    close();
}
WindowEndpoint::WindowEndpoint(WindowEndpoint&&) noexcept = default;
WindowEndpoint& WindowEndpoint::operator=(WindowEndpoint&& other) noexcept
{
    // Assigning to itself must not close the window. close() is called outright because a running
    // dispatch() also holds the core, and letting go of the pointer would leave that window open.
    if (this != &other) {
        close();
        m_core = std::move(other.m_core);
    }
    return *this;
}

LSTATUS WindowEndpoint::create(std::u16string_view className, std::u16string_view title, Handler handler)
{
    // The old window goes first and is not restored if the new one cannot be made; m_core is then
    // empty.
    close();
    auto core = std::make_shared<Core>();
    LSTATUS status = core->create(className, title, std::move(handler));
    if (status == ERROR_SUCCESS)
        m_core = std::move(core);
    return status;
}

LSTATUS WindowEndpoint::setTitle(std::u16string_view title)
{
    return m_core ? m_core->setTitle(title) : ERROR_INVALID_WINDOW_HANDLE;
}

void WindowEndpoint::close()
{
    if (m_core)
        m_core->close();
    m_core.reset();
}

bool WindowEndpoint::isOpen() const
{
    // The core can be closed while m_core is still set, so both are tested.
    return m_core && !m_core->closed();
}

HWND WindowEndpoint::hwnd() const
{
    return isOpen() ? windowOf(m_core->id()) : nullptr;
}

int WindowEndpoint::pollFd() const
{
    return m_core ? m_core->pollFd() : -1;
}

int WindowEndpoint::dispatchPending()
{
    if (!m_core)
        return 0;
    auto core = m_core; // the handler may close this endpoint
    return core->dispatch(false);
}

int WindowEndpoint::waitAndDispatch(std::uint32_t timeoutMs)
{
    int fd = pollFd();
    // A closed window returns at once, because poll() ignores a negative descriptor and would just
    // sit out the timeout.
    if (fd < 0)
        return 0;
    LSTATUS ignored;
    if (!waitFor(fd, POLLIN, deadlineAfter(timeoutMs), ignored))
        return 0;
    // May still return 0, for instance when only part of a request has arrived.
    return dispatchPending();
}

} // namespace zxp::platform
