#pragma once
// Writing a message whose large attachments are held raw in memory, as attachments added from a
// file or a buffer are. GMime would base64 them a few kilobytes at a time through an encoding and a
// newline filter, a byte at a time each: for an attachment of tens of megabytes that was most of a
// send. Here GMime writes the message with a short marker in place of each such attachment, and the
// attachments' base64 goes into its place in one pass, on several threads when it is large. The
// bytes are the ones GMime writes itself.
#include "mail/host/MessageBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

struct _GMimeObject;

namespace zxp::mail {

// The bytes a leaf part's content holds in memory as they stand there, when the content is kept in
// `encoding` (a GMimeContentEncoding) and in memory, as a parsed message's parts and added
// attachments are; nullopt for any other part.
std::optional<std::span<const std::uint8_t>> contentInMemory(_GMimeObject* object, int encoding);

// Attachments smaller than this are left to GMime: the marker saves nothing on them.
inline constexpr std::size_t kSpliceMinimum = 1u << 20;

// `object` written out, as g_mime_object_write_to_stream writes it. `sizeHint` is room reserved up
// front, so a large message is not copied at every doubling.
// `spliced`, when given, says how many attachments went in after GMime's write.
MessageBytes writeSpliced(_GMimeObject* object, std::size_t sizeHint = 0, std::size_t minimum = kSpliceMinimum,
                          std::size_t* spliced = nullptr);

} // namespace zxp::mail
