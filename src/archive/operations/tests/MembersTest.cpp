// Deleting members to dead names, deleting folders by literal name, and compaction: what it
// removes, what it keeps byte for byte, and that a compaction stopped or killed at any point leaves
// an archive that opens with every live member.
#include "archive/operations/Members.h"
#include "archive/operations/DeadNames.h"

#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace zxp::archive;
using namespace zxp::archive::ops;
namespace fs = std::filesystem;

namespace {

// Its own inverse, keyed by offset, as the real cipher is.
class XorCipher : public BufferCipher
{
public:
    // The mask depends only on the absolute offset and not on the key context: offset 0 gives 7,
    // offset 1 gives 158, offset 2 gives 309 mod 256 = 53. Data may therefore be processed in
    // pieces of other lengths than it was written in, as long as the offsets are right. A wrong
    // offset after compaction shows up as wrong plain bytes.
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t* data, std::uint32_t length,
                            std::uint64_t offset) override
    {
        for (std::uint32_t i = 0; i < length; ++i)
            data[i] ^= static_cast<std::uint8_t>((offset + i) * 151 + 7);
        // Zero reports success to the engine.
        return 0;
    }
};

// The context for file members. It differs from the default context that add and live set for
// folders; XorCipher ignores its values.
ZpkKeyContext key()
{
    ZpkKeyContext k;
    k.tokenContext[0] = 1;
    k.keyContext[0] = 2;
    return k;
}

// The same seed gives the same bytes in each run, so expected contents can be rebuilt at will.
// Bits 16 to 23 are taken because the lowest bits of such a generator repeat after a few steps.
// Seed 1 becomes 1103527590, which shifted by 16 is 16838, so the first byte is 198.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return v;
}

// Takes the stored form of a name, with '/', while live reports names with '\'. The ASSERT macros
// need a void function and leave only this helper on failure; the calling test runs on.
void add(ArchiveEngine& e, const std::string& storedName, const std::vector<std::uint8_t>& data)
{
    MemberHeader h;
    h.name = storedName;
    // The name has to be set before this line, because isFolder has nothing else in the header to
    // go by. The key context must be set before beginMember.
    e.setKeyContext(h.isFolder() ? ZpkKeyContext{} : key());
    e.resetBufferIndex();
    ASSERT_TRUE(e.beginMember(h, 0));
    // Folders pass no data, so the write is skipped for them.
    ASSERT_TRUE(data.empty() || e.writeMember(data.data(), static_cast<std::uint32_t>(data.size())));
    ASSERT_TRUE(e.endMember(false));
}

using Contents = std::map<std::string, std::vector<std::uint8_t>>;

// Live members by archive name with their plain bytes, and how many dead ones there are.
Contents live(ArchiveEngine& e, std::size_t* deadCount = nullptr)
{
    Contents out;
    std::size_t dead = 0;
    for (std::size_t i = 0; i < e.memberCount(); ++i) {
        // Dead members are only counted. They are left out before any key is set or byte read, so
        // their content plays no part in a comparison.
        if (isDeadName(e.member(i).name)) {
            ++dead;
            continue;
        }
        // The engine holds one key context at a time, so it is set again for each member before
        // extraction.
        e.setKeyContext(e.member(i).isFolder() ? ZpkKeyContext{} : key());
        std::vector<std::uint8_t> data;
        if (!e.member(i).isFolder()) {
            EXPECT_TRUE(e.extractToMemory(i, data)) << e.memberName(i);
        }
        // A folder is kept with empty bytes, so a lost folder member also makes two maps differ.
        out[e.memberName(i)] = data;
    }
    if (deadCount != nullptr)
        *deadCount = dead;
    return out;
}

// Reads through an engine and cipher of its own, so the result shows what is in the file and not
// what another engine still holds in memory.
Contents liveOf(const fs::path& archive, std::size_t* deadCount = nullptr)
{
    XorCipher c;
    ArchiveEngine e(c);
    e.open(archive, OpenMode::ReadOnly);
    Contents out = live(e, deadCount);
    e.close(CloseMode::Normal);
    return out;
}

std::vector<std::uint8_t> fileBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// Counts every entry of the folder. The tests expect 1, the archive itself, so a forgotten
// temporary copy is noticed.
std::size_t filesIn(const fs::path& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class ArchiveMembers : public ::testing::Test
{
protected:
    // Ten members, four of them dead, and a folder "[ab]" beside a folder "a".
    void build(std::size_t memberBytes = 3000)
    {
        // An existing folder is accepted here, which matters because one test calls build again
        // and again; opening with Create then starts the archive afresh.
        fs::create_directories(path.parent_path());
        ArchiveEngine e(cipher);
        e.open(path, OpenMode::Create);
        e.setComment("KEYREF");
        add(e, "a/", {});
        add(e, "a/one.txt", bytes(memberBytes, 1));
        add(e, "[ab]/", {});
        add(e, "[ab]/two.bin", bytes(memberBytes, 2));
        // These get the indexes 4 to 9, after the four members above. Lengths and seeds differ, so
        // bytes taken from a neighbour would not pass. Marking 4, 6, 7 and 9 kills f0, f2, f3 and
        // f5 and leaves six live: both folders with their files, f1 and f4.
        for (int i = 0; i < 6; ++i)
            add(e, "f" + std::to_string(i) + ".dat", bytes(memberBytes + i, 10 + i));
        ASSERT_TRUE(markDead(e, {4, 6, 7, 9}));
        e.close(CloseMode::Normal);
    }

    // Must stay before path, whose initialiser calls env.root(); members are initialised in the
    // order they are declared.
    zxp::testing::ScopedTestEnvironment env;
    fs::path path = env.root() / "archives" / "members.zpk";
    XorCipher cipher;
};

} // namespace

