#pragma once
// How a second start of the manager reaches the running one over the session's message bus. The
// running manager's main window is registered under its title (text 158); a second start finds it
// by that title alone and sends it the container path to add (WM_COPYDATA, dwData 0, the UTF-16
// path with its terminator) or, without a path, asks it to come to the front. A program cannot
// raise another program's window here, so the running manager raises its own on that request.
#include "platform/ipc/MessageBus.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::vdman {

// Posted by the tray and the removable drive detector: read the container list again.
inline constexpr win::UINT kRefreshMessage = win::WM_USER + 3;
// The registered message that asks the running manager to come to the front.
inline constexpr char16_t kActivateMessageName[] = u"ZXP_VDMAN_ACTIVATE";
// The longest path a hand-over carries, in UTF-8 bytes (the records' own limit is checked when the
// container is added).
inline constexpr std::size_t kMaxHandedPathBytes = 4096;

enum class HandOverResult
{
    PathSent,
    Activated,
    WindowNotFound,
    Failed, // the window went away meanwhile, or the path cannot be sent
};

// The second start's side.
HandOverResult handOverToManager(std::u16string_view title, bool add, std::u16string_view path);

// The path a WM_COPYDATA with dwData 0 carries: valid UTF-16 in whole units ending in the one
// terminator, no longer than kMaxHandedPathBytes as UTF-8; nullopt for anything else.
std::optional<std::u16string> decodeHandedPath(const win::COPYDATASTRUCT& data);

// The running manager's side: its main window on the bus. Messages arrive on the thread that
// opened it, when it dispatches (endpoint().pollFd() in its event loop).
class ManagerWindowLink
{
public:
    struct Handlers
    {
        std::function<void(const std::u16string& path)> openPath;
        std::function<void()> activate;
        std::function<void()> refresh;
    };

    [[nodiscard]] win::LSTATUS open(std::u16string_view title, Handlers handlers);
    void close() { m_endpoint.close(); }
    platform::WindowEndpoint& endpoint() { return m_endpoint; }

private:
    win::LRESULT handle(win::UINT message, win::LPARAM lParam);

    Handlers m_handlers;
    win::UINT m_activate = 0;
    platform::WindowEndpoint m_endpoint;
};

} // namespace zxp::vdman
