#pragma once
// The reader program's life from start to exit: the store on its drive, the password, the loopback
// share and its mapping, the tray until the user secures the drive or pulls it, and the way back
// out in the reverse order. Every neighbour is a call the program binds, so tests walk each path
// with fakes and a clock of their own; calls that block are the program's to run off the GUI
// thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zxp::roam {

enum class MessageStyle
{
    Error, // OK only, on top
    Plain, // OK only
    YesNo, // Yes and No, Yes being the OK answer, on top
};

// How the main window ended.
inline constexpr int kMainWindowSecured = 1; // "Exit && Secure Drive"
inline constexpr int kMainWindowRemoved = 2; // the drive or the share went away

// The command a second start sends the running one: show the drive again.
inline constexpr std::uint32_t kShowDriveCommand = 32773;

// Texts the start-up shows by number.
inline constexpr std::uint32_t kTextNotProtected = 112;
inline constexpr std::uint32_t kTextAlreadyRunning = 117;
inline constexpr std::uint32_t kTextStarting = 120;
inline constexpr std::uint32_t kTextCannotBind = 121;
inline constexpr std::uint32_t kTextSecuring = 122;
inline constexpr std::uint32_t kTextRemoved = 123;
inline constexpr std::uint32_t kTextMappingFailed = 130;
inline constexpr std::uint32_t kTextMadeElsewhere = 131;
inline constexpr std::uint32_t kTextSuiteInstalled = 132;
// An encrypted tree whose key block is not there (a copy made without zxpmblk.dat).
inline constexpr std::uint32_t kTextKeyBlockMissing = 161;

// The least time a progress message stays up, and the pause before the program ends.
inline constexpr std::int64_t kProgressMinimumMs = 2000;
inline constexpr std::int64_t kFinalPauseMs = 1000;
inline constexpr int kMappingRetries = 10;
inline constexpr std::int64_t kMappingPauseMs = 1000;

struct ServerStart
{
    bool started = false;
    bool bindFailed = false;
    std::string error; // why it did not start, when not a bind failure
    std::uint16_t port = 0;
};

struct ReaderCalls
{
    // Settings of the user (HKCU "Software\Zentrox+ Roam").
    std::function<std::uint32_t(const char* name, std::uint32_t fallback)> readDword;
    std::function<void(const char* name, std::uint32_t value)> writeDword;
    std::function<std::string(const char* name)> readString;
    // The language every text is taken in from here on.
    std::function<void(std::uint32_t lcid)> selectLanguage;
    // The session's language when no choice is stored.
    std::function<std::uint32_t()> userLanguage;
    // File logging: false when the file cannot be made. Debug output needs nothing to start.
    std::function<bool(const std::string& path)> openLogFile;
    std::function<void(bool on)> setDebugLog;
    std::function<void(const std::string& line)> log;
    std::function<std::string()> defaultLogPath;
    // "Version 1.2.3 Build 4", for the log's first lines.
    std::function<std::string()> versionText;
    // For the lines that follow: the system's display name (empty when it cannot be built), its
    // version numbers (false when unknown), the root of the protected medium and the folder the
    // program runs from.
    std::function<std::string()> osName;
    std::function<bool(unsigned& major, unsigned& minor, unsigned& build, unsigned& spMajor, unsigned& spMinor)>
        osVersion;
    std::function<std::string()> protectedRoot;
    std::function<std::string()> programFolder;

    // 0 when the drive's store opened; else the number of the text that says why.
    std::function<int()> openStore;
    std::function<bool()> fullSuiteInstalled;
    // Takes the session's single-instance object for the life of the process; false when it is held.
    std::function<bool()> takeSingleInstance;
    // Asks the running reader to show its drive; false when its window cannot be found.
    std::function<bool()> showRunningInstance;
    std::function<void()> removeStaleMappings;
    // The WebDAV client's warnings; false from the size check ends the run.
    std::function<bool()> checkSizeLimit;
    std::function<void()> checkProxyDetection;
    std::function<bool()> passwordNeeded;
    // The password dialog; false when the user cancelled it.
    std::function<bool()> askPassword;

    std::function<void(std::uint32_t textId)> showProgress;
    std::function<void()> closeProgress;
    // A message box; for YesNo true means Yes.
    std::function<bool(std::uint32_t textId, MessageStyle style)> message;
    std::function<bool(const std::string& text, MessageStyle style)> messageText;
    // Text 131 with the maker's web address as a link.
    std::function<void()> linkMessage;

    std::function<ServerStart()> startServer;
    std::function<bool()> waitForWorkers;
    std::function<void()> stopServer;
    // One attempt at mounting the share of the server on port; true when it is mounted.
    std::function<bool(std::uint16_t port)> connect;
    std::function<void()> disconnect;
    // Runs the hidden main window and its tray until it ends; kMainWindowSecured or kMainWindowRemoved.
    std::function<int()> runMainWindow;

    std::function<std::int64_t()> nowMs;
    std::function<void(std::int64_t ms)> sleepMs;
};

// args without the program's name. The exit code: 0 for every way the run ends as meant (the user
// cancelled, another instance took over, the drive was secured), 1 when the drive could not be
// served.
int RunReader(const std::vector<std::string>& args, const ReaderCalls& calls);

// The log question shown when a log is switched on: where the lines go.
std::string LoggingQuestion(bool debug, bool file, const std::string& path);

} // namespace zxp::roam
