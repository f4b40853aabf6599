// The detector's drive events through the real worker, with a scripted drive source, fake filter,
// service and key-file calls and an injected clock.
#include "media/drive-detector/app/DriveEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "media/drive-detector/core/tests/DriveFakes.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

// Runs a real DriveEvents against fakes. A test sets a drive's facts, raises an event, waits with
// idle() for the worker to finish, and then reads the table and the notes in seen. Conversions and
// unlocked drives are set up by editing the table directly, since no real encryption takes place.
class DriveEventsTest : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    ScriptedDriveSource source;
    FakeSeams fake;
    DriveTable table;
    // Guards seen, because notes are added from the worker's thread while the test thread reads
    // them.
    std::mutex lock;
    std::vector<std::string> seen; // what the events did, in order
    int replayTimer = 0;
    // Stays empty unless a test sets it; the keyFileFolder seam then still returns a value, an
    // empty path, and not nullopt.
    std::filesystem::path keyFolder;
    // The clock in 100 ns ticks. It moves only when a test assigns it, so the five-second text
    // interval needs no real waiting.
    std::uint64_t now = 0;
    // Position, total and state by disk number, in the order queryProgress unpacks them. Asking
    // for a disk that was not set creates an entry of zeros.
    std::map<std::uint32_t, std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>> progress;
    std::vector<VirtualDiskEnumRecord> containers;
    // Declared last so that it is destroyed first: its callbacks capture this and use the members
    // above.
    std::unique_ptr<DriveEvents> events;

    void note(std::string what)
    {
        std::lock_guard guard(lock);
        seen.push_back(std::move(what));
    }
    bool saw(const std::string& what)
    {
        std::lock_guard guard(lock);
        return std::find(seen.begin(), seen.end(), what) != seen.end();
    }
    int count(const std::string& what)
    {
        std::lock_guard guard(lock);
        return static_cast<int>(std::count(seen.begin(), seen.end(), what));
    }

    void SetUp() override
    {
        DriveEventSeams s;
        s.drive = fake.seams;
        s.readPolicy = [](bool) {};
        s.policyWord = [] { return 0u; };
        s.filterLogout = [this] {
            note("filter logout");
            return 0u;
        };
        s.pauseConversion = [this](std::uint32_t disk) {
            note("pause " + std::to_string(disk));
            return 0u;
        };
        s.queryProgress = [this](std::uint32_t disk, std::uint64_t& pos, std::uint64_t& total, std::uint8_t& st) {
            std::tie(pos, total, st) = progress[disk];
            return 0u;
        };
        s.lockRoamDrive = [this](char letter) {
            note(std::string("lock ") + letter);
            return 0u;
        };
        s.keyFileFolder = [this]() -> std::optional<std::filesystem::path> { return keyFolder; };
        s.disableKeyFile = [this](const std::filesystem::path&) { note("key-file disabled"); };
        s.offerKeyFile = [this](const std::filesystem::path&) { note("key-file offered"); };
        s.enumerateContainers = [this](std::vector<VirtualDiskEnumRecord>& records) {
            records = containers;
            return 0u;
        };
        s.dismountContainer = [this](const char16_t* path) {
            // Each UTF-16 unit is narrowed to one char, which keeps the text intact only for the
            // plain ASCII paths used in these tests.
            note("dismount " + std::string(path, path + std::char_traits<char16_t>::length(path)));
            return 0u;
        };
        s.refreshContainerManager = [this] { note("container manager"); };
        s.now = [this] { return now; };
        DriveEventCalls c;
        c.rowChanged = [this](char letter) { note(std::string("row ") + letter); };
        c.closeDialog = [this](char letter) { note(std::string("close ") + letter); };
        c.clearBalloon = [this](char) {};
        c.pausedBalloon = [this] { note("paused balloon"); };
        c.startReplayTimer = [this](int ms) { replayTimer = ms; };
        c.progressTimer = [this](bool on) { note(on ? "timer on" : "timer off"); };
        events = std::make_unique<DriveEvents>(table, source, std::move(s), std::move(c));
        // Stands in for the program's own handling of a finished conversion; the item's value is
        // the disk number, so disk 3 gives "ended 3".
        events->setHandler(WorkType::ConversionEnded,
                           [this](const WorkItem& item) { note("ended " + std::to_string(item.value)); });
        ASSERT_EQ(events->start([this] { note("worker ended"); }), 0u);
    }

    // Waits until the worker has nothing queued or running, for at most 20 seconds. The ASSERT
    // leaves only this helper when it fails, so the calling test records the failure and carries
    // on.
    void idle()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (events->worker().busyCount() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(events->worker().busyCount(), 0);
    }

    // The facts must be in the source before the event is raised, because the evaluation reads
    // them from there. The snapshot is taken after idle(), so it shows the evaluated drive.
    DriveEntry arrive(char letter, DriveFacts facts)
    {
        source.set(letter, std::move(facts));
        events->arrival(letter, EventKind::Volume);
        idle();
        return table.snapshot(letter);
    }
};

