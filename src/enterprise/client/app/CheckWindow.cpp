/*
 * Stands between the server checks, which run on a thread of their own, and the deployment window,
 * whose widgets belong to the window's thread. What a check wants shown is wrapped in a lambda and
 * given to onWindowThread, which runs it with the attached dialog while the check waits; that is
 * why the lambdas can capture locals by reference and leave answers in them. An answer is preset
 * to the value that means nobody was asked, and keeps it when no dialog is attached. In the other
 * direction the window's requests go to the checks, and stopping them has to keep events running,
 * or a check waiting for its dialog could never end.
 */
#include "enterprise/client/app/CheckWindow.h"

#include "common/taskdialog/TaskDialogClient.h"
#include "enterprise/client/core/PassphrasePolicy.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/ManagedDialogs.h"
#include "enterprise/dialogs/PasswordDialog.h"
#include "enterprise/dialogs/ProxyLogin.h"
#include "file-api/GuiThread.h"
#include "frontend-api/keydialogs/PreBootPasswordDialog.h"
#include "platform/time/Time.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QApplication>

#include <cstring>
#include <vector>

namespace zxp::enterprise::app {

namespace {

using namespace taskdialog;

// The client's icon that heads the key-file update question.
constexpr std::uint32_t kKeyFileUpdateIcon = 201;

// Pairs the button id that comes back as the answer with the string shown on the link; the string
// is looked up when the dialog is built.
struct CommandLink
{
    int id;
    std::uint32_t stringId;
};

// A task dialog of command links, built for one question and gone when it is answered: the
// button pressed, 0 when closed without one, -1 when it could not be shown.
int commandLinkDialog(const std::u16string& title, std::u16string instruction, std::u16string expanded,
                      std::uint32_t flags, std::initializer_list<CommandLink> links, int defaultButton,
                      const QIcon* mainIcon = nullptr)
{
    CXTaskDialogMFCClient dialog;
    std::vector<std::u16string> texts;
    std::vector<TASKDIALOG_BUTTON> buttons;
    // The texts are complete before the first pointer is taken from them. A TASKDIALOG_BUTTON
    // keeps the bare c_str(), and a vector that grew in between would move its strings and leave
    // those pointers dangling.
    texts.reserve(links.size());
    for (const CommandLink& link : links)
        texts.push_back(dialogs::esResources().string(link.stringId));
    for (std::size_t i = 0; i < texts.size(); ++i)
        buttons.push_back({std::data(links)[i].id, texts[i].c_str()});
    // The texts move into the dialog first, and the configuration then points at the dialog's
    // members. Pointers into the parameters would be stale after the move.
    dialog.m_texts[0] = title;
    dialog.m_texts[1] = std::move(instruction);
    dialog.m_texts[2] = std::move(expanded);
    dialog.m_config.hInstance = &dialogs::esResources();
    dialog.m_config.dwFlags = flags;
    dialog.m_config.pszWindowTitle = dialog.m_texts[0].c_str();
    // The client's own icons live in the asset bundle, not among a module's images: one of them is
    // handed over as the icon itself.
    if (mainIcon != nullptr) {
        // The flag tells the task dialog to read hMainIcon and not pszMainIcon, so flag and member
        // are set together. The caller's icon has to live until DoModal returns.
        dialog.m_config.dwFlags |= TDF_USE_HICON_MAIN;
        dialog.m_config.hMainIcon = mainIcon;
    } else {
        dialog.m_config.pszMainIcon = MAKEINTRESOURCEW(TD_INFORMATION_ICON);
    }
    dialog.m_config.pszMainInstruction = dialog.m_texts[1].c_str();
    // An empty text leaves the pointer unset, so the dialog has no expandable part at all.
    if (!dialog.m_texts[2].empty())
        dialog.m_config.pszExpandedInformation = dialog.m_texts[2].c_str();
    dialog.m_config.cButtons = static_cast<UINT>(buttons.size());
    dialog.m_config.pButtons = buttons.data();
    dialog.m_config.nDefaultButton = defaultButton;
    dialog.m_config.cxWidth = 500;
    if (dialog.DoModal() != S_OK)
        return -1;
    return dialog.m_nButton;
}

} // namespace

// m_checks is the last member, so the dialog pointer and the call counter exist before it receives
// this object, and it is destroyed before them.
CheckWindow::CheckWindow(ClientState& app, CheckCalls calls) : m_app(app), m_checks(app, *this, std::move(calls)) {}

// A check still running would call into an object half gone, so it is ended first, with events
// served so that a call it is waiting for can finish.
CheckWindow::~CheckWindow()
{
    m_checks.StopAndJoin([] { QCoreApplication::processEvents(); });
}

// The pointer is atomic because the check thread reads it as well. After null is attached, later
// calls find no window and are dropped.
void CheckWindow::Attach(CDeployDlg* dialog)
{
    m_dialog = dialog;
}

void CheckWindow::onWindowThread(const std::function<void(CDeployDlg&)>& call)
{
    maf::runOnGuiThread([this, &call] {
        // Read here, on the window's thread, and not before the switch: a dialog detached while
        // the call was queued is then seen as null.
        CDeployDlg* dialog = m_dialog.load();
        if (dialog == nullptr)
            return;
        // Counted for as long as the call runs, which for a modal dialog is until the user
        // answers. CanStopNow reads the count, so the window does not wait for a check that is
        // itself waiting for this very call further down the stack.
        ++m_windowCalls;
        call(*dialog);
        --m_windowCalls;
    });
}

void CheckWindow::HandleCheckTimeout(std::uint32_t flags)
{
    m_checks.HandleCheckTimeout(flags);
}

void CheckWindow::StopAndJoin()
{
    // The window's thread keeps serving the check's dialogs while it waits.
    m_checks.StopAndJoin([] { QCoreApplication::processEvents(); });
}

// Takes another way than the other outputs: the dialog is asked to post the line to itself, so the
// check does not wait for the list to be updated.
void CheckWindow::AddLogItem(std::uint64_t itemId, std::uint32_t kind, const std::u16string& text, std::uint32_t value)
{
    if (CDeployDlg* dialog = m_dialog.load())
        dialog->AddLogItem(itemId, kind, text, value, true);
}

void CheckWindow::SetStatusText(std::uint32_t stringId)
{
    onWindowThread([stringId](CDeployDlg& d) { d.setItemText(DeployId::Status, dialogs::esString(stringId)); });
}

void CheckWindow::EnableSync(bool enable)
{
    onWindowThread([enable](CDeployDlg& d) { d.enableItem(DeployId::Sync, enable); });
}

void CheckWindow::SetProgressPos(int seconds)
{
    onWindowThread([seconds](CDeployDlg& d) { d.setProgressPos(DeployId::Progress, seconds); });
}

void CheckWindow::StartCountdown(int periodSeconds)
{
    onWindowThread([periodSeconds](CDeployDlg& d) { d.StartCountdownTimer(periodSeconds); });
}

// Without a window the answer is false, the same as for a popup the user has not hidden.
bool CheckWindow::PopupHiddenBySetting()
{
    bool hidden = false;
    onWindowThread([&hidden](CDeployDlg& d) { hidden = !d.showActivityPopup(); });
    return hidden;
}

// The title and the line are set before the popup appears, so it does not come up with the text of
// the check before.
void CheckWindow::ShowActivityPopup(std::uint32_t stringId)
{
    onWindowThread([this, stringId](CDeployDlg& d) {
        if (dialogs::CZXPAlert* popup = d.activityPopup()) {
            popup->setItemText(dialogs::CZXPAlert::Title, ui::qs(m_app.title));
            popup->setItemText(dialogs::CZXPAlert::Status, dialogs::esString(stringId));
        }
        d.ShowActivityPopup();
    });
}

void CheckWindow::SetPopupLine(std::uint32_t stringId)
{
    onWindowThread([stringId](CDeployDlg& d) {
        if (dialogs::CZXPAlert* popup = d.activityPopup())
            popup->setItemText(dialogs::CZXPAlert::Status, dialogs::esString(stringId));
    });
}

// Turns the popup from running to finished: the bar goes, the result stands in its colour, and the
// popup closes by itself. CDeployDlg::ShowActivityPopup puts the bar and the white text back for
// the next check.
void CheckWindow::FinishPopup(std::uint32_t colour, std::uint32_t stringId)
{
    onWindowThread([colour, stringId](CDeployDlg& d) {
        dialogs::CZXPAlert* popup = d.activityPopup();
        if (popup == nullptr)
            return;
        popup->showItem(dialogs::CZXPAlert::Bar, false);
        // A popup that already has a hide time keeps it; the two seconds are for one that would
        // otherwise stay.
        if (popup->fade().autoHideMs() == 0)
            popup->StartAutoHide(2000);
        // The colour as the system's COLORREF: red in the low byte.
        popup->SetLabelColour(dialogs::CZXPAlert::Status,
                              QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                                     static_cast<int>((colour >> 16) & 0xFF)));
        popup->setItemText(dialogs::CZXPAlert::Status, dialogs::esString(stringId));
    });
}

