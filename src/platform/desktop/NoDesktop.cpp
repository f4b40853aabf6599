/*
 * Stands in where the session allows no automation: each call returns at once with a refusal, zero
 * or false, and nothing is recorded.
 */
#include "platform/desktop/Desktop.h"

namespace zxp::platform::desktop {

namespace {

class NoDesktop final : public DesktopAutomation
{
public:
    win::LSTATUS registerHotKey(int, std::uint32_t, std::uint32_t) override { return win::ERROR_NOT_SUPPORTED; }
    win::LSTATUS unregisterHotKey(int) override { return ERROR_HOTKEY_NOT_REGISTERED; }
    WindowId activeWindow() override { return 0; }
    bool activate(WindowId) override { return false; }
    bool sendCtrlKey(std::uint32_t) override { return false; }
    bool ownWindow(WindowId) override { return false; }
    std::uint64_t clipboardRequests() const override { return 0; }
    // Has to be overridden, because the base class answers true.
    bool typesIntoWindows() const override { return false; }
};

} // namespace

DesktopAutomation& noDesktop()
{
    // Built on the first call and shared by all callers, including its onHotKey.
    static NoDesktop desktop;
    return desktop;
}

} // namespace zxp::platform::desktop
