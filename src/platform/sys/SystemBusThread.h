#pragma once
// A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS where set), through libsystemd's sd-bus,
// served on a thread of its own until its owner ends it: what the daemons that follow logind's
// signals share. The owner's `body` runs on the thread; it connects, asks what it needs, then calls
// serve() to answer the bus's messages (its match callbacks run there) and, once it is done with the
// bus, waitForEnd().
#include <functional>
#include <memory>
#include <thread>

#include "platform/sys/UniqueFd.h"

struct sd_bus;

namespace zxp::platform {

class SystemBusThread
{
public:
    // The end of the thread's work as serve() saw it.
    enum class Served
    {
        Ended,    // the owner ends the thread: return at once
        Lost,     // the bus went away
        Finished, // `finished` came true after a message
    };

    // Starts `body` on a thread of its own; null when no thread or no wake descriptor could be had.
    static std::unique_ptr<SystemBusThread> start(std::function<void(SystemBusThread&)> body);
    // Ends serve() or waitForEnd() and waits for the body to return.
    ~SystemBusThread();
    SystemBusThread(const SystemBusThread&) = delete;
    SystemBusThread& operator=(const SystemBusThread&) = delete;

    // Whether the machine has a system bus to reach at all (an initramfs or a container may have none).
    static bool systemBusPresent();

    // On the thread: processes `bus`'s messages until the owner ends the thread, the bus is lost, or
    // `finished` (when given) holds after a message was processed.
    Served serve(sd_bus* bus, const std::function<bool()>& finished = {});
    // On the thread: returns once the owner ends the thread.
    void waitForEnd();
    // On the thread: waits for the owner to end the thread (false) or for `other` to become
    // readable (true; the caller reads it).
    bool waitForEndOr(int other);

private:
    SystemBusThread() = default;

    // Written once by the destructor: the thread polls it beside the bus.
    UniqueFd m_wake;
    std::thread m_thread;
};

} // namespace zxp::platform
