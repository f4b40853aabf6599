// The start command: what it refuses and with which code, the record it hands the service, the
// keyboard maps, the deliveries the user may postpone, the test start, and further disks.
#include "clients/service/FdeRecords.h"
#include "enterprise/client/fde/tests/FdeFixture.h"

namespace zxp::enterprise::testing {
namespace {

using service::ManagedStartRecord;

// Tests here share one pattern: alter the parameters from startParams(), run start(), then compare
// its return code with what the doubles recorded. That state outlives a single start(), so a test
// with several starts clears the lists it counts in between.
class StartFde : public FdeFixture
{
protected:
    // Returns the one record the service was handed. It expects exactly one, so call it after a
    // single successful start or after clearing managedStarts. On any other count, or a record of
    // another size, the caller gets an all-zero record.
    ManagedStartRecord lastRecord()
    {
        ManagedStartRecord r{};
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // so do not compile in a function that returns a record.
        EXPECT_EQ(managedStarts.size(), 1u);
        // The size must match exactly before the bytes are copied over the struct; a shorter
        // buffer would be read past its end.
        if (managedStarts.size() == 1 && managedStarts[0].size() == sizeof r)
            std::memcpy(&r, managedStarts[0].data(), sizeof r);
        return r;
    }
};

// One row of the refusal table: a single deviation from the default start and the code it must
// produce.
struct StartCase
{
    const char* name;
    // Edits the parameters in place. Rows that also need a different machine state capture the
    // test and set its members.
    std::function<void(Json::Value&)> change;
    // The return value of start(). It also fixes the number of service calls: 0 means one record
    // was handed over, any other code means none.
    std::uint32_t expected;
};

// Each row starts from fresh default parameters, so its code can be put down to its own change
// alone. A new refusal belongs here as another row; if it changes a member that the loop does not
// reset yet, add the reset too.
TEST_F(StartFde, RefusalsAndTheirCodes)
{
    // The digest and name rows sit on both sides of each limit: 32 bytes pass while 19, 21, 33 and
    // none are refused, and a name of 20 characters passes while 21 is refused.
    const StartCase cases[] = {
        {"plain forced start", [](Json::Value&) {}, 0},
        {"disk layout changed", [](Json::Value& p) { p["Disk"]["DiskInfoHash"] = 4243; }, kFdeDiskLayoutChanged},
        {"two users", [](Json::Value& p) { p["Users"].append(p["Users"][0u]); }, kFdeNotPossibleHere},
        {"no users", [](Json::Value& p) { p["Users"] = Json::Value(Json::arrayValue); }, kFdeNotPossibleHere},
        {"user digest 19", [](Json::Value& p) { p["Users"][0u]["Password"]["Hash64"] = digestText(19, 1); },
         kFdeBadDigestOrDisk},
        {"user digest 21", [](Json::Value& p) { p["Users"][0u]["Password"]["Hash64"] = digestText(21, 1); },
         kFdeBadDigestOrDisk},
        {"user digest 32", [](Json::Value& p) { p["Users"][0u]["Password"]["Hash64"] = digestText(32, 1); }, 0},
        {"user digest 33", [](Json::Value& p) { p["Users"][0u]["Password"]["Hash64"] = digestText(33, 1); },
         kFdeBadDigestOrDisk},
        {"user digest empty", [](Json::Value& p) { p["Users"][0u]["Password"]["Hash64"] = ""; }, kFdeBadDigestOrDisk},
        {"admin digest 33", [](Json::Value& p) { p["Administrator"]["Password"]["Hash64"] = digestText(33, 1); },
         kFdeBadDigestOrDisk},
        {"admin digest 32", [](Json::Value& p) { p["Administrator"]["Password"]["Hash64"] = digestText(32, 1); }, 0},
        {"recovery digest 21", [](Json::Value& p) { p["Users"][0u]["Recovery"]["Hash64"] = digestText(21, 1); },
         kFdeBadDigestOrDisk},
        {"user name of 20", [](Json::Value& p) { p["Users"][0u]["Username"] = std::string(20, 'u'); }, 0},
        {"user name of 21", [](Json::Value& p) { p["Users"][0u]["Username"] = std::string(21, 'u'); },
         kFdeBadDigestOrDisk},
        {"admin name of 21", [](Json::Value& p) { p["Administrator"]["Username"] = std::string(21, 'a'); },
         kFdeBadDigestOrDisk},
        {"unknown disk", [](Json::Value& p) { p["Disk"]["DiskNumber"] = 3; }, kFdeBadDigestOrDisk},
        {"mode 0 with reboots left",
         [](Json::Value& p) {
             // Modes 0 and 5 do not go together with remaining reboots: a count of 2 is refused
             // for both, while mode 5 with the default count is accepted below.
             p["StartFDEMode"] = 0;
             p["RebootCount"] = 2;
         },
         kFdeBadParameters},
        {"mode 5 with reboots left",
         [](Json::Value& p) {
             p["StartFDEMode"] = 5;
             p["RebootCount"] = 2;
         },
         kFdeBadParameters},
        {"mode 5 with no reboots left", [](Json::Value& p) { p["StartFDEMode"] = 5; }, 0},
        {"auto-login on BIOS", [](Json::Value& p) { p["Users"][0u]["UserType"] = 2; }, kFdeNotPossibleHere},
        {"auto-login unauthorised",
         [this](Json::Value& p) {
             // Type 2 was refused in the row above because the machine was BIOS. With UEFI on, the
             // answer depends on autoLogin: 7 here ends in the start's own code, and the 0 left by
             // the reset lets the next row pass.
             p["Users"][0u]["UserType"] = 2;
             app.uefi = true;
             autoLogin = 7;
         },
         kFdeAutoLoginUnavailable},
        {"auto-login authorised",
         [this](Json::Value& p) {
             p["Users"][0u]["UserType"] = 2;
             app.uefi = true;
         },
         0},
        {"starts disabled", [this](Json::Value&) { allowed = kFullDiskNotAllowed; }, kFullDiskNotAllowed},
        {"targeted at another token",
         [this](Json::Value& p) {
             // With 0x80 set in Flags, the user's target is compared with the token's serial. Here
             // 0x1234 meets 0x9999, so the start is refused as meant for somebody else.
             p["Flags"] = 0x80;
             p["StartFDEMode"] = 2;
             p["RebootCount"] = 1;
             p["Users"][0u]["UserTarget"] = 0x1234;
             serial = 0x9999;
         },
         kFdeOtherUserTargeted},
        {"targeted with no token",
         [this](Json::Value& p) {
             p["Flags"] = 0x80;
             p["StartFDEMode"] = 2;
             p["RebootCount"] = 1;
             // Target and serial are equal here, yet the start must be refused: 0 stands for no
             // token and may not count as a match.
             p["Users"][0u]["UserTarget"] = 0;
             serial = 0;
         },
         kFdeOtherUserTargeted},
        {"targeted at the current token",
         [this](Json::Value& p) {
             p["Flags"] = 0x80;
             p["StartFDEMode"] = 2;
             p["RebootCount"] = 1;
             // The same non-zero value on both sides is what lets a targeted start through.
             p["Users"][0u]["UserTarget"] = 0x1234;
             serial = 0x1234;
         },
         0},
        {"sso user off the domain",
         [this](Json::Value& p) {
             p["Users"][0u]["UserType"] = 4;
             p["StartFDEMode"] = 1;
             // A reboot has to be left for this refusal to be reached: a forced start turns a type
             // 4 user into an ordinary one, as SingleSignOnUsers shows.
             p["RebootCount"] = 1;
             domain = false;
         },
         kFdeNotDomainMember},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows change these members through their captured test, so they are put back before each
        // row. Without this, the UEFI setting of an auto-login row would leak into the rows after
        // it.
        app.uefi = false;
        autoLogin = 0;
        allowed = 0;
        serial = 0;
        domain = true;
        managedStarts.clear();
        // The rows reuse one message id, and the store keeps a stage per id. An entry left by an
        // earlier row would make this one look like a later delivery.
        manager->Store().RemovePendedUpdate(messageId(1));
        Json::Value p = startParams();
        // Must come after the resets, which would otherwise undo the members a row has just set.
        c.change(p);
        EXPECT_EQ(start(p), c.expected);
        // A refusal has to come before the service is asked, so the code alone is not enough
        // evidence.
        EXPECT_EQ(managedStarts.size(), c.expected == 0 ? 1u : 0u);
        EXPECT_TRUE(tempFolderEmpty());
    }
}

// Walks through the layers of checking in turn: the terminator, the JSON, the command flag and the
// workstation's report each have their own code.
TEST_F(StartFde, BrokenCommandsAreRefusedBeforeAnythingIsAsked)
{
    std::vector<std::uint8_t> unterminated = jsonArea(startParams());
    // Drops the closing zero byte. The JSON text itself is still complete, so the refusal comes
    // from the missing terminator and not from the parser.
    unterminated.pop_back();
    EXPECT_EQ(run(1, unterminated), kFdeBadParameters);
    const std::string broken = R"({"Flags":)";
    std::vector<std::uint8_t> bad(broken.begin(), broken.end());
    // Terminated this time, so the cut-off text gets past the first check and fails in the parser
    // with a different code.
    bad.push_back(0);
    EXPECT_EQ(run(1, bad), kFdeBadJson);
    EXPECT_EQ(start(startParams(), 0), kFdeNeedsFlagOrVersion) << "command flag bit 0 is required";
    // Replaces the report for the rest of the test, so it has to follow the checks that need the
    // default one.
    useReport("not a report");
    EXPECT_EQ(start(startParams()), kFdeBadReport);
    EXPECT_TRUE(fdeUi.shown.empty());
    EXPECT_TRUE(managedStarts.empty());
}

// Pins the translation from JSON to the binary record field by field. The inputs are chosen so
// that a swapped or unconverted field shows up.
TEST_F(StartFde, ManagedStartRecordCarriesTheServersValues)
{
    Json::Value p = startParams();
    // The bits do not travel unchanged: 0x51 goes in, startFlags comes out as 0x1F and options as
    // 0x41. The further-disk test shows 0x10 by itself arriving as 0x18.
    p["Flags"] = 0x01 | 0x10 | 0x40;
    p["Disk"]["Partitions"].append(Json::Value());
    p["Disk"]["Partitions"][0u]["PartitionBit"] = 2;
    // One input feeds two fields with different rules: recoveryRetries keeps the 0, while
    // recoveryUses turns it into 255.
    p["Users"][0u]["Recovery"]["RecoveryUses"] = 0;
    ASSERT_EQ(start(p), 0u);
    const ManagedStartRecord r = lastRecord();
    EXPECT_EQ(r.startFlags, 0x01u | 0x02u | 0x04u | 0x18u);
    EXPECT_EQ(r.options, 0x41u);
    EXPECT_EQ(r.scheme, 1u) << "MBR partitions";
    EXPECT_EQ(r.disk, 0u);
    EXPECT_EQ(r.mask, 2u);
    EXPECT_EQ(r.adminRetries, 255u) << "0 means 255";
    // Compares five characters by length, so the terminator is checked separately on the next
    // line.
    EXPECT_EQ(std::string(r.user.adminName, 5), "admin");
    EXPECT_EQ(r.user.adminName[5], 0);
    // Index 19 is the last byte of a 20-byte digest and index 20 the first byte of padding;
    // together they catch a copy that is one byte short or long.
    EXPECT_EQ(r.user.adminDigest[19], 0xAD);
    EXPECT_EQ(r.user.adminDigest[20], 0) << "a 20-byte digest is zero-padded";
    EXPECT_EQ(std::string(r.user.userName), "jo");
    EXPECT_EQ(r.user.userDigest[0], 0x11);
    EXPECT_EQ(r.user.userType, 0u);
    EXPECT_EQ(r.user.reserved, 0u);
    EXPECT_EQ(r.user.userRights, 0x21u);
    EXPECT_EQ(r.user.userRetries, 5u);
    EXPECT_EQ(r.user.userUses, 255u);
    EXPECT_EQ(r.user.recoveryDigest[0], 0x5E);
    EXPECT_EQ(r.user.recoveryRetries, 0u) << "the uses as given";
    EXPECT_EQ(r.user.recoveryUses, 255u) << "0 means 255";
    EXPECT_EQ(r.user.passphraseStrength, 3u);
    EXPECT_EQ(r.user.passphraseConfig, 0x14u);
    ASSERT_EQ(preChecks.size(), 1u);
    // The 2 is the partition mask from PartitionBit. When no partition is named, the further-disk
    // test sees 0xFFFFFFFF in this place.
    EXPECT_EQ(preChecks[0], (DiskCall{0x03, 0, 2, 5}));
    EXPECT_EQ(commandIdAtStart, messageId(1)) << "the service is told which command it carries out";
    // The id is in place while the service is called and cleared by the time the command returns,
    // so it cannot be taken for that of a later command.
    EXPECT_EQ(commandId, "");
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"zxpepic64.exe", "/encrypt"}}));
    EXPECT_EQ(languages, std::vector<std::uint32_t>{1033});
    EXPECT_EQ(keyboardSessions, 0) << "the keyboard library is opened and closed around the command";
    EXPECT_FALSE(stageExists()) << "the stage entry goes after the commit";
}

