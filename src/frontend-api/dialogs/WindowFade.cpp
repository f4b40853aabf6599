/*
 * Animates a window's opacity, with plain showing and hiding as the fallback. A fade is a named
 * child of its window, which lets a new one find and stop the one still running, then carry on
 * from the opacity reached. Fading in returns at once, while fading out waits in a nested event
 * loop.
 */
#include "frontend-api/dialogs/WindowFade.h"

#include "ui/SystemLook.h"

#include <QEventLoop>
#include <QPointer>
#include <QPropertyAnimation>

namespace zxp::feapi::dialogs {

namespace {

const char kAnimationName[] = "zxpWindowFade";

void stopFade(QWidget* window)
{
    if (auto* running =
            window->findChild<QPropertyAnimation*>(QLatin1String(kAnimationName), Qt::FindDirectChildrenOnly))
        running->stop(); // deletes itself
}

QPropertyAnimation* fade(QWidget* window, qreal to, int milliseconds)
{
    stopFade(window);
    auto* animation = new QPropertyAnimation(window, "windowOpacity", window);
    animation->setObjectName(QLatin1String(kAnimationName));
    animation->setDuration(milliseconds);
    animation->setStartValue(window->windowOpacity());
    animation->setEndValue(to);
    return animation;
}

} // namespace

bool windowFadeAvailable()
{
    return ui::windowOpacityAvailable();
}

void setWindowFadeForTesting(std::optional<bool> available)
{
    ui::setWindowOpacityForTesting(available);
}

void fadeIn(QWidget* window, int milliseconds, bool activate)
{
    if (window == nullptr)
        return;
    if (!windowFadeAvailable()) {
        window->show();
    } else {
        // Made fully transparent before it is shown, so the window does not flash up at full
        // opacity.
        window->setWindowOpacity(0.0);
        window->show();
        fade(window, 1.0, milliseconds)->start(QAbstractAnimation::DeleteWhenStopped);
    }
    if (activate) {
        window->raise();
        window->activateWindow();
    }
}

void fadeOut(QWidget* window, int milliseconds)
{
    if (window == nullptr)
        return;
    if (windowFadeAvailable() && window->isVisible()) {
        // Events handled in the nested loop may delete the window, so it is checked before hide().
        QPointer<QWidget> guard(window);
        QPropertyAnimation* animation = fade(window, 0.0, milliseconds);
        QEventLoop loop;
        QObject::connect(animation, &QAbstractAnimation::finished, &loop, &QEventLoop::quit);
        // A stopped or deleted animation never emits finished; without this second connection the
        // loop would not end.
        QObject::connect(animation, &QObject::destroyed, &loop, &QEventLoop::quit);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (guard.isNull())
            return;
    }
    window->hide();
}

} // namespace zxp::feapi::dialogs
