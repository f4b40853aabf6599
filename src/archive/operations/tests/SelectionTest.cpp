// The extract, move and open commands on a selection of list rows: rows relative to the folder
// shown, empty and missing folders, moving only what was written, and viewer copies.
#include "archive/operations/tests/ControllerRig.h"

namespace {

using Row = ArchiveController::Row;

// The archive built here has files at three depths and two folder members below docs, one holding
// a member and one holding none. A test makes its own rig, so members it kills or adds do not
// reach the next test.
struct SelectionRig : Fixture
{
    SelectionRig()
    {
        // The key choice and the save path are scripted answers, so they have to be in place
        // before newArchive asks for them.
        prompts.choice = keyChoice();
        prompts.savePath = dir / "sel.zpk";
        EXPECT_TRUE(controller.newArchive());
        addKeyed("docs\\a.txt", "alpha");
        addKeyed("docs\\sub\\b.txt", "beta");
        addKeyed("top.txt", "top");
        EXPECT_TRUE(controller.createFolderMember("docs", "sub"));
        // No file lies below docs\empty, so its own folder member is the one thing that makes it
        // exist in the archive.
        EXPECT_TRUE(controller.createFolderMember("docs", "empty"));
    }
    // Creates the folder and also makes it the answer to the next folder question. That answer
    // stays until it is replaced, which is why some tests call this and drop the result.
    fs::path destination(const std::string& leaf)
    {
        const fs::path d = dir / leaf;
        fs::create_directories(d);
        prompts.folderAnswer = d;
        return d;
    }
    // A name that is not found and a member whose name is marked dead both give false. The test on
    // i comes first because an empty result must not be dereferenced.
    bool live(const std::string& name)
    {
        const auto i = engine.findMember(name);
        return i && !isDeadName(engine.member(*i).name);
    }
    // Compares whole messages anywhere in the list, so a message from an earlier command counts
    // too unless the list was cleared in between.
    bool said(const std::string& text) const
    {
        return std::find(prompts.messages.begin(), prompts.messages.end(), text) != prompts.messages.end();
    }
};

} // namespace

TEST(ArchiveSelection, RowsAreExtractedBelowTheFolderShownAndEmptyOrMissingOnesAreSaid)
{
    SelectionRig f;
    const fs::path out = f.destination("out");
    // The result is false although two rows are written: the empty folder and the missing file
    // spoil the result but do not stop the other rows.
    EXPECT_FALSE(f.controller.extractCommand(
        "docs", {Row{"a.txt", false}, Row{"sub", true}, Row{"empty", true}, Row{"missing.txt", false}}));
    EXPECT_EQ(textOf(out / "a.txt"), "alpha");
    EXPECT_EQ(textOf(out / "sub" / "b.txt"), "beta");
    // Rows land directly below the destination: docs\a.txt becomes out/a.txt, without the folder
    // shown in front of it.
    EXPECT_FALSE(fs::exists(out / "docs"));
    EXPECT_FALSE(fs::exists(out / "top.txt"));
    EXPECT_TRUE(f.said("Folder is empty, nothing has been extracted"));
    EXPECT_TRUE(f.said("Unable to extract file missing.txt, it could not be found"));
    EXPECT_EQ(f.prompts.blocks, 0);

    // Nothing selected asks first; the browser's answers.
    f.prompts.answers = {false};
    EXPECT_FALSE(f.controller.extractCommand("", {}));
    // The one caption belongs to the extraction above; a folder question after the No would make
    // it two.
    EXPECT_TRUE(f.prompts.captions.size() == 1) << "declining asks for no folder";
    f.prompts.answers = {true};
    // An empty path acts as a folder dialog that gave nothing. The first question is answered yes,
    // so the failure comes from the folder step.
    f.prompts.folderAnswer = fs::path();
    EXPECT_FALSE(f.controller.extractCommand("", {}));
    EXPECT_EQ(f.prompts.last(), "Failed to obtain Folder path.");
    const fs::path all = f.destination("all");
    f.prompts.answers = {true};
    EXPECT_TRUE(f.controller.extractCommand("", {}));
    EXPECT_EQ(textOf(all / "docs" / "sub" / "b.txt"), "beta");
    // Extracting everything recreates the empty folder on disk and succeeds, whereas choosing that
    // folder as a row above gave a message and false.
    EXPECT_TRUE(fs::is_directory(all / "docs" / "empty"));

    // The tree's Extract Folder on a folder holding nothing.
    f.destination("tree");
    EXPECT_FALSE(f.controller.extractFolderCommand("docs\\empty"));
    EXPECT_EQ(f.prompts.last(), "An error occurred extracting the folder");
}

