#pragma once
// The requests that the filter sends straight down to the lower device, past the disk's queue, and
// the conversion that changes sectors under them.
//
// A direct request is routed and transformed by the sector map as it stands when it is sent; that is
// only sound while no chunk of a conversion reads, converts or writes back any of its sectors before
// it has landed. So every direct request holds a ticket from before its route is chosen until it is
// done, and the conversion asks the gate twice:
//  - when its thread starts, it drains: every ticket taken before that moment is given back before
//    the thread touches a sector (requests sent while no thread ran were never ordered against it);
//  - around each chunk it opens a window over the chunk's sectors: tickets over them are given back
//    before the chunk is read, and while the window is open no new ticket over them is given, so
//    those requests take the ordered path (the queue, behind the chunk) and see the moved front.
//    A chunk that an interruption left in flight is settled the same way, by the queue's worker
//    inside a window over its sectors.
// Requests that overlap no open window keep the direct path, and their sectors cannot change state
// while they are on their way, so the map they were transformed by stays true for them.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "devices/kernel/Sync.h"

namespace zxp::fde {

class ZxpFdeDirectIoGate;

// One direct request on its way down; it lives on the dispatching thread's stack and is given back
// (at the latest when it goes out of scope) once the request has landed and been transformed.
class ZxpFdeDirectTicket
{
public:
    ZxpFdeDirectTicket() = default;
    ~ZxpFdeDirectTicket() { leave(); }
    ZxpFdeDirectTicket(const ZxpFdeDirectTicket&) = delete;
    ZxpFdeDirectTicket& operator=(const ZxpFdeDirectTicket&) = delete;

    void leave();

private:
    friend class ZxpFdeDirectIoGate;
    ZxpFdeDirectIoGate* m_gate = nullptr;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_first = 0;
    std::uint64_t m_end = 0;
    ZxpFdeDirectTicket* m_prev = nullptr;
    ZxpFdeDirectTicket* m_next = nullptr;
};

// Sectors that a conversion chunk is changing, from before its read until its front has moved.
// Opening waits until no direct request over them is on its way; a null gate guards nothing.
class ZxpFdeConversionWindow
{
public:
    ZxpFdeConversionWindow(ZxpFdeDirectIoGate* gate, std::uint64_t first, std::uint64_t count);
    ~ZxpFdeConversionWindow();
    ZxpFdeConversionWindow(const ZxpFdeConversionWindow&) = delete;
    ZxpFdeConversionWindow& operator=(const ZxpFdeConversionWindow&) = delete;

private:
    friend class ZxpFdeDirectIoGate;
    ZxpFdeDirectIoGate* m_gate;
    std::uint64_t m_first;
    std::uint64_t m_end;
    ZxpFdeConversionWindow* m_next = nullptr;
};

class ZxpFdeDirectIoGate
{
public:
    ZxpFdeDirectIoGate() = default;
    ~ZxpFdeDirectIoGate() = default;
    ZxpFdeDirectIoGate(const ZxpFdeDirectIoGate&) = delete;
    ZxpFdeDirectIoGate& operator=(const ZxpFdeDirectIoGate&) = delete;

    // Gives the ticket for a direct request over sectors [first, first + count), or false when an
    // open window covers any of them: the request must then take the ordered path.
    bool enter(ZxpFdeDirectTicket& ticket, std::uint64_t first, std::uint64_t count);
    // Returns once every ticket given before the call is back; tickets given later are not waited for,
    // so a steady stream of direct requests cannot hold it up.
    void drain();

    // What tests look at: tickets out, and drains or windows waiting for tickets.
    std::size_t ticketsOut() const;
    std::size_t waiting() const;

private:
    friend class ZxpFdeDirectTicket;
    friend class ZxpFdeConversionWindow;

    // One thread waiting for tickets to come back; woken at every return.
    struct Waiter
    {
        kernel::KernelEvent wake{kernel::EventType::Synchronization};
        Waiter* next = nullptr;
    };

    void leave(ZxpFdeDirectTicket& ticket);
    void open(ZxpFdeConversionWindow& window);
    void close(ZxpFdeConversionWindow& window);
    template <typename Done> void waitUntil(std::unique_lock<std::mutex>& guard, Done done);
    bool overlapsTicket(std::uint64_t first, std::uint64_t end) const;

    mutable std::mutex m_lock;
    ZxpFdeDirectTicket* m_head = nullptr; // oldest ticket first
    ZxpFdeDirectTicket* m_tail = nullptr;
    std::uint64_t m_issued = 0; // sequence of the last ticket given
    std::size_t m_ticketsOut = 0;
    ZxpFdeConversionWindow* m_windows = nullptr;
    Waiter* m_waiters = nullptr;
    std::size_t m_waiting = 0;
};

// While it lives, direct requests pass the gate without a ticket, as if it did not exist, so that
// tests can show what goes wrong without it.
class ScopedDirectIoGateBypass
{
public:
    ScopedDirectIoGateBypass();
    ~ScopedDirectIoGateBypass();
    ScopedDirectIoGateBypass(const ScopedDirectIoGateBypass&) = delete;
    ScopedDirectIoGateBypass& operator=(const ScopedDirectIoGateBypass&) = delete;
};

} // namespace zxp::fde
