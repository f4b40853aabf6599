#pragma once
// The extension's configuration page (dialog 262): automatic decryption, attachment encryption,
// obscured subjects, the forced viewer and whether a decrypted message is saved so. The same page
// serves the extension's own Configuration sheet and the host's Tools -> Options.
#include "mail/exchange/ext/ExtensionSettings.h"
#include "ui/PropertySheet.h"

namespace zxp::exch {

inline constexpr int kConfigurationPageId = 262;
inline constexpr int kCfgEncryptAttachments = 1386, kCfgDefaults = 1387, kCfgChangeSubject = 1393,
                     kCfgAutoDecrypt = 1394, kCfgForceViewer = 1395, kCfgResetAll = 2037, kCfgLeaveEncrypted = 2039,
                     kCfgSaveDecrypted = 2040;

class ConfigurationPage : public ui::PropertyPage
{
public:
    explicit ConfigurationPage(const ExtensionSettings& settings);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    bool OnApply() override;
    void OnDestroy() override;

    // The settings as the page shows them now.
    ExtensionSettings chosen() const;
    // Whether a configuration page exists in this process (the host's Options dialog then gets none).
    static bool pageOpen();

private:
    ExtensionSettings m_settings;
};

// ShowConfigurationSheet: the page on a sheet of its own titled `caption`; the settings are saved
// when it closes with OK. The sheet's result.
int ShowConfigurationSheet(QWidget* owner);
// Stores the page's five choices over the current settings.
void StorePageChoices(const ExtensionSettings& chosen);

} // namespace zxp::exch
