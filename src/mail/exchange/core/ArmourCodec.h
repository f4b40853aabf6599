#pragma once
// The extension's own reader and writer of armoured text messages. The block it writes:
//
//   ------ZXP BEGIN MSG------ CR LF banner CR LF CR LF
//   base64(scrambled 212-byte key header) base64(ciphertext), in lines of 50 joined by CR LF
//   CR LF -------ZXP END MSG-------
//
// Messages it writes are read by the message-and-file library and the reverse: the records,
// scramble, base64 and key-check marker are the format's own (file-api/EncFormat.h), the flow here
// is the extension's. Plaintext is UTF-8; results that hold it are wiped when released.
#include "file-api/EncFormat.h"
#include "mail/exchange/core/ExchRecords.h"
#include "platform/SecureBuffer.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::exch {

inline constexpr std::size_t kArmourLineWidth = 50;
inline constexpr std::size_t kHeaderTextLength = 284;

// ContainsArmouredBlock: "------ZXP BEGIN" and the end marker after it.
bool ContainsArmouredBlock(std::string_view text);

// ReadArmouredHeader: the checked key header of the first block, without decrypting anything;
// false when there is no block or it has no valid header.
bool ReadArmouredHeader(std::string_view text, maf::ZxpEncHeader& header);

// ReadArmouredHeaderField: one field of the first block's header by selector (1 version, 2 plain
// size, 4 the word at 48, 8 flags, 16 time, 32 token identifier, 64 IV, 128 key reference, 256
// header digest, 512 body digest). NoArmouredBody without a block, Failed for a bad header or
// selector.
std::uint32_t ReadArmouredHeaderField(std::string_view text, std::uint32_t selector, std::vector<std::uint8_t>& out);

// EncodeBlock: the armoured block of the plaintext. The key is `use` when given (the header then
// names that key), else the process's message key choice; header and cipher always name the same
// key. `flags` adds header flag bits; forceViewer sets bit 0.
std::uint32_t EncodeBlock(std::string_view plaintext, bool forceViewer, const KeyUseRecord* use, std::uint32_t flags,
                          std::string& out);

// DecodeBlock: the text with its first block replaced by the block's plaintext, quoted again with
// the block's quote prefix. Without `use` the key is the header's (looked up on the logged-in
// token) or a password the user is asked for.
std::uint32_t DecodeBlock(std::string_view text, const KeyUseRecord* use, SecureBuffer& out);

// DecodeText: every block of the text, blocks inside decrypted text too. After a later block
// fails, the text decrypted so far is kept (asked unless either take-partial flag is set).
// ViewerRequired (with the text) when a block asked for the viewer.
std::uint32_t DecodeText(WindowHandle owner, std::string_view text, bool takePartial, const KeyUseRecord* use,
                         bool takePartial2, SecureBuffer& out);

} // namespace zxp::exch
