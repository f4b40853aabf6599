// The archive controller headless over the real engine and a real token agent with a test
// key-file: opening with the key, the password or neither, creating, closing on token events, the
// read-only states, and extraction under the member's key with hostile names refused.
#include "archive/operations/tests/ControllerRig.h"

#include "archive/engine/Reports.h"
#include "archive/operations/PackTexts.h"
#include "base/Base64.h"
#include "ui/resources/tests/ScopedInstallDir.h"

TEST(ArchiveController, KeyAndPasswordArchivesAreCreatedFilledAndReadBack)
{
    Fixture f;
    const std::string password = "archive secret";
    struct Case
    {
        const char* file;
        bool password;
    };
    for (const Case c : {Case{"keyed.zpk", false}, Case{"password.zpk", true}}) {
        SCOPED_TRACE(c.file);
        f.prompts.choice = c.password ? f.passwordChoice(password) : f.keyChoice();
        f.prompts.savePath = f.dir / c.file;
        ASSERT_TRUE(f.controller.newArchive());
        EXPECT_TRUE(f.controller.isKeySet());
        EXPECT_EQ(f.controller.isPasswordArchive(), c.password);
        EXPECT_EQ(f.controller.keyName(), c.password ? "Password" : "Archive key");
        f.addKeyed("docs\\note.txt", std::string("contents of ") + c.file, c.password ? &password : nullptr);
        f.controller.closeArchive();
        EXPECT_FALSE(f.controller.isOpen());
        EXPECT_FALSE(f.controller.isKeySet());

        f.prompts.password = password;
        ASSERT_TRUE(f.controller.openArchive(f.dir / c.file, false)) << f.prompts.last();
        EXPECT_FALSE(f.controller.readOnly());
        EXPECT_EQ(f.controller.keySerial(), c.password ? 0u : f.keySerial);
        const fs::path out = f.dir / (std::string("out-") + c.file);
        fs::create_directories(out);
        ASSERT_TRUE(f.controller.extractWithKey(0, out)) << ::testing::PrintToString(f.prompts.messages);
        EXPECT_EQ(textOf(out / "docs" / "note.txt"), std::string("contents of ") + c.file);
        f.controller.closeArchive();
    }
    EXPECT_EQ(f.prompts.passwordAsked, 1) << "only the password archive asks";

    // A wrong password closes the archive, and so does a cancelled dialog.
    for (const std::optional<std::string>& wrong :
         {std::optional<std::string>("Archive Secret"), std::optional<std::string>()}) {
        f.prompts.password = wrong;
        EXPECT_FALSE(f.controller.openArchive(f.dir / "password.zpk", false));
        EXPECT_FALSE(f.controller.isOpen());
        EXPECT_FALSE(f.controller.isKeySet());
        EXPECT_NE(f.prompts.last().find("The password you provided for this archive is incorrect."), std::string::npos);
        EXPECT_EQ(f.prompts.icons.back(), MessageIcon::Information) << "a mistyped password is no failure";
    }
}

