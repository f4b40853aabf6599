#pragma once
// Disk images laid out as the driver leaves a protected disk, for the pre-boot tests: a GPT disk
// (sgdisk) with an EFI system partition (mformat) and a data partition, the loader mark in sector 0,
// the loader header, a default ZXPFS directory, a ZXGS status block and a marked boot log, placed
// in a gap between the two partitions. Tests patch the result to show one fault at a time.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/preboot/testing/Qemu.h"

namespace zxp::boot::testing {

struct PreparedImage
{
    EspImage esp;
    std::uint64_t loaderLba = 0;
    std::uint64_t fsLba = 0;
    std::uint64_t dataFirst = 0;
    std::uint64_t dataLast = 0;
    std::uint8_t dataGuid[16] = {};

    // The absolute sector of a ZXPFS file of the default directory.
    std::uint64_t FileLba(const char* name) const;
    std::vector<std::uint8_t> ReadSector(std::uint64_t lba) const;
    void WriteSector(std::uint64_t lba, const std::vector<std::uint8_t>& sector) const;
};

// `front` is the data partition's conversion front (absolute sector; 0 none), `bits` its entry's
// bits. Answers false with the reason in `error`.
bool MakePreparedImage(const std::filesystem::path& path, std::uint64_t front, std::uint8_t bits, PreparedImage* image,
                       std::string* error);

} // namespace zxp::boot::testing
