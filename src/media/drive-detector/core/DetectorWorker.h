#pragma once
// The detector's one worker: a FIFO of work items and one thread that runs them in order, so the
// slow parts (dialogs, filter and service calls) never run on the window's thread and the items of
// one drive never overlap. A drive is busy from the moment its first item is queued until its last
// has run; the worker never touches widgets (its callbacks queue calls to the window's thread). A
// quit request lets the queue drain first.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "media/drive-detector/core/DriveTable.h"

namespace zxp::rdd {

enum class WorkType : std::uint32_t
{
    Evaluate = 0,
    DriveGone = 1,
    MediaGone = 2,
    ConversionEnded = 3,
    RemoveEncryption = 4,
    Pause = 5,
    Decrypt = 6,
    LoggedIn = 7,
    Refresh = 8,
    LoggedOut = 9,
    ConfigureRoam = 10,
};

struct WorkItem
{
    WorkType type = WorkType::Evaluate;
    std::uint64_t value = 0;
    char letter = 0;
};

// `driveChanged` and `busyChanged` are called under the queue's lock, so they arrive in the order
// the changes happened; they only queue calls to the window's thread and never call the worker.
struct WorkerCalls
{
    // Runs one item on the worker.
    std::function<void(const WorkItem&)> handle;
    // Before each item (the policy word is read again).
    std::function<void()> beforeEach;
    // A drive's busy mark changed: its row is to be shown again.
    std::function<void(char letter)> driveChanged;
    // The busy count went from 0 to 1 (true) or back to 0 (false).
    std::function<void(bool busy)> busyChanged;
    // The worker ended after draining the queue.
    std::function<void()> ended;
};

class DetectorWorker
{
public:
    DetectorWorker(DriveTable& table, WorkerCalls calls) : m_table(table), m_calls(std::move(calls)) {}
    ~DetectorWorker();
    DetectorWorker(const DetectorWorker&) = delete;
    DetectorWorker& operator=(const DetectorWorker&) = delete;

    // 0, or 0xC02B000A when the thread cannot be started. A second start does nothing.
    std::uint32_t start();
    // 0; the drive is busy from now on. Refused (0xC02B0011) once quitting.
    std::uint32_t queue(char letter, WorkType type, std::uint64_t value = 0);
    // Asks the worker to end once the queue is empty, without waiting (the window's thread must
    // stay free for the dialogs the remaining items may show); `ended` reports the end.
    void requestStop();
    // The same, and waits for it.
    void stop();
    int busyCount() const { return m_busy.load(); }

private:
    void run();
    void finished(char letter);

    DriveTable& m_table;
    WorkerCalls m_calls;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<WorkItem> m_items;
    std::map<char, int> m_pending;
    bool m_quit = false;
    std::atomic<int> m_busy{0};
    std::thread m_thread;
};

} // namespace zxp::rdd
