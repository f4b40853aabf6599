#pragma once
// The host's notification loop: the store watch's descriptor is watched by the event loop of the
// host's one thread, and whatever happened is handed to the session's advise sinks (Deliver) and to
// the window's listener, in that order. A departure that may still be a move is settled by a timer
// once the move window has passed, so a message deleted from outside leaves the lists in time.
#include "mail/host/StoreWatch.h"
#include "mail/host/mapi/MapiMessage.h"

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace zxp::mail::mapi {

class StoreLoop
{
public:
    using Listener = std::function<void(const std::vector<StoreNotification>&)>;

    // Watches every folder of the session's store (folders made later are not seen until watch()).
    StoreLoop(MapiSession* session, Listener listener, std::chrono::milliseconds moveWindow = std::chrono::seconds(2));
    ~StoreLoop();
    StoreLoop(const StoreLoop&) = delete;
    StoreLoop& operator=(const StoreLoop&) = delete;

    // False when the system gives no file watch (the lists then change only when reloaded).
    bool active() const;
    HRESULT watch(std::string_view folder);
    // Reads what is pending now and hands it on (the descriptor's and the timer's handler).
    void pump();

private:
    om::ComPtr<MapiSession> m_session;
    Listener m_listener;
    std::unique_ptr<StoreWatch> m_watch;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_settle;
};

} // namespace zxp::mail::mapi
