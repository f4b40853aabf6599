/*
 * Runs the reader from its settings to its exit code as one straight sequence in which each failed
 * check returns early. Run::run chooses the language, sets up logging, passes the checks and
 * starts the server; serve then maps the share, waits in the main window and takes everything down
 * again. The time noted when the start-up message appears is carried from run to serve in m_t0.
 * Everything outside goes through ReaderCalls.
 */
#include "media/reader/app/ReaderStartup.h"

#include <cstdio>

#include "media/reader/app/Language.h"

namespace zxp::roam {

namespace {

constexpr const char* kLogFileFailed =
    "The log file could not be written to.\n\nPlease make sure the log file location exists and is writeable.";

class Run
{
public:
    explicit Run(const ReaderCalls& calls) : c(calls) {}
    int run(const std::vector<std::string>& args);

private:
    // Logging is optional: an unbound log call is skipped, whereas calling another unbound entry
    // without such a test would throw std::bad_function_call.
    void log(const std::string& line) const
    {
        if (c.log)
            c.log(line);
    }
    void setUpLog();
    // Keeps a progress message up for the least time, counted from t0, then closes it.
    void closeProgressAfterMinimum(std::int64_t t0) const;
    bool mapShare(std::uint16_t port) const;
    int serve(std::uint16_t port);

