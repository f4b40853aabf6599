#pragma once
// Disk images set up the way a machine is: a GPT disk (sgdisk) with an EFI system partition
// (mformat) and a basic-data partition of known content, handed to the real driver host
// (`zxpfde --disk <image> --loader-fat-partition <ESP start>`), whose first-time set-up request
// places the loader file on the ESP, writes keys, users and status block and encrypts the data
// partition, and, when asked, its set-keyboard request installs keyboard maps. What the pre-boot side
// then reads is exactly what the driver wrote.
#include <cstdint>
#include <filesystem>
#include <optional>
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
    // When given, the set-up also adds this further user and its recovery companion (the user's
    // failure limit 3, the companion's uses as given).
    struct FurtherUser
    {
        std::string name;
        std::string password;
        std::string recoveryPassword;
        // The new-password rule as a word: minimum length in the low byte, rule bits in the high byte
        // (0x0108: eight characters at least).
        std::uint16_t passwordRule = 0;
        std::uint8_t recoveryUses = 2;
    };
    std::optional<FurtherUser> furtherUser;
    // Instead of the set-up, the host's own Safe Start preparation: nothing is encrypted, and the
    // next start is the trial start.
    bool safeStartOnly = false;
    // When given (the test host zxpfde_dying), the set-up runs in it over a device that dies at the
    // first write covering data-partition sector `dieAtDataSector`, letting `diePrefix` sectors of
    // that write through: the conversion stops mid-way as at a power loss, its status block naming
    // the chunk that was in flight.
    std::filesystem::path dyingHost;
    // The partitions' sizes, and a file whose bytes the data partition starts with (a file system
    // image); without one every sector of it carries its own number.
    unsigned espMiB = 16;
    unsigned dataMiB = 8;
    std::filesystem::path dataContent;
    std::uint64_t dieAtDataSector = 0;
    std::uint32_t diePrefix = 0;
};

struct SetUpImage
{
    EspImage esp;
    std::uint64_t dataFirst = 0;
    std::uint64_t dataLast = 0;
    std::vector<std::uint8_t> plaintext; // the data partition's content before the set-up
    std::vector<std::uint8_t> sector0;   // the disk's first sector before the host ran
    std::string hostOutput;              // what the driver host printed
};

// The data partition's unique GUID, as sgdisk writes it.
inline constexpr char kSetUpDataPartitionGuid[] = "5A5A0002-1111-2222-3333-444455556666";

// `hostProgram` is the driver host `zxpfde`. Runs it until the data partition is encrypted and stops
// it the way the system does. Answers false with the reason in `error`.
bool MakeSetUpImage(const std::filesystem::path& path, const std::filesystem::path& hostProgram,
                    const SetUpOptions& options, SetUpImage* image, std::string* error);

// Points the machine, user and session places at private folders of `work` (made 0700), so that what
// the driver host and the tools write (settings, parameters, the loader image) never reaches the real
// machine, even for a demo run as root.
bool UsePrivatePlaces(const std::filesystem::path& work, std::string* error);

// The driver host started on `image` with the guest's conventional memory saved in `lowMemory` (so
// with the disk key a pre-boot login handed over), until it serves, then stopped: what a start of
// the system does to the disk (a chunk left in flight is settled).
bool AttachOnce(const std::filesystem::path& hostProgram, const std::filesystem::path& image,
                const std::filesystem::path& lowMemory, std::string* error);

// What the driver host records when it starts on `image` with the guest's conventional memory saved in
// `lowMemory`: its SafeStart value and the boot log it copied into SafeStartData.
struct SafeStartRecord
{
    std::optional<std::uint32_t> safeStart;
    std::vector<std::uint8_t> bootLog;
};
bool RecordSafeStart(const std::filesystem::path& hostProgram, const std::filesystem::path& image,
                     const std::filesystem::path& lowMemory, SafeStartRecord* record, std::string* error);

// The conventional memory a pre-boot login leaves for the host (its `--low-memory` file): a hand-over
// block with `flags` and `loginFlags` at 0x9F000, its disk key the filler of a login that handed no
// key on. Enough for the host to believe the loader in sector 0 and read the disk's metadata.
bool WriteHandoverMemory(const std::filesystem::path& path, std::uint32_t flags, std::uint32_t loginFlags);

} // namespace zxp::boot::testing