// A boot language that cannot be set does not stop the start: it still returns 0, and the refusal
// shows in the log alone. BIOS and UEFI machines log different lines.
TEST_F(StartFde, TheLanguageStepsFailuresGoToTheClientLog)
{
    languageRefusal = 0xC0010099;
    const struct
    {
        bool uefi;
        const char* line;
    } cases[] = {
        {false, "Failed SetBootloaderLanguage! : C0010099"},
        {true, "Failed UpdateEFIBootLang! : C0010099"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        checks->App().uefi = c.uefi;
        // A new message id per pass keeps the two starts separate updates in the store.
        ASSERT_EQ(start(startParams(), 1, messageId(++n)), 0u);
        EXPECT_NE(logged().find(c.line), std::string::npos) << logged();
    }
    EXPECT_EQ(languages.size(), 2u);
    EXPECT_EQ(logged().find("Making for"), std::string::npos) << "the client logs only the failures";
    EXPECT_TRUE(tempFolderEmpty()) << "the language file is removed after the refusal";
}

// Follows the keyboard file through its life: maps written, installed from the file, file removed.
// It also covers the two ways of ending up without a usable map.
TEST_F(StartFde, KeyboardMapsAreMadeInAPrivateFileAndRemoved)
{
    // The session's layout (German) and the US map beside it.
    sessionKeyboard = 0x407;
    ASSERT_EQ(start(startParams()), 0u);
    // The second number is 1 for the first map and 0 for the US map added beside it. With US
    // English alone, that map comes first and carries the 1.
    EXPECT_EQ(keyboardMaps, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x407, 1}, {1033, 0}}));
    // The file lists the layouts in decimal, so 0x407 appears as 1031.
    EXPECT_EQ(installedMaps, "1031\n1033\n") << "the maps are installed from the file before it goes";
    EXPECT_EQ(keyboardFile.parent_path(), tempFolder);
    EXPECT_FALSE(fs::exists(keyboardFile));

    // US English alone: one map.
    keyboardMaps.clear();
    managedStarts.clear();
    sessionKeyboard = 0;
    ASSERT_EQ(start(startParams()), 0u);
    EXPECT_EQ(keyboardMaps, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1033, 1}}));

    // A map that cannot be made ends the start before the service is asked; no file stays.
    managedStarts.clear();
    keyboardResult = 0xC0310002;
    // The map maker's code is returned unchanged.
    EXPECT_EQ(start(startParams()), 0xC0310002u);
    EXPECT_TRUE(managedStarts.empty());
    EXPECT_TRUE(tempFolderEmpty());

    // A dialog that hands back no layout leaves nothing to install.
    keyboardResult = 0;
    fdeUi.dialogKeyboard = 0;
    Json::Value p = startParams();
    // A dialog has to appear for its layout to replace the session's, hence a confirming mode with
    // one reboot left.
    p["StartFDEMode"] = 2;
    p["RebootCount"] = 1;
    EXPECT_EQ(start(p), 0xC0310001u);
    EXPECT_TRUE(managedStarts.empty());
}

