#pragma once
// The encrypted single-file format (.zxp): a 34-byte outer header, the 212-byte key header and the
// body, exactly as long as the plain file.
//
//   outer header  magic 42 96 "ZXPENC", kind E7F0 (plain); length = plain size + 212 and the file
//                 digest (header ‖ unchained body) through the header scramble
//   key header    ZxpEncHeader through the header scramble; header digest over bytes 0-171, body
//                 digest over the body ciphertext before the body chain
//   body          the plain file transformed as one stream from offset 0, then the body chain
//
// Writer and reader work on ByteFiles; where the files live, how a target is replaced and what the
// user is asked is the file API's business (FileApi.h).
#include "file-api/ByteFile.h"
#include "file-api/CoreCrypto.h"
#include "file-api/EncFormat.h"

#include <cstdint>

namespace zxp::maf {

// Pieces the body is read and transformed in (20 cipher runs of 65,535 bytes), and pieces of the
// read-back digests.
inline constexpr std::size_t kBodyPieceSize = 20 * 65535;
inline constexpr std::size_t kReadBackPieceSize = 1u << 20;

// Writes `plainSize` bytes of `source` (at its current position) encrypted into `target`, which
// must be empty, readable and writable. 0 or a code; a failed write leaves `target` incomplete.
std::uint32_t WriteEncryptedFile(ByteFile& source, std::uint32_t plainSize, ByteFile& target, const KeyChoice& key,
                                 CoreCrypto& crypto);

// Reads and checks an encrypted file of `fileSize` bytes from its start: the outer header, the key
// header and its digest, and the file and body digests in one pass over the body. On 0, `header`
// holds the unscrambled key header. Nothing is decrypted here.
std::uint32_t ReadEncryptedFileHeaders(ByteFile& source, std::uint64_t fileSize, ZxpEncHeader& header,
                                       CoreCrypto& crypto);

// The key of a token-keyed file: the token must hold the key the header names, with the header's
// algorithm (KeyNotHeld otherwise).
std::uint32_t ResolveHeaderKey(const ZxpEncHeader& header, std::uint32_t tokenSerial, CoreCrypto& crypto,
                               KeyChoice& key);

// Transforms the stored key-check block and compares the marker: 0, WrongPassphrase for a
// passphrase-keyed header, NotValid otherwise; the transform's own failure passes through.
std::uint32_t CheckKey(const ZxpEncHeader& header, const KeyChoice& key, CoreCrypto& crypto);

// Decrypts the body of a checked file into `target` (at its current position).
std::uint32_t DecryptEncryptedFileBody(ByteFile& source, const ZxpEncHeader& header, ByteFile& target,
                                       const KeyChoice& key, CoreCrypto& crypto);

// The key header of a file without decrypting anything: NotEncryptedFile when magic or kind are
// wrong, IntegrityFailed when the header digest is; the outer length and the other digests are
// not checked.
std::uint32_t ReadEncryptedFileInfo(ByteFile& source, ZxpEncHeader& header, CoreCrypto& crypto);

// One direction of the body transform over `count` bytes: forward encrypts, adds the ciphertext to
// `digest` when one is given and chains it; reverse unchains and decrypts.
enum class BodyDirection
{
    Forward,
    Reverse,
};
std::uint32_t EncryptFileBody(ByteFile& source, ByteFile& target, std::uint64_t count, DigestContext* digest,
                              std::span<const std::uint8_t, kIvSize> iv, const KeyChoice& key, CoreCrypto& crypto,
                              BodyDirection direction);

} // namespace zxp::maf