TEST(ArchiveSelection, MovingMakesDeadOnlyWhatWasWritten)
{
    SelectionRig f;
    // A member under sub/ whose key record cannot be read: it fails, so sub\ itself stays.
    f.addRaw("docs/sub/broken.txt", std::vector<std::uint8_t>(30, 0x11));
    const fs::path out = f.destination("moved");
    EXPECT_FALSE(f.controller.moveCommand("docs", {Row{"a.txt", false}, Row{"sub", true}}));
    EXPECT_EQ(textOf(out / "a.txt"), "alpha");
    // Names are added with slashes or backslashes and looked up with backslashes:
    // docs/sub/broken.txt from above is found as docs\sub\broken.txt.
    EXPECT_FALSE(f.live("docs\\a.txt"));
    EXPECT_TRUE(f.live("docs\\sub\\broken.txt"));
    EXPECT_TRUE(f.live("docs\\sub\\")) << "a folder with members left keeps its member";
    EXPECT_TRUE(f.live("top.txt"));
    // Whether b.txt is handled at all once broken.txt fails is left open. What must hold is that
    // the member is dead if, and only if, its file exists.
    const bool bGone = !f.live("docs\\sub\\b.txt");
    EXPECT_EQ(bGone, fs::exists(out / "sub" / "b.txt")) << "dead exactly when written";

    // A whole folder that extracts goes with its folder member.
    f.destination("moved2");
    f.prompts.messages.clear();
    EXPECT_TRUE(f.controller.moveCommand("", {Row{"top.txt", false}}));
    EXPECT_FALSE(f.live("top.txt"));
    EXPECT_TRUE(f.controller.createFolderMember("", "solo"));
    f.addKeyed("solo\\only.txt", "only");
    // Unlike docs\sub above, nothing below solo fails, so the folder member dies together with its
    // file.
    EXPECT_TRUE(f.controller.moveCommand("", {Row{"solo", true}}));
    EXPECT_FALSE(f.live("solo\\"));
    EXPECT_FALSE(f.live("solo\\only.txt"));
}

