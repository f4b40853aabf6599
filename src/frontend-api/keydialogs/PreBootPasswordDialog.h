#pragma once
// The pre-boot password set dialog: the password a user will type before the system starts, typed
// only in a keyboard layout the pre-boot loader can reproduce, measured against the passphrase
// policy, and held open against the end of the session until it is done.
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/keydialogs/InputLayouts.h"
#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zxp::feapi::dialogs {
class QualityBar;
}
namespace zxp::ui {
class LogoutBlock;
class ShutdownBlock;
} // namespace zxp::ui

namespace zxp::feapi::keys {

// The watch timer's id: "PASS".
inline constexpr int kLayoutWatchTimer = 0x50415353;

struct PreBootOptions
{
    std::u16string userName;
    bool policyGiven = false;
    bool cancelAllowed = false;
    bool showSkipNote = false;
    bool fallbackToUs = false;
    std::uint32_t policyFlags = 0;
    std::uint32_t policyStrength = 0;
    std::u16string warning;
    std::u16string information;
    std::u16string caption;
    // The words before the bold name on the user line; empty: "New pre-boot user name being added is:".
    std::u16string userLead;
};

class PreBootPasswordDialog : public ui::Dialog
{
public:
    enum Id
    {
        Icon = 1043,
        Warning = 1026,
        Information = 1065,
        WarningIcon = 1045,
        WarningText = 1027,
        UserIcon = 1046,
        UserLine = 1051,
        Heading = 1009,
        Password = 1011,
        ConfirmLabel = 1053,
        Confirm = 1012,
        LayoutName = 1080,
        ShowTyping = 1017,
        QualityLabel = 1013,
        Quality = 1010,
        SkipNote = 1055,
    };

    explicit PreBootPasswordDialog(PreBootOptions options, QWidget* owner = nullptr);
    ~PreBootPasswordDialog() override;

    // After OK: the password as UTF-8 and the layout it was typed in.
    const SecureBuffer& password() const { return m_password; }
    std::uint32_t resultKlid() const { return m_resultKlid; }
    // The 20-byte digest of the password's UTF-8 bytes.
    std::uint32_t passwordDigest(std::uint8_t digest[20]) const;

    std::uint32_t targetScore() const { return m_target; }
    bool switchNeeded() const { return m_switchNeeded; }
    bool switched() const { return m_switched; }
    dialogs::QualityBar* qualityBar() const { return m_bar; }

    // The session asks whether it may end: refused while the dialog is open (false), and the user
    // is shown why.
    bool endSessionQuery();

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnCancel() override;
    void OnTimer(int id) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;

protected:
    // Whether the dialog is the window the user works in now (tests answer for the desktop).
    virtual bool activeNow() const { return isActiveWindow(); }
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void checkLayout();
    void watchLayout();
    void updateOk();
    void updateHint();
    QString layoutName(LayoutHandle layout) const;
    void giveLayoutBack();
    void stopBlockingShutdown();
    int message(const QString& text, std::uint32_t icon);

    PreBootOptions m_options;
    std::uint32_t m_flags = 0;
    std::uint32_t m_strength = 0;
    std::uint32_t m_target = 0;
    std::uint32_t m_met = 0;
    bool m_blockShutdown = true;
    // logind's block on a power-off or restart and the desktop's on log-off, held while the end of
    // the session is refused.
    std::unique_ptr<ui::ShutdownBlock> m_shutdownBlock;
    std::unique_ptr<ui::LogoutBlock> m_logoutBlock;
    bool m_firstShow = true;
    bool m_showTyping = false;
    LayoutHandle m_returnTo = nullptr;
    LayoutHandle m_substitute = nullptr;
    LayoutHandle m_lastSeen = nullptr;
    bool m_seenAny = false;
    bool m_switchNeeded = false;
    bool m_switched = false;
    bool m_warnUnsupported = false;
    std::uint32_t m_resultKlid = 0;
    SecureBuffer m_password;
    dialogs::QualityBar* m_bar = nullptr;
};

// The body of ZxpFEApi_FDEPassSet once the texts are resolved; programs that set their own user line
// call it directly. Failures come back as result codes, never as exceptions.
std::uint32_t runPreBootPassword(QWidget* owner, PreBootOptions options, std::uint8_t* digest, char* passwordOut,
                                 std::uint32_t passwordSize, std::uint32_t* klidOut);

} // namespace zxp::feapi::keys
