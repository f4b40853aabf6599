#pragma once
// The Open With chooser: for a document whose type has no program, the user picks one of the
// desktop's applications and the document opens with it. The applications registered for the type
// come first, then every other application that opens documents, by name.
#include "frontend-api/Applications.h"
#include "platform/WinError.h"
#include "ui/Dialog.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::feapi {

class OpenWithDialog : public ui::Dialog
{
public:
    static constexpr int kDocument = 1001;
    static constexpr int kPrograms = 1002;
    static constexpr int kNone = 1003;

    // Starts the chosen application's command; ERROR_SUCCESS once it runs.
    using Start = std::function<win::LSTATUS(const std::vector<std::string>& command)>;

    OpenWithDialog(std::filesystem::path document, std::vector<DesktopApplication> registered,
                   const std::vector<DesktopApplication>& installed, Start start, QWidget* owner = nullptr);

    // The applications in the order the list shows them.
    const std::vector<DesktopApplication>& choices() const { return m_choices; }

    bool OnInitDialog() override;
    void OnOK() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    std::filesystem::path m_document;
    std::vector<DesktopApplication> m_choices;
    Start m_start;
};

// The chooser for `document` over the desktop's applications (the program's whole work): the code
// the dialog ended with, IDOK once the document went to an application.
int runOpenWith(const std::filesystem::path& document, const DesktopFolders& folders, OpenWithDialog::Start start);

} // namespace zxp::feapi
