#pragma once
// The record that describes an encrypted removable medium: 316 bytes inside one sector of the
// medium (sector 0, or the first sector of its first partition: the volume's boot sector either
// way), at a 4-byte-aligned offset. The folder filter writes it when a stick is set up for
// full-disk encryption; the full-disk driver reads it, takes the medium's key through it and keeps
// its conversion's progress in it.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zxp::disk {

namespace mediarec {
inline constexpr std::size_t kSize = 316;
inline constexpr std::size_t kTableHint = 4;   // 16-bit big-endian: above 256, no partition table
inline constexpr std::size_t kMediumFlags = 6; // bit 0: the medium is (to be) encrypted
// The references the key request passes on unchanged: the key check's initialisation vector, the
// key's slot, identifier and sub-identifier, and the key check.
inline constexpr std::size_t kCheckIv = 10;
inline constexpr std::size_t kKeySlot = 30;
inline constexpr std::size_t kKeyId = 31;
inline constexpr std::size_t kSubId = 35;
inline constexpr std::size_t kKeyCheck = 71;
inline constexpr std::size_t kWrappedKey = 96; // the sector key, AES-256-CFB under the data key
inline constexpr std::size_t kWrappedKeySize = 64;
inline constexpr std::size_t kKeyIv = 160;
inline constexpr std::size_t kConversionFlags = 192;
inline constexpr std::size_t kFirstSector = 196;
inline constexpr std::size_t kEndSector = 204;
inline constexpr std::size_t kFront = 212;
inline constexpr std::size_t kStopCode = 220;
inline constexpr std::size_t kFileSystemName = 244; // the boot sector's bytes 3..10
} // namespace mediarec

// The byte offset of a record's "ZXRS" magic in a sector, at a 4-byte-aligned offset where the whole
// record fits (0..196), or -1 when none fits. A magic found where the record would run past the
// sector is no record: taking it would read and write beyond the sector copy.
inline int FindRemovableRecordOffset(const std::uint8_t* sector512)
{
    for (std::size_t at = 0; at + mediarec::kSize <= 512; at += 4) {
        if (std::memcmp(sector512 + at, "ZXRS", 4) == 0)
            return static_cast<int>(at);
    }
    return -1;
}

} // namespace zxp::disk
