/*
 * Ties a store watch to Qt's event loop: the descriptor's notifier and a repeating timer both end
 * in pump, which polls without waiting and passes on what it got.
 */
#include "mail/host/mapi/StoreLoop.h"

#include <QSocketNotifier>
#include <QTimer>

namespace zxp::mail::mapi {

StoreLoop::StoreLoop(MapiSession* session, Listener listener, std::chrono::milliseconds moveWindow)
    : m_listener(std::move(listener))
{
    // ComPtr adopts the pointer without counting it, so the reference it will release is taken
    // here.
    session->AddRef();
    m_session = om::ComPtr<MapiSession>(session);
    m_watch = std::make_unique<StoreWatch>(session->application()->store(), moveWindow);
    for (const std::string& folder : session->application()->store().folders())
        (void)m_watch->watchFolder(folder);
    if (m_watch->fd() >= 0) {
        m_notifier = std::make_unique<QSocketNotifier>(m_watch->fd(), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { pump(); });
    }
    // Departures turn into removals only when asked after the move window: ask while any may wait.
    m_settle = std::make_unique<QTimer>();
    // Polls four times per window, but at most every 50 ms: a 2000 ms window gives 500 ms, a 100
    // ms one gives 50.
    m_settle->setInterval(std::max<std::chrono::milliseconds>(moveWindow / 4, std::chrono::milliseconds(50)));
    QObject::connect(m_settle.get(), &QTimer::timeout, [this] { pump(); });
}

// Defined here because the header only forward-declares the Qt types that the unique_ptr members
// delete.
StoreLoop::~StoreLoop() = default;

bool StoreLoop::active() const
{
    return m_notifier != nullptr;
}

HRESULT StoreLoop::watch(std::string_view folder)
{
    return m_watch->watchFolder(folder);
}

void StoreLoop::pump()
{
    const std::vector<StoreNotification> happened = m_watch->poll(std::chrono::milliseconds(0));
    if (m_watch->pending())
        m_settle->start();
    else
        m_settle->stop();
    if (happened.empty())
        return;
    m_session->Deliver(happened);
    if (m_listener)
        m_listener(happened);
}

} // namespace zxp::mail::mapi
