#include "ui/ProgramStart.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

namespace zxp::ui {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

QApplication* g_app = nullptr; // made here, ended by finishProgram
std::atomic<int> g_stopSignal{0};
std::atomic<void (*)(int)> g_hook{nullptr};
int g_pipe[2] = {-1, -1};

void onStopSignal(int sig)
{
    const int savedErrno = errno;
    g_stopSignal.store(sig);
    if (auto* hook = g_hook.load())
        hook(sig);
    const char byte = static_cast<char>(sig);
    (void)!::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

// The handlers write to a pipe from the moment they are installed; a stop that comes before the
// windows start is seen by the first event loop.
void catchStopSignals()
{
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action
    {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking wait outside the event loop returns EINTR and looks at the stop.
    for (int sig : kStopSignals)
        ::sigaction(sig, &action, nullptr);
}

// The pipe's reading end is watched by the main thread's event loop; every loop running then,
// modal ones included, is told to end.
void watchStopSignals()
{
    static bool watching = false;
    catchStopSignals();
    if (watching || g_pipe[0] < 0)
        return;
    watching = true;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char drained[16];
        while (::read(g_pipe[0], drained, sizeof drained) > 0) {
        }
        QCoreApplication::exit(128 + g_stopSignal.load());
    });
}

// Qt's X11 platform aborts the process when the display that DISPLAY names cannot be reached (a
// stale DISPLAY over ssh, a stopped X server); ask the display first. Only when Qt would take X11:
// no platform chosen and no Wayland display named.
bool namedDisplayAnswers()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    if ((platform != nullptr && *platform != '\0') || (wayland != nullptr && *wayland != '\0'))
        return true;
    if (x11 == nullptr || *x11 == '\0')
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

const char* programName()
{
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "zxp";
}

} // namespace

bool startWindows(int& argc, char** argv, Headless headless)
{
    if (QCoreApplication::instance() != nullptr) {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
            return false;
        watchStopSignals();
        return true;
    }
    if (platform::windowSystemNamed() && !namedDisplayAnswers()) {
        std::fprintf(stderr, "%s: this needs a window, but the display %s cannot be reached\n", programName(),
                     std::getenv("DISPLAY"));
        return false;
    }
    if (!platform::windowSystemNamed()) {
        if (headless == Headless::Refuse) {
            std::fprintf(stderr,
                         "%s: this needs a window, but no display is available (DISPLAY and WAYLAND_DISPLAY "
                         "are not set)\n",
                         programName());
            return false;
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    g_app = new QApplication(argc, argv);
    watchStopSignals();
    return true;
}

bool startWindows(Headless headless)
{
    static int argc = 1;
    static char* argv[] = {program_invocation_name, nullptr};
    return startWindows(argc, argv, headless);
}

void setStopHook(void (*hook)(int))
{
    g_hook.store(hook);
    catchStopSignals();
}

int stopSignal()
{
    return g_stopSignal.load();
}

int finishProgram(int exitCode)
{
    // A window still owned by the caller's locals must not outlive its application: the
    // application then stays until the process ends.
    if (g_app != nullptr && QApplication::topLevelWidgets().isEmpty()) {
        delete g_app;
        g_app = nullptr;
    }
    const int sig = g_stopSignal.load();
    return sig != 0 ? 128 + sig : exitCode;
}

} // namespace zxp::ui
