/*
 * Counts the living test objects; startWorker asks through workerStartRefused and starts nothing
 * while the count is above zero.
 */
#include "platform/sys/Worker.h"

#include <atomic>

namespace zxp::platform {

namespace {
std::atomic<int> g_refusing{0};
}

bool detail::workerStartRefused() noexcept
{
    return g_refusing.load() != 0;
}

FailWorkerStartForTesting::FailWorkerStartForTesting()
{
    ++g_refusing;
}

FailWorkerStartForTesting::~FailWorkerStartForTesting()
{
    --g_refusing;
}

} // namespace zxp::platform