// The popup is made fully transparent before it is told to hide, so it is gone from view at once.
void CheckWindow::HidePopupNow()
{
    onWindowThread([](CDeployDlg& d) {
        if (dialogs::CZXPAlert* popup = d.activityPopup()) {
            popup->SetAlpha(0);
            popup->HideAlert();
        }
    });
}

void CheckWindow::MessageBox(const std::u16string& text)
{
    onWindowThread([this, &text](CDeployDlg&) {
        // The prompt service shows its text as plain text: the server's markup is never read.
        ui::PromptService::messageBox(nullptr, ui::qs(text), ui::qs(m_app.title), ui::MB_OK);
    });
}

void CheckWindow::ErrorBox(std::uint32_t stringId)
{
    onWindowThread([this, stringId](CDeployDlg&) {
        ui::PromptService::messageBox(nullptr, dialogs::esString(stringId), ui::qs(m_app.title),
                                      ui::MB_OK | ui::MB_ICONERROR);
    });
}

// Answers -1 when there was no window to ask on or the dialog failed, so a caller has to compare
// with the button it wants and not test for non-zero. Cancellation is not among the flags here,
// unlike in KeyFileUpdateTaskDialog.
int CheckWindow::LogoffTaskDialog()
{
    int button = -1;
    onWindowThread([this, &button](CDeployDlg&) {
        button = commandLinkDialog(m_app.title, dialogs::esResources().string(43), dialogs::esResources().string(44),
                                   TDF_USE_COMMAND_LINKS | TDF_EXPANDED_BY_DEFAULT | TDF_POSITION_RELATIVE_TO_WINDOW |
                                       TDF_CAN_BE_MINIMIZED,
                                   {{kButtonRestart, 45}, {kButtonLater, 46}}, kButtonRestart);
    });
    return button;
}

