#pragma once
// CProxyLoginDlg (dialog 168): the user name and password a proxy asks for when it refuses the
// client's request and the configured credentials, asked on the check window's behalf. The password
// leaves only as UTF-8 in a wiped buffer and is never kept by the dialog.
#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

#include <QString>

#include <cstdint>

namespace zxp::enterprise::dialogs {

class CProxyLoginDlg : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1043,
        Proxy = 1038,
        User = 1005,
        Password = 1036,
    };
    static constexpr std::uint32_t kTemplateId = 168;

    explicit CProxyLoginDlg(QWidget* owner = nullptr);

    QString proxy;         // input: the proxy's address and port, as shown
    QString userName;      // input: the name offered; output after IDOK
    SecureBuffer password; // output after IDOK: UTF-8

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;
};

} // namespace zxp::enterprise::dialogs
