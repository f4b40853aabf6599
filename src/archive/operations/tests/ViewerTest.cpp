// The viewer copies: read-only, replaced when a member is opened again, never outside the private
// folder whatever the member's name, and gone at close, with the folders of ended processes going
// at the next start.
#include "archive/operations/ViewerCopies.h"

#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zxp::archive;
using namespace zxp::archive::ops;
namespace fs = std::filesystem;

namespace {

// transform leaves the buffer as it is and returns 0, so member text passes through unchanged and
// the tests need no real key.
class PlainCipher : public BufferCipher
{
public:
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override { return 0; }
};

// Returns void because the ASSERT macros need it; a failed assertion ends this helper, not the
// test that called it. Members are numbered from 0 in the order they are added.
void add(ArchiveEngine& e, const std::string& storedName, const std::string& text)
{
    MemberHeader h;
    h.name = storedName;
    // The high 16 bits carry a Unix mode, here a regular file with 0644, giving 0x81A40020 in all.
    // The test later expects 0400 on the copy, so the copy's permissions must not come from the
    // member.
    h.externalAttributes = 0x20 | (0100644u << 16);
    ASSERT_TRUE(e.beginMember(h, 6));
    ASSERT_TRUE(e.writeMember(text.data(), static_cast<std::uint32_t>(text.size())));
    ASSERT_TRUE(e.endMember(false));
}

std::string textOf(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

} // namespace

TEST(ArchiveViewerCopies, ReadOnlyReplacedContainedAndGoneAtClose)
{
    zxp::testing::ScopedTestEnvironment env;
    PlainCipher cipher;
    ArchiveEngine e(cipher);
    e.open(env.root() / "v.zpk", OpenMode::Create);
    add(e, "docs/note.txt", "first");
    add(e, "../escape.txt", "hostile");
    add(e, "docs/note.txt", "second"); // the same name again, as a replaced member leaves it

    ViewerCopies copies;
    const auto first = copies.place(e, 0);
    ASSERT_TRUE(first);
    const fs::path folder = ViewerCopies::folderOf(::getpid());
    // Exactly one directory level lies between the process folder and the copy.
    EXPECT_EQ(first->parent_path().parent_path(), folder);
    EXPECT_EQ(textOf(*first), "first");
    struct stat st
    {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Index 2 carries the same stored name as index 0, so it must land on the same path although
    // the file already there is mode 0400.
    const auto again = copies.place(e, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(textOf(*again), "second") << "the read-only copy is replaced";

    EXPECT_FALSE(copies.place(e, 1)) << "a name that climbs out is refused";
    // These are the places "../escape.txt" could reach: beside the process folder, or beside the
    // archive.
    EXPECT_FALSE(fs::exists(folder.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(env.root() / "escape.txt"));

    // Called while the archive is still open, so the folder's removal does not depend on close.
    copies.removeAll();
    EXPECT_FALSE(fs::exists(folder));
    e.close(CloseMode::Normal);
}

TEST(ArchiveViewerCopies, FoldersOfEndedProcessesGoAtStart)
{
    zxp::testing::ScopedTestEnvironment env;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream flushing the child inherited from the test runner.
    if (child == 0)
        _exit(0);
    // Until it is waited for, an ended child still holds its pid as a zombie; reaping it makes the
    // pid that of a process truly gone.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const fs::path ended = ViewerCopies::folderOf(child);
    // Process 1 exists as long as the system runs and is not this test, so its folder stands for
    // another live process.
    const fs::path running = ViewerCopies::folderOf(1);
    const fs::path mine = ViewerCopies::folderOf(::getpid());
    // A sibling whose name ends in no number must be left alone.
    const fs::path other = ended.parent_path() / "zxpack-view-notapid";
    for (const fs::path& p : {ended, running, mine, other}) {
        fs::create_directories(p);
        // A file in each folder means removal has to cope with folders that are not empty.
        std::ofstream(p / "plain.txt") << "plaintext";
    }
    ViewerCopies::removeStale();
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(other));
}
