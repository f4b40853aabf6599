#pragma once
// The record that describes an encrypted removable medium (316 bytes inside one sector: sector 0,
// or the first sector of the medium's first partition): finding it, and taking from it the medium's
// conversion state and its sector key, which is wrapped under the medium's data key.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "disk/driver/Disk.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

namespace mediarec {
inline constexpr std::size_t kSize = 316;
inline constexpr std::size_t kTableHint = 4; // 16-bit big-endian: above 256, no partition table
inline constexpr std::size_t kMediumFlags = 6;
inline constexpr std::size_t kWrappedKey = 96;
inline constexpr std::size_t kWrappedKeySize = 64;
inline constexpr std::size_t kKeyIv = 160;
inline constexpr std::size_t kConversionFlags = 192;
inline constexpr std::size_t kFirstSector = 196;
inline constexpr std::size_t kEndSector = 204;
inline constexpr std::size_t kFront = 212;
inline constexpr std::size_t kStopCode = 220;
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

// The loaded record as requests see it: the record sector as loaded, where the record lies in it and
// which sector it is. Never changed once published; wiped when the last reader lets it go.
struct ZxpFdeRecordView
{
    std::array<std::uint8_t, 512> sector{};
    std::uint64_t recordSector = 0;
    std::int32_t offset = 0; // the record fits whole: offset + mediarec::kSize <= 512

    ZxpFdeRecordView() = default;
    ZxpFdeRecordView(const ZxpFdeRecordView&) = delete;
    ZxpFdeRecordView& operator=(const ZxpFdeRecordView&) = delete;
    ~ZxpFdeRecordView();
    const std::uint8_t* record() const { return sector.data() + offset; }
};

// The record the disk's requests use now, or null. One load per request: the view stays whole and
// alive for as long as the caller holds it, whatever reloads or drops happen meanwhile.
std::shared_ptr<const ZxpFdeRecordView> CurrentRecordView(const ZxpFdeDisk& disk);

// Asks for the medium's 32-byte data key by the references in its record (the key request of the
// control interface); fills key32 and answers 0, or a failure.
using RemovableKeyRequester = std::function<NTSTATUS(const std::uint8_t* record316, SecureBuffer& key32)>;

// The requester the driver uses when none is passed; none set: every request fails.
void SetRemovableKeyRequester(RemovableKeyRequester requester);

// Without refresh the loaded record, else finds the record on the medium again and loads it. Null
// when the disk has none (or its sectors are not 512 bytes). The pointer is into the disk's copy of
// the record sector.
std::uint8_t* LocateRemovableRecord(ZxpFdeDisk& disk, bool refresh);
// Refreshes the record and takes the medium's state and key from it: 0, STATUS_ACCESS_DENIED when the
// medium has no record, or the key request's failure (the disk's key is then switched off).
NTSTATUS LoadRemovableRecord(ZxpFdeDisk& disk, const RemovableKeyRequester& requester = {});
// Forgets the record and everything taken from it: status, regions and key are wiped.
void DropRemovableRecord(ZxpFdeDisk& disk);

} // namespace zxp::fde
