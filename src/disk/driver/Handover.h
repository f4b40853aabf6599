#pragma once
// Reception of the hand-over block that the pre-boot manager leaves in conventional memory: the
// driver finds it, takes the disk key and the single-sign-on text, keeps a copy for its later
// queries, and wipes the block in memory so that the key does not survive there.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "devices/kernel/NtStatus.h"
#include "devices/kernel/PhysicalMemory.h"
#include "formats/disk/HandoverBlock.h"

namespace zxp::fde {

using kernel::NTSTATUS;

namespace handover {
// The block's layout is shared with the pre-boot manager that writes it.
using namespace disk::handover;

// Where the scan looks: pages from 0xA0000 down to 0x1000, magic at 16-byte steps.
inline constexpr std::uint64_t kScanTop = 0xA0000;
inline constexpr std::uint64_t kScanBottom = 0x1000;
inline constexpr std::uint64_t kPageSize = 4096;
} // namespace handover

// Where the block's secrets go.
struct HandoverTargets
{
    std::uint8_t* keyBuffer = nullptr; // 64 bytes; the disk key goes into the first 32
    bool* keyHandedOver = nullptr;
    // Takes the single-sign-on text with its terminator; false when it could not be kept.
    std::function<bool(const char* text, std::size_t lengthWithTerminator)> storeSingleSignOn;
};

// 0 when a block was found and taken (and `copyOut`, when given, holds the kept copy);
// STATUS_OBJECT_NAME_NOT_FOUND when there is none; STATUS_INSUFFICIENT_RESOURCES when the block
// cannot be mapped. With option bit 0x200 nothing is mapped and the answer is 0.
NTSTATUS ScanHandoverBlock(kernel::PhysicalMemory& memory, std::uint32_t driverOptions, std::uint8_t* copyOut,
                           const HandoverTargets& targets);

} // namespace zxp::fde
