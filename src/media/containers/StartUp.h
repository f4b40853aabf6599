#pragma once
// The manager's start: the silent automount pass, the hand-over to a running manager, or the
// interactive run (login, one manager per session, the policy, then the main dialog). Every
// neighbour is a seam so that tests walk each way out.
#include "media/containers/CommandLine.h"
#include "media/containers/HandOver.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::vdman {

// The login box's "cancelled" answer.
inline constexpr std::uint32_t kLoginCancelled = 0x401C000A;
// The policy bit that switches virtual disks off.
inline constexpr std::uint32_t kPolicyVirtualDisksDisabled = 4;
// Where the login notice's "do not show again" choice is kept.
inline constexpr char16_t kLoginNoticeKey[] = u"ZXP_VDMAN_LOGIN_MSG";

// What the main dialog starts with.
struct ManagerStart
{
    std::uint32_t serial = 0;
    bool add = false;
    std::u16string addPath; // the container to add once the dialog is up
    std::u16string lastPath;
};

// Builds and runs the main dialog modally; the exit code.
using ManagerDialogFactory = std::function<int(const ManagerStart&)>;

struct StartUpCalls
{
    std::function<bool()> offlineStandalone;
    // Starts the window system the manager's boxes and window need; false, after one line on the
    // error output, without a display.
    std::function<bool()> windows;
    // A message box with the application's name as caption.
    std::function<void(std::uint32_t textId, std::uint32_t style)> message;
    // The same with a "do not show again" check box whose choice is kept under `key`.
    std::function<void(std::uint32_t textId, std::uint32_t style, std::u16string_view key)> messageWithCheck;
    std::function<void()> automount;
    // Makes a password container of the given size from the command line, with no window: the
    // password is the first line of standard input. The exit code; what happened is said in a line,
    // also when the path or the size is missing (an empty path, a size of 0).
    std::function<int(const std::string& path, std::uint64_t sizeMiB)> createHeadless;
    std::function<void()> initialise;
    std::function<void()> uninitialise;
    std::function<std::u16string()> loadLastPath;
    std::function<std::uint32_t(std::uint32_t& serial, bool& loggedIn)> loggedInToken;
    std::function<std::uint32_t(std::uint32_t& serial)> login;
    // The suite's error report with a leading text.
    std::function<void(std::uint32_t status, std::uint32_t textId)> errorReport;
    // Creates the session's single-instance object and keeps it for the life of the process: false
    // when a manager already holds it.
    std::function<bool()> takeSingleInstance;
    std::function<HandOverResult(bool add, std::u16string_view path)> handOver;
    std::function<bool(std::uint32_t serial, std::uint32_t mask)> policyFlag;
    ManagerDialogFactory runDialog;
};

// The whole start after --help/--version; the exit code (0 for every way the start ends as meant).
int runStartUp(const std::vector<std::string>& args, const StartUpCalls& calls);

} // namespace zxp::vdman
