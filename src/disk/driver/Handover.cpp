#include "disk/driver/Handover.h"

#include <cstring>

#include "disk/driver/DriverParameters.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;
using namespace handover;

namespace {

// The physical address of the first magic word found, scanning pages downwards and each page
// from its top, or 0.
std::uint64_t findBlock(PhysicalMemory& memory)
{
    for (std::uint64_t page = kScanTop; page >= kScanBottom; page -= kPageSize) {
        auto mapped = memory.map(page, kPageSize);
        if (!mapped)
            continue; // a page that cannot be mapped is skipped
        for (std::size_t offset = kPageSize - 16;; offset -= 16) {
            if (zxp::loadLe32(mapped->data() + offset) == kMagic)
                return page + offset;
            if (offset == 0)
                break;
        }
    }
    return 0;
}

} // namespace

NTSTATUS ScanHandoverBlock(PhysicalMemory& memory, std::uint32_t driverOptions, std::uint8_t* copyOut,
                           const HandoverTargets& targets)
{
    if ((driverOptions & kOptionSkipHandoverScan) != 0)
        return STATUS_SUCCESS;
    const std::uint64_t at = findBlock(memory);
    if (at == 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto mapped = memory.map(at, kBlockSize);
    if (!mapped)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::uint8_t* block = mapped->data();

    if (targets.keyBuffer != nullptr)
        std::memcpy(targets.keyBuffer, block + kDiskKey, kDiskKeySize);
    if (targets.keyHandedOver != nullptr)
        *targets.keyHandedOver = true;

    std::uint32_t flags = zxp::loadLe32(block + kFlags);
    if ((flags & kFlagSingleSignOn) != 0 && (flags & kFlagSingleSignOnVoid) == 0) {
        // The text must end before the key area; one that does not was not written by a pre-boot
        // manager and is not passed on.
        const char* text = reinterpret_cast<const char*>(block + kSingleSignOnText);
        const std::size_t room = kKeyAreaMagic - kSingleSignOnText;
        const void* end = std::memchr(text, 0, room);
        const std::size_t length = end != nullptr ? static_cast<const char*>(end) - text : room;
        const bool kept =
            end != nullptr && length != 0 && targets.storeSingleSignOn && targets.storeSingleSignOn(text, length + 1);
        if (!kept) {
            flags &= ~kFlagSingleSignOn;
            zxp::storeLe32(block + kFlags, flags);
        }
    }

    if (copyOut != nullptr) {
        std::memcpy(copyOut, block, kBlockSize);
        // The copy lives as long as the driver and is only queried for its flags, digest, login
        // state and slot: the single-sign-on text and the disk key have been taken and go.
        secureWipe(copyOut + kSingleSignOnText, kKeyAreaMagic - kSingleSignOnText);
        secureWipe(copyOut + kDiskKey, kDiskKeySize);
    }
    secureWipe(block, kBlockSize);
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
