// The checks before the wizard's first page, as one table of refusals over doubles of every
// neighbour; what holds while a run goes on; the single instance across two processes; the
// launcher's arguments.
#include "desktop/folder-wizard/Gatekeeper.h"
#include "desktop/folder-wizard/WizardTexts.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "ui/UiConstants.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace zxp::folderwizard {
namespace {

namespace fs = std::filesystem;

// Stands in for every neighbour of the gate. The first group of fields holds what each neighbour
// answers, the second what the run did. Left at their defaults, the answers let an encryption of a
// plain folder pass every check, so a test changes only the fields it is about.
struct World
{
    bool anotherWizard = false;
    int passive = 0;
    bool attributesReadable = true;
    std::uint64_t attributes = 0;
    std::int32_t initialise = 0;
    std::uint32_t token = 0;
    bool loggedIn = true;
    bool disabled = false;
    bool slow = false;
    std::uint32_t encryptable = 0;
    std::string found;
    int childrenAnswer = ui::IDCANCEL;
    bool isProtected = false;
    // Left true so that a decryption test sets only isProtected. It matters from the second look
    // on, and an encryption of a plain folder never depends on it.
    bool protectedAtSheet = true; // the second look, just before a decryption sheet
    bool backupExists = false;
    std::uint32_t registerStatus = 0;
    int answer = ui::IDYES;
    std::uint32_t keyIdentity = 0;
    std::uint32_t keyInfo = 0;
    // What the fake sheet writes into the state as its outcome. The gate's return value follows
    // it.
    std::uint32_t sheetResult = 0;

    // Holds only the doubles that call note(). Messages, error reports, the protection looks, the
    // backup check, the log folder, the uuid and the two key lookups leave no entry, so an exact
    // comparison of this list says nothing about them.
    std::vector<std::string> calls;
    std::vector<std::u16string> shown;
    std::vector<std::u16string> reports;
    // Counts calls of isFolderProtected, which lets one double give different answers early and
    // late in a run.
    int protectedLooks = 0;
    // A copy of the state as the sheet received it, taken before the double sets the result.
    WizardState seen;
    // Tests that get as far as the sheet point this at a real directory, because a log file is
    // written there. The refusal table leaves it unset.
    fs::path logFolder;

