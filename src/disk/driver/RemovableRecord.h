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
#include "formats/disk/MediaRecord.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

namespace mediarec = disk::mediarec;
using disk::FindRemovableRecordOffset;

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
