#pragma once
// Dialog 102 "Zentrox+ Encrypted Attachments": the encrypted attachments of one bundle, opened one
// at a time through the open handler of encrypted files, or decrypted into a folder the user picks.
//
// Only entries the sender named "<something>.zxp" (after the name was reduced to a safe base name)
// whose contents carry a valid encrypted-file header are listed: a bundle is outside input, and a
// script or launcher inside it must never reach a program that would run it.
#include "mail/outlook/bundle/AttachmentBundle.h"
#include "mail/outlook/debundler/DebundlerCalls.h"
#include "ui/Dialog.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zxp::debundler {

namespace id {
inline constexpr int Dialog = 102;
inline constexpr int List = 1001;
inline constexpr int View = 1002;
inline constexpr int Save = 1003;
} // namespace id

// The folder entries are extracted to while the Debundler runs: a private folder of this run under
// the mail host's secure temporary folder when the bundle lies there, else under
// <session runtime>/debundler. It goes with everything in it when the run ends; folders of earlier
// runs that ended without cleaning up go at the next start.
class WorkFolder
{
public:
    WorkFolder() = default;
    ~WorkFolder() { remove(); }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    bool create(const std::filesystem::path& bundle, DebundlerCalls& calls);
    void remove();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The folder under the session runtime that holds the runs' work folders.
std::filesystem::path debundlerRuntimeFolder();

class DebundlerDialog : public ui::Dialog
{
public:
    struct ListEntry
    {
        std::string name; // the safe base name, ending ".zxp"
        mail::bundle::BundleEntry entry;
    };

    DebundlerDialog(mail::bundle::BundleHandle& bundle, const std::filesystem::path& workFolder, DebundlerCalls& calls,
                    QWidget* owner = nullptr);

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override { close(ui::IDOK); }
    void OnCancel() override { close(ui::IDCANCEL); }

    const std::vector<ListEntry>& listed() const { return m_listed; }
    void ViewBundleEntry(int row);
    void SaveBundleEntries();

private:
    void UpdateDebundlerButtons();
    std::vector<int> selectedRows() const;
    // The entry's data as <work folder>/<row>/<name>; empty on failure.
    std::filesystem::path extract(int row);
    void close(int result);

    mail::bundle::BundleHandle& m_bundle;
    std::filesystem::path m_workFolder;
    DebundlerCalls& m_calls;
    std::vector<ListEntry> m_listed;
};

// The program's run for one bundle path: 0 after the dialog closed, 1 when the file is no bundle
// (nothing is shown then). Windows must be started.
int runDebundler(const std::filesystem::path& bundle, DebundlerCalls& calls);

// Where the last Save went (HKCU Software\Zentrox\Client\Settings LastDecryptLocation).
std::filesystem::path lastDecryptLocation();

} // namespace zxp::debundler
