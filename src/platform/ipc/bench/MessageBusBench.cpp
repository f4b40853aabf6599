// Round trips on the message bus; the session folder is a temporary one, never the user's.
#include "platform/ipc/MessageBus.h"
#include "testing/TestEnvironment.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace zxp::win;

namespace {

// A window whose own thread dispatches until the fixture goes.
class ServedWindow
{
public:
    ServedWindow()
    {
        std::promise<HWND> ready;
        auto created = ready.get_future();
        // The endpoint is created, served and destroyed on this one thread; the constructor only
        // waits for its handle.
        m_thread = std::thread([this, &ready] {
            zxp::platform::WindowEndpoint window;
            auto status = window.create(u"bench", u"bench",
                                        [this](HWND, UINT, WPARAM w, LPARAM) { return ++m_received, LRESULT(w); });
            // A failed create hands over a null handle, so the constructor is released in either
            // case.
            ready.set_value(status == ERROR_SUCCESS ? window.hwnd() : nullptr);
            while (!m_stop)
                window.waitAndDispatch(20);
        });
        m_hwnd = created.get();
    }
    ~ServedWindow()
    {
        // The flag must be set before the join, or the loop would not end. The join comes before
        // any member the thread uses is destroyed.
        m_stop = true;
        m_thread.join();
    }
    HWND hwnd() const { return m_hwnd; }
    long received() const { return m_received; }

private:
    // Declared first, so it is destroyed last, after the destructor has joined the thread that
    // uses the session.
    zxp::testing::ScopedTestEnvironment m_env;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_received{0};
    std::thread m_thread;
    HWND m_hwnd = nullptr;
};

void sendRoundTrip(benchmark::State& state)
{
    ServedWindow window;
    for (auto _ : state)
        benchmark::DoNotOptimize(SendMessageW(window.hwnd(), WM_USER, 1, 0));
}
// Wall time, because the handler runs on another thread whose work the caller's CPU time would
// leave out.
BENCHMARK(sendRoundTrip)->UseRealTime();

void copyData(benchmark::State& state)
{
    ServedWindow window;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    COPYDATASTRUCT data{1, static_cast<DWORD>(bytes.size()), bytes.data()};
    for (auto _ : state)
        benchmark::DoNotOptimize(SendMessageW(window.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(copyData)->Arg(64)->Arg(1 << 20)->UseRealTime();

void postThroughput(benchmark::State& state)
{
    ServedWindow window;
    // Counts accepted posts only: a refused one adds 0, and waiting for it below would not end.
    long posted = 0;
    for (auto _ : state)
        posted += PostMessageW(window.hwnd(), WM_USER, 0, 0);
    // Runs after the timed loop, so the figure covers posting, while the window still lives until
    // its queue is drained.
    while (window.received() < posted)
        std::this_thread::yield();
}
BENCHMARK(postThroughput)->UseRealTime();

} // namespace
