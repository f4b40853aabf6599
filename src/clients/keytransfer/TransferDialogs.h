#pragma once
// The library's windows: the key picker for answering a request, the import question, and the
// wizard of ZXPKTW_RunWizard (save a request, answer a request file, import an update file).
#include "clients/keytransfer/Transfer.h"
#include "ui/Dialog.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zxp::ktw {

namespace dlg {
inline constexpr std::uint32_t PickKey = 7101;
inline constexpr std::uint32_t Wizard = 7102;
inline constexpr int Requester = 1001;
inline constexpr int Keys = 1002;
inline constexpr int SaveRequest = 1011;
inline constexpr int AnswerRequest = 1012;
inline constexpr int ImportUpdate = 1013;
} // namespace dlg

// Who asks, and the keys of the key-file to pick from; IDOK with a key chosen.
class PickKeyDialog : public ui::Dialog
{
public:
    PickKeyDialog(const RequestView& request, std::vector<KeyChoice> keys, QWidget* owner);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    std::optional<unsigned> chosenSlot() const { return m_chosen; }

private:
    RequestView m_request;
    std::vector<KeyChoice> m_keys;
    std::optional<unsigned> m_chosen;
};

// The three things the wizard does; IDOK with one chosen.
class WizardDialog : public ui::Dialog
{
public:
    explicit WizardDialog(QWidget* owner);
    bool OnInitDialog() override;
    int chosen() const { return m_chosen; }
    void OnOK() override;

private:
    int m_chosen = 0;
};

// The text above the key picker: who asks, and who sent the request.
QString pickQuestion(const RequestView& request);
// The text the import question shows.
QString importQuestion(const UpdateView& update);

// ZXPKTW_RunWizard's work on the GUI thread.
std::uint32_t runWizard(std::uint32_t serial, WindowHandle owner);

// A transfer file read whole: nullopt when it cannot be read or is larger than any record.
std::optional<std::vector<std::uint8_t>> readTransferFile(const std::filesystem::path& path);

} // namespace zxp::ktw