// The stage stored per message id counts postponements, and the dialog shows RebootCount minus
// that stage. With a count of 2 it shows 2, then 1, and at stage 2 nothing is left, so the third
// delivery is forced.
TEST_F(StartFde, StageCounterOverSeveralDeliveries)
{
    Json::Value p = startParams();
    p["StartFDEMode"] = 1;
    p["RebootCount"] = 2;
    fdeUi.confirmAnswer = kFdeDialogPostpone;

    // Two deliveries postponed: each counts, the update stays open.
    EXPECT_EQ(start(p), kFdePostponed);
    EXPECT_EQ(stage(), 1);
    ASSERT_EQ(fdeUi.confirmations.size(), 1u);
    EXPECT_EQ(fdeUi.confirmations[0].rebootsLeft, 2);
    EXPECT_EQ(start(p), kFdePostponed);
    EXPECT_EQ(stage(), 2);
    EXPECT_EQ(fdeUi.confirmations.back().rebootsLeft, 1);
    EXPECT_TRUE(managedStarts.empty());

    // The third is forced: no dialog, the server's password stands.
    fdeUi.shown.clear();
    // The scripted dialog answer is still to postpone, so a return of 0 already shows that nobody
    // was asked.
    EXPECT_EQ(start(p), 0u);
    EXPECT_TRUE(fdeUi.shown.empty());
    EXPECT_EQ(lastRecord().user.userDigest[0], 0x11);
    EXPECT_FALSE(stageExists());

    // A delivery that finds a commit under way (-1) commits again without asking.
    managedStarts.clear();
    // Writes the entry directly under a second id, so the next start finds a stored state that no
    // earlier delivery in this test produced.
    manager->Store().PendUpdate(messageId(2), 0, kFdePostponed, 4, 0);
    EXPECT_EQ(start(p, 1, messageId(2)), 0u);
    EXPECT_TRUE(fdeUi.shown.empty());
    EXPECT_EQ(managedStarts.size(), 1u);

    // A failed commit starts over from the first stage.
    managedStarts.clear();
    commenceResult = 0xC0010009;
    fdeUi.confirmAnswer = kFdeDialogOk;
    // Another id again, so the failed commit is judged without the stages of the earlier updates.
    // Its code is passed on unchanged, and the entry must be gone afterwards.
    EXPECT_EQ(start(p, 1, messageId(3)), 0xC0010009u);
    EXPECT_FALSE(stageExists(messageId(3)));
}

