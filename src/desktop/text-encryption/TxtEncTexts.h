#pragma once
// The text encryption tool's texts by number (module "ZxpTxtEnc"; its satellite may replace any of
// them, and the captions and control texts of the tool's dialogs).
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::txtenc {

namespace txt {
enum : std::uint32_t
{
    Title = 131,
    Product = 132,
    PolicyForbids = 133,
    PolicyUnknown = 134,
    NotLoggedIn = 135,
    LoginUnknown = 136,
    TabWindow = 137, // 137..139: the three tabs
    TabSelection = 138,
    TabClipboard = 139,
    ClipboardEncryptFailed = 140, // 140..142
    ClipboardDecryptFailed = 141,
    ClipboardViewerFailed = 142,
    ErrorCaption = 143,
    SelectionEncryptFailed = 144,
    SelectionDecryptFailed = 145,
    SelectionFocusBeforeEncrypt = 146,
    SelectionNoWindow = 147,
    SelectionFocusBeforeDecrypt = 148,
    SelectionViewerFailed = 149,
    WindowEncryptFailed = 150,
    WindowDecryptFailed = 151,
    WindowFocusBeforeEncrypt = 152,
    WindowNoWindow = 153,
    WindowFocusBeforeDecrypt = 154,
    WindowViewerFailed = 155,
    KeysRepeated = 156,
    CloseUnsaved = 157,
    CloseUnsavedCaption = 158,
    HotKeyFailed0 = 159, // 159..166: the nine hot keys' failures (the last two share 166)
    RegisterContext = 167,
    // Texts of this system's own on Linux.
    NeedsX11 = 400,
};
} // namespace txt

const ui::res::ResourceModule& txtEncResources();
// The text in the installed language (the satellite's, else the built-in one).
std::u16string text(std::uint32_t id);

} // namespace zxp::txtenc
