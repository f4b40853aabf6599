#pragma once
// The first key-file dialog: a blank key-file gets its password here. The new password is typed
// twice and scored against the password policy with the front end's quality bar (the machine's
// policy, else a minimum length); the status line says what the typing lacks, and OK refuses a
// password the policy refuses before it sets the key-file up (Zxp_SetUpTokenWithPasswordW).
// Setting up is not a login.
#include "ui/Dialog.h"

#include <cstdint>
#include <string>

typedef struct ZxpQualityObject* ZxpQualityHandle;

namespace zxp::shell {

class FirstKeyFileDialog : public ui::Dialog
{
public:
    enum Id
    {
        Intro = 1100,
        NewPassword = 1101,
        Confirm = 1102,
        PolicyCaption = 1103,
        QualityBar = 1104,
        Status = 1105,
        ShowTyping = 1106,
    };

    explicit FirstKeyFileDialog(std::uint32_t serial, QWidget* owner = nullptr);
    ~FirstKeyFileDialog() override;

    // The policy the password is scored against (0: none), and the bar's value now.
    std::uint32_t targetScore() const { return m_target; }
    int quality() const { return m_quality; }
    // What the status line would say about the typed texts now (empty: nothing to say).
    QString problem() const;

protected:
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;

private:
    void rescore();
    bool policyMet() const;
    // The front end's policy hint for the typed password (empty without the library).
    std::u16string policyHint() const;

    std::uint32_t m_serial;
    std::uint32_t m_flags = 0;
    std::uint32_t m_strength = 0;
    std::uint32_t m_target = 0;
    std::uint32_t m_met = 0;
    int m_quality = 0;
    bool m_showTyping = false;
    ZxpQualityHandle m_bar = nullptr;
};

} // namespace zxp::shell
