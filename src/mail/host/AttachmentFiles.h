#pragma once
// Attachment names and the folder attachments opened from mail are written to.
#include "mail/host/MapiCodes.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace zxp::mail {

inline constexpr std::u16string_view kOutlookSecurityKey = u"Software\\Microsoft\\Office\\16.0\\Outlook\\Security";

// The folder a command-line verb answers an integration's folder question with (`zxpmail detach FILE
// --to DIR`): no window asks, the integration's headless chooser takes it from here.
inline constexpr const char* kCommandLineFolderVariable = "ZENTROX_MAIL_FOLDER";
// Set by `zxpmail message-info FILE --request`: the integration's Request answers its message
// information, as the button in the dialog would.
inline constexpr const char* kCommandLineRequestVariable = "ZENTROX_MAIL_REQUEST_KEY";

// Why an integration without a desktop (the sendmail wrapper from a terminal, over ssh) could not
// encrypt: nobody can answer the key picker there, and only the administrator's single-key policy
// chooses without asking. Named so that the reader knows what to set.
inline constexpr std::u16string_view kNoKeyWithoutDesktop =
    u"The message cannot be encrypted: there is no desktop to show the key picker on, and the machine "
    u"policy names no single key to use (HKLM Software\\Zentrox\\Client\\Policy PolicyConfig1 bits 0x800000 "
    u"and 0x80000). Send from a desktop session or have the administrator set that policy.";

// A received attachment name reduced to a base name every caller may put into a path: what follows
// the last '/' or '\', control characters and a trailing blank or dot removed, at most 255 UTF-8
// bytes cut between characters; "attachment-<index>" when nothing usable is left ("", ".", "..").
std::string safeAttachmentName(std::string_view received, std::size_t index);

// <session runtime>/mail-temp: made 0700 (refused when it is not this user's own folder), emptied,
// and registered as HKCU ...\Office\16.0\Outlook\Security OutlookSecureTempFolder (with a trailing
// '/') so the front end knows files there came from mail. S_OK and the folder, or MAPI_E_NO_ACCESS.
HRESULT prepareSecureTempFolder(std::filesystem::path& folder);

} // namespace zxp::mail
