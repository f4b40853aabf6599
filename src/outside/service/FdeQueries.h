#pragma once
// The full-disk state questions that the service answers from the driver host: each builds the
// driver's request record, sends it and turns the answer into the record the callers expect.
// Every function returns the call's result: 0, the driver's result code, or kDriverRequestFailed
// when the host did not answer.
#include <array>
#include <cstdint>
#include <vector>

#include "outside/service/FdeControl.h"
#include "platform/SecureBuffer.h"

namespace zxp::service {

struct FdeProgress
{
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint8_t state = 0;
    std::uint8_t second = 0; // 3 or 4 when the disk is not tracked, else 0
};

// Hand-over answer of the driver (system query 6), and where the hook information takes it from.
inline constexpr std::size_t kHookFlags = 0;
inline constexpr std::size_t kHookUses = 8;
inline constexpr std::size_t kHookUserIndex = 16;
inline constexpr std::size_t kHookDigest = 42;
inline constexpr std::size_t kDigestSize = 20;

// Full-disk encryption in use: kAnsweredNo; not in use (or no driver host on this machine): 0.
std::uint32_t fdeUninstallConditions(FdeControl& control);
// 0 only when this boot's pre-boot login was a recovery login.
std::uint32_t fdeRecoveryState(FdeControl& control);
std::uint32_t fdeWorkstationId(FdeControl& control, std::array<std::uint8_t, 16>& guid, std::uint32_t& legacyId);
std::uint32_t fdeUserLimit(FdeControl& control, std::uint32_t& limit);
// The tagged list, one entry per user slot. `room` is the caller's buffer size; a list that would
// not fit answers kInvalidParameter with `needed` set and nothing else.
std::uint32_t fdeUserList(FdeControl& control, std::uint32_t room, std::vector<std::uint8_t>& list,
                          std::uint32_t& needed);
// The pre-boot credential digest is copied only when `withDigest` (privileged callers).
std::uint32_t fdeHookInfo(FdeControl& control, bool withDigest, SecureBuffer& hook);
std::uint32_t fdeBootDisk(FdeControl& control, std::uint32_t& disk);
std::uint32_t fdeLoaderVersion(FdeControl& control, std::uint32_t& word);
std::uint32_t fdeQueryProgress(FdeControl& control, std::uint32_t disk, FdeProgress& progress);
std::uint32_t fdeStatusData(FdeControl& control, std::uint32_t disk, std::array<std::uint8_t, 512>& block);
// Whether the disk may be converted: the call's result is 0 when the check ran, and `verdict` 0 when
// the disk may be encrypted, else the reason.
std::uint32_t fdePreCheck(FdeControl& control, std::uint32_t disk, std::uint32_t& verdict);
// The layout block: the disk's first sector, then its drive layout (Windows extended form).
std::uint32_t fdeDiskLayout(FdeControl& control, std::uint32_t disk, std::uint64_t& length,
                            std::vector<std::uint8_t>& block);

} // namespace zxp::service
