/*
 * Runs a caller's body on its own thread and lets the owner stop it through an eventfd. The
 * destructor writes to that descriptor and then joins. The waiting methods poll it but never read
 * it, so once written it stays readable and later waits end as well.
 */
#include "platform/sys/SystemBusThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace zxp::platform {

namespace {

constexpr char kSystemBusSocket[] = "/run/dbus/system_bus_socket";

// Milliseconds until the bus's next deadline (an absolute monotonic time, or none), for poll.
int pollTimeout(sd_bus* bus)
{
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX)
        return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + now.tv_nsec / 1000;
    if (until <= nowUsec)
        return 0;
    // Rounded up, as rounding down would wake poll before the deadline and spin: 1000 µs left give
    // 1 ms, 1001 give 2.
    const std::uint64_t ms = (until - nowUsec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

std::unique_ptr<SystemBusThread> SystemBusThread::start(std::function<void(SystemBusThread&)> body)
{
    std::unique_ptr<SystemBusThread> thread(new (std::nothrow) SystemBusThread);
    if (!thread)
        return nullptr;
    // Must exist before the thread starts, since the body may poll it at once.
    thread->m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!thread->m_wake.valid())
        return nullptr;
    try {
        thread->m_thread = std::thread([t = thread.get(), body = std::move(body)] { body(*t); });
    } catch (...) {
        return nullptr;
    }
    return thread;
}

SystemBusThread::~SystemBusThread()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
}

bool SystemBusThread::systemBusPresent()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ec;
    return (address != nullptr && *address != '\0') || std::filesystem::exists(kSystemBusSocket, ec);
}

SystemBusThread::Served SystemBusThread::serve(sd_bus* bus, const std::function<bool()>& finished)
{
    for (;;) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0)
            return Served::Lost;
        // Each call handles at most one message, and more may already be read in, where poll on
        // the socket would not see them; so it polls only after a 0.
        if (processed > 0) {
            if (finished && finished())
                return Served::Finished;
            continue;
        }
        pollfd fds[2] = {{m_wake.get(), POLLIN, 0},
                         {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
        if (::poll(fds, 2, pollTimeout(bus)) < 0 && errno != EINTR)
            return Served::Lost;
        // After an interrupted poll the revents are still the zeros set above, and the loop goes
        // round again.
        if (fds[0].revents != 0)
            return Served::Ended;
    }
}

void SystemBusThread::waitForEnd()
{
    pollfd end{m_wake.get(), POLLIN, 0};
    while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
}

bool SystemBusThread::waitForEndOr(int other)
{
    pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {other, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    // When both are ready, the owner's end wins.
    return fds[0].revents == 0 && fds[1].revents != 0;
}

} // namespace zxp::platform
