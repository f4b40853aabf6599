#pragma once
// CGenericPasswordDlg (dialog 135): the key-file password the enrolment of a new workstation asks
// for. Two secure edits, the password-quality bar with the policy's hint as its tooltip, an
// optional auto-login box, and the password's SHA-1 digest as the result: the password itself
// never leaves the dialog, and both edits are wiped when it ends.
//
// RunKeyFilePasswordRequest is the enrolment's way to it from a worker thread: the dialog runs on
// the GUI thread (windows live there) while the worker waits for the result.
#include "enterprise/dialogs/SecureEdit.h"
#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

#include <cstdint>
#include <functional>

struct ZxpQualityObject;

namespace zxp::enterprise::dialogs {

// Machine policy options (PolicyConfigOptions under HKLM Software\Zentrox\Client\Policy).
inline constexpr std::uint32_t kPolicyOfferAutoLogin = 0x8;
inline constexpr std::uint32_t kPolicyAutoLoginTicked = 0x10;
std::uint32_t ReadPolicyConfigOptions();

class CGenericPasswordDlg : public ui::Dialog
{
public:
    enum : int
    {
        Intro = 1004,
        PasswordLabel = 1067,
        Password = 1011,
        ConfirmLabel = 1066,
        Confirm = 1012,
        ShowTyping = 1017,
        UseAutoLogin = 1034,
        QualityText = 1013,
        QualityBar = 1010,
        Note = 1005,
        SidePicture = 1069,
    };
    static constexpr std::uint32_t kTemplateId = 135;
    static constexpr std::uint32_t kPolicyTitle = 11; // "Password Policy"

    explicit CGenericPasswordDlg(QWidget* owner = nullptr);
    ~CGenericPasswordDlg() override;

    // ---- set by the caller before DoModal ----
    bool offerAutoLogin = false;
    bool cancelAllowed = true;
    bool boldIntro = false;
    // The passphrase policy (flags, strength: low 16 bits minimum length, high 16 bits minimum
    // quality) and its total score; a target of 0 is no policy.
    std::uint32_t policyFlags = 0;
    std::uint32_t policyStrength = 0;
    int targetScore = 0;
    // The machine's PolicyConfigOptions (bit 4 ticks the auto-login box).
    std::uint32_t policyOptions = 0;

    // ---- read after IDOK ----
    // SHA-1 of the password (20 bytes).
    SecureBuffer passwordDigest;
    bool useAutoLogin = false;
    // The bits of the policy the password meets (0 while it is empty).
    std::uint32_t requirementsMet() const { return m_met; }
    int score() const { return m_score; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;

    CSecureEditCtrl* passwordEdit() const { return m_password; }
    CSecureEditCtrl* confirmEdit() const { return m_confirm; }

private:
    void passwordChanged();
    void applyOkRule();
    void updateHint();

    CSecureEditCtrl* m_password = nullptr;
    CSecureEditCtrl* m_confirm = nullptr;
    ZxpQualityObject* m_quality = nullptr;
    std::uint32_t m_met = 0;
    int m_score = 0;
};

// What the enrolment passes and gets back.
struct KeyFilePasswordRequest
{
    std::uint32_t serial = 0;
    bool offerAutoLogin = false;
    std::uint32_t policyFlags = 0;
    std::uint32_t policyStrength = 0;
    int targetScore = 0;
    std::uint32_t policyOptions = 0;
    // Results.
    SecureBuffer digest; // 20 bytes after IDOK
    int result = -1;
};

// Where the auto-login credential goes (the front-end library's exports unless replaced).
struct AutoLoginCalls
{
    std::function<std::uint32_t(std::uint32_t serial, const std::uint8_t* credential)> update;
    std::function<bool(bool enable)> enable;
};

// Runs the dialog for the request on the GUI thread, from that thread or any other (which then
// waits): cancel is not offered; on IDOK the digest is stored in the request and, when auto-login
// was offered and ticked, given to `calls` as the token's auto-login credential. The result is the
// dialog's end code.
int RunKeyFilePasswordRequest(KeyFilePasswordRequest& request, const AutoLoginCalls& calls = {});

} // namespace zxp::enterprise::dialogs