TEST_F(DriveEventsTest, ArrivalWhileInstallingIsEvaluatedAfterTheNextEventAndTheReplayTimer)
{
    DriveFacts pending;
    pending.installPending = true;
    source.set('E', pending);
    // There is no idle() here: the deferral must already be in the table when arrival() returns,
    // with no timer started yet.
    events->arrival('E', EventKind::Volume);
    EXPECT_TRUE(table.snapshot('E').arrivalDeferred);
    EXPECT_FALSE(table.snapshot('E').present);
    EXPECT_EQ(replayTimer, 0);

    // udisks publishes the volume: the next event starts the three-second replay, not the evaluation.
    source.set('E', stick(3));
    events->somethingChanged();
    EXPECT_EQ(replayTimer, 3000);
    EXPECT_FALSE(table.snapshot('E').present);

    // Takes the place of the three-second timer firing, since the fake startReplayTimer only
    // records the interval.
    events->replayDeferred();
    idle();
    const DriveEntry e = table.snapshot('E');
    EXPECT_TRUE(e.present);
    EXPECT_FALSE(e.arrivalDeferred);
    EXPECT_EQ(e.state, state::NotEncrypted);
    EXPECT_EQ(e.label, u"STICK");
}

TEST_F(DriveEventsTest, MediumOutOfACardReaderPausesItsConversionAndComesBackEvaluated)
{
    fake.seams.queryRemovableDisk = [](std::uint32_t) { return ServiceAnswer{}; };
    arrive('F', stick(4));
    // Makes the evaluated stick look like a drive in mid-conversion, so that the removal has
    // something to pause.
    table.update('F', [](DriveEntry& e) {
        e.state = state::Encrypted;
        e.kind = DriveKind::FullDiskConverting;
    });

    // A Medium removal takes the card but not the reader: the conversion on disk 4 is paused and
    // the entry stays present without media. A Volume removal further down clears the entry.
    events->removal('F', EventKind::Medium);
    idle();
    EXPECT_TRUE(saw("pause 4"));
    EXPECT_TRUE(saw("close F"));
    DriveEntry e = table.snapshot('F');
    EXPECT_TRUE(e.present) << "the letter stays";
    EXPECT_EQ(e.state, state::NoMedia);
    EXPECT_EQ(e.kind, DriveKind::FullDiskPaused);

    events->arrival('F', EventKind::Medium);
    idle();
    EXPECT_EQ(table.snapshot('F').state, state::NotEncrypted);

    // A whole drive that leaves is forgotten; a second removal does nothing.
    events->removal('F', EventKind::Volume);
    idle();
    EXPECT_FALSE(table.snapshot('F').present);
    events->removal('F', EventKind::Volume);
    EXPECT_EQ(count("pause 4"), 1);
}

TEST_F(DriveEventsTest, KeyFileOnADriveIsDisabledWhenItLeavesAndOfferedWhenItReturns)
{
    // The key-file folder lies below the root of drive G, and this is what ties the key-file to
    // that drive's arrivals and removals.
    const auto root = env.root() / "media" / "KEYS";
    std::filesystem::create_directories(root / "Zentrox+");
    keyFolder = root / "Zentrox+";
    DriveFacts f = stick(5);
    f.root = root;
    arrive('G', f);
    EXPECT_EQ(count("key-file offered"), 1);
    events->removal('G', EventKind::Volume);
    idle();
    EXPECT_EQ(count("key-file disabled"), 1);
    arrive('G', f);
    EXPECT_EQ(count("key-file offered"), 2);

    // A drive mounted at a folder whose name merely starts the same is not the key-file's.
    DriveFacts other = stick(6);
    // As plain text ".../KEY" is a prefix of ".../KEYS/Zentrox+", so a match by characters instead
    // of whole path components would raise the disabled count to 2.
    other.root = env.root() / "media" / "KEY";
    arrive('H', other);
    events->removal('H', EventKind::Volume);
    idle();
    EXPECT_EQ(count("key-file disabled"), 1);
}