    // The lambdas capture this, so the World must outlive the returned calls and must not be moved
    // or copied while they are in use.
    GateCalls gate()
    {
        GateCalls c;
        // The comma operator records the call first and then yields the answer. Several doubles
        // below use the same form.
        c.takeSingleInstance = [this] { return note("instance"), !anotherWizard; };
        // Gives the same answer to every message and ignores the style argument, so a test can't
        // answer two questions of one run differently.
        c.message = [this](const std::u16string& text, std::uint32_t) {
            shown.push_back(text);
            return answer;
        };
        c.errorReport = [this](std::uint32_t, std::uint32_t, const std::u16string& text) { reports.push_back(text); };
        c.filterPassive = [this](int& p) {
            note("passive");
            p = passive;
            return 0u;
        };
        c.folderAttributes = [this](const fs::path&, std::uint64_t& a) {
            note("attributes");
            a = attributes;
            return attributesReadable;
        };
        c.initialise = [this] { return note("init"), initialise; };
        c.uninitialise = [this] { note("uninit"); };
        c.loggedInToken = [this](std::uint32_t& serial, bool& in) {
            note("token");
            serial = 0x1234;
            in = loggedIn;
            return token;
        };
        c.wizardDisabled = [this](std::uint32_t) { return note("policy"), disabled; };
        c.isSlowPath = [this](const fs::path&) { return note("slow"), slow; };
        c.isFolderEncryptable = [this](const fs::path&, std::uint32_t checks, std::string& f) {
            // The mask becomes part of the recorded name, so a test can check which checks were
            // asked for by looking for a string such as "encryptable:7".
            note("encryptable:" + std::to_string(checks));
            f = found;
            return encryptable;
        };
        c.protectedChildren = [this](const fs::path&) { return note("children"), childrenAnswer; };
        c.isFolderProtected = [this](const fs::path&) {
            // The post-increment makes the first look compare 0 and return isProtected; the second
            // and later looks return protectedAtSheet. Status 0 means protected, and the nonzero
            // status means not protected.
            const bool now = protectedLooks++ == 0 ? isProtected : protectedAtSheet;
            return now ? 0u : 0xC0230002u;
        };
        c.exists = [this](const fs::path&) { return backupExists; };
        c.makeLogFolder = [this](fs::path& folder) {
            folder = logFolder;
            return 0u;
        };
        c.registerWithFilter = [this] { return note("register"), registerStatus; };
        c.unregisterWithFilter = [this] { note("unregister"); };
        c.acquireLogoutBlock = [this] { note("block"); };
        c.releaseLogoutBlock = [this] { note("unblock"); };
        // With sixteen zero bytes the log's file name is predictable: only the version and variant
        // bits remain set, which gives 00000000-0000-4000-8000-000000000000.
        c.randomUuid = [] { return std::array<std::uint8_t, 16>{}; };
        c.folderKeyIdentity = [this](const fs::path&, std::uint32_t& id, std::uint16_t& sub) {
            // The id, sub id and slot from these two doubles are distinct numbers, so a test that
            // finds 77, 5 and 3 in the state knows none of them was swapped.
            id = 77;
            sub = 5;
            return keyIdentity;
        };
        c.keyInformation = [this](std::uint32_t, maf::MarkerKey& key, std::uint32_t& extended) {
            key.slot = 3;
            extended = 9;
            return keyInfo;
        };
        c.runSheet = [this](WizardState& state, TrailLog&) {
            note("sheet");
            // The copy has to come before the result is written. Otherwise seen.result would show
            // the sheet's outcome and not the value the gate prepared.
            seen = state;
            state.result = sheetResult;
        };
        return c;
    }
    void note(const std::string& call) { calls.push_back(call); }
    bool called(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// One row of the table: a single disturbance of an otherwise passing World and the three things a
// caller or user notices of it. Mode 0 encrypts and mode 1 decrypts.
struct Refusal
{
    const char* name;
    int mode;
    std::uint32_t flags;
    std::function<void(World&)> arrange;
    // Not always a failure code: the row for the disabling policy expects 0 although the sheet
    // never opens.
    std::uint32_t result;
    std::uint32_t text;     // shown (0: nothing shown)
    std::uint32_t reported; // error report's text (0: none)
};

TEST(Gatekeeper, EachRefusalShowsItsTextAndReturnsItsStatus)
{
    // Each row gets a fresh World, so the rows don't depend on their order. Decryption rows set
    // isProtected, since a plain folder would already be refused as not encrypted.
    const Refusal table[] = {
        {"another wizard", 0, 0, [](World& w) { w.anotherWizard = true; }, 0xC01C0001, wiztxt::AlreadyOpen, 0},
        {"mode 4", 4, 0, [](World&) {}, 0xC023001A, wiztxt::ModeUnsupported, 0},
        {"passive filter", 0, 0, [](World& w) { w.passive = 1; }, 0xC023001B, wiztxt::FilterPassive, 0},
        {"compressed", 0, 0, [](World& w) { w.attributes = gate::AttrCompressed; }, 0xC01C0001, wiztxt::Compressed, 0},
        {"fs encrypted", 0, 0, [](World& w) { w.attributes = gate::AttrEncrypted; }, 0xC01C0001, wiztxt::FsEncrypted,
         0},
        {"attributes unreadable", 0, 0, [](World& w) { w.attributesReadable = false; }, 0xC01C0001, 0, 0},
        {"api fails", 0, 0, [](World& w) { w.initialise = -5; }, static_cast<std::uint32_t>(-5), 0,
         wiztxt::ApiInitFailed},
        {"no token", 0, 0, [](World& w) { w.token = 0xC01E0003; }, 0xC01E0003, 0, wiztxt::NoToken},
        {"policy disables", 0, 0, [](World& w) { w.disabled = true; }, 0, wiztxt::Disabled, 0},
        {"network encrypt", 0, 0, [](World& w) { w.slow = true; }, 0xC0230001, wiztxt::NetworkEncrypt, 0},
        {"network decrypt", 1, 0,
         [](World& w) {
             w.slow = true;
             w.isProtected = true;
         },
         0xC0230001, wiztxt::NetworkDecrypt, 0},
        {"protected child, closed", 0, 0, [](World& w) { w.encryptable = gate::ProtectedChild; }, 0xC0230005, 0, 0},
        {"protected child, ok", 0, 0,
         [](World& w) {
             w.encryptable = gate::ProtectedChild;
             // The row above keeps the default IDCANCEL and expects no message. With IDOK the
             // status is the same, but the general refusal text follows.
             w.childrenAnswer = ui::IDOK;
         },
         0xC0230005, wiztxt::NotEncryptable, 0},
        {"roaming", 0, 0, [](World& w) { w.encryptable = gate::RoamingProfile; }, 0xC0230008, wiztxt::RoamingProfile,
         0},
        {"questionable, no", 0, 0,
         [](World& w) {
             w.encryptable = gate::Questionable;
             w.answer = ui::IDNO;
         },
         0x8023000F, wiztxt::QuestionableFiles, 0},
        {"other refusal", 0, 0, [](World& w) { w.encryptable = 0xC0230003; }, 0xC0230003, wiztxt::NotEncryptable, 0},
        {"already encrypted", 0, 0, [](World& w) { w.isProtected = true; }, 0xC0230002, wiztxt::AlreadyEncrypted, 0},
        {"decrypt plain", 1, 0, [](World&) {}, 0xC0230002, wiztxt::NotEncrypted, 0},
        {"logged out", 0, 0, [](World& w) { w.loggedIn = false; }, 0xC01C0005, wiztxt::NotLoggedIn, 0},
        {"filter missing", 0, 0, [](World& w) { w.registerStatus = 0xC023001F; }, 0xC023001F, wiztxt::DriverMissing, 0},
        {"marker gone before the sheet", 1, 0,
         [](World& w) {
             // The first look finds the folder protected and the second doesn't, so the refusal
             // comes from the later check and has a different status from "decrypt plain".
             w.isProtected = true;
             w.protectedAtSheet = false;
         },
         0xC0230001, wiztxt::NotProtected, 0},
        {"marker unreadable", 1, 0,
         [](World& w) {
             w.isProtected = true;
             w.keyIdentity = 0xC0230011;
         },
         0xC0230001, wiztxt::InvalidMarker, 0},
        {"key not on the token", 1, 0,
         [](World& w) {
             w.isProtected = true;
             // Returns the same status as the unreadable marker, but through the error report and
             // not a message, so only the last two columns tell the rows apart.
             w.keyInfo = 0xC01E0010;
         },
         0xC0230001, 0, wiztxt::KeyInfoFailed},
    };
    for (const Refusal& row : table) {
        SCOPED_TRACE(row.name);
        World world;
        row.arrange(world);
        EXPECT_EQ(runFolderWizard(row.mode, row.flags, "/home/u/Papers", world.gate()), row.result);
        if (row.text != 0) {
            // ASSERT and not EXPECT, because the next line reads element 0 and would run past an
            // empty vector. A failure here ends the whole test, so later rows aren't tried.
            ASSERT_EQ(world.shown.size(), 1u);
            EXPECT_EQ(world.shown[0], wizardText(row.text));
        } else {
            EXPECT_TRUE(world.shown.empty());
        }
        if (row.reported != 0) {
            ASSERT_EQ(world.reports.size(), 1u);
            EXPECT_EQ(world.reports[0], wizardText(row.reported));
        } else {
            EXPECT_TRUE(world.reports.empty());
        }
        EXPECT_FALSE(world.called("sheet"));
        // What is taken is given back: the library once it started, the filter and the block.
        const auto count = [&](const char* c) { return std::count(world.calls.begin(), world.calls.end(), c); };
        // A failed start was recorded as "init" but needs no matching "uninit", hence the
        // exception. A row refused before the start, such as "another wizard", expects 0; "no
        // token" expects 1.
        EXPECT_EQ(count("uninit"), world.called("init") && row.reported != wiztxt::ApiInitFailed ? 1 : 0);
        // A refused registration is recorded too but has nothing to undo. For the missing filter
        // that gives 1 - 1 = 0 unregistrations.
        EXPECT_EQ(count("register") - (row.text == wiztxt::DriverMissing ? 1 : 0), count("unregister"));
        EXPECT_EQ(count("block"), count("unblock"));
    }
}

// The instance is taken before the mode is looked at, and no other recorded neighbour is asked.
TEST(Gatekeeper, ModeFourChecksNothingElse)
{
    World world;
    EXPECT_EQ(runFolderWizard(4, 0, "/home/u/Papers", world.gate()), 0xC023001Au);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"instance"}));
}

