#pragma once
// The log dumps of the metadata blocks and of the region table: what a conversion's start and stop
// leave in the driver's log so that a disk's state can be read back afterwards. Every block may come
// from an untrusted disk, so the counts it carries are bounded before anything is printed.
#include <cstdint>
#include <string>

#include "disk/driver/Disk.h"

namespace zxp::fde {

// The text of each dump, one line per field, every line ending with a newline.
std::string FormatMbrEntry(const std::uint8_t* entry37);
std::string FormatGptEntry(const std::uint8_t* entry41);
std::string FormatMbrStatusBlock(const std::uint8_t* block512);
std::string FormatGptStatusBlock(const std::uint8_t* block512);
std::string FormatRegions(const ZxpFdeDisk& disk);

// The same texts written to the driver's log line by line; with print off nothing is logged.
void DumpMbrEntry(const std::uint8_t* entry37, bool print);
void DumpGptEntry(const std::uint8_t* entry41, bool print);
void DumpMbrStatusBlock(const std::uint8_t* block512, bool print);
void DumpGptStatusBlock(const std::uint8_t* block512, bool print);
void DumpRegions(const ZxpFdeDisk& disk);
// The disk's own status block, in the form its magic asks for; nothing for anything else.
void DumpDiskStatusBlock(const ZxpFdeDisk& disk);

} // namespace zxp::fde
