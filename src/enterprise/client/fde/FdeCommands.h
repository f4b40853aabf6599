#pragma once
// The server's full-disk commands: starting full-disk encryption (with its test start, its
// postponements and the user's confirmation and password), encrypting further disks, decrypting,
// the conversion's status, and the pre-boot user commands. Handlers run on the check thread; what
// they show goes through FdeUi, whose calls the program carries to the window's thread and waits
// for; what the service, the keyboard library and the system do goes through FdeCalls, so tests
// answer both.
#include "common/servicecalls/BootLoaderLanguage.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/core/FdeCommandRecords.h"
#include "enterprise/client/core/HelperOps.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace zxp::enterprise {

inline constexpr int kFdeDialogOk = 1;
inline constexpr int kFdeDialogPostpone = 2;
inline constexpr int kFdeDialogYes = 6;

// The dialogs of the full-disk commands. Every call blocks until the user answered.
class FdeUi
{
public:
    virtual ~FdeUi() = default;

    // Confirmation of a managed start (dialog 134): the user types the password the server set
    // (checked against `digest`); 2 when the user postponed. `keyboard` is the layout in use when the
    // password matched, left as it was otherwise.
    struct StartConfirmation
    {
        std::u16string userName;
        std::uint8_t rebootsLeft = 0;
        std::span<const std::uint8_t> digest;
        std::uint32_t mode = 0;
        std::u16string postponeText;
    };
    virtual int ConfirmFdeStart(const StartConfirmation& request, std::uint32_t& keyboard) = 0;

    // The user sets the pre-boot password under the server's passphrase policy; 2 when postponed.
    // The password's 20-byte SHA-1 digest comes back.
    struct PasswordRequest
    {
        std::u16string userName;
        std::uint32_t passphraseConfig = 0;
        std::uint32_t passphraseStrength = 0;
        bool newUser = false; // a pre-boot user the command adds; else the one a start sets up
    };
    virtual int SetPreBootPassword(const PasswordRequest& request, SecureBuffer& digest, std::uint32_t& keyboard) = 0;

    // The single sign-on set-up (dialog 158) for a pre-boot user whose password digest the server
    // sent: 1 (OK) with the desktop account the user named.
    struct SsoAccount
    {
        std::u16string user;
        std::u16string domain;
        std::u16string password; // wiped by the caller
    };
    virtual int SetUpSsoUser(const std::u16string& fdeUser, std::span<const std::uint8_t> digest, SsoAccount& account,
                             std::uint32_t& keyboard) = 0;

    // The test start's restart question (dialog 162): 6 (Yes) to restart now.
    virtual int SafeStartWarning(bool mayRestart) = 0;

    // A new pre-boot user's password, which the administrator sent, confirmed by the person at the
    // machine (dialog 155: three attempts against the first 20 bytes of `digest`): 1 (OK), or 2.
    virtual int ConfirmAddFdeUser(const std::u16string& userName, std::span<const std::uint8_t> digest) = 0;

    // An existing pre-boot user made a single-sign-on user (dialog 159): the user gives the current
    // pre-boot password and proves the account's; the dialog changes the user through the service
    // and ties it to the account. Its result is the command's status (0xC00B0009 cancelled,
    // 0xBAADC0DE when the dialog never ran).
    struct SsoConversion
    {
        std::u16string userName;
        std::uint32_t rights = 0;
        std::uint32_t retries = 0;
        std::uint32_t recoveryUses = 0;
        std::string adminName;
        std::array<std::uint8_t, 32> adminDigest{}; // wiped by the caller
    };
    virtual std::uint32_t SetSsoWithFdePassword(const SsoConversion& request) = 0;

    // The pre-boot password confirmed after the administrator changed the user's settings (dialog
    // 161): 1 with its 20-byte SHA-1 digest, 2 when the user postponed.
    virtual int ConfirmSettingsUpdate(const std::u16string& userName, SecureBuffer& digest) = 0;
};

