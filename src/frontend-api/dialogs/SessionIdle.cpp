/*
 * Finds out how long the session has gone without input and whether its screen saver or lock is
 * on. The factory at the end probes the X server, then the login manager, and settles for a source
 * that knows nothing, so callers get an object in every case. The two live sources serialise their
 * queries with a mutex, as one instance may be shared between threads.
 */
#include "frontend-api/dialogs/SessionIdle.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QVariant>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zxp::feapi::dialogs {

namespace {

// Reports the idle time as unknown, not as 0, which would mean that input has just occurred.
class NoSource final : public SessionIdleSource
{
public:
    std::optional<std::uint32_t> idleMilliseconds() override { return std::nullopt; }
    bool screenSaverRunning() override { return false; }
};

// The X server counts the time since the last input of any client of the display.
class ScreenSaverExtensionSource final : public SessionIdleSource
{
public:
    // Takes over the display and closes it in the destructor. The info block may be null if
    // allocation fails; query() checks for that.
    explicit ScreenSaverExtensionSource(Display* display) : m_display(display), m_info(XScreenSaverAllocInfo()) {}
    ~ScreenSaverExtensionSource() override
    {
        if (m_info != nullptr)
            XFree(m_info);
        XCloseDisplay(m_display);
    }

    std::optional<std::uint32_t> idleMilliseconds() override
    {
        std::lock_guard lock(m_mutex);
        if (!query())
            return std::nullopt;
        return static_cast<std::uint32_t>(m_info->idle);
    }
    bool screenSaverRunning() override
    {
        std::lock_guard lock(m_mutex);
        return query() && m_info->state == ScreenSaverOn;
    }

private:
    // Call with m_mutex held: the answer is written into the shared m_info, which the caller reads
    // afterwards.
    bool query()
    {
        return m_info != nullptr && XScreenSaverQueryInfo(m_display, DefaultRootWindow(m_display), m_info) != 0;
    }

    std::mutex m_mutex;
    Display* m_display;
    XScreenSaverInfo* m_info;
};

// The login manager's view of this process's session; a locked session counts as the screen saver.
class LogindSource final : public SessionIdleSource
{
public:
    LogindSource()
        : m_session(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
                    QStringLiteral("org.freedesktop.login1.Session"), QDBusConnection::systemBus())
    {}
    // Reads a real property as well, because a usable interface object does not show that the
    // session replies with values.
    bool answers() { return m_session.isValid() && m_session.property("IdleHint").isValid(); }

    std::optional<std::uint32_t> idleMilliseconds() override
    {
        std::lock_guard lock(m_mutex);
        const QVariant hint = m_session.property("IdleHint");
        const QVariant since = m_session.property("IdleSinceHintMonotonic");
        if (!hint.isValid() || !since.isValid())
            return std::nullopt;
        // The hint's time stamp is on the monotonic clock, so now must be read from the same one.
        // 5 s and 250000000 ns become 5250000 microseconds.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const auto nowUs =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        return logindIdleMilliseconds(hint.toBool(), since.toULongLong(), nowUs);
    }
    bool screenSaverRunning() override
    {
        std::lock_guard lock(m_mutex);
        // A failed read gives an invalid QVariant, which converts to false, so an unanswered query
        // means not locked.
        return m_session.property("LockedHint").toBool();
    }

private:
    std::mutex m_mutex;
    QDBusInterface m_session;
};

} // namespace

std::optional<std::uint32_t> logindIdleMilliseconds(bool idleHint, std::uint64_t idleSinceUs, std::uint64_t nowUs)
{
    if (!idleHint)
        return 0;
    // The values are unsigned, so subtracting a later start would wrap round to a huge idle time.
    if (nowUs <= idleSinceUs)
        return 0;
    // Idle since 2000000 with now at 5500000 gives 3500 ms. Very long times are capped below
    // instead of wrapping back to small ones.
    const std::uint64_t ms = (nowUs - idleSinceUs) / 1000u;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, 0xFFFFFFFFu));
}

std::unique_ptr<SessionIdleSource> makeSessionIdleSource()
{
    if (std::getenv("DISPLAY") != nullptr) {
        if (Display* display = XOpenDisplay(nullptr)) {
            int event = 0, error = 0;
            if (XScreenSaverQueryExtension(display, &event, &error))
                return std::make_unique<ScreenSaverExtensionSource>(display);
            // No source has taken over the display on this path, so it is closed here before the
            // login manager is tried.
            XCloseDisplay(display);
        }
    }
    if (QDBusConnection::systemBus().isConnected()) {
        auto logind = std::make_unique<LogindSource>();
        if (logind->answers())
            return logind;
    }
    return std::make_unique<NoSource>();
}

} // namespace zxp::feapi::dialogs
