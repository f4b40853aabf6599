// The set-up flows against doubles of the token, the service and the filter, with folders standing
// in for drives: what reaches the drive block, the service and the user on each path.
#include "media/drive-detector/core/SetupFlows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;
namespace ff = folderfilter;
namespace code = codes::detector;

// Most seams append their name to calls and return what results holds under that name. A test
// makes one step fail by naming it and then compares calls to see where the flow stopped. Seams
// that record nothing keep the expected lists to the steps that matter.
class SetupFlows : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    // Built from env, so env has to stay declared before it.
    fs::path root = env.root() / "drive";
    DriveEntry entry;
    DriveSeams drive;
    DeploymentSeams deploy;
    SetupSeams seams;
    std::vector<std::string> calls;
    std::vector<std::uint32_t> written; // the flags of every block written
    std::vector<Message> shown;
    // The button given for each message; a message without an entry is answered with Ok, which the
    // flows do not take for Yes.
    std::map<Message, std::uint32_t> answers;
    std::vector<std::u16string> reports;
    std::map<std::string, std::uint32_t> results; // a seam's result by its name; 0 when absent
    // What the password chooser returns: 1 goes on, and the cancelling test uses 2.
    int chooser = 1;
    // False means the portable reader is not allowed, so file-mode set-up goes through without the
    // offer and the password chooser.
    bool reader = true;
    // The second flag is the one the decryption test turns off to make the flow ask for a login.
    TokenFacts token{true, true, true};

    std::uint32_t result(const std::string& name) { return results.count(name) != 0 ? results[name] : 0u; }
    // The call is noted before its result is looked up, so a step that fails is still in the list.
    std::uint32_t record(const std::string& call)
    {
        calls.push_back(call);
        return result(call);
    }

    // Sets up an unencrypted drive E on disk 5 with each seam succeeding. Tests replace single
    // seams afterwards, and the flows see the change because they reach them through this fixture.
    void SetUp() override
    {
        fs::create_directories(root);
        entry.letter = 'E';
        entry.label = u"STICK";
        entry.diskNumber = 5;
        entry.present = true;
        entry.state = state::NotEncrypted;
        drive.writeBlock = [this](char, std::uint32_t, const DriveBlock& b) {
            // Flags are kept even when the write is then refused, so written shows attempts and
            // not only successes.
            written.push_back(loadLe32(b.data()));
            return record("write");
        };
        drive.reauthRemovable = [this](std::uint32_t) { return record("reauth"); };
        // Switching on and off get separate names, so a test can check that raw access is
        // withdrawn and at which point.
        drive.setDiskAccessOverride = [this](std::uint32_t, bool on) { return record(on ? "raw on" : "raw off"); };
        drive.lookUpDriveKey = [this](DriveEntry&) { return record("lookup"); };
        deploy.volumeSpace = [](const fs::path&, VolumeSpace& s) {
            s = {4096, 64ull << 20};
            return true;
        };
        deploy.sourceFolder = [] { return fs::path(); };
        deploy.showError = [this](std::uint32_t text, std::uint32_t, const DriveEntry&) {
            calls.push_back("error " + std::to_string(text));
        };
        deploy.showMessage = [this](Message m, const DriveEntry&, const MessageValues& v) {
            shown.push_back(m);
            // This notice goes into calls as well, which lets a test check its place among the
            // other steps and whether it spoke of encryption or decryption.
            if (m == Message::ConversionComplete)
                calls.push_back(v.decrypting ? "decrypted" : "encrypted");
            return answers.count(m) != 0 ? answers[m] : btn::Ok;
        };
        // Only pointers are stored, so a test may still replace members of drive and deploy after
        // SetUp.
        seams.drive = &drive;
        seams.deploy = &deploy;
        seams.root = [this](char) { return root; };
        seams.chooseKey = [this](std::uint8_t& slot) {
            slot = 3;
            return record("key");
        };
        seams.buildBlock = [this](bool full, std::uint8_t slot, DriveBlock& b) {
            b.fill(0);
            // For full-disk only the present flag is set here. The other bits the tests expect in
            // the written block have to come from the flow.
            storeLe32(b.data(), full ? ff::BLOCK_PRESENT : ff::BLOCK_FILE_MODE_VERIFIED);
            b[4] = slot;
            return record(full ? "build full" : "build file");
        };
        seams.readerAllowed = [this] { return reader; };
        seams.policyAttemptLimit = [] { return std::uint8_t{0}; };
        seams.choosePassword = [this](const DriveEntry&, std::uint8_t, std::array<std::uint8_t, 20>& digest,
                                      std::uint8_t& limit) {
            calls.push_back("chooser");
            // The digest and the limit are filled in even when chooser says cancelled, so the flow
            // has to go by the return value.
            digest.fill(0xAB);
            limit = 4;
            return chooser;
        };
        seams.report = [this](const std::u16string& heading, std::uint32_t, const DriveEntry&) {
            reports.push_back(heading);
        };
        seams.encryptDisk = [this](std::uint32_t) { return record("encrypt"); };
        seams.decryptDisk = [this](std::uint32_t) { return record("decrypt"); };
        seams.pauseDisk = [this](std::uint32_t) { return record("pause"); };
        seams.resumeDisk = [this](std::uint32_t) { return record("resume"); };
        seams.diskTakesFullDisk = [](const DriveEntry&) { return true; };
        seams.writeProtected = [](const DriveEntry&) { return false; };
        seams.dismountVolume = [this](const DriveEntry&) { return record("dismount"); };
        seams.openView = [this](const DriveEntry&) { calls.push_back("view"); };
        seams.closeView = [this](const DriveEntry&) { return record("close view"); };
        seams.driveChanged = [](const DriveEntry&) {};
        seams.startProgressTimer = [this] { calls.push_back("timer"); };
        seams.showDrive = [this](char) { calls.push_back("show"); };
        seams.availableBalloon = [this](const DriveEntry&) { calls.push_back("balloon"); };
        seams.clearBalloon = [](char) {};
        seams.token = [this] { return token; };
        // Login is a yes or no seam: a nonzero entry in results makes it fail.
        seams.login = [this] { return record("login") == 0; };
        // Only noted, the entry is not changed. Whatever a test finds in the entry afterwards was
        // put there by the flow.
        seams.reclassify = [this](DriveEntry&) { calls.push_back("classify"); };
        seams.confirmFormat = [this](const DriveEntry&) { return record("confirm format") == 0; };
        seams.formatVolume = [this](const DriveEntry&, const std::u16string& label) {
            // The label is narrowed unit by unit, which is enough for ASCII labels such as STICK.
            return record("format " + std::string(label.begin(), label.end()));
        };
        seams.rowChanged = [](char) {};
        seams.removal.open = [](std::uint64_t, char) { return true; };
        seams.removal.step = [] {};
        seams.removal.close = [] {};
    }
    // Makes the entry an encrypted full-disk drive of the given kind. It overwrites the whole flag
    // word, so bits such as BLOCK_CONVERTING from an earlier case are gone, while the rest of the
    // block, the key state and the progress fields keep their values.
    void fullDiskEntry(DriveKind kind, bool decrypting = false)
    {
        entry.state = state::Encrypted;
        entry.kind = kind;
        entry.decrypting = decrypting;
        storeLe32(entry.block.data(), ff::BLOCK_PRESENT | ff::BLOCK_FULL_DISK);
    }
    bool has(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// Follows a whole full-disk set-up, from the key choice to the progress timer, and checks that the
// caller's dirty flag reaches the block only when it is passed in.
TEST_F(SetupFlows, FullDiskCarriesTheDirtyFlagOnceAndStartsTheService)
{
    answers[Message::EncryptionWillStart] = btn::Yes;
    ASSERT_TRUE(SetUpDriveEncryption(entry, true, 0x20000, seams));
    ASSERT_EQ(written.size(), 1u);
    // Three sources meet here: the present flag from buildBlock, 0x20000 as handed in by the
    // caller, and 0x20000005 added by the flow.
    EXPECT_EQ(written[0], ff::BLOCK_PRESENT | 0x20000 | 0x20000005u);
    // The order matters: the block is on the drive before the volume is dismounted and the service
    // starts converting, and the timer starts only once the service has accepted.
    EXPECT_EQ(calls, (std::vector<std::string>{"key", "build full", "write", "dismount", "reauth", "encrypt", "timer",
                                               "show"}));
    EXPECT_EQ(entry.kind, DriveKind::FullDiskConverting);
    EXPECT_EQ(entry.state, state::Encrypted);
    EXPECT_FALSE(entry.decrypting);

    // A second set-up without a dirty volume carries none.
    written.clear();
    ASSERT_TRUE(SetUpDriveEncryption(entry, true, 0, seams));
    // The mask 0x30000 includes the 0x20000 of the first run, so a flag left over from the earlier
    // block would show up here.
    EXPECT_EQ(written.back() & 0x30000u, 0u);
}

// Makes one step after another fail and checks how far the flow came, what it wrote and whether
// the user got a report.
TEST_F(SetupFlows, FullDiskEndsEarlyOrUndoesItsBlock)
{
    struct Case
    {
        const char* name;
        std::string failing;
        std::uint32_t answer;
        std::vector<std::uint32_t> written;
        std::u16string report;
    };
    // The flags a set-up without a dirty volume writes.
    const std::uint32_t set = ff::BLOCK_PRESENT | 0x20000005u;
    const Case cases[] = {
        {"key chooser cancelled", "key", btn::Yes, {}, u""},
        {"no to the question", "", btn::No, {}, u""},
        {"block not built", "build full", btn::Yes, {}, u"Failed to Create Encryption Block Data for Drive E:"},
        {"block not written", "write", btn::Yes, {set}, u"Failed to Write Encryption Media Block for Drive E:"},
        {"service refuses",
         "encrypt",
         btn::Yes,
         {set, set | ff::BLOCK_REMOVE},
         u"Failed to Start Encryption for Drive E:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        written.clear();
        reports.clear();
        calls.clear();
        // Replaces the whole map, so the failure of the previous case is forgotten. An empty name
        // matches no seam, and in that row the answer No ends the flow.
        results = {{c.failing, 0xC0010099}};
        answers[Message::EncryptionWillStart] = c.answer;
        entry.kind = DriveKind::None;
        EXPECT_FALSE(SetUpDriveEncryption(entry, true, 0, seams));
        // Only the service's refusal has a block on the drive to take away again.
        EXPECT_EQ(written, c.written);
        // An empty report stands for none: backing out at the key chooser or the question is the
        // user's choice and not an error to tell.
        EXPECT_EQ(reports, c.report.empty() ? std::vector<std::u16string>{} : std::vector{c.report});
        EXPECT_EQ(entry.kind, DriveKind::None);
        EXPECT_FALSE(has("timer"));
    }
}

// File mode converts no sectors, so there is no dismount, service start or timer, and the drive
// counts as encrypted when the call returns.
TEST_F(SetupFlows, FileModeMakesTheDriveUsableAtOnce)
{
    reader = false;
    ASSERT_TRUE(SetUpDriveEncryption(entry, false, 0, seams));
    ASSERT_EQ(written.size(), 1u);
    // buildBlock supplied the first flag, the flow adds the second.
    EXPECT_EQ(written[0], ff::BLOCK_FILE_MODE_VERIFIED | ff::BLOCK_FILE_MODE);
    // The flow works on the real folder behind seams.root, so the encrypted tree and the .hidden
    // file can be checked on disk.
    EXPECT_TRUE(fs::is_directory(root / "zxpenc"));
    EXPECT_TRUE(fs::exists(root / ".hidden"));
    EXPECT_EQ(entry.kind, DriveKind::FileMode);
    EXPECT_EQ(shown, (std::vector<Message>{Message::EncryptionSetUp}));
    // The view is there before the notice says the drive can be used.
    EXPECT_EQ(calls, (std::vector<std::string>{"key", "build file", "write", "view", "balloon", "show"}));
}

// The password is asked for before the first write, so backing out there leaves neither a block
// nor a folder to undo.
TEST_F(SetupFlows, CancellingThePasswordChooserWritesNothing)
{
    answers[Message::OfferPortableReader] = btn::Yes;
    chooser = 2;
    EXPECT_FALSE(SetUpDriveEncryption(entry, false, 0, seams));
    EXPECT_TRUE(has("chooser"));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(SetupFlows, AFailedFolderTakesTheBlockAwayAgain)
{
    reader = false;
    // A plain file of the same name makes creating the folder fail, at a point where the block is
    // already written.
    std::ofstream(root / "zxpenc") << "a file where the folder goes";
    EXPECT_FALSE(SetUpDriveEncryption(entry, false, 0, seams));
    const std::uint32_t set = ff::BLOCK_FILE_MODE_VERIFIED | ff::BLOCK_FILE_MODE;
    // Undoing means writing the same block once more with the remove flag added, as full-disk
    // set-up does when the service refuses.
    EXPECT_EQ(written, (std::vector<std::uint32_t>{set, set | ff::BLOCK_REMOVE}));
    EXPECT_EQ(reports, (std::vector<std::u16string>{u"Failed to create secure directory Drive E:"}));
    EXPECT_NE(entry.kind, DriveKind::FileMode);
    EXPECT_FALSE(has("view"));
}

// Resumes or decrypts a paused drive, with the service or the block write refusing in turn. A
// refusal has to leave the kind at paused and decrypting false.
TEST_F(SetupFlows, ADecryptThatDoesNotStartLeavesTheDrivePaused)
{
    struct Case
    {
        const char* name;
        bool decrypt;
        std::string failing;
        DriveKind kind;
        bool decrypting;
        // Whether the drive is shown and the progress timer started; both happen only when a
        // conversion really runs.
        bool shownAgain;
        std::u16string report;
    };
    const Case cases[] = {
        {"resume", false, "", DriveKind::FullDiskConverting, false, true, u""},
        {"resume refused", false, "resume", DriveKind::FullDiskPaused, false, false, u"Failed To Resume"},
        {"decrypt", true, "", DriveKind::FullDiskConverting, true, true, u""},
        {"decrypt refused", true, "decrypt", DriveKind::FullDiskPaused, false, false, u"Failed To Start Decryption"},
        {"decrypt block refused", true, "write", DriveKind::FullDiskPaused, false, false,
         u"Failed to write encryption media block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from a paused drive without BLOCK_CONVERTING, so the flag checked
        // below can only come from this run.
        fullDiskEntry(DriveKind::FullDiskPaused);
        calls.clear();
        reports.clear();
        written.clear();
        results = {{c.failing, 0xC0010099}};
        ResumeOrDecrypt(entry, c.decrypt, seams);
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(entry.decrypting, c.decrypting);
        EXPECT_EQ(has("show"), c.shownAgain);
        EXPECT_EQ(has("timer"), c.shownAgain);
        EXPECT_EQ(reports, c.report.empty() ? std::vector<std::u16string>{} : std::vector{c.report});
        if (c.decrypt) {
            // Raw access never outlives the start, and a refused write leaves the flag as it was.
            EXPECT_TRUE(has("raw off"));
            // The flag is set before the service is asked. When the service refuses, it therefore
            // stays in the block although the drive is paused; only a refused write takes it back
            // out.
            EXPECT_EQ(loadLe32(entry.block.data()) & BLOCK_CONVERTING, c.failing == "write" ? 0u : BLOCK_CONVERTING);
        }
    }
}

// A drive the full-disk road cannot take, or one that is write-protected, stops resume, the start
// of a decryption and Decrypt with its notice before anything is written or started.
TEST_F(SetupFlows, NotSupportedAndWriteProtectedDrivesStopBeforeAnyChange)
{
    // The entry points that can start work on a full-disk drive. Resume and decrypt from pause
    // share one function and differ in its second argument.
    enum class Road
    {
        Resume,
        DecryptFromPause,
        StartDecryption,
        DecryptDrive,
    };
    struct Case
    {
        const char* name;
        Road road;
        bool supported;
        bool writeProtected;
        std::vector<Message> shown;
        std::vector<std::string> calls;
    };
    // The row that is both unsupported and write-protected expects only the first notice, which
    // fixes the order of the two checks. DecryptDrive tests for support before it looks up the
    // key, but for write protection only after the lookup and the warning.
    const Case cases[] = {
        {"resume, not supported", Road::Resume, false, false, {Message::DriveNotSupported}, {}},
        {"resume, write-protected", Road::Resume, true, true, {Message::WriteProtected}, {}},
        {"decrypt from pause, not supported", Road::DecryptFromPause, false, true, {Message::DriveNotSupported}, {}},
        {"decrypt from pause, write-protected", Road::DecryptFromPause, true, true, {Message::WriteProtected}, {}},
        {"start decryption, write-protected", Road::StartDecryption, true, true, {Message::WriteProtected}, {}},
        {"decrypt, not supported", Road::DecryptDrive, false, false, {Message::DriveNotSupported}, {}},
        {"decrypt, write-protected",
         Road::DecryptDrive,
         true,
         true,
         {Message::DecryptWarning, Message::WriteProtected},
         {"lookup"}},
    };
    // Without this Yes the last row would end at the warning and never reach the write-protection
    // check.
    answers[Message::DecryptWarning] = btn::Yes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fullDiskEntry(DriveKind::FullDiskPaused);
        // A copy of the whole block, so that a change to any byte is noticed and not only one to
        // the flags.
        const DriveBlock before = entry.block;
        calls.clear();
        shown.clear();
        written.clear();
        // Replaces the permissive defaults from SetUp. The reference to c stays good because the
        // table lives until the end of the test.
        seams.diskTakesFullDisk = [&c](const DriveEntry&) { return c.supported; };
        seams.writeProtected = [&c](const DriveEntry&) { return c.writeProtected; };
        switch (c.road) {
        case Road::Resume:
            ResumeOrDecrypt(entry, false, seams);
            break;
        case Road::DecryptFromPause:
            ResumeOrDecrypt(entry, true, seams);
            break;
        case Road::StartDecryption:
            EXPECT_FALSE(StartDecryption(entry, seams));
            break;
        case Road::DecryptDrive:
            DecryptDrive(entry, seams);
            break;
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(entry.block, before);
        EXPECT_EQ(entry.kind, DriveKind::FullDiskPaused);
        EXPECT_FALSE(entry.decrypting);
    }
}

// Pauses a running conversion and gives each possible answer to the question that follows,
// checking the exact steps it leads to.
TEST_F(SetupFlows, PauseAsksWhatNext)
{
    struct Case
    {
        const char* name;
        bool decrypting;
        std::uint32_t answer;
        DriveKind kind;
        // The full list of calls. For a decryption, raw access is switched on before the block
        // write and off after the service has answered, and only then is the volume dismounted.
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"stay paused", false, pausebtn::Pause, DriveKind::FullDiskPaused, {"pause"}},
        {"resume", false, pausebtn::Resume, DriveKind::FullDiskConverting, {"pause", "reauth", "resume", "timer"}},
        {"decrypt instead",
         false,
         pausebtn::Decrypt,
         DriveKind::FullDiskConverting,
         {"pause", "raw on", "write", "reauth", "decrypt", "raw off", "dismount", "timer"}},
        // The decryption's question has no Decrypt button.
        {"decryption paused", true, pausebtn::Decrypt, DriveKind::FullDiskPaused, {"pause"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fullDiskEntry(DriveKind::FullDiskConverting, c.decrypting);
        calls.clear();
        shown.clear();
        // Both questions get the same answer, so the check on shown proves that the flow picked
        // the right one from entry.decrypting.
        answers[Message::EncryptionPaused] = answers[Message::DecryptionPaused] = c.answer;
        PauseConversion(entry, seams);
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(calls, c.after);
        EXPECT_EQ(shown.front(), c.decrypting ? Message::DecryptionPaused : Message::EncryptionPaused);
    }
}

// Plays the three ways a conversion can end: encrypted, decrypted and interrupted.
TEST_F(SetupFlows, ConversionEndsInTheBlockAndANotice)
{
    fullDiskEntry(DriveKind::FullDiskEncrypted);
    // Puts the converting flag in on top of what fullDiskEntry set. The finished encryption has to
    // write the block back without it.
    storeLe32(entry.block.data(), ff::BLOCK_PRESENT | ff::BLOCK_FULL_DISK | BLOCK_CONVERTING);
    ConversionEnded(entry, seams);
    EXPECT_EQ(written, (std::vector<std::uint32_t>{ff::BLOCK_PRESENT | ff::BLOCK_FULL_DISK}));
    EXPECT_TRUE(has("encrypted"));
    EXPECT_TRUE(has("balloon"));

    // For a finished decryption the kind is the same and only the decrypting flag differs. It
    // alone turns the final write into a removal of the block.
    fullDiskEntry(DriveKind::FullDiskEncrypted, true);
    written.clear();
    calls.clear();
    ConversionEnded(entry, seams);
    EXPECT_EQ(written, (std::vector<std::uint32_t>{ff::BLOCK_PRESENT | ff::BLOCK_FULL_DISK | ff::BLOCK_REMOVE}));
    // The drive is classified again before the notice appears, so the entry is up to date when the
    // user reads it.
    EXPECT_EQ(calls, (std::vector<std::string>{"write", "reauth", "classify", "decrypted"}));

    fullDiskEntry(DriveKind::Interrupted);
    entry.progressDone = 100;
    entry.progressTotal = 4000;
    // The report prints the status as an unsigned decimal: 0xC0000185 is 3221225472 + 389 =
    // 3221225861.
    entry.pollStatus = 0xC0000185;
    entry.pollDetail = 7;
    written.clear();
    ConversionEnded(entry, seams);
    EXPECT_EQ(entry.kind, DriveKind::FullDiskPaused);
    // An interruption is no end: the block stays as it is and the drive becomes paused, from where
    // it can be resumed.
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], u"Encryption Interrupted\n\nPosition \t\t: 100\nTotal\t\t: 4000\nStatus \t\t: 3221225861\n"
                          u"Detail \t\t: 7");
}

// Walks DecryptDrive through a failed login, a login without the key, and the warning answered
// first without and then with Yes.
TEST_F(SetupFlows, DecryptNeedsTheLoginAndTheKey)
{
    fullDiskEntry(DriveKind::FullDiskEncrypted);
    // With the second flag off the flow asks for a login first. The Yes below leads to login,
    // which fails through its nonzero result and ends in the second notice.
    token = {true, false, true};
    answers[Message::LoginToDecryptAsk] = btn::Yes;
    results["login"] = 1;
    DecryptDrive(entry, seams);
    EXPECT_EQ(shown, (std::vector<Message>{Message::LoginToDecryptAsk, Message::LoginToDecrypt}));

    shown.clear();
    // Replacing the map also lets the login succeed. The token facts still say not logged in, so
    // the question comes again and this time the missing key stops the flow.
    results = {{"lookup", code::DriveKeyUnavailable}};
    DecryptDrive(entry, seams);
    EXPECT_EQ(shown, (std::vector<Message>{Message::LoginToDecryptAsk, Message::KeyNotAvailable}));
    EXPECT_EQ(entry.state, state::KeyNotAvailable);

    // Logged in with the key: the warning's default is No, and only Yes starts it.
    token = {true, true, true};
    results.clear();
    shown.clear();
    calls.clear();
    EXPECT_EQ(messageRow(Message::DecryptWarning).defaultButton, btn::No);
    // The warning has no entry in answers yet and gets Ok. That must not start a decryption, since
    // only Yes may.
    DecryptDrive(entry, seams);
    EXPECT_FALSE(has("decrypt"));
    answers[Message::DecryptWarning] = btn::Yes;
    DecryptDrive(entry, seams);
    EXPECT_TRUE(has("decrypt"));
    EXPECT_TRUE(entry.decrypting);
}

// Removing full-disk encryption marks the block as removed and then offers a format. It runs once
// with consent and once with the format declined.
TEST_F(SetupFlows, RemovingFullDiskEncryptionEndsInTheFormat)
{
    EXPECT_EQ(messageRow(Message::RemoveFullDisk).defaultButton, btn::No);
    fullDiskEntry(DriveKind::FullDiskEncrypted);
    answers[Message::RemoveFullDisk] = btn::No;
    RemoveEncryption(entry, seams);
    EXPECT_TRUE(written.empty());

    answers[Message::RemoveFullDisk] = btn::Yes;
    RemoveEncryption(entry, seams);
    // The present and full-disk flags remain, and the flow adds 0xC0000000 to them.
    EXPECT_EQ(written, (std::vector<std::uint32_t>{ff::BLOCK_PRESENT | ff::BLOCK_FULL_DISK | 0xC0000000u}));
    // The block is written before the format is confirmed, so declining the format does not bring
    // the encryption back. The format reuses the drive's own label.
    EXPECT_EQ(calls, (std::vector<std::string>{"write", "confirm format", "format STICK", "classify"}));

    // Formatting declined: nothing is formatted, the drive is looked at again all the same.
    fullDiskEntry(DriveKind::FullDiskPaused);
    calls.clear();
    results["confirm format"] = 1;
    RemoveEncryption(entry, seams);
    EXPECT_EQ(calls, (std::vector<std::string>{"write", "confirm format", "classify"}));
}

// Tries the removal three times on one drive: with the view busy, with a stored file open, and
// with nothing in the way.
TEST_F(SetupFlows, FileModeRemovalKeepsTheDriveWhileAFileIsOpen)
{
    // A silent double, so switching raw access succeeds without adding to calls.
    drive.setDiskAccessOverride = [](std::uint32_t, bool) { return 0u; };
    entry.kind = DriveKind::FileMode;
    entry.state = state::Encrypted;
    storeLe32(entry.block.data(), ff::BLOCK_PRESENT | ff::BLOCK_FILE_MODE);
    ASSERT_EQ(ZXPRDD_CreateDriveEncryptionFolder(root), 0u);
    std::ofstream(root / "zxpenc" / "doc.zxpext") << "ciphertext";
    answers[Message::RemoveFileEncryption] = btn::Yes;

    // The view cannot go while a program holds a file in it.
    results["close view"] = code::FileInUse;
    RemoveEncryption(entry, seams);
    EXPECT_EQ(shown.back(), Message::FilesOpen);
    // The view is opened again after the refusal, so the drive stays usable.
    EXPECT_TRUE(has("view"));
    EXPECT_TRUE(written.empty());

    // A file open below the stored tree itself.
    results.clear();
    // The test process itself holds the file, so the check for open files has to see descriptors
    // of its own process too.
    const int open = ::open((root / "zxpenc" / "doc.zxpext").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    RemoveEncryption(entry, seams);
    ::close(open);
    EXPECT_EQ(shown.back(), Message::FilesOpen);
    EXPECT_EQ(entry.kind, DriveKind::FileMode);
    // The open file is found before the block is touched; otherwise the drive would lose its block
    // while the encrypted tree is still there.
    EXPECT_TRUE(written.empty());

    // The same entry is used again with the file closed, which shows that the refused tries left
    // the drive in a state the removal can still work on.
    RemoveEncryption(entry, seams);
    EXPECT_EQ(shown.back(), Message::EncryptionRemoved);
    EXPECT_FALSE(fs::exists(root / "zxpenc"));
    EXPECT_FALSE(fs::exists(root / ".hidden"));
    EXPECT_EQ(written, (std::vector<std::uint32_t>{ff::BLOCK_PRESENT | ff::BLOCK_FILE_MODE | ff::BLOCK_REMOVE}));
    EXPECT_EQ(entry.kind, DriveKind::None);
}

// A drive with a reader password loses the reader with its encryption: the password is cleared and
// the reader's folder with its autorun list is gone; without a password nothing of it is touched.
TEST_F(SetupFlows, FileModeRemovalTakesThePortableReaderAlong)
{
    drive.setDiskAccessOverride = [](std::uint32_t, bool) { return 0u; };
    // The recorded name spells out the arguments, so one string checks the letter, that the
    // password is cleared and not set, and the third argument.
    deploy.applyPassword = [this](char letter, bool set, bool sub, const auto&, std::uint8_t) {
        return record(std::string("password ") + letter + (set ? " set" : " clear") + (sub ? " sub" : ""));
    };
    deploy.readBlock = [this](char, std::uint32_t, DriveBlock&) { return record("read"); };
    answers[Message::RemoveFileEncryption] = btn::Yes;
    for (const bool withPassword : {true, false}) {
        SCOPED_TRACE(withPassword ? "reader password" : "no reader password");
        calls.clear();
        entry.kind = DriveKind::FileMode;
        entry.state = state::Encrypted;
        // The reader's folder is created in both rounds, so this bit alone decides whether the
        // removal takes it along.
        entry.keyState = withPassword ? keystate::HasRoamPassword : 0;
        storeLe32(entry.block.data(), ff::BLOCK_PRESENT | ff::BLOCK_FILE_MODE);
        ASSERT_EQ(ZXPRDD_CreateDriveEncryptionFolder(root), 0u);
        fs::create_directories(root / kRoamFolder);
        std::ofstream(root / kRoamFolder / kRoamProgram) << "reader";
        std::ofstream(root / kRoamFolder / "reader.dat") << "data";
        // The autorun list is UTF-16 with a byte order mark and names reader.dat, the data file
        // that lies beside the program.
        const std::u16string list = u"\xFEFF[Files]\r\nFile1=reader.dat\r\n";
        // Written as raw bytes in binary mode, two for each unit, so that no line end is
        // converted.
        std::ofstream(root / kRoamFolder / kAutorunFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(list.data()), static_cast<std::streamsize>(list.size() * 2));
        RemoveEncryption(entry, seams);
        EXPECT_EQ(shown.back(), Message::EncryptionRemoved);
        EXPECT_FALSE(fs::exists(root / "zxpenc"));
        EXPECT_EQ(fs::exists(root / kRoamFolder), !withPassword);
        EXPECT_EQ(has("password E clear sub"), withPassword);
        // The round without a password leaves the folder behind, so it is cleared here; after the
        // other round there is nothing to remove, and remove_all accepts that.
        fs::remove_all(root / kRoamFolder);
    }
}

} // namespace
} // namespace zxp::rdd
