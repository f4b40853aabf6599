#include "ui/DialogTesting.h"

#include "ui/ControlHost.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

namespace zxp::ui::testing {

void whenModal(std::function<void(QWidget*)> action, std::function<void()> onTimeout, int timeoutMs)
{
    auto* poll = new QTimer(QApplication::instance());
    QPointer<QWidget> before = QApplication::activeModalWidget();
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [=]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != before && modal->isVisible()) {
            poll->stop();
            poll->deleteLater();
            action(modal);
            return;
        }
        if (clock->elapsed() > timeoutMs) {
            poll->stop();
            poll->deleteLater();
            if (onTimeout)
                onTimeout();
        }
    });
    poll->start();
}

bool clickControl(QWidget* root, int id)
{
    auto* button = qobject_cast<QAbstractButton*>(findControl(root, id));
    if (!button || !button->isEnabled() || button->isHidden())
        return false;
    button->click();
    return true;
}

} // namespace zxp::ui::testing
