/*
 * Takes the standalone tool from its start checks to its main dialog. runTool opens the optional
 * log and lets startUp test the machine; a managed client then goes straight to disk management,
 * while others get the main dialog. That dialog works in rounds: a private message runs
 * OnDeferredInit, which rescans the disks and sets the buttons, and an action normally ends by
 * disabling them and sending the message again. StartState carries the findings of the start
 * checks into the dialog, where they choose between the Safe Start form and the full wizard.
 */
#include "disk/standalone/ui/MainDialog.h"

#include "base/codes/DiskModelCodes.h"
#include "disk/standalone/ui/Notices.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "platform/WinError.h"
#include "ui/Prompts.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::Notification;
namespace Flag = ui::ControlFlag;

// Base of the private message range; the dialog uses the number just above it to ask for a rescan.
constexpr std::uint32_t kWmApp = 0x8000;
// The one nonzero answer of isEfi that startUp accepts: the machine is not UEFI, and the start
// goes on.
constexpr std::uint32_t kBiosFirmware = 0xC00C0001;

// Both buttons start disabled and both hints beside Manage Users hidden, so nothing can be used
// before the first scan. The two hints share the same space, so at most one may be visible.
constexpr Control kMainControls[] = {
    {.id = CFDEMainDlg::kPicture, .kind = ControlKind::Picture, .rect = {0, 0, 80, 160}},
    {.id = CFDEMainDlg::kManageDisks,
     .kind = ControlKind::Button,
     .text = u"Manage &Disks",
     .rect = {92, 14, 90, 16},
     .flags = Flag::Disabled},
    {.id = CFDEMainDlg::kManageUsers,
     .kind = ControlKind::Button,
     .text = u"Manage &Users",
     .rect = {92, 38, 90, 16},
     .flags = Flag::Disabled},
    {.id = CFDEMainDlg::kUsersText,
     .kind = ControlKind::Static,
     .text = u"Manage pre-boot users",
     .rect = {188, 42, 110, 8},
     .flags = Flag::Hidden},
    {.id = CFDEMainDlg::kEncryptFirstText,
     .kind = ControlKind::Static,
     .text = u"You must encrypt a disk before managing users",
     .rect = {188, 38, 110, 18},
     .flags = Flag::Hidden | Flag::WordWrap},
    {.id = CFDEMainDlg::kInformationBox,
     .kind = ControlKind::GroupBox,
     .text = u"Information",
     .rect = {92, 70, 206, 50}},
    {.id = CFDEMainDlg::kInformation, .kind = ControlKind::Static, .rect = {100, 84, 190, 30}, .flags = Flag::WordWrap},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"Close", .rect = {248, 140, 50, 14}},
};
constexpr ui::DialogTemplate kMainTemplate{
    .id = 129, .caption = u"Zentrox+ Full Disk Encryption", .size = {305, 161}, .controls = kMainControls};

int say(QWidget* owner, int text, std::uint32_t style)
{
    return ui::PromptService::messageBox(owner, sdeText(text), productName(), style);
}

} // namespace

// Runs the checks in order and stops at the first that fails, after telling the user why. The
// state is complete only when the outcome is not Refused.
StartOutcome startUp(SdeHost& host, StartState& state)
{
    state = StartState{};
    // Comes first so that a second instance leaves before it asks the service anything.
    if (!host.grabInstance()) {
        say(nullptr, 228, ui::MB_OK | ui::MB_ICONWARNING);
        return StartOutcome::Refused;
    }
    state.managed = host.isEnterpriseClient();
    // The administrator check applies only to unmanaged machines.
    if (!state.managed && !host.isAdministrator()) {
        say(nullptr, 255, ui::MB_OK | ui::MB_ICONERROR);
        return StartOutcome::Refused;
    }
    if (!host.isServiceRunning()) {
        say(nullptr, 232, ui::MB_OK | ui::MB_ICONERROR);
        return StartOutcome::Refused;
    }
    std::uint32_t serial = 0;
    bool loggedIn = false;
    // A failed call counts as nobody being logged in, and both get the same message.
    if (host.loggedInToken(serial, loggedIn) != 0 || !loggedIn) {
        say(nullptr, 233, ui::MB_OK | ui::MB_ICONERROR);
        return StartOutcome::Refused;
    }
    std::uint32_t safeStart = 0;
    // When this branch is skipped, safeStart stays 0 and Safe Start is not required, so the main
    // dialog offers the full wizard, and canRestart stays false.
    if (!state.managed && host.checkUninstallConditions() == 0) {
        state.safeStartRequired = true;
        safeStart = host.safeStartValue();
        if (safeStart == 1) {
            say(nullptr, 195, ui::MB_OK | ui::MB_ICONWARNING);
            return StartOutcome::Refused;
        }
        // After the notice the value is treated as 0: Safe Start is still required, so the user
        // can activate it again, and the tool may restart the machine if the host allows it.
        if (safeStart == 3) {
            CFailStart notice([&host](const QString& address) { host.openAddress(address); });
            notice.DoModal();
            safeStart = 0;
        } else if (safeStart == 2) {
            // Safe Start no longer stands in the way, so the main dialog will run the full wizard
            // instead of the activation form.
            state.safeStartRequired = false;
            say(nullptr, 274, ui::MB_OK | ui::MB_ICONINFORMATION);
        }
        // A value that is none of these is passed over as the driver left it; only a clean state
        // lets the tool restart the machine itself.
        state.canRestart = safeStart == 0 && host.canRestart();
    }
    // The binding comes before the workstation ID and firmware queries. The result of the ID query
    // is dropped, so a failure there does not stop the tool.
    host.bindService();
    (void)host.workstationId(state.workstationId);
    // 0 means UEFI and kBiosFirmware means BIOS. Any other result is a failed query, and the tool
    // stops rather than guess the firmware.
    const std::uint32_t firmware = host.isEfi();
    if (firmware == 0) {
        state.uefi = true;
    } else if (firmware != kBiosFirmware) {
        say(nullptr, 231, ui::MB_OK | ui::MB_ICONERROR);
        return StartOutcome::Refused;
    }
    // The value can be 2 only on an unmanaged machine, so this request always meets the main
    // dialog that acts on it.
    state.openWizardNow = safeStart == 2;
    return state.managed ? StartOutcome::DiskStatus : StartOutcome::MainDialog;
}

