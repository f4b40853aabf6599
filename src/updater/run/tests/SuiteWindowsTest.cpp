// The suite's windows asked to end before an installation, found by title on the message bus.
#include "updater/run/SuiteWindows.h"
#include "platform/ipc/MessageBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zxp::updater {
namespace {

struct Window
{
    platform::WindowEndpoint endpoint;
    std::vector<win::UINT> messages;
};

TEST(SuiteWindowsTest, AsksEachProgramAndWaitsForTheTray)
{
    // Two passes: with true the tray closes itself on WM_CLOSE and the call must return true; with
    // false it records the message but stays open, and the call must return false.
    for (const bool trayLeaves : {true, false}) {
        std::mutex lock;
        Window tray, deployment;
        std::atomic<bool> ready{false}, stop{false};
        // One thread creates both windows and dispatches for them, because the test thread is
        // blocked inside CloseSuiteWindows meanwhile.
        std::thread owner([&] {
            ASSERT_EQ(tray.endpoint.create(u"#32770", u"Zentrox+ Frontend Hidden Dlg",
                                           [&](win::HWND, win::UINT m, win::WPARAM, win::LPARAM) -> win::LRESULT {
                                               std::lock_guard g(lock);
                                               tray.messages.push_back(m);
                                               if (m == win::WM_CLOSE && trayLeaves)
                                                   tray.endpoint.close();
                                               return 0;
                                           }),
                      win::ERROR_SUCCESS);
            ASSERT_EQ(deployment.endpoint.create(u"Zxploy2", u"Zentrox+ Enterprise Deployment Client",
                                                 [&](win::HWND, win::UINT m, win::WPARAM, win::LPARAM) -> win::LRESULT {
                                                     std::lock_guard g(lock);
                                                     deployment.messages.push_back(m);
                                                     return 0;
                                                 }),
                      win::ERROR_SUCCESS);
            ready = true;
            while (!stop) {
                // The tray's own handler may have closed the endpoint in an earlier turn; the
                // deployment window is served until stop.
                if (tray.endpoint.isOpen())
                    tray.endpoint.waitAndDispatch(20);
                deployment.endpoint.waitAndDispatch(20);
            }
        });
        // Both windows must exist before the search by title begins.
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(CloseSuiteWindows(std::chrono::milliseconds(50), 20), trayLeaves);
        // The owner keeps dispatching a little longer, so late or repeated messages are recorded
        // before the comparison.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        owner.join();
        std::lock_guard g(lock);
        // Exactly one WM_CLOSE, even in the pass where the tray stays: waiting does not ask again.
        EXPECT_EQ(tray.messages, (std::vector<win::UINT>{win::WM_CLOSE}));
        // The deployment window gets both messages in this order, whether or not the tray left.
        EXPECT_EQ(deployment.messages, (std::vector<win::UINT>{win::WM_CLOSE, 0x0012}));
    }
}

} // namespace
} // namespace zxp::updater
