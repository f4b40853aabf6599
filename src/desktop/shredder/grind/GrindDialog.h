#pragma once
// The shredding program's windows: the progress dialog (102) that runs the shredding on a worker
// thread, and the report (129) of what could not be shredded.
#include "desktop/shredder/ShredWorker.h"
#include "ui/Dialog.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zxp::shredder {

inline constexpr int kGrindDialogId = 102;
inline constexpr int kGrindButton = 1000;
inline constexpr int kGrindProgress = 1001;
inline constexpr int kGrindStatus = 1002;
// The width a path is shortened to in the status line, in pixels.
inline constexpr int kStatusPathPixels = 150;

class GrindDialog : public ui::Dialog
{
public:
    GrindDialog(std::vector<fs::path> paths, int method, ShredBackend& backend, QWidget* owner = nullptr);
    ~GrindDialog() override;

    const ShredRun& run() const { return m_run; }
    // Whether the report was shown at the end.
    bool reported() const { return m_reported; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnCancel() override;

private:
    void start();
    void finished();
    bool askStop();
    // The worker's question whether to stop, answered on the GUI thread; a window being torn down
    // answers yes at once instead of waiting for a GUI thread that is waiting for the worker.
    bool stopFromWorker();

    std::vector<fs::path> m_paths;
    int m_method;
    ShredBackend& m_backend;
    std::thread m_worker;
    std::atomic<bool> m_abort{false};
    std::mutex m_askLock;
    std::condition_variable m_askDone;
    std::optional<bool> m_answer;
    bool m_closing = false; // under m_askLock
    bool m_running = false;
    bool m_reported = false;
    int m_position = 0;
    ShredRun m_run;
};

inline constexpr int kReportDialogId = 129;
inline constexpr int kReportList = 1004;
inline constexpr int kReportName = 1005;
inline constexpr int kReportReason = 1006;
inline constexpr int kReportIcon = 1008;

class ShredReportDialog : public ui::Dialog
{
public:
    ShredReportDialog(const ShredRun& run, QWidget* owner = nullptr);

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    std::vector<const ShredEntry*> m_failed;
};

// The status line's form of a path: shortened in the middle to `pixels` in the widget's font.
QString compactPath(const QWidget* widget, const fs::path& path, int pixels);

} // namespace zxp::shredder
