/*
 * Runs whole bootadm command lines on the fixture's machine and judges them by what they leave:
 * exit code, log lines, helper requests, string tables sent, guard calls and files. Many refusals
 * still exit with 0, so the recorded requests and the log tell a refused run from a finished one.
 * The fixture is reset per test, not per run; tests that loop over cases therefore clear the
 * recorders themselves, and the log too where a case must be judged alone. The check of known
 * switches needs no machine and is called directly.
 */
#include <fcntl.h>
#include <sys/file.h>

#include "disk/bootadm/tests/BootAdmFixture.h"
#include "platform/Environment.h"
#include "platform/sys/UniqueFd.h"
#include "testing/TestEnvironment.h"

namespace zxp::bootadm::testing {
namespace {

using BootAdmSwitches = BootAdmFixture;

// The query succeeds and reports 2 keyboards through the record, so the step asks for the length
// fix and not for an installation. The exact list of codes also shows that nothing else was asked
// of the helper.
TEST_F(BootAdmSwitches, NoSwitchesOnAnEncryptedMachineRunOnlyTheKeyboardStep)
{
    helperAnswer = [](std::uint32_t code, HelperRecord& record) {
        if (code == IOCTL_ZXPHLPR_QUERYKEYBOARDS)
            record.setU32(helperoff::keyboardCount, 2);
        return 0u;
    };
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(logged("bootadm command line"));
    EXPECT_TRUE(logged("2 keyboards are installed, NOT upgrading"));
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{IOCTL_ZXPHLPR_QUERYKEYBOARDS, IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH}));
    EXPECT_FALSE(logged("Language Data"));
}

// Here the result code of the query carries the state, not the count in the record. Either partial
// code leads to a new keymap and an install request, with no length fix after it.
TEST_F(BootAdmSwitches, KeyboardPartialStatesUpgradeAndInstallTheMap)
{
    for (const std::uint32_t partial : {kKeyboardEntryEmpty, kKeyboardNotInstalled}) {
        // Both passes use the same machine, so the codes of the first must go before the second is
        // compared. The log is kept, and is looked at once after the loop.
        codes.clear();
        helperAnswer = [partial](std::uint32_t code, HelperRecord&) {
            return code == IOCTL_ZXPHLPR_QUERYKEYBOARDS ? partial : 0u;
        };
        EXPECT_EQ(run({}), 0);
        EXPECT_EQ(codes, (std::vector<std::uint32_t>{IOCTL_ZXPHLPR_QUERYKEYBOARDS, IOCTL_ZXPHLPR_INSTALLKEYBOARDS}));
    }
    EXPECT_TRUE(logged("Keyboards in partial state, upgrading"));
    EXPECT_TRUE(logged("Keyboards installed successfully"));
    EXPECT_TRUE(fs::exists(env.zxpcore / "keymap.dat"));
}

