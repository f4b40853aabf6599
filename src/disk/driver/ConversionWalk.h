#pragma once
// The conversion's one extent walker, for both directions: the whole disk (GPT, MBR or a removable
// medium), GPT partitions, MBR primary partitions and logical drives. Encryption goes up through
// each extent from its front, decryption comes down through the ciphertext below it, on one grid of
// chunks; each chunk goes through the disk's queue. An entry's bits, front and region flags move as
// its extent is taken up and finished, so a run stopped anywhere resumes from the status block.
#include <cstdint>

#include "disk/driver/Disk.h"

namespace zxp::fde {

struct ConversionThreadParams;
struct ZxpFdeConversionState;

// Walks what the status block selects, in one direction. 0 when all of it is converted, else the
// code that ended the run (a stop code, or an interrupt code).
std::uint32_t WalkConversion(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& params,
                             std::uint32_t chunk, bool encrypt);

// Progress from the status block: sectors done and in total.
void GetEncryptionProgress(const ZxpFdeDisk& disk, std::uint64_t& done, std::uint64_t& total);
void GetDecryptionProgress(const ZxpFdeDisk& disk, std::uint64_t& done, std::uint64_t& total);

} // namespace zxp::fde