// Logging is optional: each failure is shown to the user and the tool goes on without a log.
void openDiagnosticLog(SdeHost& host, common::DiagLogFile& log)
{
    if (!host.diagnosticsEnabled())
        return;
    const std::filesystem::path folder = host.documentsFolder();
    if (folder.empty()) {
        // The code is shown as eight hexadecimal digits: ERROR_PATH_NOT_FOUND is 3 and appears as
        // 0x00000003.
        ui::PromptService::messageBox(nullptr,
                                      QStringLiteral("Diagnostic logging was enabled, but the log file location could "
                                                     "not be obtained.\n\nError : 0x%1")
                                          .arg(QString::number(win::ERROR_PATH_NOT_FOUND, 16).rightJustified(8, u'0')),
                                      productName(), ui::MB_OK);
        return;
    }
    const std::filesystem::path file = folder / "zxpsde_diag.log";
    if (!log.Open(file.u16string().c_str()))
        ui::PromptService::messageBox(
            nullptr,
            QStringLiteral("Diagnostic logging was enabled, but the log file could not be created.\n\nPath : %1")
                .arg(QString::fromStdString(file.string())),
            productName(), ui::MB_OK);
}

int runTool(SdeHost& host)
{
    // Declared here so that the log outlives the start checks and every dialog run below.
    common::DiagLogFile log(common::DiagLogOptions{.build = common::DiagLogBuild::Standalone});
    openDiagnosticLog(host, log);
    StartState state;
    switch (startUp(host, state)) {
    case StartOutcome::Refused:
        return 1;
    case StartOutcome::DiskStatus: {
        DiskSummary disks;
        // Does more than check for errors: it fills the disk model from which runDiskManagement
        // takes its list. The main dialog makes this call itself.
        if (const std::uint32_t result = host.refreshDisks(disks); result != 0) {
            reportFailure(nullptr, sdeText(157), result);
            return 1;
        }
        host.runDiskManagement(nullptr, false);
        return 0;
    }
    case StartOutcome::MainDialog: {
        CFDEMainDlg main(host, state);
        main.DoModal();
        return 0;
    }
    }
    return 1;
}

// The success of the scheme query is the sign of encryption; the scheme itself is not looked at. A
// query that fails for another reason therefore also counts as not encrypted.
bool isAnyDiskEncrypted(SdeHost& host, const DiskSummary& disks)
{
    for (const std::uint32_t disk : disks.candidates) {
        std::uint32_t scheme = 0;
        if (host.driveScheme(disk, scheme) == 0)
            return true;
    }
    return false;
}

// A disk whose state cannot be read counts as not converting, and the search moves on to the next
// one.
bool isAnyDiskConverting(SdeHost& host, const DiskSummary& disks)
{
    for (const std::uint32_t disk : disks.candidates) {
        std::uint8_t state = 0;
        if (host.conversionState(disk, state) == 0 && isConverting(state))
            return true;
    }
    return false;
}

// Shared by the disk summary and the snapshots, so a change here alters both what is counted and
// what the dialogs list. Bus types outside the list are refused.
bool isCandidateDisk(std::uint32_t busType, bool removable, bool geometryRead)
{
    if (!geometryRead || removable)
        return false;
    switch (busType) {
    case 1:  // SCSI
    case 2:  // ATAPI
    case 3:  // ATA
    case 8:  // RAID
    case 10: // SAS
    case 11: // SATA
    case 12: // SD
    case 17: // NVMe
        return true;
    default:
        return false;
    }
}

bool isConverting(std::uint8_t state)
{
    return state == 1 || state == 2 || state == 5 || state == 6 || state == 7;
}

// ---- CFDEMainDlg ----

