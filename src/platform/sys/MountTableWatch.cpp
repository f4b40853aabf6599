/*
 * Keeps one descriptor of the mount table for the object's life, polls it for changes and rereads
 * it whole through parseMountInfo.
 */
#include "platform/sys/MountTableWatch.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zxp::platform {

MountTableWatch::MountTableWatch() : m_table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC))
{
    // The entries are dropped here; a caller that needs the starting table calls read() itself.
    if (m_table.valid())
        (void)read();
}

bool MountTableWatch::wait(int timeoutMilliseconds) const
{
    if (!m_table.valid())
        return false;
    pollfd entry{m_table.get(), POLLPRI, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    // The kernel raises POLLERR along with POLLPRI for a changed table, so it counts as a change.
    return ready > 0 && (entry.revents & (POLLPRI | POLLERR)) != 0;
}

std::vector<MountEntry> MountTableWatch::read()
{
    // Without the rewind a second read would begin at the end of the table.
    if (!m_table.valid() || ::lseek(m_table.get(), 0, SEEK_SET) != 0)
        return {};
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(m_table.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return parseMountInfo(text);
}

} // namespace zxp::platform
