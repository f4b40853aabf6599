#pragma once
// Tells when this process's mount table changes: the kernel marks /proc/self/mountinfo as an
// exceptional condition whenever a mount comes or goes, and reading the table through the same
// descriptor clears the mark. Event loops watch fd() themselves; a plain thread calls wait().
#include <vector>

#include "platform/sys/BlockDevices.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::platform {

class MountTableWatch
{
public:
    MountTableWatch();
    MountTableWatch(const MountTableWatch&) = delete;
    MountTableWatch& operator=(const MountTableWatch&) = delete;

    // False when the table could not be opened: nothing will ever be reported.
    bool watching() const { return m_table.valid(); }
    int fd() const { return m_table.get(); }
    // True when the table changed since it was last read, waiting at most timeoutMilliseconds for it
    // (-1: for ever). The mark stays until read() is called.
    bool wait(int timeoutMilliseconds) const;
    // The table as it is now; reading it clears the mark.
    std::vector<MountEntry> read();

private:
    UniqueFd m_table;
};

} // namespace zxp::platform
