#pragma once
// bootadm: one unattended job on the machine's pre-boot environment per run, chosen by switches,
// with what it did in bootadm.log. The special upgrade renews the pre-boot loaders and files, "-l"
// (with "-s") writes the pre-boot language, every run installs the pre-boot keyboard maps on an
// encrypted machine, and the automatic mode prepares an encryption behind a Safe Start. Every
// outside party (the driver host, the folder filter, the helper, the validation and keyboard
// libraries, the clock) is reached through the environment, so that tests can stand in for it.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/folderfilter/EspProtect.h"
#include "common/EspVolume.h"
#include "disk/bootadm/HelperProtocol.h"

namespace zxp::bootadm {

inline constexpr char kSpecialUpgradeSwitch[] = "{910BB651-7A05-48d0-97FE-3E879F6A1EB8}";
inline constexpr char kAutoFdeSwitch[] = "{F645DFFB-B36B-452b-851F-2B5AF5DA375F}";

// The automatic mode's results besides the validation library's.
inline constexpr std::uint32_t kAutoFdeParametersNotStored = 0xC03A0001;
inline constexpr std::uint32_t kAutoFdeDriverPresent = 0xC03A0002;
inline constexpr std::uint32_t kAutoFdeIncompatibleDrivers = 0xC03A0003;
inline constexpr std::uint32_t kAutoFdeNoEsp = 0xC03A0004;
inline constexpr std::uint32_t kAutoFdeNoHelper = 0xC03A0005;
inline constexpr std::uint32_t kAutoFdeNoLoaderImage = 0xC03A0006;
inline constexpr std::uint32_t kAutoFdeLoaderChecksum = 0xC03A0007;
inline constexpr std::uint32_t kAutoFdeEspLoader = 0xC03A0008;
inline constexpr std::uint32_t kAutoFdeNotCleanInstall = 0xC03A0009;

struct CheckDiskAnswer
{
    std::uint32_t disk = 0, partitionNumber = 0, partitionValue = 0, scheme = 0;
};

struct BootAdmEnvironment
{
    // UEFI when this folder exists.
    std::filesystem::path firmwareDir = "/sys/firmware/efi";
    // The installer's files; empty, <machine state>/zxpcore.
    std::filesystem::path zxpcore;
    // The EFI system partition ("<image>@<offset>" or a folder); empty, the machine setting or the
    // mounted one.
    std::string espPlace;
    // Where the log goes; empty, bootadm.log in the tools' application-data folder, or at the top of
    // the machine state when that folder cannot be had.
    std::filesystem::path logPath;
    std::function<std::optional<std::tm>()> localTime;
    // Unset: the installed helper, one process per request.
    std::function<bool()> helperAvailable;
    std::function<std::uint32_t(std::uint32_t code, HelperRecord&)> helper;
    // The driver host's count of encrypted partitions (result, encrypted); unset, its public device.
    std::function<std::uint32_t(bool& encrypted)> queryEncrypted;
    // The language data of a kind for a LANGID (nothing: it cannot be made); unset, zxplang64.
    std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t kind, std::uint32_t langId)> languageData;
    // The driver host's string table request; unset, its public device.
    std::function<std::uint32_t(const std::uint8_t* table, std::uint16_t length)> modifyLoaderStringTable;
    // Unset: the folder filter's device.
    std::function<folderfilter::EspProtectAnswer(std::uint32_t operation, bool& wasOn)> espProtect;
    // Unset: sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Unset: the keyboard library.
    std::function<std::uint32_t()> currentKlid;
    std::function<std::uint32_t(const std::filesystem::path& keymap, std::uint32_t klid)> installKeyboardsForUpgrade;
    // Unset: the validation library, logging to auto.log.
    std::function<std::uint32_t(std::uint32_t& flags)> checkBootloader;
    std::function<std::uint32_t(std::uint32_t& count)> checkDrivers;
    std::function<std::uint32_t(CheckDiskAnswer& answer, std::uint32_t wholeDisk)> checkDisk;
    // Whether the driver host's private device answers: 0 it does, ENOENT nobody serves it, else
    // the error. Unset, its socket is tried.
    std::function<int()> probeDriverHost;
};

// Whether the arguments (without the program's own name) are switches bootadm knows, so that a
// mistyped one is refused before anything is logged or done.
bool BootAdmSwitchesKnown(const std::vector<std::string>& args);

// One run with the program's arguments (without the program's own name); the exit code.
int RunBootAdm(const std::vector<std::string>& args, const BootAdmEnvironment& environment = {});

} // namespace zxp::bootadm
