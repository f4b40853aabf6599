// Adding through the controller's worker over the real engine and token agent: what is collected
// and passed over, the replace question, the checks made before anything is written, files that
// cannot be read, and stopping an add.
#include "archive/operations/tests/ControllerRig.h"

#include "file-api/EncFormat.h"

#include <atomic>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the parent folders too and empties a file that exists, so a test can write a deep path
// in one call or change a source between two adds.
void writeText(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A fresh archive under the key (or the password) that the controller holds open.
void newArchive(Fixture& f, const std::string& file, const std::string* password = nullptr)
{
    // The picker's script covers both ways: the password choice carries only a digest, the key
    // choice names the fixture's key in slot 1.
    f.prompts.choice = password != nullptr ? f.passwordChoice(*password) : f.keyChoice();
    f.prompts.savePath = f.dir / file;
    ASSERT_TRUE(f.controller.newArchive());
}

// Sorted, so the expected lists do not depend on the order in which members were written. Dead
// members are skipped because a replaced member stays in the archive under a dead name.
std::vector<std::string> liveNames(ArchiveEngine& engine)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < engine.memberCount(); ++i)
        if (!isDeadName(engine.member(i).name))
            names.push_back(engine.memberName(i));
    std::sort(names.begin(), names.end());
    return names;
}

// The plain text of the live member `name`, extracted through the controller.
std::string contentOf(Fixture& f, const std::string& name)
{
    const auto index = f.engine.findMember(name);
    if (!index)
        return "<missing>";
    // The folder is named by pid and member index and emptied first, so a file from an earlier
    // extraction cannot pass for this one's result.
    const fs::path out = f.dir / ("out-" + std::to_string(::getpid()) + "-" + std::to_string(*index));
    fs::remove_all(out);
    fs::create_directories(out);
    if (!f.controller.extractWithKey(*index, out))
        return "<failed>";
    // Member names separate folders with backslashes, while extraction makes real subfolders:
    // "docs\sub\b.txt" is read from docs/sub/b.txt.
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return textOf(out / rel);
}

// Each replacement leaves one dead member behind, so in these tests this counts the replacements
// made in the archive so far.
std::size_t deadCount(ArchiveEngine& engine)
{
    std::vector<std::size_t> dead;
    engine.findMatchingMembers(kDeadPattern, dead, true);
    return dead.size();
}

} // namespace

