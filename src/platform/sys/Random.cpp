#include "platform/sys/Random.h"

#include <atomic>
#include <cerrno>

#include <sys/random.h>

namespace zxp::platform {

namespace {
std::atomic<int> g_failing{0};
}

FailRandomForTesting::FailRandomForTesting()
{
    ++g_failing;
}

FailRandomForTesting::~FailRandomForTesting()
{
    --g_failing;
}

bool fillRandom(std::span<std::uint8_t> out)
{
    if (g_failing.load() != 0)
        return false;
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace zxp::platform
