/*
 * Keeps a per-process table that maps handles to events and arms each event with a one-shot watch
 * on a hive key. Arming ends with a wake of the background thread, which picks the hives worth a
 * look and compares their logged changes with the armed watches. The table, the watched folders
 * and the polling flag live in one hub under its mutex. That mutex is released before a hive
 * transaction begins, because a transaction may wait a long time for the hive.
 */
#include "platform/registry/ChangeEvents.h"

#include "platform/registry/RegistryInternal.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace zxp::platform::registry {
namespace {

using namespace win;

// Without inotify (or past its watch limit) the thread looks at the armed hives this often instead.
constexpr int kPollIntervalMs = 250;

struct Event
{
    explicit Event(int descriptor) : fd(descriptor) {}
    ~Event()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice.
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    int fd;
    bool signalled = false;
    // One-shot: signalling clears it, and the event must be armed again to report another change.
    bool armed = false;
    ArmRequest request;
    std::int64_t seq = 0; // changes up to here are already accounted for
};

struct Hub
{
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Event>> events;
    // The first handle is 16, then 20, 24 and so on, so a handle is never null and a closed one is
    // not issued again by the same hub.
    std::uintptr_t next = 0x10;
    bool started = false;
    bool polling = false;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::unordered_map<int, std::filesystem::path> folders; // inotify watch descriptor → folder
};

// The hub must outlive the detached thread that runs on it, so it is never deleted.
Hub* g_hub = new Hub;
// Hubs left behind by fork(): their mutexes may be held by threads that do not exist in the child.
std::vector<Hub*>* g_abandoned = new std::vector<Hub*>;

std::shared_ptr<Event> findEvent(Hub& hub, HREGEVENT handle)
{
    auto it = hub.events.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == hub.events.end() ? nullptr : it->second;
}

// Callers hold the hub's mutex.
void signal(Event& ev)
{
    ev.armed = false;
    // Dropping the request also releases the event's share in the hive.
    ev.request = ArmRequest{};
    if (ev.signalled)
        return;
    ev.signalled = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ev.fd, &one, sizeof one);
}

// Callers hold the hub's mutex. The read empties the eventfd's counter and, being non-blocking,
// returns at once when it is already zero. An armed event stays armed.
void reset(Event& ev)
{
    ev.signalled = false;
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(ev.fd, &value, sizeof value);
}

// True for the base itself and for what lies below it. With base "a\b", "a\b\c" is within but
// "a\bc" is not, because a separator must follow the prefix. An empty base is the hive root and
// contains everything.
bool within(const std::string& path, const std::string& base)
{
    if (base.empty())
        return true;
    return path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
           (path.size() == base.size() || path[base.size()] == '\\');
}

void wake(Hub& hub)
{
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(hub.wakeFd, &one, sizeof one);
}

// Called without the hub's mutex. It reads the log once, from the lowest mark among the hive's
// armed events, then lets each event skip the rows it has already accounted for.
void evaluate(Hub& hub, const std::shared_ptr<Hive>& hive)
{
    std::int64_t from = -1;
    {
        std::lock_guard lock(hub.mutex);
        for (auto& [h, ev] : hub.events)
            if (ev->armed && ev->request.hive == hive && (from < 0 || ev->seq < from))
                from = ev->seq;
    }
    if (from < 0)
        return;
    std::vector<ChangeRow> rows;
    bool lost = false;
    {
        Hive::Txn txn(*hive, false);
        // On failure the marks stay where they are, so a later look reads the same changes again.
        if (txn.changesSince(from, rows, lost) != ERROR_SUCCESS)
            return;
    }
    if (rows.empty())
        return;
    std::lock_guard lock(hub.mutex);
    for (auto& [h, ev] : hub.events) {
        if (!ev->armed || ev->request.hive != hive)
            continue;
        // An event armed before the oldest kept change may have missed some: it reports a change
        // rather than stay silent about one.
        if (lost && ev->seq < rows.front().seq - 1) {
            signal(*ev);
            continue;
        }
        for (const ChangeRow& row : rows) {
            if (row.seq > ev->seq &&
                changeMeetsWatch(row.path, row.kind, ev->request.path, ev->request.subtree, ev->request.filter)) {
                signal(*ev);
                break;
            }
        }
        if (ev->armed)
            ev->seq = std::max(ev->seq, rows.back().seq);
    }
}

