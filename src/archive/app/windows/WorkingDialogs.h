#pragma once
// The progress windows every long archive operation shares: the add progress (the member being
// added with its bytes, "Adding File n of m" with the files done, and Cancel) and the working
// window (a text and, when counting, a bar), both with the suite's animation. Each is one window
// per process with a nesting count: a nested operation reuses the window that is up, which keeps
// its first text and goes only at the last close.
#include "ui/Dialog.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zxp::archive::app {

inline constexpr int kAddProgressDialogId = 142, kWorkingDialogId = 166;
// The add progress window's controls, and the working window's.
inline constexpr int kProgressTitle = 1025, kProgressAnimation = 1022, kProgressFile = 1021, kProgressFileBar = 1004,
                     kProgressTotalBar = 1005, kProgressCount = 1036, kProgressCancel = 1027;
inline constexpr int kWorkingText = 1129, kWorkingBar = 1131;
inline constexpr std::uint32_t kProgressAnimationAsset = 101;

// The label of the file being added: key transfers by their kind, everything else by its name,
// cut to 70 characters.
QString addingLabel(const std::string& memberName);

class ProgressWindow : public ui::Dialog
{
public:
    ProgressWindow(int resourceId, QWidget* owner);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnCancel() override;
    // The add window: files done of the total.
    void setCount(std::size_t done, std::size_t total);
    // The add window: the member's bytes so far; both bars appear with the first bytes.
    void setFileBytes(std::uint64_t done, std::uint64_t total);
    // The working window: its bar appears and shows `done` of `total`.
    void setWorkingCount(std::size_t done, std::size_t total);
    // Cancel stops the operation through `abort`; without one it is hidden.
    void setAbort(std::function<void()> abort);

private:
    std::function<void()> m_abort;
};

class ProgressWindows
{
public:
    static ProgressWindows& instance();

    void openWorking(QWidget* owner, const QString& text);
    void closeWorking();
    // The working window's count bar, when the window is up.
    void workingCount(std::size_t done, std::size_t total);
    // `abort` stops the add (Cancel); empty: the add cannot be stopped and Cancel is hidden.
    void openAdd(QWidget* owner, const QString& title, std::function<void()> abort = {});
    void addFile(const std::string& memberName);
    void addFileBytes(std::uint64_t done, std::uint64_t total);
    void addCount(std::size_t done, std::size_t total);
    void closeAdd();

    ProgressWindow* working() const { return m_working.get(); }
    ProgressWindow* adding() const { return m_adding.get(); }
    int workingNesting() const { return m_workingCount; }
    int addNesting() const { return m_addCount; }

private:
    std::unique_ptr<ProgressWindow> m_working, m_adding;
    int m_workingCount = 0, m_addCount = 0;
};

} // namespace zxp::archive::app
