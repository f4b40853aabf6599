#pragma once
// The extension's own writer and reader of the encrypted-file format (.zxp), byte-compatible with
// the message-and-file library's: a 34-byte outer header, the 212-byte key header and the body,
// enciphered in 65,535-byte chunks at a running offset and byte-chained. Every length read from a
// file is checked against the file before it is used; partial targets are the caller's to delete.
#include "mail/exchange/core/ExchRecords.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace zxp::exch {

// Pieces the body is enciphered in, and pieces of the read-back digests.
inline constexpr std::size_t kFileBodyPiece = 20 * 65535;
inline constexpr std::size_t kDigestPiece = 1u << 20;

// WriteEncryptedFile: source encrypted into target (created or replaced; never through a symlink).
// The key is `use` when given (the header then names that key), else the one the token identifier,
// key reference, slot (0xFFFF: the password hash) describe. 0 or a status.
std::uint32_t WriteEncryptedFile(const std::filesystem::path& source, const std::filesystem::path& target,
                                 std::span<const std::uint8_t, kTokenIdSize> tokenId, const MessageKeyRef& ref,
                                 std::uint16_t slot, std::span<const std::uint8_t, kHashSize> passwordHash,
                                 std::uint32_t extraFlags, const KeyUseRecord* use);

// ReadEncryptedFile: source checked (outer header, length, header and both digests) and decrypted
// into target; the key is the header's on the logged-in token, or a password the user gives.
std::uint32_t ReadEncryptedFile(const std::filesystem::path& source, const std::filesystem::path& target);

// PrepareAttachment: what goes into a message for a saved attachment file. A ".zxp" file that
// already is an encrypted file, a key request, key update or archive, and an empty file are
// copied to `target` unchanged; anything else is encrypted with the attachment key choice into
// `target` + ".zxp" (and `target` gets the extension).
std::uint32_t PrepareAttachment(const std::filesystem::path& saved, std::string& target, const KeyUseRecord* use);

// True when the file starts with the encrypted-file signature.
bool HasEncryptedFileSignature(const std::filesystem::path& path);

} // namespace zxp::exch
