#pragma once
// Turning a stored message's armoured text into plain text: in the store (so that a read window
// shows it; a read watch keeps what was stored), or only for the caller (printing).
#include "mail/exchange/core/ExchRecords.h"
#include "mail/exchange/core/MessageEditors.h"
#include "mail/host/mapi/MapiMessage.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <string>

namespace zxp::exch {

class ReadWatch;
using mail::mapi::MapiMessage;

// DecryptStoredMessage: the body decrypted and written as the message's HTML body (or its plain
// body where the store takes no HTML), saved. The watch, when given, receives the body snapshot as
// stored before anything is written. 0 or a status; on failure the message is as it was.
std::uint32_t DecryptStoredMessage(MapiMessage* message, ReadWatch* watch, const KeyUseRecord* use, bool takePartial);

// DecryptEditorText: a read window's text decrypted and put back (the item's Body for the HTML
// and Word editors, else the rich edit's text); text the sender wants read in the viewer is shown
// there instead.
std::uint32_t DecryptEditorText(WindowHandle owner, mail::MessageEditor* editor, const EditorWindowInfo& info,
                                mail::om::_MailItem* item, bool markModified);
// DecryptEditorTextForReply: a compose window's quoted text decrypted and put back unmodified; its
// key reference goes to `key` first. A body that cannot be read is said so and gives the quiet
// BodyNotAccessible.
std::uint32_t DecryptEditorTextForReply(WindowHandle owner, mail::MessageEditor* editor, bool takePartial,
                                        const EditorWindowInfo& info, mail::om::_MailItem* item, MessageKeyRef* key);

// DecryptBodyToText: the decrypted body, the message left as it is. The caller wipes `out`.
std::uint32_t DecryptBodyToText(MapiMessage* message, std::u16string& out, const KeyUseRecord* use, bool takePartial);

} // namespace zxp::exch
