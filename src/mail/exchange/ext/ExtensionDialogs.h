#pragma once
// The extension's own windows: the message viewer (decrypted text that cannot be selected, copied
// or read by other programs through the window), the warning dialog in its three modes, the about
// box and the message properties sheet with its "Request Key" button.
#include "ui/WindowHandle.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace zxp::ui {
class ControlHost;
}

namespace zxp::exch {

// SetItemText: the control's text becomes text `id` of the extension's texts, as the 255-character
// buffer it is loaded into holds it (at most 254 UTF-16 units, a surrogate pair never cut); an empty
// text leaves the control as it is. A missing id sets "Error loading string <id>", as LoadTextW gives.
void SetItemText(ui::ControlHost& dialog, int item, std::uint32_t id);

inline constexpr std::uint32_t kAboutDialogId = 261;
inline constexpr std::uint32_t kPropertiesPageId = 267;
inline constexpr std::uint32_t kWarningDialogId = 269;
inline constexpr std::uint32_t kViewerDialogId = 270;
inline constexpr int kViewerTextId = 1471, kViewerHideCheckId = 1472;
inline constexpr int kWarnCheckId = 1464, kWarnTextId = 1465, kWarnIconId = 1466;
inline constexpr int kAboutLinkId = 1384;
inline constexpr int kPropGroupId = 1454, kPropSerialId = 1455, kPropAlgorithmId = 1448, kPropKeyNameId = 1449,
                     kPropSlotId = 1451, kPropRequestId = 1450, kPropSenderId = 1452, kPropHintId = 1453;

// ShowExtensionDialog's `which`: the viewer, and the warning dialog in its modes.
inline constexpr std::uint32_t kShowViewer = 270;
inline constexpr std::uint32_t kWarnFormatted = 0x8000;    // mode 512: formatted body before encrypting
inline constexpr std::uint32_t kWarnNotRunning = 0x8001;   // mode 1024: nothing logged in at start-up
inline constexpr std::uint32_t kWarnViewerForced = 0x8003; // mode 4096: the sender forced the viewer

// The viewer (270) with `text`, which is wiped as soon as the viewer holds it, or the warning
// dialog; its result (the button pressed), 0 for any other `which`, -1 when nothing could be shown
// (no desktop: the text is wiped all the same). A ticked "don't show again" box clears the mode's
// setting, an unticked one sets it, and the settings are stored.
int ShowExtensionDialog(WindowHandle owner, std::uint32_t which, std::u16string& text);

// The about box: the version, the maker's lines and the link to the maker's site.
void ShowAboutBox(WindowHandle owner);
inline constexpr std::u16string_view kPluginVersion = u"2.3.0.189";

// What the Message Properties command found out about a message.
struct MessagePropertiesInfo
{
    std::array<char16_t, 13> serial{}; // "%08X%04X" of the key id and sub-id
    std::uint32_t algorithm = 0;
    std::int32_t slot = 0; // -1: the token does not hold the key; -2: no token logged in
    std::array<char16_t, 17> keyName{};
    std::uint32_t password = 0;
    std::optional<std::u16string> sender;
    std::optional<std::u16string> subject;
};
inline constexpr std::int32_t kSlotKeyAbsent = -1;
inline constexpr std::int32_t kSlotNoToken = -2;

// "Request Key": builds a key request to the message's sender; 0 and the new draft's entry id
// (hexadecimal) or a status.
using RequestKeyFn = std::function<std::uint32_t(const MessagePropertiesInfo&, std::string& entryIdHex)>;

// The properties sheet (one page, 267) over `owner` with `caption`. When "Request Key" made a
// draft, its entry id is returned for the caller to open once the sheet has closed. Without a
// desktop the page's fields are written to standard output, and Request Key is pressed when the
// command line asked for it (mail::kCommandLineRequestVariable) and the page offers it.
std::optional<std::string> ShowMessageProperties(QWidget* owner, std::u16string_view caption,
                                                 const MessagePropertiesInfo& info, const RequestKeyFn& requestKey);

// The dialogs shown without waiting, for pictures of them (the gallery): `which` as above, or the
// about box (261) or the properties sheet (267) of `info`. The caller owns the window.
std::unique_ptr<QWidget> CreateExtensionDialogForPicture(std::uint32_t which, std::u16string& text,
                                                         const MessagePropertiesInfo& info = {});

} // namespace zxp::exch
