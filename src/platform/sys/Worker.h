#pragma once
// Starts a window's worker thread without letting a system out of threads end the program: the
// caller is told, and shows its own message instead.
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace zxp::platform {

// What a window says when its worker could not be started: a fixed text, the same in every language,
// as the moment leaves no room to load another.
inline constexpr std::u16string_view kWorkerNotStarted = u"Failed to create thread";

namespace detail {
bool workerStartRefused() noexcept;
}

// Runs body on a new thread held in worker: true when it started. False when the system has no
// thread to give (or a test refuses one); worker is then left empty and body never runs. Worker must
// not hold a running thread.
template <typename Body> [[nodiscard]] bool startWorker(std::thread& worker, Body&& body) noexcept
{
    if (worker.joinable() || detail::workerStartRefused())
        return false;
    try {
        worker = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// For tests: while an object of this type lives, startWorker fails in this process, as it does when
// the system has no threads left.
class FailWorkerStartForTesting
{
public:
    FailWorkerStartForTesting();
    ~FailWorkerStartForTesting();
    FailWorkerStartForTesting(const FailWorkerStartForTesting&) = delete;
    FailWorkerStartForTesting& operator=(const FailWorkerStartForTesting&) = delete;
};

} // namespace zxp::platform
