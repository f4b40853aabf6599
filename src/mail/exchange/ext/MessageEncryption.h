#pragma once
// Encrypting a stored message in place: the body becomes one armoured block, written as the HTML
// body and as the plain body, so that no plaintext form of it stays; attachments by value become
// ".zxp" files; embedded messages get their bodies encrypted the same way. The caller saves or
// submits the message.
#include "mail/exchange/core/ExchRecords.h"
#include "mail/host/mapi/MapiMessage.h"
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::exch {

using mail::mapi::IStream;
using mail::mapi::MapiMessage;

// EncryptStoredMessage: 0 or a status. Without `use` the body takes the message key choice and the
// attachments the attachment key choice.
std::uint32_t EncryptStoredMessage(WindowHandle owner, MapiMessage* message, bool encryptBody, bool encryptAttachments,
                                   bool changeSubject, bool forceViewer, const KeyUseRecord* use, std::uint32_t flags);

// EncryptMessageAttachments: every attachment by value encrypted (unless it is a key request,
// key update, archive, an empty file or already an encrypted file) and renamed; embedded messages
// encrypted whether or not attachments are.
std::uint32_t EncryptMessageAttachments(WindowHandle owner, MapiMessage* message, std::uint32_t positionBase,
                                        bool encryptAttachments, const KeyUseRecord* use, std::uint32_t flags);

// EncryptAttachmentStream: the stream's `size` bytes encrypted with the attachment key choice's
// header fields and `use`, written back into the stream. `skipped` tells that the content already
// was an encrypted file and was left as it is.
std::uint32_t EncryptAttachmentStream(IStream* stream, std::uint64_t size, const KeyUseRecord& use, std::uint32_t flags,
                                      bool& skipped);

} // namespace zxp::exch
