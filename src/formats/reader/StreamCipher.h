#pragma once
// AES-256 in counter mode at any byte position of a file, and the two small helpers the stores use
// to find and check their key blocks. Every function here is reentrant.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zxp::roam {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kCtrIvSize = 16;
// Pieces of CtrTransformAt: 4 bytes short of 256 KiB, so a piece never ends on a block boundary
// and the positioning of every next piece is exercised on ordinary files too.
inline constexpr std::size_t kCtrPieceSize = 0x3FFFC;

// An AES-256 encryptor holding its expanded key; the key is cleansed when it is deleted.
struct AesCipher;

AesCipher* CreateAesCipher(const std::uint8_t key[kAesKeySize]);
void DeleteAesCipher(AesCipher* cipher);

struct AesCipherDeleter
{
    void operator()(AesCipher* cipher) const { DeleteAesCipher(cipher); }
};
using AesCipherPtr = std::unique_ptr<AesCipher, AesCipherDeleter>;

// The counter block for byte position p: iv + p / 16 as a 128-bit big-endian number.
void CtrCounterAt(const std::uint8_t iv[kCtrIvSize], std::uint64_t position, std::uint8_t counter[kCtrIvSize]);

// Transforms buffer in place as the bytes at `position` of a counter-mode stream; encrypting and
// decrypting are the same. False only when the cipher library fails (the buffer is then undefined).
[[nodiscard]] bool CtrTransformWithCipher(AesCipher* cipher, const std::uint8_t iv[kCtrIvSize], std::uint64_t position,
                                          std::uint8_t* buffer, std::size_t length);

// The same with a cipher of its own, in pieces of kCtrPieceSize; position advances by length.
// Positions are 64-bit: files beyond 4 GiB are served with the stream they were written with.
[[nodiscard]] bool CtrTransformAt(const std::uint8_t key[kAesKeySize], const std::uint8_t iv[kCtrIvSize],
                                  std::uint64_t& position, std::uint8_t* buffer, std::size_t length);

// Offset just behind the first match of pattern in buffer, or -1. Every start position up to and
// including length - patternLength is tried, so a pattern at the very end is found.
std::int64_t FindBytes(const std::uint8_t* buffer, std::size_t length, const std::uint8_t* pattern,
                       std::size_t patternLength);

// CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF) without the final inversion, as the media's
// records store it.
std::uint32_t RoamCrc32(const void* data, std::size_t length);

} // namespace zxp::roam