TEST(ArchiveController, OpeningTable)
{
    Fixture f;
    // An empty archive without a key reference takes its key at opening.
    const fs::path empty = f.dir / "empty.zpk";
    f.engine.open(empty, OpenMode::Create);
    f.engine.close(CloseMode::Normal);
    f.prompts.choice.reset();
    EXPECT_FALSE(f.controller.openArchive(empty, false));
    EXPECT_EQ(f.prompts.last(), "You must select a key before using this archive.");
    f.prompts.choice = f.keyChoice();
    ASSERT_TRUE(f.controller.openArchive(empty, false));
    f.controller.closeArchive();
    {
        ArchiveEngine reader(f.cipher);
        reader.open(empty, OpenMode::ReadOnly);
        ArchiveKeyRef ref;
        ASSERT_EQ(ReadArchiveKeyRef(reader, ref), 0u) << "the chosen key is written";
        EXPECT_EQ(ref.keySerial, f.keySerial);
        EXPECT_EQ(ref.keyId, f.keyId);
    }

    // Members but no key reference: not one of ours.
    const fs::path foreign = f.dir / "foreign.zpk";
    f.engine.open(foreign, OpenMode::Create);
    f.addRaw("a.txt", {});
    f.engine.close(CloseMode::Normal);

    const std::uint32_t other = f.serial + 1;
    const fs::path missing = f.archiveFor("missing.zpk", 0xABCD0123, 7);
    const fs::path othersUpdate = f.archiveFor("others.zpk", 0xABCD0123, 7, {updateRecord(other, 0xABCD0123, 7)});
    const fs::path ourUpdate = f.archiveFor("ours.zpk", 0xABCD0123, 7, {updateRecord(f.serial, 0xABCD0123, 7)});

    struct Case
    {
        fs::path path;
        std::deque<bool> answers;
        bool opens;
        std::string message; // the last message shown, or "" for none
    };
    const std::string notPossessed = "This archive was created using an encryption key you do not possess Other key "
                                     "(ABCD01230007)";
    const std::vector<Case> cases = {
        {foreign, {}, false, "This archive is either a different format or incomplete.\nIt can not be opened."},
        {missing, {}, false, notPossessed},
        {othersUpdate, {}, false, notPossessed + "\nAnd there are no updates for your current Key-File."},
        {ourUpdate,
         {false},
         true,
         "This archive requires encryption key Other key (ABCD01230007).\nThere is an update "
         "for you, would you like to use it?"},
        {ourUpdate, {true}, false, "This archive can not be opened until you possess the correct key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        f.prompts.messages.clear();
        f.prompts.answers = c.answers;
        EXPECT_EQ(f.controller.openArchive(c.path, false), c.opens);
        EXPECT_EQ(f.controller.isOpen(), c.opens);
        EXPECT_EQ(f.prompts.last(), c.message);
        if (c.opens) {
            EXPECT_TRUE(f.controller.openWithoutKey());
        }
        f.controller.closeArchive();
    }

    // With the Prompt setting off the archive opens without its key and without a question.
    auto settings = f.controller.settings();
    settings.prompt = 0;
    f.controller.setSettings(settings);
    f.prompts.messages.clear();
    ASSERT_TRUE(f.controller.openArchive(ourUpdate, false));
    EXPECT_TRUE(f.controller.openWithoutKey());
    EXPECT_TRUE(f.prompts.messages.empty());
    f.controller.closeArchive();
}

TEST(ArchiveController, AnotherProgramsZipAndABrokenFileAreSaidAsTheirCause)
{
    Fixture f;
    // Another program's zip: its end record is there, ours is not.
    const fs::path zip = f.dir / "plain.zip";
    {
        const char end[22] = {'P', 'K', 5, 6};
        std::ofstream(zip, std::ios::binary).write(end, sizeof end);
    }
    const fs::path broken = f.dir / "broken.zpk";
    std::ofstream(broken, std::ios::binary) << std::string(64, 'x');
    struct Case
    {
        fs::path path;
        bool readOnly;
        std::string message;
    } cases[] = {
        {zip, true, "Unable to open archive, someone else may be modifying it.\nTry again later"},
        {zip, false, "Archive has not been saved correctly and is corrupt."},
        {broken, false, std::to_string(cause::BadZip) + " : " + zipErrorText(cause::BadZip)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string() + (c.readOnly ? " read-only" : " for writing"));
        f.prompts.messages.clear();
        EXPECT_FALSE(f.controller.openArchive(c.path, c.readOnly));
        EXPECT_FALSE(f.controller.isOpen());
        EXPECT_EQ(f.prompts.messages, std::vector<std::string>{c.message});
    }
}

TEST(ArchiveController, ARefreshThatCannotReopenTheArchiveClosesItAndSaysSo)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "refreshed.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    f.addKeyed("a.txt", "alpha");
    // A refresh that finds the archive as it was keeps it open.
    f.prompts.messages.clear();
    f.controller.fullRefresh();
    ASSERT_TRUE(f.controller.isOpen());
    EXPECT_TRUE(f.prompts.messages.empty());

    const struct
    {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"overwritten by something else",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(64, 'x'); }},
        {"gone", [](const fs::path& p) { fs::remove(p); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.controller.closeArchive();
        const fs::path archive = f.dir / ("spoilt" + std::to_string(++n) + ".zpk");
        f.prompts.savePath = archive;
        ASSERT_TRUE(f.controller.newArchive());
        f.addKeyed("a.txt", "alpha");
        f.prompts.messages.clear();
        c.spoil(archive);
        f.controller.fullRefresh();
        EXPECT_FALSE(f.controller.isOpen());
        EXPECT_EQ(f.prompts.messages, std::vector<std::string>{"Due to an error, this archive has been closed."});
    }
}