int CheckWindow::KeyFileUpdateTaskDialog()
{
    int button = -1;
    onWindowThread([this, &button](CDeployDlg&) {
        // The message from the settings comes first; the client's own string is the fallback when
        // none is set.
        const std::u16string message = m_app.settings.keyFilePostponeMsg.empty() ? dialogs::esResources().string(10)
                                                                                 : m_app.settings.keyFilePostponeMsg;
        // The icon is a local of the lambda, which outlasts the modal dialog that borrows its
        // address. A null icon is passed as no icon, and the dialog then shows the information
        // icon.
        const QIcon icon = dialogs::esIcon(kKeyFileUpdateIcon);
        button = commandLinkDialog(m_app.title, message, {},
                                   TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_COMMAND_LINKS | TDF_CALLBACK_TIMER |
                                       TDF_POSITION_RELATIVE_TO_WINDOW | TDF_CAN_BE_MINIMIZED,
                                   {{kButtonUpdateKeyFile, 15}, {kButtonPostpone, 16}}, kButtonUpdateKeyFile,
                                   icon.isNull() ? nullptr : &icon);
    });
    return button;
}

// The deadline is a FILETIME in UTC. It is turned into local time and then into calendar fields,
// since the user reads it; if the first step fails, expiry stays as the dialog made it.
void CheckWindow::CommsWarning(std::uint64_t deadline)
{
    onWindowThread([this, deadline](CDeployDlg&) {
        win::FILETIME utc{deadline};
        win::FILETIME local{};
        dialogs::CMDKWarnDlg warning;
        if (win::FileTimeToLocalFileTime(&utc, &local))
            win::FileTimeToSystemTime(&local, &warning.expiry);
        if (!m_app.settings.commsTimeoutWarnMsg.empty())
            warning.warningText = ui::qs(m_app.settings.commsTimeoutWarnMsg);
        warning.DoModal();
    });
}

void CheckWindow::CommsDone()
{
    onWindowThread([this](CDeployDlg&) {
        dialogs::CMDKDoneDlg done;
        if (!m_app.settings.commsTimeoutMsg.empty())
            done.text = ui::qs(m_app.settings.commsTimeoutMsg);
        done.DoModal();
    });
}