// Mode 1 shows two dialogs, confirmation first and then the password. The digest set there
// replaces the server's, which begins with 0x11.
TEST_F(StartFde, ConfirmedStartTakesThePasswordTheUserSet)
{
    Json::Value p = startParams();
    p["StartFDEMode"] = 1;
    p["RebootCount"] = 3;
    fdeUi.chosenDigest.fill(0x77);
    ASSERT_EQ(start(p), 0u);
    EXPECT_EQ(fdeUi.shown, (std::vector<std::string>{"confirm", "password"}));
    const ManagedStartRecord r = lastRecord();
    EXPECT_EQ(r.user.userDigest[0], 0x77);
    EXPECT_EQ(r.user.userDigest[19], 0x77);
    // The digest from the dialog is 20 bytes long too and gets the same zero padding as one from
    // the server.
    EXPECT_EQ(r.user.userDigest[20], 0);
    EXPECT_EQ(keyboardMaps.front().first, 0x407u) << "the layout used in the dialog";

    // Mode 3 asks only for the password; mode 2 only confirms.
    for (const auto& [mode, dialogs] :
         {std::pair{3, std::vector<std::string>{"password"}}, std::pair{2, std::vector<std::string>{"confirm"}}}) {
        fdeUi.shown.clear();
        managedStarts.clear();
        p["StartFDEMode"] = mode;
        // Each mode gets its own id, 13 and 12, so neither pass inherits a stage from the other or
        // from the first start.
        ASSERT_EQ(start(p, 1, messageId(10 + mode)), 0u);
        EXPECT_EQ(fdeUi.shown, dialogs);
    }

    // Postponing the password dialog keeps the update open.
    fdeUi.passwordAnswer = kFdeDialogPostpone;
    p["StartFDEMode"] = 1;
    EXPECT_EQ(start(p, 1, messageId(20)), kFdePostponed);
    // Postponing at the second dialog counts one stage, just as postponing at the first does, even
    // though the confirmation had been given.
    EXPECT_EQ(stage(messageId(20)), 1);
}

