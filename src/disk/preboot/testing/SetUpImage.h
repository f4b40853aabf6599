#pragma once
// Disk images set up the way a machine is: a GPT disk (sgdisk) with an EFI system partition
// (mformat) and a basic-data partition of known content, handed to the real driver host
// (`zxpfde --disk <image> --loader-fat-partition <ESP start>`), whose first-time set-up request
// places the loader file on the ESP, writes keys, users and status block and encrypts the data
// partition, and, when asked, its set-keyboard request installs keyboard maps. What the pre-boot side
// then reads is exactly what the driver wrote.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/preboot/testing/Qemu.h"

namespace zxp::boot::testing {

struct SetUpOptions
{
    std::string name = "admin";
    std::string password = "Secret-42";
    std::uint8_t failureLimit = 3;
    // When given, a keyboard file (as the keyboard-layout library makes them) that the host then
    // installs into the pre-boot file system through its set-keyboard request.
    std::vector<std::uint8_t> keyboardFile;
};

struct SetUpImage
{
    EspImage esp;
    std::uint64_t dataFirst = 0;
    std::uint64_t dataLast = 0;
    std::vector<std::uint8_t> plaintext; // the data partition's content before the set-up
    std::string hostOutput;              // what the driver host printed
};

// The data partition's unique GUID, as sgdisk writes it.
inline constexpr char kSetUpDataPartitionGuid[] = "5A5A0002-1111-2222-3333-444455556666";

// `hostProgram` is the driver host `zxpfde`. Runs it until the data partition is encrypted and stops
// it the way the system does. Answers false with the reason in `error`.
bool MakeSetUpImage(const std::filesystem::path& path, const std::filesystem::path& hostProgram,
                    const SetUpOptions& options, SetUpImage* image, std::string* error);

// The conventional memory a pre-boot login leaves for the host (its `--low-memory` file): a hand-over
// block with `flags` and `loginFlags` at 0x9F000, its disk key the filler of a login that handed no
// key on. Enough for the host to believe the loader in sector 0 and read the disk's metadata.
bool WriteHandoverMemory(const std::filesystem::path& path, std::uint32_t flags, std::uint32_t loginFlags);

} // namespace zxp::boot::testing