TEST(ArchiveController, NobodyLoggedInNamesTheKeyOrAsksToLogIn)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "keyed.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    f.controller.closeArchive();
    f.prompts.choice = f.passwordChoice("pw");
    f.prompts.savePath = f.dir / "password.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    f.controller.closeArchive();

    ASSERT_EQ(Zxp_Logout(f.serial), 0u);
    f.controller.onTokenEvent(f.serial, kTokenLoggedOut);
    char key[64];
    std::snprintf(key, sizeof key, "Archive key (%08X%04X)", f.keySerial, static_cast<unsigned>(f.keyId));
    const std::string head = "This archive can not be opened because you are not logged in to Zentrox+.\n";
    EXPECT_FALSE(f.controller.openArchive(f.dir / "keyed.zpk", false));
    EXPECT_EQ(f.prompts.last(), head + "To use this archive, please log in and ensure key " + key + " is available.");
    EXPECT_FALSE(f.controller.openArchive(f.dir / "password.zpk", false));
    EXPECT_EQ(f.prompts.last(), head + "Please log in and try again.");
    EXPECT_FALSE(f.controller.isOpen());

    // Creating needs a login too.
    f.prompts.messages.clear();
    EXPECT_FALSE(f.controller.newArchive());
    EXPECT_EQ(f.prompts.last(), "You are not currently logged in");
}

TEST(ArchiveController, TokenEventsCloseOrKeepTheArchive)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "keyed.zpk";
    ASSERT_TRUE(f.controller.newArchive());

    // A login with the key present keeps the archive and refreshes the views.
    f.controller.onTokenEvent(f.serial, kTokenLoggedIn);
    EXPECT_TRUE(f.controller.isOpen());
    EXPECT_EQ(f.prompts.refreshed, 1);
    // Events other than login and logout change nothing.
    f.controller.onTokenEvent(f.serial, 5);
    EXPECT_TRUE(f.controller.isOpen());

    // A logout closes it, writing the directory when a failure damaged it.
    f.controller.markDamaged();
    ASSERT_EQ(Zxp_Logout(f.serial), 0u);
    f.controller.onTokenEvent(f.serial, kTokenLoggedOut);
    EXPECT_FALSE(f.controller.isOpen());
    EXPECT_FALSE(f.controller.damaged());
    EXPECT_FALSE(f.controller.tokenValid());

    // A login while an archive of a key this token lacks is open (without its key) closes it.
    f.login();
    const fs::path ours = f.archiveFor("ours.zpk", 0xABCD0123, 7, {updateRecord(f.serial, 0xABCD0123, 7)});
    f.prompts.answers = {false};
    ASSERT_TRUE(f.controller.openArchive(ours, false));
    f.controller.onTokenEvent(f.serial, kTokenLoggedIn);
    EXPECT_FALSE(f.controller.isOpen());

    // A password archive survives a login: no token holds its password.
    f.prompts.choice = f.passwordChoice("pw");
    f.prompts.savePath = f.dir / "password.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    f.controller.onTokenEvent(f.serial, kTokenLoggedIn);
    EXPECT_TRUE(f.controller.isOpen());
}

TEST(ArchiveController, ReadOnlyByRequestFileModeAndPolicy)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "keyed.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    f.controller.closeArchive();
    const fs::path path = f.dir / "keyed.zpk";

    ASSERT_TRUE(f.controller.openArchive(path, true));
    EXPECT_TRUE(f.controller.readOnly());
    EXPECT_FALSE(f.controller.readOnlyByFallback());
    f.controller.closeArchive();

    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_TRUE(f.controller.openArchive(path, false));
    EXPECT_TRUE(f.controller.readOnly());
    f.controller.closeArchive();
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    f.controller.setNoModify(true);
    ASSERT_TRUE(f.controller.openArchive(path, false));
    EXPECT_TRUE(f.controller.readOnly());
    EXPECT_FALSE(f.controller.refreshIntervalMs()) << "the timer runs only for a fallback";
    f.controller.closeArchive();
    f.prompts.messages.clear();
    EXPECT_FALSE(f.controller.newArchive());
    EXPECT_EQ(f.prompts.last(), "Your Administrator has specified that you may not create or modify Zentrox+ Archives");

    // A file that is not there.
    EXPECT_FALSE(f.controller.openArchive(f.dir / "none.zpk", true));
    EXPECT_NE(f.prompts.last().find("could not be opened.\nDoes it exist?"), std::string::npos);
}