// Type 4 users get a set-up dialog of their own in place of the confirmation and password that
// mode 1 otherwise shows.
TEST_F(StartFde, SingleSignOnUsers)
{
    Json::Value p = startParams();
    p["Users"][0u]["UserType"] = 4;
    p["StartFDEMode"] = 1;
    p["RebootCount"] = 1;
    ASSERT_EQ(start(p), 0u);
    EXPECT_EQ(fdeUi.shown, std::vector<std::string>{"sso"});
    EXPECT_EQ(lastRecord().user.userType, 4u);
    EXPECT_EQ(ssoUser, u"jo");
    // The credential has the digest's own 20 bytes, without the padding the service record adds.
    ASSERT_EQ(ssoCredential.size(), 20u);
    EXPECT_EQ(ssoCredential[0], 0x11) << "the user's digest from the record";

    // A cancelled set-up postpones.
    fdeUi.ssoAnswer = 2;
    EXPECT_EQ(start(p, 1, messageId(2)), kFdePostponed);

    // A forced start makes the user an ordinary one and asks nothing.
    fdeUi.shown.clear();
    managedStarts.clear();
    ssoUser.clear();
    // With no reboots allowed, the first delivery is already forced. The cancelling answer is
    // still scripted, so success also shows that the set-up dialog was skipped.
    p["RebootCount"] = 0;
    ASSERT_EQ(start(p, 1, messageId(3)), 0u);
    EXPECT_TRUE(fdeUi.shown.empty());
    EXPECT_EQ(lastRecord().user.userType, 0u);
    EXPECT_TRUE(ssoUser.empty());
}

