#pragma once
// What the detector does when drives and media come and go, when the key-file is logged in or out,
// and every second while a full-disk conversion runs: the window's thread turns each event into
// work items for the one worker, and the worker's handlers bring the drive's entry up to date.
// Nothing here touches widgets: the window learns of changes through `DriveEventCalls`, which it
// must carry over to its own thread where needed (rows change on the worker's thread too).
//
// The set-up flows plug their handlers in with `setHandler`; until they do, Evaluate only decides
// the drive's state again so that the list shows it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/drive-detector/core/ConversionProgress.h"
#include "media/drive-detector/core/DetectorWorker.h"
#include "media/drive-detector/core/DriveDiscovery.h"

namespace zxp::rdd {

// Token events as the token library reports them.
namespace tokenevent {
inline constexpr std::uint32_t LoggedIn = 3;
inline constexpr std::uint32_t LoggedOut = 4;
inline constexpr std::uint32_t Changed = 5;
} // namespace tokenevent

// How a drive came or went: the whole volume (0), or the medium of a drive whose letter stays (1).
enum class EventKind : std::uint32_t
{
    Volume = 0,
    Medium = 1,
};

// The conversion states the service reports while polling.
namespace progressstate {
inline constexpr std::uint8_t Complete = 3;
inline constexpr std::uint8_t CompleteAlt = 4;
inline constexpr std::uint8_t Failed = 6;
} // namespace progressstate

// The window's side. Called on the window's thread unless noted.
struct DriveEventCalls
{
    // A row is to be shown again (also from the worker: queue it to the window's thread).
    std::function<void(char letter)> rowChanged;
    // Ends the open message of that drive with Cancel (any thread).
    std::function<void(char letter)> closeDialog;
    // Clears the drive's balloon; letter 0: any balloon (any thread).
    std::function<void(char letter)> clearBalloon;
    // "Removable Drives Paused" (from the worker).
    std::function<void()> pausedBalloon;
    // Timer 2: replays deferred arrivals after `ms`.
    std::function<void(int ms)> startReplayTimer;
    // Timer 1 on or off.
    std::function<void(bool on)> progressTimer;
};

// The neighbours the events reach, each replaceable in tests.
struct DriveEventSeams
{
    DriveSeams drive;
    // 0 and the word; the policy is read again before every work item and at token events.
    std::function<void(bool forceFilter)> readPolicy;
    std::function<std::uint32_t()> policyWord;
    std::function<std::uint32_t()> filterLogout;
    // The service pauses a running conversion.
    std::function<std::uint32_t(std::uint32_t disk)> pauseConversion;
    // 0 with position, total (512-byte sectors) and the state byte, or a failure.
    std::function<std::uint32_t(std::uint32_t disk, std::uint64_t& position, std::uint64_t& total, std::uint8_t& state)>
        queryProgress;
    // Locks a drive opened with a portable-reader password again.
    std::function<std::uint32_t(char letter)> lockRoamDrive;
    // The key-file's folder, when it can be told.
    std::function<std::optional<std::filesystem::path>()> keyFileFolder;
    std::function<void(const std::filesystem::path& folder)> disableKeyFile;
    std::function<void(const std::filesystem::path& folder)> offerKeyFile;
    // The containers the virtual-disk library lists (also those it cannot read now).
    std::function<std::uint32_t(std::vector<VirtualDiskEnumRecord>& records)> enumerateContainers;
    std::function<std::uint32_t(const char16_t* container)> dismountContainer;
    // Tells the container manager to read its list again.
    std::function<void()> refreshContainerManager;
    // Now, in 100 ns units.
    std::function<std::uint64_t()> now;
};
DriveEventSeams defaultDriveEventSeams();

class DriveEvents
{
public:
    using Handler = std::function<void(const WorkItem& item)>;

    DriveEvents(DriveTable& table, DriveInfoSource& source, DriveEventSeams seams, DriveEventCalls calls);
    ~DriveEvents();
    DriveEvents(const DriveEvents&) = delete;
    DriveEvents& operator=(const DriveEvents&) = delete;

    // The window's side, given once the window exists (before `start`).
    void setCalls(DriveEventCalls calls) { m_calls = std::move(calls); }
    // Starts the worker (0 or its failure); `ended` runs on the worker's thread once it drained.
    std::uint32_t start(std::function<void()> ended, std::function<void(bool busy)> busyChanged = {});
    // Lets the queue drain, then ends the worker: without waiting (the window's thread), or waiting.
    void requestStop() { m_worker->requestStop(); }
    void stop();
    DetectorWorker& worker() { return *m_worker; }
    DriveTable& table() { return m_table; }
    DriveInfoSource& source() { return m_source; }
    const DriveEventSeams& seams() const { return m_seams; }
    const DriveEventCalls& calls() const { return m_calls; }

    // The set-up flows' handlers (Evaluate, ConversionEnded, RemoveEncryption, Pause, Decrypt,
    // ConfigureRoam); they run on the worker.
    void setHandler(WorkType type, Handler handler);
    // Runs the Evaluate handler now, on the worker (LoggedIn does this).
    void evaluate(const WorkItem& item);

    // Queues an item for the drive (the drive is busy from now on).
    std::uint32_t queue(char letter, WorkType type, std::uint64_t value = 0);

    // ---- on the window's thread ----
    // Lists what is there now and starts the progress poll.
    void startWatching();
    void arrival(char letter, EventKind kind);
    void removal(char letter, EventKind kind);
    // Something changed somewhere: a deferred arrival is due again.
    void somethingChanged();
    // Timer 2.
    void replayDeferred();
    void tokenEvent(std::uint32_t event);
    // Timer 1: false when no conversion runs any more (the timer may stop).
    bool progressTick();

private:
    void handle(const WorkItem& item);
    void keyFileOnDrive(const DriveEntry& entry, bool arrived);
    void containersOnDrive(const DriveEntry& entry, bool arrived);
    void presentCandidates(const std::function<void(const DriveEntry&)>& each) const;

    void mediaGone(char letter);
    void loggedIn(const WorkItem& item);
    void refresh(const WorkItem& item);
    void loggedOut(char letter);
    void defaultEvaluate(char letter);

    DriveTable& m_table;
    DriveInfoSource& m_source;
    DriveEventSeams m_seams;
    DriveEventCalls m_calls;
    std::map<WorkType, Handler> m_handlers;
    std::map<char, ConversionClock> m_clocks;
    // Where each drive was mounted when it arrived (window thread only): the key-file test on
    // removal needs it after the mount is gone.
    std::map<char, std::filesystem::path> m_keyRoots;
    std::unique_ptr<DetectorWorker> m_worker;
    std::function<void()> m_ended;
    std::function<void(bool)> m_busyChanged;
};

} // namespace zxp::rdd
