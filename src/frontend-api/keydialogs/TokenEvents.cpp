#include "frontend-api/keydialogs/TokenEvents.h"

#include "frontend-api/TokenCalls.h"
#include "ui/ControlHost.h"
#include "ui/UiConstants.h"

#include <QMetaObject>
#include <QPointer>

namespace zxp::feapi::keys {

std::shared_ptr<void> relayTokenEvents(ui::ControlHost& host)
{
    // The relay object lives on the window's thread until the subscription is gone, so the event
    // thread only ever queues onto a live object; Qt drops the queued call once the relay is deleted.
    struct Relay
    {
        std::shared_ptr<void> subscription;
        QObject* target = nullptr;
        ~Relay()
        {
            subscription.reset();
            delete target;
        }
    };
    auto relay = std::make_shared<Relay>();
    relay->target = new QObject;
    QObject* target = relay->target;
    QPointer<QWidget> window = host.hostWidget();
    relay->subscription = tokenCalls().subscribe([target, window](std::uint32_t serial, std::uint32_t event) {
        QMetaObject::invokeMethod(
            target,
            [window, serial, event] {
                if (window.isNull())
                    return;
                if (ui::ControlHost* h = ui::hostOf(window.data()))
                    h->postMessage(ui::WM_APP + 2, serial, static_cast<ui::LPARAM>(event));
            },
            Qt::QueuedConnection);
    });
    return relay;
}

} // namespace zxp::feapi::keys