// The service, the keyboard library and the system as the full-disk commands use them.
struct FdeCalls
{
    std::function<std::uint32_t(std::uint32_t value, std::uint32_t reserved)> enableTestMode;
    // The driver's SafeStart value: 0 and the value (a missing value reads 0), else the error of a
    // key that could not be opened.
    std::function<std::uint32_t(std::uint32_t& value)> safeStartValue;
    // 0 or 0xC00B0012 (the client's enterprise settings forbid starts).
    std::function<std::uint32_t()> fullDiskAllowed;
    // 0 when loader.dat authorises auto-login users.
    std::function<std::uint32_t()> autoLoginAuthorization;
    std::function<bool()> domainMember;
    // The disk's check before a conversion: the call's status; `verdict` the check's own result.
    std::function<std::uint32_t(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t mode,
                                std::uint32_t& verdict)>
        preCheck;
    std::function<std::uint32_t(std::uint32_t disk, std::uint32_t& scheme)> driveScheme;
    std::function<std::uint32_t(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme,
                                const std::u16string& adminName, std::span<const std::uint8_t, 32> adminDigest,
                                std::uint32_t uses, std::uint32_t checks)>
        encryptDirect;
    std::function<std::uint32_t(std::uint32_t disk, std::uint32_t mask, const std::u16string& adminName,
                                std::span<const std::uint8_t, 32> adminDigest, std::uint32_t scheme)>
        decryptDirect;
    std::function<std::uint32_t(std::uint32_t disk, FdeProgress& progress)> queryProgress;
    std::function<std::uint32_t(std::span<const std::uint8_t> record)> commenceManagedStart;
    // Names the server command the next calls carry out (empty: none): the service accepts the
    // calls that install an administrator or prepare a test start only for a command it decrypted
    // itself.
    std::function<std::uint32_t(const std::string& messageId)> setCommandMessageId;
    // The keyboard library: the session's layout as a KLID (0 when the loader has no map for it),
    // a map file made (first: 1 for a new file, 0 to add) and installed, and the library's session
    // around the start command.
    std::function<std::uint32_t()> defaultKeyboard;
    std::function<std::uint32_t(const std::filesystem::path& file, std::uint32_t klid, std::uint32_t first)>
        makeKeyboardFile;
    std::function<std::uint32_t(const std::filesystem::path& file)> installKeyboardMap;
    std::function<void(bool open)> keyboardLibrary;
    // Where temporary files go; empty: the system's temporary folder.
    std::filesystem::path tempFolder;
    SetUserAuthParamsCall setUserAuthParams;
    // Starts one of the suite's programs (by its system name) with these arguments, no shell.
    std::function<std::uint32_t(std::string_view program, std::span<const std::string> args,
                                const std::filesystem::path& folder)>
        startProgram;
    // The pre-boot loader's language brought in line with the client's.
    std::function<void(const common::BootLanguageOptions& options)> updateBootLoaderLanguage;
    // The client's user-interface language, 0 when it has none.
    std::function<std::uint16_t()> clientLanguage;
};
// The real service, keyboard library and system.
FdeCalls SystemFdeCalls();

struct FdeContext
{
    FdeUi& ui;
    FdeCalls calls;
};

// Replaces the placeholder entries of the full-disk commands by their handlers. `context` must
// outlive the table.
void RegisterFdeCommands(CommandTable& table, FdeContext& context);

// ---- what every full-disk handler shares ----

// 0 when full-disk encryption is in use; otherwise logs the command's code and answers 0xC001001D.
std::uint32_t FdeInUseGate(CommandCall& call);
// The encryption progress indicator ("zxpepic64.exe /encrypt" from the install folder); a failure
// is only logged.
void StartEncryptionProgressIndicator(FdeContext& context, CommandCall& call);
// The pre-boot loader's language set to the client's (US English when it has none); failures are
// passed over.
void UpdateBootLoaderLanguage(FdeContext& context, CommandCall& call);
// The start stage counter (the update's postponement entry): its value, 0 when absent.
std::int32_t FdeStageCounter(CommandCall& call);
// Operation 1 adds one (a new entry starts at 1), 4 sets -1.
void FdeSetStage(CommandCall& call, std::uint8_t operation);
void FdeRemoveStage(CommandCall& call);
// `handler`'s answer, run inside a session of the keyboard library: a session reads the machine's
// layouts afresh, so one added since the last look is not taken for an unsupported one.
std::uint32_t WithKeyboardLibrary(FdeContext& context, const std::function<std::uint32_t()>& handler);

// ---- the handlers ----

std::uint32_t CommandStartFde(FdeContext& context, CommandCall& call);
std::uint32_t CommandStartFdeDecrypt(FdeContext& context, CommandCall& call);
// The boot disk's progress record; 0x400B0007 while the conversion runs.
std::uint32_t CommandSendFdeStatus(FdeContext& context, CommandCall& call, std::uint32_t disk);
// The report's disk section; 0x400B0007 while a disk is in conversion.
std::uint32_t CommandSendFdeStatus2(FdeContext& context, CommandCall& call);

} // namespace zxp::enterprise
