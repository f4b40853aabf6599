// The worker's queue with a real thread, and the conversion's speed and remaining-time texts.
#include "media/drive-detector/core/DetectorWorker.h"

#include <gtest/gtest.h>

#include <future>

#include "media/drive-detector/core/ConversionProgress.h"
#include "media/drive-detector/core/DriveList.h"

namespace zxp::rdd {
namespace {

// The handler waits at `gate`, so no item can finish before release.set_value(). That keeps all
// three items counted as busy while the assertions in the middle run, however the threads are
// scheduled.
TEST(DetectorWorker, ItemsRunInOrderOneAtATimeAndTheQueueDrainsOnQuit)
{
    DriveTable table;
    std::mutex lock;
    std::vector<std::string> log;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<bool> busyChanges;
    bool ended = false;
    WorkerCalls calls;
    calls.beforeEach = [&] {
        std::lock_guard g(lock);
        log.push_back("policy");
    };
    calls.handle = [&](const WorkItem& item) {
        // fetch_add returns the value from before, so anything but 0 means another item is still
        // inside the handler.
        if (running.fetch_add(1) != 0)
            overlapped = true;
        gate.wait();
        {
            std::lock_guard g(lock);
            log.push_back(std::string(1, item.letter) + std::to_string(static_cast<int>(item.type)));
        }
        running.fetch_sub(1);
    };
    calls.busyChanged = [&](bool busy) { busyChanges.push_back(busy); };
    calls.ended = [&] { ended = true; };
    DetectorWorker worker(table, calls);
    ASSERT_EQ(worker.start(), 0u);
    ASSERT_EQ(worker.queue('E', WorkType::Evaluate), 0u);
    ASSERT_EQ(worker.queue('F', WorkType::LoggedIn), 0u);
    ASSERT_EQ(worker.queue('E', WorkType::Refresh, 1), 0u);
    EXPECT_TRUE(table.snapshot('E').busy);
    EXPECT_TRUE(table.snapshot('F').busy);
    // The worker counts items, not drives: E is queued twice and F once, which makes 3.
    EXPECT_EQ(worker.busyCount(), 3);
    EXPECT_EQ(GetDriveStatusText(table.snapshot('E')), u"Working...");
    // Quit while items wait: every one still runs, then the worker ends.
    std::thread quitter([&] { worker.stop(); });
    // stop() waits for the queue to drain, and the items wait for this gate. That is why stop()
    // runs on a thread of its own: called here before the release, it would not return.
    release.set_value();
    quitter.join();
    // Each entry is the letter and the numeric value of its WorkType (Evaluate 0, LoggedIn 7,
    // Refresh 8), so renumbering the enum breaks this line. One "policy" stands before each item.
    EXPECT_EQ(log, (std::vector<std::string>{"policy", "E0", "policy", "F7", "policy", "E8"}));
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(ended);
    EXPECT_FALSE(table.snapshot('E').busy);
    EXPECT_FALSE(table.snapshot('F').busy);
    EXPECT_EQ(worker.busyCount(), 0);
    EXPECT_EQ(table.busyCount(), 0);
    // Reported once when work begins and once when the last item is done, not for each of the
    // three items.
    EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
    EXPECT_NE(worker.queue('E', WorkType::Evaluate), 0u) << "nothing is taken after quitting";
}

TEST(DetectorWorker, ADriveStaysBusyUntilItsLastItemRan)
{
    DriveTable table;
    std::vector<bool> busyDuring;
    WorkerCalls calls;
    // Read from inside the handler, so the last of the 200 items must still see the drive as busy:
    // the flag may fall only after its handler has returned. The other callbacks are left unset,
    // which the worker has to accept.
    calls.handle = [&](const WorkItem&) { busyDuring.push_back(table.snapshot('G').busy); };
    DetectorWorker worker(table, calls);
    ASSERT_EQ(worker.start(), 0u);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(worker.queue('G', WorkType::Refresh), 0u);
    worker.stop();
    EXPECT_EQ(busyDuring, std::vector<bool>(200, true));
    EXPECT_FALSE(table.snapshot('G').busy);
    EXPECT_EQ(table.busyCount(), 0);
}

TEST(ConversionProgress, RemainingTimeAndSpeedTexts)
{
    // At most two neighbouring units are shown and the rest is cut off, not rounded: 3,725 seconds
    // lose their 5 seconds. If the second unit is zero it is left out and no smaller one moves up,
    // so 2 days, 59 minutes and 59 seconds read "2 days".
    const struct
    {
        std::uint64_t seconds;
        std::u16string_view text;
    } cases[] = {
        {0, u""},
        {1, u"1 second"},
        {59, u"59 seconds"},
        {61, u"1 minute and 1 second"},
        {3600, u"1 hour"},
        {3600 + 120 + 5, u"1 hour and 2 minutes"},
        {86400 + 3 * 3600, u"1 day and 3 hours"},
        {2 * 86400 + 59 * 60 + 59, u"2 days"},
        {3 * 86400 + 3600 + 60, u"3 days and 1 hour"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remainingTimeText(c.seconds), c.text) << c.seconds;
    // The speed goes in as 512-byte sectors a second: 25 of them are 12,800 bytes, or 12.50 KB.
    // The space at the end belongs to the text.
    EXPECT_EQ(speedText(25.0), u"12.50 KB/sec ");
    EXPECT_EQ(speedText(1998.0), u"999.00 KB/sec ");
    EXPECT_EQ(speedText(4096.0), u"2.00 MB/sec ");
}

TEST(ConversionProgress, TextsEveryFiveSecondsFromTheFirstPoll)
{
    ConversionClock clock;
    const std::uint64_t s = kTicksPerSecond;
    // The first poll only sets the starting point; without an earlier one there is no speed to
    // work out.
    EXPECT_FALSE(clock.poll(100 * s, 1000, 1'000'000, false));
    EXPECT_FALSE(clock.poll(103 * s, 7000, 1'000'000, false));
    // Five seconds in: 10,000 sectors in 5 s = 2,000 a second = 1000 KB/s → MB; 990,000 left.
    ASSERT_TRUE(clock.poll(105 * s, 11'000, 1'000'000, false));
    EXPECT_EQ(clock.speed(), u"0.98 MB/sec ");
    // 1,000,000 - 11,000 leaves 989,000 sectors; at 2,000 a second that is 494.5, cut to 494
    // seconds, or 8 minutes and 14 seconds.
    EXPECT_EQ(clock.remaining(), u"8 minutes and 14 seconds");
    // Only 2 seconds after the last texts, so no new ones are due.
    EXPECT_FALSE(clock.poll(107 * s, 15'000, 1'000'000, false));
    // Decrypting counts down towards 0.
    ConversionClock down;
    EXPECT_FALSE(down.poll(0, 500'000, 1'000'000, true));
    ASSERT_TRUE(down.poll(10 * s, 480'000, 1'000'000, true));
    EXPECT_EQ(down.speed(), u"0.98 MB/sec ");
    // 20,000 sectors in 10 seconds are 2,000 a second, and the 480,000 still encrypted take 240
    // seconds at that speed. When decrypting, the position itself is what remains.
    EXPECT_EQ(down.remaining(), u"4 minutes");
    // Nothing to report before a conversion has a total.
    ConversionClock idle;
    EXPECT_FALSE(idle.poll(50 * s, 0, 0, false));
}

} // namespace
} // namespace zxp::rdd
