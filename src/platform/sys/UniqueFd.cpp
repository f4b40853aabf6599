/*
 * Closes the old descriptor before taking the new one.
 */
#include "platform/sys/UniqueFd.h"

#include <unistd.h>

namespace zxp::platform {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace zxp::platform
