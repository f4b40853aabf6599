#include "disk/sso/LoginSessions.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <new>

namespace zxp::sso {

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr int kWatchQueryMs = 5000;

// The whole of one look at the sessions shares one time limit: each call gets what is left of it.
class Deadline
{
public:
    explicit Deadline(int ms) : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 1)) {}
    // Bounds the bus's next calls by what is left; false when nothing is.
    bool bound(sd_bus* bus) const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(m_end - std::chrono::steady_clock::now()).count();
        return left > 0 && sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(left)) >= 0;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

// A string property of a session object; empty when it cannot be read.
std::string sessionText(sd_bus* bus, const Deadline& deadline, const char* path, const char* property)
{
    if (!deadline.bound(bus))
        return {};
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    std::string text;
    if (sd_bus_get_property_string(bus, kLogind, path, kSession, property, &error, &value) >= 0 && value != nullptr)
        text = value;
    std::free(value);
    sd_bus_error_free(&error);
    return text;
}

// Every session with its class and display, all within `timeoutMs`.
std::optional<std::vector<LoginSession>> listOn(sd_bus* bus, int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    if (!deadline.bound(bus))
        return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "ListSessions", &error, &reply, "");
    sd_bus_error_free(&error);
    if (called < 0)
        return std::nullopt;
    struct Listed
    {
        LoginSession session;
        std::string path;
    };
    std::vector<Listed> listed;
    bool whole = sd_bus_message_enter_container(reply, 'a', "(susso)") > 0;
    while (whole) {
        const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
        std::uint32_t uid = 0;
        const int read = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
        if (read <= 0) {
            whole = read == 0;
            break;
        }
        Listed entry;
        entry.session.id = id;
        entry.session.uid = uid;
        entry.session.seat = seat;
        entry.path = path;
        listed.push_back(std::move(entry));
    }
    sd_bus_message_unref(reply);
    if (!whole)
        return std::nullopt;
    std::vector<LoginSession> sessions;
    for (Listed& entry : listed) {
        entry.session.kind = sessionText(bus, deadline, entry.path.c_str(), "Class");
        entry.session.display = sessionText(bus, deadline, entry.path.c_str(), "Display");
        sessions.push_back(std::move(entry.session));
    }
    return sessions;
}

// ":N" and ":N.S" name display N of this machine; nothing for another form.
std::optional<std::string_view> localDisplayNumber(std::string_view display)
{
    if (display.size() < 2 || display[0] != ':')
        return std::nullopt;
    std::string_view number = display.substr(1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return number;
}

} // namespace

std::optional<std::vector<LoginSession>> listLoginSessions(int timeoutMs)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return std::nullopt;
    auto sessions = listOn(bus, timeoutMs);
    sd_bus_close_unref(bus);
    return sessions;
}

bool userSessionBegun(const std::vector<LoginSession>& sessions)
{
    for (const LoginSession& s : sessions)
        if (s.kind == "user")
            return true;
    return false;
}

bool displayAtSeat(const std::vector<LoginSession>& sessions, std::string_view display)
{
    const auto wanted = localDisplayNumber(display);
    if (!wanted)
        return false;
    for (const LoginSession& s : sessions)
        if (!s.seat.empty() && localDisplayNumber(s.display) == wanted)
            return true;
    return false;
}

// Lives on the watch's thread: owns the bus connection and answers logind's SessionNew.
class SessionReceiver
{
public:
    explicit SessionReceiver(FirstSessionWatch& watch) : m_watch(watch) {}
    ~SessionReceiver()
    {
        sd_bus_slot_unref(m_match);
        sd_bus_close_unref(m_bus);
    }
    SessionReceiver(const SessionReceiver&) = delete;
    SessionReceiver& operator=(const SessionReceiver&) = delete;

    // Subscribed before the first look, so that no session slips in between.
    bool connect()
    {
        if (sd_bus_open_system(&m_bus) < 0)
            return false;
        return sd_bus_match_signal(m_bus, &m_match, kLogind, kLogindPath, kManager, "SessionNew",
                                   &SessionReceiver::onSessionNew, this) >= 0;
    }

    // True once `begun` has answered true.
    bool look()
    {
        const auto sessions = listOn(m_bus, kWatchQueryMs);
        const bool told = sessions && userSessionBegun(*sessions) && m_watch.m_begun();
        std::lock_guard guard(m_watch.m_lock);
        ++m_watch.m_looks;
        m_watch.m_done = told;
        return told;
    }

    // Serves the bus until `begun` answered true, the bus is lost or the service ends the watch.
    void serve(platform::SystemBusThread& thread)
    {
        if (!m_finished &&
            thread.serve(m_bus, [this] { return m_finished; }) == platform::SystemBusThread::Served::Ended)
            return;
        // Told, or the bus is gone: the bus is let go of before the wait for the end.
        sd_bus_slot_unref(m_match);
        m_match = nullptr;
        m_bus = sd_bus_close_unref(m_bus);
        {
            std::lock_guard guard(m_watch.m_lock);
            m_watch.m_listening = false;
        }
        thread.waitForEnd();
    }

    bool m_finished = false;

private:
    static int onSessionNew(sd_bus_message*, void* self, sd_bus_error*)
    {
        // Called from the bus library's C code: nothing may leave by an exception.
        try {
            auto* receiver = static_cast<SessionReceiver*>(self);
            if (receiver->look())
                receiver->m_finished = true;
        } catch (...) {
        }
        return 0;
    }

    FirstSessionWatch& m_watch;
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_match = nullptr;
};

FirstSessionWatch::FirstSessionWatch(Begun begun) : m_begun(std::move(begun)) {}

std::unique_ptr<FirstSessionWatch> FirstSessionWatch::start(Begun begun)
{
    std::unique_ptr<FirstSessionWatch> watch(new (std::nothrow) FirstSessionWatch(std::move(begun)));
    if (!watch)
        return nullptr;
    // No system bus on this machine: nothing to watch, no thread.
    if (!platform::SystemBusThread::systemBusPresent())
        return watch;
    watch->m_thread = platform::SystemBusThread::start([w = watch.get()](platform::SystemBusThread& t) { w->run(t); });
    if (!watch->m_thread)
        return nullptr;
    return watch;
}

FirstSessionWatch::~FirstSessionWatch()
{
    m_thread.reset();
}

bool FirstSessionWatch::connected() const
{
    std::lock_guard guard(m_lock);
    return m_connected;
}

bool FirstSessionWatch::listening() const
{
    std::lock_guard guard(m_lock);
    return m_listening;
}

std::size_t FirstSessionWatch::looks() const
{
    std::lock_guard guard(m_lock);
    return m_looks;
}

bool FirstSessionWatch::done() const
{
    std::lock_guard guard(m_lock);
    return m_done;
}

void FirstSessionWatch::run(platform::SystemBusThread& thread)
{
    SessionReceiver receiver(*this);
    const bool watching = receiver.connect();
    {
        std::lock_guard guard(m_lock);
        m_connected = watching;
        m_listening = watching;
    }
    if (!watching) {
        thread.waitForEnd();
        return;
    }
    receiver.m_finished = receiver.look();
    receiver.serve(thread);
}

} // namespace zxp::sso
