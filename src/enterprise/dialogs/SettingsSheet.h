#pragma once
// The enterprise client's Settings: a sheet with one page, the network page, that shows how the
// client reaches its server (the system's proxy settings, an HTTPS proxy with optional
// credentials, or directly) from the proxy record read at start-up. It is a viewer: OK checks the
// port and keeps nothing, and there is no Apply button.
//
// A stored proxy password is never put into the page: its box shows a fixed row of bullets as a
// placeholder, and whatever is typed there is wiped when the page ends.
#include "enterprise/client/protocol/EsTransport.h"
#include "ui/PropertySheet.h"

#include <QString>

#include <memory>

namespace zxp::enterprise::dialogs {

class CZXPLoySettings_Network_Page : public ui::PropertyPage
{
public:
    enum : int
    {
        UseSystemDefault = 1042,
        ProxyGroup = 1068,
        UseProxy = 1030,
        AddressLabel = 1038,
        Address = 1037,
        PortLabel = 1039,
        Port = 1004,
        RequiresAuthentication = 1035,
        UserLabel = 1040,
        User = 1005,
        PasswordLabel = 1041,
        Password = 1036,
    };
    static constexpr std::uint32_t kTemplateId = 107;
    // What the password box shows when a password is stored.
    static const QString kStoredPasswordMark;

    explicit CZXPLoySettings_Network_Page(const ClientProxySettings& proxy);

    // The page's members, exchanged with the controls.
    int useProxy = 0;
    int port = 0;
    int requiresAuthentication = 0;
    QString userName;
    bool passwordStored = false;
    QString address;
    int useSystemDefault = 0;

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    // OK: the members are read back; a port outside 0..65535 keeps the page open.
    bool OnKillActive() override;
    void OnDestroy() override;

private:
    // Members from the controls (false with a message when the port is not a number in range),
    // and the controls from the members.
    bool readControls(bool validate);
    void fillControls();
    void applyEnabling();

    const ClientProxySettings& m_proxy;
};

class CZXPLoySettingsSheet : public ui::PropertySheet
{
public:
    // Caption: the application title followed by " - Settings".
    explicit CZXPLoySettingsSheet(const ClientProxySettings& proxy, QWidget* parent = nullptr);
    ~CZXPLoySettingsSheet() override;

    bool OnInitDialog() override;
    CZXPLoySettings_Network_Page& networkPage() { return *m_page; }

private:
    std::unique_ptr<CZXPLoySettings_Network_Page> m_page;
};

// The "Settings" command of the client's main window: runs the sheet modally, stores nothing.
void RunClientSettings(const ClientProxySettings& proxy, QWidget* parent);

} // namespace zxp::enterprise::dialogs
