#pragma once
// Encrypting an outgoing item: its text becomes one armoured message, the subject may be hidden, and
// each attachment is replaced by its encrypted ".zxp" file under the same key choice.
#include "mail/host/om/ObjectModel.h"

#include <cstdint>

namespace zxp::mail::addin {

class CCOMConnect;

inline constexpr std::uint32_t kEncryptPolicyForbids = 1;
inline constexpr std::uint32_t kEncryptNoItem = 87;
inline constexpr std::uint32_t kEncryptFormatRefused = 995;
inline constexpr std::uint32_t kEncryptBodyUnreadable = 13;
inline constexpr std::uint32_t kEmptyBody = 0xC01E0013;
inline constexpr std::uint32_t kAttachmentNotSaved = 0xC01E0005;
inline constexpr std::uint32_t kPickerCancelled = 0x401C000A;

// 0 when the body and the chosen attachments were encrypted; otherwise the first failure (a picker
// cancelled: 0x401C000A). On success the item's "EncryptOnSend" mark is cleared, so a send that
// follows does not encrypt again. A body that already is exactly one armoured message is left as it
// is, and the attachments are still encrypted under a key the user picks; with "Obscure subject" on
// and a subject the user typed, it is encrypted with the subject like any other text.
std::uint32_t EncryptMailItem(CCOMConnect& connection, om::_MailItem* item);

} // namespace zxp::mail::addin
