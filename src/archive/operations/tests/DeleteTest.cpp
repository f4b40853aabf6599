// The delete commands through the controller: rows become dead members and only those, missing
// rows are reported, key transfers are found by their rows, and emptying, deleting all files and
// compacting remove members for good on a worker while every live member keeps its bytes.
#include "archive/engine/Names.h"
#include "archive/operations/tests/ControllerRig.h"

namespace {

using Row = ArchiveController::Row;

// Eight members are built here, and the counts in the tests rest on that: a.txt, the folder member
// of docs, docs\b.txt, docs\deep\c.txt, docs2\d.txt and three key transfers. Only docs has a
// folder member of its own; docs\deep and docs2 exist just as the front part of a file name. A
// member added here changes the 8, the 4 dead and the 3 transfers expected below.
struct DeleteRig : Fixture
{
    fs::path path;
    DeleteRig()
    {
        // Choice and save path have to be in place before newArchive, which runs against these
        // prepared prompts instead of a user.
        prompts.choice = keyChoice();
        path = dir / "delete.zpk";
        prompts.savePath = path;
        EXPECT_TRUE(controller.newArchive());
        addKeyed("a.txt", "alpha");
        EXPECT_TRUE(controller.createFolderMember("", "docs"));
        addKeyed("docs\\b.txt", "bravo");
        addKeyed("docs\\deep\\c.txt", "charlie");
        addKeyed("docs2\\d.txt", "delta"); // shares a prefix with "docs" only
        // The number in each member name is repeated in its record, so name and content agree on
        // which transfer this is.
        addRaw(toStoredName(makeKeyRequestMemberName(0x1234ABCD)), requestRecord(0x1234ABCD));
        addRaw(toStoredName(makeKeyUpdateMemberName(0x0BADF00D, 0, 0)), updateRecord(0x0BADF00D, 0, 0));
        addRaw(toStoredName(makeKeyUpdateMemberName(0x0BADF00D, 0x11112222, 7)),
               updateRecord(0x0BADF00D, 0x11112222, 7));
    }
    // The record carries the same requester serial that the caller puts into the member name. The
    // value-initialised struct leaves zero in the fields not set here.
    static std::vector<std::uint8_t> requestRecord(std::uint32_t serial)
    {
        ZpkMemberKeyInfo r{};
        r.recordSize = kRequestRecordSize;
        r.kind = kind::KeyRequest;
        r.flags = 1;
        r.request.requesterSerial = serial;
        return makeTransferMemberRecord(r);
    }
    // Deleted members stay in the archive under a dead name until compaction, so memberCount can't
    // show a delete. This count by the dead pattern can.
    std::size_t deadCount() const
    {
        std::vector<std::size_t> dead;
        engine.findMatchingMembers(kDeadPattern, dead, true);
        return dead.size();
    }
};

} // namespace

TEST(ArchiveDelete, RowsBecomeDeadMembersAndMissingRowsAreReported)
{
    DeleteRig rig;
    const std::size_t count = rig.engine.memberCount();
    // Two rows that exist and two that don't, a file and a folder of each kind, so one call shows
    // both the deleting and the reporting.
    const std::vector<Row> rows = {{"a.txt", false}, {"docs", true}, {"gone.txt", false}, {"nowhere", true}};
    rig.prompts.answers = {false};
    EXPECT_TRUE(rig.controller.deleteRows("", rows).empty()) << "declining the question deletes nothing";
    EXPECT_EQ(rig.deadCount(), 0u);

    rig.prompts.answers = {true};
    const auto deleted = rig.controller.deleteRows("", rows);
    // The result holds positions in the rows passed in, not member indexes: 0 is a.txt and 1 is
    // docs, while the missing rows 2 and 3 are left out.
    EXPECT_EQ(deleted, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(rig.engine.memberCount(), count) << "a delete moves no data";
    EXPECT_EQ(rig.deadCount(), 4u) << "a.txt, and docs with its own member and both under it";
    const auto live = rig.live();
    EXPECT_EQ(std::count(live.begin(), live.end(), "docs2\\d.txt"), 1) << "a folder is no prefix of another";
    EXPECT_EQ(std::count(live.begin(), live.end(), "a.txt"), 0);
    // The question and both reports land in the same list, so the two texts are searched for and
    // their order is left open.
    const auto& m = rig.prompts.messages;
    EXPECT_NE(std::find(m.begin(), m.end(), "Unable to delete file gone.txt, it could not be found"), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "Unable to delete folder nowhere, it could not be found"), m.end());
    EXPECT_EQ(rig.prompts.workingOpen, 0) << "the working window is closed again";
    EXPECT_EQ(rig.content("docs2\\d.txt"), "delta");

    // Inside a folder, the row names its member below the folder shown.
    rig.prompts.answers = {true};
    // The row carries only "d.txt"; joined to the folder shown it names docs2\d.txt. No folder
    // member docs2 is needed for that.
    EXPECT_EQ(rig.controller.deleteRows("docs2", {{"d.txt", false}}).size(), 1u);
    EXPECT_FALSE(rig.engine.findMember("docs2\\d.txt"));
}