// Runs the same tree through a key archive and a password archive. The folder holds three things
// that must stay out (a ZXKPDIR.INFO file, an inner archive and a hard link to the archive itself)
// beside files that look similar but belong in.
TEST(ArchiveAdd, AFolderIsAddedWithWhatItHoldsAndWhatMustNotBeAMemberIsPassedOver)
{
    Fixture f;
    const std::string password = "add secret";
    for (const bool usePassword : {false, true}) {
        SCOPED_TRACE(usePassword ? "password" : "key");
        const std::string file = usePassword ? "p.zpk" : "k.zpk";
        newArchive(f, file, usePassword ? &password : nullptr);
        const fs::path src = f.dir / ("src-" + file) / "docs";
        writeText(src / "a.txt", "alpha");
        writeText(src / "sub" / "b.txt", std::string(200000, 'b'));
        writeText(src / "ZXKPDIR.INFO", "marker");
        // The first bytes decide, not the extension: this file is passed over, while
        // not-archive.zpk below, holding plain text, is added.
        writeText(src / "inner.zpk", std::string("ZX\x03\x04", 4) + "rest");
        writeText(src / "not-archive.zpk", "plain text");
        std::string zxp(zxp::maf::kFileMagic.begin(), zxp::maf::kFileMagic.end());
        // Five thousand equal letters would deflate well, so method 0 below shows that the file
        // was recognised by its start and stored on purpose.
        zxp += std::string("\xF0\xE7", 2) + std::string(5000, 'z');
        writeText(src / "enc.zxp", zxp);
        // The archive itself, reached through a second name, is never added to itself.
        fs::create_hard_link(f.dir / file, src / "self-link");

        // The path list names the folder and the target is empty, so member names begin with the
        // folder's own last part, "docs\". What is passed over here does not make the call fail,
        // unlike in the add command's test.
        ASSERT_TRUE(f.controller.addPathList({src}, std::string())) << ::testing::PrintToString(f.prompts.messages);
        EXPECT_EQ(liveNames(f.engine),
                  (std::vector<std::string>{"docs\\", "docs\\a.txt", "docs\\enc.zxp", "docs\\not-archive.zpk",
                                            "docs\\sub\\", "docs\\sub\\b.txt"}));
        EXPECT_EQ(f.engine.member(*f.engine.findMember("docs\\enc.zxp")).method, 0) << "stored, not deflated";
        EXPECT_EQ(f.engine.member(*f.engine.findMember("docs\\sub\\b.txt")).method, 8);
        EXPECT_TRUE(f.engine.member(*f.engine.findMember("docs\\sub\\")).extra.empty());
        // Every logout block taken during the add has been released again by now.
        EXPECT_EQ(f.prompts.blocks, 0);

        // Members survive closing and read back byte for byte under the key or the password.
        f.controller.closeArchive();
        // Creating the archive used the digest in the choice; from here a password prompt is
        // answered from this string instead.
        f.prompts.password = password;
        ASSERT_TRUE(f.controller.openArchive(f.dir / file, false));
        EXPECT_EQ(contentOf(f, "docs\\a.txt"), "alpha");
        EXPECT_EQ(contentOf(f, "docs\\sub\\b.txt"), std::string(200000, 'b'));
        EXPECT_EQ(contentOf(f, "docs\\enc.zxp"), zxp);
        f.controller.closeArchive();
    }
}

// Covers the command behind the add dialog, whose answer comes from addChoice: first a list of
// picked files, then a wildcard search, then an archive opened read-only.
TEST(ArchiveAdd, TheAddCommandExcludesArchivesWithItsMessageAndNamesBelowTheShownFolder)
{
    Fixture f;
    newArchive(f, "cmd.zpk");
    writeText(f.dir / "pick" / "one.txt", "1");
    writeText(f.dir / "pick" / "two.zpk", std::string("ZX\x03\x04", 4));
    AddChoice choice;
    choice.files = {f.dir / "pick" / "one.txt", f.dir / "pick" / "two.zpk", f.dir / "cmd.zpk"};
    f.prompts.addChoice = choice;
    // False although one.txt goes in: the two archives picked with it, two.zpk and the open
    // cmd.zpk, are left out and reported. The new member is named below the folder passed here,
    // not below its source folder.
    EXPECT_FALSE(f.controller.addFilesCommand("shown\\here"));
    EXPECT_EQ(liveNames(f.engine), (std::vector<std::string>{"shown\\here\\one.txt"}));
    EXPECT_NE(f.prompts.last().find("were Zentrox+ Archives"), std::string::npos);

    // The wildcard way: a pattern over a folder and its sub-folders.
    writeText(f.dir / "wild" / "x.log", "x");
    writeText(f.dir / "wild" / "y.txt", "y");
    writeText(f.dir / "wild" / "deep" / "z.log", "z");
    AddChoice wild;
    wild.wildcard = true;
    wild.folder = f.dir / "wild";
    // Upper case on purpose: x.log and z.log must still match. y.txt does not, and the names start
    // below wild, so "wild" itself appears in none of them.
    wild.pattern = "*.LOG";
    wild.subfolders = true;
    f.prompts.addChoice = wild;
    EXPECT_TRUE(f.controller.addFilesCommand(""));
    EXPECT_EQ(liveNames(f.engine),
              (std::vector<std::string>{"deep\\", "deep\\z.log", "shown\\here\\one.txt", "x.log"}));

    // A read-only archive refuses before the dialog.
    f.controller.closeArchive();
    ASSERT_TRUE(f.controller.openArchive(f.dir / "cmd.zpk", true));
    f.prompts.addChoice.reset();
    EXPECT_FALSE(f.controller.addFilesCommand(""));
    // With no addChoice the dialog would also lead to nothing being added, so it is this message,
    // not the false result, that shows where the command stopped.
    EXPECT_EQ(f.prompts.last(), "This archive is readonly. New files can not be added to it.");
}