CFDEMainDlg::CFDEMainDlg(SdeHost& host, StartState& state, QWidget* owner)
    : ui::Dialog(kMainTemplate, owner), m_host(host), m_state(state)
{
    // Registered in the constructor so that the handler exists before OnInitDialog sends the first
    // message.
    onMessage(kWmApp + 1, [this](ui::WPARAM, ui::LPARAM) {
        OnDeferredInit();
        return 0;
    });
}

bool CFDEMainDlg::OnInitDialog()
{
    setCoverBitmap(kPicture, ui::res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop | Qt::AlignLeft);
    enableItem(kManageDisks, false);
    enableItem(kManageUsers, false);
    sendMessage(kWmApp + 1);
    return true;
}

// Runs at the start and again after an action. It expects both buttons to be disabled already: the
// early returns leave them so, and the user can then only close the dialog.
void CFDEMainDlg::OnDeferredInit()
{
    m_disks = DiskSummary{};
    if (const std::uint32_t result = m_host.refreshDisks(m_disks); result != 0) {
        reportFailure(this, sdeText(157), result);
        return;
    }
    // Tests all disks, not the candidates: a machine with only unsuitable disks gets past this
    // point with Manage Disks enabled.
    if (m_disks.total == 0) {
        say(this, 158, ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    enableItem(kManageDisks, true);
    // Kept for OnManageDisks, which opens disk management when it is set and the wizard when it is
    // not.
    m_fdeActive = isAnyDiskEncrypted(m_host, m_disks);
    if (m_fdeActive) {
        enableItem(kManageUsers, !m_state.managed);
        showItem(kEncryptFirstText, false);
        showItem(kUsersText, true);
        setItemText(kInformation, sdeText(247));
    } else {
        showItem(kEncryptFirstText, true);
        showItem(kUsersText, false);
        if (m_state.openWizardNow) {
            // Cleared before the call because OnManageDisks ends by asking for another scan, which
            // leads back here. Left set, it would reopen the wizard after each cancel for as long
            // as no disk is encrypted.
            m_state.openWizardNow = false;
            OnManageDisks();
            return;
        }
    }
    // The frame follows its text, so no empty Information box is shown.
    const bool informed = !itemText(kInformation).isEmpty();
    showItem(kInformation, informed);
    showItem(kInformationBox, informed);
}

// With an encrypted disk this opens disk management; otherwise the boot disk check must pass
// before the wizard opens. All of it rests on the last scan.
void CFDEMainDlg::OnManageDisks()
{
    if (m_fdeActive) {
        // Once decryption has started the whole dialog closes, so this is the one path without a
        // rescan.
        if (m_host.runDiskManagement(this, isAnyDiskConverting(m_host, m_disks)) == kDecryptionStarted) {
            EndDialog(ui::IDOK);
            return;
        }
    } else if (const std::uint32_t check = m_host.checkBootDisk(); check != 0) {
        // A boot disk the model cannot find is told as such, not as a system installed elsewhere.
        const int text = check == codes::diskmodel::LetterNotFound || check == codes::diskmodel::BootDiskNotFound ? 263
                         : check == codes::diskmodel::LetterNotFoundDynamic                                       ? 264
                                                                                                                  : 237;
        say(this, text, ui::MB_OK | ui::MB_ICONERROR);
    } else {
        // The second argument asks for the full wizard. A Safe Start value of 0 leaves Safe Start
        // required and gives the activation form; a value of 2 gives the full wizard.
        const int ended = m_host.runWizard(this, !m_state.safeStartRequired);
        if (m_state.safeStartRequired && ended == kWizardFinished) {
            // A restart that logind or polkit refused leaves Safe Start waiting for a boot: the user
            // is told to restart by hand.
            if (m_state.canRestart) {
                // The box offers only OK and its answer is not read, so the restart is attempted
                // however it is closed.
                say(this, 272, ui::MB_OK | ui::MB_ICONWARNING);
                if (m_host.restart() != 0)
                    say(this, 273, ui::MB_OK | ui::MB_ICONINFORMATION);
            } else {
                say(this, 273, ui::MB_OK | ui::MB_ICONINFORMATION);
            }
        }
    }
    // The action may have changed the disks, so the buttons stay off until the new scan has judged
    // them. A refused boot disk check and a cancelled wizard pass through here too.
    enableItem(kManageDisks, false);
    enableItem(kManageUsers, false);
    sendMessage(kWmApp + 1);
}

void CFDEMainDlg::OnManageUsers()
{
    m_host.runUserManagement(this);
    enableItem(kManageDisks, false);
    enableItem(kManageUsers, false);
    sendMessage(kWmApp + 1);
}

void CFDEMainDlg::OnCommand(int id, Notification code)
{
    if (code == Notification::Clicked && id == kManageDisks) {
        OnManageDisks();
        return;
    }
    if (code == Notification::Clicked && id == kManageUsers) {
        OnManageUsers();
        return;
    }
    // Everything else, such as the Close button, is left to the base dialog.
    Dialog::OnCommand(id, code);
}

} // namespace zxp::sde
