#include "disk/driver/DirectIoGate.h"

#include <atomic>

namespace zxp::fde {

namespace {

std::atomic<int> g_bypass{0};

bool overlaps(std::uint64_t aFirst, std::uint64_t aEnd, std::uint64_t bFirst, std::uint64_t bEnd)
{
    return aFirst < bEnd && bFirst < aEnd;
}

// The end of a run of sectors; a run that would pass the last sector number ends there.
std::uint64_t runEnd(std::uint64_t first, std::uint64_t count)
{
    return count > UINT64_MAX - first ? UINT64_MAX : first + count;
}

} // namespace

void ZxpFdeDirectTicket::leave()
{
    if (m_gate != nullptr)
        m_gate->leave(*this);
}

ZxpFdeConversionWindow::ZxpFdeConversionWindow(ZxpFdeDirectIoGate* gate, std::uint64_t first, std::uint64_t count)
    : m_gate(gate), m_first(first), m_end(runEnd(first, count))
{
    if (m_gate != nullptr)
        m_gate->open(*this);
}

ZxpFdeConversionWindow::~ZxpFdeConversionWindow()
{
    if (m_gate != nullptr)
        m_gate->close(*this);
}

bool ZxpFdeDirectIoGate::enter(ZxpFdeDirectTicket& ticket, std::uint64_t first, std::uint64_t count)
{
    if (g_bypass.load() != 0)
        return true;
    const std::uint64_t end = runEnd(first, count);
    std::lock_guard guard(m_lock);
    for (const ZxpFdeConversionWindow* w = m_windows; w != nullptr; w = w->m_next) {
        if (overlaps(first, end, w->m_first, w->m_end))
            return false;
    }
    ticket.m_gate = this;
    ticket.m_sequence = ++m_issued;
    ticket.m_first = first;
    ticket.m_end = end;
    ticket.m_next = nullptr;
    ticket.m_prev = m_tail;
    if (m_tail != nullptr)
        m_tail->m_next = &ticket;
    else
        m_head = &ticket;
    m_tail = &ticket;
    ++m_ticketsOut;
    return true;
}

void ZxpFdeDirectIoGate::leave(ZxpFdeDirectTicket& ticket)
{
    std::lock_guard guard(m_lock);
    if (ticket.m_prev != nullptr)
        ticket.m_prev->m_next = ticket.m_next;
    else
        m_head = ticket.m_next;
    if (ticket.m_next != nullptr)
        ticket.m_next->m_prev = ticket.m_prev;
    else
        m_tail = ticket.m_prev;
    ticket.m_gate = nullptr;
    ticket.m_prev = nullptr;
    ticket.m_next = nullptr;
    --m_ticketsOut;
    // Set under the lock: a waiter unlinks itself under it before its event goes away.
    for (Waiter* w = m_waiters; w != nullptr; w = w->next)
        w->wake.set();
}

template <typename Done> void ZxpFdeDirectIoGate::waitUntil(std::unique_lock<std::mutex>& guard, Done done)
{
    if (done())
        return;
    Waiter self;
    self.next = m_waiters;
    m_waiters = &self;
    ++m_waiting;
    // Each return sets every waiter's own event under the lock, so a return between the test and the
    // wait is kept by the event and never lost.
    while (!done()) {
        guard.unlock();
        self.wake.wait();
        guard.lock();
    }
    for (Waiter** at = &m_waiters; *at != nullptr; at = &(*at)->next) {
        if (*at == &self) {
            *at = self.next;
            break;
        }
    }
    --m_waiting;
}

void ZxpFdeDirectIoGate::drain()
{
    std::unique_lock guard(m_lock);
    const std::uint64_t before = m_issued;
    // Tickets are kept oldest first: the head is the oldest one still out.
    waitUntil(guard, [&] { return m_head == nullptr || m_head->m_sequence > before; });
}

bool ZxpFdeDirectIoGate::overlapsTicket(std::uint64_t first, std::uint64_t end) const
{
    for (const ZxpFdeDirectTicket* t = m_head; t != nullptr; t = t->m_next) {
        if (overlaps(first, end, t->m_first, t->m_end))
            return true;
    }
    return false;
}

void ZxpFdeDirectIoGate::open(ZxpFdeConversionWindow& window)
{
    std::unique_lock guard(m_lock);
    window.m_next = m_windows;
    m_windows = &window;
    // No ticket over the window is given from now on, so the ones out can only come back.
    waitUntil(guard, [&] { return !overlapsTicket(window.m_first, window.m_end); });
}

void ZxpFdeDirectIoGate::close(ZxpFdeConversionWindow& window)
{
    std::lock_guard guard(m_lock);
    for (ZxpFdeConversionWindow** at = &m_windows; *at != nullptr; at = &(*at)->m_next) {
        if (*at == &window) {
            *at = window.m_next;
            break;
        }
    }
}

std::size_t ZxpFdeDirectIoGate::ticketsOut() const
{
    std::lock_guard guard(m_lock);
    return m_ticketsOut;
}

std::size_t ZxpFdeDirectIoGate::waiting() const
{
    std::lock_guard guard(m_lock);
    return m_waiting;
}

ScopedDirectIoGateBypass::ScopedDirectIoGateBypass()
{
    g_bypass.fetch_add(1);
}

ScopedDirectIoGateBypass::~ScopedDirectIoGateBypass()
{
    g_bypass.fetch_sub(1);
}

} // namespace zxp::fde
