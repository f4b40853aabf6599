// The archive-level operations on real temporary archives: adding files with the smart levels,
// the in-place edits (delete, rename, copy) with every other member's bytes checked, lookups, the
// file lock, the size limit and extraction to memory and streams.
#include "EngineSupport.h"

#include "archive/engine/Wildcard.h"
#include "base/ByteOrder.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <unistd.h>

using namespace zxp::archive;
using namespace zxp::archive::testing;
namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary folder and a cipher that records its calls. A test that wants
// its data checked by unzip sets keyed to false before its first add, because add, contents and
// expectUnzipAccepts all follow that flag.
class Ops : public ::testing::Test
{
protected:
    fs::path path(const std::string& name = "test.zpk") const { return env.root() / name; }
    fs::path source(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        const fs::path p = env.root() / "src" / name;
        fs::create_directories(p.parent_path());
        writeFile(p, bytes);
        return p;
    }
    // Adds `bytes` as `name` through addFile, under the test key unless the fixture is unkeyed (so
    // that unzip can check the data of a patched copy too).
    void add(ArchiveEngine& e, const std::string& name, const std::vector<std::uint8_t>& bytes, int level = -1)
    {
        // The key context is set again before each add, so a test can add to several engines or
        // after a read without tracking which key is in force.
        e.setKeyContext(keyed ? testKey() : ZpkKeyContext{});
        AddFileRequest r;
        // The counter gives each add a new source file. The archive name is passed separately, so
        // it may hold backslashes or accents that never reach the file system.
        r.source = source("f" + std::to_string(counter++), bytes);
        r.nameInArchive = name;
        r.level = level;
        r.smartLevel = 12;
        ASSERT_TRUE(e.addFile(r)) << name;
    }
    // Every member's plain bytes by name, read through a fresh engine.
    std::map<std::string, std::vector<std::uint8_t>> contents(const fs::path& p)
    {
        // A separate cipher keeps these reads out of the fixture's call record, which some checks
        // inspect.
        CountingCipher c;
        ArchiveEngine e(c);
        e.open(p, OpenMode::ReadOnly);
        std::map<std::string, std::vector<std::uint8_t>> out;
        for (std::size_t i = 0; i < e.memberCount(); ++i) {
            e.setKeyContext(keyed ? testKey() : ZpkKeyContext{});
            std::vector<std::uint8_t> data;
            EXPECT_TRUE(e.extractToMemory(i, data)) << e.memberName(i);
            // The map is keyed by name, so two members with the same name would show up as one;
            // tests that care about the number also check memberCount.
            out[e.memberName(i)] = data;
        }
        e.close(CloseMode::Normal);
        return out;
    }
    void expectUnzipAccepts(const fs::path& p)
    {
        // With a key the stored bytes are enciphered and unzip would report bad data, so the check
        // applies only to unkeyed archives.
        if (keyed || !haveProgram("unzip"))
            return;
        auto bytes = readFile(p);
        ASSERT_TRUE(patchSignatures(bytes, true));
        const fs::path copy = env.root() / "copy.zip";
        writeFile(copy, bytes);
        std::string out;
        EXPECT_EQ(run({"unzip", "-tq", copy.string()}, &out), 0) << out;
    }

    zxp::testing::ScopedTestEnvironment env;
    CountingCipher cipher;
    int counter = 0;
    bool keyed = true;
};

// The map hands its entries out in name order, not as listed: a.txt, d.bin, dir\b.bin, dir\c.txt,
// e.txt, f.bin. The indices in the delete cases refer to that order.
std::map<std::string, std::vector<std::uint8_t>> sixMembers()
{
    return {{"a.txt", std::vector<std::uint8_t>(3000, 'a')},
            {"dir\\b.bin", pattern(70000, 2)},
            {"dir\\c.txt", std::vector<std::uint8_t>(10, 'c')},
            {"d.bin", pattern(140000, 4)},
            {"e.txt", {}},
            {"f.bin", pattern(1234, 6)}};
}

} // namespace