TEST(Gatekeeper, QuestionableFileNamesTheFileAndYesGoesOn)
{
    World world;
    world.encryptable = gate::Questionable;
    // The double hands over a full path, while the expected text contains only its last part,
    // setup.exe.
    world.found = "/home/u/Papers/tools/setup.exe";
    world.logFolder = ::testing::TempDir();
    EXPECT_EQ(runFolderWizard(0, 0, "/home/u/Papers", world.gate()), 0u);
    ASSERT_EQ(world.shown.size(), 1u);
    EXPECT_TRUE(world.shown[0].starts_with(u"This folder contains the file setup.exe, "));
    EXPECT_TRUE(world.called("sheet"));
}

// The folder is passed with a trailing slash. The backup's name must drop it before the suffix is
// added, or it would name an entry inside the folder; the end of the message repeats the folder as
// it was given.
TEST(Gatekeeper, ExistingBackupIsNamedInTheRefusal)
{
    World world;
    world.backupExists = true;
    EXPECT_EQ(runFolderWizard(0, 0, "/home/u/Papers/", world.gate()), 0xC0230002u);
    ASSERT_EQ(world.shown.size(), 1u);
    EXPECT_EQ(world.shown[0], u"You already have a backup for this folder named /home/u/Papers (ZXP Backup).  Please "
                              u"rename or delete this folder before trying to encrypt /home/u/Papers/");
}

