#pragma once
// A new disc's media block: a random data key, wrapped once by the chosen key of the user's
// key-file and, with password access, once by a key derived from the password, with the key check
// and everything a reader needs to find the key. Version 1 of the disc format, which discs already
// made and the portable reader rely on: every file and the key check use the one data key from the
// same counter start.
#include <cstdint>
#include <string_view>

#include "formats/media/MediaBlock.h"
#include "platform/SecureBuffer.h"

namespace zxp::optical {

// Flags this writer sets: 0x12 always, 0x20 with password access.
inline constexpr std::uint32_t kDiscFlags = 0x12;
inline constexpr std::uint8_t kDiscFormatVersion = 1;
inline constexpr std::size_t kFileIvSize = 32;

struct BuiltMediaBlock
{
    media::MediaBlock block{};
    SecureBuffer dataKey; // 32 bytes
    SecureBuffer fileIv;  // 32 bytes: the IV seed, then its first 12 bytes
};

// False when the key's information cannot be read, random bytes cannot be had or any wrap fails;
// then nothing is handed out and every intermediate is wiped. tokenName: the key-file's narrow
// name (its first 16 bytes are stored). password: UTF-8, empty without access; password access with
// an empty password is refused (a disc no password could ever open).
[[nodiscard]] bool BuildMediaBlock(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId,
                                   bool passwordAccess, std::string_view password, std::string_view tokenName,
                                   BuiltMediaBlock& out);

} // namespace zxp::optical