void run(Hub* hubPtr)
{
    Hub& hub = *hubPtr;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{hub.wakeFd, POLLIN, 0}, {hub.inotifyFd, POLLIN, 0}};
        bool polling;
        {
            std::lock_guard lock(hub.mutex);
            polling = hub.polling;
        }
        int n = ::poll(fds, hub.inotifyFd >= 0 ? 2 : 1, polling ? kPollIntervalMs : -1);
        // Keeps a lasting poll error from turning the loop into a busy spin.
        if (n < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));

        bool all = polling;
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] auto r = ::read(hub.wakeFd, &v, sizeof v);
            // A wake does not say which event was armed, so every hive with an armed event is
            // looked at.
            all = true;
        }
        std::vector<std::pair<std::filesystem::path, std::string>> touched;
        if (hub.inotifyFd >= 0 && (fds[1].revents & POLLIN)) {
            ssize_t len;
            while ((len = ::read(hub.inotifyFd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(hub.mutex);
                for (char* p = buffer; p < buffer + len;) {
                    auto* e = reinterpret_cast<inotify_event*>(p);
                    // Records vary in length, as the name follows the fixed part. Stepping on
                    // first lets the loop skip a record with continue.
                    p += sizeof(inotify_event) + e->len;
                    auto it = hub.folders.find(e->wd);
                    if (it == hub.folders.end())
                        continue;
                    if (e->mask & IN_IGNORED)
                        hub.folders.erase(it);
                    else if (e->len > 0)
                        touched.emplace_back(it->second, std::string(e->name));
                    else if (e->mask & IN_Q_OVERFLOW)
                        all = true;
                }
            }
        }

        // Holds shared pointers, so a hive stays alive through evaluate even when its last event
        // is signalled or closed meanwhile.
        std::vector<std::shared_ptr<Hive>> hives;
        {
            std::lock_guard lock(hub.mutex);
            std::unordered_set<Hive*> seen;
            for (auto& [h, ev] : hub.events) {
                const auto& hive = ev->request.hive;
                if (!ev->armed || hive == nullptr || hive->standIn() || seen.count(hive.get()) != 0)
                    continue;
                bool hit = all;
                const std::string base = hive->file().filename().string();
                // A prefix match, so the hive's "-wal" and "-copy" files count as well as the file
                // itself. A needless hit only costs a read of the log.
                for (const auto& [folder, name] : touched)
                    hit = hit || (folder == hive->file().parent_path() && name.compare(0, base.size(), base) == 0);
                if (hit) {
                    seen.insert(hive.get());
                    hives.push_back(hive);
                }
            }
        }
        for (const auto& hive : hives)
            evaluate(hub, hive);
    }
}

// Callers hold the hub's mutex. Starts the thread on first use and watches the hive's folder.
void watchFolder(Hub& hub, const std::filesystem::path& folder)
{
    if (!hub.started) {
        hub.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        hub.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        hub.polling = hub.inotifyFd < 0;
        hub.started = true;
        std::thread(run, &hub).detach();
    }
    if (hub.inotifyFd < 0 || folder.empty())
        return;
    // IN_ATTRIB catches the time stamp set after a commit, and IN_MOVED_TO the rename that
    // publishes a new copy. Adding a folder again yields the same watch descriptor, so its map
    // entry is simply rewritten.
    int wd = ::inotify_add_watch(hub.inotifyFd, folder.c_str(), IN_ATTRIB | IN_CREATE | IN_MOVED_TO);
    if (wd < 0)
        hub.polling = true;
    else
        hub.folders[wd] = folder;
}

} // namespace

