#pragma once
// The check word of every 512-byte metadata block: CRC-32 with the reflected polynomial 0xEDB88320,
// initial register 0xFFFFFFFF and no final inversion, over the whole block with its last 32-bit word
// (offset 508) taken as zero; the result is stored little-endian in that word.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

inline constexpr std::size_t kMetadataBlockSize = 512;
inline constexpr std::size_t kBlockCrcOffset = 508;

// The raw register update: no initial or final inversion of its own.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length);
// The check word of a block, whatever its last word holds now.
std::uint32_t ZxpBlockCrc32Compute(const std::uint8_t* block512);
// Computes the check word, stores it at offset 508 and returns it.
std::uint32_t ZxpBlockCrc32(std::uint8_t* block512);
bool ZxpBlockCrc32Valid(const std::uint8_t* block512);

} // namespace zxp::disk