// Three drives of different kinds take the three ways through a logout: E is converting and gets
// paused, F was unlocked by password and gets locked, K holds a mounted container and gets it
// dismounted.
TEST_F(DriveEventsTest, LogoutPausesConversionsLocksPasswordDrivesDismountsContainersAndSaysSoOnce)
{
    arrive('E', stick(3));
    arrive('F', stick(4));
    arrive('K', stick(7));
    table.update('E', [](DriveEntry& e) {
        e.state = state::Encrypted;
        e.kind = DriveKind::FullDiskConverting;
    });
    table.update('F', [](DriveEntry& e) {
        e.state = state::Encrypted;
        e.kind = DriveKind::FileMode;
        e.unlockedByPassword = true;
    });
    table.update('K', [](DriveEntry& e) {
        e.state = state::Encrypted;
        e.kind = DriveKind::Container;
        e.containerMounted = true;
        e.containerPath = u"K:\\zxp.zxpvdisk";
    });
    events->tokenEvent(tokenevent::LoggedOut);
    idle();
    EXPECT_TRUE(saw("filter logout"));
    // No drive A ever arrived, so the closing of dialogs goes by letter and does not depend on a
    // drive being present.
    EXPECT_TRUE(saw("close A")) << "every drive's open message ends";
    EXPECT_TRUE(saw("pause 3"));
    EXPECT_TRUE(saw("lock F"));
    EXPECT_TRUE(saw("dismount K:\\zxp.zxpvdisk"));
    EXPECT_EQ(count("paused balloon"), 1);
    // The table has to follow the calls; otherwise the drives would still count as unlocked and
    // mounted after the logout.
    EXPECT_FALSE(table.snapshot('F').unlockedByPassword);
    EXPECT_FALSE(table.snapshot('K').containerMounted);
}

TEST_F(DriveEventsTest, ContainersOnALeavingDriveAreDismountedAndTheManagerTold)
{
    // The records start zeroed, so the paths copied in below without a terminator still end in a
    // null, which the dismount seam needs to find their length.
    VirtualDiskEnumRecord onDrive{}, elsewhere{};
    const std::u16string a = u"E:\\work.zxpvdisk", b = u"/home/alex/other.zxpvdisk";
    std::copy(a.begin(), a.end(), onDrive.path);
    std::copy(b.begin(), b.end(), elsewhere.path);
    onDrive.mounted = 1;
    onDrive.valid = 1;
    elsewhere.mounted = 1;
    containers = {onDrive, elsewhere};
    arrive('E', stick(3));
    // The arrival alone already tells the container manager once, which is why the removal is
    // expected to bring the count to 2.
    EXPECT_EQ(count("container manager"), 1);
    events->removal('E', EventKind::Volume);
    idle();
    EXPECT_TRUE(saw("dismount E:\\work.zxpvdisk"));
    EXPECT_FALSE(saw("dismount /home/alex/other.zxpvdisk"));
    EXPECT_EQ(count("container manager"), 2);
}

// A conversion ends when the polled state says Complete: the poll then returns false, the timer
// goes off, and the drive becomes FullDiskEncrypted.
TEST_F(DriveEventsTest, ProgressPollEndsAConversionAndStopsItsTimer)
{
    arrive('E', stick(3));
    table.update('E', [](DriveEntry& e) {
        e.state = state::Encrypted;
        e.kind = DriveKind::FullDiskConverting;
    });
    progress[3] = {1000, 4000, 1};
    now = 0;
    EXPECT_TRUE(events->progressTick());
    // Five seconds later the speed and remaining-time texts are there.
    progress[3] = {2000, 4000, 1};
    // Exactly one text interval after the first poll. By ConversionClock's sums, 1000 sectors in 5
    // seconds are 200 a second, or 100 KB/sec, and the 2000 sectors left need 10 more seconds.
    now = 5 * kTicksPerSecond;
    EXPECT_TRUE(events->progressTick());
    EXPECT_EQ(table.snapshot('E').progressDone, 2000u);
    EXPECT_FALSE(table.snapshot('E').speedText.empty());

    progress[3] = {4000, 4000, progressstate::Complete};
    EXPECT_FALSE(events->progressTick());
    // The end of the conversion is handled on the worker, so its note can be checked only once the
    // queue is empty.
    idle();
    EXPECT_TRUE(saw("ended 3"));
    EXPECT_TRUE(saw("timer off"));
    EXPECT_EQ(table.snapshot('E').kind, DriveKind::FullDiskEncrypted);
}

TEST_F(DriveEventsTest, QuitDrainsTheQueueFirst)
{
    arrive('E', stick(3));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(events->queue('E', WorkType::Refresh, 0), 0u);
    // No idle() comes before this: stop() itself must work off the queued refreshes and let the
    // worker end before it returns.
    events->stop();
    EXPECT_EQ(events->worker().busyCount(), 0);
    EXPECT_TRUE(saw("worker ended"));
    EXPECT_NE(events->queue('E', WorkType::Refresh, 0), 0u) << "nothing is queued once quitting";
}

} // namespace
} // namespace zxp::rdd
