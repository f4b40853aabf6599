// The start of encryption the wizard's work page runs, over a service double: the order of the
// calls, what a failure stops, the lines shown, and the keyboard file that never outlives the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/WizardStart.h"
#include "testing/TestEnvironment.h"

namespace zxp::sde {
namespace {

// The doubles log secrets as plain text, so that one comparison of the log covers both the order
// of the calls and the passwords they carried.
std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

SecureBuffer secret(const std::string& s)
{
    return SecureBuffer(s.data(), s.size());
}

// The service double. Each call appends one line to the log, so the tests compare whole runs as
// lists of strings; the two result fields and refuseUser choose where a run fails, and with their
// defaults every call succeeds.
class Calls final : public WizardStartCalls
{
public:
    std::vector<std::string> log;
    std::uint32_t keyboardResult = 0;
    std::uint32_t encryptResult = 0;
    // Empty by default, which matches none of the users these tests add, so nobody is refused
    // unless a test sets a name.
    std::string refuseUser;
    std::uint32_t refusal = 0xC0010050;
    // The path of the latest keyboard map call, kept so that a test can check where the file was
    // made after it is gone.
    std::filesystem::path keyboardFile;

    std::uint32_t makeKeyboardFile(const std::filesystem::path& file, std::uint32_t klid, std::uint32_t flag) override
    {
        keyboardFile = file;
        log.push_back("map " + std::to_string(klid) + "/" + std::to_string(flag));
        // A file is really written, since the tests check that it is there at install time and
        // gone after the run. Appending keeps an earlier map when a second layout goes to the same
        // path. A set failure writes nothing.
        if (keyboardResult == 0)
            std::ofstream(file, std::ios::app) << "map" << klid;
        return keyboardResult;
    }
    void installKeyboardMap(const std::filesystem::path& file) override
    {
        // The keyboard file has to last until the map is installed, so a run that removed it right
        // after the encrypt call would fail here.
        EXPECT_TRUE(std::filesystem::exists(file));
        log.push_back("install");
    }
    std::uint32_t encrypt(std::uint32_t disk, std::uint32_t mask, std::uint32_t mode,
                          const SecureBuffer& adminPassword) override
    {
        char line[96];
        // The mask is printed as eight hex digits and the rest in decimal: disk 2, mask 0x5 and
        // mode 6 give "encrypt 2 00000005 6 " with the password after it.
        std::snprintf(line, sizeof line, "encrypt %u %08X %u ", disk, mask, mode);
        log.push_back(line + text(adminPassword));
        return encryptResult;
    }
    void updateLanguage() override { log.push_back("language"); }
    std::uint32_t addUser(const std::string& name, const SecureBuffer& password,
                          const SecureBuffer& adminPassword) override
    {
        log.push_back("add " + name + " " + text(password) + " " + text(adminPassword));
        // The call is logged before the refusal, so a refused user still counts as an attempt in
        // the log.
        return name == refuseUser ? refusal : 0;
    }
    std::uint32_t launchProgressApp() override
    {
        log.push_back("progress");
        return 0;
    }
};

// Records what the run shows. The range starts at -1, a value that tells a range never set from
// one set to 0.
class Report final : public WizardStartReport
{
public:
    int range = -1;
    int steps = 0;
    std::vector<QString> lines;
    std::vector<std::pair<QString, std::uint32_t>> errors;
    bool finish = false;
    void setRange(int n) override { range = n; }
    bool line(const QString& t) override
    {
        lines.push_back(t);
        // The answer is true for every line, so these tests cover only runs in which the report
        // accepts what it is given.
        return true;
    }
    void step() override { ++steps; }
    void errorReport(const QString& t, std::uint32_t code) override { errors.emplace_back(t, code); }
    void finishAllowed() override { finish = true; }
};

// Gives each test an empty folder and a valid selection with a password and the US layout but no
// users; a test adds its own users and changes only what it is about.
class WizardStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep tests that run side by side out of each other's
        // folder, which the checks for an empty folder depend on.
        folder =
            std::filesystem::temp_directory_path() / ("zxpsde-start-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover folder of the same name goes first, or its files would make folderEmpty fail
        // for a run that cleaned up properly.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        data.selection = {.disk = 0, .mask = kWholeDiskMask, .style = 0, .letterMask = 1u << 2};
        data.adminPassword = secret("Adt6qRhtwc1nwLor");
        data.keyboardId = kUsKeyboard;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    void addUser(const std::string& name, const std::string& pw) { data.users.push_back({name, secret(pw)}); }
    bool folderEmpty() const { return std::filesystem::is_empty(folder); }

    std::filesystem::path folder;
    WizardData data;
    Calls calls;
    Report report;
};

TEST_F(WizardStart, WholeMbrDiskWithOneUserRunsEveryStepInOrder)
{
    // Forty characters show that a long user password reaches the service whole, not shortened on
    // the way.
    const std::string forty(40, 'p');
    addUser("alice", forty);
    const WizardStartOutcome outcome = runWizardStart(data, calls, report, folder);
    EXPECT_FALSE(outcome.failed);
    // The US layout needs a single map call, 1033 with flag 1. The user is added only after
    // encrypt has succeeded, and the progress application comes last.
    EXPECT_EQ(calls.log, (std::vector<std::string>{"map 1033/1", "encrypt 0 FFFFFFFF 0 Adt6qRhtwc1nwLor", "language",
                                                   "install", "add alice " + forty + " Adt6qRhtwc1nwLor", "progress"}));
    // With one user the range is 3 but only 2 steps are counted, one for the start and one for
    // alice.
    EXPECT_EQ(report.range, 3);
    EXPECT_EQ(report.steps, 2);
    EXPECT_TRUE(report.finish);
    EXPECT_EQ(report.lines.front(), sdeText(215));
    EXPECT_EQ(report.lines.back(), sdeText(222));
    EXPECT_EQ(calls.keyboardFile.parent_path(), folder);
    EXPECT_TRUE(folderEmpty()) << "the keyboard file outlived the run";
}

TEST_F(WizardStart, OtherLayoutsCarryUsAsWellAndDrivesOnGptUseModeSix)
{
    // A layout other than the US one makes two map calls: 1031 with flag 1, then 1033 with flag 0.
    data.keyboardId = 1031;
    data.selection = {.disk = 2, .mask = 0x5, .style = 1, .letterMask = (1u << 2) | (1u << 3)};
    addUser("bob", "pw");
    runWizardStart(data, calls, report, folder);
    // An assertion, not an expectation, because the lines below index the log and must not run on
    // a shorter one.
    ASSERT_GE(calls.log.size(), 3u);
    EXPECT_EQ(calls.log[0], "map 1031/1");
    EXPECT_EQ(calls.log[1], "map 1033/0");
    EXPECT_EQ(calls.log[2], "encrypt 2 00000005 6 Adt6qRhtwc1nwLor");
}

TEST_F(WizardStart, ARefusedUserDoesNotStopTheOthers)
{
    addUser("ann", "one");
    // The refused user stands in the middle, so the test sees both that the one before is kept and
    // that the one after is still tried.
    addUser("ben", "two");
    addUser("cat", "three");
    calls.refuseUser = "ben";
    const WizardStartOutcome outcome = runWizardStart(data, calls, report, folder);
    EXPECT_TRUE(outcome.failed);
    ASSERT_EQ(outcome.failedUsers.size(), 1u);
    EXPECT_EQ(outcome.failedUsers[0].name, "ben");
    EXPECT_EQ(outcome.failedUsers[0].code, calls.refusal);
    int added = 0;
    // A position of 0 from rfind means that the entry begins with "add "; all three attempts
    // count, the refused one included.
    for (const std::string& entry : calls.log)
        added += entry.rfind("add ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(added, 3);
    EXPECT_EQ(report.steps, 3); // the start and two users
    EXPECT_NE(std::find(report.lines.begin(), report.lines.end(), sdeText(219).arg("ben", "C0010050")),
              report.lines.end());
    EXPECT_TRUE(report.errors.empty()) << "users' failures are reported at the end, not one by one";
    EXPECT_TRUE(folderEmpty());
}

TEST_F(WizardStart, AFailureBeforeTheServiceStartsStopsEverything)
{
    addUser("alice", "pw");
    struct Case
    {
        std::uint32_t keyboard;
        std::uint32_t encrypt;
        std::uint32_t shown;
        // The length of the log when the run stops: 1 is the map call alone, 2 is the map call and
        // encrypt. It holds for the US layout of the fixture, which makes only one map call.
        std::size_t calls;
    };
    const Case cases[] = {
        {0x00000002, 0, 0x00000002, 1}, // no keyboard map: the service is never asked
        {0, 0xC0010029, 0xC0010029, 2}, // the service refuses
    };
    for (const Case& c : cases) {
        // Fresh doubles for each case, so that the log length and the single error belong to this
        // run alone.
        Calls service;
        Report shown;
        service.keyboardResult = c.keyboard;
        service.encryptResult = c.encrypt;
        const WizardStartOutcome outcome = runWizardStart(data, service, shown, folder);
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(service.log.size(), c.calls) << "nothing after the failed step: no language, map, users";
        ASSERT_EQ(shown.errors.size(), 1u);
        EXPECT_EQ(shown.errors[0].first, sdeText(257));
        EXPECT_EQ(shown.errors[0].second, c.shown);
        EXPECT_NE(std::find(shown.lines.begin(), shown.lines.end(), sdeText(221).arg(hexCode(c.shown))),
                  shown.lines.end());
        // The page must be allowed to finish after a failure too, or the user could not leave it.
        EXPECT_TRUE(shown.finish);
        EXPECT_TRUE(folderEmpty());
    }
}

// The folder given, or the system's own when TMPDIR names none: the run ends with the system's error
// and the report, not with the tool.
TEST_F(WizardStart, AnUnusableTemporaryFolderIsASystemError)
{
    // An ordinary file inside the test's folder, for the case in which TMPDIR names something that
    // exists but is no directory.
    std::ofstream(folder / "plain") << "x";
    const struct
    {
        const char* name;
        std::filesystem::path given; // empty: the system's
        std::optional<std::string> tmpdir;
        std::uint32_t code;
    } cases[] = {
        // The system's "cannot find the file specified", never an errno read as another error.
        {"a given folder that is not there", folder / "missing", std::nullopt, 0x20000002u},
        {"TMPDIR pointing nowhere", {}, (folder / "missing").string(), 0x20000002u},
        {"TMPDIR naming a file", {}, (folder / "plain").string(), 0x20000002u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the run, so that TMPDIR already has the case's value when the run looks
        // for the system's folder.
        zxp::testing::ScopedVariable tmpdir("TMPDIR", c.tmpdir);
        Calls service;
        Report shown;
        const WizardStartOutcome outcome = runWizardStart(data, service, shown, c.given);
        EXPECT_TRUE(outcome.failed);
        // The folder is settled before the first service call, so not even the keyboard map is
        // asked for.
        EXPECT_TRUE(service.log.empty());
        ASSERT_EQ(shown.errors.size(), 1u);
        EXPECT_EQ(shown.errors[0].first, sdeText(257));
        EXPECT_EQ(shown.errors[0].second, c.code);
        EXPECT_NE(std::find(shown.lines.begin(), shown.lines.end(), sdeText(221).arg(hexCode(c.code))),
                  shown.lines.end());
        EXPECT_TRUE(shown.finish);
    }
}

} // namespace
} // namespace zxp::sde