TEST_F(ArchiveMembers, DeletingAFolderTakesOnlyThatFolderEvenWithPatternCharacters)
{
    build();
    ArchiveEngine e(cipher);
    e.open(path, OpenMode::ReadWrite);
    const std::size_t before = e.memberCount();
    ASSERT_TRUE(deleteFolder(e, "[ab]\\"));
    EXPECT_EQ(e.memberCount(), before) << "a delete renames; nothing leaves the file";
    std::size_t dead = 0;
    const Contents after = live(e, &dead);
    // The 4 dead from build, plus the folder member "[ab]\" and two.bin.
    EXPECT_EQ(dead, 6u);
    EXPECT_EQ(after.count("a\\"), 1u);
    EXPECT_EQ(after.count("a\\one.txt"), 1u) << "\"[ab]\" is no set that takes \"a\"";
    EXPECT_EQ(after.count("[ab]\\two.bin"), 0u);
    EXPECT_FALSE(deleteFolder(e, "missing"));
    e.close(CloseMode::Normal);
}

TEST_F(ArchiveMembers, CompactionRemovesTheDeadAndKeepsEveryLiveMember)
{
    build();
    const Contents expected = liveOf(path);
    ASSERT_EQ(expected.size(), 6u);
    const auto sizeBefore = fs::file_size(path);
    ArchiveEngine e(cipher);
    e.open(path, OpenMode::ReadWrite);
    ASSERT_EQ(compactArchive(e), CompactResult::Done);
    EXPECT_EQ(e.memberCount(), 6u) << "the engine holds the compacted archive";
    EXPECT_EQ(e.comment(), "KEYREF");
    // The second call finds no dead member in the same engine, so it returns without work.
    EXPECT_EQ(compactArchive(e), CompactResult::NothingToDo);
    e.close(CloseMode::Normal);

    // Starts at 1 so that the 0 checked below must have been written by liveOf.
    std::size_t dead = 1;
    EXPECT_EQ(liveOf(path, &dead), expected);
    EXPECT_EQ(dead, 0u);
    EXPECT_LT(fs::file_size(path), sizeBefore);
    EXPECT_EQ(filesIn(path.parent_path()), 1u) << "no temporary file is left beside it";
}

TEST_F(ArchiveMembers, AStoppedCompactionLeavesTheArchiveAsItWas)
{
    build();
    const auto before = fileBytes(path);
    ArchiveEngine e(cipher);
    e.open(path, OpenMode::ReadWrite);
    // Already set when compaction starts, so the outcome doesn't depend on timing.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(compactArchive(e, &stop), CompactResult::Stopped);
    EXPECT_EQ(e.memberCount(), 10u);
    e.close(CloseMode::Normal);
    // The comparison covers the whole file, dead members included, which also means that opening
    // for writing and closing must not alter it.
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(filesIn(path.parent_path()), 1u);
}

TEST_F(ArchiveMembers, ACompactionKilledAnywhereLeavesAnArchiveWithEveryLiveMember)
{
    build(400000); // long enough to be killed in the middle
    const Contents expected = liveOf(path);
    // The delays spread the kill over the run, but where it hits depends on the machine. The
    // checks therefore accept each outcome that is allowed and don't expect a certain one.
    for (const int delayMs : {0, 2, 5, 10, 20, 40, 80}) {
        build(400000);
        // A separate process is needed because SIGKILL can't be caught: no destructor or cleanup
        // code gets to run, as in a real crash.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            XorCipher c;
            ArchiveEngine e(c);
            try {
                e.open(path, OpenMode::ReadWrite);
                compactArchive(e);
                e.close(CloseMode::Normal);
            } catch (...) {
                // _exit skips exit handlers and the flushing of output buffers copied from the
                // parent, and keeps the child from returning into the test framework.
                _exit(3);
            }
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(child, SIGKILL);
        int status = 0;
        // A child that finished before the kill stays a zombie until this wait, so its process id
        // can't have passed to another process. Its status isn't checked, since both being killed
        // and having finished are fine.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::size_t dead = 0;
        EXPECT_EQ(liveOf(path, &dead), expected) << "killed after " << delayMs << " ms";
        // Four dead means that the old archive is still in place, none that the compacted one has
        // replaced it. Any other number would be a mixture.
        EXPECT_TRUE(dead == 0 || dead == 4) << dead;
    }
    // Rebuilding replaces only the archive itself, so copies from killed runs are still beside it.
    // The compaction that now runs to its end has to clear them too.
    build(400000);
    ArchiveEngine e(cipher);
    e.open(path, OpenMode::ReadWrite);
    EXPECT_EQ(compactArchive(e), CompactResult::Done);
    e.close(CloseMode::Normal);
    EXPECT_EQ(filesIn(path.parent_path()), 1u) << "the copies killed compactions left are gone";
}
