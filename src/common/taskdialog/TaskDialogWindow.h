#pragma once
// The window of the task dialog emulation: the kit dialog built from the layout, with the task
// dialog's notifications, commands, messages, background bands and expand/collapse.
#include "common/taskdialog/EventSound.h"
#include "common/taskdialog/TaskDialogLayout.h"
#include "ui/Dialog.h"

#include <QElapsedTimer>
#include <QIcon>

#include <functional>
#include <vector>

namespace zxp::taskdialog {

inline constexpr int kCallbackTimer = 1;
inline constexpr int kCallbackTimerMs = 200;
inline constexpr int kAnimationTimer = 2;
inline constexpr int kAnimationTimerMs = 25;

struct TaskDialogIcons
{
    QIcon main;
    QIcon footer;
    QIcon shield;
    QIcon arrow;
    QIcon hoverArrow;
};

// The icon an icon field (or a TDM_UPDATE_ICON value) names: a QIcon handle when `isHandle`, else
// one of the emulation's own icons by predefined value, or by resource id the calling program's
// (the configuration's module) or, when it names none, the emulation's own of that id; null for
// anything else.
QIcon taskDialogIcon(const TASKDIALOGCONFIG& config, std::uintptr_t value, bool isHandle);

// The template's controls, built before the dialog that keeps a view of them.
struct TaskDialogTemplate
{
    std::vector<ui::Control> controls;
    ui::DialogTemplate dialog;
};

class TaskDialogWindow : private TaskDialogTemplate, public ui::Dialog
{
public:
    TaskDialogWindow(const TASKDIALOGCONFIG& config, const LoadedTexts& texts, const Layout& layout,
                     const TaskDialogIcons& icons, QWidget* owner);

    // The task-dialog messages (TDM_*).
    LRESULT taskMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // Plays the main icon's sound once the window is built; none when empty (screenshots).
    std::function<void(EventSound)> sound;

    int verificationResult() const { return m_verification; }
    int radioResult() const { return m_radio; }
    bool expanded() const { return m_expanded; }
    const std::array<int, 3>& separators() const { return m_separators; }
    bool animating() const { return hasTimer(kAnimationTimer); }
    // Client-area animation of expand and collapse (on unless switched off).
    void setAnimation(bool on) { m_animate = on; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override { command(ui::IDOK); }
    void OnCancel() override { command(ui::IDCANCEL); }
    void OnTimer(int id) override;
    void OnDestroy() override;

protected:
    void paintEvent(QPaintEvent* e) override;
    // F1 asks for help (TDN_HELP).
    void keyPressEvent(QKeyEvent* e) override;

private:
    LRESULT notify(UINT code, WPARAM wParam = 0, LPARAM lParam = 0);
    void command(int id);
    bool cancelAllowed() const;
    bool isRadio(int id) const;
    std::vector<int> bottomControls() const;
    void moveBy(int id, int dy);
    void toggleExpanded();
    void finishAnimation();
    void setElementText(int id, const std::u16string& text);
    void updateIcon(bool footer, LPARAM value);
    // Colours the progress bar by its state: the dialog's own colour when normal, red for an
    // error, yellow while paused.
    void showProgressState();

    const TASKDIALOGCONFIG& m_config;
    const LoadedTexts& m_texts;
    const Layout& m_layout;
    const TaskDialogIcons& m_icons;
    QElapsedTimer m_timerBase;
    bool m_expanded = false;
    bool m_animate = true;
    std::array<int, 3> m_separators;
    std::array<int, 3> m_pending = {kNoControl, kNoControl, kNoControl};
    int m_delta = 0;
    int m_progress = 0;
    int m_verification = 0;
    int m_radio = -1;
    int m_rangeLow = 0, m_rangeHigh = 100;
    int m_progressState = 1;
    QIcon m_mainIcon;
    QIcon m_footerIcon;
};

} // namespace zxp::taskdialog
