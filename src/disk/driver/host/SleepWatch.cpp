#include "disk/driver/host/SleepWatch.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "disk/driver/FilterControl.h"
#include "platform/sys/SystemBusThread.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::fde {

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr std::uint64_t kInhibitTimeoutUsec = 5'000'000;
constexpr std::uint64_t kQueryTimeoutUsec = 2'000'000;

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

    // Serves the bus until the host ends the watch (true), or until the bus is lost (false), when
    // the inhibitor goes with it.
    bool serve(platform::SystemBusThread& thread)
    {
        if (thread.serve(m_bus) == platform::SystemBusThread::Served::Ended)
            return true;
        m_inhibitor.reset();
        setInhibiting(false);
        return false;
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
    watch->m_retry.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watch->m_retry.valid())
        return nullptr;
    watch->m_thread = platform::SystemBusThread::start([w = watch.get()](platform::SystemBusThread& t) { w->run(t); });
    if (!watch->m_thread)
        return nullptr;
    std::unique_lock lock(watch->m_lock);
    watch->m_changed.wait(lock, [&] { return watch->m_ready; });
    return watch;
}

SleepWatch::~SleepWatch()
{
    m_thread.reset();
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

void SleepWatch::retry()
{
    const std::uint64_t one = 1;
    while (::write(m_retry.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void SleepWatch::run(platform::SystemBusThread& thread)
{
    for (;;) {
        // No system bus (an initramfs, a container) or a lost one: idle until asked again. A system
        // bus that is not there has no socket to connect to, so trying costs nothing.
        SleepReceiver receiver(*this);
        const bool watching = platform::SystemBusThread::systemBusPresent() && receiver.connect();
        {
            std::lock_guard guard(m_lock);
            m_connected = watching;
            m_ready = true;
            m_changed.notify_all();
        }
        // The host goes on starting meanwhile: a bus that has to start logind first answers late.
        if (watching) {
            receiver.takeInhibitor();
            if (receiver.serve(thread))
                return;
            std::lock_guard guard(m_lock);
            m_connected = false;
        }
        if (!thread.waitForEndOr(m_retry.get()))
            return;
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(m_retry.get(), &count, sizeof count);
    }
}

} // namespace zxp::fde