TEST(ArchiveController, ExtractionRefusesHostileNamesAndMissingKeys)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "mixed.zpk";
    ASSERT_TRUE(f.controller.newArchive());

    // A member keyed to a key this token lacks, a key request, and a name that climbs out.
    ZpkKeyContext unused{};
    const auto foreignRecord = makeFileMemberRecord(0xABCD0123, 7, unused);
    ASSERT_TRUE(foreignRecord);
    f.addRaw("foreign.txt", *foreignRecord);
    ZpkMemberKeyInfo request{};
    request.recordSize = kRequestRecordSize;
    request.kind = kind::KeyRequest;
    request.flags = 1;
    f.addRaw("request.zxr", makeTransferMemberRecord(request));
    const auto ownRecord = makeFileMemberRecord(f.keySerial, f.keyId, unused);
    ASSERT_TRUE(ownRecord);
    f.addRaw("../escaped.txt", *ownRecord, "outside");
    f.addRaw("bad-record.txt", {1, 2, 3});

    const fs::path out = f.dir / "target" / "inner";
    fs::create_directories(out);
    struct Case
    {
        std::size_t index;
        bool result;
        std::string message;
    };
    for (const Case& c : {
             Case{0, false, "You do not have the required encryption key"},
             Case{1, true, ""},
             Case{2, false, "File ../escaped.txt could not be extracted"},
             Case{3, false, "Unable to obtain decryption information."},
         }) {
        SCOPED_TRACE(c.index);
        f.prompts.messages.clear();
        EXPECT_EQ(f.controller.extractWithKey(c.index, out), c.result);
        EXPECT_EQ(f.prompts.last(), c.message);
    }
    EXPECT_TRUE(fs::is_empty(out)) << "a key request is passed over, nothing else is written";
    EXPECT_FALSE(fs::exists(f.dir / "target" / "escaped.txt"));
}

TEST(ArchiveController, MovingAllDeletesOnlyWhatWasWritten)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "move.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    f.addKeyed("a.txt", "first");
    f.addKeyed("b.txt", "second");
    ZpkMemberKeyInfo request{};
    request.recordSize = kRequestRecordSize;
    request.kind = kind::KeyRequest;
    request.flags = 1;
    f.addRaw("request.zxr", makeTransferMemberRecord(request));
    ZpkKeyContext unused{};
    const auto foreignRecord = makeFileMemberRecord(0xABCD0123, 7, unused);
    ASSERT_TRUE(foreignRecord);
    f.addRaw("foreign.txt", *foreignRecord);
    f.addKeyed("c.txt", "third");

    const fs::path out = f.dir / "moved";
    fs::create_directories(out);
    EXPECT_FALSE(f.controller.moveAll(out));
    EXPECT_EQ(f.prompts.last(), "Error extracting archive content.");
    EXPECT_EQ(f.prompts.blocks, 0) << "every logout block taken is given back";
    EXPECT_GT(f.prompts.blocksTaken, 0);
    EXPECT_EQ(textOf(out / "a.txt"), "first");
    EXPECT_EQ(textOf(out / "b.txt"), "second");
    EXPECT_FALSE(fs::exists(out / "c.txt")) << "nothing after the failure";

    std::vector<std::string> live;
    for (std::size_t i = 0; i < f.engine.memberCount(); ++i)
        if (!isDeadName(f.engine.member(i).name))
            live.push_back(f.engine.member(i).name);
    EXPECT_EQ(live, (std::vector<std::string>{"request.zxr", "foreign.txt", "c.txt"}))
        << "only the written members are dead; the key request was never extracted";
    f.controller.closeArchive();

    // The live members survive a reopen with their bytes.
    ASSERT_TRUE(f.controller.openArchive(f.dir / "move.zpk", false));
    const fs::path again = f.dir / "again";
    fs::create_directories(again);
    const auto c = f.engine.findMember("c.txt");
    ASSERT_TRUE(c);
    ASSERT_TRUE(f.controller.extractWithKey(*c, again));
    EXPECT_EQ(textOf(again / "c.txt"), "third");
}