    // Held by reference, so the calls must outlive the Run; RunReader's local object meets this.
    const ReaderCalls& c;
    std::int64_t m_t0 = 0;
};

// Does nothing when both switches are off. Otherwise the user confirms first, and no log is opened
// before the answer.
void Run::setUpLog()
{
    bool debug = c.readDword("LogToDebug", 0) != 0;
    bool file = c.readDword("LogToFile", 0) != 0;
    if (!debug && !file)
        return;
    std::string path = c.readString("LogFilename");
    if (path.empty())
        path = c.defaultLogPath();
    if (!c.messageText(LoggingQuestion(debug, file, path), MessageStyle::YesNo)) {
        // Answering No also clears the stored switches, so the question does not return at the
        // next start.
        c.writeDword("LogToDebug", 0);
        c.writeDword("LogToFile", 0);
        return;
    }
    // A log file that cannot be opened is reported but does not stop the start, and debug output
    // is still switched on if asked for.
    if (file && !c.openLogFile(path))
        c.messageText(kLogFileFailed, MessageStyle::Error);
    if (debug)
        c.setDebugLog(true);
}

void Run::closeProgressAfterMinimum(std::int64_t t0) const
{
    // With 500 ms gone, it sleeps the remaining 1500; at 2000 or more it closes the message at
    // once.
    const std::int64_t elapsed = c.nowMs() - t0;
    if (elapsed < kProgressMinimumMs) {
        log("Time elapsed " + std::to_string(elapsed) + "ms Sleep for " + std::to_string(kProgressMinimumMs - elapsed) +
            "ms\n");
        c.sleepMs(kProgressMinimumMs - elapsed);
    }
    c.closeProgress();
}

bool Run::mapShare(std::uint16_t port) const
{
    // One first try plus kMappingRetries makes 11 attempts. The pause comes before each retry
    // only, so a complete failure spends 10 seconds pausing.
    for (int attempt = 1; attempt <= kMappingRetries + 1; ++attempt) {
        if (attempt > 1)
            c.sleepMs(kMappingPauseMs);
        log("Connect Network Drive - Try " + std::to_string(attempt) + "\n");
        if (c.connect(port)) {
            log("Connect Network Drive - SUCCESS\n");
            return true;
        }
    }
    log("Failed all attempts to connect\n");
    return false;
}

int Run::serve(std::uint16_t port)
{
    int result = 0;
    log("Using DAV Redirection\n");
    if (mapShare(port)) {
        // t0 was noted when the start-up message went up.
        closeProgressAfterMinimum(m_t0);
        const int ended = c.runMainWindow();
        // Any result other than kMainWindowSecured is shown as a removal.
        c.showProgress(ended == kMainWindowSecured ? kTextSecuring : kTextRemoved);
        const std::int64_t t0 = c.nowMs();
        // The share is unmounted while its server is still running; stopping the server first
        // would leave a mount with nothing behind it.
        c.disconnect();
        c.stopServer();
        log("Web server has shut down...\n");
        closeProgressAfterMinimum(t0);
    } else {
        c.stopServer();
        log("Web server has shut down...\n");
        c.closeProgress();
        c.message(kTextMappingFailed, MessageStyle::Plain);
        result = 1;
    }
    // Reached after success and after a failed mapping alike, with the server already stopped.
    c.removeStaleMappings();
    c.sleepMs(kFinalPauseMs);
    return result;
}

int Run::run(const std::vector<std::string>& args)
{
    // The elevated size-change run of other systems: there is no limit to change here.
    if (!args.empty() && args.front() == "changesize")
        return 0;
    // The session's language is only the fallback for a missing LANGID. Either value passes
    // through ChooseLanguage, so a language without texts is never selected.
    c.selectLanguage(ChooseLanguage(c.readDword("LANGID", c.userLanguage())));
    setUpLog();
    log("--------------------------------------\n");
    log("Zentrox+ Roam " + (c.versionText ? c.versionText() : std::string()) + "\n");
    log("Program Started\n");
    log("--------------------------------------\n");
    if (const std::string os = c.osName ? c.osName() : std::string(); !os.empty())
        log("Operating System : " + os + "\n");
    unsigned major = 0, minor = 0, build = 0, spMajor = 0, spMinor = 0;
    if (c.osVersion && c.osVersion(major, minor, build, spMajor, spMinor)) {
        // The fixed text takes 29 characters and five 10-digit numbers 50, so 96 bytes hold the
        // longest line with its terminator.
        char line[96];
        std::snprintf(line, sizeof line, "OS Version       : %u.%u.%u (SP %u.%u)\n", major, minor, build, spMajor,
                      spMinor);
        log(line);
    }
    log("Protected Root " + (c.protectedRoot ? c.protectedRoot() : std::string()) + "\n");
    log("App Path " + (c.programFolder ? c.programFolder() : std::string()) + "\n");

    const int opened = c.openStore();
    if (opened != 0) {
        // A nonzero result doubles as the text number; 131 has its own call because its message
        // carries a link.
        if (opened == static_cast<int>(kTextMadeElsewhere))
            c.linkMessage();
        else
            c.message(static_cast<std::uint32_t>(opened), MessageStyle::Error);
        return 1;
    }
    if (c.fullSuiteInstalled()) {
        c.message(kTextSuiteInstalled, MessageStyle::Error);
        return 1;
    }
    if (!c.takeSingleInstance()) {
        // Handing over to the running reader counts as a success; only when its window cannot be
        // found does the user get an error.
        if (c.showRunningInstance())
            return 0;
        c.message(kTextAlreadyRunning, MessageStyle::Error);
        return 1;
    }
    c.removeStaleMappings();
    // From here on, stopping at the size check or the password is the user's choice and exits with
    // 0.
    if (!c.checkSizeLimit())
        return 0;
    c.checkProxyDetection();
    if (c.passwordNeeded() && !c.askPassword()) {
        log("User canceled password dialog\n");
        return 0;
    }

    c.showProgress(kTextStarting);
    // Taken right after the message goes up, since serve measures the minimum display time from
    // here.
    m_t0 = c.nowMs();
    log("Starting Web server on the first available port...\n");
    const ServerStart server = c.startServer();
    if (!server.started) {
        c.closeProgress();
        if (server.bindFailed) {
            c.message(kTextCannotBind, MessageStyle::Plain);
        } else {
            c.messageText(server.error, MessageStyle::Plain);
            log("Failed to start up the web server\n");
        }
        return 1;
    }
    // The server is already running at this point, so it has to be stopped before giving up.
    if (!c.waitForWorkers()) {
        c.closeProgress();
        c.stopServer();
        return 1;
    }
    log("Web server started on 127.0.0.1:" + std::to_string(server.port) + "\n");
    return serve(server.port);
}

} // namespace

std::string LoggingQuestion(bool debug, bool file, const std::string& path)
{
    std::string text = "Logging is ON - Continue with logging enabled?\n\nLog To :\n";
    if (debug)
        text += " Debug Output\n";
    if (file)
        text += " File : " + path;
    return text;
}

int RunReader(const std::vector<std::string>& args, const ReaderCalls& calls)
{
    Run run(calls);
    return run.run(args);
}

} // namespace zxp::roam
