/*
 * Runs the recycle bin shredder against real trash folders, laid out as files/ for the items and
 * info/ for their .trashinfo records. The fixture gives each test a private home trash through
 * XDG_DATA_HOME; items come from the desktop's trash tools or are written by hand.
 * userTrashFolders picks the folders that may be used, and ShredRecycleBin empties them through a
 * backend, asking its questions through ScriptedPrompts, whose answers have to be queued before
 * the run. The cancel test swaps the real engine for a scripted backend that can refuse files and
 * press Cancel in mid-run.
 */
#include "desktop/shredder/Trash.h"
#include "desktop/shredder/ShredTexts.h"
#include "desktop/shredder/grind/RecycleRun.h"

#include "platform/process/Process.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zxp;
using namespace zxp::shredder;

namespace {

fs::path freshFolder()
{
    static std::mt19937_64 rng{std::random_device{}()};
    fs::path p = fs::temp_directory_path() / ("zxp-trash-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    fs::create_directories(p);
    return p;
}

// Counts direct entries only, so a trashed folder is one however much it holds. Errors end the
// loop quietly: a folder that is missing or cannot be read counts as 0.
std::size_t count(const fs::path& folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Handed to makeEngineBackend as the test for an encrypted folder: one that holds zxkpdir.info.
bool marker(const fs::path& folder)
{
    return fs::exists(folder / "zxkpdir.info");
}

// A home trash filled by trash-put, as the desktop's file managers fill it.
class TrashTest : public ::testing::Test
{
protected:
    // The variable has to be set before homeTrashFolder or trash-put runs, as both are expected to
    // settle on data/Trash below it; child processes inherit it.
    void SetUp() override
    {
        m_root = freshFolder();
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_old = old;
        ::setenv("XDG_DATA_HOME", (m_root / "data").string().c_str(), 1);
        fs::create_directories(m_root / "data");
    }
    void TearDown() override
    {
        // An empty optional means the variable was not set before, and then it is removed again,
        // not set to an empty string.
        if (m_old)
            ::setenv("XDG_DATA_HOME", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    bool trash(const fs::path& p)
    {
        const std::string args[] = {p.string()};
        return platform::runSystemTool("trash-put", args) == 0;
    }
    // What trash-list (trash-cli) lists below the test's folder.
    std::vector<std::string> listed() const
    {
        // A failure of the tool comes back as one line of text, not as an empty list, so a caller
        // that expects an empty trash fails instead of passing because nothing could be listed.
        std::string out;
        FILE* pipe = ::popen("/usr/bin/trash-list 2>/dev/null", "r");
        if (pipe == nullptr)
            return {"trash-list failed"};
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
            out.append(buf, n);
        if (::pclose(pipe) != 0)
            return {"trash-list failed"};
        std::vector<std::string> ours;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // trash-list may also show the user's other trash folders, so only lines that name the
            // test's own root count.
            if (line.find(m_root.string()) != std::string::npos)
                ours.push_back(line);
        }
        return ours;
    }
    fs::path m_root;
    std::optional<std::string> m_old;
};

} // namespace

TEST_F(TrashTest, YesShredsEveryItemAndLeavesNoRecordNoLeavesEverything)
{
    fs::create_directories(m_root / "docs/sub");
    std::ofstream(m_root / "docs/sub/a.txt") << "a";
    std::ofstream(m_root / "b.txt") << "b";
    for (const char* name : {"docs", "b.txt"}) {
        if (!trash(m_root / name))
            GTEST_SKIP() << "trash-put (trash-cli) is not installed or does not work here";
    }
    const fs::path home = homeTrashFolder();
    // A name of bytes that are no UTF-8, which trash-put cannot take: put in as a file manager would.
    std::ofstream(home / "files/odd \xff name") << "c";
    // The record names the same file, with the byte 0xFF percent-encoded as %FF in Path.
    std::ofstream(home / "info/odd \xff name.trashinfo") << "[Trash Info]\nPath=/tmp/odd%20%FF%20name\n";
    ASSERT_EQ(home, m_root / "data/Trash");
    const auto folders = userTrashFolders(::getuid(), home, {});
    ASSERT_EQ(folders, std::vector<fs::path>{home});
    // docs counts as one item although it holds a tree, so docs, b.txt and the odd name make
    // three.
    ASSERT_EQ(trashItems(folders).size(), 3u);
    ASSERT_EQ(count(home / "info"), 3u);

    auto engine = makeEngineBackend(marker);
    {
        // The No run comes first because it has to leave all three items for the Yes run below.
        // Each run has its own prompts, so no answer carries over.
        ui::ScriptedPrompts prompts;
        prompts.answer(ui::IDNO);
        EXPECT_EQ(ShredRecycleBin(folders, 4, *engine), RecycleResult::EndedEarly);
        EXPECT_EQ(count(home / "files"), 3u);
        EXPECT_EQ(count(home / "info"), 3u);
    }
    {
        ui::ScriptedPrompts prompts;
        prompts.answer(ui::IDYES);
        EXPECT_EQ(ShredRecycleBin(folders, 4, *engine), RecycleResult::Completed);
        EXPECT_TRUE(prompts.allAnswered());
    }
    EXPECT_EQ(count(home / "files"), 0u);
    EXPECT_EQ(count(home / "info"), 0u);
}

TEST_F(TrashTest, OnlyTrashFoldersOfTheCurrentUserAreTaken)
{
    const fs::path top = m_root / "mnt";
    const std::string uid = std::to_string(::getuid());
    fs::create_directories(top / (".Trash-" + uid) / "files");
    fs::create_directories(top / ".Trash" / uid / "files");
    ::chmod((top / ".Trash").c_str(), 01777);
    EXPECT_EQ(userTrashFolders(::getuid(), {}, {top}),
              (std::vector<fs::path>{top / ".Trash" / uid, top / (".Trash-" + uid)}));
    // A shared .Trash without the sticky bit could be anybody's: not used.
    ::chmod((top / ".Trash").c_str(), 0777);
    EXPECT_EQ(userTrashFolders(::getuid(), {}, {top}), std::vector<fs::path>{top / (".Trash-" + uid)});
    // A trash folder that is a link, or that another account owns, is never entered.
    fs::remove_all(top / (".Trash-" + uid));
    // The link leads to a folder of the user's own, so the owner of the target is not what keeps
    // it out.
    fs::create_directory_symlink(m_root, top / (".Trash-" + uid));
    EXPECT_TRUE(userTrashFolders(::getuid(), {}, {top}).empty());
    // Giving a folder to another account needs root, so other users pass over this part. With uid
    // 0 the names are .Trash-0 and .Trash/0; the latter is still there without the sticky bit
    // above it and stays out as before.
    if (::getuid() == 0) {
        fs::remove(top / ".Trash-0");
        fs::create_directories(top / ".Trash-0/files");
        ASSERT_EQ(::chown((top / ".Trash-0").c_str(), 12345, 12345), 0);
        EXPECT_TRUE(userTrashFolders(0, {}, {top}).empty());
    }
}

TEST_F(TrashTest, TrashOnASecondMountedFileSystemIsShreddedWithTheHomeTrash)
{
    ZXP_REQUIRE(zxp::testing::Capability::PrivateMounts);
    // A mount namespace of this test's own, so that nothing it mounts is seen or left outside.
    ASSERT_EQ(zxp::testing::enterPrivateMountNamespace(), "");
    const fs::path mnt = m_root / "mnt";
    fs::create_directories(mnt);
    ASSERT_EQ(::mount("zxptrash", mnt.c_str(), "tmpfs", 0, "size=8m"), 0)
        << "cannot mount a tmpfs: " << std::strerror(errno);
    // Unmounts on every way out, a skip or a failed assertion included, and so before TearDown
    // deletes the root. MNT_DETACH takes the mount out of the tree even while something still uses
    // it.
    struct Unmount
    {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};

    fs::create_directories(mnt / "folder/inner");
    std::ofstream(mnt / "folder/inner/x.txt") << "x";
    std::ofstream(mnt / "loose.txt") << "loose";
    std::ofstream(m_root / "home.txt") << "home";
    for (const fs::path& p : {mnt / "folder", mnt / "loose.txt"}) {
        if (!trash(p))
            GTEST_SKIP() << "trash-put (trash-cli) is not installed or does not work here";
    }
    // The desktop's own trash call where it works (it refuses file systems it calls internal).
    const std::string gioArgs[] = {"trash", (m_root / "home.txt").string()};
    // gio may be missing or refuse this file system, and trash-put then does the same job; either
    // way home.txt has to land in the home trash.
    if (platform::runSystemTool("gio", gioArgs) != 0) {
        ASSERT_TRUE(trash(m_root / "home.txt"));
    }
    // The fresh tmpfs has no shared .Trash, so the user's own folder at its top is expected, which
    // is .Trash-1000 for uid 1000.
    const fs::path mountTrash = mnt / (".Trash-" + std::to_string(::getuid()));
    ASSERT_TRUE(fs::is_directory(mountTrash / "files"));
    ASSERT_EQ(listed().size(), 3u);

    // The program's own listing finds both; only the test's folders are shredded here.
    std::vector<fs::path> ours;
    for (const fs::path& t : userTrashFolders(::getuid(), homeTrashFolder(), mountedTrashTops())) {
        // rfind with position 0 tests for a prefix. Without this filter the run would also shred
        // what lies in the user's real trash on other mounts.
        if (t.string().rfind(m_root.string(), 0) == 0)
            ours.push_back(t);
    }
    ASSERT_EQ(ours, (std::vector<fs::path>{homeTrashFolder(), mountTrash}));

    auto engine = makeEngineBackend(marker);
    ui::ScriptedPrompts prompts;
    prompts.answer(ui::IDYES);
    EXPECT_EQ(ShredRecycleBin(ours, 4, *engine), RecycleResult::Completed);
    EXPECT_TRUE(prompts.allAnswered());
    // The message is built only when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(listed().empty()) << listed().front();
    for (const fs::path& t : ours) {
        EXPECT_EQ(count(t / "files"), 0u) << t;
        EXPECT_EQ(count(t / "info"), 0u) << t;
    }
}

namespace {

// Shreds by unlinking, refuses the names it is told to, and lets the test act after each file as a
// user would while the window is up.
class ScriptedBackend : public ShredBackend
{
public:
    // File name to the code returned for it; such a file is left on disk.
    std::map<std::string, std::uint32_t> refused;
    std::function<void(int shredded)> afterFile;
    int shredded = 0;
    bool isEncryptedFolder(const fs::path&) override { return false; }
    std::uint32_t shredFile(int, const fs::path& file) override
    {
        std::uint32_t result = 0;
        if (auto r = refused.find(file.filename().string()); r != refused.end())
            result = r->second;
        else
            result = ::unlink(file.c_str()) == 0 ? 0 : 2;
        // Called for refused files too, so the number passed on counts attempts, not files gone.
        if (afterFile)
            afterFile(++shredded);
        return result;
    }
    fs::path randomRename(const fs::path& folder) override { return folder; }
    void resetTimes(int) override {}
};

// Presses Cancel on the trash run's window.
void pressCancel()
{
    // Called from afterFile, so the click lands while ShredRecycleBin is still running. With no
    // visible window nothing is pressed, and the unused answers then fail the test.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<RecycleProgressDialog*>(w); window != nullptr && window->isVisible()) {
            EXPECT_TRUE(ui::testing::clickControl(window, ui::IDCANCEL));
        }
    }
}

QString grindQ(std::uint32_t id)
{
    return ui::qs(grindText(id));
}

} // namespace

TEST_F(TrashTest, CancelAsksAndNotAllShreddedIsSaid)
{
    const fs::path home = homeTrashFolder();
    // Rebuilds the trash for each case, so what one run leaves does not reach the next. The
    // records are written by hand, and no outside tool is needed.
    const auto fill = [&] {
        fs::remove_all(home);
        fs::create_directories(home / "files");
        fs::create_directories(home / "info");
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
            std::ofstream(home / "files" / name) << name;
            std::ofstream(home / "info" / (std::string(name) + ".trashinfo"))
                << "[Trash Info]\nPath=/tmp/" << name << "\nDeletionDate=2026-12-01T10:00:00\n";
        }
    };
    // The items left in files/, each checked to have kept its record, and no record kept without
    // its item.
    const auto left = [&] {
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(home / "files"))
            files.insert(e.path().filename().string());
        std::set<std::string> records;
        // stem drops only the last extension: a.txt.trashinfo becomes a.txt, which matches the
        // name in files/.
        for (const auto& e : fs::directory_iterator(home / "info"))
            records.insert(e.path().stem().string());
        EXPECT_EQ(records, files) << "every item keeps its record and no record outlives its item";
        return files;
    };
    // Five items each time. In the first case c.txt is refused with code 5, four go and one stays.
    // In the second, Cancel after file 1 is answered No and the run goes on; Cancel after file 3
    // is answered Yes and 5 - 3 = 2 stay.
    const struct
    {
        const char* name;
        std::map<std::string, std::uint32_t> refused;
        std::vector<int> cancelAfter; // files shredded when Cancel is pressed
        std::vector<int> answers;     // after the first question's Yes
        RecycleResult result;
        std::vector<std::uint32_t> asked; // the texts of the boxes after the first question
        std::size_t kept;                 // items left in the trash
    } cases[] = {
        {"a refused file", {{"c.txt", 5}}, {}, {ui::IDOK}, RecycleResult::Completed, {grindtxt::TrashLeft}, 1},
        {"Cancel, No, Cancel, Yes",
         {},
         {1, 3},
         {ui::IDNO, ui::IDYES},
         RecycleResult::Cancelled,
         {grindtxt::ConfirmTrashAbort, grindtxt::ConfirmTrashAbort},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill();
        ScriptedBackend backend;
        backend.refused = c.refused;
        backend.afterFile = [&](int n) {
            if (std::find(c.cancelAfter.begin(), c.cancelAfter.end(), n) != c.cancelAfter.end())
                pressCancel();
        };
        ui::ScriptedPrompts prompts;
        prompts.answer(ui::IDYES);
        for (int a : c.answers)
            prompts.answer(a);
        EXPECT_EQ(ShredRecycleBin({home}, 4, backend), c.result);
        EXPECT_TRUE(prompts.allAnswered());
        // An assertion that stops the test, since the lines below index shown() by position.
        ASSERT_EQ(prompts.shown().size(), 1 + c.asked.size());
        // Every box of the run shows the bundle's shredder icon.
        for (const ui::Prompt& box : prompts.shown())
            EXPECT_EQ(box.picture, 197u) << box.text.toStdString();
        EXPECT_EQ(prompts.shown()[0].text, grindQ(grindtxt::ConfirmTrash));
        for (std::size_t i = 0; i < c.asked.size(); ++i) {
            const ui::Prompt& box = prompts.shown()[i + 1];
            const bool stop = c.asked[i] == grindtxt::ConfirmTrashAbort;
            EXPECT_EQ(box.text, grindQ(c.asked[i]));
            EXPECT_EQ(box.caption, grindQ(stop ? grindtxt::ConfirmTrashAbortCaption : grindtxt::TrashLeftCaption));
            EXPECT_EQ(box.style,
                      stop ? ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON1 : ui::MB_OK | ui::MB_ICONWARNING);
        }
        const std::set<std::string> kept = left();
        EXPECT_EQ(kept.size(), c.kept) << "what was not shredded stays in the trash";
        // Only a refusal fixes which item stays. After a cancel the test checks just the number,
        // as the order of shredding is not laid down here.
        if (!c.refused.empty()) {
            EXPECT_EQ(kept, std::set<std::string>{c.refused.begin()->first});
        }
    }
}
