#pragma once
// Two small dialogs of the tray menu: the help desk's contact text, and the suspension of the
// removable-media policy for a period the key-file allows.
#include "ui/Dialog.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace zxp::feapi::dialogs {

namespace TrayId {
inline constexpr int HelpText = 1002;
inline constexpr int HelpLink = 1030;
inline constexpr int SuspendIcon = 1024;
inline constexpr int Periods = 1014;
} // namespace TrayId

inline constexpr std::uint32_t kUntilNextLogin = 0xFFFFFFFF;

// "\\n", "\\r" and "\\t" pairs of the configured text as line feed, carriage return and tab.
QString expandHelpDeskText(const QString& text);

class HelpDeskDialog : public ui::Dialog
{
public:
    explicit HelpDeskDialog(QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    // True when the address is a web or mail address the link may open.
    bool linkLive() const { return m_linkLive; }
    // Opens the address (test seam; the desktop's handler by default).
    std::function<void(const QString&)> openLink;
    // Texts to show instead of the configured ones (the gallery's sample).
    struct Content
    {
        QString title, text, address;
    };
    std::optional<Content> preset;

private:
    QString m_address;
    bool m_linkLive = false;
};

class SuspendPolicyDialog : public ui::Dialog
{
public:
    explicit SuspendPolicyDialog(std::uint32_t serial);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    bool reloginRequired() const { return m_relogin; }
    // The login the policy may demand before a suspension: 0 when the user logged in. The library's
    // login box unless a test puts another in; without one, the login is refused and nothing is
    // suspended.
    std::function<std::uint32_t(QWidget* owner)> relogin;

private:
    void updateSuspend();
    std::uint32_t m_serial;
    bool m_relogin = false;
};

} // namespace zxp::feapi::dialogs
