// Renaming and moving members through the controller: refusals before anything changes, a rename
// that fails at any step keeping the original, the replace question of a move (closing it keeps
// the member that is there), and folders that keep their member when something stayed behind.
#include "archive/operations/tests/ControllerRig.h"

#include <cstdlib>

namespace {

using Row = ArchiveController::Row;

// Starts with an empty keyed archive, move.zpk, open for writing; each test fills in its own
// members through put.
struct MoveRig : Fixture
{
    MoveRig()
    {
        prompts.choice = keyChoice();
        prompts.savePath = dir / "move.zpk";
        EXPECT_TRUE(controller.newArchive());
    }
    void put(const std::string& name, const std::string& text) { addKeyed(name, text); }
};

// Points the temporary place at a folder of the test, so what a rename leaves behind can be seen.
struct TempPlace
{
    fs::path path;
    std::optional<std::string> saved;
    explicit TempPlace(const fs::path& p) : path(p)
    {
        fs::create_directories(p);
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after the setenv below.
        if (const char* old = std::getenv("TMPDIR"))
            saved = old;
        ::setenv("TMPDIR", p.c_str(), 1);
    }
    ~TempPlace()
    {
        // A variable that was not set before is removed again, since setting it to an empty text
        // would not be the same state.
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    bool empty() const { return fs::is_empty(path); }
};

} // namespace

TEST(ArchiveMove, RenamesKeepTheBytesAndRefuseATakenName)
{
    MoveRig f;
    // Declared after the rig, since it needs f.dir; it is also destroyed first, so TMPDIR is
    // restored while the rig still exists.
    TempPlace temp(f.dir / "tmp");
    f.put("docs\\a.txt", "alpha");
    f.put("docs\\b.txt", "beta");
    f.put("other\\c.txt", "gamma");
    ASSERT_TRUE(f.controller.createFolderMember("", "docs"));
    ASSERT_TRUE(f.controller.createFolderMember("", "other"));

    ASSERT_TRUE(f.controller.renameByLabel("docs", Row{"a.txt", false}, "renamed.txt"));
    EXPECT_EQ(f.content("docs\\renamed.txt"), "alpha");
    EXPECT_FALSE(f.engine.findMember("docs\\a.txt"));

    // Taken names are refused before anything is written.
    const auto size = fs::file_size(f.dir / "move.zpk");
    const std::size_t count = f.engine.memberCount();
    // The new name differs from renamed.txt only in case, and that already counts as taken.
    EXPECT_FALSE(f.controller.renameByLabel("docs", Row{"b.txt", false}, "RENAMED.TXT"));
    EXPECT_EQ(f.prompts.last(), "The file can not be renamed because another file with that name already exists.");
    EXPECT_FALSE(f.controller.renameByLabel("", Row{"docs", true}, "other"));
    EXPECT_NE(f.prompts.last().find("a folder already exists with that name"), std::string::npos);
    EXPECT_EQ(f.engine.memberCount(), count);
    EXPECT_EQ(fs::file_size(f.dir / "move.zpk"), size);

    // A folder takes everything under it along.
    ASSERT_TRUE(f.controller.renameByLabel("", Row{"docs", true}, "papers"));
    // All three docs members, the folder itself and both files, now begin with papers, while other
    // is untouched.
    EXPECT_EQ(f.live(), (std::vector<std::string>{"other\\", "other\\c.txt", "papers\\", "papers\\b.txt",
                                                  "papers\\renamed.txt"}));
    EXPECT_EQ(f.content("papers\\b.txt"), "beta");
    EXPECT_TRUE(temp.empty()) << "the temporary archives are gone";

    // Survives closing and opening.
    f.controller.closeArchive();
    ASSERT_TRUE(f.controller.openArchive(f.dir / "move.zpk", false));
    EXPECT_EQ(f.content("papers\\renamed.txt"), "alpha");
}

TEST(ArchiveMove, ARenameThatFailsAtAnyStepKeepsTheOriginal)
{
    using Step = ArchiveController::RenameStep;
    MoveRig f;
    TempPlace temp(f.dir / "tmp");
    f.put("keep.txt", "precious");
    // The passes share one archive, so each starts from whatever the failed rename before it left
    // behind. At CopiedBack the new copy has already been put into the archive, so there the
    // rename must also take gone.txt out of the live members again.
    for (const Step failAt : {Step::CopiedOut, Step::RenamedInCopy, Step::CopiedBack}) {
        SCOPED_TRACE(static_cast<int>(failAt));
        f.controller.setRenameProbe([failAt](Step step) {
            if (step == failAt)
                throw FileException(EIO, "injected");
        });
        // The exception from the probe must not escape; it ends as false and a message.
        EXPECT_FALSE(f.controller.renameByLabel("", Row{"keep.txt", false}, "gone.txt"));
        EXPECT_EQ(f.prompts.last(), "The file keep.txt could not be moved.");
        EXPECT_EQ(f.live(), (std::vector<std::string>{"keep.txt"}));
        EXPECT_EQ(f.content("keep.txt"), "precious");
        EXPECT_TRUE(temp.empty());
    }
    // Takes the probe out again, as it would otherwise stay for later renames.
    f.controller.setRenameProbe(nullptr);
    f.controller.closeArchive();
    ASSERT_TRUE(f.controller.openArchive(f.dir / "move.zpk", false));
    EXPECT_EQ(f.content("keep.txt"), "precious");
}

TEST(ArchiveMove, TheMoveQuestionDecidesCollisionsAndClosingItKeepsWhatIsThere)
{
    using A = ReplaceAnswer;
    // replies are the answers handed out in turn, moved the leaves expected to arrive, and asked
    // how often the question may appear.
    struct Case
    {
        std::vector<A> replies;
        std::vector<std::string> moved; // of "a" and "b"
        std::size_t asked;
    };
    // Closing the question settles only the collision at hand, so two collisions ask twice. The
    // answers for all settle the rest, so two collisions ask once. With No and then Yes, a stays
    // and b moves.
    const std::vector<Case> cases = {
        {{A::Closed, A::Closed}, {}, 2},
        {{A::YesToAll}, {"a", "b"}, 1},
        {{A::NoToAll}, {}, 1},
        {{A::No, A::Yes}, {"b"}, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        // A fresh archive for each case, because a move changes both folders.
        MoveRig f;
        for (const char* leaf : {"a", "b"}) {
            // Source and target hold different texts under the same leaf, so the bytes tell which
            // of the two survived.
            f.put(std::string("from\\") + leaf, std::string("moving ") + leaf);
            f.put(std::string("to\\") + leaf, std::string("staying ") + leaf);
        }
        f.prompts.replies.assign(c.replies.begin(), c.replies.end());
        // True is returned even when both files stay behind: keeping them is an answer and not a
        // failure.
        EXPECT_TRUE(f.controller.moveRows("from", "to", {Row{"a", false}, Row{"b", false}}));
        EXPECT_EQ(f.prompts.replaceAsked.size(), c.asked);
        for (const std::string leaf : {"a", "b"}) {
            const bool moved = std::find(c.moved.begin(), c.moved.end(), leaf) != c.moved.end();
            EXPECT_EQ(f.content("to\\" + leaf), (moved ? "moving " : "staying ") + leaf);
            // A moved file must be gone from its source, where content yields "<missing>"; one
            // that stayed keeps its text.
            EXPECT_EQ(f.content("from\\" + leaf), moved ? "<missing>" : "moving " + leaf);
        }
        // What stayed behind keeps its folder visible.
        EXPECT_EQ(f.engine.findMember("from\\").has_value(), c.moved.size() < 2);
    }
}

TEST(ArchiveMove, AFolderCannotBeMovedIntoItself)
{
    struct Case
    {
        const char* from;
        const char* to;
        const char* row;
        bool onItself;
    };
    // The test goes by whole path parts and ignores case: DOCS\sub lies inside docs, but docs2
    // doesn't, and a\bc isn't inside a\b. A folder dropped where it already lies counts as well,
    // as in the first case.
    for (const Case c :
         {Case{"", "docs", "docs", true}, Case{"", "DOCS\\sub", "docs", true}, Case{"", "docs2", "docs", false},
          Case{"a", "a\\b", "b", true}, Case{"a", "a\\bc", "b", false}, Case{"", "x", "docs", false}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(ArchiveController::dropsOnItself(c.from, c.to, {Row{c.row, true}}), c.onItself);
        // The same row as a file is never dropped on itself, since nothing can lie below a file.
        EXPECT_FALSE(ArchiveController::dropsOnItself(c.from, c.to, {Row{c.row, false}}));
    }
    MoveRig f;
    f.put("docs\\a", "a");
    const std::size_t count = f.engine.memberCount();
    EXPECT_FALSE(f.controller.moveRows("", "docs\\sub", {Row{"docs", true}}));
    // The lower call refuses on its own too, so it doesn't depend on moveRows having checked
    // first.
    EXPECT_FALSE(f.controller.moveMembers("docs\\", "", "docs\\sub", std::nullopt, false, nullptr));
    EXPECT_EQ(f.engine.memberCount(), count);

    // Folder members are made once, with single separators.
    EXPECT_TRUE(f.controller.createFolderMember("docs\\\\", "new"));
    // Asking for a folder that already exists succeeds without adding a second member. The doubled
    // separator of the first call has been reduced to one, or the two names would differ in the
    // list below.
    EXPECT_TRUE(f.controller.createFolderMember("docs", "new"));
    EXPECT_EQ(f.live(), (std::vector<std::string>{"docs\\a", "docs\\new\\"}));
}
