#pragma once
// The wizard's sheets: welcome, key choice, summary and progress for encryption; welcome, summary
// and progress for decryption. The progress page runs the worker on a thread of its own and
// shows its steps, bars and questions on the window's thread, so the window stays responsive
// through both runs.
#include "desktop/folder-wizard/FolderWorker.h"
#include "ui/PropertySheet.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zxp::folderwizard {

// What the sheets need besides the state: the policy's single key, algorithm names, the folder
// layer and the file seam the worker uses.
struct SheetCalls
{
    // The key the policy names for this token, when it asks for the single key.
    std::function<bool(std::uint32_t serial, maf::MarkerKey& key)> policyKey;
    std::function<std::u16string(std::uint32_t apiAlgorithm)> algorithmName;
    std::function<WorkerCalls()> folderLayer;
    WizardFs* files = nullptr;
    // Opens the suite's help (the Help button of the open-file question).
    std::function<void()> showHelp;
};

// Control ids of the pages.
namespace ctl {
enum : int
{
    Side = 1032,
    Welcome = 1338,
    WarningIcon = 1339,
    FolderPath = 1340,
    BackupAdvice = 1341,
    BackedUp = 1342,
    KeyInstruction = 1343,
    KeyList = 1344,
    KeyName = 1345,
    SummaryFolder = 1347,
    AlgorithmName = 1348,
    EntryBar = 1349,
    FileBar = 1350,
    StepFirst = 1351, // 1351..1354
    Entry = 1357,
    Waiting = 1359,
    OutcomeIcon = 23000,
    OutcomeText = 23001,
    Check = 23002, // hide folder (summary), keep the backup (progress)
    Ready = 23003,
    ReadyDetail = 23004,
    KeyLabel = 23006,
    AlgorithmLabel = 23007,
    FolderLabel = 23008,
};
} // namespace ctl

inline constexpr int kStartPageId = 252;
inline constexpr int kKeyPageId = 253;
inline constexpr int kSummaryPageId = 254;
inline constexpr int kProgressPageId = 255;

class FolderWizardSheet : public ui::PropertySheet
{
public:
    // The state's mode chooses the sheet: encryption (4 pages) or decryption (3 pages).
    FolderWizardSheet(WizardState& state, TrailLog* log, SheetCalls calls);
    ~FolderWizardSheet() override;

    WizardState& state() { return m_state; }
    TrailLog* log() const { return m_log; }
    const SheetCalls& calls() const { return m_calls; }
    bool encrypting() const { return m_state.mode == 0; }

    bool OnInitDialog() override;

    // The step lines of the progress page: image 0 done, 1 failed, 2 not yet run; bold while active.
    struct StepLine
    {
        int image = 2;
        bool active = false;
    };
    const std::vector<StepLine>& steps() const { return m_steps; }
    void markStep(int line, int mark);

private:
    WizardState& m_state;
    TrailLog* m_log;
    SheetCalls m_calls;
    std::vector<StepLine> m_steps;
    std::vector<std::unique_ptr<ui::PropertyPage>> m_pages;
};

// Pictures of the step lines (done, failed, not yet run), 16 x 16.
std::vector<QImage> stepImages();

} // namespace zxp::folderwizard
