#pragma once
// How a file below a protected folder is kept on disk: a 64-byte header, then the body, where body
// byte o is plaintext byte o XOR the token key's keystream at offset o. The keystream is seekable
// and its own inverse, so reads and writes at any offset touch only the bytes they name; a format
// with a chained body or a whole-file digest would rewrite the file for every write.
//
// Header: "ZXF1", u16 version 1, u16 header length 64, u32 key id, u16 sub-id, u8 API algorithm
// (1 Blowfish, 2 3DES, 3 AES), u8 0, 20-byte IV, zeros to offset 60, u32 CRC-32 of bytes 0-59. All
// little-endian. These bytes are frozen: stored files must open on every later version.
//
// Known limits of the format: a file keeps its IV until it is created again or cut to length 0, so
// bytes overwritten in place reuse the keystream at their offsets; and there is no integrity tag,
// so a changed ciphertext byte changes the plaintext byte silently.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zxp::folderfilter::overlay {

inline constexpr std::size_t kStoredHeaderSize = 64;
inline constexpr std::size_t kStoredIvSize = 20;
inline constexpr std::uint16_t kStoredVersion = 1;

namespace storedoff {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t version = 4;
inline constexpr std::size_t headerLength = 6;
inline constexpr std::size_t keyId = 8;
inline constexpr std::size_t subId = 12;
inline constexpr std::size_t algorithm = 14;
inline constexpr std::size_t iv = 16;
inline constexpr std::size_t crc = 60;
} // namespace storedoff

struct StoredHeader
{
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    std::uint8_t algorithm = 0; // the token API's algorithm id
    std::array<std::uint8_t, kStoredIvSize> iv{};
};

using StoredHeaderBytes = std::array<std::uint8_t, kStoredHeaderSize>;

StoredHeaderBytes encodeStoredHeader(const StoredHeader& header);
// The header at the start of `bytes`, or nothing: fewer than 64 bytes, another magic, version or
// length, an algorithm outside 1..3, a non-zero reserved byte or a CRC that does not match. Such a
// file is shown as it is.
std::optional<StoredHeader> decodeStoredHeader(std::span<const std::uint8_t> bytes);

} // namespace zxp::folderfilter::overlay
