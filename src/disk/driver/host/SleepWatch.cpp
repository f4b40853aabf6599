#include "disk/driver/host/SleepWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "disk/driver/FilterControl.h"

namespace zxp::fde {

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSystemBusSocket[] = "/run/dbus/system_bus_socket";
constexpr std::uint64_t kInhibitTimeoutUsec = 5'000'000;
constexpr std::uint64_t kQueryTimeoutUsec = 2'000'000;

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
    const std::uint64_t ms = (until - nowUsec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

// Lives on the watch's thread: owns the bus connection, takes and drops the inhibitor and answers
// logind's signal.
class SleepReceiver
{
public:
    explicit SleepReceiver(SleepWatch& watch) : m_watch(watch) {}
    ~SleepReceiver()
    {
        m_inhibitor.reset();
        sd_bus_slot_unref(m_match);
        // Closed without a flush: every call was answered, and a stuck peer must not hold the end.
        sd_bus_close_unref(m_bus);
    }
    SleepReceiver(const SleepReceiver&) = delete;
    SleepReceiver& operator=(const SleepReceiver&) = delete;

    // The system bus (DBUS_SYSTEM_BUS_ADDRESS where set) and logind's sleep announcements on it.
    bool connect()
    {
        return sd_bus_open_system(&m_bus) >= 0 &&
               sd_bus_match_signal(m_bus, &m_match, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                   &SleepReceiver::onPrepareForSleep, this) >= 0;
    }

    void takeInhibitor()
    {
        sd_bus_message* reply = call("Inhibit", kInhibitTimeoutUsec, true);
        int fd = -1;
        if (reply != nullptr && sd_bus_message_read(reply, "h", &fd) > 0)
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); // the reply's own descriptor goes with the reply
        else
            fd = -1;
        sd_bus_message_unref(reply);
        m_inhibitor.reset(fd);
        setInhibiting(m_inhibitor.valid());
    }

    // Serves the bus until the wake descriptor is written; a lost bus lets go of the inhibitor and
    // leaves only the wait for the end.
    void serve(int wake)
    {
        for (;;) {
            const int processed = sd_bus_process(m_bus, nullptr);
            if (processed < 0)
                break;
            if (processed > 0)
                continue;
            pollfd fds[2] = {{wake, POLLIN, 0},
                             {sd_bus_get_fd(m_bus), static_cast<short>(sd_bus_get_events(m_bus)), 0}};
            if (::poll(fds, 2, pollTimeout(m_bus)) < 0 && errno != EINTR)
                break;
            if (fds[0].revents != 0)
                return;
        }
        m_inhibitor.reset();
        setInhibiting(false);
        pollfd end{wake, POLLIN, 0};
        while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
        }
    }

private:
    static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*)
    {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) <= 0)
            return 0;
        // Called from the bus library's C code: nothing may leave by an exception.
        try {
            static_cast<SleepReceiver*>(self)->prepareForSleep(start != 0);
        } catch (...) {
        }
        return 0;
    }

    void prepareForSleep(bool start)
    {
        if (!start) {
            takeInhibitor();
            return;
        }
        const std::uint32_t code = hibernationOnly() ? kStopCodeHibernate : kStopCodeSleep;
        if (m_watch.m_stop)
            m_watch.m_stop(code);
        // Every conversion is stopped on a chunk boundary: the machine may go down now.
        m_inhibitor.reset();
        setInhibiting(false);
    }

    // A call to logind's manager, answered within usec; the reply (the caller unrefs it) or null.
    sd_bus_message* call(const char* member, std::uint64_t usec, bool inhibit)
    {
        sd_bus_message* message = nullptr;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_call(m_bus, &message, kLogind, kLogindPath, kManager, member);
        if (r >= 0 && inhibit)
            r = sd_bus_message_append(message, "ssss", "sleep", "Zentrox+",
                                      "Disk conversions stop before the machine sleeps", "delay");
        if (r >= 0)
            r = sd_bus_call(m_bus, message, usec, nullptr, &reply);
        sd_bus_message_unref(message);
        return r >= 0 ? reply : nullptr;
    }

    // logind's answer to "can the machine suspend / hibernate".
    std::string can(const char* what)
    {
        sd_bus_message* reply = call(what, kQueryTimeoutUsec, false);
        const char* answer = nullptr;
        std::string result;
        if (reply != nullptr && sd_bus_message_read(reply, "s", &answer) > 0 && answer != nullptr)
            result = answer;
        sd_bus_message_unref(reply);
        return result;
    }
    bool hibernationOnly() { return can("CanSuspend") != "yes" && can("CanHibernate") == "yes"; }

    void setInhibiting(bool on)
    {
        std::lock_guard guard(m_watch.m_lock);
        m_watch.m_inhibiting = on;
        m_watch.m_changed.notify_all();
    }

    SleepWatch& m_watch;
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_match = nullptr;
    platform::UniqueFd m_inhibitor;
};

SleepWatch::SleepWatch(Stop stop) : m_stop(std::move(stop)) {}

std::unique_ptr<SleepWatch> SleepWatch::start(Stop stop)
{
    std::unique_ptr<SleepWatch> watch(new (std::nothrow) SleepWatch(std::move(stop)));
    if (!watch)
        return nullptr;
    // No system bus on this machine (an initramfs, a container): nothing to watch, no thread.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ec;
    if ((address == nullptr || *address == '\0') && !std::filesystem::exists(kSystemBusSocket, ec)) {
        watch->m_ready = true;
        return watch;
    }
    watch->m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watch->m_wake.valid())
        return nullptr;
    try {
        watch->m_thread = std::thread([w = watch.get()] { w->run(); });
    } catch (...) {
        return nullptr;
    }
    std::unique_lock lock(watch->m_lock);
    watch->m_changed.wait(lock, [&] { return watch->m_ready; });
    return watch;
}

SleepWatch::~SleepWatch()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
}

bool SleepWatch::connected() const
{
    std::lock_guard guard(m_lock);
    return m_connected;
}

bool SleepWatch::inhibiting() const
{
    std::lock_guard guard(m_lock);
    return m_inhibiting;
}

void SleepWatch::run()
{
    SleepReceiver receiver(*this);
    const bool watching = receiver.connect();
    {
        std::lock_guard guard(m_lock);
        m_connected = watching;
        m_ready = true;
        m_changed.notify_all();
    }
    // The host goes on starting meanwhile: a bus that has to start logind first answers late.
    if (watching) {
        receiver.takeInhibitor();
        receiver.serve(m_wake.get());
    }
}

} // namespace zxp::fde
