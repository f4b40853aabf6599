#pragma once
// What the tray program's tests share: a hidden window over a FakeTrayCalls that shows no icon
// anywhere (no session bus), whose PIN dialog, clock and program end the test sets.
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/tests/FakeTrayCalls.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <deque>
#include <memory>

namespace zxp::tray::testing {

struct TestSeams
{
    std::deque<int> pinAnswers; // IDOK / IDCANCEL per PIN dialog; empty: IDOK
    int pinDialogs = 0;
    int quits = 0;
    platform::SystemClock::time_point now = platform::SystemClock::now();
    std::vector<std::string>* order = nullptr; // the PIN dialog is noted here too

    HiddenDialogOptions options()
    {
        HiddenDialogOptions o;
        o.bus = QDBusConnection(QString()); // not connected: no icon reaches the real desktop
        o.systemBus = QDBusConnection(QString());
        o.runPinDialog = [this](QWidget*) {
            ++pinDialogs;
            if (order != nullptr)
                order->push_back("pinDialog");
            if (pinAnswers.empty())
                return 1;
            const int answer = pinAnswers.front();
            pinAnswers.pop_front();
            return answer;
        };
        o.now = [this] { return now; };
        o.quit = [this] { ++quits; };
        return o;
    }
};

// A created hidden window; the startup message is left queued unless `runStartup`.
inline std::unique_ptr<HiddenDialog> makeDialog(FakeTrayCalls& calls, TestSeams& seams, std::uint32_t serial,
                                                bool autoLoggedIn = false)
{
    auto dialog = std::make_unique<HiddenDialog>(calls, serial, autoLoggedIn, seams.options());
    dialog->Create();
    return dialog;
}

inline void pump()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace zxp::tray::testing
