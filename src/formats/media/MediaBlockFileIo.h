#pragma once
// The drive-bound zxpmblk.dat on disk: its creation time is part of the key, so the file is never
// re-created; a rewrite puts the new 368 bytes over the old in one write, makes them durable, reads
// them back and, on any failure, writes the previous image back. Name, size, header and birth time
// never change.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/media/MediaBlock.h"

namespace zxp::media {

// The file's birth time (statx) in 100 ns units since 1601, UTC, truncated to 10 ms; nothing when the
// file system reports none.
std::optional<std::uint64_t> BirthTimeKey(int fd);

// The minutes a FAT mount added to turn the stored local times into UTC: "tz=UTC" → 0,
// "time_offset=N" → N, otherwise the kernel's zone (minutes west of Greenwich, negated).
int FatTimeOffsetMinutes(std::string_view mountOptions, int kernelMinutesWest);

// The time keys to try, first the one the mount implies, then those the medium may have been written
// under (UTC, the local zone now and at the file's date), without repeats.
std::vector<std::uint64_t> TimeKeyCandidates(std::uint64_t utcKey, bool hostIsFat, int mountOffsetMinutes);

struct MediaBlockFileRead
{
    int result = kNoMediaBlock;
    MediaBlock block{};
    std::uint64_t timeKey = 0; // the key the block opened with
};

// Reads and opens path (kMediaOk, kNoMediaBlock or kMediaBlockElsewhere).
MediaBlockFileRead ReadMediaBlockFile(const std::string& path, const roam::DeviceIdentity& device, bool hostIsFat,
                                      int mountOffsetMinutes);

struct RewriteHooks
{
    // Called at "before-write", "after-write" (before fsync) and "after-fsync"; tests end the process
    // there to check that the medium still opens.
    std::function<void(const char* point)> commitPoint;
    // Stands in for pwrite, to inject short and failed writes.
    std::function<long(int fd, const void* data, std::size_t length, long offset)> write;
};

// True when the new block is on the medium; false leaves the previous image (or reports that even
// that could not be written back).
[[nodiscard]] bool RewriteMediaBlockFile(const std::string& path, const MediaBlock& block,
                                         const roam::DeviceIdentity& device, std::uint64_t timeKey,
                                         const RewriteHooks& hooks = {});

// How a folder's file system keeps times: FAT keeps local times that the mount turned into UTC by
// an offset the key must undo.
struct HostTimeRule
{
    bool hostIsFat = false;
    int mountOffsetMinutes = 0;
};
HostTimeRule MediaHostTimeRule(const std::string& folder);

// Makes a new drive-bound file at path (never over an existing one) with a fresh header, bound to its
// own birth time as the reader will read it. False, with no file left, when it cannot.
[[nodiscard]] bool CreateMediaBlockFile(const std::string& path, const MediaBlock& block,
                                        const roam::DeviceIdentity& device, const HostTimeRule& rule);
// Overwrites the file with zeros, makes that durable and removes it; true when there is none now.
[[nodiscard]] bool EraseMediaBlockFile(const std::string& path);

} // namespace zxp::media
