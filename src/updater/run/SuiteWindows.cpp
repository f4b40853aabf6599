/*
 * Looks up one program's window after another and posts it the messages that end it; a window that
 * is not found is passed over. Only the tray program is waited for and only it decides the result,
 * so the others may still be closing when the caller goes on.
 */
#include "updater/run/SuiteWindows.h"

#include "platform/ipc/MessageBus.h"
#include "ui/resources/Satellite.h"

#include <csignal>
#include <string>
#include <thread>

#include <unistd.h>

namespace zxp::updater {

namespace {

constexpr win::UINT kDestroy = 0x0002;
constexpr win::UINT kQuit = 0x0012;

// The built-in title is used when the language file yields no string.
std::u16string title(const char* module, std::uint32_t id, const char16_t* fallback)
{
    char16_t buffer[261];
    if (ui::res::loadSatelliteString(module, id, buffer, std::size(buffer)) == 0)
        return buffer;
    return fallback;
}

void post(win::HWND window, std::initializer_list<win::UINT> messages)
{
    for (const win::UINT m : messages)
        win::PostMessageW(window, m, 0, 0);
}

} // namespace

bool CloseSuiteWindows(std::chrono::milliseconds trayWait, int trayChecks)
{
    if (const auto w = win::FindWindowW(nullptr, title("ZxpRDD", 341, u"Zentrox+ Removable Media Encryption").c_str()))
        post(w, {kDestroy});
    if (const auto w = win::FindWindowW(nullptr, title("Zxploy2", 2, u"Zentrox+ Enterprise Deployment Client").c_str()))
        post(w, {win::WM_CLOSE, kQuit});
    bool trayGone = true;
    if (const auto w = win::FindWindowW(u"#32770", u"Zentrox+ Frontend Hidden Dlg")) {
        post(w, {win::WM_CLOSE});
        trayGone = false;
        // With the defaults, 80 checks of 250 ms give the tray program up to 20 seconds; without a
        // tray window the result is true at once.
        for (int i = 0; i < trayChecks && !trayGone; ++i) {
            std::this_thread::sleep_for(trayWait);
            trayGone = win::FindWindowW(u"#32770", u"Zentrox+ Frontend Hidden Dlg") == nullptr;
        }
    }
    if (const auto w = win::FindWindowW(u"ZXPMon32WindowClass", u"ZXPMon32"))
        post(w, {win::WM_CLOSE});
    if (const auto w = win::FindWindowW(nullptr, title("Zxpropr", 217, u"Disk Encryption Status").c_str()))
        post(w, {win::WM_CLOSE, kQuit});
    // The encryption progress indicator is ended, not only asked (the bus reaches only this user's
    // own programs, so it is one of ours).
    if (const auto w = win::FindWindowW(nullptr, u"Notification Icon Message Window")) {
        win::DWORD pid = 0;
        win::GetWindowThreadProcessId(w, &pid);
        post(w, {win::WM_CLOSE, kQuit});
        // A pid of 0 would signal the updater's whole process group, and its own pid would end
        // this run.
        if (pid != 0 && static_cast<pid_t>(pid) != ::getpid())
            ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    return trayGone;
}

} // namespace zxp::updater