TEST(ArchiveAdd, TheReplaceQuestionFollowsTheExistsSettingAndTheToAllAnswers)
{
    using A = ReplaceAnswer;
    // One row per run: the exists setting, the replies handed out in order, the members that must
    // end up with the new text, and how many questions may be asked.
    struct Case
    {
        std::uint32_t exists;
        std::vector<A> replies;
        std::set<std::string> replaced;
        std::size_t asked;
    };
    // Setting 0 replaces without asking, 2 and 7 keep without asking, and 1 asks. For replies Yes,
    // NoToAll: a is replaced, b is asked about and kept, c is kept unasked, which makes two
    // questions. In the last row Closed keeps only a, so b and c are still asked about.
    const std::vector<Case> cases = {
        {0, {}, {"a", "b", "c"}, 0},
        {2, {}, {}, 0},
        {7, {}, {}, 0},
        {1, {A::YesToAll}, {"a", "b", "c"}, 1},
        {1, {A::Yes, A::NoToAll}, {"a"}, 2},
        {1, {A::NoToAll}, {}, 1},
        {1, {A::Closed, A::Yes, A::No}, {"b"}, 3},
    };
    Fixture f;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // A new archive for each row, so the dead count starts at zero and the first add meets no
        // existing member, whatever setting the row before left in the controller.
        const std::string file = "r" + std::to_string(n++) + ".zpk";
        newArchive(f, file);
        const fs::path src = f.dir / ("rsrc-" + file);
        for (const char* leaf : {"a", "b", "c"})
            writeText(src / leaf, std::string("old ") + leaf);
        ASSERT_TRUE(f.controller.addPathList({src / "a", src / "b", src / "c"}, std::string()));
        for (const char* leaf : {"a", "b", "c"})
            writeText(src / leaf, std::string("new ") + leaf);
        ArchiveSettings s;
        s.exists = c.exists;
        f.controller.setSettings(s);
        f.prompts.replies.assign(c.replies.begin(), c.replies.end());
        f.prompts.replaceAsked.clear();
        // True even in the rows where nothing is replaced: keeping a member as told is not a
        // failed add.
        EXPECT_TRUE(f.controller.addPathList({src / "a", src / "b", src / "c"}, std::string()));
        EXPECT_EQ(f.prompts.replaceAsked.size(), c.asked);
        EXPECT_EQ(liveNames(f.engine), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(deadCount(f.engine), c.replaced.size());
        // The sources now all hold "new", so a member reading "old" proves it was left alone
        // rather than written again.
        for (const char* leaf : {"a", "b", "c"})
            EXPECT_EQ(contentOf(f, leaf), (c.replaced.count(leaf) != 0 ? "new " : "old ") + std::string(leaf)) << leaf;
        f.controller.closeArchive();
    }
}