// A safe start is let through by the value 2 alone; the other values end in a code that either
// keeps the update open for another delivery or closes it.
TEST_F(StartFde, SafeStartValues)
{
    Json::Value p = startParams();
    p["Options"]["SafeStart"] = true;
    struct Case
    {
        // The order of the values matters: 0 or 1 alone asks for the restart, while 0 followed by
        // 1 is reported as waiting.
        std::vector<std::uint32_t> values;
        std::uint32_t expected;
        // Compared with item.handled being 0. An update closed too early would not be delivered
        // again after the restart.
        bool keptOpen;
    } cases[] = {
        {{0}, kFdeSafeStartReboot, true}, // prepared: the test start waits for the restart
        {{1}, kFdeSafeStartReboot, true}, // still waiting
        {{0, 1}, kFdeSafeStartWaiting, true},  {{2}, 0, false},
        {{3}, kFdeSafeStartTestFailed, false}, {{9}, kFdeSafeStartUnknown, false},
    };
    for (const Case& c : cases) {
        // Names a row by its last value, so {1} and {0, 1} both appear as 1; the expected code
        // tells them apart.
        SCOPED_TRACE(c.values.back());
        safeStart = c.values;
        managedStarts.clear();
        EXPECT_EQ(start(p), c.expected);
        EXPECT_EQ(item.handled == 0, c.keptOpen);
        EXPECT_EQ(managedStarts.size(), c.expected == 0 ? 1u : 0u);
    }
    // The test mode is prepared with 0, never with bytes from inside the JSON text.
    EXPECT_EQ(testModeValues, std::vector<std::uint32_t>{0});
    safeStartKey = 2;
    EXPECT_EQ(start(p), 2u) << "a driver key that cannot be opened";
    // Makes the key open again, so the next failure can come from setting the test mode. That one
    // is reported under the start's own code, whereas the key's error 2 was passed on as it was.
    safeStartKey = 0;
    safeStart = {0};
    testModeResult = 0xC0010001;
    EXPECT_EQ(start(p), kFdeSafeStartFailed);
}