// The oldest key reference holds the key's serial and id but no name: the archive's key is shown
// under the program's numbered text for a key without a name, as a satellite translates it.
TEST(ArchiveController, AnOldKeyReferenceWithoutANameShowsTheNumberedText)
{
    Fixture f;
    const fs::path path = f.dir / "old.zpk";
    f.engine.open(path, OpenMode::Create);
    std::uint8_t ref[7] = {};
    std::memcpy(ref, &f.keySerial, 4);
    std::memcpy(ref + 4, &f.keyId, 2);
    std::string comment(zxp::base64EncodedLength(sizeof ref), '\0');
    zxp::base64EncodeTo(ref, comment.data());
    f.engine.setComment(comment);
    f.engine.close(CloseMode::Normal);

    ASSERT_TRUE(f.controller.openArchive(path, true)) << ::testing::PrintToString(f.prompts.messages);
    EXPECT_EQ(f.controller.keyName(), "Unknown");
    f.controller.closeArchive();
    {
        zxp::ui::testing::ScopedInstallDir install;
        install.writeSatellite("zxpack.1033", "1303=Unbekannt\n");
        packTexts().reload();
        ASSERT_TRUE(f.controller.openArchive(path, true));
        EXPECT_EQ(f.controller.keyName(), "Unbekannt");
        f.controller.closeArchive();
    }
    packTexts().reload();
}

TEST(ArchiveController, AFolderIsExtractedByItsLiteralNameWithoutItsParents)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "folders.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    f.addKeyed("top\\[ab]\\inner.txt", "inside");
    f.addKeyed("top\\[ab]\\deeper\\x.txt", "deep");
    f.addKeyed("top\\a\\other.txt", "not this");
    f.addKeyed("top\\[ab]x\\near.txt", "nor this");

    const fs::path out = f.dir / "folder-out";
    fs::create_directories(out);
    ASSERT_TRUE(f.controller.extractFolder("top\\[ab]\\", out)) << ::testing::PrintToString(f.prompts.messages);
    EXPECT_EQ(textOf(out / "[ab]" / "inner.txt"), "inside");
    EXPECT_EQ(textOf(out / "[ab]" / "deeper" / "x.txt"), "deep");
    EXPECT_FALSE(fs::exists(out / "a"));
    EXPECT_FALSE(fs::exists(out / "[ab]x"));
    EXPECT_FALSE(fs::exists(out / "top")) << "the parent folders are left out";
    EXPECT_EQ(f.prompts.blocks, 0);

    EXPECT_FALSE(f.controller.extractFolder("top\\none", out)) << "nothing under it";
}

// The files written into a folder date it anew: a whole extraction gives each folder it made its
// member's time once everything is out, and leaves a folder that stood there before as it was.
TEST(ArchiveController, AWholeExtractionDatesTheFoldersItMadeLast)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "dated.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    const auto folderMember = [&](const std::string& name, std::uint16_t date, std::uint16_t time, std::uint32_t mode) {
        MemberHeader h;
        h.name = name;
        h.date = date;
        h.time = time;
        h.externalAttributes = 0x10 | (mode << 16);
        ASSERT_TRUE(f.engine.beginMember(h, 0));
        ASSERT_TRUE(f.engine.endMember(false));
    };
    // DOS dates: 2019-06-15 10:20:30 and 2018-02-03 04:05:06, local time.
    folderMember("dated/", 20175, 21135, 040755);
    folderMember("dated/inner/", 19523, 8355, 040755);
    f.addKeyed("dated\\inner\\f.txt", "deep");
    f.addKeyed("dated\\g.txt", "top");
    folderMember("kept/", 20175, 21135, 040777);
    f.addKeyed("kept\\h.txt", "kept");

    const fs::path out = f.dir / "dated-out";
    fs::create_directories(out / "kept");
    fs::permissions(out / "kept", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(f.controller.extractAll(out)) << ::testing::PrintToString(f.prompts.messages);
    EXPECT_EQ(textOf(out / "dated" / "inner" / "f.txt"), "deep");
    EXPECT_EQ(textOf(out / "kept" / "h.txt"), "kept");
    const auto modified = [](const fs::path& p) {
        struct stat st
        {};
        std::tm tm{};
        char when[32] = {};
        if (::stat(p.c_str(), &st) == 0 && ::localtime_r(&st.st_mtime, &tm) != nullptr)
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(when);
    };
    EXPECT_EQ(modified(out / "dated"), "2019-06-15 10:20:30");
    EXPECT_EQ(modified(out / "dated" / "inner"), "2018-02-03 04:05:06");
    EXPECT_EQ(fs::status(out / "kept").permissions(), fs::perms::owner_all) << "a folder found keeps its mode";
}