// Two limits checked ahead of the work. The first part fills an archive up to one free place, uses
// that place and then tries one more file; the second part feeds the controller made-up free-space
// figures.
TEST(ArchiveAdd, TheMemberLimitAndTheFreeSpaceAreCheckedBeforeAnythingIsWritten)
{
    Fixture f;
    newArchive(f, "full.zpk");
    // 65,534 members written straight through the engine with one directory write at the end.
    f.engine.setAutoFlush(false);
    // The + 1 leaves one place free: with a limit of 65,535 the loop writes members m0 to m65533.
    // With automatic flushing off, the directory is not written out again for each of them.
    for (std::size_t i = 0; i + 1 < kMaxMembers; ++i) {
        MemberHeader h;
        h.name = "m" + std::to_string(i);
        ASSERT_TRUE(f.engine.beginMember(h, 0));
        ASSERT_TRUE(f.engine.endMember(false));
    }
    f.engine.flush();
    f.engine.setAutoFlush(true);
    writeText(f.dir / "fill" / "last.txt", "the 65,535th");
    writeText(f.dir / "fill" / "extra.txt", "one too many");
    ASSERT_TRUE(f.controller.addPathList({f.dir / "fill" / "last.txt"}, std::string()));
    EXPECT_EQ(f.engine.memberCount(), kMaxMembers);
    // Taken after the last file that fits. An unchanged size below shows that the refused add left
    // no partial member behind, which the member count alone would not prove.
    const auto size = fs::file_size(f.dir / "full.zpk");
    EXPECT_FALSE(f.controller.addPathList({f.dir / "fill" / "extra.txt"}, std::string()));
    EXPECT_EQ(f.prompts.last(),
              "Adding the selected file(s) will exceed the maximum file count.\n\nPlease try adding fewer files.");
    EXPECT_EQ(f.engine.memberCount(), kMaxMembers);
    EXPECT_EQ(fs::file_size(f.dir / "full.zpk"), size);
    f.controller.closeArchive();

    // Room for exactly the estimate is enough; one byte less refuses. An unreadable volume checks nothing.
    newArchive(f, "space.zpk");
    const fs::path src = f.dir / "space" / "f.bin";
    writeText(src, std::string(1000, 'f'));
    // The estimate depends on the file's size and on the length of its path, so it must be
    // computed from the same path that is added.
    const std::uint64_t estimate = fileEstimate(1000, src.string().size());
    for (const auto& [free, ok] : std::vector<std::pair<std::optional<std::uint64_t>, bool>>{
             {estimate - 1, false}, {std::nullopt, true}, {estimate, true}}) {
        // The init-capture gives the probe its own copy of the figure, so it does not refer to the
        // loop's variable after this pass has ended.
        f.controller.setFreeSpaceProbe([free = free](const fs::path&) { return free; });
        const std::size_t before = f.engine.memberCount();
        EXPECT_EQ(f.controller.addPathList({src}, std::string()), ok);
        // The exact-estimate pass replaces the f.bin added just before it. The old member stays as
        // a dead one, so the count still grows by one, from 1 to 2.
        EXPECT_EQ(f.engine.memberCount(), before + (ok ? 1 : 0));
        if (!ok) {
            EXPECT_NE(f.prompts.last().find("insufficient disk space"), std::string::npos);
        }
        // Replace without asking from here on, as the last pass meets a member of the same name
        // and no reply is scripted for it.
        ArchiveSettings s;
        s.exists = 0;
        f.controller.setSettings(s);
    }
}

// Sources fail in three ways: refused while the paths are collected, gone when the add starts, and
// unreadable when they should replace a member. In each the other members must come through
// unharmed.
TEST(ArchiveAdd, FilesThatCannotBeReadAreListedAndTheRestIsAdded)
{
    Fixture f;
    newArchive(f, "partial.zpk");
    const fs::path src = f.dir / "partial";
    writeText(src / "good1.txt", "1");
    writeText(src / "good2.txt", "2");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0); // opened, it would block: no file to read
    writeText(src / ":looks-deleted", "a name only deleted members have");
    // The two bad paths stand between the good ones, so good2.txt arriving shows that the add
    // carries on past them. The result is false because not everything named was added.
    EXPECT_FALSE(f.controller.addPathList({src / "good1.txt", src / "pipe", src / ":looks-deleted", src / "good2.txt"},
                                          std::string()));
    EXPECT_EQ(liveNames(f.engine), (std::vector<std::string>{"good1.txt", "good2.txt"}));
    EXPECT_EQ(f.controller.notAdded(), (std::vector<fs::path>{src / "pipe", src / ":looks-deleted"}));
    EXPECT_NE(f.prompts.last().find((src / "pipe").string()), std::string::npos);

    // A source gone before the worker reaches it is reported at once and the add goes on.
    AddList list;
    // Handed straight to addFiles, so vanished.txt is met by the add itself. The single reply
    // below is for good1.txt, which is already a member and whose replacement gives the one dead
    // member.
    list.paths = {src / "vanished.txt", src / "good1.txt"};
    f.prompts.replies = {ReplaceAnswer::Yes};
    EXPECT_TRUE(f.controller.addFiles(list, std::string()));
    EXPECT_NE(::testing::PrintToString(f.prompts.messages).find("vanished.txt' could not be properly accessed"),
              std::string::npos);
    EXPECT_EQ(deadCount(f.engine), 1u);

    // Replacing with a source that turns out unreadable keeps the member it was to replace.
    ArchiveSettings replace;
    replace.exists = 0;
    f.controller.setSettings(replace);
    // The same name comes back as a pipe, so the add has a member to replace but no content to
    // replace it with. An unchanged dead count shows the old member was not given up.
    fs::remove(src / "good2.txt");
    ASSERT_EQ(::mkfifo((src / "good2.txt").c_str(), 0600), 0);
    EXPECT_FALSE(f.controller.addPathList({src / "good2.txt"}, std::string()));
    EXPECT_EQ(contentOf(f, "good2.txt"), "2");
    EXPECT_EQ(deadCount(f.engine), 1u);
}

