#pragma once
// The task-dialog configuration with the field names, flag values, notification codes and message
// numbers of the system's own task dialogs, so that callers written against those port line for
// line. Texts are UTF-16. A text or icon field whose value has zero high 16 bits is a resource id
// of `hInstance` (MAKEINTRESOURCE); `hInstance` is a resource module and `hwndParent` a window
// handle of the dialog kit. Icon handles are QIcon pointers.
#include "platform/WinTypes.h"
#include "ui/WindowHandle.h"

#include <cstdint>

class QIcon;

namespace zxp::ui::res {
class ResourceModule;
}

namespace zxp::taskdialog {

using win::HRESULT;
using win::LPARAM;
using win::LRESULT;
using win::UINT;
using win::WPARAM;
using LONG_PTR = std::intptr_t;
using PCWSTR = const char16_t*;
using HICON = const QIcon*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
// 0x80070000 with a system error code.
constexpr HRESULT systemErrorResult(std::uint32_t error)
{
    return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

// A resource id in a text or icon field. Not constexpr: an integer cast to a pointer is never a
// constant expression, and Clang refuses a constexpr function that cannot give one.
inline PCWSTR MAKEINTRESOURCEW(std::uint16_t id)
{
    return reinterpret_cast<PCWSTR>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(const void* p)
{
    return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0;
}
inline std::uint16_t resourceId(const void* p)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

enum : std::uint32_t
{
    TDF_ENABLE_HYPERLINKS = 0x0001,
    TDF_USE_HICON_MAIN = 0x0002,
    TDF_USE_HICON_FOOTER = 0x0004,
    TDF_ALLOW_DIALOG_CANCELLATION = 0x0008,
    TDF_USE_COMMAND_LINKS = 0x0010,
    TDF_USE_COMMAND_LINKS_NO_ICON = 0x0020,
    TDF_EXPAND_FOOTER_AREA = 0x0040,
    TDF_EXPANDED_BY_DEFAULT = 0x0080,
    TDF_VERIFICATION_FLAG_CHECKED = 0x0100,
    TDF_SHOW_PROGRESS_BAR = 0x0200,
    TDF_SHOW_MARQUEE_PROGRESS_BAR = 0x0400,
    TDF_CALLBACK_TIMER = 0x0800,
    TDF_POSITION_RELATIVE_TO_WINDOW = 0x1000,
    TDF_RTL_LAYOUT = 0x2000,
    TDF_NO_DEFAULT_RADIO_BUTTON = 0x4000,
    TDF_CAN_BE_MINIMIZED = 0x8000,
};

enum : std::uint32_t
{
    TDCBF_OK_BUTTON = 0x01,
    TDCBF_YES_BUTTON = 0x02,
    TDCBF_NO_BUTTON = 0x04,
    TDCBF_CANCEL_BUTTON = 0x08,
    TDCBF_RETRY_BUTTON = 0x10,
    TDCBF_CLOSE_BUTTON = 0x20,
};

// Button ids of the common buttons.
enum : int
{
    IDOK = 1,
    IDCANCEL = 2,
    IDRETRY = 4,
    IDYES = 6,
    IDNO = 7,
    IDCLOSE = 8,
};

inline constexpr std::uint16_t TD_WARNING_ICON = 0xFFFF;
inline constexpr std::uint16_t TD_ERROR_ICON = 0xFFFE;
inline constexpr std::uint16_t TD_INFORMATION_ICON = 0xFFFD;
inline constexpr std::uint16_t TD_SHIELD_ICON = 0xFFFC;

enum : UINT
{
    TDN_CREATED = 0,
    TDN_NAVIGATED = 1,
    TDN_BUTTON_CLICKED = 2,
    TDN_HYPERLINK_CLICKED = 3,
    TDN_TIMER = 4,
    TDN_DESTROYED = 5,
    TDN_RADIO_BUTTON_CLICKED = 6,
    TDN_DIALOG_CONSTRUCTED = 7,
    TDN_VERIFICATION_CLICKED = 8,
    TDN_HELP = 9,
    TDN_EXPANDO_BUTTON_CLICKED = 10,
};

enum : UINT
{
    TDM_NAVIGATE_PAGE = 1125,
    TDM_CLICK_BUTTON = 1126,
    TDM_SET_MARQUEE_PROGRESS_BAR = 1127,
    TDM_SET_PROGRESS_BAR_STATE = 1128,
    TDM_SET_PROGRESS_BAR_RANGE = 1129,
    TDM_SET_PROGRESS_BAR_POS = 1130,
    TDM_SET_PROGRESS_BAR_MARQUEE = 1131,
    TDM_SET_ELEMENT_TEXT = 1132,
    TDM_CLICK_RADIO_BUTTON = 1134,
    TDM_ENABLE_BUTTON = 1135,
    TDM_ENABLE_RADIO_BUTTON = 1136,
    TDM_CLICK_VERIFICATION = 1137,
    TDM_UPDATE_ELEMENT_TEXT = 1138,
    TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE = 1139,
    TDM_UPDATE_ICON = 1140,
};

// Elements of TDM_SET_ELEMENT_TEXT and TDM_UPDATE_ELEMENT_TEXT.
enum : WPARAM
{
    TDE_CONTENT = 0,
    TDE_EXPANDED_INFORMATION = 1,
    TDE_FOOTER = 2,
    TDE_MAIN_INSTRUCTION = 3,
};

// States of TDM_SET_PROGRESS_BAR_STATE.
enum : WPARAM
{
    PBST_NORMAL = 1,
    PBST_ERROR = 2,
    PBST_PAUSED = 3,
};

// The help request a client's default help handler sends its owner window, with a HELPINFO.
inline constexpr UINT WM_HELP = 0x0053;
inline constexpr int HELPINFO_WINDOW = 1;

struct HELPINFO
{
    UINT cbSize = 40;
    int iContextType = HELPINFO_WINDOW;
    int iCtrlId = 0;
    WindowHandle hItemHandle = nullptr;
    std::uintptr_t dwContextId = 0;
    struct
    {
        std::int32_t x = 0;
        std::int32_t y = 0;
    } MousePos;
};

struct TASKDIALOG_BUTTON
{
    int nButtonID = 0;
    PCWSTR pszButtonText = nullptr;
};

using PFTASKDIALOGCALLBACK = HRESULT (*)(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LONG_PTR lpRefData);

struct TASKDIALOGCONFIG
{
    UINT cbSize = sizeof(TASKDIALOGCONFIG);
    WindowHandle hwndParent = nullptr;
    const ui::res::ResourceModule* hInstance = nullptr;
    std::uint32_t dwFlags = 0;
    std::uint32_t dwCommonButtons = 0;
    PCWSTR pszWindowTitle = nullptr;
    union
    {
        HICON hMainIcon;
        PCWSTR pszMainIcon = nullptr;
    };
    PCWSTR pszMainInstruction = nullptr;
    PCWSTR pszContent = nullptr;
    UINT cButtons = 0;
    const TASKDIALOG_BUTTON* pButtons = nullptr;
    int nDefaultButton = 0;
    UINT cRadioButtons = 0;
    const TASKDIALOG_BUTTON* pRadioButtons = nullptr;
    int nDefaultRadioButton = 0;
    PCWSTR pszVerificationText = nullptr;
    PCWSTR pszExpandedInformation = nullptr;
    PCWSTR pszExpandedControlText = nullptr;
    PCWSTR pszCollapsedControlText = nullptr;
    union
    {
        HICON hFooterIcon;
        PCWSTR pszFooterIcon = nullptr;
    };
    PCWSTR pszFooter = nullptr;
    PFTASKDIALOGCALLBACK pfCallback = nullptr;
    LONG_PTR lpCallbackData = 0;
    UINT cxWidth = 0;
};

} // namespace zxp::taskdialog
