/*
 * Runs the reader's whole startup sequence against a fake and compares what it did, in order, with
 * an expected journal. FakeReader supplies each outside call as a lambda over its own fields: a
 * test sets the fields, calls run(), then looks at the exit code, the journal, the log lines or
 * the chosen language. Time is simulated, so the "@" values in the journal are exact and can be
 * worked out from the pauses and the time each step is said to take.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media/reader/app/ReaderStartup.h"

namespace zxp::roam {
namespace {

// Every neighbour of the run as a fake that writes what happened into one journal, with a clock
// that moves only when the run sleeps or a step is said to take time.
struct FakeReader
{
    // 0 lets the run go on. Any other value used here is the number of the message expected before
    // the run ends with 1.
    int storeResult = 0;
    bool suite = false;
    bool firstInstance = true;
    bool runningWindow = true;
    bool sizeLimitGoesOn = true;
    bool passwordGiven = true;
    // The order is: started, port already held, error text, port.
    ServerStart server{true, false, {}, 43210};
    bool workersReady = true;
    int connectFailures = 0; // attempts that fail before one succeeds
    int mainResult = kMainWindowSecured;
    bool answerYes = true;
    bool logFileOpens = true;
    // Counts towards the time the progress window has been up, and so shortens the pause before it
    // closes: 300 + 1700 = 2000 ms.
    std::int64_t serverStartTakes = 300;
    std::map<std::string, std::uint32_t> dwords;
    std::uint32_t userLanguage = 1033;

    std::int64_t now = 1000;
    std::vector<std::string> journal;
    std::vector<std::string> logged; // every log line
    std::uint32_t language = 0;
    int attempts = 0;
    bool mapping = false; // the pauses between mapping attempts are not journalled

    void note(const std::string& what) { journal.push_back(what); }

    // The lambdas keep a pointer to this object, so the calls must not be used after the fake is
    // gone or from a copy of it.
    ReaderCalls calls()
    {
        ReaderCalls c;
        c.readDword = [this](const char* name, std::uint32_t fallback) {
            const auto it = dwords.find(name);
            return it == dwords.end() ? fallback : it->second;
        };
        // Stores the value as well as noting it, so a later readDword in the same run sees the
        // change.
        c.writeDword = [this](const char* name, std::uint32_t value) {
            dwords[name] = value;
            note(std::string("write ") + name + "=" + std::to_string(value));
        };
        c.readString = [](const char*) { return std::string(); };
        c.selectLanguage = [this](std::uint32_t lcid) { language = lcid; };
        c.userLanguage = [this] { return userLanguage; };
        c.openLogFile = [this](const std::string& path) {
            note("log file " + path);
            return logFileOpens;
        };
        c.setDebugLog = [this](bool on) { note(on ? "debug log" : "no debug log"); };
        c.versionText = [] { return std::string("Version 3.1.0 Build 7"); };
        c.osName = [] { return std::string("Example OS 24 (kernel 6.8.12-1), 64-bit"); };
        c.osVersion = [](unsigned& major, unsigned& minor, unsigned& build, unsigned& spMajor, unsigned& spMinor) {
            major = 6, minor = 8, build = 12, spMajor = 0, spMinor = 0;
            return true;
        };
        c.protectedRoot = [] { return std::string("/media/STICK"); };
        c.programFolder = [] { return std::string("/media/STICK/ZXPRoam"); };
        // Every line is kept in logged, but only these two kinds enter the journal, where their
        // place among the other steps matters. The last character, the newline, is cut off.
        c.log = [this](const std::string& line) {
            logged.push_back(line);
            if (line.starts_with("User canceled") || line.starts_with("Failed to start"))
                note("log: " + line.substr(0, line.size() - 1));
        };
        c.defaultLogPath = [] { return std::string("/media/STICK/zxproam.log"); };
        c.openStore = [this] {
            note("open store");
            return storeResult;
        };
        c.fullSuiteInstalled = [this] { return suite; };
        c.takeSingleInstance = [this] { return firstInstance; };
        c.showRunningInstance = [this] {
            note("post 32773");
            return runningWindow;
        };
        c.removeStaleMappings = [this] { note("remove stale"); };
        c.checkSizeLimit = [this] { return sizeLimitGoesOn; };
        c.checkProxyDetection = [] {};
        c.passwordNeeded = [] { return true; };
        c.askPassword = [this] {
            note("password");
            return passwordGiven;
        };
        c.showProgress = [this](std::uint32_t id) {
            note("progress " + std::to_string(id) + " @" + std::to_string(now));
        };
        c.closeProgress = [this] { note("close progress @" + std::to_string(now)); };
        c.message = [this](std::uint32_t id, MessageStyle style) {
            note("message " + std::to_string(id) + (style == MessageStyle::Error ? " error" : " plain"));
            return true;
        };
        // Only the first line of a longer text is noted. The full wording of the logging question
        // is compared separately, through LoggingQuestion.
        c.messageText = [this](const std::string& text, MessageStyle style) {
            note("text " + text.substr(0, text.find('\n')) + (style == MessageStyle::YesNo ? " yes-no" : ""));
            return answerYes;
        };
        c.linkMessage = [this] { note("link message 131"); };
        // The clock moves first, so whatever follows carries the later time: a start at 1000
        // closes its progress at 1300. Once the server runs, pauses belong to the mapping attempts
        // and stay out of the journal.
        c.startServer = [this] {
            now += serverStartTakes;
            note("start server");
            mapping = server.started;
            return server;
        };
        c.waitForWorkers = [this] { return workersReady; };
        c.stopServer = [this] {
            mapping = false;
            note("stop server");
        };
        // Failed attempts leave no entry, only the count. Success ends the mapping phase, so that
        // later pauses are noted again; after a final failure stopServer does this.
        c.connect = [this](std::uint16_t port) {
            ++attempts;
            if (attempts <= connectFailures)
                return false;
            note("connect " + std::to_string(port));
            mapping = false;
            return true;
        };
        c.disconnect = [this] { note("disconnect"); };
        // The window is taken to stay open for a minute, which explains the jump from 3000 to
        // 63000 in the journals.
        c.runMainWindow = [this] {
            note("main window");
            now += 60000;
            return mainResult;
        };
        c.nowMs = [this] { return now; };
        // The clock moves even when the pause is not noted, so silent retry pauses still show in
        // the next "@" time.
        c.sleepMs = [this](std::int64_t ms) {
            if (!mapping)
                note("sleep " + std::to_string(ms));
            now += ms;
        };
        return c;
    }

    int run(std::vector<std::string> args = {}) { return RunReader(args, calls()); }
};

using Journal = std::vector<std::string>;

TEST(ReaderStartup, EveryWayOutInItsOrder)
{
    struct Case
    {
        const char* what;
        // A plain function pointer is enough because the setters capture nothing and change only
        // the fake they are given.
        void (*set)(FakeReader&);
        int exitCode;
        Journal journal;
    };
    // In the plain run the progress opens at 1000, the server takes 300 ms and a pause of 1700 ms
    // closes it at 3000. After the main window the share is disconnected before the server stops,
    // the closing progress stays for 2000 ms (63000 to 65000), and stale mappings are cleared a
    // second time.
    const Case cases[] = {
        {"no store on the drive", [](FakeReader& f) { f.storeResult = 112; }, 1, {"open store", "message 112 error"}},
        {"store made elsewhere", [](FakeReader& f) { f.storeResult = 131; }, 1, {"open store", "link message 131"}},
        {"no memory", [](FakeReader& f) { f.storeResult = 144; }, 1, {"open store", "message 144 error"}},
        {"full suite installed", [](FakeReader& f) { f.suite = true; }, 1, {"open store", "message 132 error"}},
        {"second instance", [](FakeReader& f) { f.firstInstance = false; }, 0, {"open store", "post 32773"}},
        {"second instance, first one's window gone",
         [](FakeReader& f) {
             // With no window to bring forward, the second start reports message 117 and ends with
             // 1, where a successful hand-over ends with 0.
             f.firstInstance = false;
             f.runningWindow = false;
         },
         1,
         {"open store", "post 32773", "message 117 error"}},
        {"password cancelled",
         [](FakeReader& f) { f.passwordGiven = false; },
         0,
         {"open store", "remove stale", "password", "log: User canceled password dialog"}},
        {"port held",
         [](FakeReader& f) {
             // The held port has its own message, 121. It is told apart by the second flag, not by
             // an error text.
             f.server = {false, true, {}, 0};
         },
         1,
         {"open store", "remove stale", "password", "progress 120 @1000", "start server", "close progress @1300",
          "message 121 plain"}},
        {"server fails otherwise",
         [](FakeReader& f) {
             // Any other failure shows the server's own error text and is logged as well.
             f.server = {false, false, "Out of sockets", 0};
         },
         1,
         {"open store", "remove stale", "password", "progress 120 @1000", "start server", "close progress @1300",
          "text Out of sockets", "log: Failed to start up the web server"}},
        {"workers not initialised",
         [](FakeReader& f) { f.workersReady = false; },
         1,
         {"open store", "remove stale", "password", "progress 120 @1000", "start server", "close progress @1300",
          "stop server"}},
        // 11 attempts, 10 pauses of a second between them, then the server goes.
        {"mapping fails 11 times",
         [](FakeReader& f) { f.connectFailures = 11; },
         1,
         {"open store", "remove stale", "password", "progress 120 @1000", "start server", "stop server",
          "close progress @11300", "message 130 plain", "remove stale", "sleep 1000"}},
        {"exit and secure",
         [](FakeReader&) {},
         0,
         {"open store", "remove stale", "password", "progress 120 @1000", "start server", "connect 43210", "sleep 1700",
          "close progress @3000", "main window", "progress 122 @63000", "disconnect", "stop server", "sleep 2000",
          "close progress @65000", "remove stale", "sleep 1000"}},
        {"drive pulled after the tenth retry",
         [](FakeReader& f) {
             // Ten failures cost ten seconds, 1300 + 10 * 1000 = 11300, and the eleventh attempt
             // succeeds. The progress has then been up long enough, so no pause comes before it
             // closes. The removed drive changes the closing text from 122 to 123, but the steps
             // that follow are the same.
             f.connectFailures = 10;
             f.mainResult = kMainWindowRemoved;
         },
         0,
         {"open store", "remove stale", "password", "progress 120 @1000", "start server", "connect 43210",
          "close progress @11300", "main window", "progress 123 @71300", "disconnect", "stop server", "sleep 2000",
          "close progress @73300", "remove stale", "sleep 1000"}},
        {"size change refused by the user",
         [](FakeReader& f) { f.sizeLimitGoesOn = false; },
         0,
         {"open store", "remove stale"}},
    };
    for (const auto& c : cases) {
        // A new fake for each case starts the clock, the attempt count and the journal afresh.
        FakeReader fake;
        c.set(fake);
        EXPECT_EQ(fake.run(), c.exitCode) << c.what;
        // The whole journal is compared, so an added, missing or moved step fails the case.
        EXPECT_EQ(fake.journal, c.journal) << c.what;
    }
}

TEST(ReaderStartup, ChangeSizeRunEndsAtOnceAndOnlyInItsExactSpelling)
{
    FakeReader exact;
    EXPECT_EQ(exact.run({"changesize"}), 0);
    // Not even the store is opened for this argument.
    EXPECT_TRUE(exact.journal.empty());
    FakeReader other;
    // Ends the ordinary run at the password. Only its first step matters here, as it shows that
    // the other spelling is not taken for the special run.
    other.passwordGiven = false;
    other.run({"ChangeSize"});
    EXPECT_EQ(other.journal.front(), "open store");
}

TEST(ReaderStartup, LanguageFromTheSettingOrTheSession)
{
    FakeReader swiss;
    swiss.userLanguage = 2055;
    // The failing store ends the run early, and the language must be chosen by then, since the
    // store's message already needs it.
    swiss.storeResult = 112;
    swiss.run();
    EXPECT_EQ(swiss.language, 1031u);
    FakeReader stored;
    // The stored setting wins over the session's language, which is still 1033 in this fake.
    stored.dwords["LANGID"] = 1045;
    stored.storeResult = 112;
    stored.run();
    EXPECT_EQ(stored.language, 1045u);
}

// The log opens with the version, the system and where the program protects what, before the
// store is opened.
TEST(ReaderStartup, LogStartsWithTheVersionTheSystemAndThePlaces)
{
    FakeReader f;
    f.storeResult = 112;
    f.run();
    // The version parts come from the fake's osVersion: 6, 8, 12 and a service pack of 0.0.
    // Nothing else may be logged before the store's failure ends the run.
    EXPECT_EQ(f.logged, (std::vector<std::string>{"--------------------------------------\n",
                                                  "Zentrox+ Roam Version 3.1.0 Build 7\n", "Program Started\n",
                                                  "--------------------------------------\n",
                                                  "Operating System : Example OS 24 (kernel 6.8.12-1), 64-bit\n",
                                                  "OS Version       : 6.8.12 (SP 0.0)\n",
                                                  "Protected Root /media/STICK\n", "App Path /media/STICK/ZXPRoam\n"}));
}

TEST(ReaderStartup, LoggingAsksFirstAndANoSwitchesItOff)
{
    FakeReader refused;
    // Both switches are on, yet one question covers them. The refusal writes both back as 0, opens
    // no log file, and the start goes on to the store.
    refused.dwords = {{"LogToFile", 1}, {"LogToDebug", 1}};
    refused.answerYes = false;
    refused.storeResult = 112;
    refused.run();
    EXPECT_EQ(refused.journal, (Journal{"text Logging is ON - Continue with logging enabled? yes-no",
                                        "write LogToDebug=0", "write LogToFile=0", "open store", "message 112 error"}));

    FakeReader unwritable;
    unwritable.dwords = {{"LogToFile", 1}};
    // A log file that cannot be opened is reported but does not stop the start, and the stored
    // switch is left as it is.
    unwritable.logFileOpens = false;
    unwritable.storeResult = 112;
    unwritable.run();
    EXPECT_EQ(
        unwritable.journal,
        (Journal{"text Logging is ON - Continue with logging enabled? yes-no", "log file /media/STICK/zxproam.log",
                 "text The log file could not be written to.", "open store", "message 112 error"}));
    EXPECT_EQ(LoggingQuestion(true, true, "/x.log"),
              "Logging is ON - Continue with logging enabled?\n\nLog To :\n Debug Output\n File : /x.log");
}

} // namespace
} // namespace zxp::roam
