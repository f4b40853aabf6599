#pragma once
// What the desktop session lets an ordinary program do to other programs' windows. On X11 it may
// grab keys on the root window, type into the focused window and find which window is in front;
// a Wayland compositor allows none of that (and an X11 client under XWayland reaches only other
// XWayland windows, so a session with WAYLAND_DISPLAY set counts as Wayland).
//
// The X11 side rides on Qt's own connection, so grabbed keys and selection requests arrive with
// the program's other events; it exists only while the application runs on the xcb platform.
#include "platform/WinError.h"

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zxp::platform::desktop {

inline constexpr win::LSTATUS ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
inline constexpr win::LSTATUS ERROR_HOTKEY_NOT_REGISTERED = 1419;

enum class SessionKind
{
    None,    // no desktop at all (or Qt runs offscreen)
    X11,     // key grabs, typed keys and window look-ups work
    Wayland, // none of them do
};
SessionKind sessionKind();

using WindowId = std::uint32_t;

// What the hot keys ask of the desktop, as one seam: X11Desktop on a real display, a recording
// double in tests of the actions' order.
class DesktopAutomation
{
public:
    virtual ~DesktopAutomation() = default;
    virtual win::LSTATUS registerHotKey(int id, std::uint32_t modifiers, std::uint32_t vk) = 0;
    // The same with the name the desktop knows the key by and a description for the user: a
    // desktop that binds named shortcuts (the global-shortcuts portal) uses them.
    virtual win::LSTATUS registerNamedHotKey(int id, const std::u16string& name, const std::u16string& description,
                                             std::uint32_t modifiers, std::uint32_t vk)
    {
        (void)name;
        (void)description;
        return registerHotKey(id, modifiers, vk);
    }
    virtual win::LSTATUS unregisterHotKey(int id) = 0;
    // Keys can be typed into other programs' windows and the window in front is known (X11).
    virtual bool typesIntoWindows() const { return true; }
    virtual WindowId activeWindow() = 0;
    virtual bool activate(WindowId window) = 0;
    virtual bool sendCtrlKey(std::uint32_t vk) = 0;
    // A window of this very process (a dialog the action opened).
    virtual bool ownWindow(WindowId window) = 0;
    virtual std::uint64_t clipboardRequests() const = 0;
    // Runs with the id of a registered key each time it is pressed.
    std::function<void(int id)> onHotKey;
};

// A desktop that allows none of it (Wayland, offscreen): keys are refused, no window is in front,
// nothing is typed. The clipboard actions need no more than this.
DesktopAutomation& noDesktop();

class X11Desktop : public QAbstractNativeEventFilter, public DesktopAutomation
{
public:
    // The one instance of the process; null unless Qt runs on X11 in an X11 session.
    static X11Desktop* instance();
    ~X11Desktop() override;

    // A system-wide key: the virtual-key code and modifier bits of a hot-key record. Caps Lock
    // and Num Lock do not matter. ERROR_HOTKEY_ALREADY_REGISTERED when another client holds the
    // combination (or this process under another id), ERROR_INVALID_PARAMETER for a key without
    // a keysym or one the keyboard lacks.
    win::LSTATUS registerHotKey(int id, std::uint32_t modifiers, std::uint32_t vk) override;
    // ERROR_HOTKEY_NOT_REGISTERED when the id holds no key.
    win::LSTATUS unregisterHotKey(int id) override;

    // The window in front: the window manager's active window, else the input focus; 0 for none.
    WindowId activeWindow() override;
    // Brings a window forward: through the window manager when it keeps an active window, else
    // by giving it the input focus and raising it.
    bool activate(WindowId window) override;
    // Types Ctrl+key into the focused window (the key as a virtual-key code).
    bool sendCtrlKey(std::uint32_t vk) override;
    bool ownWindow(WindowId window) override;
    // How many times another client asked this process for the CLIPBOARD selection so far.
    std::uint64_t clipboardRequests() const override { return m_clipboardRequests; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Connection;
    struct Grab
    {
        std::uint8_t keycode = 0;
        std::uint16_t mask = 0;
    };
    explicit X11Desktop(std::unique_ptr<Connection> connection);
    std::uint16_t numLockMask();

    std::unique_ptr<Connection> m_x;
    std::map<int, Grab> m_grabs;
    std::uint64_t m_clipboardRequests = 0;
};

} // namespace zxp::platform::desktop
