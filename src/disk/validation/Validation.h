#pragma once
// The checks behind zxpvalfde64, over what they read: the disks through the service, the EFI
// system partition through the suite's finder, device-mapper layers through sysfs. Tests hand in
// their own sources.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/DiagLogFile.h"
#include "common/EspFinder.h"
#include "common/diskmodel/DiskService.h"

namespace zxp::validation {

inline constexpr std::uint32_t kInvalidArgument = 0x80070057;
inline constexpr std::uint32_t kNotSupported = 0x80070032;
inline constexpr std::uint32_t kNotFound = 0x80070490;

struct Sources
{
    diskmodel::DiskService& service;
    common::EspSource& espSource;
    std::filesystem::path namedEsp;           // empty: the first mounted EFI system partition
    std::filesystem::path sysfsRoot = "/sys"; // where /sys/dev/block lives
    // File-system types that are an encryption layer of their own; empty: those libblkid files
    // under its crypto usage.
    std::set<std::string> cryptoTypes;
};

struct DiskChoice
{
    std::uint32_t disk = 0;
    std::uint32_t partitionNumber = 0;
    std::uint32_t partitionValue = 0;
    std::uint32_t scheme = 0;
};

std::uint32_t checkSystemType(Sources& sources, common::DiagLogFile& log, std::uint32_t& efi);
std::uint32_t checkBootloader(Sources& sources, common::DiagLogFile& log, std::uint32_t& flags);
std::uint32_t checkDrivers(Sources& sources, common::DiagLogFile& log, std::uint32_t& count);
std::uint32_t checkDisk(Sources& sources, common::DiagLogFile& log, bool wholeDisk, DiskChoice& choice);

// libblkid's file-system types of crypto usage.
std::set<std::string> blkidCryptoTypes();

} // namespace zxp::validation
