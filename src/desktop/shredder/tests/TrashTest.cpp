#include "desktop/shredder/Trash.h"
#include "desktop/shredder/grind/RecycleRun.h"

#include "platform/process/Process.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "ui/PromptScript.h"
#include "ui/UiConstants.h"

#include <gtest/gtest.h>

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

std::size_t count(const fs::path& folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

bool marker(const fs::path& folder)
{
    return fs::exists(folder / "zxkpdir.info");
}

// A home trash filled by trash-put, as the desktop's file managers fill it.
class TrashTest : public ::testing::Test
{
protected:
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
    std::ofstream(home / "info/odd \xff name.trashinfo") << "[Trash Info]\nPath=/tmp/odd%20%FF%20name\n";
    ASSERT_EQ(home, m_root / "data/Trash");
    const auto folders = userTrashFolders(::getuid(), home, {});
    ASSERT_EQ(folders, std::vector<fs::path>{home});
    ASSERT_EQ(trashItems(folders).size(), 3u);
    ASSERT_EQ(count(home / "info"), 3u);

    auto engine = makeEngineBackend(marker);
    {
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
    fs::create_directory_symlink(m_root, top / (".Trash-" + uid));
    EXPECT_TRUE(userTrashFolders(::getuid(), {}, {top}).empty());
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
    if (platform::runSystemTool("gio", gioArgs) != 0) {
        ASSERT_TRUE(trash(m_root / "home.txt"));
    }
    const fs::path mountTrash = mnt / (".Trash-" + std::to_string(::getuid()));
    ASSERT_TRUE(fs::is_directory(mountTrash / "files"));
    ASSERT_EQ(listed().size(), 3u);

    // The program's own listing finds both; only the test's folders are shredded here.
    std::vector<fs::path> ours;
    for (const fs::path& t : userTrashFolders(::getuid(), homeTrashFolder(), mountedTrashTops())) {
        if (t.string().rfind(m_root.string(), 0) == 0)
            ours.push_back(t);
    }
    ASSERT_EQ(ours, (std::vector<fs::path>{homeTrashFolder(), mountTrash}));

    auto engine = makeEngineBackend(marker);
    ui::ScriptedPrompts prompts;
    prompts.answer(ui::IDYES);
    EXPECT_EQ(ShredRecycleBin(ours, 4, *engine), RecycleResult::Completed);
    EXPECT_TRUE(prompts.allAnswered());
    EXPECT_TRUE(listed().empty()) << listed().front();
    for (const fs::path& t : ours) {
        EXPECT_EQ(count(t / "files"), 0u) << t;
        EXPECT_EQ(count(t / "info"), 0u) << t;
    }
}
