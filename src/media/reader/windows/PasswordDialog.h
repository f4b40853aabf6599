#pragma once
// The drive's password. A wrong one shakes the window and the status line says how many attempts
// the drive still allows; when none are left only Cancel remains, and a drive without a limit
// closes the window two seconds after the third wrong password. The password is taken out of the
// edit into a wiped buffer and wiped again once the store has checked it.
#include <functional>
#include <string_view>

#include "media/reader/app/PasswordStatus.h"
#include "media/reader/windows/ThemedDialog.h"

namespace zxp::roam {

class StaticFader;

struct PasswordChecks
{
    // The drive's wrong-password counters (known = false when they cannot be read).
    std::function<AttemptCounters()> counters;
    // True when the password opened the store; readOnly when the store could not write its counters.
    std::function<bool(std::string_view password, bool& readOnly)> unlock;
    // The About box, over this window.
    std::function<void(QWidget* owner)> about;
};

inline constexpr int kShakeTimer = 1;
inline constexpr int kCloseTimer = 2;

class PasswordDialog : public ThemedDialog
{
public:
    explicit PasswordDialog(PasswordChecks checks, QWidget* owner = nullptr);

    bool OnInitDialog() override;
    void OnPostInit() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnTimer(int id) override;

    StaticFader* Status() const { return m_status; }
    bool StatusShown() const { return m_statusShown; }

private:
    void SetEntryState(bool showEntry, bool enableOk, bool enableCancel);
    void UpdatePasswordStatus(bool first, bool readOnly);

    PasswordChecks m_checks;
    StaticFader* m_status = nullptr;
    int m_attemptsWithoutLimit = kAttemptsWithoutLimit;
    int m_shakeOffset = -10;
    int m_shakeSteps = 0;
    bool m_statusShown = false;
    bool m_entryAllowed = true;
    QRect m_statusRect;
    QRect m_raisedStatusRect;
};

} // namespace zxp::roam