// Deleting the watched key or one of its ancestors meets the watch whatever its filter or subtree
// flag. Otherwise kind and filter must share one of the low four bits: kind 5 meets filter 1, kind
// 4 does not.
bool changeMeetsWatch(const std::string& changePath, int changeKind, const std::string& watchPath, bool subtree,
                      DWORD filter)
{
    if ((changeKind & kChangeDeleted) != 0 && within(watchPath, changePath))
        return true;
    if ((static_cast<DWORD>(changeKind) & filter & 0xF) == 0)
        return false;
    return changePath == watchPath || (subtree && within(changePath, watchPath));
}

HREGEVENT createChangeEvent()
{
    registerForkHandler();
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto ev = std::make_shared<Event>(fd);
    std::lock_guard lock(g_hub->mutex);
    std::uintptr_t handle = g_hub->next;
    g_hub->next += 4;
    g_hub->events.emplace(handle, std::move(ev));
    return reinterpret_cast<HREGEVENT>(handle);
}

bool closeChangeEvent(HREGEVENT event)
{
    std::lock_guard lock(g_hub->mutex);
    // A thread inside waitChangeEvent holds its own reference, so the descriptor stays open until
    // that wait returns.
    return g_hub->events.erase(reinterpret_cast<std::uintptr_t>(event)) != 0;
}

bool resetChangeEvent(HREGEVENT event)
{
    std::lock_guard lock(g_hub->mutex);
    auto ev = findEvent(*g_hub, event);
    if (ev == nullptr)
        return false;
    reset(*ev);
    return true;
}

// The descriptor still belongs to the event, so the caller must not close it. An unknown handle
// gives -1.
int changeEventFd(HREGEVENT event)
{
    std::lock_guard lock(g_hub->mutex);
    auto ev = findEvent(*g_hub, event);
    return ev == nullptr ? -1 : ev->fd;
}

// Polls without reading, so the event stays signalled until it is reset or armed again. An
// interrupted poll resumes with only the time left before the deadline.
DWORD waitChangeEvent(HREGEVENT event, DWORD milliseconds)
{
    std::shared_ptr<Event> ev;
    {
        std::lock_guard lock(g_hub->mutex);
        ev = findEvent(*g_hub, event);
    }
    if (ev == nullptr)
        return WAIT_FAILED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd p{ev->fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout);
        if (n > 0)
            return WAIT_OBJECT_0;
        if (n == 0)
            return WAIT_TIMEOUT;
        if (errno != EINTR)
            return WAIT_FAILED;
    }
}

LSTATUS armChangeEvent(HREGEVENT event, const ArmRequest& request)
{
    Hub& hub = *g_hub;
    {
        std::lock_guard lock(hub.mutex);
        if (findEvent(hub, event) == nullptr)
            return ERROR_INVALID_HANDLE;
        // The folder is watched before the mark is read, so no change can fall between the two.
        if (!request.hive->standIn())
            watchFolder(hub, request.hive->file().parent_path());
    }
    std::int64_t seq = 0;
    {
        Hive::Txn txn(*request.hive, false);
        bool exists = false;
        LSTATUS st = txn.keyExists(request.keyId, exists);
        if (st == ERROR_SUCCESS && !exists)
            st = ERROR_KEY_DELETED;
        if (st == ERROR_SUCCESS)
            st = txn.lastChange(seq);
        if (st != ERROR_SUCCESS)
            return st;
    }
    std::lock_guard lock(hub.mutex);
    // Looked up again because the event may have been closed while the mutex was free.
    auto ev = findEvent(hub, event);
    if (ev == nullptr)
        return ERROR_INVALID_HANDLE;
    reset(*ev);
    ev->armed = true;
    ev->request = request;
    ev->seq = seq;
    if (hub.started)
        wake(hub);
    return ERROR_SUCCESS;
}

void keyHandleClosed(std::uintptr_t keyHandle)
{
    std::lock_guard lock(g_hub->mutex);
    for (auto& [h, ev] : g_hub->events)
        if (ev->armed && ev->request.keyHandle == keyHandle)
            signal(*ev);
}

void abandonChangeEventsAfterFork()
{
    // The old hub is neither locked nor freed. The new one has no thread until a watch on a hive
    // file is armed in the child.
    g_abandoned->push_back(g_hub);
    g_hub = new Hub;
}

} // namespace zxp::platform::registry