TEST(ArchiveDelete, TransferRowsFindTheirMembers)
{
    DeleteRig rig;
    // Rows 0 to 2 match the three transfers of the rig by their serials, row 3 has a serial that
    // no member carries. Row 1 must find the update whose name was made with serial 0 and id 0,
    // although the row itself shows id 0xFFFF.
    std::vector<TransferRow> rows(4);
    rows[0] = {true, "Ann", 0, 0x1234ABCD, 0};
    rows[1] = {false, "Unknown key", 0x0BADF00D, 0, 0xFFFF}; // the list shows no key: serial 0, id 0xFFFF
    rows[2] = {false, "Team key", 0x0BADF00D, 0x11112222, 7};
    rows[3] = {true, "Bob", 0, 0x99999999, 0};
    rig.prompts.answers = {true};
    EXPECT_EQ(rig.controller.deleteTransferRows(rows), (std::vector<std::size_t>{0, 1, 2}));
    // The question is the first message at all, so building the rig must not have produced one.
    // The report on row 3 comes last, after the rows that were found.
    EXPECT_EQ(rig.prompts.messages.front(), "Are you sure you want to delete the selected key transfer(s)?");
    EXPECT_EQ(rig.prompts.last(), "Unable to delete Request Bob, it could not be found");
    // Live transfer names begin with '?', so a name of that kind left here would be a transfer
    // that the delete missed.
    for (const auto& name : rig.live())
        EXPECT_NE(name.front(), '?') << name;
    EXPECT_EQ(rig.content("a.txt"), "alpha");
}

TEST(ArchiveDelete, ReadOnlyArchivesRefuseEveryDelete)
{
    DeleteRig rig;
    // The rig holds the archive open for writing, so it is closed first and then opened again with
    // the read-only argument set.
    rig.controller.closeArchive();
    rig.prompts.password.reset();
    ASSERT_TRUE(rig.controller.openArchive(rig.path, true));
    // Counted after the reopening, so the comparison at the end covers only what the refused
    // commands did.
    const auto before = rig.engine.memberCount();
    EXPECT_TRUE(rig.controller.deleteRows("", {{"a.txt", false}}).empty());
    EXPECT_EQ(rig.prompts.last(), "Files can not be deleted from read only archives");
    EXPECT_FALSE(rig.controller.deleteFolderCommand("docs"));
    EXPECT_FALSE(rig.controller.emptyArchiveCommand());
    EXPECT_FALSE(rig.controller.deleteAllFiles());
    EXPECT_FALSE(rig.controller.compactCommand());
    // A delete keeps the member count and only renames, so this check alone would miss one. The
    // dead count below catches it, while this one catches compaction and emptying.
    EXPECT_EQ(rig.engine.memberCount(), before);
    EXPECT_EQ(rig.deadCount(), 0u);
}

TEST(ArchiveDelete, CompactionRunsOnAWorkerAndShrinksTheArchive)
{
    DeleteRig rig;
    // With no dead member the command gives up before any worker is started, which is why
    // workersWaited is still 0.
    EXPECT_FALSE(rig.controller.compactCommand());
    EXPECT_EQ(rig.prompts.last(), "This archive has no wasted space and cannot be compacted.");
    EXPECT_EQ(rig.prompts.workersWaited, 0);

    rig.prompts.answers = {true};
    // "deep" has no folder member, yet it works as a folder row because docs\deep\c.txt lies under
    // it. One row is deleted and one member dies; docs2 adds the second, which gives the 2 dead
    // members expected below.
    ASSERT_EQ(rig.controller.deleteRows("docs", {{"deep", true}}).size(), 1u);
    ASSERT_TRUE(rig.controller.deleteFolderCommand("docs2"));
    // Taken after the deletes and before compaction, so it is exactly the set of names that
    // compaction has to keep.
    const auto liveBefore = rig.live();
    // The size is read from the file system, not from the engine, so pending writes must reach the
    // file first or the later comparison would start from a size that is too small.
    rig.engine.flush();
    const auto sizeBefore = fs::file_size(rig.path);

    rig.prompts.answers = {false};
    EXPECT_FALSE(rig.controller.compactCommand()) << "declined";
    EXPECT_EQ(rig.deadCount(), 2u);

    // blocksTaken only counts up, so it is compared with its value from before the command. blocks
    // is the number held right now and must be back at 0, or the logout would stay blocked.
    const int blocks = rig.prompts.blocksTaken;
    rig.prompts.answers = {true};
    EXPECT_TRUE(rig.controller.compactCommand());
    EXPECT_EQ(rig.prompts.workersWaited, 1);
    EXPECT_GT(rig.prompts.blocksTaken, blocks) << "compaction holds the logout block";
    EXPECT_EQ(rig.prompts.blocks, 0);
    EXPECT_EQ(rig.prompts.working.back(), "Compacting Archive");
    EXPECT_EQ(rig.deadCount(), 0u);
    EXPECT_EQ(rig.live(), liveBefore);
    EXPECT_LT(fs::file_size(rig.path), sizeBefore);
    EXPECT_EQ(rig.content("docs\\b.txt"), "bravo");
    EXPECT_EQ(rig.content("a.txt"), "alpha");

    // The archive opens again under its key with everything there.
    rig.controller.closeArchive();
    ASSERT_TRUE(rig.controller.openArchive(rig.path, false));
    EXPECT_EQ(rig.live(), liveBefore);
    EXPECT_EQ(rig.content("docs\\b.txt"), "bravo");
}

