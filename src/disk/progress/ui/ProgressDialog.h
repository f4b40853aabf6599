#pragma once
// The window people watch: one row per fixed disk with its state, and for the selected disk the
// progress bar, the amount converted, the estimated completion and a note on pauses. It cannot be
// closed while a disk converts; its first button then only minimises it.
#include <functional>

#include "disk/progress/ProgressModel.h"
#include "disk/progress/ui/EpicHost.h"
#include "ui/Dialog.h"

class QTreeWidget;

namespace zxp::epic {

class CCryptProgressDlg final : public ui::Dialog
{
public:
    static constexpr int kDiskList = 1045;
    static constexpr int kDescription = 1043;
    static constexpr int kStatus = 1042;
    static constexpr int kProgress = 1040;
    static constexpr int kEstimate = 1041;
    static constexpr int kResume = 1047;
    static constexpr int kRefreshTimer = 1;
    static constexpr int kFirstScanTimer = 3;

    CCryptProgressDlg(EpicHost& host, PowerFields& power, bool startHidden, QWidget* owner = nullptr);
    ~CCryptProgressDlg() override;

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnTimer(int id) override;
    void OnDestroy() override;
    void OnCancel() override {} // Escape does nothing
    void OnClose() override {}  // nor does the close box

    // A second instance asked: the list is built again from the service's answers.
    void restartProgress();
    // The tray asks the hidden dialog to show.
    void showDialog();
    void suspend();
    void resumeFromSuspend();
    void refreshNow();
    // Whether no disk converts or waits any more (the first button ends the program).
    bool running() const { return m_model.running(); }
    const ProgressModel& model() const { return m_model; }

    // Ends the window (shown or hidden) with the code and tells the tray.
    void end(int code);

    // The tray's side: polling restarts after a restart request; the user minimised the window;
    // the window ended.
    std::function<void()> onRestart;
    std::function<void()> onMinimised;
    std::function<void(int code)> onEnded;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void apply();
    void selectionChanged();
    QTreeWidget* list() const;

    EpicHost& m_host;
    PowerFields& m_power;
    ProgressModel m_model;
    bool m_startHidden;
    bool m_updating = false;
};

} // namespace zxp::epic