// The restart question is left to a callback that runs with the outcome of the reply, because
// restarting earlier could cut off the answer to the server.
TEST_F(StartFde, PreparedSafeStartAsksToRestartAfterTheReply)
{
    Json::Value p = startParams();
    p["Options"]["SafeStart"] = true;
    safeStart = {0};
    ASSERT_EQ(start(p), kFdeSafeStartReboot);
    EXPECT_NE(logged().find("StartFDE initiated Safe Start\r\n"), std::string::npos);
    // Stops the test if no callback was registered, since the lines below call it.
    ASSERT_TRUE(postProcess);
    CEnterpriseProxyCallbackItem sent;
    sent.result = 0;
    EXPECT_EQ(postProcess(sent), 0u);
    EXPECT_EQ(reboots, 1);
    fdeUi.safeStartAnswer = 7; // No
    EXPECT_EQ(postProcess(sent), 0u);
    // The count stays at 1 from the first call: a No asks for no further restart.
    EXPECT_EQ(reboots, 1);
    sent.result = 0xC00B0015; // the reply did not reach the server: nothing is asked
    fdeUi.shown.clear();
    EXPECT_EQ(postProcess(sent), 0u);
    EXPECT_TRUE(fdeUi.shown.empty());
}

// Once full-disk encryption is in use, a start takes another route: it goes to the service as a
// direct encryption with the administrator's name and digest, and no managed start record is made.
TEST_F(StartFde, FurtherDisksOnAMachineThatUsesFullDisk)
{
    fdeInUse = true;
    useReport(reportText(1));
    Json::Value p = startParams();
    p["Flags"] = 0x10;

    // A disk the service does not know yet: checked first, scheme from the report (GPT whole).
    ASSERT_EQ(start(p), 0u);
    ASSERT_EQ(preChecks.size(), 1u);
    // Checked with 3 and then converted with 7, both over the whole disk, because the parameters
    // name no partition.
    EXPECT_EQ(preChecks[0], (DiskCall{0, 0, 0xFFFFFFFF, 3}));
    ASSERT_EQ(encrypts.size(), 1u);
    EXPECT_EQ(encrypts[0], (DiskCall{0x18, 0, 0xFFFFFFFF, 7}));
    EXPECT_EQ(directAdmin, u"admin");
    // The direct route pads the 20-byte digest to 32 bytes as well.
    ASSERT_EQ(directDigest.size(), 32u);
    EXPECT_EQ(directDigest[19], 0xAD);
    EXPECT_EQ(directDigest[20], 0);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(managedStarts.empty());

    // Already instrumented is what a further disk expects.
    preCheckVerdict = 0xC0010018;
    EXPECT_EQ(start(p), 0u);
    // Any verdict other than the expected one for an instrumented disk has to stop the start; this
    // one comes back unchanged.
    preCheckVerdict = 0xC0010007;
    EXPECT_EQ(start(p), 0xC0010007u);

    // A disk the service knows: its own scheme, no check.
    preChecks.clear();
    driveSchemeResult = 0;
    knownScheme = 5;
    EXPECT_EQ(start(p), 0u);
    EXPECT_TRUE(preChecks.empty());
    EXPECT_EQ(encrypts.back().mode, 5u);

    // The conversion's refusal is the answer; no progress indicator.
    started.clear();
    encryptResult = 0xC0010009;
    EXPECT_EQ(start(p), 0xC0010009u);
    EXPECT_TRUE(started.empty());
    // The conversion is still scripted to fail with 0xC0010009, so getting this code instead shows
    // that the start ended at the scheme query.
    driveSchemeResult = 0xC0010004;
    EXPECT_EQ(start(p), 0xC0010004u);
    p["Administrator"]["Password"]["Hash64"] = digestText(21, 1);
    // The scheme query would still fail here, so this answer shows that the digest length is
    // checked before the service is asked about the disk.
    EXPECT_EQ(start(p), kFdeBadDigestOrDisk);
}

