#pragma once
// Keys exchanged by mail: "Request Encryption Key" attaches a key request (".zxr", named after the
// key-file) and its README to the message being written; "Process Key Request" answers the first
// request of a received message with a key update (".zxu") in a reply to its sender; "Process Key
// Update" imports the key of the first update of a received message. The key-transfer library
// makes, answers and imports the records and asks the user, showing the requester's name and the
// message's sender address. Every command works in a private folder of its own, shredded at its end.
#include "mail/host/om/ObjectModel.h"
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::mail::addin {

// A new item answering `received`: to its sender, "RE: " before its subject, threaded under it.
HRESULT MakeReply(om::_Application* application, om::_MailItem* received, om::_MailItem** out);

// 0 when the request and the README were attached, else a status (nothing attached on a failure
// before the attachments; the user was told).
std::uint32_t RequestKeyForItem(WindowHandle owner, om::_MailItem* item);

// 0 when a reply with the update was made: shown in a compose window, or, without a desktop,
// stored in Drafts for the user to send. The key-transfer library's 0x401C000A when the user chose
// no key; another status when it failed (the user was told).
std::uint32_t IssueKeyForRequest(WindowHandle owner, om::_Application* application, om::_MailItem* item);

// 0 when the key of the update was imported; 0x401C000A when the user declined; else a status.
std::uint32_t ImportKeyUpdate(WindowHandle owner, om::_MailItem* item);

} // namespace zxp::mail::addin
