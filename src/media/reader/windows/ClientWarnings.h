#pragma once
// The two warnings about the desktop's WebDAV client, one window with two faces: the file size
// limit (with "Change" raising it) and the browser's automatic proxy detection (with "Change"
// switching it off). "Don't show again" disables Change, and the caller keeps the choice.
#include <cstdint>
#include <functional>

#include "media/reader/app/ClientSettings.h"
#include "media/reader/windows/ThemedDialog.h"

namespace zxp::roam {

inline constexpr int kCommandChange = 1014;
inline constexpr int kDontShowAgain = 1015;

class ClientWarningDialog : public ThemedDialog
{
public:
    enum class Kind
    {
        SizeLimit, // template 155
        Proxy,     // template 157
    };
    // waitForChange: a limit change waits for its run to end; cancelCaption: the dismiss button reads
    // Cancel (opened from the tray or the About box); hideCheckBox: no "Don't show again".
    ClientWarningDialog(Kind kind, WebDavClientSettings& client, bool waitForChange, bool cancelCaption,
                        bool hideCheckBox, QWidget* owner = nullptr);

    bool DontShowAgain() const { return m_dontShowAgain; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    void change();

    Kind m_kind;
    WebDavClientSettings& m_client;
    bool m_waitForChange;
    bool m_cancelCaption;
    bool m_hideCheckBox;
    bool m_dontShowAgain = false;
};

// The start-up checks, with the user's values read and written through these calls. The size
// check answers false when the user started a limit change (the run then ends).
struct WarningSettings
{
    std::function<std::uint32_t(const char* name, std::uint32_t fallback)> read;
    std::function<void(const char* name, std::uint32_t value)> write;
};
bool CheckDiskLimitWarning(WebDavClientSettings& client, const WarningSettings& settings);
void CheckProxyWarning(WebDavClientSettings& client, const WarningSettings& settings);

} // namespace zxp::roam
