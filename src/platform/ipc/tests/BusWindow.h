#pragma once
// A window of the test process that records what it receives.
#include "platform/ipc/MessageBus.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zxp::testing {

struct Received
{
    win::UINT message = 0;
    win::WPARAM wParam = 0;
    win::LPARAM lParam = 0;
    win::ULONG_PTR dwData = 0;
    std::vector<std::byte> bytes;
};

// The answer both test windows and the helper's window give, so a sender can check it.
inline win::LRESULT expectedAnswer(win::UINT message, win::WPARAM wParam, win::LPARAM lParam)
{
    return static_cast<win::LRESULT>(message) + static_cast<win::LRESULT>(wParam) * 2 + lParam * 3;
}

class BusWindow
{
public:
    // Called before the answer is given; may send messages or close the window.
    std::function<void(const Received&)> onMessage;

    win::LSTATUS create(std::u16string_view className, std::u16string_view title)
    {
        return endpoint.create(className, title, [this](win::HWND, win::UINT m, win::WPARAM w, win::LPARAM l) {
            Received r{m, w, l, 0, {}};
            if (m == win::WM_COPYDATA) {
                const auto* data = reinterpret_cast<const win::COPYDATASTRUCT*>(l);
                r.dwData = data->dwData;
                const auto* p = static_cast<const std::byte*>(data->lpData);
                r.bytes.assign(p, p + data->cbData);
                r.lParam = 0;
            }
            received.push_back(r);
            if (onMessage)
                onMessage(received.back());
            return m == win::WM_COPYDATA ? static_cast<win::LRESULT>(r.bytes.size()) + 1 : expectedAnswer(m, w, l);
        });
    }

    // Dispatches until `done` holds; the limit only keeps a broken build from hanging.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            endpoint.waitAndDispatch(100);
        }
        return true;
    }

    bool pumpUntilReceived(std::size_t count)
    {
        return pumpUntil([&] { return received.size() >= count; });
    }

    win::HWND hwnd() const { return endpoint.hwnd(); }

    platform::WindowEndpoint endpoint;
    std::vector<Received> received;
};

} // namespace zxp::testing
