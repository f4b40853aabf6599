/*
 * Builds and runs the chooser's list. The constructor merges the registered and the installed
 * applications into m_choices; OnInitDialog() fills the list box with their names and stores each
 * index as item data; OnOK() follows that index back, builds the command and starts it. m_choices
 * must therefore keep its order once the list is filled. A failed start leaves the dialog open for
 * another choice.
 */
#include "frontend-api/openwith/OpenWithDialog.h"

#include "ui/Prompts.h"
#include "ui/UiConstants.h"

#include <algorithm>
#include <set>

namespace zxp::feapi {

namespace fs = std::filesystem;

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

constexpr Control kControls[] = {
    {.id = 1000,
     .kind = ControlKind::Static,
     .text = u"Choose the program you want to use to open this file:",
     .rect = {7, 7, 236, 8}},
    {.id = OpenWithDialog::kDocument, .kind = ControlKind::Static, .rect = {7, 19, 236, 8}, .flags = Flag::Bold},
    {.id = OpenWithDialog::kPrograms, .kind = ControlKind::ListBox, .rect = {7, 32, 236, 110}},
    {.id = OpenWithDialog::kNone,
     .kind = ControlKind::Static,
     .text = u"No program on this computer can open documents.",
     .rect = {7, 146, 236, 8},
     .flags = Flag::Hidden},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"&Open", .rect = {139, 160, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {193, 160, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 8101, .caption = u"Open With", .size = {250, 181}, .controls = kControls, .module = nullptr};

} // namespace

OpenWithDialog::OpenWithDialog(fs::path document, std::vector<DesktopApplication> registered,
                               const std::vector<DesktopApplication>& installed, Start start, QWidget* owner)
    : ui::Dialog(kTemplate, owner), m_document(std::move(document)), m_choices(std::move(registered)),
      m_start(std::move(start))
{
    // A program that needs a terminal or that the desktop keeps out of its menus is no choice to offer.
    std::erase_if(m_choices, [](const DesktopApplication& a) { return a.terminal; });
    // Ids already offered as registered, so that an installed entry with the same id is not listed
    // a second time. The noDisplay flag is tested only for the installed ones; a registered
    // application is dropped for terminal alone.
    std::set<std::string> listed;
    for (const auto& a : m_choices)
        listed.insert(a.id);
    std::vector<DesktopApplication> others;
    for (const auto& a : installed)
        if (!a.noDisplay && !a.terminal && !listed.count(a.id))
            others.push_back(a);
    // Only the added applications are sorted; the registered ones keep the order they came in. The
    // comparison goes by character code, so Zed comes before abc.
    std::stable_sort(others.begin(), others.end(),
                     [](const DesktopApplication& x, const DesktopApplication& y) { return x.name < y.name; });
    m_choices.insert(m_choices.end(), others.begin(), others.end());
}

bool OpenWithDialog::OnInitDialog()
{
    setItemText(kDocument, QString::fromStdString(m_document.filename().string()));
    for (std::size_t i = 0; i < m_choices.size(); ++i)
        addString(kPrograms, QString::fromStdString(m_choices[i].name), i);
    // Without a choice OK is disabled; otherwise the first row is preselected, which is a
    // registered application if any is left.
    if (m_choices.empty()) {
        showItem(kNone);
        enableItem(ui::IDOK, false);
    } else {
        setCurSel(kPrograms, 0);
    }
    setFocusTo(kPrograms);
    return true;
}

void OpenWithDialog::OnCommand(int id, ui::Notification code)
{
    if (id == kPrograms && code == ui::Notification::DoubleClicked) {
        OnOK();
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

void OpenWithDialog::OnOK()
{
    // No selection, or an index outside the choices, ends the call without a message and leaves
    // the dialog open.
    const int selected = curSel(kPrograms);
    if (selected < 0)
        return;
    const std::uint64_t index = itemData(kPrograms, selected);
    if (index >= m_choices.size())
        return;
    const DesktopApplication& app = m_choices[index];
    const auto command = commandFor(app, m_document);
    // Evaluated left to right: a missing command or an empty m_start is caught before the call
    // that would need it.
    if (!command || !m_start || m_start(*command) != win::ERROR_SUCCESS) {
        ui::PromptService::messageBox(
            this,
            QStringLiteral("%1 could not be started. Choose another program.").arg(QString::fromStdString(app.name)),
            QStringLiteral("Open With"), ui::MB_OK | ui::MB_ICONEXCLAMATION);
        return;
    }
    EndDialog(ui::IDOK);
}

int runOpenWith(const fs::path& document, const DesktopFolders& folders, OpenWithDialog::Start start)
{
    OpenWithDialog dialog(document, applicationsFor(documentTypes(document), folders), installedApplications(folders),
                          std::move(start));
    return dialog.DoModal();
}

} // namespace zxp::feapi
