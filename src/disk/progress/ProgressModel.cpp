/*
 * Keeps one record per followed disk and turns the records into the rows, texts and button states
 * of m_view. quickScan adds records without querying, rebuild replaces them with queried ones,
 * fill writes the first texts, and refresh then updates figures, estimates and end-of-operation
 * work. Automatic and user resumes both end in resume, which shares m_power and m_resumeEnabled
 * with the refresh pass. The detail texts follow m_view.selectedDisk, where a negative value means
 * no choice yet.
 */
#include "disk/progress/ProgressModel.h"

#include <algorithm>

#include "disk/progress/EpicTexts.h"

namespace zxp::epic {

// The pointer refers into m_records, so adding or clearing records makes it stale; use it at once.
DiskProgressRecord* ProgressModel::find(std::uint32_t disk)
{
    for (auto& r : m_records)
        if (r.disk == disk)
            return &r;
    return nullptr;
}

void ProgressModel::quickScan()
{
    for (std::uint32_t disk : m_calls.fixedDisks()) {
        // Disks already known keep their record, so a repeated scan neither duplicates a row nor
        // loses gathered progress.
        if (find(disk) != nullptr)
            continue;
        DiskProgressRecord r;
        r.disk = disk;
        r.pendingShown = true;
        m_records.push_back(r);
    }
}

void ProgressModel::rebuild()
{
    m_records.clear();
    m_view.rows.clear();
    const std::uint64_t now = m_calls.nowFileTime();
    for (std::uint32_t disk : m_calls.fixedDisks()) {
        if (find(disk) != nullptr)
            continue;
        DiskQuery q;
        m_calls.query(disk, q);
        // An untracked disk gets no record, and so no row and no later query.
        if (isUntrackedType(q.type))
            continue;
        DiskProgressRecord r;
        r.disk = disk;
        r.state = q.state;
        r.current = q.current;
        // The position and time taken here are the baseline from which estimate measures the rate.
        r.startPosition = q.current;
        r.total = q.total;
        r.startTime = r.sampleTime = r.nextEstimate = now;
        if (q.state == StatePaused) {
            // A paused disk's position says nothing about the rate: measure from its next sample.
            r.startPosition = 0;
            r.total = 0;
            r.firstSample = true;
        }
        m_records.push_back(r);
    }
    m_ready = true;
}

// lastPowerEvent and resumeDelay are in seconds, so the file time is reduced first. The comparison
// is strict: with a delay of 30, the 30th second still waits and the 31st passes. A clock set back
// before the event counts as no time passed.
bool ProgressModel::resumeDelayPassed()
{
    const std::uint64_t now = m_calls.nowFileTime() / kFileTimeSecond;
    const std::uint64_t since = now > m_power.lastPowerEvent ? now - m_power.lastPowerEvent : 0;
    return since > m_power.resumeDelay;
}

void ProgressModel::fillResumeCheck()
{
    // The delay holds only while a window is active. resume closes the window, so a later record
    // in the same fill pass is not held back by it.
    if (m_power.delayWindowActive && !resumeDelayPassed())
        return;
    if (!m_power.suspending)
        resume(false);
}

// Unlike fillResumeCheck this waits for the delay whether or not a window is active. Call it after
// the record's status is set, because on battery it replaces that text.
void ProgressModel::refreshResumeCheck(DiskProgressRecord& record)
{
    if (!resumeDelayPassed() || m_power.suspending)
        return;
    if (resume(false) == kOnBattery)
        record.status = epicText(202);
}

void ProgressModel::runEnterpriseIfManaged()
{
    if (m_calls.isEnterpriseClient())
        m_calls.runEnterpriseClient();
}

void ProgressModel::fill(bool fillOnly)
{
    m_view.taskbar = TaskbarState::None;
    for (auto& r : m_records) {
        r.pleaseFinalize = false;
        r.notify = false;
        switch (r.state) {
        case StatePending:
            if (r.pendingShown) {
                r.estimate = epicText(ids::PendingEstimate);
                r.status = epicText(ids::Pending);
                r.pendingShown = false;
            }
            break;
        case StateEncrypting:
        case StateDecrypting:
            // The first converting disk in record order becomes the selection, unless one was
            // already made.
            if (m_view.selectedDisk < 0)
                m_view.selectedDisk = r.disk;
            r.estimate = epicText(ids::Calculating);
            r.status = epicText(ids::Encrypting);
            r.notify = true;
            // Set only for a disk seen decrypting, so one that was already decrypted at the start
            // is not finalized by refresh.
            r.pleaseFinalize = r.state == StateDecrypting;
            fillResumeCheck();
            break;
        case StateEncrypted:
            r.status = epicText(ids::Encrypted);
            r.notify = true;
            break;
        case StateDecrypted:
            r.status = epicText(ids::Decrypted);
            r.notify = true;
            break;
        case StatePausedWithReason:
            // Here current holds a reason code: 2 is sleep and 3 hibernation, the two reasons that
            // lead to an automatic resume.
            if (r.current == 2 || r.current == 3)
                fillResumeCheck();
            break;
        case StatePaused:
            r.status = epicText(ids::Paused);
            fillResumeCheck();
            break;
        case StateInvalid:
            r.status = epicText(ids::Invalid);
            break;
        default:
            r.status = epicFormat(ids::UnknownState, {r.state});
            break;
        }
    }
    updateRows();
    // Must follow updateRows: the rows are sorted by then, so the fallback is the lowest disk
    // number.
    if (!fillOnly) {
        if (m_view.selectedDisk < 0 && !m_view.rows.empty())
            m_view.selectedDisk = m_view.rows.front().disk;
    }
}

void ProgressModel::updateRows()
{
    m_view.rows.clear();
    for (const auto& r : m_records)
        m_view.rows.push_back({r.disk, epicFormat(ids::DiskRow, {r.disk}), r.status});
    std::sort(m_view.rows.begin(), m_view.rows.end(),
              [](const DialogRow& a, const DialogRow& b) { return a.disk < b.disk; });
}

void ProgressModel::estimate(DiskProgressRecord& r)
{
    const std::uint64_t now = m_calls.nowFileTime();
    r.sampleTime = now;
    // A start position of 0 means no baseline yet. After a pause the clock restarts too, so the
    // paused time doesn't lower the rate.
    if (r.startPosition == 0) {
        if (r.firstSample) {
            r.startTime = r.nextEstimate = now;
            r.firstSample = false;
        }
        r.startPosition = r.current;
    }
    // Every difference is taken only one way round: a clock set back, a position that moved the
    // wrong way or a count the driver restarted give "nothing yet" instead of a wrapped number.
    const std::uint64_t elapsed = r.sampleTime > r.startTime ? r.sampleTime - r.startTime : 0;
    // Until more than five seconds have been measured and nextEstimate has passed, the previous
    // text stays.
    if (elapsed <= 5 * kFileTimeSecond || r.sampleTime <= r.nextEstimate)
        return;
    const std::uint64_t seconds = elapsed / kFileTimeSecond;
    auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    const bool encrypting = r.state == StateEncrypting;
    // Encryption counts current up and decryption counts it down. Encrypting from 1000 to 61000 of
    // 181000 in 60 seconds gives a rate of 1000, 120000 remaining and 120 seconds left, so the
    // next estimate waits five seconds; at 60 seconds left or less it may change with the next
    // sample.
    const std::uint64_t converted = encrypting ? less(r.current, r.startPosition) : less(r.startPosition, r.current);
    const std::uint64_t remaining = encrypting ? less(r.total, r.current) : r.current;
    const std::uint64_t rate = seconds == 0 ? 0 : converted / seconds;
    const std::uint64_t left = rate == 0 ? 0 : remaining / rate;
    r.nextEstimate = left > 60 ? r.sampleTime + 5 * kFileTimeSecond : r.sampleTime;
    // Caps the time left so that adding it to the sample time can't overflow.
    const std::uint64_t maxLeft = (UINT64_MAX - r.sampleTime) / kFileTimeSecond;
    const std::uint64_t completion = r.sampleTime + std::min(left, maxLeft) * kFileTimeSecond;
    r.estimate = m_calls.completionText(completion, r.sampleTime) + u" ( " + firstDurationText(left) + u" )";
}

void ProgressModel::selectedTexts(const DiskProgressRecord& r)
{
    m_view.estimate = epicText(ids::EstimatedCompletion) + r.estimate;
    m_view.percent = r.percent;
    // Only sleep and hibernation are shown like a plain pause; the other reasons fall through to
    // the idle text.
    const bool sleepPause = r.state == StatePausedWithReason && (r.current == 2 || r.current == 3);
    if (r.state == StateEncrypting || r.state == StateDecrypting) {
        m_view.description = epicText(r.state == StateEncrypting ? ids::EncryptingNow : ids::DecryptingNow);
        m_view.taskbar = TaskbarState::Normal;
    } else if (r.state == StatePaused || sleepPause) {
        m_view.taskbar = TaskbarState::Paused;
        if (resumeDelayPassed()) {
            m_view.description = epicText(ids::DiskPaused);
        } else {
            const std::uint64_t now = m_calls.nowFileTime() / kFileTimeSecond;
            const std::uint64_t since = now > m_power.lastPowerEvent ? now - m_power.lastPowerEvent : 0;
            // With a delay of 30 and 12 seconds gone, 18 are left to show.
            const std::uint64_t left = m_power.resumeDelay > since ? m_power.resumeDelay - since : 0;
            m_view.description = epicFormat(ids::PausedResumingIn, {secondDurationText(left)});
        }
    } else {
        m_view.description = epicText(ids::Idle);
        m_view.taskbar = TaskbarState::None;
    }
    m_view.status = r.status;
}

void ProgressModel::refresh(bool visible)
{
    bool active = false;
    bool lockResume = false;
    for (auto& r : m_records) {
        if (visible) {
            DiskQuery q;
            m_calls.query(r.disk, q);
            // A disk may become untracked as its decryption ends. That last change must still get
            // through, or the finalize step below would not run; the test needs the old r.state,
            // so it comes before the assignment.
            if (isUntrackedType(q.type) && !endsFollowedDecryption(q.type, q.state, r.state))
                continue;
            r.current = q.current;
            r.total = q.total;
            r.state = q.state;
        }
        r.percent = conversionPercent(r.state, r.current, r.total);
        const std::uint64_t usedMb = sectorsToMb(r.current);
        const std::uint64_t totalMb = sectorsToMb(r.total);
        switch (r.state) {
        case StatePending:
            r.status = epicText(ids::Pending);
            r.estimate.clear();
            lockResume = true;
            break;
        case StateEncrypting:
            r.status = epicFormat(ids::EncryptedOf, {usedMb, totalMb, r.percent});
            active = r.notify = lockResume = true;
            estimate(r);
            break;
        case StateDecrypting:
            // For decryption current is what is still encrypted, so the finished part is the total
            // less current: 1000 less 400 gives 600 sectors.
            r.status = epicFormat(ids::DecryptedOf,
                                  {sectorsToMb(r.total > r.current ? r.total - r.current : 0), totalMb, r.percent});
            active = r.notify = lockResume = r.pleaseFinalize = true;
            estimate(r);
            break;
        case StateEncrypted:
        case StateDecrypted:
            r.status = epicText(r.state == StateEncrypted ? ids::Encrypted : ids::Decrypted);
            r.estimate.clear();
            // Cleared at once, so the enterprise client runs once per finished operation and not
            // on each refresh.
            if (r.notify) {
                r.notify = false;
                runEnterpriseIfManaged();
            }
            if (r.state == StateDecrypted && r.pleaseFinalize) {
                m_calls.finalizeDecrypt();
                r.pleaseFinalize = false;
            }
            break;
        case StatePausedWithReason: {
            active = true;
            const auto reason = static_cast<std::uint32_t>(r.current);
            switch (reason) {
            case 1:
                r.status = epicText(207);
                m_resumeEnabled = m_resumeEnabled || m_power.onAc;
                break;
            case 2:
            case 3:
                r.status = epicText(reason == 2 ? 199 : 200);
                // Set before the resume check, because a successful resume clears it again.
                m_resumeEnabled = true;
                refreshResumeCheck(r);
                break;
            case 4:
                r.status = epicText(201);
                break;
            case 6:
                r.status = epicText(202);
                m_resumeEnabled = m_resumeEnabled || m_power.onAc;
                break;
            case 9:
            case 10:
                r.status = epicFormat(reason == 9 ? 203 : 204, {reason});
                m_resumeEnabled = m_resumeEnabled || m_power.onAc;
                break;
            default:
                r.status = epicFormat(205, {reason});
                break;
            }
            r.estimate = epicText(ids::Unable);
            break;
        }
        case StatePaused:
            active = true;
            r.estimate.clear();
            r.status = epicText(ids::Paused);
            m_resumeEnabled = true;
            refreshResumeCheck(r);
            break;
        case StateInvalid:
            r.status = epicText(ids::Invalid);
            r.estimate.clear();
            break;
        default:
            r.status = epicFormat(ids::UnknownState, {r.state});
            r.estimate.clear();
            break;
        }
        // Compared as a signed 64-bit value, so no disk number can match the negative "none".
        if (static_cast<std::int64_t>(r.disk) == m_view.selectedDisk)
            selectedTexts(r);
    }
    updateRows();
    if (!active)
        m_resumeEnabled = false;
    m_running = active;
    m_view.closeButton = !active;
    // Any pending or converting disk locks the button, but m_resumeEnabled itself is kept for
    // later passes.
    m_view.resumeEnabled = m_resumeEnabled && !lockResume;
}

// The delay window closes whatever the outcome. An automatic resume on battery returns kOnBattery
// without asking the service, while the user's own press goes through on battery too.
std::uint32_t ProgressModel::resume(bool userInitiated)
{
    m_power.delayWindowActive = false;
    const std::uint32_t status = userInitiated || m_power.onAc ? m_calls.resumeAll() : kOnBattery;
    if (status == 0) {
        m_power.askToResume = false;
        m_resumeEnabled = false;
        m_view.resumeEnabled = false;
        runEnterpriseIfManaged();
        return status;
    }
    // A refused automatic resume is told once per dialog; the user's own press is always answered.
    if (!m_resumeErrorShown || userInitiated) {
        m_resumeErrorShown = true;
        m_calls.showResumeError(status == kOnBattery ? epicText(ids::ResumeBattery)
                                                     : epicFormat(ids::ResumeError, {status}));
        runEnterpriseIfManaged();
    }
    return status;
}

void ProgressModel::resumeButton()
{
    if (m_resumeEnabled)
        resume(true);
    else
        m_view.resumeEnabled = false;
}

// An unknown disk leaves the selection alone; the detail texts change with the next refresh.
void ProgressModel::selectDisk(std::uint32_t disk)
{
    if (find(disk) != nullptr)
        m_view.selectedDisk = disk;
}

} // namespace zxp::epic
