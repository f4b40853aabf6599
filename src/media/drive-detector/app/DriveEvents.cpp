/*
 * Turns drive, medium and token events into changes of the drive table and work for the worker.
 * Arrival, removal and the progress poll bring the table up to date first and then queue an item;
 * handle passes each item to a method here or to a plugged-in handler. Both sides share the table,
 * and several methods take a snapshot, change that copy and write it back with replace. setCalls
 * and setHandler belong before start, because the worker reads what they store.
 */
#include "media/drive-detector/app/DriveEvents.h"

#include <chrono>

#include "base/codes/DetectorCodes.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/VirtualDiskCalls.h"

namespace zxp::rdd {

namespace {

namespace code = codes::detector;

// The service's stop code for a conversion paused because its medium or its user went away.
constexpr std::uint32_t kStopForRemoval = 0;

bool isConverting(const DriveEntry& e)
{
    return e.state == state::Encrypted && e.kind == DriveKind::FullDiskConverting;
}

std::u16string recordText(const char16_t* field)
{
    std::size_t n = 0;
    while (n < ZXPVDAPI_TEXT && field[n] != 0)
        ++n;
    return {field, n};
}

std::uint32_t collectRecord(VirtualDiskEnumRecord* record)
{
    static_cast<std::vector<VirtualDiskEnumRecord>*>(record->context)->push_back(*record);
    return 0;
}

// The drive's root as the container paths spell it: "E:\".
bool onDrive(const std::u16string& path, char letter)
{
    // The letter is expected in upper case, while the path may use either: for 'E', 'E' - 'A' +
    // 'a' gives 'e'. The length test comes first so that three characters can be indexed; a bare
    // "E:" has two and is refused.
    return path.size() >= 3 && (path[0] == letter || path[0] == letter - 'A' + 'a') && path[1] == u':' &&
           (path[2] == u'\\' || path[2] == u'/');
}

} // namespace

DriveEventSeams defaultDriveEventSeams()
{
    DriveEventSeams s;
    s.drive = defaultDriveSeams();
    s.readPolicy = [](bool forceFilter) { (void)ReadRemovableMediaPolicy(forceFilter); };
    s.policyWord = [] { return RemovableMediaPolicyWord(); };
    s.filterLogout = [] { return FilterLogoutRequest(); };
    s.pauseConversion = [](std::uint32_t disk) { return ZXPCOMM_FDE_StopEncryption(disk, kStopForRemoval); };
    s.queryProgress = [](std::uint32_t disk, std::uint64_t& position, std::uint64_t& total, std::uint8_t& state) {
        std::uint8_t detail = 0;
        return ZXPCOMM_FDE_QueryProgressEx(disk, &position, &total, &state, &detail);
    };
    s.lockRoamDrive = [](char letter) { return UnlockWithRoamPassword(letter, false, std::nullopt); };
    s.keyFileFolder = []() -> std::optional<std::filesystem::path> {
        char16_t buffer[260] = {};
        if (Zxp_GetDefaultPathToTokenStoreW(buffer, 260, 1) != 0)
            return std::nullopt;
        std::u16string path(buffer);
        return std::filesystem::path(path);
    };
    s.disableKeyFile = [](const std::filesystem::path& folder) {
        (void)Zxp_DisableKeyFileTokenW(folder.u16string().c_str());
    };
    s.offerKeyFile = [](const std::filesystem::path&) {
        std::uint32_t inserted = 0, loggedIn = 0;
        (void)ZxpFEApi_InsertSWTokenAndResolveLoginState(&inserted, &loggedIn);
    };
    s.enumerateContainers = [](std::vector<VirtualDiskEnumRecord>& records) {
        return VdEnumerate(ZXPVDAPI_ENUM_UNAVAILABLE, &collectRecord, &records);
    };
    s.dismountContainer = [](const char16_t* container) { return VdDismount(container, true); };
    s.refreshContainerManager = [] {};
    s.now = [] {
        // Nanoseconds divided by 100 give the units of the clock: one second is 1,000,000,000 /
        // 100 = 10,000,000.
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
    };
    return s;
}

DriveEvents::DriveEvents(DriveTable& table, DriveInfoSource& source, DriveEventSeams seams, DriveEventCalls calls)
    : m_table(table), m_source(source), m_seams(std::move(seams)), m_calls(std::move(calls))
{
    // The callbacks capture this and look up m_calls, m_ended and m_busyChanged only when they
    // run, so setCalls and start can fill these in after construction.
    WorkerCalls w;
    w.handle = [this](const WorkItem& item) { handle(item); };
    w.beforeEach = [this] {
        if (m_seams.readPolicy)
            m_seams.readPolicy(false);
    };
    w.driveChanged = [this](char letter) {
        if (m_calls.rowChanged)
            m_calls.rowChanged(letter);
    };
    w.busyChanged = [this](bool busy) {
        if (m_busyChanged)
            m_busyChanged(busy);
    };
    w.ended = [this] {
        if (m_ended)
            m_ended();
    };
    m_worker = std::make_unique<DetectorWorker>(m_table, std::move(w));
}

DriveEvents::~DriveEvents()
{
    // The worker has to end before the members go. m_ended and m_busyChanged are declared after
    // m_worker and so are destroyed before it; a worker still running then would call destroyed
    // functions.
    stop();
}

std::uint32_t DriveEvents::start(std::function<void()> ended, std::function<void(bool busy)> busyChanged)
{
    m_ended = std::move(ended);
    m_busyChanged = std::move(busyChanged);
    return m_worker->start();
}

void DriveEvents::stop()
{
    m_worker->stop();
}

void DriveEvents::setHandler(WorkType type, Handler handler)
{
    // A second handler for a type replaces the first. Types that handle serves itself, such as
    // MediaGone, do not reach a handler set here; Evaluate does, through evaluate.
    m_handlers[type] = std::move(handler);
}

std::uint32_t DriveEvents::queue(char letter, WorkType type, std::uint64_t value)
{
    return m_worker->queue(letter, type, value);
}

void DriveEvents::presentCandidates(const std::function<void(const DriveEntry&)>& each) const
{
    for (const DriveEntry& e : m_table.snapshots())
        if (e.present && e.candidate)
            each(e);
}

void DriveEvents::startWatching()
{
    presentCandidates([this](const DriveEntry& e) {
        if (m_calls.rowChanged)
            m_calls.rowChanged(e.letter);
    });
    // The timer goes on without a look for conversions; if none runs, the first progressTick
    // switches it off again.
    if (m_calls.progressTimer)
        m_calls.progressTimer(true);
}

void DriveEvents::arrival(char letter, EventKind kind)
{
    DriveEntry entry = m_table.snapshot(letter);
    // A volume event needs a drive that is not present yet, a medium event one that is. Volume on
    // a present drive compares true == true and returns; Medium on an absent one does the same
    // with false == false.
    if ((kind == EventKind::Volume) == entry.present)
        return;
    const auto facts = m_source.facts(letter);
    if (!facts)
        return;
    if (facts->installPending) {
        // udisks has not published the volume yet: wait for a later event, then a little longer.
        m_table.update(letter, [kind](DriveEntry& e) {
            e.arrivalDeferred = true;
            e.pendingEvent = static_cast<std::uint32_t>(kind);
        });
        return;
    }
    // The facts are complete now, but the flag stays set and the work waits for the timer.
    // replayDeferred clears the flag before it calls here again, which lets the arrival get past
    // this point.
    if (entry.arrivalDeferred) {
        if (m_calls.startReplayTimer)
            m_calls.startReplayTimer(3000);
        return;
    }
    entry.rootWritable = true;
    // IdentifyDevice is asked only when the volume was identified. Both fill the local copy, so a
    // drive that fails or is no candidate does not get its entry replaced.
    const bool volume = IdentifyVolume(entry, *facts) == 0;
    const bool device = volume && IdentifyDevice(entry, *facts) == 0;
    if (volume && device && entry.candidate) {
        MatchExclusions(entry, m_seams.drive.exclusionList ? m_seams.drive.exclusionList() : std::nullopt);
        if (kind == EventKind::Volume)
            entry.present = true;
        entry.requestedByUser = false;
        entry.loginRequested = false;
        entry.passwordAttempts = 0;
        // The entry goes into the table before the item is queued: the worker reads the table, and
        // defaultEvaluate drops a drive that is not marked present.
        m_table.replace(entry);
        (void)queue(letter, WorkType::Evaluate);
        keyFileOnDrive(entry, true);
    }
    // Containers are looked for even when the drive itself is no candidate.
    containersOnDrive(entry, true);
}

void DriveEvents::removal(char letter, EventKind kind)
{
    if (m_calls.closeDialog)
        m_calls.closeDialog(letter);
    DriveEntry entry = m_table.snapshot(letter);
    if (!entry.present)
        return;
    if (m_calls.clearBalloon)
        m_calls.clearBalloon(letter);
    if (kind == EventKind::Medium) {
        if (isConverting(entry)) {
            // The kind changes before the service is asked, so a later progressTick no longer
            // polls this disk. The drive counts as paused whatever the service answers.
            m_table.update(letter, [](DriveEntry& e) { e.kind = DriveKind::FullDiskPaused; });
            if (m_seams.pauseConversion)
                (void)m_seams.pauseConversion(static_cast<std::uint32_t>(entry.diskNumber));
        }
        (void)queue(letter, WorkType::MediaGone);
    } else {
        // Clearing arrivalDeferred keeps a replay from bringing the drive back. entry was copied
        // before this reset, so the key-file and container steps below still see the drive as it
        // was.
        m_table.update(letter, [](DriveEntry& e) {
            e.present = false;
            e.arrivalDeferred = false;
            ResetDriveEntry(e);
        });
        m_clocks.erase(letter);
        (void)queue(letter, WorkType::DriveGone);
    }
    keyFileOnDrive(entry, false);
    containersOnDrive(entry, false);
}

void DriveEvents::somethingChanged()
{
    // The flag is left set: arrival either finds the volume still pending and goes on waiting, or
    // finds it published and starts the timer.
    for (const DriveEntry& e : m_table.snapshots())
        if (e.arrivalDeferred)
            arrival(e.letter, static_cast<EventKind>(e.pendingEvent));
}

void DriveEvents::replayDeferred()
{
    for (const DriveEntry& e : m_table.snapshots()) {
        if (!e.arrivalDeferred)
            continue;
        // Without this the call below would stop at the deferred test and only start the timer
        // again. If the volume is still pending, arrival sets the flag anew.
        m_table.update(e.letter, [](DriveEntry& d) { d.arrivalDeferred = false; });
        arrival(e.letter, static_cast<EventKind>(e.pendingEvent));
    }
}

void DriveEvents::tokenEvent(std::uint32_t event)
{
    switch (event) {
    case tokenevent::LoggedIn:
        if (m_seams.readPolicy)
            m_seams.readPolicy(false);
        presentCandidates([this](const DriveEntry& e) { (void)queue(e.letter, WorkType::LoggedIn); });
        break;
    case tokenevent::LoggedOut:
        if (m_seams.filterLogout)
            (void)m_seams.filterLogout();
        if (m_seams.readPolicy)
            m_seams.readPolicy(true);
        for (const DriveEntry& e : m_table.snapshots())
            if (m_calls.closeDialog)
                m_calls.closeDialog(e.letter);
        presentCandidates([this](const DriveEntry& e) { (void)queue(e.letter, WorkType::LoggedOut); });
        break;
    case tokenevent::Changed:
        if (m_seams.readPolicy)
            m_seams.readPolicy(false);
        presentCandidates([this](const DriveEntry& e) {
            // refresh tests this again, because the kind may change while the item waits in the
            // queue.
            if (e.kind != DriveKind::FullDiskConverting)
                (void)queue(e.letter, WorkType::Refresh, 1);
        });
        break;
    default:
        break;
    }
}

bool DriveEvents::progressTick()
{
    bool running = false;
    for (const DriveEntry& e : m_table.snapshots()) {
        if (!e.present || !isConverting(e))
            continue;
        std::uint64_t position = 0, total = 0;
        std::uint8_t st = 0;
        // A query without an answer does not end the conversion: the entry stays as it is and the
        // timer stays on.
        if (!m_seams.queryProgress ||
            m_seams.queryProgress(static_cast<std::uint32_t>(e.diskNumber), position, total, st) != 0) {
            running = true; // asked again at the next tick
            continue;
        }
        // The first poll of a letter creates its clock. The reference points into m_clocks, so the
        // erase below has to follow its last use.
        ConversionClock& clock = m_clocks[e.letter];
        const bool renewed = clock.poll(m_seams.now(), position, total, e.decrypting);
        const bool complete = st == progressstate::Complete || st == progressstate::CompleteAlt;
        const bool failed = st == progressstate::Failed;
        m_table.update(e.letter, [&](DriveEntry& d) {
            if (failed) {
                // A failing poll answers with its status and detail in their place; the report
                // shows both beside the last position.
                d.pollStatus = position;
                d.pollDetail = total;
            } else {
                d.progressDone = position;
                d.progressTotal = total;
            }
            if (renewed)
                d.speedText = clock.speed() + clock.remaining();
            // Either outcome moves the kind away from FullDiskConverting, so the next tick passes
            // over the drive and ConversionEnded is not queued again.
            if (complete)
                d.kind = DriveKind::FullDiskEncrypted;
            else if (failed)
                d.kind = DriveKind::Interrupted;
        });
        if (m_calls.rowChanged)
            m_calls.rowChanged(e.letter);
        if (complete || failed) {
            m_clocks.erase(e.letter);
            (void)queue(e.letter, WorkType::ConversionEnded, st);
        } else {
            running = true;
        }
    }
    if (!running && m_calls.progressTimer)
        m_calls.progressTimer(false);
    return running;
}

void DriveEvents::keyFileOnDrive(const DriveEntry& entry, bool arrived)
{
    if (!m_seams.keyFileFolder)
        return;
    const auto folder = m_seams.keyFileFolder();
    if (!folder)
        return;
    // The key-file lies on the drive when its folder is the drive's mount point or below it; the
    // names are compared as the file system spells them.
    const auto facts = arrived ? m_source.facts(entry.letter) : std::nullopt;
    // A letter without a remembered root yields an empty path here, and the test below then ends
    // the method.
    const std::filesystem::path root = facts ? facts->root : m_keyRoots[entry.letter];
    if (arrived && facts)
        m_keyRoots[entry.letter] = facts->root;
    if (root.empty())
        return;
    // Only the names are compared, so this also works once the mount is gone. With root
    // /media/usb, the folder /media/usb/keys gives "keys" and /media/usb itself gives ".", both on
    // the drive; /home/keys gives "../../home/keys" and is turned away. An empty result means the
    // paths cannot be related.
    const auto rel = folder->lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
        return;
    if (!arrived) {
        if (m_seams.disableKeyFile)
            m_seams.disableKeyFile(*folder);
    } else if (m_seams.offerKeyFile) {
        // With the error code exists does not throw; a folder that cannot be checked counts as
        // missing and is not offered.
        std::error_code ec;
        if (std::filesystem::exists(*folder, ec))
            m_seams.offerKeyFile(*folder);
    }
}

void DriveEvents::containersOnDrive(const DriveEntry& entry, bool arrived)
{
    if (!m_seams.enumerateContainers)
        return;
    std::vector<VirtualDiskEnumRecord> records;
    if (m_seams.enumerateContainers(records) != 0)
        return;
    int counted = 0;
    for (const VirtualDiskEnumRecord& r : records) {
        const std::u16string path = recordText(r.path);
        if (!onDrive(path, entry.letter))
            continue;
        // On arrival only valid records count: three containers on the drive, one of them not
        // valid, make 2. On removal each one on the drive counts, and the mounted ones are
        // dismounted. The number itself only decides whether the manager is refreshed.
        if (arrived) {
            counted += r.valid != 0 ? 1 : 0;
            continue;
        }
        ++counted;
        if (r.mounted != 0 && m_seams.dismountContainer)
            (void)m_seams.dismountContainer(r.path);
    }
    if (counted > 0 && m_seams.refreshContainerManager)
        m_seams.refreshContainerManager();
}

void DriveEvents::handle(const WorkItem& item)
{
    switch (item.type) {
    case WorkType::DriveGone:
        if (m_calls.rowChanged)
            m_calls.rowChanged(item.letter);
        return;
    case WorkType::MediaGone:
        mediaGone(item.letter);
        return;
    case WorkType::LoggedIn:
        loggedIn(item);
        return;
    case WorkType::Refresh:
        refresh(item);
        return;
    case WorkType::LoggedOut:
        loggedOut(item.letter);
        return;
    case WorkType::Evaluate:
        evaluate(item);
        return;
    default:
        break;
    }
    // Types without a case above go to their plugged-in handler; if there is none, the item is
    // dropped silently.
    if (const auto found = m_handlers.find(item.type); found != m_handlers.end() && found->second)
        found->second(item);
}

void DriveEvents::evaluate(const WorkItem& item)
{
    // A plugged-in handler takes the place of defaultEvaluate and does not run in addition to it.
    if (const auto found = m_handlers.find(WorkType::Evaluate); found != m_handlers.end() && found->second)
        found->second(item);
    else
        defaultEvaluate(item.letter);
}

void DriveEvents::defaultEvaluate(char letter)
{
    DriveEntry entry = m_table.snapshot(letter);
    if (!entry.present)
        return;
    (void)ClassifyDrive(entry, m_seams.drive, m_source, m_seams.policyWord ? m_seams.policyWord() : 0);
    m_table.replace(entry);
}

void DriveEvents::mediaGone(char letter)
{
    DriveEntry entry = m_table.snapshot(letter);
    if (const auto facts = m_source.facts(letter))
        (void)IdentifyVolume(entry, *facts);
    // Set after IdentifyVolume, so NoMedia stands whatever the facts said. Without facts the
    // earlier volume details are kept.
    entry.state = state::NoMedia;
    entry.changed = true;
    if (entry.unlockedByPassword) {
        if (m_seams.lockRoamDrive)
            (void)m_seams.lockRoamDrive(letter);
        entry.unlockedByPassword = false;
    }
    m_table.replace(entry);
}

void DriveEvents::loggedIn(const WorkItem& item)
{
    RefreshDrive(m_table, item.letter, m_source, m_seams.drive, m_seams.policyWord ? m_seams.policyWord() : 0);
    const DriveEntry entry = m_table.snapshot(item.letter);
    if (entry.state == state::Encrypted || entry.state == state::PasswordRequired || entry.loginRequested) {
        m_table.update(item.letter, [](DriveEntry& e) { e.requestedByUser = false; });
        // Called directly, not queued, so the evaluation is part of this item and follows the
        // refresh and the cleared requestedByUser.
        evaluate(WorkItem{WorkType::Evaluate, 0, item.letter});
    }
}

void DriveEvents::refresh(const WorkItem& item)
{
    const DriveEntry entry = m_table.snapshot(item.letter);
    if (entry.kind == DriveKind::FullDiskConverting)
        return;
    const auto facts = m_source.facts(item.letter);
    if (!facts)
        return;
    // IdentifyVolume fills in the entry it is given, so it is tried on a copy. NotOfInterest ends
    // here with the table untouched; other results, failures included, go on to the refresh.
    DriveEntry probe = entry;
    if (IdentifyVolume(probe, *facts) == code::NotOfInterest)
        return;
    RefreshDrive(m_table, item.letter, m_source, m_seams.drive, m_seams.policyWord ? m_seams.policyWord() : 0);
}

void DriveEvents::loggedOut(char letter)
{
    DriveEntry entry = m_table.snapshot(letter);
    bool pausedDue = false;
    if (entry.state == state::Encrypted || entry.state == state::LoginRequired) {
        if (isConverting(entry)) {
            if (m_seams.pauseConversion)
                (void)m_seams.pauseConversion(static_cast<std::uint32_t>(entry.diskNumber));
            entry.kind = DriveKind::FullDiskPaused;
            pausedDue = true;
        }
        // Set only after isConverting was asked, as that needs the state Encrypted.
        entry.state = state::LoginRequired;
        if (entry.kind == DriveKind::Container) {
            // The marks are cleared only when the dismount returned 0; otherwise the container is
            // still recorded as mounted.
            if (entry.containerMounted && m_seams.dismountContainer &&
                m_seams.dismountContainer(entry.containerPath.c_str()) == 0) {
                entry.containerMounted = false;
                entry.unlockedByPassword = false;
            }
        } else if (entry.unlockedByPassword) {
            if (m_seams.lockRoamDrive)
                (void)m_seams.lockRoamDrive(letter);
            entry.unlockedByPassword = false;
        }
    }
    // RefreshDrive gets the table and the letter, not this copy, so the changes have to be in the
    // table first.
    m_table.replace(entry);
    RefreshDrive(m_table, letter, m_source, m_seams.drive, m_seams.policyWord ? m_seams.policyWord() : 0);
    m_table.update(letter, [](DriveEntry& e) { e.loginRequested = false; });
    // After a pause the balloon is shown and nothing is cleared, since letter 0 would take away
    // this balloon too.
    if (pausedDue) {
        if (m_calls.pausedBalloon)
            m_calls.pausedBalloon();
    } else if (m_calls.clearBalloon) {
        m_calls.clearBalloon(0);
    }
}

} // namespace zxp::rdd