TEST_F(Ops, SmartLevelsStoreTinyAndIncompressibleFiles)
{
    ArchiveEngine e(cipher);
    e.open(path(), OpenMode::Create);
    add(e, "tiny", {1, 2, 3, 4});
    EXPECT_EQ(e.member(0).method, 0) << "a file under 5 bytes is stored";

    // Cleared so that the record holds only the calls made for the noise file, from the deflated
    // attempt and the stored one.
    cipher.calls.clear();
    const auto noise = pattern(100000, 9);
    add(e, "noise", noise);
    ASSERT_EQ(e.memberCount(), 2u) << "the deflated attempt leaves no member behind";
    EXPECT_EQ(e.member(1).method, 0);
    EXPECT_EQ(e.member(1).compressedSize, noise.size());
    // The stored copy is enciphered from offset 0 again, as a first-time stored member would be.
    ASSERT_GE(cipher.calls.size(), 2u);
    const auto& last = cipher.calls;
    // The stored pass takes 100000 bytes in two buffers, 65535 and then 34465, so the last two
    // calls must start at 0 and 65535. Offsets running on from the first attempt would make the
    // member unreadable.
    EXPECT_EQ(last[last.size() - 2].offset, 0u);
    EXPECT_EQ(last.back().offset, 65535u);
    e.close(CloseMode::Normal);

    // Two local headers of 30 bytes with names of 4 and 5, data of 4 and 100000, two directory
    // entries of 46 with the names again, and the 22-byte end record: 100196 bytes. Anything left
    // from the deflated attempt would make the file longer.
    const std::uint64_t expected = 2 * 30 + 4 + 5 + 4 + 100000 + 2 * 46 + 4 + 5 + 22;
    EXPECT_EQ(fs::file_size(path()), expected) << "no trace of the first attempt";
    const auto c = contents(path());
    EXPECT_EQ(c.at("noise"), noise);
    EXPECT_EQ(c.at("tiny"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// What a crash at this moment would leave: the members of a copy of the file, or -1 when the copy
// does not open.
int membersOfACopy(const fs::path& archive, const fs::path& copy)
{
    // The copy is needed because the writer still has the archive open, and a second open of the
    // same file is refused while it does.
    fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
    CountingCipher c;
    ArchiveEngine e(c);
    try {
        e.open(copy, OpenMode::ReadOnly);
    } catch (const ZipException&) {
        // Only a damaged layout counts as -1. A file error is a different exception and goes
        // through to the test.
        return -1;
    }
    const int n = static_cast<int>(e.memberCount());
    e.close(CloseMode::Normal);
    return n;
}

TEST_F(Ops, AnAddBatchWritesTheDirectoryOnlyNowAndThenAndAtItsEnd)
{
    ArchiveEngine e(cipher);
    e.open(path(), OpenMode::Create);
    e.setAutoFlush(true);
    add(e, "before", {1, 2, 3});
    EXPECT_EQ(membersOfACopy(path(), path("copy")), 1) << "outside a batch each add leaves a sound archive";

    e.beginAddBatch();
    add(e, "b0", pattern(1000, 0));
    // New member data goes where the old directory was, so until the next directory is written a
    // copy has no end record to open by.
    EXPECT_EQ(membersOfACopy(path(), path("copy")), -1) << "the directory waits: the member overwrote it";
    std::map<std::string, std::vector<std::uint8_t>> expected{{"before", {1, 2, 3}}, {"b0", pattern(1000, 0)}};
    for (int i = 1; i < 20; ++i) {
        add(e, "b" + std::to_string(i), pattern(1000, i));
        expected["b" + std::to_string(i)] = pattern(1000, i);
    }
    e.endAddBatch();
    // One member from before the batch plus b0 to b19 makes 21. The engine is still open here, so
    // it is the end of the batch and not the close that made the file readable.
    EXPECT_EQ(membersOfACopy(path(), path("copy")), 21) << "ending the batch writes the directory";
    EXPECT_EQ(contents(path("copy")), expected);

    // After the batch each add writes the directory again.
    add(e, "after", {4});
    EXPECT_EQ(membersOfACopy(path(), path("copy")), 22);
    e.close(CloseMode::Normal);
}

TEST_F(Ops, DeletingKeepsEveryOtherMemberIntact)
{
    keyed = false;
    // Covers the first member, the last, a scattered set, the whole archive and a list in
    // descending order. Create starts from an empty archive in each round.
    const std::vector<std::vector<std::size_t>> cases = {{0}, {5}, {1, 2, 4}, {0, 1, 2, 3, 4, 5}, {3, 1}};
    for (const auto& gone : cases) {
        ArchiveEngine e(cipher);
        e.open(path(), OpenMode::Create);
        e.setAutoFlush(true);
        const auto members = sixMembers();
        for (const auto& [name, bytes] : members)
            add(e, name, bytes);
        // The names are noted before the delete, because the indices in gone refer to the old
        // order and later members move down.
        std::vector<std::string> names;
        for (std::size_t i = 0; i < e.memberCount(); ++i)
            names.push_back(e.memberName(i));
        const auto before = fs::file_size(path());
        e.deleteMembers(gone);
        e.close(CloseMode::Normal);
        EXPECT_LT(fs::file_size(path()), before);

        auto expected = members;
        for (const std::size_t i : gone)
            expected.erase(names[i]);
        EXPECT_EQ(contents(path()), expected) << gone.size() << " gone, first " << gone[0];
        if (gone.size() == members.size()) {
            EXPECT_EQ(fs::file_size(path()), 22u) << "an empty archive is its end record";
            continue; // unzip calls an empty archive a warning
        }
        expectUnzipAccepts(path());
    }
}

TEST_F(Ops, RenamingMovesLaterMembersByTheDifference)
{
    keyed = false;
    // The old name dir\b.bin has 9 bytes, so the new ones change the length by +1, -4, 0 and +13.
    // That covers moving later data up, moving it down and leaving it in place.
    const struct
    {
        std::string newName;
    } cases[] = {{"dir\\b2.bin"}, {"b.bin"}, {"dir\\x.bin"}, {"very\\much\\longer\\b.bin"}};
    for (const auto& c : cases) {
        ArchiveEngine e(cipher);
        e.open(path(), OpenMode::Create);
        const auto members = sixMembers();
        for (const auto& [name, bytes] : members)
            add(e, name, bytes);
        const auto index = e.findMember("DIR\\B.BIN");
        ASSERT_TRUE(index);
        // f.bin is the last member and lies behind the renamed one, so its local header must move
        // by exactly the change in name length.
        const std::uint64_t lastOffset = e.member(e.memberCount() - 1).localOffset;
        ASSERT_TRUE(e.renameMember(*index, c.newName));
        const std::int64_t delta = static_cast<std::int64_t>(c.newName.size()) - 9;
        EXPECT_EQ(static_cast<std::int64_t>(e.member(e.memberCount() - 1).localOffset),
                  static_cast<std::int64_t>(lastOffset) + delta);
        e.close(CloseMode::Normal);

        auto expected = members;
        // The bytes are copied to the new name before the old entry is erased; the other way
        // round, at() would throw.
        expected[c.newName] = expected.at("dir\\b.bin");
        expected.erase("dir\\b.bin");
        EXPECT_EQ(contents(path()), expected) << c.newName;
        expectUnzipAccepts(path());
    }
}

TEST_F(Ops, CopiedMembersKeepTheirCiphertextAndReadUnderTheirKey)
{
    ArchiveEngine from(cipher), to(cipher);
    from.open(path("from.zpk"), OpenMode::Create);
    const auto members = sixMembers();
    for (const auto& [name, bytes] : members)
        add(from, name, bytes);
    to.open(path("to.zpk"), OpenMode::Create);
    // A member of its own comes first in the target, so the copied ones land at other offsets than
    // in the source and their directory entries must be adjusted.
    add(to, "own", pattern(5000, 7));
    for (std::size_t i = 0; i < from.memberCount(); ++i)
        ASSERT_TRUE(to.copyMemberFrom(from, i));
    from.close(CloseMode::Normal);
    to.close(CloseMode::Normal);
    auto expected = members;
    expected["own"] = pattern(5000, 7);
    EXPECT_EQ(contents(path("to.zpk")), expected);
    expectUnzipAccepts(path("to.zpk"));
}

TEST_F(Ops, LookupsIgnoreCaseInEveryScriptAndHonourEscapes)
{
    ArchiveEngine e(cipher);
    e.open(path(), OpenMode::Create);
    for (const char* name : {"\xC3\x89t\xC3\xA9\\r\xC3\xA9sum\xC3\xA9.txt", "[ab]\\x.txt", "a\\y.txt", "b\\z.txt"})
        add(e, name, {1, 2, 3, 4, 5, 6});
    // The same questions are asked with the fast lookup off and on, since both must give the same
    // index. The last one leaves off the final letter to show that a mere prefix does not match.
    for (const bool fast : {false, true}) {
        e.enableFastFind(fast);
        EXPECT_EQ(e.findMember("\xC3\xA9T\xC3\x89\\R\xC3\x89SUM\xC3\x89.TXT"), std::optional<std::size_t>(0));
        EXPECT_EQ(e.findMember("a/Y.txt"), std::optional<std::size_t>(2)) << "either separator";
        EXPECT_FALSE(e.findMember("a\\y.tx"));
    }
    EXPECT_FALSE(e.findMember("A\\Y.TXT", NameCase::Sensitive));
    // With the last argument set the folder is ignored, so Z.TXT finds b\z.txt, the fourth member.
    EXPECT_EQ(e.findMember("Z.TXT", NameCase::Engine, true), std::optional<std::size_t>(3));

    std::vector<std::size_t> found;
    // Unescaped, [ab] would be a set and the pattern would find a\y.txt and b\z.txt in place of
    // the folder's own file.
    e.findMatchingMembers(escapePattern("[ab]\\") + "*", found, true);
    EXPECT_EQ(found, std::vector<std::size_t>{1});
    found.clear();
    e.findMatchingMembers("*.TXT", found, false);
    EXPECT_EQ(found.size(), 4u);

    e.setRootPath(fs::path("/home/user/docs/"));
    // Below the root the rest of the path becomes the name. docsX only shares its first letters
    // with the root, so it counts as outside and just f.txt remains.
    EXPECT_EQ(e.predictMemberName("/home/user/docs/sub/f.txt", false, NameKind::File, false), "sub\\f.txt");
    EXPECT_EQ(e.predictMemberName("/home/user/docsX/f.txt", false, NameKind::File, false), "f.txt");
    EXPECT_EQ(e.predictMemberName("/home/user/docs/sub/", false, NameKind::BySeparator, true), "sub/");
    // With the second argument set, a path outside the root keeps its folders but loses its
    // leading slash, and a folder gets a trailing separator.
    EXPECT_EQ(e.predictMemberName("/srv/a/b", true, NameKind::Folder, false), "srv\\a\\b\\");
    EXPECT_EQ(e.predictExtractedName("x\\y\\z.txt", false), "z.txt");
    EXPECT_EQ(e.predictExtractedName("x\\y\\z.txt", true), "x\\y\\z.txt");
    e.close(CloseMode::Normal);
}

TEST_F(Ops, AnArchiveHasOneWriterAtATime)
{
    {
        ArchiveEngine e(cipher);
        e.open(path(), OpenMode::Create);
        add(e, "kept", pattern(100, 1));
        e.close(CloseMode::Normal);
    }
    ArchiveEngine writer(cipher), other(cipher), reader1(cipher), reader2(cipher);
    writer.open(path(), OpenMode::ReadWrite);
    // Create is in the list because it would empty the file: the lock has to be taken before
    // anything is cut off, as the count after the loop confirms.
    for (const OpenMode mode : {OpenMode::ReadWrite, OpenMode::ReadOnly, OpenMode::Create}) {
        try {
            other.open(path(), mode);
            ADD_FAILURE() << "opened beside a writer in mode " << static_cast<int>(mode);
            other.close(CloseMode::AfterException);
        } catch (const FileException& f) {
            EXPECT_EQ(f.error(), EBUSY);
        }
    }
    writer.close(CloseMode::Normal);
    EXPECT_EQ(contents(path()).size(), 1u) << "a refused create destroys nothing";
    reader1.open(path(), OpenMode::ReadOnly);
    // Readers do not shut each other out; only a writer needs the archive to itself.
    EXPECT_NO_THROW(reader2.open(path(), OpenMode::ReadOnly));
    reader1.close(CloseMode::Normal);
    reader2.close(CloseMode::Normal);
}

TEST_F(Ops, AnAddThatWouldReachTheSizeLimitLeavesTheArchiveAsBefore)
{
    // An archive whose only member sits just below the limit, behind a hole: made from a small
    // archive by moving its records up and fixing the two offsets.
    {
        ArchiveEngine e(cipher);
        e.open(path("small.zpk"), OpenMode::Create);
        add(e, "first", pattern(10, 1));
        e.close(CloseMode::Normal);
    }
    auto small = readFile(path("small.zpk"));
    // The size limit must lie above this offset plus the small archive, but less than 200000 bytes
    // further on. If the limit is changed, this value has to move with it.
    const std::uint32_t shift = 0x7DFF0000;
    // The end record is the last 22 bytes when there is no comment, and the directory offset sits
    // at byte 16 in it. Byte 42 of a directory entry holds the offset of the local header; both
    // must grow by shift.
    const std::size_t cd = zxp::loadLe32(small.data() + small.size() - 22 + 16);
    zxp::storeLe32(small.data() + cd + 42, shift);
    zxp::storeLe32(small.data() + small.size() - 22 + 16, static_cast<std::uint32_t>(cd + shift));
    {
        const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Writing at shift into an empty file leaves a hole before the data, which takes no disk
        // space on file systems with sparse files.
        ASSERT_EQ(::pwrite(fd, small.data(), small.size(), shift), static_cast<ssize_t>(small.size()));
        ::close(fd);
    }
    // Reads only what lies behind the hole, so the comparison does not load about 2 GB of zeros.
    const auto tail = [&] {
        std::vector<std::uint8_t> bytes(fs::file_size(path()) - shift);
        const int fd = ::open(path().c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), shift), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        return bytes;
    };
    const auto before = tail();
    ArchiveEngine e(cipher);
    e.open(path(), OpenMode::ReadWrite);
    e.setKeyContext(testKey());
    AddFileRequest r;
    r.source = source("big", pattern(200000, 3));
    // Level 0 stores the data unshrunk, so the add is certain to need the full 200000 bytes.
    r.level = 0;
    try {
        e.addFile(r);
        ADD_FAILURE() << "the add went through";
    } catch (const ZipException& z) {
        EXPECT_EQ(z.cause(), cause::TooBig);
    }
    EXPECT_EQ(e.memberCount(), 1u);
    e.close(CloseMode::Normal);
    // Compared after close, so a directory written again on closing must also come out byte for
    // byte the same.
    EXPECT_EQ(tail(), before);
}

TEST_F(Ops, AFailingStreamEndsTheExtraction)
{
    struct Stream : OutputStream
    {
        std::size_t accepted = 0, limit = 0;
        bool write(const void*, std::uint32_t length) override
        {
            // A piece that would pass the limit is refused whole, so accepted never exceeds limit.
            if (accepted + length > limit)
                return false;
            accepted += length;
            return true;
        }
    };
    ArchiveEngine e(cipher);
    e.open(path(), OpenMode::Create);
    add(e, "f", pattern(200000, 5));
    e.setKeyContext(testKey());
    Stream full;
    full.limit = 1 << 20;
    EXPECT_TRUE(e.extractToStream(0, full));
    EXPECT_EQ(full.accepted, 200000u);
    Stream shortStream;
    // 70000 lies inside the 200000 bytes, so whatever the size of the pieces, one of them is
    // refused and the extraction must report failure.
    shortStream.limit = 70000;
    e.setKeyContext(testKey());
    EXPECT_FALSE(e.extractToStream(0, shortStream));
    std::vector<std::uint8_t> memory;
    // The archive has only member 0, so an index past the end must give false and not an
    // exception.
    EXPECT_FALSE(e.extractToMemory(7, memory));
    e.close(CloseMode::Normal);
}
