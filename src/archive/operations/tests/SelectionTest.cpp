// The extract, move and open commands on a selection of list rows: rows relative to the folder
// shown, empty and missing folders, moving only what was written, and viewer copies.
#include "archive/operations/tests/ControllerRig.h"

namespace {

using Row = ArchiveController::Row;

struct SelectionRig : Fixture
{
    SelectionRig()
    {
        prompts.choice = keyChoice();
        prompts.savePath = dir / "sel.zpk";
        EXPECT_TRUE(controller.newArchive());
        addKeyed("docs\\a.txt", "alpha");
        addKeyed("docs\\sub\\b.txt", "beta");
        addKeyed("top.txt", "top");
        EXPECT_TRUE(controller.createFolderMember("docs", "sub"));
        EXPECT_TRUE(controller.createFolderMember("docs", "empty"));
    }
    fs::path destination(const std::string& leaf)
    {
        const fs::path d = dir / leaf;
        fs::create_directories(d);
        prompts.folderAnswer = d;
        return d;
    }
    bool live(const std::string& name)
    {
        const auto i = engine.findMember(name);
        return i && !isDeadName(engine.member(*i).name);
    }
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
    EXPECT_FALSE(f.controller.extractCommand(
        "docs", {Row{"a.txt", false}, Row{"sub", true}, Row{"empty", true}, Row{"missing.txt", false}}));
    EXPECT_EQ(textOf(out / "a.txt"), "alpha");
    EXPECT_EQ(textOf(out / "sub" / "b.txt"), "beta");
    EXPECT_FALSE(fs::exists(out / "docs"));
    EXPECT_FALSE(fs::exists(out / "top.txt"));
    EXPECT_TRUE(f.said("Folder is empty, nothing has been extracted"));
    EXPECT_TRUE(f.said("Unable to extract file missing.txt, it could not be found"));
    EXPECT_EQ(f.prompts.blocks, 0);

    // Nothing selected asks first; the browser's answers.
    f.prompts.answers = {false};
    EXPECT_FALSE(f.controller.extractCommand("", {}));
    EXPECT_TRUE(f.prompts.captions.size() == 1) << "declining asks for no folder";
    f.prompts.answers = {true};
    f.prompts.folderAnswer = fs::path();
    EXPECT_FALSE(f.controller.extractCommand("", {}));
    EXPECT_EQ(f.prompts.last(), "Failed to obtain Folder path.");
    const fs::path all = f.destination("all");
    f.prompts.answers = {true};
    EXPECT_TRUE(f.controller.extractCommand("", {}));
    EXPECT_EQ(textOf(all / "docs" / "sub" / "b.txt"), "beta");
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
    EXPECT_FALSE(f.live("docs\\a.txt"));
    EXPECT_TRUE(f.live("docs\\sub\\broken.txt"));
    EXPECT_TRUE(f.live("docs\\sub\\")) << "a folder with members left keeps its member";
    EXPECT_TRUE(f.live("top.txt"));
    const bool bGone = !f.live("docs\\sub\\b.txt");
    EXPECT_EQ(bGone, fs::exists(out / "sub" / "b.txt")) << "dead exactly when written";

    // A whole folder that extracts goes with its folder member.
    f.destination("moved2");
    f.prompts.messages.clear();
    EXPECT_TRUE(f.controller.moveCommand("", {Row{"top.txt", false}}));
    EXPECT_FALSE(f.live("top.txt"));
    EXPECT_TRUE(f.controller.createFolderMember("", "solo"));
    f.addKeyed("solo\\only.txt", "only");
    EXPECT_TRUE(f.controller.moveCommand("", {Row{"solo", true}}));
    EXPECT_FALSE(f.live("solo\\"));
    EXPECT_FALSE(f.live("solo\\only.txt"));
}

TEST(ArchiveSelection, AViewerCopyIsReadOnlyReplacedWhenOpenedAgainAndGoesAtClose)
{
    SelectionRig f;
    EXPECT_TRUE(f.controller.openMemberWithViewer("docs", Row{"a.txt", false}));
    EXPECT_TRUE(f.controller.openMemberWithViewer("docs", Row{"a.txt", false}));
    ASSERT_EQ(f.prompts.opened.size(), 2u);
    const fs::path copy = f.prompts.opened[0];
    EXPECT_EQ(copy, f.prompts.opened[1]);
    EXPECT_EQ(textOf(copy), "alpha");
    struct stat st
    {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(::stat(copy.parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_TRUE(f.controller.openMemberWithViewer("docs", Row{"sub", true}));
    EXPECT_EQ(f.prompts.shownFolders, (std::vector<std::string>{"docs\\sub"}));
    EXPECT_FALSE(f.controller.openMemberWithViewer("docs", Row{"gone.txt", false}));
    EXPECT_EQ(f.prompts.last(), "The file you are trying to run could not be found in the archive.\nPlease try again.");

    f.controller.closeArchive();
    EXPECT_FALSE(fs::exists(copy));
}
