#pragma once
// The detector program's start, in the order its pieces depend on each other: the diagnostic log,
// one detector per session, the remote-session refusal, the service, the crypto core, the folder
// filter, then the window and its worker; and the undoing of each in reverse. Every neighbour is a
// seam, so tests walk each way out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::rdd {

// The texts of the start's error reports.
namespace starttext {
inline constexpr std::uint32_t ServiceUnreachable = 159;
inline constexpr std::uint32_t ServiceApiFailed = 207;
inline constexpr std::uint32_t FilterUnreachable = 208;
inline constexpr std::uint32_t WorkerNotStarted = 209;
inline constexpr std::uint32_t DrivesNotListed = 214;
} // namespace starttext
// The crypto core's failure has no numbered text.
inline constexpr char16_t kCryptoCoreFailed[] = u"Cryptographic Core failed to initialize";
// The detector belongs to a user's desktop session; as root it would set up and unlock media for
// everyone with root's rights.
inline constexpr char16_t kNotAsRoot[] = u"Removable Media Encryption runs in a user's desktop session, not as root";

// True when the whole command line is "-hide" or "hide", in any letter case.
bool isHiddenStart(const std::vector<std::string>& args);

struct StartCalls
{
    std::function<bool()> offlineStandalone;
    std::function<bool()> runningAsRoot;
    // "SaveDiagLog": the user picks the log file (nothing: cancelled, logging stays off).
    std::function<bool()> saveDiagLog;
    std::function<std::optional<std::filesystem::path>()> chooseDiagLog;
    std::function<void(const std::filesystem::path& file)> startDiagLog;
    // Creates the session's single-instance object, kept for the life of the process: false when a
    // detector already holds it.
    std::function<bool()> takeSingleInstance;
    // Asks the running detector to come to the front.
    std::function<void()> bringFirstForward;
    std::function<bool()> bypassRemoteCheck;
    std::function<bool()> remoteSession;
    // The "not on remote desktops" message.
    std::function<void()> remoteRefused;
    // The error report: a heading (text id, or the text itself when `heading` is set) and a status.
    std::function<void(std::uint32_t textId, std::u16string_view heading, std::uint32_t status)> errorReport;
    // Waits for the service without freezing the desktop (the window system keeps running).
    std::function<std::uint32_t()> waitForService;
    std::function<std::uint32_t()> startServiceSession;
    std::function<bool()> forceFips;
    std::function<std::uint32_t(bool forceFips)> startCryptoCore;
    std::function<void()> stopCryptoCore;
    std::function<bool()> openFilter;
    std::function<void()> closeFilter;
    // Announce to the filter, initialise the token library, read the policy word.
    std::function<void()> attach;
    // Undo `attach`.
    std::function<void()> detach;
    // Lists the drives, opens the window (hidden or not), starts the worker, runs until the
    // program ends; the exit code, or nothing when a step failed (its report was shown).
    std::function<std::optional<int>(bool hidden)> runWindow;
};

// The whole start after --help/--version; the exit code.
int runDetectorStart(const std::vector<std::string>& args, const StartCalls& calls);

} // namespace zxp::rdd
