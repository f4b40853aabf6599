/*
 * Turns a caller's texts into a ReportContent and sends it to one of three places: a test's
 * recorder, the scripted prompts or a modal window. showErrorReport() makes that choice and is
 * registered as the core's report hook during static initialisation. For the window, prepare()
 * fills the content first, then OnInitDialog() copies it into the controls and sets up the folding
 * of the details.
 */
#include "frontend-api/dialogs/ErrorReport.h"
#include "ui/PromptScript.h"
#include "ui/Prompts.h"

#include "frontend-api/ErrorText.h"
#include "frontend-api/Resources.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogTexts.h"
#include "ui/QtText.h"
#include "ui/SystemLook.h"

namespace zxp::feapi::dialogs {

using namespace ui;
using namespace ErrorReportId;

namespace {

// The Toggle text is only a placeholder, since OnInitDialog() replaces it with the string for
// txt::More.
constexpr Control kControls[] = {
    {.id = Icon, .kind = ControlKind::Picture, .rect = {12, 17, 21, 20}},
    {.id = Message, .kind = ControlKind::Static, .rect = {44, 17, 287, 42}, .flags = ControlFlag::WordWrap},
    {.id = Toggle, .kind = ControlKind::Button, .text = u"More >>", .rect = {7, 62, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::DefaultButton, .text = u"Close", .rect = {283, 62, 50, 14}},
    {.id = Copy, .kind = ControlKind::Button, .text = u"Copy", .rect = {229, 62, 50, 14}, .flags = ControlFlag::Hidden},
    {.id = Marker, .kind = ControlKind::Static, .rect = {176, 73, 8, 8}},
    {.id = Details,
     .kind = ControlKind::Edit,
     .rect = {6, 84, 327, 94},
     .flags = ControlFlag::MultiLine | ControlFlag::ReadOnly},
};

constexpr DialogTemplate kTemplate{
    .id = 102, .caption = u"Zentrox+ Error Report", .size = {340, 185}, .controls = kControls, .module = &kDialogTexts};

// The most recently created ScriptedReports still in force, or null when reports go to the prompts
// or the window.
ScriptedReports* g_recorder = nullptr;

// Every program that links the dialogs shows the core's reports in this window.
[[maybe_unused]] const bool g_showsCoreReports = (setErrorReportHook(&showErrorReport), true);

} // namespace

ErrorReportDialog::ErrorReportDialog(QWidget* owner) : Dialog(kTemplate, owner) {}

void ErrorReportDialog::prepare(const char16_t* caption, const char16_t* message, const char16_t* details,
                                std::uint32_t icon, bool startExpanded)
{
    // A null caption or message leaves the earlier value in place, whereas null details clear the
    // old ones.
    if (caption != nullptr)
        m_content.caption = QString::fromUtf16(caption);
    if (message != nullptr)
        m_content.message = QString::fromUtf16(message);
    // Only a null pointer counts as having no details: an empty string still gets a pane, holding
    // just the version line. Without details the toggle is hidden and startExpanded is ignored, as
    // the user would have no button to fold the pane.
    if (details != nullptr) {
        m_content.details = QString::fromUtf16(details) + qs(reportVersionLine());
        m_content.startExpanded = startExpanded;
        m_hideToggle = false;
    } else {
        m_content.details.clear();
        m_hideToggle = true;
        m_content.startExpanded = false;
    }
    m_content.icon = icon;
}

int ErrorReportDialog::ShowReport(const char16_t* caption, const char16_t* message, const char16_t* details,
                                  std::uint32_t icon, bool startExpanded)
{
    prepare(caption, message, details, icon, startExpanded);
    return DoModal();
}

bool ErrorReportDialog::OnInitDialog()
{
    setItemText(Message, m_content.message);
    setItemText(Details, m_content.details);
    setItemText(Toggle, qs(kDialogTexts.string(txt::More)));
    m_expander.Attach(this, m_content.startExpanded, qs(kDialogTexts.string(txt::Less)));
    if (m_hideToggle)
        showItem(Toggle, false);
    setIcon(Icon, systemIcon(m_content.icon));
    setCaption(m_content.caption);
    setFocusTo(IDCANCEL);
    return true;
}

void ErrorReportDialog::OnCommand(int id, Notification code)
{
    // The click is also passed on to the base class after the pane has been switched.
    if (id == Toggle && code == Notification::Clicked)
        m_expander.Toggle();
    Dialog::OnCommand(id, code);
}

std::u16string reportVersionLine()
{
    const InstalledVersion shown = shownVersion();
    const std::uint32_t version = shown.version, bugFix = shown.bugFix;
    const bool managed = ZxpFEApi_IsEnterpriseClient() != FALSE;
    const std::u16string managedText = managed ? kDialogTexts.string(txt::ManagedClient) : std::u16string();
    // The version word holds the major number in its upper 16 bits and the minor in its lower 16,
    // so 0x00040007 with bugFix 2 reads v4.7.2. An unmanaged client passes two empty strings,
    // which leaves no stray blank before the bracket.
    return ui::res::formatText(u"\n(Zentrox+ v%d.%d.%d%s%s)",
                               {version >> 16, version & 0xFFFF, bugFix, std::u16string_view(managed ? u" " : u""),
                                std::u16string_view(managedText)});
}

void showErrorReport(WindowHandle owner, const char16_t* caption, const char16_t* message, const char16_t* details,
                     std::uint32_t icon, bool startExpanded)
{
    ErrorReportDialog dlg(widgetFromHandle(owner));
    // The recorder comes before the scripted prompts, so it wins when a test has both. Going
    // through prepare() makes the recorded details include the version line.
    if (g_recorder != nullptr) {
        dlg.prepare(caption, message, details, icon, startExpanded);
        g_recorder->m_shown.push_back(dlg.content());
        return;
    }
    // A test that scripts the prompt service but not the reports still gets its answer: the report
    // goes through the scripted prompts as the message box it would otherwise be, instead of a
    // modal window nobody will close.
    if (dynamic_cast<ui::ScriptedPrompts*>(&ui::PromptService::backend()) != nullptr) {
        // This path uses the caller's raw texts, so no version line is added, and empty details
        // are dropped along with their blank line.
        QString text = QString::fromStdU16String(message != nullptr ? message : u"");
        if (details != nullptr && *details != u'\0')
            text += QStringLiteral("\n\n") + QString::fromStdU16String(details);
        ui::PromptService::messageBox(widgetFromHandle(owner), text,
                                      QString::fromStdU16String(caption != nullptr ? caption : u""),
                                      MB_OK | MB_ICONERROR);
        return;
    }
    dlg.ShowReport(caption, message, details, icon, startExpanded);
}

ScriptedReports::ScriptedReports() : m_previous(g_recorder)
{
    // Recorders nest: an inner one collects the reports until it ends, then the outer one resumes.
    // They must therefore be destroyed in the reverse order of their creation, as local variables
    // are.
    g_recorder = this;
}

ScriptedReports::~ScriptedReports()
{
    g_recorder = m_previous;
}

} // namespace zxp::feapi::dialogs
