#pragma once
// The dialogs through which the person at a managed workstation follows the server's full-disk and
// time-out measures: the changed pre-boot settings (161), the restart that starts full-disk
// encryption (162), the warning before the workstation is cut off for not reaching its server
// (142) and the notice that it was (143).
#include "platform/SecureBuffer.h"
#include "platform/time/Time.h"
#include "ui/Dialog.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace zxp::enterprise::dialogs {

// The server's time-out texts as the client reads them at start-up (HKLM
// Software\Zentrox\Client\CentralCtrl DeploymentCustomCommsTimeoutMsg and ...WarningMsg, at most
// 511 characters, with \n, \r, \t and \" made the characters), else strings 8 and 7.
QString CommsTimeoutText();
QString CommsTimeoutWarningText();
// The escapes the server's texts may carry, replaced.
QString ReplaceTextEscapes(const QString& text);

// 161: the user confirms the pre-boot password after the administrator changed the user's settings.
// OK stays off while the password is empty; the password leaves only as the SHA-1 of its UTF-8.
class CFDESettingsUpdate : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1043,
        UserName = 1070,
        Password = 1074,
    };
    static constexpr std::uint32_t kTemplateId = 161;

    explicit CFDESettingsUpdate(QWidget* owner = nullptr);

    QString userName;            // input
    SecureBuffer passwordDigest; // output after IDOK: 20 bytes

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;
};

// 162: the restart that begins full-disk encryption, offered after five seconds. 6 = Restart,
// 7 = Postpone (or OK when no restart is possible), IDCANCEL = Escape.
class CSafeStartWarning : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1075,
        Advice = 1076,
        RestartYourself = 1077,
        Wait = 1079,
        Restart = 1003,
        Postpone = 1078,
    };
    static constexpr std::uint32_t kTemplateId = 162;
    static constexpr int kCountdownTimer = 14577;
    static constexpr int kRestartResult = 6;
    static constexpr int kPostponeResult = 7;

    explicit CSafeStartWarning(QWidget* owner = nullptr);

    bool restartPossible = false; // input
    int secondsLeft = 0;

    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCommand(int id, ui::Notification code) override;
};

// 142: the deadline after which the workstation is cut off, and when to warn again.
class CMDKWarnDlg : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1043,
        Text = 1006,
        ExpiryLabel = 1031,
        Expiry = 1008,
        WarnLabel = 1012,
        Choice = 1005,
    };
    static constexpr std::uint32_t kTemplateId = 142;
    static constexpr std::uint64_t kFileTimePerMinute = 600'000'000ull;

    explicit CMDKWarnDlg(QWidget* owner = nullptr);

    win::SYSTEMTIME expiry{}; // local time, input
    QString warningText;      // empty: CommsTimeoutWarningText()

    // Seams: the clock (FILETIME, UTC), the deadline as the registry holds it now, the service.
    std::function<std::uint64_t()> now;
    std::function<std::uint64_t()> readDeadline;
    std::function<std::uint32_t(std::uint64_t deadline, std::uint64_t nextWarning)> setTimeStamp;

    // What OK handed to the service (0 before).
    std::uint64_t nextWarning() const { return m_nextWarning; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;

private:
    std::uint64_t m_nextWarning = 0;
};

// 143: the deadline passed.
class CMDKDoneDlg : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1043,
        Text = 1013,
    };
    static constexpr std::uint32_t kTemplateId = 143;

    explicit CMDKDoneDlg(QWidget* owner = nullptr);
    QString text; // empty: CommsTimeoutText()

    bool OnInitDialog() override;
};

} // namespace zxp::enterprise::dialogs
