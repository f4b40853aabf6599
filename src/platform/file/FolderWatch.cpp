/*
 * Wraps a single inotify descriptor. add registers folders on it; read waits once with poll, then
 * drains the queue into a list of events, each carrying the watch number that add returned for its
 * folder. The descriptor is non-blocking, which the draining loop relies on to end. If it could
 * not be opened, add returns -1 and read returns an empty list at once.
 */
#include "platform/file/FolderWatch.h"

#include <cerrno>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace zxp {

FolderWatch::FolderWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int FolderWatch::add(const std::filesystem::path& folder)
{
    if (m_fd < 0)
        return -1;
    // IN_ONLYDIR makes the call fail for anything but a folder, and IN_EXCL_UNLINK stops events
    // for files already unlinked but still open. Adding the same folder again gives the same id.
    return ::inotify_add_watch(m_fd, folder.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR |
                                   IN_DONT_FOLLOW | IN_EXCL_UNLINK);
}

std::vector<FolderEvent> FolderWatch::read(std::chrono::milliseconds wait, bool* overflowed)
{
    std::vector<FolderEvent> out;
    if (overflowed != nullptr)
        *overflowed = false;
    if (m_fd < 0)
        return out;
    pollfd p{m_fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return out;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t got = ::read(m_fd, buf, sizeof buf);
        // Once the queue is empty the read fails with EAGAIN, the normal way out of the loop.
        if (got <= 0)
            break;
        for (ssize_t pos = 0; pos < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + pos);
            // Records differ in length: `len` counts the name with its zero padding, so header
            // plus `len` leads to the next record. `e` still points at the present one.
            pos += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_Q_OVERFLOW) != 0 && overflowed != nullptr)
                *overflowed = true;
            // A record without a name is about the watched folder itself or the queue, as with
            // IN_IGNORED or an overflow, so there is no entry to report.
            if (e->len == 0)
                continue;
            FolderEvent event;
            event.watch = e->wd;
            event.name = e->name;
            event.cookie = e->cookie;
            if ((e->mask & IN_CREATE) != 0)
                event.kind = FolderChange::Created;
            else if ((e->mask & IN_MOVED_TO) != 0)
                event.kind = FolderChange::MovedIn;
            else if ((e->mask & IN_MOVED_FROM) != 0)
                event.kind = FolderChange::MovedOut;
            else if ((e->mask & IN_DELETE) != 0)
                event.kind = FolderChange::Removed;
            else if ((e->mask & IN_CLOSE_WRITE) != 0)
                event.kind = FolderChange::Written;
            else
                continue;
            out.push_back(std::move(event));
        }
    }
    return out;
}

} // namespace zxp
