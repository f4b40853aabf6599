#pragma once
// The error report: caption, system icon, message and a read-only details pane that one button
// folds away and unfolds. Every error, warning and notice of the library is shown through it.
#include "ui/DetailsExpander.h"
#include "ui/Dialog.h"
#include "ui/WindowHandle.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zxp::feapi::dialogs {

namespace ErrorReportId {
inline constexpr int Icon = 1004;
inline constexpr int Message = 1018;
inline constexpr int Toggle = 1003;
inline constexpr int Copy = 1001;
inline constexpr int Marker = 1019;
inline constexpr int Details = 1002;
} // namespace ErrorReportId

using ui::DetailsExpander;

struct ReportContent
{
    QString caption;
    QString message;
    QString details; // empty: no details pane
    std::uint32_t icon = 32513;
    bool startExpanded = false;
};

class ErrorReportDialog : public ui::Dialog
{
public:
    explicit ErrorReportDialog(QWidget* owner = nullptr);

    // Fills the report from the caller's texts (any may be null) and runs it modally.
    int ShowReport(const char16_t* caption, const char16_t* message, const char16_t* details, std::uint32_t icon,
                   bool startExpanded);
    // Fills the report without running it (the gallery and tests create it themselves).
    void prepare(const char16_t* caption, const char16_t* message, const char16_t* details, std::uint32_t icon,
                 bool startExpanded);
    const ReportContent& content() const { return m_content; }
    bool expanded() const { return m_expander.expanded(); }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    DetailsExpander m_expander{ErrorReportId::Toggle, ErrorReportId::Marker};
    ReportContent m_content;
    bool m_hideToggle = false;
};

// "\n(Zentrox+ v4.7.2)" or "\n(Zentrox+ v4.7.2 Managed Client)": the line that ends every details pane.
std::u16string reportVersionLine();

// Shows a report (the body of ZxpFEApi_DisplayErrorMsgsDirect), or hands it to the recorder of a test.
void showErrorReport(WindowHandle owner, const char16_t* caption, const char16_t* message, const char16_t* details,
                     std::uint32_t icon, bool startExpanded);

// Test seam: while one lives, reports are recorded (as they would be filled) instead of shown.
class ScriptedReports
{
public:
    ScriptedReports();
    ~ScriptedReports();
    ScriptedReports(const ScriptedReports&) = delete;
    ScriptedReports& operator=(const ScriptedReports&) = delete;
    const std::vector<ReportContent>& shown() const { return m_shown; }

private:
    friend void showErrorReport(WindowHandle, const char16_t*, const char16_t*, const char16_t*, std::uint32_t, bool);
    ScriptedReports* m_previous;
    std::vector<ReportContent> m_shown;
};

} // namespace zxp::feapi::dialogs