TEST(ArchiveDelete, EmptyingTakesTransfersTooDeletingAllFilesKeepsThem)
{
    {
        DeleteRig rig;
        rig.prompts.answers = {true};
        // Leaves one dead member behind on purpose: of 8 members, 1 is dead, 4 are live files or
        // folders and 3 are transfers. Deleting all files has to remove the first five.
        ASSERT_EQ(rig.controller.deleteRows("", {{"a.txt", false}}).size(), 1u);
        EXPECT_TRUE(rig.controller.deleteAllFiles());
        EXPECT_EQ(rig.engine.memberCount(), 3u) << "only the three transfers stay, the dead member goes too";
        for (const auto& name : rig.live())
            EXPECT_EQ(name.front(), '?') << name;
    }
    // A second, untouched rig, since the first one has already lost its files; the scope above has
    // ended that one.
    DeleteRig rig;
    rig.prompts.answers = {false};
    EXPECT_FALSE(rig.controller.emptyArchiveCommand());
    EXPECT_EQ(rig.engine.memberCount(), 8u);
    rig.prompts.answers = {true};
    EXPECT_TRUE(rig.controller.emptyArchiveCommand());
    // Zero members means the transfers went as well, unlike after deleteAllFiles, which kept
    // three.
    EXPECT_EQ(rig.engine.memberCount(), 0u);
    rig.controller.closeArchive();
    // The key reference stays: the empty archive opens under its key without asking for one.
    const int picked = rig.prompts.picked;
    ASSERT_TRUE(rig.controller.openArchive(rig.path, false));
    // picked is a running count, so an equal value before and after means that no key was asked
    // for during the opening.
    EXPECT_EQ(rig.prompts.picked, picked);
    EXPECT_EQ(rig.controller.keySerial(), rig.keySerial);
    // An emptied archive must still take new members under the key it was opened with.
    rig.addKeyed("again.txt", "echo");
    EXPECT_EQ(rig.content("again.txt"), "echo");
}

TEST(ArchiveDelete, KeyedAndPasswordArchivesAreFilledPartlyDeletedRenamedCompactedAndReadBack)
{
    const std::string password = "archive secret";
    // The same course runs once under a key and once under a password, so both kinds of archive
    // must come through delete, rename, compaction and reopening with equal results.
    for (const bool usePassword : {false, true}) {
        Fixture f;
        const fs::path path = f.dir / (usePassword ? "password.zpk" : "keyed.zpk");
        f.prompts.choice = usePassword ? f.passwordChoice(password) : f.keyChoice();
        f.prompts.savePath = path;
        ASSERT_TRUE(f.controller.newArchive());
        // Null selects the key of the rig. The pointer refers to the string declared outside the
        // loop, which outlives each pass.
        const std::string* pw = usePassword ? &password : nullptr;
        f.addKeyed("keep.txt", "kept bytes", pw);
        f.addKeyed("drop.txt", "dropped", pw);
        // At 70000 bytes this member is longer than 64 KiB, so the copying is also tried on
        // something much larger than the short texts.
        f.addKeyed("dir\\inner.bin", std::string(70000, '\x5A'), pw);
        f.prompts.answers = {true};
        ASSERT_EQ(f.controller.deleteRows("", {{"drop.txt", false}}).size(), 1u);
        ASSERT_TRUE(f.controller.renameByLabel("", {"keep.txt", false}, "renamed.txt"));
        // Answers are set anew for compaction, which asks its own question.
        f.prompts.answers = {true};
        ASSERT_TRUE(f.controller.compactCommand());
        f.controller.closeArchive();

        // Set in both passes, but only the archive made with a password depends on it.
        f.prompts.password = password;
        ASSERT_TRUE(f.controller.openArchive(path, false)) << f.prompts.last();
        EXPECT_EQ(f.live(), (std::vector<std::string>{"dir\\inner.bin", "renamed.txt"})) << usePassword;
        // Three members went in and one was deleted, so two are left; a dead member from the
        // delete or the rename would raise the count.
        EXPECT_EQ(f.engine.memberCount(), 2u) << "nothing dead is left";
        EXPECT_EQ(f.content("renamed.txt"), "kept bytes");
        EXPECT_EQ(f.content("dir\\inner.bin"), std::string(70000, '\x5A'));
    }
}