TEST(Gatekeeper, FlagsReachTheirChecks)
{
    World profiles;
    profiles.logFolder = ::testing::TempDir();
    (void)runFolderWizard(0, gate::FlagAllowProfiles, "/home/u/Papers", profiles.gate());
    // The flag adds bit 8 to the usual mask 7, giving 15. The run without flags below confirms the
    // 7.
    EXPECT_TRUE(profiles.called("encryptable:15"));
    World plain;
    plain.logFolder = ::testing::TempDir();
    (void)runFolderWizard(0, 0, "/home/u/Papers", plain.gate());
    EXPECT_TRUE(plain.called("encryptable:7"));

    World loggedOut;
    // The same setting is refused with 0xC01C0005 in the table; here the flag alone lets the run
    // reach the sheet.
    loggedOut.loggedIn = false;
    loggedOut.logFolder = ::testing::TempDir();
    EXPECT_EQ(runFolderWizard(0, gate::FlagRunLoggedOut, "/home/u/Papers", loggedOut.gate()), 0u);
    EXPECT_TRUE(loggedOut.called("sheet"));
}

TEST(Gatekeeper, ARunHoldsTheFilterTheBlockAndTheLogAroundTheSheet)
{
    World world;
    const fs::path logs = fs::path(::testing::TempDir()) / "gate-logs";
    fs::create_directories(logs);
    world.logFolder = logs;
    world.sheetResult = 0;
    EXPECT_EQ(runFolderWizard(0, 0x40, "/home/u/Papers", world.gate()), 0u);
    // Release mirrors acquisition: library, filter and block are taken in that order and given
    // back as block, filter, library. Moving a check or a release in the gate breaks this list.
    const std::vector<std::string> order{"instance", "passive", "attributes",    "init",     "token",
                                         "policy",   "slow",    "encryptable:7", "register", "block",
                                         "sheet",    "unblock", "unregister",    "uninit"};
    EXPECT_EQ(world.calls, order);
    EXPECT_EQ(world.seen.result, 0xC0230001u) << "a cancelled sheet leaves the failure";
    EXPECT_EQ(world.seen.mode, 0);
    EXPECT_EQ(world.seen.flags, 0x40u) << "other bits are carried";
    EXPECT_EQ(world.seen.serial, 0x1234u);
    // An encryption has no key from a marker, so the slot keeps this value; the decryption below
    // gets slot 3 from the key lookup.
    EXPECT_EQ(world.seen.keySlot, -2);
    EXPECT_EQ(world.seen.logPath, logs / "zxplog_00000000-0000-4000-8000-000000000000.log");
    // Read before the second run, which has the same folder and the same zero uuid and therefore
    // the same log path.
    std::ifstream in(world.seen.logPath, std::ios::binary);
    const std::string text = zxp::testing::readRest(in);
    EXPECT_EQ(text.find("INFO:START:00000000:"), 0u);
    // The leading line break also proves that the start line ends in CR LF. Together with the
    // count of two below, nothing else was logged between start and stop.
    EXPECT_NE(text.find("\r\nINFO:STOP:00000000:"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "start and stop lines";

    World decrypt;
    decrypt.isProtected = true;
    decrypt.logFolder = logs;
    // A failure from the sheet has to come back unchanged as the result of the run.
    decrypt.sheetResult = 0xC0230001;
    EXPECT_EQ(runFolderWizard(1, 0, "/home/u/Papers", decrypt.gate()), 0xC0230001u);
    EXPECT_EQ(decrypt.seen.key.keyId, 77u);
    EXPECT_EQ(decrypt.seen.key.keySubId, 5u);
    EXPECT_EQ(decrypt.seen.keySlot, 3);
    EXPECT_FALSE(decrypt.called("attributes")) << "decryption reads no attributes";
}

TEST(Gatekeeper, LogFileNameIsAnUpperCaseVersionFourUuid)
{
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    // Byte 6 goes from A6 to 46, as its high half is replaced by the version. Byte 8 stays A8,
    // because its top two bits are already the variant's 10.
    EXPECT_EQ(logFileName(bytes), "zxplog_A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF.log");
}

TEST(Gatekeeper, SecondWizardInAnotherProcessIsRefused)
{
    // The child reports through the first pipe and waits on the second. This fixes the order
    // without sleeps: the child takes the instance, the parent tries, the child ends.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The other tests here use a double for the instance, so this process doesn't hold the real
    // one yet when it forks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its own copy of release[1], or its read would never see end of file. It
    // leaves by _exit so that it doesn't go on to run the rest of the tests.
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const char held = takeWizardInstance() ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        // Blocks until the parent closes its end, which keeps the child, and with it the instance,
        // alive during the parent's attempt.
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char held = 0;
    // The parent has closed its copy of the write end, so a child that dies early gives 0 here and
    // not an endless wait.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_FALSE(takeWizardInstance()) << "held by the other process";
    ::close(release[1]);
    int status = 0;
    // Waiting for the child makes sure its hold is gone before the last attempt, which then can
    // only meet this process's own handle.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    // Every call keeps its handle until the process ends, the refused one too: this process now
    // holds the object itself, so its next wizard is refused as well.
    EXPECT_FALSE(takeWizardInstance());
}

// The command word matches in any case but must match exactly otherwise: "DECRYPT" is accepted,
// "encrypt " with a trailing space is unknown. A known word with too few or too many paths gives
// the usage answer.
TEST(Launcher, ArgumentsChooseTheCall)
{
    struct Row
    {
        // Has no terminating null pointer, unlike a real argv, so the parser must keep to the
        // count it is given.
        std::vector<const char*> argv;
        LauncherCommand command;
    };
    const Row table[] = {
        {{"ZxpFldrWizard", "Encrypt", "/home/u/My Folder"}, LauncherCommand::Encrypt},
        {{"ZxpFldrWizard", "DECRYPT", "/home/u/x"}, LauncherCommand::Decrypt},
        {{"ZxpFldrWizard", "encrypt"}, LauncherCommand::Usage},
        {{"ZxpFldrWizard", "encrypt", "/a", "/b"}, LauncherCommand::Usage},
        {{"ZxpFldrWizard"}, LauncherCommand::Usage},
        {{"ZxpFldrWizard", "shred", "/a"}, LauncherCommand::Unknown},
        {{"ZxpFldrWizard", "encrypt ", "/a"}, LauncherCommand::Unknown},
    };
    for (const Row& row : table) {
        // The row with the program name alone has no element 1, hence the size check.
        SCOPED_TRACE(row.argv.size() > 1 ? row.argv[1] : "none");
        EXPECT_EQ(parseLauncherCommand(static_cast<int>(row.argv.size()), row.argv.data()), row.command);
    }
}

} // namespace
} // namespace zxp::folderwizard
