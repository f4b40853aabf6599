#pragma once
// zxpvalfde64: whether this machine can take full-disk encryption without a user, as the boot
// loader administration's automatic mode and the progress indicator ask it. Each check writes what
// it found to the log named by its first argument (appended; a null path or a log that cannot be
// opened only loses the lines) and answers 0 with its outputs filled, or a code with the outputs
// left alone: 0x80070057 for a null output, 0xC02C0001 when the boot disk cannot be told,
// 0x80070032 for a boot disk the tools cannot encrypt, 0x80070490 when it has nothing to encrypt.
#include <cstdint>

#if defined(ZXPVALFDE64_BUILDING)
#define ZXPVALFDE64_API extern "C" __attribute__((visibility("default")))
#else
#define ZXPVALFDE64_API extern "C"
#endif

// Set in the flag word of ZXPVALFDE_CheckBootloader: the suite's pre-boot files are on the EFI
// system partition or its loader is in the boot disk's first sector (not a clean install).
inline constexpr std::uint32_t kZxpValFdeNotCleanInstall = 0x08;

// Non-zero in *efi on a machine that starts through UEFI.
ZXPVALFDE64_API std::uint32_t ZXPVALFDE_CheckSystemType(const char16_t* logPath, std::uint32_t* efi);
ZXPVALFDE64_API std::uint32_t ZXPVALFDE_CheckBootloader(const char16_t* logPath, std::uint32_t* flags);
// The number of partitions of the boot disk that another encryption layer already holds.
ZXPVALFDE64_API std::uint32_t ZXPVALFDE_CheckDrivers(const char16_t* logPath, std::uint32_t* count);
// The boot disk, its system partition (1 for the first entry of the layout), the selection mask of
// the conversion (the system partition's bit, or with wholeDisk non-zero every encryptable
// partition's) and the disk's scheme (0 MBR, 1 GPT).
ZXPVALFDE64_API std::uint32_t ZXPVALFDE_CheckDisk(const char16_t* logPath, std::uint32_t* disk,
                                                  std::uint32_t* partitionNumber, std::uint32_t* partitionValue,
                                                  std::uint32_t* scheme, std::uint32_t wholeDisk);