// Each failure of the keyboard step is logged, ends the step there and leaves the run's exit code
// at 0; what the helper was asked shows where the step stopped.
TEST_F(BootAdmSwitches, KeyboardStepFailuresAreLoggedAndEndTheStep)
{
    constexpr std::uint32_t kQuery = IOCTL_ZXPHLPR_QUERYKEYBOARDS;
    constexpr std::uint32_t kInstall = IOCTL_ZXPHLPR_INSTALLKEYBOARDS;
    constexpr std::uint32_t kFix = IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH;
    // The log names the keymap by its resolved path. The expected text is resolved the same way,
    // or it would not match where the temporary folder is reached through a link.
    const std::string keymap = (fs::weakly_canonical(env.zxpcore) / "keymap.dat").string();
    // Builds a helper from the query's result, the install's result and the number of keyboards
    // installed; a request with another code fails with C0010002. So answering(0, 0, 3) passes the
    // query, reports 3 keyboards and then refuses the length fix, which is the last case below.
    auto answering = [](std::uint32_t query, std::uint32_t install, std::uint32_t installed = 0) {
        return [=](std::uint32_t code, HelperRecord& record) {
            if (code == kQuery)
                record.setU32(helperoff::keyboardCount, installed);
            return code == kQuery ? query : code == kInstall ? install : 0xC0010002u;
        };
    };
    const struct
    {
        const char* name;
        std::uint32_t encryptedQuery;
        bool encrypted, helper;
        std::function<std::uint32_t(std::uint32_t, HelperRecord&)> answer;
        std::uint32_t keymapResult; // what making the upgrade keymap answers
        std::vector<std::uint32_t> codes;
        std::string logLine; // empty: nothing of the step is logged
    } cases[] = {
        {"no driver host",
         0xFFFFFFFFu,
         false,
         true,
         answering(0, 0),
         0,
         {},
         "Unable to determine encrypted state : FFFFFFFF"},
        {"query refused",
         0xC00C0003u,
         true,
         true,
         answering(0, 0),
         0,
         {},
         "Unable to determine encrypted state : C00C0003"},
        {"not encrypted", 0, false, true, answering(0, 0), 0, {}, ""},
        {"no helper", 0, true, false, answering(0, 0), 0, {}, "Failed to extract driver"},
        {"keyboard query fails",
         0,
         true,
         true,
         answering(0xC0010002u, 0),
         0,
         {kQuery},
         "Keyboard problem, not upgrading, error C0010002"},
        {"nothing to install",
         0,
         true,
         true,
         answering(0, 0),
         0x40310008u,
         {kQuery},
         "Keyboards do not require installing"},
        {"keymap not made",
         0,
         true,
         true,
         answering(0, 0),
         0xC0310002u,
         {kQuery},
         "Failed to generate upgrade keymap : " + keymap + " : C0310002"},
        {"install refused",
         0,
         true,
         true,
         answering(0, 0xC0010017u),
         0,
         {kQuery, kInstall},
         "Keyboards could not be installed : C0010017"},
        {"length fix refused",
         0,
         true,
         true,
         answering(0, 0, 3),
         0,
         {kQuery, kFix},
         "Keyboard Length Update returned 0xC0010002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is judged on its own log, since a line left by an earlier case would satisfy
        // or spoil the checks below.
        fs::remove(env.logPath);
        codes.clear();
        encryptedQuery = c.encryptedQuery;
        machineEncrypted = c.encrypted;
        helperPresent = c.helper;
        helperAnswer = c.answer;
        env.installKeyboardsForUpgrade = [&c](const fs::path&, std::uint32_t) { return c.keymapResult; };
        EXPECT_EQ(run({}), 0);
        EXPECT_EQ(codes, c.codes);
        // The search text leaves out the first letter so that it finds both Keyboard and keyboard;
        // the machine that is not encrypted must log neither.
        if (!c.logLine.empty())
            EXPECT_TRUE(logged(c.logLine)) << log();
        else
            EXPECT_FALSE(logged("eyboard")) << log();
        EXPECT_FALSE(logged("Keyboards installed successfully")) << log();
    }
}

// The refusal exits with 0 like a normal run, so the empty list of helper requests is what shows
// that nothing was done. The log gathers over the loop, and one check at the end covers the mode
// not being entered in any of the runs.
TEST_F(BootAdmSwitches, AutoFdeWithAnyOtherSwitchIsRefusedAndTouchesNothing)
{
    for (const char* other : {"-lo", "-s", "-l:1031", "-u", "-li", "-{910BB651-7A05-48d0-97FE-3E879F6A1EB8}"}) {
        EXPECT_EQ(run({"-{F645DFFB-B36B-452b-851F-2B5AF5DA375F}", other}), 0) << other;
        EXPECT_TRUE(codes.empty()) << other;
    }
    EXPECT_TRUE(logged("AutoFDEMode flag passed in conjunction with other flags. This is not allowed!"));
    EXPECT_FALSE(logged("Entering AutoFDE mode"));
}

// What the program refuses before it logs or does anything: a switch it does not know, or a word
// that is no switch at all (the parser would pass over it).
TEST(BootAdmArguments, OnlyKnownSwitchesAreAccepted)
{
    // A dash or a slash may start a switch, and letter case does not matter, in the braced names
    // either. One bad word refuses the whole list: -s is known, yet -s followed by extra is not
    // accepted. An empty list passes, an empty word does not.
    const struct
    {
        std::vector<std::string> args;
        bool known;
    } cases[] = {
        {{}, true},
        {{"-l:1031", "-s"}, true},
        {{"/S", "/L:0"}, true},
        {{"-{910bb651-7a05-48d0-97fe-3e879f6a1eb8}"}, true},
        {{"-{F645DFFB-B36B-452b-851F-2B5AF5DA375F}"}, true},
        {{"-u", "-lo", "-li"}, true},
        {{"--bogus"}, false},
        {{"-x"}, false},
        {{"-s", "extra"}, false},
        {{"-{00000000-0000-0000-0000-000000000000}"}, false},
        {{""}, false},
        {{"-l:\"1031"}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        EXPECT_EQ(BootAdmSwitchesKnown(c.args), c.known) << line;
    }
}

// The value of -l is read as a decimal number: 1031 is 4 * 256 + 7 and is logged as 0407, while
// xyz gives 0000. A table goes to the helper only when -l and -s come together; -s alone selects
// no language, and -l alone only warns.
TEST_F(BootAdmSwitches, LanguageValuesAndStamp)
{
    machineEncrypted = false;
    EXPECT_EQ(run({"-s"}), 0);
    EXPECT_FALSE(logged("Selected language"));
    EXPECT_EQ(run({"-l:xyz"}), 0);
    EXPECT_TRUE(logged("Selected language: LANGID[0000].  \r\n"));
    EXPECT_TRUE(logged("WARNING : Stamp (-s) not set"));
    EXPECT_TRUE(tablesSent.empty());
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    EXPECT_TRUE(logged("Selected language: LANGID[0407]."));
    // Stops the test here if no table was sent, because the next line reads the first element.
    ASSERT_EQ(tablesSent.size(), 1u);
    EXPECT_LE(tablesSent[0], kMaxHelperStringTable);
    EXPECT_TRUE(logged("ModifyBootloaderStringTable Passed"));
}

// With the firmware folder present the language goes to a file on the partition, and a missing
// stamp brings no warning. The guard calls are not cleared between the two runs, so the exact list
// 0, 1 also shows that the first run never touched the guard.
TEST_F(BootAdmSwitches, UefiLanguageWithoutStampWritesNothingAndWithStampWritesTheFile)
{
    efi();
    machineEncrypted = false;
    EXPECT_EQ(run({"-l:1031"}), 0);
    EXPECT_FALSE(logged("WARNING"));
    EXPECT_FALSE(fs::exists(esp() / "EFI"));
    filterProtected = true;
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    EXPECT_TRUE(logged("EFI language file replaced."));
    EXPECT_TRUE(fs::exists(esp() / "EFI/Zentrox/zxbtmgrx.lng"));
    // The guard was lifted for the write and is back on.
    EXPECT_EQ(protectCalls, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(filterProtected);
}

// The helper is asked to upgrade its loader before anything else. Finding nothing encrypted spares
// the boot loaders, so no Microsoft folder appears, but the language file is still written.
TEST_F(BootAdmSwitches, SpecialUpgradeOnAMachineWithNothingEncrypted)
{
    efi();
    machineEncrypted = false;
    EXPECT_EQ(run({"-{910bb651-7a05-48d0-97fe-3e879f6a1eb8}"}), 0);
    EXPECT_EQ(codes.front(), IOCTL_ZXPHLPR_UPGRADELOADER);
    EXPECT_TRUE(logged("Not Encrypted. Doing nothing."));
    EXPECT_TRUE(logged("EFI language file replaced."));
    EXPECT_FALSE(fs::exists(esp() / "EFI/Microsoft"));
}

// A missing helper gives -1, and a refusing one passes its own code through as the exit code. The
// cast back to unsigned is needed because C0010013 is negative as an int.
TEST_F(BootAdmSwitches, SpecialUpgradeStopsWithTheHelpersResult)
{
    helperPresent = false;
    efi();
    EXPECT_EQ(run({"-{910BB651-7A05-48d0-97FE-3E879F6A1EB8}"}), -1);
    EXPECT_TRUE(logged("Failed to extract driver"));
    EXPECT_FALSE(logged("System is EFI"));
    helperPresent = true;
    helperAnswer = [](std::uint32_t, HelperRecord&) { return 0xC0010013u; };
    EXPECT_EQ(static_cast<std::uint32_t>(run({"-{910BB651-7A05-48d0-97FE-3E879F6A1EB8}"})), 0xC0010013u);
    EXPECT_TRUE(logged("Aborting upgrade due to error code C0010013"));
}

// A run turned away by another's lock does nothing; a special upgrade says so in its exit code, since
// the installer that started it reads that code as the upgrade's result.
TEST_F(BootAdmSwitches, ASecondRunWhileOneHoldsTheLockDoesNothing)
{
    helperPresent = true;
    efi();
    const fs::path lockPath = platform::placePath(platform::Place::MachineState) / "bootadm.lock";
    fs::create_directories(lockPath.parent_path());
    // A flock lock belongs to the open file, not to the process, so this descriptor shuts out the
    // run below although both are in one process. It has to stay open until the loop is done.
    platform::UniqueFd held(::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // FFFFFFFC is -4 as an int. The special upgrade returns it even when another switch comes with
    // it; a language run turned away returns 0.
    const struct
    {
        std::vector<std::string> switches;
        int exit;
    } cases[] = {
        {{"-l:1031", "-s"}, 0},
        {{"-{910BB651-7A05-48d0-97FE-3E879F6A1EB8}"}, static_cast<int>(0xFFFFFFFCu)},
        {{"-{910BB651-7A05-48d0-97FE-3E879F6A1EB8}", "-l:1031"}, static_cast<int>(0xFFFFFFFCu)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches.front());
        EXPECT_EQ(run(c.switches), c.exit);
        EXPECT_TRUE(logged("Another bootadm run is in progress"));
        EXPECT_FALSE(logged("Doing special upgrade"));
        EXPECT_TRUE(codes.empty());
        EXPECT_TRUE(tablesSent.empty());
    }
}

TEST_F(BootAdmSwitches, AnUnwritableLogMakesNoRun)
{
    // The folder is not there and is not made for the caller's path. The exit code is 0 all the
    // same, so the absence of a string table is the sign that the run never began.
    env.logPath = root() / "missing-folder" / "bootadm.log";
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    EXPECT_TRUE(tablesSent.empty());
}

// Where the log goes without a path of the caller's: the tools' folder in the machine state, the top
// of the machine state when that folder cannot be had (and the run goes on there), and no run at all
// when neither can hold it.
TEST_F(BootAdmSwitches, TheLogFallsBackToTheTopOfTheMachineStateAndTheRunGoesOn)
{
    env.logPath.clear();
    const struct
    {
        const char* name;
        std::function<void(const fs::path& machine)> prepare;
        const char* log; // relative to the machine state; null: no log and no run
    } cases[] = {
        {"the tools' folder", [](const fs::path&) {}, "Zentrox+/bootadm.log"},
        {"a file in its place", [](const fs::path& m) { writeFile(m / "Zentrox+", "x"); }, "bootadm.log"},
        {"a link in its place",
         [](const fs::path& m) {
             fs::create_directories(m.parent_path() / "elsewhere");
             fs::create_directory_symlink(m.parent_path() / "elsewhere", m / "Zentrox+");
         },
         "bootadm.log"},
        {"no machine state to be had", [](const fs::path& m) { writeFile(m, "x"); }, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case (machine0, machine1 and so on) keeps the log of one case
        // from satisfying the next.
        const fs::path machine = root() / ("machine" + std::to_string(n++));
        // In the case without a log the folder is left out, so that prepare can put a plain file
        // in its place and nothing can be created below it.
        if (c.log != nullptr)
            fs::create_directories(machine);
        c.prepare(machine);
        const zxp::testing::ScopedVariable place("ZENTROX_MACHINE_DIR", machine.string());
        codes.clear();
        EXPECT_EQ(run({}), 0);
        if (c.log == nullptr) {
            EXPECT_TRUE(codes.empty());
            continue;
        }
        const std::string text = readFile(machine / c.log);
        EXPECT_NE(text.find("bootadm command line"), std::string::npos) << text;
        // Two requests are the keyboard query and the one that follows it, which shows that the
        // run went on after falling back.
        EXPECT_EQ(codes.size(), 2u) << "the keyboard step did not run";
        EXPECT_NE(text.find("keyboards are installed"), std::string::npos) << text;
    }
    // The link in the third case led to this folder, so a log here would mean that the link had
    // been followed.
    EXPECT_FALSE(fs::exists(root() / "elsewhere" / "bootadm.log"));
}

} // namespace
} // namespace zxp::bootadm::testing
