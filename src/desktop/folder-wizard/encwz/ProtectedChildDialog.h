#pragma once
// Shown instead of the wizard when encrypted folders lie below the chosen one: lists each of them
// (the topmost of a nest only) as a link that opens the folder in the file manager. The list
// keeps no selection; a link once opened is drawn as visited.
#include "desktop/folder-wizard/WizardFs.h"
#include "ui/Dialog.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace zxp::folderwizard {

inline constexpr int kProtectedChildDialogId = 14006;

class ProtectedChildDialog : public ui::Dialog
{
public:
    enum Id
    {
        Icon = 14027,
        List = 14029,
        RetryButton = 14030,
        Intro = 23005,
        ListNote = 23009,
    };

    // `isProtected` answers 0 for a folder with the marker; `open` opens a folder for the user.
    ProtectedChildDialog(std::filesystem::path folder, WizardFs& files,
                         std::function<std::uint32_t(const std::filesystem::path&)> isProtected,
                         std::function<void(const std::filesystem::path&)> open, QWidget* owner = nullptr);

    bool OnInitDialog() override;

    const std::vector<std::filesystem::path>& rows() const { return m_rows; }
    // Opens the row's folder as a click on its link does.
    void openRow(int row);
    bool visited(int row) const;

private:
    void styleRow(int row);

    std::filesystem::path m_folder;
    WizardFs& m_files;
    std::function<std::uint32_t(const std::filesystem::path&)> m_isProtected;
    std::function<void(const std::filesystem::path&)> m_open;
    std::vector<std::filesystem::path> m_rows;
    std::vector<bool> m_visited;
};

} // namespace zxp::folderwizard
