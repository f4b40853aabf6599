#pragma once
// The per-disk object as far as the driver context needs it: its devices and number, the flags
// that start-up, shutdown and the log look at, and the disk's synchronisation queue.
#include <atomic>
#include <cstdint>
#include <memory>

#include "disk/driver/SyncQueue.h"
#include "disk/kernel/Io.h"

namespace zxp::fde {

struct ZxpFdeDisk
{
    kernel::DeviceObject* filterDevice = nullptr;
    kernel::DeviceObject* physicalDevice = nullptr;
    std::uint32_t diskNumber = 0;
    std::uint8_t slotIndex = 0;
    std::atomic<std::uint8_t> bootDisk{0};
    std::atomic<std::uint8_t> conversionPaused{0};
    std::atomic<std::uint8_t> conversionThreadRunning{0};
    std::atomic<std::uint32_t> stopCode{0};
    std::uint32_t chunkMultiplier = 0;
    std::unique_ptr<ZxpFdeSyncQueue> syncQueue;
};

// Readies a disk object for the slot: chunk multiplier and synchronisation queue.
NTSTATUS InitDisk(ZxpFdeDisk& disk, std::uint8_t slotIndex);
// Performs what the disk's queue still holds and stops its worker.
void DestroyDisk(ZxpFdeDisk& disk);
// Stops the disk's conversion with the stop code; nothing when no conversion thread runs.
NTSTATUS StopConversion(ZxpFdeDisk& disk, std::uint32_t stopCode);

} // namespace zxp::fde
