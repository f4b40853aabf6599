#pragma once
// The tray program's start and end: one tray per session, the login it finds or makes before its
// window exists, and an orderly end on every path.
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayCalls.h"

#include <memory>

namespace zxp::tray {

// Reports a failed key-file insertion (login at start-up, the Login command, the double click).
void showKeyFileInsertError(TrayCalls& calls, std::uint32_t status, std::uint32_t extended);

class TrayApp
{
public:
    explicit TrayApp(TrayCalls& calls, HiddenDialogOptions options = {});
    ~TrayApp();

    // The start-up; false ends the program (ExitInstance still runs).
    bool InitInstance();
    int ExitInstance();
    // Who is logged in before the window exists: the serial, 0 for nobody.
    std::uint32_t ResolveStartupLogin(bool tokenPresent, bool* autoLoggedIn);

    HiddenDialog* dialog() { return m_dialog.get(); }

private:
    TrayCalls& m_calls;
    HiddenDialogOptions m_options;
    std::unique_ptr<HiddenDialog> m_dialog;
    bool m_initialised = false;
};

} // namespace zxp::tray
