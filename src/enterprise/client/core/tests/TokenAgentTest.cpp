// The token list against the real token agent: key-files attached and detached while two threads
// read the list and the current token; the library's event thread changes the list meanwhile.
#include "enterprise/client/core/TokenList.h"

#include "TestAgent.h"
#include "clients/zxpapi/zxpapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zxp::enterprise {
namespace {

using zxpapi::testing::TestAgent;

// The library takes a plain function, so the list travels as the context pointer and must stay
// alive while the callback is registered.
void onEvent(std::uint32_t serial, std::uint32_t event, void* context)
{
    static_cast<TokenList*>(context)->OnEvent(serial, event);
}

// Agent events arrive on another thread, so their effect is polled for every 20 ms instead of
// being expected at once. Gives up with false after ten seconds.
bool waitFor(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(TokenAgent, TheListFollowsTheAgentWhileOthersReadIt)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(u"password 1");
    ASSERT_EQ(Zxp_Initialise(), 0);
    ASSERT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u);

    TokenList list;
    ASSERT_EQ(list.Enumerate(), 0u);
    list.SelectCurrent();
    ASSERT_EQ(list.CurrentSerial(), serial);
    ASSERT_EQ(Zxp_AddTokenEventCallback(onEvent, &list), 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    auto reader = [&] {
        while (!stop.load()) {
            // The token may be detached at this moment, so an empty answer is fine; if there is
            // one, it must be the installed key-file.
            if (std::optional<TokenEntry> current = list.Current()) {
                EXPECT_EQ(current->serial, serial);
            }
            for (const TokenEntry& e : list.Entries())
                EXPECT_NE(e.context, 0u);
            ++reads;
        }
    };
    std::thread a(reader), b(reader);
    // Each round waits for the removal to show before attaching again, otherwise the two events
    // could pass unnoticed. The test never calls SelectCurrent again, so the list has to pick the
    // returning token itself.
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(Zxp_DisableKeyFileTokenA(nullptr), 0u);
        EXPECT_TRUE(waitFor([&] { return !list.CurrentSerial(); })) << "round " << round;
        ASSERT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u);
        EXPECT_TRUE(waitFor([&] { return list.CurrentSerial() == serial; })) << "round " << round;
    }
    // The readers use the list and local variables by reference, so they are stopped and joined
    // before the final checks and before those objects go away.
    stop = true;
    a.join();
    b.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(list.Entries().size(), 1u) << "one entry per token, however often it arrived";
    Zxp_RemoveTokenEventCallback(onEvent, nullptr);
    Zxp_Uninitialise();
}

} // namespace
} // namespace zxp::enterprise