// Runs the start through polling and status records instead of calling it directly, to show how
// its return codes decide whether the server's update stays open.
TEST_F(StartFde, ServedStartPostponedThenConfirmedThenWatchedToTheEnd)
{
    Json::Value p = startParams();
    p["StartFDEMode"] = 1;
    p["RebootCount"] = 2;
    // The same bytes serve both deliveries. The unchanged message id is what ties the second
    // delivery to the first one's stored stage.
    const std::vector<std::uint8_t> update = workstationUpdate(messageId(1), commandBlock(1, jsonArea(p), 1));

    // First delivery: the user postpones; the update stays open at the server.
    fdeUi.confirmAnswer = kFdeDialogPostpone;
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(1), update}});
    // The poll itself succeeds even though the command was postponed; the command's code travels
    // in the status record.
    ASSERT_EQ(pollWorkstation(), 0u);
    auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(status(records[0]), kFdePostponed);
    EXPECT_EQ(records[0].replyStatus, 0u);
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 0u);
    EXPECT_TRUE(managedStarts.empty());

    // Second: confirmed, and the user sets the password; the managed start goes to the service and
    // the update is answered as done.
    server().clear();
    fdeUi.confirmAnswer = kFdeDialogOk;
    fdeUi.chosenDigest.fill(0x6B);
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(1), update}});
    ASSERT_EQ(pollWorkstation(), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(status(records[0]), 0u);
    EXPECT_EQ(records[0].replyStatus, 1u);
    // The list was not cleared between the deliveries: the first confirm belongs to the postponed
    // one, the other two entries to the second.
    EXPECT_EQ(fdeUi.shown, (std::vector<std::string>{"confirm", "confirm", "password"}));
    EXPECT_EQ(lastRecord().user.userDigest[0], 0x6B);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"zxpepic64.exe", "/encrypt"}}));
    EXPECT_FALSE(stageExists());

    // The status update comes back while the conversion runs and closes once it has ended.
    fdeInUse = true;
    // Two running states in a row show that an open status update can be delivered repeatedly;
    // state 3 with 100 of 100 then closes it.
    for (const std::uint8_t state : {1, 1, 3}) {
        server().clear();
        progress = FdeProgress{state == 3 ? 100u : 40u, 100, state, 0};
        scriptUpdates("CLIENT_GetWksUpdates.php", 2,
                      {{messageId(2), workstationUpdate(messageId(2), commandBlock(15))}});
        ASSERT_EQ(pollWorkstation(), 0u);
        records = server().statusRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(status(records[0]), 0u);
        EXPECT_EQ(records[0].replyStatus, state == 3 ? 1u : 0u) << int(state);
        // The state is read as a little-endian 32-bit number at offset 32 of the record's data,
        // the same place that watchConversion reads it from in the end-to-end test.
        EXPECT_EQ(loadLe32(data(records[0]).data() + 32), state);
    }
}

} // namespace
} // namespace zxp::enterprise::testing