// Returns the dialog's result, or -1 without a window. The digest is written on OK alone, so the
// caller's buffer is untouched in the other cases.
int CheckWindow::KeyFilePasswordDialog(std::uint32_t serial, bool offerAutoLogin, const PasswordPolicy& policy,
                                       SecureBuffer& digest)
{
    dialogs::KeyFilePasswordRequest request;
    request.serial = serial;
    request.offerAutoLogin = offerAutoLogin;
    request.policyOptions = m_app.policy.configOptions;
    if (policy.inForce) {
        request.policyFlags = policy.flags;
        request.policyStrength = policy.minimumLength;
    }
    // DialogPolicy rewrites both request fields in place, so this has to come before the dialog
    // runs: the dialog then enforces the completed policy, and its meter works towards the
    // matching total.
    request.targetScore = static_cast<int>(DialogPolicy(request.policyFlags, request.policyStrength));
    int result = -1;
    onWindowThread([&](CDeployDlg&) { result = dialogs::RunKeyFilePasswordRequest(request); });
    if (result == ui::IDOK)
        digest = std::move(request.digest);
    return result;
}

int CheckWindow::PreBootPasswordDialog(const std::u16string& userName, const PasswordPolicy& policy,
                                       SecureBuffer& password)
{
    // Preset to a failure, so that a call dropped for want of a window ends in the return of 0
    // below and not in an empty password.
    std::uint32_t status = 0xC00B0001;
    SecureBuffer out(4 * 127 + 1);
    // The dialog call needs a place for the digest, but this method hands on the password itself.
    // The digest is therefore wiped as soon as the call is over, ahead of the first return.
    std::uint8_t digest[20] = {};
    std::uint32_t klid = 0;
    // Words that are not in force go in as zero, which lets DialogPolicy fall back to the
    // key-file's options or the machine's.
    std::uint32_t flags = policy.inForce ? policy.flags : 0;
    std::uint32_t strength = policy.inForce ? policy.minimumLength : 0;
    (void)DialogPolicy(flags, strength);
    onWindowThread([&](CDeployDlg&) {
        // The policy was completed here; the dialog takes it as given. The dialog puts the name in
        // bold after the lead on its user line and shows both as text.
        feapi::keys::PreBootOptions options{.userName = userName,
                                            .policyGiven = true,
                                            .policyFlags = flags,
                                            .policyStrength = strength,
                                            .warning = dialogs::esResources().string(dialogs::kEnrolPreBootSubheading),
                                            .caption = dialogs::esResources().string(dialogs::kEnrolPreBootHeading),
                                            .userLead = dialogs::esResources().string(dialogs::kEnrolPreBootUserLine)};
        status =
            feapi::keys::runPreBootPassword(nullptr, std::move(options), digest, reinterpret_cast<char*>(out.data()),
                                            static_cast<std::uint32_t>(out.size()), &klid);
    });
    secureWipe(digest, sizeof digest);
    if (status != 0)
        return 0;
    // The length is bounded by the buffer, and the new SecureBuffer gets just the characters,
    // without the terminator or the unused rest.
    const std::size_t length = ::strnlen(reinterpret_cast<const char*>(out.data()), out.size());
    password = SecureBuffer(out.data(), length);
    return ui::IDOK;
}

// The prompt is installed before the checks receive the manager, so their first request can
// already ask for credentials. Null means that the link is going away and is passed on so that the
// checks let go of it. The prompt holds this object, which has to outlive its use.
void CheckWindow::ServerLinkChanged(CZXPEnterpriseProxyManager* epm)
{
    if (epm != nullptr)
        epm->SetProxyCredentialPrompt(
            [this](std::u16string& user, SecureBuffer& password) { return ProxyCredentials(user, password); });
    m_checks.SetProxyManager(epm);
}

bool CheckWindow::ProxyCredentials(std::u16string& user, SecureBuffer& password)
{
    bool given = false;
    onWindowThread([&](CDeployDlg&) {
        dialogs::CProxyLoginDlg dialog;
        dialog.proxy = ui::qs(m_app.proxy.address) + QStringLiteral(":%1").arg(m_app.proxy.port);
        // The name given with the request wins, and the one from the settings fills in when it is
        // empty. On Cancel neither name nor password is changed.
        dialog.userName = ui::qs(user.empty() ? m_app.proxy.user : user);
        if (dialog.DoModal() != ui::IDOK)
            return;
        user = ui::u16(dialog.userName);
        password = std::move(dialog.password);
        given = true;
    });
    return given;
}

std::uint32_t CheckWindow::DialogPolicy(std::uint32_t& flags, std::uint32_t& strength)
{
    // The callback may be unset. Serial 0 stands for no key-file and becomes an empty optional, so
    // it is not looked up as if it were a real serial.
    const std::uint32_t serial = m_checks.Calls().currentSerial ? m_checks.Calls().currentSerial() : 0;
    return GetPassphrasePolicy(&flags, &strength, KeyFilePolicyOf(serial != 0 ? std::optional(serial) : std::nullopt));
}

} // namespace zxp::enterprise::app
