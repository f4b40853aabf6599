#pragma once
// The armoured text message: encrypted text that survives being pasted into mail, quoted in
// replies and re-wrapped.
//
//   ------ZXP BEGIN MSG------
//   Encrypted with Zentrox+. <address>
//
//   <base64 of the scrambled 212-byte key header (284 characters)><base64 of the ciphertext>,
//   cut into lines of 50 characters
//   -------ZXP END MSG-------
//
// Lines end in CR LF. The key header is the one of encrypted files, with the message's own rules:
// header digest over bytes 0-170, body digest over the ciphertext's base64 less its last character.
// A reader finds every block in a text, also blocks inside decrypted plaintext, and puts the plain
// text in place of each, keeping the text around it and the quote prefix of quoted replies.
#include "file-api/CoreCrypto.h"
#include "file-api/EncFormat.h"
#include "platform/SecureBuffer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::maf {

inline constexpr std::string_view kBeginMarker = "------ZXP BEGIN MSG------";
inline constexpr std::string_view kBeginPrefix = "------ZXP BEGIN";
inline constexpr std::string_view kEndMarker = "-------ZXP END MSG-------";
inline constexpr std::size_t kHeaderBase64Length = 284;
inline constexpr std::size_t kPayloadLineLength = 50;
inline constexpr std::size_t kMaxBannerBytes = 512;
// Decrypted texts grow with every quote prefix put back; past this size a text is refused
// (NoMemory) rather than allowed to take the machine's memory.
inline constexpr std::size_t kMaxDecryptedText = 512u << 20;

namespace decryptFlag {
inline constexpr std::uint32_t NeverPrompt = 0x02;
inline constexpr std::uint32_t AlwaysViewer = 0x08;
inline constexpr std::uint32_t KeepPartial = 0x10;
inline constexpr std::uint32_t NeverViewer = 0x20;
} // namespace decryptFlag

// "\r\n" banner "\r\n", the banner cut to kMaxBannerBytes at a character boundary.
std::string formattedBanner(std::string_view banner);

// The size that flag 0x01 reports: never less than the message made of `plainLength` bytes.
std::size_t armouredSizeEstimate(std::size_t plainLength, std::size_t formattedBannerLength);

// EncodeArmouredMessage: `key` names the token key (its token serial is the logged-in token) or
// the passphrase; for a passphrase its key id pair is stored as given (normally 0).
std::uint32_t EncodeArmouredMessage(const KeyChoice& key, std::span<const std::uint8_t> plaintext, bool forceViewer,
                                    std::string_view banner, CoreCrypto& crypto, std::string& message);

// What decoding needs beyond the text.
struct DecodeContext
{
    std::uint32_t tokenSerial = 0;
    CoreCrypto* crypto = nullptr;
    // The passphrase digest: the caller's, or the one entered for an earlier block of the same text.
    std::optional<Digest> passphrase;
    bool mayPrompt = true;
    // Asks for the passphrase: 0 and the digest, or the prompt's cancel or error code.
    std::function<std::uint32_t(Digest& digest)> enterPassphrase;
    // "Message may be corrupt, continue?" when the decoded length differs from the header's.
    std::function<bool()> continueDespiteLength;
    // "Display the text decrypted so far?" after a later block failed with `code`.
    std::function<bool(std::uint32_t code)> keepPartialText;

    ~DecodeContext();
};

// Replaces the first block of `text` by its plain text (DecodeArmouredBlock).
std::uint32_t DecodeArmouredBlock(std::string_view text, DecodeContext& context, SecureBuffer& result);

// Decrypts every block of `text`, also blocks that decrypted text holds (DecryptArmouredText).
// 0, ViewerRequested when a block asked for the viewer, or the failure; with decryptFlag::
// KeepPartial a later failure keeps the text decrypted so far without asking.
std::uint32_t DecryptArmouredText(std::string_view text, std::uint32_t flags, DecodeContext& context,
                                  SecureBuffer& result);

// The first block's key header, found and checked as for decryption (NotValid when there is no
// block or its header fails).
std::uint32_t ReadFirstArmouredHeader(std::string_view text, CoreCrypto& crypto, ZxpEncHeader& header);

// GetArmouredHeaderField: one field of the first block's header by its selector (1 version,
// 2 plaintext length, 4 the word at 48, 8 flags, 16 time, 64 IV, 128 algorithm to key id,
// 256 header digest, 512 body digest); NoBlock for another selector.
std::uint32_t GetArmouredHeaderField(std::string_view text, std::uint32_t selector, CoreCrypto& crypto,
                                     std::vector<std::uint8_t>& field);

} // namespace zxp::maf
