// Update checks: one at a time, each on a thread of its own, and what follows a failed contact.
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/helpers/ClientHelpers.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace zxp::enterprise {

namespace {

// Decides when the client contacts its server and carries out that contact on a worker thread. The
// window's timer or another caller asks for a check; an atomic running word admits one, and the
// worker releases it as its last step. On the worker a pending enrolment goes first, then the
// workstation's updates, then the user's. The outcome either renews the contact deadline or tests
// the stored one. The full-disk user list has its own lock, so lookups and a refresh may come from
// different threads.
constexpr std::uint32_t kNetTimeout = 12007;
constexpr std::uint32_t kNetCancelled = 12057;
// Colours are laid out as 0x00BBGGRR, like a Windows COLORREF, so red sits in the low byte.
constexpr std::uint32_t kColourRed = 0x0000FF;
constexpr std::uint32_t kColourGreen = 0x00FF00;
constexpr std::uint32_t kColourWhite = 0xFFFFFF;

} // namespace

ServerChecks::ServerChecks(ClientState& app, CheckUi& ui, CheckCalls calls, CommandTable commands)
    : m_app(app), m_ui(ui), m_calls(std::move(calls)), m_commands(std::move(commands))
{}

ServerChecks::~ServerChecks()
{
    // Destroying a joinable std::thread ends the program, so the join comes before the members go.
    // No pump is passed, so this wait serves no dialogs.
    StopAndJoin();
}

void ServerChecks::StopAndJoin(const std::function<void()>& pump)
{
    m_stopping = true;
    // The check thread may be waiting for the window's thread to show a dialog: that thread keeps
    // serving it until the check is over.
    while (pump && m_threadActive.load()) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard guard(m_threadLock);
    if (m_thread.joinable())
        m_thread.join();
    // Checks are refused only while the wait lasts; afterwards the object can start new ones.
    m_stopping = false;
}

// Hides the pop-up, not the check itself, for the given time from now. CheckForUpdates applies the
// window and resets it once it has run out; 0 seconds ends it at once.
void ServerChecks::SuppressPopup(std::uint32_t seconds)
{
    m_suppressSeconds = seconds;
    m_suppressStart = m_calls.tickMs();
}

void ServerChecks::StartCheckCountdown()
{
    m_period = static_cast<std::int64_t>(m_app.settings.checkPeriodMins) * 60;
    // The first tick checks at once: the last check counts as a whole period ago, whatever the
    // clock's origin (it starts with the machine, so a fresh boot is not yet a period old).
    m_lastCheck = m_calls.seconds() - m_period;
    m_ui.StartCountdown(static_cast<int>(std::min<std::int64_t>(m_period, 0x7FFFFFFF)));
}

void ServerChecks::OnTimer()
{
    const std::int64_t elapsed = m_calls.seconds() - m_lastCheck;
    m_ui.SetProgressPos(static_cast<int>(std::clamp<std::int64_t>(elapsed, 0, 0x7FFFFFFF)));
    // The queued check starts at least a second after the last one began. If the period is over
    // too, the call below finds the word taken and, lacking kCheckLogin, is dropped.
    if (m_queued && elapsed >= 1) {
        // Cleared after the call: a queued check that still finds one running is dropped.
        HandleCheckTimeout(m_queuedFlags, nullptr);
        m_queued = false;
    }
    if (elapsed >= m_period)
        HandleCheckTimeout(kCheckWorkstation | kCheckUser | kCheckPopup | kCheckPopupObeysSetting);
}

// Restart sets both flags, "later" only the block, so HandleCheckTimeout asks again after "later"
// but not after Restart. Any other result, including a failed dialog, leaves the flags as they
// were.
int ServerChecks::PopLogoffTaskDialog()
{
    const int button = m_ui.LogoffTaskDialog();
    if (button < 0)
        LogPrintf(u"Failed to create task dialog in CDeployDlg::PopLogoffTaskDialog : %x\n", 0u);
    if (button == kButtonRestart) {
        m_restartChosen = true;
        m_globalBlock = true;
    } else if (button == kButtonLater) {
        m_globalBlock = true;
    }
    return button;
}

// Returns 0 when a check was started, but also when the request was queued, dropped or refused
// during a stop, so 0 does not prove that one runs. The worker keeps the raw parameter pointer,
// which must stay valid until the check ends.
std::uint32_t ServerChecks::HandleCheckTimeout(std::uint64_t flags, void* parameter)
{
    if (m_stopping)
        return 0;
    if (m_epm == nullptr) {
        LogPrintf(u"Called HandleCheckTimeout with null m_pEPM.  Handled so thread doesnt crash\n");
        return 0;
    }
    std::uint32_t idle = 0;
    if (!m_running.compare_exchange_strong(idle, 1)) {
        // Only a login request is remembered, and a later one overwrites its flags. The parameter
        // is not kept: OnTimer passes null.
        if ((flags & kCheckLogin) != 0) {
            m_queued = true;
            m_queuedFlags = flags;
        }
        return 0;
    }
    // The period restarts even for a blocked check; otherwise the log-off dialog would come back
    // with the next timer tick instead of a period later.
    m_lastCheck = m_calls.seconds();
    m_ui.SetProgressPos(0);
    if (m_globalBlock) {
        // After Restart was chosen the running word stays set: every later request is ignored.
        if (m_restartChosen)
            return kCheckBlocked;
        LogPrintf(u"HandleCheckTimeout not run due to m_bGlobalCheckBlock. Logoff or Reboot.\n");
        if (PopLogoffTaskDialog() == kButtonRestart)
            LogPrintf(u"Reboot : %d\n", m_calls.reboot());
        m_running = 0;
        return kCheckBlocked;
    }
    std::lock_guard guard(m_threadLock);
    if (m_thread.joinable())
        m_thread.join(); // the last check has ended: it cleared the running word
    // Set before the thread exists: set inside it, StopAndJoin could still read false, skip its
    // pump and block in the join while the check waits for a dialog.
    m_threadActive = true;
    m_thread = std::thread([this, flags, parameter] {
        CheckForUpdates(flags, parameter);
        m_threadActive = false;
    });
    return 0;
}

// Runs on the check thread and returns 0 whatever happens; failures travel through m_commsError,
// the log and the dialogs. An early return would leave the running word set and the sync control
// disabled.
std::uint32_t ServerChecks::CheckForUpdates(std::uint64_t flags, void* parameter)
{
    m_ui.EnableSync(false);
    if (m_ui.PopupHiddenBySetting() && (flags & kCheckPopupObeysSetting) != 0)
        flags &= ~kCheckPopup;
    if (m_suppressSeconds != 0) {
        // Whole seconds are compared: with 30 seconds set at tick 10000, tick 39999 gives 29 and
        // hides the pop-up, tick 40000 gives 30 and ends the suppression.
        if ((m_calls.tickMs() - m_suppressStart) / 1000 < m_suppressSeconds)
            flags &= ~kCheckPopup;
        else
            m_suppressSeconds = 0;
    }
    const bool silent = (flags & kCheckSilent) != 0;
    if (!silent) {
        m_ui.SetStatusText(31);
        m_ui.AddLogItem(0, 0, u"Checking for updates...", 0);
    }
    LogPrintf(u"BEGIN: Checking for updates... [%x]\n", static_cast<unsigned>(flags));
    m_updatesProcessed = 0;
    m_commsError = false;
    if (!silent && (flags & kCheckPopup) != 0)
        m_ui.ShowActivityPopup(31);

    if (m_pendingEnrolment) {
        // The workstation joins its server before it asks for work.
        PendingEnrolment pending = std::move(*m_pendingEnrolment);
        // Moving the value out leaves the optional engaged, so it has to be reset, or an enrolment
        // that succeeded would run again with the next check.
        m_pendingEnrolment.reset();
        const std::uint32_t enrolled = StartEnrolment(pending.code, pending.userId, pending.index);
        LogPrintf(u"Enrolment : %08X\n", enrolled);
        if (enrolled != 0) {
            m_pendingEnrolment = std::move(pending); // tried again with the next check
        } else {
            secureWipe(pending.code.data(), pending.code.size());
            if (pending.onEnrolled)
                pending.onEnrolled();
        }
    }
    const std::string company = platform::toUtf8Lossy(m_app.settings.companyUid);
    std::uint32_t last = 0;
    bool skipped = false;
    bool userAsked = false;
    // Filled after the pop-up flag was settled, so the callback sees the reduced flags. One member
    // is enough because checks never overlap.
    m_context = Context{flags, parameter, this};
    if ((flags & kCheckWorkstation) != 0) {
        if (!silent)
            m_ui.SetPopupLine(32);
        last = m_epm->GetWorkstationUpdates(company, &m_app.identity.id, &EPMCallback, &m_context);
        if (last == kEsWorkstationCheckSkipped) {
            // Another session's check had the turn: the server was not asked, so this is neither
            // a failed contact (which any account could otherwise bring about) nor a made one.
            LogPrintf(u"Workstation check skipped : %x\n", last);
            skipped = true;
            last = 0;
        } else if (last != 0) {
            m_commsError = true;
        }
        // Runs whether or not the server was reached; its failure is only logged and does not
        // count as a communications failure.
        if (const std::uint32_t synced = m_calls.serviceCloudSync(); synced != 0)
            LogPrintf(u"Calling Service to sync failed : %08X\n", synced);
    }
    if ((flags & kCheckUser) != 0 && m_calls.loggedInSerial() != 0) {
        if (!silent)
            m_ui.SetPopupLine(33);
        const std::uint32_t result =
            m_epm->GetUpdatesForUser(company, m_userId, &m_app.identity.id, &EPMCallback, &m_context);
        // Only a failure replaces the status, so a workstation error survives a successful user
        // request. If both fail, the user's error is the one reported.
        if (result != 0) {
            m_commsError = true;
            last = result;
        }
        userAsked = true;
    }
    if (m_commsError) {
        LogPrintf(u"Communications failure : %x\n", last);
        CheckCommsTimeout();
    } else if (!skipped || userAsked) {
        std::uint64_t deadline = 0;
        std::uint64_t warning = 0;
        if (m_app.settings.commsExpiry) {
            // With 30 days and a 7-day warning, the deadline is day 30 and the warning starts on
            // day 23. With expiry off both stay 0, and CheckCommsTimeout takes a zero deadline as
            // none.
            deadline = m_calls.fileTimeNow() + m_app.settings.commsExpiryDays * kFileTimeDay;
            if (m_app.settings.commsExpiryWarnDays != 0)
                warning = deadline - m_app.settings.commsExpiryWarnDays * kFileTimeDay;
        }
        m_calls.setAdminTimeStamp(deadline, warning);
    }
    // The same flags decided whether the pop-up was shown. Failure outranks progress: three
    // processed updates followed by a failed request still end in red.
    if (!silent && (flags & kCheckPopup) != 0)
        m_ui.FinishPopup(m_commsError              ? kColourRed
                         : m_updatesProcessed != 0 ? kColourGreen
                                                   : kColourWhite,
                         m_commsError              ? 34
                         : m_updatesProcessed != 0 ? 35
                                                   : 36);
    if (m_commsError && last != 0)
        ShowServerError(last);
    if (!silent) {
        m_ui.AddLogItem(0, 0, u"done", 0);
        m_ui.SetStatusText(37);
    }
    LogPrintf(u"END: Done checking for updates. UpdatesProcessed: %d, CommsError: %d\n", m_updatesProcessed.load(),
              m_commsError ? 1 : 0);
    m_ui.EnableSync(true);
    // Released last, since a new check may start at once and reuse the members set above. Its join
    // then waits only for this thread to clear m_threadActive.
    m_running.exchange(0);
    return 0;
}

void ServerChecks::ShowServerError(std::uint32_t status)
{
    // Only a disabled company account is the user's to know; timeouts and the rest stay in the log.
    if (status == 0 || status == kNetTimeout || status == kNetCancelled || status != kCompanyDisabled)
        return;
    LogPrintf(u"%s : [%08X]\n", u"The specified company account has been disabled.", status);
    m_ui.ErrorBox(42);
}

// Runs after each failed contact, so a passed deadline repeats its action and final dialog every
// time. Action 1 empties the key-file, 3 also disables full-disk accounts with mode 1, 4 disables
// them with mode 0, and other values only show the dialog. Results are logged and not returned.
std::uint32_t ServerChecks::CheckCommsTimeout()
{
    const std::uint64_t now = m_calls.fileTimeNow();
    const std::uint64_t deadline = ReadCentralCtrlQword(u"CommsTimeout");
    const std::uint64_t warning = ReadCentralCtrlQword(u"CommsTimeoutWarn");
    if (deadline == 0)
        return 0;
    // The deadline itself already counts as passed, while the warning below needs a time strictly
    // after its start.
    if (static_cast<std::int64_t>(now) >= static_cast<std::int64_t>(deadline)) {
        const std::uint32_t action = m_app.settings.commsExpiryAction;
        LogPrintf(u"Server contact time-out passed: action %u\n", action);
        if (action == 1 || action == 3)
            LogPrintf(u"Emptying the key-file : %08X\n", m_calls.clearKeyFile());
        if (action == 3)
            LogPrintf(u"Disabling full-disk user accounts : %08X\n", m_calls.disableFullDisk(1));
        if (action == 4)
            LogPrintf(u"Disabling full-disk accounts : %08X\n", m_calls.disableFullDisk(0));
        m_ui.CommsDone();
    } else if (warning != 0 && static_cast<std::int64_t>(warning) < static_cast<std::int64_t>(now)) {
        m_ui.CommsWarning(deadline);
    }
    return 0;
}

// The list is fetched before the lock is taken, so a slow call does not hold up lookups. It
// replaces the old one even on failure, so callers must check the status.
std::uint32_t ServerChecks::RefreshFDEUserList()
{
    FdeUserListBuffer fresh;
    const std::uint32_t status = m_calls.userList(fresh);
    std::lock_guard guard(m_listLock);
    m_userList = std::move(fresh);
    return status;
}

// Ignores case and returns a copy of the first match, which stays valid when a refresh replaces
// the list.
std::optional<FdeListedUser> ServerChecks::FindFDEUserByName(std::string_view name) const
{
    std::lock_guard guard(m_listLock);
    for (const FdeListedUser& user : FdeUserListEntries(m_userList.bytes, m_userList.limit)) {
        if (user.slotWord == 0)
            continue;
        // Only the stored name is cut to 20 characters: a 24-character entry is found by its first
        // 20, and a longer search name never matches.
        const std::string_view own = std::string_view(user.name).substr(0, 20);
        if (own.size() == name.size() && std::equal(own.begin(), own.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return user;
    }
    return std::nullopt;
}

// Hashes the first 20 characters as stored, so unlike the search by name, case matters. The scan
// goes on after a match in order to count duplicates.
std::optional<FdeListedUser> ServerChecks::FindFDEUserByNameCrc(std::uint32_t crc) const
{
    std::lock_guard guard(m_listLock);
    std::optional<FdeListedUser> found;
    int matches = 0;
    for (const FdeListedUser& user : FdeUserListEntries(m_userList.bytes, m_userList.limit)) {
        if (user.slotWord == 0)
            continue;
        const std::string_view own = std::string_view(user.name).substr(0, 20);
        if (ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>(own.data()), own.size())) == crc) {
            ++matches;
            found = user;
        }
    }
    // Two users with one checksum cannot be told apart, so none is returned rather than perhaps
    // the wrong one. To the caller this looks the same as no match.
    if (matches > 1) {
        LogPrintf(u"Collision in user name CRC32 : %d\n", matches);
        return std::nullopt;
    }
    return found;
}

} // namespace zxp::enterprise
