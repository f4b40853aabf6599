#pragma once
// A clean UEFI disk image made ready by bootadm's automatic mode, as an installer leaves a machine:
// the installer's files in <machine state>/zxpcore, the image as one of the machine's disks, and
// bootadm run through the installed helper. The tests and scripts/preboot-demo --auto share it; the
// driver host's record of the Safe Start that follows is the pre-boot tests' RecordSafeStart.
// Everything answers false with the reason in `error`; nothing here touches the real machine as
// long as the machine-state place is a private folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "disk/preboot/testing/Qemu.h"

namespace zxp::bootadm::testing {

// A GPT image whose EFI system partition (34 MiB) and data partition (40 MiB) are both FAT, so that
// the helper's loader file lands on the data partition through the image placement.
struct CleanImage
{
    boot::testing::EspImage esp;
    std::uint64_t dataStart = 0; // the data partition's first sector
    // The partition as bootadm's EspPath names it: "<image>@<byte offset>".
    std::string espPlace() const;
};
bool MakeCleanImage(const std::filesystem::path& path, CleanImage* image, std::string* error);

// The outcome of one automatic-mode run.
struct AutoFdeOutcome
{
    int exitCode = -1;
    std::optional<std::uint32_t> autoEncrypt, autoStart;
};

// Puts `systemLoader` on the image as both system boot files, the installer's files into
// <machine state>/zxpcore (the stand-in loader image with its checksum, `manager`), names the image
// as disk N in the DiskImages setting, sets the automatic-mode policy and runs bootadm's automatic
// mode on UEFI with the helper from `helperDir`. The machine's own checks (boot loader, drivers,
// disk) would look at this machine, not at the image: they answer for a clean image. `scratch`
// stands for the firmware folder and takes bootadm.log. False when a step could not be done;
// whether bootadm prepared the Safe Start is in `outcome` (AutoEncrypt 1, AutoStart 0).
bool PrepareWithBootadm(const CleanImage& image, const std::filesystem::path& scratch,
                        const std::filesystem::path& helperDir, const std::filesystem::path& manager,
                        const std::filesystem::path& systemLoader, AutoFdeOutcome* outcome, std::string* error);
// True when the run prepared the Safe Start; else the reason in `error`.
bool PreparedSafeStart(const AutoFdeOutcome& outcome, std::string* error);

} // namespace zxp::bootadm::testing
