#pragma once
// The exports of the library's small front-end dialogs (C linkage, caller's thread, modal).
#include "frontend-api/ZxpFEApi.h"

#include <optional>

// A quality bar attached to another program's label (ZxpFEApi_PWQuality_Attach).
typedef struct ZxpQualityObject* ZxpQualityHandle;

extern "C" {

// ---- Inactivity, exit and enter-password dialogs --------------------------------------------------
// Idle (0xC01C0007) when the session saw no input for longer than `milliseconds`; 0 otherwise.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_IsSessionInactive(std::uint32_t milliseconds);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsScreenSaverActive(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ShowInactivityWarning(WindowHandle owner);
// 0 to go on exiting, 0x401C000A when the user chose to stay.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ShowExitTimedWarning(WindowHandle unused, BOOL enable);
// `prompt`: text, or a string id when its value is at most 0xFFFF. The 20-byte digest of the typed
// password goes to `digest` when it is not null; 0x401C000A after Cancel.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest);

// ---- Password quality controls -------------------------------------------------------------------
// Takes over the painting of a label: range 0-100, value 0. Null for a handle that names no window.
ZXPFEAPI_EXPORT ZxpQualityHandle ZxpFEApi_PWQuality_Attach(WindowHandle control);
ZXPFEAPI_EXPORT void ZxpFEApi_PWQuality_Detach(ZxpQualityHandle control);
// Stores min(value, maximum) and returns it; 0 for a null handle.
ZXPFEAPI_EXPORT int ZxpFEApi_PWQuality_SetQuality(ZxpQualityHandle control, int value);
ZXPFEAPI_EXPORT int ZxpFEApi_PWQuality_GetQuality(ZxpQualityHandle control);
ZXPFEAPI_EXPORT int ZxpFEApi_PWQuality_SetRange(ZxpQualityHandle control, int minimum, int maximum);

// ---- Help-desk and suspend-policy dialogs ---------------------------------------------------------
// 0xC01C0009 while a help-desk dialog of this process is open; 0 otherwise.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ShowHelpDeskInfo(WindowHandle owner);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_AskSuspendRMEPolicy(WindowHandle unused, std::uint32_t serial);

// ---- Splash screen and About box -----------------------------------------------------------------
// 0xC01C0009 while an About box of this process is open; 0 otherwise.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_AboutBox(WindowHandle owner, std::uint32_t serial);
// Shows the splash for `milliseconds` (a click or a key ends it sooner) and returns when it closed.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ShowSplashScreen(WindowHandle owner, std::uint32_t serial,
                                                        std::uint32_t milliseconds);

} // extern "C"

namespace zxp::feapi::dialogs {

// Where the session's idle time and the screen saver's state come from; tests put their own in.
class SessionIdleSource
{
public:
    virtual ~SessionIdleSource() = default;
    // Milliseconds since the session's last input, nullopt when it cannot be read.
    virtual std::optional<std::uint32_t> idleMilliseconds() = 0;
    virtual bool screenSaverRunning() = 0;
};
// The source in use: a test's, else the session's own (see SessionIdle.h), made on first use.
SessionIdleSource& sessionIdleSource();
// Puts a test's source in (null: the session's own again); returns the test source it replaces.
SessionIdleSource* setSessionIdleSource(SessionIdleSource* source);

} // namespace zxp::feapi::dialogs
