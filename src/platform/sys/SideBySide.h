#pragma once
// Runs a few pieces of one job side by side: work(0) on the calling thread, the others on threads of
// their own, all joined before it returns. A piece whose thread cannot be had runs on the calling
// thread, so the job is always done whole.
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace zxp::platform {

inline void sideBySide(std::size_t n, const std::function<void(std::size_t)>& work)
{
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < n; ++i) {
        try {
            workers.emplace_back(work, i);
        } catch (const std::system_error&) {
            work(i);
        }
    }
    if (n > 0)
        work(0);
    for (std::thread& w : workers)
        w.join();
}

} // namespace zxp::platform
