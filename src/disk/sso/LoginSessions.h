#pragma once
// The machine's login sessions as logind keeps them, asked on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// where set). The pre-boot password waits for the first session a person starts at the machine: once
// a session of class user has begun, whatever still asks for the password is a greeter, a user switch
// or a lock screen, and the password is dropped unread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/SystemBusThread.h"

namespace zxp::sso {

struct LoginSession
{
    std::string id;
    std::uint32_t uid = 0;
    std::string seat;    // empty: at no seat (a remote login, a display that no seat shows)
    std::string kind;    // logind's class: user, greeter, lock-screen, background, ...
    std::string display; // the X display, or empty
};

// Every session logind knows; nothing when logind cannot be asked, or does not answer in time.
std::optional<std::vector<LoginSession>> listLoginSessions(int timeoutMs);

// Whether a person's session has begun: logind holds one of class user.
bool userSessionBegun(const std::vector<LoginSession>& sessions);

// Whether a local X display (":N", or ":N.S") is shown at a seat: a session on that display sits at
// one. A display with a host part is another machine's, never at a seat here.
bool displayAtSeat(const std::vector<LoginSession>& sessions, std::string_view display);

// Watches logind for the first user session, on a thread of its own: `begun` is called when one is
// there as the watch starts, and after each session logind adds while one is, until it answers true
// (it told the driver host). Without a system bus or logind the watch stays idle.
class FirstSessionWatch
{
public:
    using Begun = std::function<bool()>;

    // Null when no thread could be had.
    static std::unique_ptr<FirstSessionWatch> start(Begun begun);
    ~FirstSessionWatch();
    FirstSessionWatch(const FirstSessionWatch&) = delete;
    FirstSessionWatch& operator=(const FirstSessionWatch&) = delete;

    // Whether the watch reached the bus; whether it still follows logind (it lets go of the bus once
    // `begun` has answered true); how often it has looked at the sessions; whether `begun` has
    // answered true.
    bool connected() const;
    bool listening() const;
    std::size_t looks() const;
    bool done() const;

private:
    explicit FirstSessionWatch(Begun begun);
    void run(platform::SystemBusThread& thread);

    Begun m_begun;
    mutable std::mutex m_lock;
    bool m_connected = false;
    bool m_listening = false;
    std::size_t m_looks = 0;
    bool m_done = false;
    std::unique_ptr<platform::SystemBusThread> m_thread;

    friend class SessionReceiver;
};

} // namespace zxp::sso