TEST(ArchiveSelection, AViewerCopyIsReadOnlyReplacedWhenOpenedAgainAndGoesAtClose)
{
    SelectionRig f;
    EXPECT_TRUE(f.controller.openMemberWithViewer("docs", Row{"a.txt", false}));
    // The second opening has to replace a file that is already there with mode 0400, and must end
    // up at the same path.
    EXPECT_TRUE(f.controller.openMemberWithViewer("docs", Row{"a.txt", false}));
    // ASSERT rather than EXPECT, because the lines below index both entries.
    ASSERT_EQ(f.prompts.opened.size(), 2u);
    const fs::path copy = f.prompts.opened[0];
    EXPECT_EQ(copy, f.prompts.opened[1]);
    EXPECT_EQ(textOf(copy), "alpha");
    struct stat st
    {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask 0777 drops the file type bits of st_mode, leaving the permissions: read for the
    // owner and nothing else.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    // The folder two levels above the copy is closed to group and others, so the path below it
    // cannot be reached by other users.
    ASSERT_EQ(::stat(copy.parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder row goes to the browser as a joined archive path instead of being written out for a
    // viewer.
    EXPECT_TRUE(f.controller.openMemberWithViewer("docs", Row{"sub", true}));
    EXPECT_EQ(f.prompts.shownFolders, (std::vector<std::string>{"docs\\sub"}));
    EXPECT_FALSE(f.controller.openMemberWithViewer("docs", Row{"gone.txt", false}));
    EXPECT_EQ(f.prompts.last(), "The file you are trying to run could not be found in the archive.\nPlease try again.");

    f.controller.closeArchive();
    EXPECT_FALSE(fs::exists(copy));
}

TEST(ArchiveSelection, AFileAlreadyInTheDestinationFollowsTheExistsSetting)
{
    SelectionRig f;
    // Puts a file reading "mine" at the path of all three members, so the text found afterwards
    // tells whether extraction replaced it.
    const auto mine = [&](const fs::path& out) {
        for (const char* name : {"top.txt", "docs/a.txt", "docs/sub/b.txt"}) {
            fs::create_directories((out / name).parent_path());
            std::ofstream(out / name, std::ios::binary | std::ios::trunc) << "mine";
        }
    };
    const auto contents = [](const fs::path& out) {
        return std::vector<std::string>{textOf(out / "top.txt"), textOf(out / "docs" / "a.txt"),
                                        textOf(out / "docs" / "sub" / "b.txt")};
    };
    const std::vector<std::string> kept{"mine", "mine", "mine"}, replaced{"top", "alpha", "beta"};
    // For one setting: the scripted replies, the number of questions expected, and the texts
    // expected afterwards in the order of contents(), which is top.txt, a.txt, b.txt.
    const struct
    {
        const char* name;
        std::uint32_t exists;
        std::deque<ReplaceAnswer> replies;
        std::size_t asked;
        std::vector<std::string> after;
    } cases[] = {
        {"ask, yes to each", kExistsAsk, {ReplaceAnswer::Yes, ReplaceAnswer::Yes, ReplaceAnswer::Yes}, 3, replaced},
        {"ask, no to all", kExistsAsk, {ReplaceAnswer::NoToAll}, 1, kept},
        {"ask, yes to all", kExistsAsk, {ReplaceAnswer::YesToAll}, 1, replaced},
        {"ask, question closed", kExistsAsk, {}, 3, kept},
        {"replace", kExistsReplace, {}, 0, replaced},
        {"leave in place", 2, {}, 0, kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes one field in a copy of the current settings, so the others stay as they were.
        ArchiveSettings s = f.controller.settings();
        s.exists = c.exists;
        f.controller.setSettings(s);
        // The case names differ, so a case gets a folder of its own and sees no files from the one
        // before.
        const fs::path out = f.destination(c.name);
        mine(out);
        f.prompts.replies = c.replies;
        // Cleared so that the count below covers this command alone.
        f.prompts.replaceAsked.clear();
        f.prompts.answers = {true};
        // Leaving a file in place is no failure: the command returns true in the kept cases as
        // well.
        EXPECT_TRUE(f.controller.extractCommand("", {}));
        EXPECT_EQ(contents(out), c.after);
        ASSERT_EQ(f.prompts.replaceAsked.size(), c.asked);
        if (c.asked != 0) {
            // The first question is about docs/a.txt, the first member the rig added, and it gives
            // the full destination path.
            EXPECT_NE(f.prompts.replaceAsked.front().find((out / "docs" / "a.txt").string() + " already exists"),
                      std::string::npos)
                << f.prompts.replaceAsked.front();
        }
    }
    // An answer for all lasts one command: the next one asks again.
    ArchiveSettings s = f.controller.settings();
    // The last case of the table left another setting behind, under which no question would come.
    s.exists = kExistsAsk;
    f.controller.setSettings(s);
    const fs::path out = f.destination("again");
    mine(out);
    f.prompts.replies = {ReplaceAnswer::NoToAll};
    EXPECT_TRUE(f.controller.extractCommand("", {Row{"top.txt", false}}));
    f.prompts.replies = {ReplaceAnswer::Yes};
    f.prompts.replaceAsked.clear();
    EXPECT_TRUE(f.controller.extractCommand("", {Row{"top.txt", false}}));
    EXPECT_EQ(f.prompts.replaceAsked.size(), 1u);
    EXPECT_EQ(textOf(out / "top.txt"), "top");

    // Moving a member whose file was left in place keeps the member.
    std::ofstream(out / "top.txt", std::ios::binary | std::ios::trunc) << "mine";
    f.prompts.replies = {ReplaceAnswer::No};
    // True means that nothing failed, not that the row was moved: no file was written, so the
    // member must stay live.
    EXPECT_TRUE(f.controller.moveCommand("", {Row{"top.txt", false}}));
    EXPECT_TRUE(f.live("top.txt"));
    EXPECT_EQ(textOf(out / "top.txt"), "mine");
}

TEST(ArchiveSelection, MembersWithoutTheArchivesKeyAreNamedAndNeverWritten)
{
    SelectionRig f;
    // What someone who could change the archive file might slip in: a member without a key record,
    // and one whose record names no key, both holding plaintext.
    ZpkKeyContext none{};
    const auto noKey = makeFileMemberRecord(0, 0, none);
    ASSERT_TRUE(noKey);
    f.addRaw("plain.txt", {}, "slipped in");
    f.addRaw("docs/zero.txt", *noKey, "slipped in");
    // Counts over the whole message list, so the list is cleared before a command whose warnings
    // are to be counted alone.
    const auto warnings = [&] {
        return std::count_if(f.prompts.messages.begin(), f.prompts.messages.end(),
                             [](const std::string& m) { return m.find("carry no key of this archive") != m.npos; });
    };

    const fs::path all = f.destination("all");
    f.prompts.answers = {true};
    // The two members without the key make the result false, but the keyed members around them are
    // still extracted.
    EXPECT_FALSE(f.controller.extractCommand("", {}));
    EXPECT_EQ(textOf(all / "top.txt"), "top");
    EXPECT_EQ(textOf(all / "docs" / "sub" / "b.txt"), "beta");
    EXPECT_FALSE(fs::exists(all / "plain.txt"));
    EXPECT_FALSE(fs::exists(all / "docs" / "zero.txt"));
    EXPECT_EQ(warnings(), 1) << "one warning for the command";
    // The leading line break shows that a name stands on its own line of the one message, in the
    // slash form it was added with.
    EXPECT_NE(f.prompts.last().find("\nplain.txt"), std::string::npos) << f.prompts.last();
    EXPECT_NE(f.prompts.last().find("\ndocs/zero.txt"), std::string::npos) << f.prompts.last();

    // A selection, a folder row, a move and a viewer: the same.
    const fs::path rows = f.destination("rows");
    f.prompts.messages.clear();
    EXPECT_FALSE(f.controller.extractCommand("docs", {Row{"a.txt", false}, Row{"zero.txt", false}}));
    EXPECT_EQ(textOf(rows / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(rows / "zero.txt"));
    EXPECT_EQ(warnings(), 1);
    f.prompts.messages.clear();
    // The folder answer is still rows, as destination() has not been called since.
    EXPECT_FALSE(f.controller.extractFolderCommand("docs"));
    EXPECT_EQ(warnings(), 1);
    EXPECT_FALSE(fs::exists(rows / "docs" / "zero.txt"));
    f.destination("moved");
    f.prompts.answers = {true};
    // A move with no rows takes in the whole archive once the question is answered yes. Members
    // that were refused stay live, while top.txt was written and is dead.
    EXPECT_FALSE(f.controller.moveCommand("", {}));
    EXPECT_TRUE(f.live("plain.txt"));
    EXPECT_TRUE(f.live("docs\\zero.txt"));
    EXPECT_FALSE(f.live("top.txt"));
    f.prompts.messages.clear();
    EXPECT_FALSE(f.controller.openMemberWithViewer("", Row{"plain.txt", false}));
    // The refusal comes before anything is handed to a viewer.
    EXPECT_TRUE(f.prompts.opened.empty());
    EXPECT_EQ(warnings(), 1);
    EXPECT_EQ(f.prompts.blocks, 0);
}
