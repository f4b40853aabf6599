#pragma once
// What the progress dialog shows and does, without its widgets: the disk rows, the selected disk's
// texts, the completion estimate, and the automatic resume of paused conversions. The dialog drives
// it from its timers and messages and copies the view into its controls.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/progress/ProgressTexts.h"

namespace zxp::epic {

// One answer of the service's progress query; all zero when the query failed.
struct DiskQuery
{
    std::uint64_t current = 0; // while paused with a reason: the reason
    std::uint64_t total = 0;
    std::uint32_t state = 0;
    std::uint32_t type = 0;
};

// The power and resume fields the tray and the dialog share. Both live on the one GUI thread.
struct PowerFields
{
    bool onAc = true;
    bool askToResume = false;
    bool delayWindowActive = true;
    bool suspending = false;
    std::uint64_t lastPowerEvent = 0; // seconds, on the clock of ProgressCalls::nowFileTime
    std::uint64_t resumeDelay = 300;  // seconds
    std::uint64_t enterprisePeriod = 0;
};

// What the indicator asks of the machine, the service and the front end. The program binds it to
// the libraries; tests answer with any machine state.
class ProgressCalls
{
public:
    virtual ~ProgressCalls() = default;
    virtual std::uint32_t query(std::uint32_t disk, DiskQuery& answer) = 0;
    // The fixed disks' numbers in drive-slot order, each once.
    virtual std::vector<std::uint32_t> fixedDisks() = 0;
    // Resumes every paused disk: 0, kOnBattery or another failure.
    virtual std::uint32_t resumeAll() = 0;
    virtual void finalizeDecrypt() = 0;
    virtual bool isEnterpriseClient() = 0;
    virtual void runEnterpriseClient() = 0;
    // UTC in 100-nanosecond units.
    virtual std::uint64_t nowFileTime() = 0;
    // The completion time as the user's locale writes it: the time alone on the current local
    // date, else the short date, a blank and the time.
    virtual std::u16string completionText(std::uint64_t completion, std::uint64_t now) = 0;
    // An error box with caption 176 over the dialog.
    virtual void showResumeError(const std::u16string& text) = 0;
};

inline constexpr std::uint64_t kFileTimeSecond = 10'000'000;

struct DiskProgressRecord
{
    std::uint32_t disk = 0;
    std::uint64_t startPosition = 0;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint64_t startTime = 0, sampleTime = 0, nextEstimate = 0;
    std::uint32_t state = 0;
    std::uint32_t percent = 0;
    std::u16string status, estimate;
    bool pleaseFinalize = false;
    bool notify = false;
    bool firstSample = false;
    bool pendingShown = false;
};

enum class TaskbarState : std::uint32_t
{
    None = 0,
    Normal = 2,
    Paused = 8,
};

struct DialogRow
{
    std::uint32_t disk = 0;
    std::u16string label;  // "Disk 0"
    std::u16string status; // column 1
};

struct DialogView
{
    // Ordered by disk number; each row names its disk, so gaps in the numbering cost nothing.
    std::vector<DialogRow> rows;
    std::int64_t selectedDisk = -1;
    std::u16string description; // 1043
    std::u16string status;      // 1042
    std::u16string estimate;    // 1041
    std::uint32_t percent = 0;
    TaskbarState taskbar = TaskbarState::None;
    bool closeButton = false; // the first button reads "Close" (ends the program) instead of "Minimize"
    bool resumeEnabled = false;
};

class ProgressModel
{
public:
    ProgressModel(ProgressCalls& calls, PowerFields& power) : m_calls(calls), m_power(power) {}

    // Rows for every fixed disk at once, "Pending" until the first full scan.
    void quickScan();
    // The list rebuilt from real queries (the first full scan, and a second instance's request).
    void rebuild();
    // Rows from the records; `fillOnly` false also selects a row (the dialog refreshes next).
    void fill(bool fillOnly);
    // The periodic refresh; `visible`: the window shows, so the disks are asked again.
    void refresh(bool visible);
    // The Resume procedure; returns the service's status.
    std::uint32_t resume(bool userInitiated);
    // The Resume button: resumes while resume is allowed, else the button goes grey.
    void resumeButton();
    // The user picked a row; a row losing its selection leaves the selection where it was.
    void selectDisk(std::uint32_t disk);

    bool ready() const { return m_ready; }
    bool running() const { return m_running; }
    const std::vector<DiskProgressRecord>& records() const { return m_records; }
    const DialogView& view() const { return m_view; }
    // The estimate of one record, exposed for its tests.
    void estimate(DiskProgressRecord& record);

private:
    DiskProgressRecord* find(std::uint32_t disk);
    void fillResumeCheck();
    void refreshResumeCheck(DiskProgressRecord& record);
    bool resumeDelayPassed();
    void runEnterpriseIfManaged();
    void updateRows();
    void selectedTexts(const DiskProgressRecord& record);

    ProgressCalls& m_calls;
    PowerFields& m_power;
    std::vector<DiskProgressRecord> m_records; // in drive-scan order
    DialogView m_view;
    bool m_running = true;
    bool m_ready = false;
    bool m_resumeEnabled = false;
    bool m_resumeErrorShown = false;
};

} // namespace zxp::epic
