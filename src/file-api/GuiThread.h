#pragma once
// Widgets live on the GUI thread only. Every window this library shows is made there: a call from
// the GUI thread runs at once; a call from any other thread is carried to the GUI thread and waits
// until it has run there, as a sent message waits for the window's thread. The GUI thread must not
// be waiting for that caller meanwhile.
#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <utility>

namespace zxp::maf {

// True when this process can show windows at all.
inline bool haveUserInterface()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

inline bool onGuiThreadNow()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Runs `call` on the GUI thread and returns when it has run; false (and nothing run) when there
// is no QApplication.
template <typename Call> bool runOnGuiThread(Call&& call)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!haveUserInterface())
        return false;
    if (QThread::currentThread() == app->thread()) {
        std::forward<Call>(call)();
        return true;
    }
    return QMetaObject::invokeMethod(
        app, [&call] { call(); }, Qt::BlockingQueuedConnection);
}

} // namespace zxp::maf
