#pragma once
// The progress windows every long archive operation shares: the add progress (the file being added
// and "Adding File n of m") and the working window (a text and, when counting, a bar). Each is one
// window per process with a nesting count: a nested operation reuses the window that is up, which
// keeps its first text and goes only at the last close.
#include "ui/Dialog.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <string>

namespace zxp::archive::app {

inline constexpr int kAddProgressDialogId = 142, kWorkingDialogId = 166;
inline constexpr int kProgressTitle = 1025, kProgressFile = 1026, kProgressCount = 1027, kProgressBar = 1028;

// The label of the file being added: key transfers by their kind, everything else by its name.
QString addingLabel(const std::string& memberName);

class ProgressWindow : public ui::Dialog
{
public:
    ProgressWindow(int resourceId, QWidget* owner);
    bool OnInitDialog() override;
    void setCount(std::size_t done, std::size_t total);
};

class ProgressWindows
{
public:
    static ProgressWindows& instance();

    void openWorking(QWidget* owner, const QString& text);
    void closeWorking();
    void openAdd(QWidget* owner, const QString& title);
    void addFile(const std::string& memberName);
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
