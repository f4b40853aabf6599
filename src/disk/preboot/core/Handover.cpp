/*
 * Leaves a checked block in low memory and two firmware variables for the operating system, and
 * reads the Secure Boot state. PlaceHandoverBlock scans the low pages for an earlier block's magic
 * and tries to claim that page, else allocates a fresh one; either way the block is cleared and
 * stamped anew. The check word covers the whole block, so a later change to any field needs it
 * computed and stored again.
 */
#include "disk/preboot/core/Handover.h"

#include "disk/preboot/core/Format.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"

namespace zxp::boot {

namespace hb = disk::handover;

// Feeds the CRC in three runs: the bytes before the check field, four zeros in its place, and the
// bytes after it. The block is not modified, and a check word already stored in it has no
// influence on the result.
std::uint32_t HandoverCheckWord(const std::uint8_t* block)
{
    const std::uint8_t zero[4] = {};
    std::uint32_t crc = disk::Crc32Update(0xFFFFFFFFu, block, hb::kChecksum);
    crc = disk::Crc32Update(crc, zero, sizeof zero);
    return disk::Crc32Update(crc, block + hb::kChecksum + 4, hb::kBlockSize - hb::kChecksum - 4);
}

void InitialiseHandoverBlock(std::uint8_t* block)
{
    disk::wipeBytes(block, hb::kBlockSize);
    zxp::storeLe32(block, hb::kMagic);
    zxp::storeLe32(block + hb::kFlags, hb::kFlagAlwaysSet);
    zxp::storeLe32(block + hb::kKeyAreaMagic, hb::kKeyAreaMagicValue);
    __builtin_memset(block + hb::kDiskKey, hb::kDiskKeyFiller, hb::kDiskKeySize);
    // Has to come last, since the check word covers every field written above.
    zxp::storeLe32(block + hb::kChecksum, HandoverCheckWord(block));
}

namespace {

void traceMemoryMap(Firmware& firmware)
{
    std::size_t count = 0;
    if (firmware.GetMemoryMap(nullptr, &count) != kBufferTooSmall) {
        TraceF(firmware, "Failed allocate memory in GetMemoryMap call\n");
        return;
    }
    // A fixed array on the stack, because this runs after a page allocation has failed and should
    // not depend on another one.
    constexpr std::size_t kRoom = 96;
    MemoryDescriptor map[kRoom];
    count = kRoom;
    const Status status = firmware.GetMemoryMap(map, &count);
    if (IsError(status) && status != kBufferTooSmall) {
        TraceF(firmware, "Failed allocate memory in GetMemoryMap call\n");
        return;
    }
    // When the map is larger than the array, count may come back as the number needed; 120 is cut
    // to 96 so that the loop stays inside the array.
    if (count > kRoom)
        count = kRoom;
    for (std::size_t i = 0; i < count; ++i)
        TraceF(firmware, "MemoryMap %4d %10d :%10llx <-> %10llx\n", static_cast<int>(map[i].type),
               static_cast<int>(map[i].pages), static_cast<unsigned long long>(map[i].physicalStart),
               static_cast<unsigned long long>(map[i].virtualStart));
}

} // namespace

Status PlaceHandoverBlock(Firmware& firmware, HandoverPlacement* placement)
{
    *placement = HandoverPlacement{};
    TraceF(firmware, "Searching for previously allocated loader params...\n");
    // Page 0 is never looked at: a stray magic there is not ours, and the page is often unmapped.
    for (std::uint64_t address = kPageSize; address < kHandoverSearchTop; address += kPageSize) {
        std::uint8_t* page = firmware.Physical(address, hb::kBlockSize);
        if (page == nullptr || zxp::loadLe32(page) != hb::kMagic)
            continue;
        // A page whose magic survived a reset is free memory again; one the firmware still holds
        // belongs to someone else and is never written.
        if (!IsError(firmware.AllocatePagesAt(address, MemoryType::RuntimeServicesData, 1))) {
            TraceF(firmware, "Found previously allocated hook params @ %lld\n", static_cast<long long>(address));
            placement->block = page;
            placement->address = address;
            InitialiseHandoverBlock(page);
            return kSuccess;
        }
        TraceF(firmware, "Loader params @ %llX are not free: left alone\n", static_cast<unsigned long long>(address));
        // The search ends at the first magic whether or not its page could be had, so at most one
        // foreign address is recorded. Both fields stay set even if the fresh allocation below
        // fails.
        placement->foreignBlockSkipped = true;
        placement->foreignAddress = address;
        break;
    }

    std::uint64_t address = 0;
    const Status status =
        firmware.AllocatePagesBelow(kHandoverAllocationLimit, MemoryType::RuntimeServicesData, 1, &address);
    TraceF(firmware, "AllocateLegacyMemory : Returned %llx.  Addx: %llX\n", static_cast<unsigned long long>(status),
           static_cast<unsigned long long>(address));
    // Address 0 counts as a failure even when the firmware reports success.
    std::uint8_t* page = IsError(status) || address == 0 ? nullptr : firmware.Physical(address, hb::kBlockSize);
    if (page == nullptr) {
        traceMemoryMap(firmware);
        TraceF(firmware, "Failed to allocate low-mem for loader data\n");
        return kOutOfResources;
    }
    placement->block = page;
    placement->address = address;
    InitialiseHandoverBlock(page);
    return kSuccess;
}

void UpdateFlagsVariable(Firmware& firmware)
{
    std::uint8_t value[4] = {};
    std::size_t size = sizeof value;
    std::uint32_t attributes = 0;
    const Status status = firmware.GetVariable(u"flags", kZxpVariableGuid, &attributes, &size, value);
    std::uint32_t flags;
    // Only an exact four-byte value is merged: a stored 0x100 becomes 0x17B. A successful read of
    // a shorter value falls through to the return and changes nothing.
    if (status == kSuccess && size == sizeof value)
        flags = zxp::loadLe32(value) | kFlagsVariableBits;
    else if (status == kNotFound)
        flags = kFlagsVariableBits;
    else
        return;
    zxp::storeLe32(value, flags);
    (void)firmware.SetVariable(u"flags", kZxpVariableGuid, kVariableVolatileAttributes, sizeof value, value);
}

void WriteLoaderVersion(Firmware& firmware)
{
    std::uint8_t value[4];
    zxp::storeLe32(value, kLoaderVersion);
    (void)firmware.SetVariable(u"ZXLoaderVersion", kZxpVariableGuid, kVariableVolatileAttributes, sizeof value, value);
}

Status ReadSecureBootState(Firmware& firmware, bool* on)
{
    std::size_t size = 0;
    std::uint32_t attributes = 0;
    Status status = firmware.GetVariable(u"SecureBoot", kGlobalVariableGuid, &attributes, &size, nullptr);
    // Success is the wrong answer to a zero-sized buffer, so it becomes kDeviceError; otherwise
    // the caller would see kSuccess with *on never set.
    if (status != kBufferTooSmall)
        return IsError(status) ? status : kDeviceError;
    if (size == 0)
        return kBadBufferSize;
    auto* buffer = static_cast<std::uint8_t*>(firmware.AllocatePool(size));
    if (buffer == nullptr)
        return kOutOfResources;
    status = firmware.GetVariable(u"SecureBoot", kGlobalVariableGuid, &attributes, &size, buffer);
    // The second call may change size, so it is tested again before the first byte is read. On an
    // error *on keeps the caller's value.
    if (!IsError(status))
        *on = size != 0 && buffer[0] != 0;
    firmware.FreePool(buffer);
    return status;
}

} // namespace zxp::boot
