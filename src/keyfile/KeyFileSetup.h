#pragma once
// What the key-file set-up wizard does to the token, without windows: find (or make) the key-file
// token, prove the old password, move an old key-file aside under a dated name and bring it back
// when the set-up does not complete, and configure the new key-file through the service client's
// token calls. The outside calls that a test must steer (service presence, pauses, the clock, the
// backup program) are seams.
#include "clients/service/TokenRecords.h"
#include "platform/SecureBuffer.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zxp::keyfile {

namespace fs = std::filesystem;

// Status values of the wizard besides the service's codes.
inline constexpr std::uint32_t kStatusNotAuthorised = 0x8000;
inline constexpr std::uint32_t kStatusMoveFailed = 0x8001;
inline constexpr std::uint32_t kModeConfigure = 4;

struct SetupSeams
{
    std::function<int()> waitForServiceStart;
    std::function<int()> isServiceRunning;
    std::function<int()> bindUser; // ZXPCOMM_InitDLL with the caller's account
    std::function<void()> runKeyFileBackup;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<std::time_t()> now;

    // The real calls.
    static SetupSeams system();
};

// What the pages gather and the configuration reads. Secrets are wiped with the state.
struct WizardState
{
    bool configurationCompleted = false;
    bool finished = false;
    bool succeeded = false;
    std::uint32_t status = 0;
    std::uint32_t mode = 0;
    std::u16string keyFileName;
    SecureBuffer passwordDigest; // 20 bytes once the password page was left
    SecureBuffer pekDigest;
    bool pekRequested = false;
    bool generateDefaultKey = false;
    std::uint32_t defaultKeyAlgorithm = service::tokenrecords::keygen::kAes;
    std::u16string defaultKeyName;
    bool autoLogonRequested = false;
};

// "BACKUP_05-03-2017 14-07-09_" for that local time.
std::string backupPrefix(std::time_t when);
fs::path backupPathFor(const fs::path& keyFile, std::time_t when);

// Renames within one folder, never replacing a file that is at `to` (EEXIST) and never following
// a symbolic link (the names themselves are renamed). A path too long for the system is an error.
std::error_code renameNoReplace(const fs::path& from, const fs::path& to);
// Puts `from` in the place of `to` in one step (whatever is at `to` goes).
std::error_code renameReplace(const fs::path& from, const fs::path& to);

class KeyFileSetup
{
public:
    explicit KeyFileSetup(SetupSeams seams);
    ~KeyFileSetup();
    KeyFileSetup(const KeyFileSetup&) = delete;
    KeyFileSetup& operator=(const KeyFileSetup&) = delete;

    SetupSeams& seams() { return m_seams; }

    // Finds the first key-file token (serial bit 31); makes a blank key-file first when there is
    // none. False when no key-file token can be had.
    bool findKeyFileToken();
    std::uint32_t serial() const { return m_serial; }
    std::uint64_t context() const { return m_context; }
    bool existingKeyFile() const { return m_existing; }
    // The remembered token name as the record carries it (UTF-8).
    std::string tokenName() const;

    // The old password proved through the service (no login); true when it opened the key-file.
    bool proveOldPassword(std::span<const std::uint8_t, 20> digest);

    enum class MoveResult
    {
        Moved,
        NoPath,      // the key-file's path could not be had
        NotDetached, // the token would not let go of the file
        MoveFailed,  // the rename failed (ask the user whether to retry)
    };
    // One attempt at moving the old key-file aside (the token is detached first and stays detached
    // after a failed move, for the retry). After a move the token is attached again, a blank
    // key-file is made in its place and remembered instead.
    MoveResult moveOldKeyFileAside();
    // Gives up the move: the token is attached again (to the old key-file, still in place).
    void abandonMove();
    const std::optional<fs::path>& backupPath() const { return m_backup; }

    // The set-up did not complete: the backup goes back over the blank key-file and the token is
    // attached again. Safe to call on every path; does nothing when nothing was moved.
    void restoreOldKeyFile();

    // The configuration through the service's token calls; `line` gets each progress line id and
    // `box` each message (text id, the code for its %08X). Returns 0 or the failing code.
    std::uint32_t configure(WizardState& state, const std::function<void(std::uint32_t)>& line,
                            const std::function<void(std::uint32_t, std::uint32_t)>& box);

    // After a successful set-up: the token detached and attached again so the new contents count.
    void reattach();

private:
    bool enumerate();

    SetupSeams m_seams;
    std::uint32_t m_serial = 0;
    std::uint64_t m_context = 0;
    std::array<std::uint8_t, service::tokenrecords::info::kSize> m_info{};
    bool m_existing = false;
    std::optional<fs::path> m_keyFile;
    std::optional<fs::path> m_backup;
    bool m_detached = false;
};

} // namespace zxp::keyfile
