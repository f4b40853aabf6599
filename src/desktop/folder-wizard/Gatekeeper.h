#pragma once
// The checks that run before the wizard shows a page, in their order, and what holds while it
// runs: one wizard per logon, a filter that serves folders, a suitable folder, a token that is
// there and logged in, a policy that allows the wizard; then the filter registration, the logout
// block and the run's trail log, all given back when the sheet closes. Every neighbour is a seam
// so that tests walk each refusal.
#include "desktop/folder-wizard/FolderWorker.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zxp::folderwizard {

namespace gate {
inline constexpr std::uint32_t Refused = 0xC01C0001;
inline constexpr std::uint32_t NotLoggedIn = 0xC01C0005;
inline constexpr std::uint32_t BadMode = 0xC023001A;
inline constexpr std::uint32_t Passive = 0xC023001B;
inline constexpr std::uint32_t NotSuitable = 0xC0230002;
inline constexpr std::uint32_t ProtectedChild = 0xC0230005;
inline constexpr std::uint32_t RoamingProfile = 0xC0230008;
inline constexpr std::uint32_t Questionable = 0x8023000F;
inline constexpr std::uint32_t FilterMissing = 0xC023001F;

inline constexpr std::uint32_t FlagRunLoggedOut = 0x10;
inline constexpr std::uint32_t FlagAllowProfiles = 0x20;

// statx attribute bits the check reads (the kernel's values).
inline constexpr std::uint64_t AttrCompressed = 0x00000004;
inline constexpr std::uint64_t AttrEncrypted = 0x00000800;
} // namespace gate

inline constexpr char kSingleInstanceName[] = "ZENTROX+FolderEncryptionWizardSingleInstance";

struct GateCalls
{
    // Creates the single-instance object and keeps it for the life of the process: false when it
    // already existed (another wizard, in this process or another one).
    std::function<bool()> takeSingleInstance;
    // A message box with the product's caption; the button pressed (IDYES, IDOK, ...).
    std::function<int(const std::u16string& text, std::uint32_t style)> message;
    // The suite's error report: status, the library's last error (0 when none), leading text.
    std::function<void(std::uint32_t status, std::uint32_t extended, const std::u16string& text)> errorReport;
    std::function<std::uint32_t(int& passive)> filterPassive;
    // The folder's statx attributes; false when they cannot be read.
    std::function<bool(const std::filesystem::path&, std::uint64_t& attributes)> folderAttributes;
    std::function<std::int32_t()> initialise;
    std::function<void()> uninitialise;
    std::function<std::uint32_t(std::uint32_t& serial, bool& loggedIn)> loggedInToken;
    std::function<bool(std::uint32_t serial)> wizardDisabled; // policy bit 0
    std::function<bool(const std::filesystem::path&)> isSlowPath;
    std::function<std::uint32_t(const std::filesystem::path&, std::uint32_t checks, std::string& found)>
        isFolderEncryptable;
    // The protected child folders dialog: IDCANCEL (Close) or IDOK.
    std::function<int(const std::filesystem::path&)> protectedChildren;
    std::function<std::uint32_t(const std::filesystem::path&)> isFolderProtected;
    std::function<bool(const std::filesystem::path&)> exists;
    // The run's log folder, made with its parents.
    std::function<std::uint32_t(std::filesystem::path&)> makeLogFolder;
    std::function<std::uint32_t()> registerWithFilter;
    std::function<void()> unregisterWithFilter;
    std::function<void()> acquireLogoutBlock;
    std::function<void()> releaseLogoutBlock;
    // 16 bytes from the system's random source.
    std::function<std::array<std::uint8_t, 16>()> randomUuid;
    std::function<std::uint32_t(const std::filesystem::path&, std::uint32_t& keyId, std::uint16_t& keySubId)>
        folderKeyIdentity;
    // The key of a folder on the token: slot, algorithm and name into `key`; `extended` the
    // library's last error on failure.
    std::function<std::uint32_t(std::uint32_t serial, maf::MarkerKey& key, std::uint32_t& extended)> keyInformation;
    // Runs the encryption or decryption sheet modally over the state.
    std::function<void(WizardState&, TrailLog&)> runSheet;
};

// The single-instance object of the logon, created by name and never closed, so that it lives
// until the process ends (the kernel lets go of it when the process dies): false when it already
// existed or cannot be made.
bool takeWizardInstance();

// The body of RunFolderEncryptionWizard.
std::uint32_t runFolderWizard(int mode, std::uint32_t flags, const std::filesystem::path& folder,
                              const GateCalls& calls);

// "zxplog_XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.log" of 16 random bytes (a version 4 UUID).
std::string logFileName(std::array<std::uint8_t, 16> bytes);

// The launcher's command: which export call its arguments (after the program name) ask for.
enum class LauncherCommand
{
    Usage,
    Unknown,
    Encrypt,
    Decrypt,
};
LauncherCommand parseLauncherCommand(int argc, const char* const* argv);

} // namespace zxp::folderwizard
