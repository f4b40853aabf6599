// The hidden window's inactivity and screen-saver logout and the password-age check.
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/PasswordAge.h"
#include "desktop/tray/TrayMessages.h"

namespace zxp::tray {

// Chooses between two detectors, idle time or screen saver, and starts the timer of the chosen
// one. While logged out or auto-logged in, it reads no settings and leaves the earlier choice in
// place.
void HiddenDialog::ApplyInactivitySettings()
{
    // Auto-login sessions are meant to stay logged in: no detection for them.
    if (loggedIn() && !m_autoLoggedIn) {
        if (m_calls.querySetting(u"InactivityDetect", 1) != 0) {
            m_detectionOn = true;
            m_pollMs =
                static_cast<int>(std::min<std::uint32_t>(m_calls.querySetting(u"InactivityPoll", 5), 86'400) * 1000);
            const bool managed = m_calls.isEnterpriseClient();
            // Unset, the method is idle time on a managed client and screen saver elsewhere. An
            // explicit 0 on a managed client starts neither timer.
            const std::uint32_t method = m_calls.querySetting(u"DetectionMethod", managed ? 1 : 0);
            if (method != 0) {
                m_saverMethod = false;
                // The cap keeps the milliseconds within 32 bits: 71,582 minutes give
                // 4,294,920,000, while one minute more would wrap.
                m_inactivityMs = std::min<std::uint32_t>(m_calls.querySetting(u"InactivityTime", 30), 71'582) * 60000;
                m_showInactivityNotice = m_calls.queryUserSetting(u"InactivityWarning", 1) != 0;
                // The machine setting can only switch the notice off, not back on over the user's
                // choice.
                if (m_showInactivityNotice)
                    m_showInactivityNotice = m_calls.queryMachineSetting(u"InactivityWarning", 1) != 0;
                SetTimer(timer::Inactivity, m_pollMs);
            } else if (!managed) {
                m_saverMethod = true;
                m_loggedOutBySaver = false;
                SetTimer(timer::ScreenSaver, m_pollMs);
            }
        } else {
            m_detectionOn = false;
        }
    }
    if (!m_detectionOn)
        KillTimer(m_saverMethod ? timer::ScreenSaver : timer::Inactivity);
}

void HiddenDialog::PollInactivity()
{
    // Stopped first, so each poll runs once and must rearm itself to go on.
    KillTimer(timer::Inactivity);
    if (!m_detectionOn || m_saverMethod || !loggedIn())
        return;
    if (m_calls.canLogout() != 0 || m_calls.isSessionInactive(m_inactivityMs) != codes::frontend::Idle) {
        SetTimer(timer::Inactivity, m_pollMs);
        return;
    }
    (void)m_calls.logout(m_serial);
    // If the login still stands after the logout call, this can start the timer again; once logged
    // out, polling ends.
    ApplyInactivitySettings();
    if (m_showInactivityNotice)
        m_calls.showInactivityWarning(handle());
}

void HiddenDialog::PollScreenSaver()
{
    KillTimer(timer::ScreenSaver);
    if (!m_detectionOn || !m_saverMethod)
        return;
    if (m_calls.isScreenSaverActive()) {
        // The flag is set only when this logout succeeds, so a logout made any other way brings up
        // no login when the saver ends.
        if (loggedIn() && m_calls.canLogout() == 0 && m_calls.logout(m_serial) == 0)
            m_loggedOutBySaver = true;
    } else if (!loggedIn() && m_loggedOutBySaver) {
        m_loggedOutBySaver = false;
        if (m_calls.queryUserSetting(u"ShowLogin", 1) != 0)
            RunLogin(0);
    }
    // Rearmed even while logged out, since the end of the saver has to be noticed to offer the
    // login.
    SetTimer(timer::ScreenSaver, m_pollMs);
}

void HiddenDialog::OnScreenSaverStarting()
{
    if (m_saverMethod)
        PollScreenSaver();
}

// Also stores the limit and stamp it read; a failed read zeroes both, which keeps
// PasswordAgeFollowUp from arming its timer.
bool HiddenDialog::IsPasswordChangeDue()
{
    std::uint32_t limit = 0;
    std::uint64_t stamp = 0;
    if (m_calls.passwordExpiration(m_serial, &limit, &stamp) != 0) {
        m_passwordAgeLimit = 0;
        m_passwordStamp = 0;
        return false;
    }
    m_passwordAgeLimit = limit;
    m_passwordStamp = stamp;
    return passwordChangeDue(limit, stamp, m_options.now());
}

void HiddenDialog::PasswordAgeFollowUp()
{
    if (IsPasswordChangeDue() && m_calls.canChangePassword(m_serial) == 0) {
        StartBusyAnimation();
        const std::uint32_t result = m_calls.changePassword(handle(), m_serial);
        StopBusyAnimation();
        if (result != 0) {
            // A refused or cancelled change of a password past its age ends the login.
            m_passwordAgeLimit = 0;
            LogoutToken();
        }
    }
    if (m_passwordAgeLimit != 0)
        SetTimer(timer::Password, timer::PasswordMs);
}

} // namespace zxp::tray
