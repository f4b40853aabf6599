#pragma once
// Background conversion of a disk: one thread per converting disk walks the extents selected for
// conversion (ConversionWalk.h: the whole disk, GPT partitions, MBR primary partitions and logical
// drives), cuts each into chunks and has the disk's synchronisation-queue worker convert them one at
// a time, each written ahead through the chunk journal (ChunkJournal.h). This unit is the thread's
// lifecycle: the claim of a disk, the start, the end of a run and the retirement of the metadata
// once nothing is encrypted any more.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/Sync.h"
#include "disk/driver/ChunkJournal.h"
#include "disk/driver/ConversionWalk.h"
#include "disk/driver/Disk.h"

namespace zxp::fde {

// Interrupt codes of a conversion (2 sleep, 3 hibernation, 4 shutdown and 6 battery come from the
// power paths).
inline constexpr std::uint32_t kInterruptChunkFailed = 5; // a chunk could not be converted
inline constexpr std::uint32_t kStopCodeRemoval = 7;      // eject or removal; also a closed queue
inline constexpr std::uint32_t kInterruptBadExtent = 9;   // an extent of the status block lies outside the disk
inline constexpr std::uint32_t kStopCodeReversal = 8;     // an encryption under way stopped to be reversed

inline constexpr std::uint32_t kDefaultChunkSectors = 1024;

// What one started thread is told.
struct ConversionThreadParams
{
    ZxpFdeDisk* disk = nullptr;
    std::uint8_t resume = 0;  // continue from the recorded fronts
    std::uint8_t chunked = 1; // 0: one sector per chunk
    std::uint8_t request200 = 0;
    std::uint8_t request400 = 0;
    std::uint32_t partitionMask = 0; // 0xFFFFFFFF: the whole disk
    std::uint32_t layoutType = 0;
    std::uint32_t reserved[2] = {};
};

// Per-disk conversion state beside the disk object.
struct ZxpFdeConversionState
{
    std::mutex threadLock; // the thread object: started, waited for, released
    std::unique_ptr<kernel::SystemThread> thread;
    kernel::KernelEvent finished{kernel::EventType::Notification, true};
    std::atomic<std::thread::id> threadId{};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint32_t> lastResult{0}; // the code with which the last run ended
};

// The conversion state of the disk, made on first use; null only when it cannot be had.
ZxpFdeConversionState* ConversionStateOf(ZxpFdeDisk& disk);

// The disk's progress counters: sectors converted by the present (or last stopped) run and the
// sectors it takes in all. Decrypting, "converted" counts what no longer needs decrypting.
void ConversionCounters(ZxpFdeDisk& disk, std::uint64_t& done, std::uint64_t& total);

// Claims the disk (unless resuming) and starts its conversion thread. direction 0 encrypts,
// 1 decrypts; layout 3 converts a removable medium whose media record is loaded, layout 2 converts
// nothing (and claims nothing). 0, or a conversion result, or the thread creation's status.
std::uint32_t StartConversionThread(ZxpFdeDisk& disk, std::uint32_t direction, std::uint32_t partitionMask,
                                    std::uint32_t layoutType, bool resume, bool request200, bool request400);
// Waits until the disk's conversion thread has ended (at once from that thread itself).
void WaitForConversionThread(ZxpFdeDisk& disk);
// Waits for the thread and drops the conversion state (the disk is going away).
void ReleaseConversionState(ZxpFdeDisk& disk);

} // namespace zxp::fde