TEST(ArchiveController, OldKeyUpdatesAreUpgradedOnceWhenTheArchiveOpensUnderItsKey)
{
    Fixture f;
    f.prompts.choice = f.keyChoice();
    f.prompts.savePath = f.dir / "updates.zpk";
    ASSERT_TRUE(f.controller.newArchive());
    ZpkMemberKeyInfo r{};
    r.recordSize = kOldUpdateRecordSize;
    r.kind = kind::KeyUpdate;
    r.flags = 1;
    r.update.keySerial = 0x0A0B0C0D;
    r.update.keyId = 7;
    r.update.algorithm = 3;
    r.update.groupCode = 0x4455;
    r.update.targetSerial = 0x99;
    std::vector<std::uint8_t> plain(kOldUpdateRecordSize);
    std::memcpy(plain.data(), &r, plain.size());
    const std::string content(377, 'U');
    f.addRaw("?update-old", scrambleMemberRecord(plain, Direction::Scramble), content);
    f.controller.closeArchive();

    // Read-only: nothing is written.
    ASSERT_TRUE(f.controller.openArchive(f.dir / "updates.zpk", true));
    EXPECT_EQ(f.engine.memberCount(), 1u);
    f.controller.closeArchive();

    f.prompts.messages.clear();
    ASSERT_TRUE(f.controller.openArchive(f.dir / "updates.zpk", false));
    EXPECT_EQ(f.prompts.messages, (std::vector<std::string>{"This archive contains key updates that were stored using "
                                                            "an older format.\nThey will now be upgraded."}));
    EXPECT_EQ(f.prompts.busyMessages, f.prompts.messages) << "said over the disabled window, while it works";
    EXPECT_EQ(f.prompts.working, (std::vector<std::string>{"Converting Key Updates"}));
    EXPECT_EQ(f.prompts.workingOpen, 0);
    EXPECT_EQ(f.prompts.mainDisabled, 0) << "enabled again";
    ASSERT_EQ(f.engine.memberCount(), 2u);
    EXPECT_TRUE(isDeadName(f.engine.member(0).name));
    const MemberHeader& now = f.engine.member(1);
    EXPECT_EQ(now.name, "?update-old");
    ASSERT_EQ(now.extra.size(), kUpdateRecordSize);
    const auto upgraded = readMemberRecord(now.extra);
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(+upgraded->kind, kind::KeyUpdate);
    EXPECT_EQ(+upgraded->update.keySerial, 0x0A0B0C0Du);
    EXPECT_EQ(+upgraded->update.keyId, 7u);
    EXPECT_EQ(+upgraded->update.algorithm, 3u);
    EXPECT_EQ(+upgraded->update.groupCode, 0x4455u);
    EXPECT_EQ(+upgraded->update.targetSerial, 0x99u);
    EXPECT_EQ(std::string(upgraded->update.targetName, 16), std::string(16, '\0'));
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(f.engine.extractToMemory(1, read));
    EXPECT_EQ(std::string(read.begin(), read.end()), content);
    f.controller.closeArchive();

    // Once only.
    f.prompts.messages.clear();
    f.prompts.working.clear();
    ASSERT_TRUE(f.controller.openArchive(f.dir / "updates.zpk", false));
    EXPECT_TRUE(f.prompts.messages.empty());
    EXPECT_TRUE(f.prompts.working.empty());
    EXPECT_EQ(f.engine.memberCount(), 2u);
}
