/*
 * Runs the settings program from start to end: claimInstance takes the session's named mutex, and
 * when another copy has it, bringRunningSheetForward posts a registered message to that copy's
 * sheet. Otherwise run initialises the calls, lets chooseSheet turn policy and machine state into
 * a SheetChoice, and shows either a refusal or a CplSheet built from that choice. The sheet
 * receives the posted message through its endpoint, which a socket notifier drains from the Qt
 * event loop. run does not check the claim itself, so claimInstance has to be called first and its
 * result obeyed.
 */
#include "desktop/tray/settings/CplProgram.h"

#include "desktop/tray/settings/CplTexts.h"
#include "platform/named/NamedObjects.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QSocketNotifier>

namespace zxp::cpl {

namespace {

constexpr ui::DialogTemplate kSheetTemplate{.id = 1000, .caption = u"Zentrox+ Settings"};

} // namespace

win::UINT comeForwardMessage()
{
    // Registering the same name gives both copies the same message number, so poster and receiver
    // agree on it. The static keeps it after the first call.
    static const win::UINT message = win::RegisterWindowMessageW(u"ZxpCpl3uni.ComeForward");
    return message;
}

std::optional<SheetChoice> chooseSheet(CplCalls& calls)
{
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    (void)calls.GetLoggedInToken(&serial, &loggedIn);
    SheetChoice choice;
    (void)calls.Policy_GetFlagsAbsolute(serial, &choice.policyFlags);
    // The flags are read for the serial that GetLoggedInToken filled in, so that call has to come
    // first.
    if ((choice.policyFlags & policy::NoSettingsChanges) != 0)
        return std::nullopt;
    choice.managed = calls.IsEnterpriseClient();
    const bool remote = calls.IsTerminalServerSession();
    // In a remote session, or with nobody logged in, the disk state is not even asked for and
    // fdePage stays false.
    if (!remote && loggedIn != FALSE) {
        BOOL inUse = FALSE, recovery = FALSE;
        choice.fdePage = calls.QueryFDEState(&inUse, &recovery) == 0 && inUse != FALSE;
    }
    if (choice.managed && !remote) {
        std::uint32_t hide = 0;
        // Only a value that was read and is not zero hides the group: a missing value shows it, 0
        // shows it, 1 hides it.
        choice.showStatus = !calls.MachineSetting(u"HideFDEStatusMenu", &hide) || hide == 0;
    }
    return choice;
}

// ---- the sheet ----

CplSheet::CplSheet(CplCalls& calls, const SheetChoice& choice, QWidget* owner)
    : PropertySheet(kSheetTemplate, Mode::Tabbed, owner)
{
    if (choice.managed) {
        bool splashLocked = false;
        const GeneralSettings loaded = loadManagedSettings(calls, splashLocked);
        m_managed = std::make_unique<ManagedPage>(calls, choice.policyFlags, loaded, splashLocked);
        AddPage(m_managed.get());
    } else {
        m_settings = std::make_unique<SettingsPage>(calls, choice.policyFlags, loadFullSettings(calls));
        AddPage(m_settings.get());
    }
    if (choice.fdePage) {
        m_fde = std::make_unique<FdePage>(calls, choice.managed, choice.showStatus);
        AddPage(m_fde.get());
    }
}

CplSheet::~CplSheet()
{
    // The endpoint's handler captures this, so it is closed here as well, for a sheet destroyed
    // without OnDestroy.
    m_endpoint.close();
}

bool CplSheet::OnInitDialog()
{
    const bool result = PropertySheet::OnInitDialog();
    const std::u16string caption = text(txt::SheetCaption);
    setCaption(ui::qs(caption));
    // Another start finds the sheet by class and caption and asks it to come forward.
    if (m_endpoint.create(kDialogClass, caption, [this](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) {
            if (message == comeForwardMessage())
                comeForward();
            return win::LRESULT{0};
        }) == win::ERROR_SUCCESS) {
        // Posted messages wait in the endpoint until dispatchPending hands them to the handler
        // above. If the endpoint could not be created, m_notifier stays null and the sheet works
        // on, but another start cannot reach it.
        m_notifier = new QSocketNotifier(m_endpoint.pollFd(), QSocketNotifier::Read, this);
        QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { m_endpoint.dispatchPending(); });
    }
    return result;
}

void CplSheet::OnDestroy()
{
    // The notifier watches the endpoint's descriptor, so it is switched off before the endpoint
    // closes.
    if (m_notifier != nullptr) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_endpoint.close();
    PropertySheet::OnDestroy();
}

void CplSheet::comeForward()
{
    ++m_forwardRequests;
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

// ---- start-up ----

bool bringRunningSheetForward()
{
    // The caption in this program's own language: the same satellite the running copy uses.
    const std::u16string caption = text(txt::SheetCaption);
    const win::HWND sheet = win::FindWindowW(kDialogClass, caption.c_str());
    return sheet != nullptr && win::PostMessageW(sheet, comeForwardMessage(), 0, 0) != FALSE;
}

SettingsProgram::~SettingsProgram()
{
    if (m_mutex != nullptr)
        win::CloseHandle(m_mutex);
}

bool SettingsProgram::claimInstance()
{
    m_mutex = win::CreateMutexW(nullptr, FALSE, kInstanceMutex);
    const win::LSTATUS error = win::GetLastError();
    // An existing mutex still yields a handle, a denied one yields none; both mean that another
    // copy runs. After any other result the start goes ahead.
    if (error != win::ERROR_ALREADY_EXISTS && error != win::ERROR_ACCESS_DENIED)
        return true;
    // Closed at once, so that this ending start does not keep the name alive; set to null so that
    // the destructor does not close it twice.
    if (m_mutex != nullptr) {
        win::CloseHandle(m_mutex);
        m_mutex = nullptr;
    }
    (void)bringRunningSheetForward();
    return false;
}

void SettingsProgram::run()
{
    m_calls.Initialise();
    const std::optional<SheetChoice> choice = chooseSheet(m_calls);
    if (!choice) {
        // The language texts are not in use yet: the program's own text and name.
        ui::PromptService::messageBox(nullptr, ui::qs(builtinText(txt::NoChanges)), ui::qs(kProgramName),
                                      ui::MB_OK | ui::MB_ICONERROR);
    } else {
        // The inner scope destroys the sheet and its pages, which work through m_calls, before
        // Uninitialise.
        CplSheet sheet(m_calls, *choice);
        sheet.DoModal();
    }
    m_calls.Uninitialise();
}

} // namespace zxp::cpl
