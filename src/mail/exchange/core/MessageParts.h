#pragma once
// The extension's work on messages of the mail host: property streams read and rewritten, the HTML
// body, the armoured-block test and header query of a message, the body shown decrypted in the
// viewer, the reply key kept on messages, and the encrypted attachments counted, decrypted and
// detached into a folder.
#include "mail/exchange/core/ExchRecords.h"
#include "mail/host/MapiCodes.h"
#include "mail/host/mapi/MapiMessage.h"
#include "mail/host/mapi/MapiStream.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::exch {

using mail::HRESULT;
using mail::mapi::IStream;
using mail::mapi::MapiMessage;

inline constexpr HRESULT E_INVALIDARG = mail::hr(0x80070057);
inline constexpr HRESULT E_FAIL = mail::hr(0x80004005);

// NamedPropertyTag: the tag of a named property with the given type; MAPI_CREATE when `create`.
std::optional<std::uint32_t> NamedPropertyTag(MapiMessage* message, const mail::PropertyKey& name, std::uint16_t type,
                                              bool create);

// ReadStreamText: the whole stream (E_INVALIDARG when it is empty, E_FAIL on a short read).
HRESULT ReadStreamText(IStream* stream, std::string& out);
// ReadStreamWideText: the stream's UTF-16LE text.
HRESULT ReadStreamWideText(IStream* stream, std::u16string& out);
// RewriteStream: the stream's bytes replaced and committed; false when a step fails.
bool RewriteStream(IStream* stream, std::string_view bytes);
bool RewriteStreamWide(IStream* stream, std::u16string_view text);
// WriteHtmlBody: the text as escaped HTML paragraphs in an HTML document, committed.
bool WriteHtmlBody(IStream* stream, std::string_view text);
// StreamToFile: `count` bytes from the stream's position into a new file (never through a symlink).
bool StreamToFile(IStream* stream, std::uint64_t count, const std::filesystem::path& path);
// FileToStream: the file's bytes as the stream's whole content, committed.
bool FileToStream(const std::filesystem::path& path, IStream* stream);
// IsStreamBlank: nothing but spaces in the stream (which is left at its start).
bool IsStreamBlank(IStream* stream);

// NormalizedSubject: the message's subject less its "RE: " or "FW: " prefix; empty when it has none.
std::u16string NormalizedSubject(MapiMessage* message);

// BodyHasArmouredBlock: the plain-text body holds an armoured block.
bool BodyHasArmouredBlock(MapiMessage* message);
// ReadMessageHeaderField: a header field of the message body's first armoured block (selectors as
// ReadArmouredHeaderField). NoMessage, NoArmouredBody, StreamFailed, Failed.
std::uint32_t ReadMessageHeaderField(MapiMessage* message, std::uint32_t selector, std::vector<std::uint8_t>& out);
// DecryptBodyToViewer: the Unicode body decrypted and shown in the viewer, never stored.
std::uint32_t DecryptBodyToViewer(WindowHandle owner, MapiMessage* message);

// The reply key: the named property "ReplyKey" of the extension's property set, exactly 14 bytes.
bool HasReplyKey(MapiMessage* message);
HRESULT SetReplyKey(MapiMessage* message, const MessageKeyRef& key);
// 0 and the key, or non-zero when there is none.
int GetReplyKey(MapiMessage* message, MessageKeyRef& key);
void DeleteReplyKey(MapiMessage* message);

// CountAttachmentsWithExtension: all attachments (empty ext) or those whose long file name ends so.
std::uint32_t CountAttachmentsWithExtension(MapiMessage* message, std::string_view ext);
// DecryptAttachmentTo: attachment `number` through a private temporary file into target; the
// target is deleted on failure.
std::uint32_t DecryptAttachmentTo(MapiMessage* message, std::uint32_t number, const std::filesystem::path& target);
// DetachEncryptedAttachments: every ".zxp" attachment decrypted into a folder the user chooses.
std::uint32_t DetachEncryptedAttachments(MapiMessage* message);

} // namespace zxp::exch
