/*
 * Connects a task dialog's notifications to the virtual handlers of a client object. The
 * constructor puts the static callback and the object's own address into the configuration,
 * DoModal hands that configuration to the dialog call, and the callback turns the address back
 * into the client to call its handlers. The dialog call also gets pointers to the client's result
 * members.
 */
#include "common/taskdialog/TaskDialogClient.h"

#include "ui/ControlHost.h"

#include <QCursor>

namespace zxp::taskdialog {

std::uint32_t& applicationHelpPromptContext()
{
    static std::uint32_t context = 0;
    return context;
}

HRESULT CXTaskDialogClient::TaskDialogCallback(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                               LONG_PTR lpRefData)
{
    auto* client = reinterpret_cast<CXTaskDialogClient*>(lpRefData);
    if (client == nullptr)
        return 0;
    switch (msg) {
    case TDN_DIALOG_CONSTRUCTED:
        // Stored before the handler runs, so that OnDialogConstructed can already use SendMessage.
        client->m_hWnd = hwnd;
        client->OnDialogConstructed();
        return 0;
    case TDN_CREATED:
        client->OnCreated();
        return 0;
    case TDN_NAVIGATED:
        client->OnNavigated();
        return 0;
    case TDN_HELP:
        client->OnHelpRequested();
        return 0;
    case TDN_BUTTON_CLICKED:
        return client->OnButtonClicked(static_cast<int>(wParam)) ? 1 : 0;
    case TDN_RADIO_BUTTON_CLICKED:
        client->OnRadioButtonClicked(static_cast<int>(wParam));
        return 0;
    case TDN_HYPERLINK_CLICKED: {
        const auto* url = reinterpret_cast<PCWSTR>(lParam);
        client->OnHyperlinkClicked(url != nullptr ? std::u16string(url) : std::u16string());
        return 0;
    }
    case TDN_TIMER:
        return client->OnTimerTick(static_cast<std::uint32_t>(wParam)) ? 1 : 0;
    case TDN_VERIFICATION_CLICKED:
        client->OnVerificationClicked(wParam != 0);
        return 0;
    case TDN_EXPANDO_BUTTON_CLICKED:
        client->OnExpandoButtonClicked(wParam != 0);
        return 0;
    case TDN_DESTROYED:
        client->OnDestroyed();
        // Cleared only after OnDestroyed, which can still read the handle.
        client->m_hWnd = nullptr;
        return 0;
    default:
        return 0;
    }
}

CXTaskDialogMFCClient::CXTaskDialogMFCClient()
{
    m_config.cbSize = sizeof(TASKDIALOGCONFIG);
    m_config.pfCallback = &CXTaskDialogClient::TaskDialogCallback;
    // Converted to the base class first, because the callback casts the number back to exactly
    // that type.
    m_config.lpCallbackData = reinterpret_cast<LONG_PTR>(static_cast<CXTaskDialogClient*>(this));
}

void CXTaskDialogMFCClient::OnHelpRequested()
{
    HELPINFO info;
    info.hItemHandle = m_hWnd;
    const QPoint at = QCursor::pos();
    info.MousePos.x = at.x();
    info.MousePos.y = at.y();
    // An owner that is not a ControlHost makes the cast yield null, and no help message is sent.
    if (auto* owner = dynamic_cast<ui::ControlHost*>(ui::widgetFromHandle(m_config.hwndParent)))
        (void)owner->sendMessage(WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
}

HRESULT CXTaskDialogMFCClient::DoModal(TaskDialogIndirectFn function)
{
    std::uint32_t& context = applicationHelpPromptContext();
    // Kept so that a dialog opened from another dialog's handler gives the outer one its context
    // back.
    const std::uint32_t saved = context;
    // Id 0 leaves the current context in place; id 5 gives 0x30005.
    if (m_nHelpPromptId != 0)
        context = kHelpPromptBase + m_nHelpPromptId;
    HRESULT hr = S_OK;
    if (function != nullptr) {
        hr = function(&m_config, &m_nButton, &m_nRadioButton, &m_fVerificationFlagChecked);
    } else {
        CXTaskDialog dialog;
        hr = dialog.RunIndirect(m_config, &m_nButton, &m_nRadioButton, &m_fVerificationFlagChecked);
    }
    context = saved;
    return hr;
}

} // namespace zxp::taskdialog
