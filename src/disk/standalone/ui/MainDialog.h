#pragma once
// The standalone tool's spine: the start-up checks that decide whether the tool may run on this
// machine and in which form, and the main dialog that opens disk management, the encryption wizard
// and the pre-boot user management, re-reading the disks after each of them.
#include "common/DiagLogFile.h"
#include "disk/standalone/ui/SdeHost.h"
#include "ui/Dialog.h"

namespace zxp::sde {

struct StartState
{
    bool managed = false; // an enterprise server manages the workstation
    bool uefi = false;
    bool safeStartRequired = false; // no full-disk encryption yet and Safe Start has not succeeded
    bool canRestart = false;
    bool openWizardNow = false; // Safe Start just succeeded: the wizard opens from the first refresh
    std::array<std::uint8_t, 16> workstationId{};
};

enum class StartOutcome
{
    Refused,    // a message said why; the program ends
    MainDialog, // a standalone workstation
    DiskStatus, // a managed workstation: only the disk status list
};

// The start-up checks in order; every refusal shows its message first.
StartOutcome startUp(SdeHost& host, StartState& state);

// The start-up and then the tool's one top-level window; the program's exit code.
int runTool(SdeHost& host);

// The diagnostic log when the user switched it on: "zxpsde_diag.log" in the documents folder. Every
// failure is said and start-up goes on without a log.
void openDiagnosticLog(SdeHost& host, common::DiagLogFile& log);

// TRUE as soon as one candidate disk carries a scheme, or one is converting.
bool isAnyDiskEncrypted(SdeHost& host, const DiskSummary& disks);
bool isAnyDiskConverting(SdeHost& host, const DiskSummary& disks);

class CFDEMainDlg final : public ui::Dialog
{
public:
    static constexpr int kManageDisks = 1003;
    static constexpr int kManageUsers = 1029;
    static constexpr int kUsersText = 1030;
    static constexpr int kEncryptFirstText = 1031;
    static constexpr int kPicture = 1062;
    static constexpr int kInformation = 1063;
    static constexpr int kInformationBox = 1064;

    CFDEMainDlg(SdeHost& host, StartState& state, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

    // WM_APP+1: the disks read again and the buttons set from them.
    void OnDeferredInit();
    void OnManageDisks();
    void OnManageUsers();
    bool fdeActive() const { return m_fdeActive; }

private:
    SdeHost& m_host;
    StartState& m_state;
    DiskSummary m_disks;
    bool m_fdeActive = false;
};

} // namespace zxp::sde