// Two controllers add the same six files to different archives at once. The callbacks force an
// overlap: the second add waits partway until the first has been cancelled, then must still finish
// with all six.
TEST(ArchiveAdd, CancelKeepsWhatWasAddedAndStopsOnlyItsOwnOperation)
{
    Fixture f;
    newArchive(f, "a.zpk");
    const fs::path src = f.dir / "many";
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(src / ("f" + std::to_string(i)));
        writeText(files.back(), std::to_string(i));
    }
    // A second controller with its own engine and prompts on another archive, adding at the same
    // time on its own thread; the first one's Cancel must not reach it.
    TokenCipher cipher2;
    ArchiveEngine engine2(cipher2);
    ScriptedPrompts prompts2;
    prompts2.serial = f.serial;
    ArchiveController other(engine2, prompts2);
    // The fixture's login told only its own controller, so this one is given the login event by
    // hand. Both work with the same token and key.
    other.onTokenEvent(f.serial, kTokenLoggedIn);
    prompts2.choice = f.keyChoice();
    prompts2.savePath = f.dir / "b.zpk";
    ASSERT_TRUE(other.newArchive());

    // Set in one add's progress callback and read in the other's while both adds run, so it has to
    // be atomic. otherOk can be a plain bool because it is read only after join().
    std::atomic<bool> firstCancelled{false};
    f.prompts.onAddProgress = [&](std::size_t file, std::size_t) {
        // Cancelling when the progress reaches 3 leaves exactly f0, f1 and f2 in the archive.
        if (file == 3) {
            f.controller.abortOperation();
            firstCancelled = true;
        }
    };
    prompts2.onAddProgress = [&](std::size_t file, std::size_t) {
        // This spins until the first add reaches its cancel, so the file list must stay long
        // enough for that step to be reached.
        if (file == 2) // hold the second add until the first has been cancelled
            while (!firstCancelled)
                std::this_thread::yield();
    };
    bool otherOk = false;
    std::thread t([&] { otherOk = other.addPathList(files, std::string()); });
    // A cancelled add still reports true; the member list below is what shows that it stopped
    // early.
    EXPECT_TRUE(f.controller.addPathList(files, std::string()));
    t.join();
    EXPECT_TRUE(otherOk);
    EXPECT_EQ(liveNames(f.engine), (std::vector<std::string>{"f0", "f1", "f2"}));
    EXPECT_EQ(liveNames(engine2).size(), files.size());

    // What was added before the cancel is in the archive for good.
    f.controller.closeArchive();
    // Opened again from disk, so the members are known to be in the file and not only in the
    // engine's memory.
    ASSERT_TRUE(f.controller.openArchive(f.dir / "a.zpk", false));
    EXPECT_EQ(contentOf(f, "f2"), "2");
}
