#pragma once
// Turning a stored message's armoured text into plain text: in the store (so that a read window
// shows it; a read watch keeps what was stored), or only for the caller (printing).
#include "mail/exchange/core/ExchRecords.h"
#include "mail/host/mapi/MapiMessage.h"

#include <cstdint>
#include <string>

namespace zxp::exch {

class ReadWatch;
using mail::mapi::MapiMessage;

// DecryptStoredMessage: the body decrypted and written as the message's HTML body (or its plain
// body where the store takes no HTML), saved. The watch, when given, receives the body snapshot as
// stored before anything is written. 0 or a status; on failure the message is as it was.
std::uint32_t DecryptStoredMessage(MapiMessage* message, ReadWatch* watch, const KeyUseRecord* use, bool takePartial);

// DecryptBodyToText: the decrypted body, the message left as it is. The caller wipes `out`.
std::uint32_t DecryptBodyToText(MapiMessage* message, std::u16string& out, const KeyUseRecord* use, bool takePartial);

} // namespace zxp::exch
