#pragma once
// New items that answer or pass on a message: reply to the sender, to all, or forward (with the
// attachments). The quoted text is the item's body as the window showed it (after the integrations
// read it), under an "Original Message" header.
#include "mail/host/om/HostApplication.h"

namespace zxp::mail::window {

enum class ReplyKind
{
    Sender,
    All,
    Forward,
};

HRESULT makeReply(om::HostApplication& app, om::_MailItem* source, ReplyKind kind, om::_MailItem** out);

} // namespace zxp::mail::window
