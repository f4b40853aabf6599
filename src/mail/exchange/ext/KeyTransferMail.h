#pragma once
// Keys exchanged by mail: a key request (".zxr") and its instructions attached to the message
// being written; the requests of a received message answered with key updates (".zxu") in one
// reply waiting in Drafts; the updates of a received message imported; a request to the sender of
// a message that cannot be decrypted. The key-transfer library makes, reads and applies the
// records; the user confirms each with the requester's name and the message's sender address in
// front of them. Files live only in a private folder of the command.
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "mail/host/mapi/MapiMessage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zxp::exch {

inline constexpr std::uint32_t kTransferRequest = 12;
inline constexpr std::uint32_t kTransferUpdate = 14;

// IsTransferBlobOfKind: the blob parses as a record of that kind; `requester` gets the name at
// offset 200 (at most 16 bytes, cut between UTF-8 characters) when asked.
bool IsTransferBlobOfKind(std::uint32_t kind, std::span<const std::uint8_t> blob, std::string* requester = nullptr);
// The attachment name an update for `requester` travels under (never a path).
std::string UpdateFileName(const std::string& requester);
// The instructions text as the attachment holds it: UTF-16LE after the bytes FF FE.
std::string ReadmeBytes(std::uint32_t textId);

// RequestKeyFromSender: a message in Drafts to the record's sender with a new key request; 0 and
// its entry id (hexadecimal), or a status (0 and no id when the user cancelled).
std::uint32_t RequestKeyFromSender(mail::mapi::MapiSession* session, const MessagePropertiesInfo& info,
                                   std::string& entryIdHex);

} // namespace zxp::exch
