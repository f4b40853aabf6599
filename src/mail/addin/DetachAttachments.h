#pragma once
// "Detach Attachments": every encrypted attachment of the item decrypted into a folder the user picks.
#include "mail/host/om/ObjectModel.h"
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::mail::addin {

// The number of attachments decrypted into the chosen folder (0 when none was chosen). Each works
// through its own private temporary copy, shredded afterwards; an existing file in the folder is
// never replaced.
std::uint32_t DetachAttachments(WindowHandle owner, om::_MailItem* item);

} // namespace zxp::mail::addin
