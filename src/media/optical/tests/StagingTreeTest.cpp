// Staging trees on temporary folders: the name check, the size, the encrypted mirror and its
// failures, and the removal that never follows a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "media/optical/StagingTree.h"
#include "media/optical/tests/OpticalFixture.h"

namespace zxp::optical {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::hex;

class Staging : public testing::OpticalFixture
{
protected:
    void SetUp() override
    {
        OpticalFixture::SetUp();
        root = agent.env().root() / "staging-test";
        source = root / "source";
        fs::create_directories(source);
        // The key bytes run from 0xA0 to 0xBF. The IV has the shape of a real file IV, 20 bytes
        // and then the first 12 again: iv[19] is 95, iv[20] is 0 and iv[31] is 55.
        for (int i = 0; i < 32; ++i) {
            key[i] = static_cast<std::uint8_t>(0xA0 + i);
            iv[i] = static_cast<std::uint8_t>(i < 20 ? i * 5 : (i - 20) * 5);
        }
    }
    void file(const fs::path& relative, const Bytes& content)
    {
        fs::create_directories((source / relative).parent_path());
        testing::writeAll(source / relative, content);
    }
    // What openssl makes of content under the test's key and IV: the disc's cipher, independently.
    Bytes opensslCtr(const Bytes& content)
    {
        // The work files lie beside the source folder, not in it, so they never become part of the
        // tree under test.
        testing::writeAll(root / "ctr-in", content);
        int status = -1;
        testing::shell("openssl enc -aes-256-ctr -nosalt -K " + hex(key, 32) + " -iv " + hex(iv, 16) + " -in " +
                           (root / "ctr-in").string() + " -out " + (root / "ctr-out").string(),
                       &status);
        EXPECT_EQ(status, 0);
        return testing::readAll(root / "ctr-out");
    }

    fs::path root, source;
    std::uint8_t key[32]{}, iv[32]{};
};

bool has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(Staging, NameAndPathLimitsAreMeasuredOnTheDiscPath)
{
    // "X:\zxpenc\" is 10 units; d1 and d2 (90 + ".zxpext" + "\" each) make 206.
    const std::string d1(90, 'a'), d2(90, 'b');
    // In the source this prefix is only 182 characters long. The disc path is longer by the drive
    // prefix and the two suffixes, so checking source lengths would let paths through that do not
    // fit.
    const std::string deep = d1 + "/" + d2 + "/";
    struct Case
    {
        std::string path;
        bool folder;
        // For a folder that is too long, the reported path is its parent with the closing slash,
        // not the folder itself.
        std::string reported; // empty: passes
    } cases[] = {
        {std::string(96, 'n'), false, ""},                                 // 103-unit Joliet name
        {std::string(97, 'm'), false, std::string(97, 'm')},               // 104: Joliet would cut it
        {deep + std::string(47, 'f'), false, ""},                          // disc path 260
        {deep + std::string(48, 'g'), false, deep + std::string(48, 'g')}, // 261
        {deep + std::string(48, 'h') + "/x", true, deep},                  // a folder too long: its parent
    };
    for (const Case& c : cases) {
        if (c.folder) {
            // The path names a file inside the folder, and file() creates the missing parents, so
            // the long folder comes into being on the way.
            file(c.path, {1});
        } else {
            file(c.path, {});
        }
    }
    std::vector<std::string> seen;
    const SourceCheck check = CheckSourceTree(source.string(), [&](const std::string& p) { seen.push_back(p); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.reported.empty())
            EXPECT_FALSE(has(check.tooLong, c.path));
        else
            EXPECT_TRUE(has(check.tooLong, c.reported));
    }
    // The walk went on into the folder that was too long.
    EXPECT_TRUE(has(check.tooLong, deep + std::string(48, 'h') + "/x"));
    EXPECT_TRUE(has(seen, deep + std::string(48, 'h') + "/x"));
    // The four are the 97-character name, the 261-unit file, the parent of the long folder and the
    // file x inside it. An exact count also catches a path reported twice.
    EXPECT_EQ(check.tooLong.size(), 4u);
}

TEST_F(Staging, LinksBigFilesAndSpecialFilesAreCaughtBeforeEncryption)
{
    file("plain.txt", {1, 2, 3});
    fs::create_directories(root / "outside");
    // A linked folder is reported and not entered, while a link to a file is treated as a file and
    // appears in none of the lists.
    fs::create_directory_symlink(root / "outside", source / "folder-link");
    fs::create_symlink(source / "plain.txt", source / "file-link");
    // Opening a pipe that has no writer would block, so it has to be recognised by its type.
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    {
        const int fd = ::open((source / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The limit lies between these two files: 4294967296 bytes is too big and 4294967295 still
        // passes, the largest size a 32-bit field can hold. Being sparse, they take up next to no
        // disk space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(4ull << 30)), 0); // sparse
        ::close(fd);
        file("almost", {});
        ASSERT_EQ(::truncate((source / "almost").c_str(), static_cast<off_t>((4ull << 30) - 1)), 0);
    }
    const SourceCheck check = CheckSourceTree(source.string());
    EXPECT_EQ(check.tooBig, std::vector<std::string>{"huge"});
    EXPECT_EQ(check.linkedFolders, std::vector<std::string>{"folder-link"});
    EXPECT_EQ(check.unreadable, std::vector<std::string>{"pipe"});
    EXPECT_TRUE(check.tooLong.empty());
    EXPECT_FALSE(check.ok());
    // A link to a file counts with its target.
    EXPECT_EQ(GetTreeSize(source.string()), 3u + 3u + (4ull << 30) + (4ull << 30) - 1);
}

TEST_F(Staging, MirrorEncryptsEveryFileFromPositionZeroUnderSuffixedNames)
{
    // The content spans many read buffers, and its period of 251 does not line up with
    // power-of-two buffer sizes. A stream restarted or a chunk repeated at a buffer edge would
    // differ from what openssl makes.
    Bytes big(600000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i % 251);
    file("docs/big.bin", big);
    file("docs/copy.bin", Bytes(big.begin(), big.begin() + 1000));
    // A name that already ends in the suffix gets it once more, so that taking one suffix off
    // always gives back the source name.
    file("twice.zxpext", {9, 9});
    file("empty", {});
    fs::create_directories(source / "empty-folder");
    fs::create_symlink(source / "twice.zxpext", source / "linked");
    // A link to nothing must fail alone, and the files around it must still be encrypted.
    fs::create_symlink(root / "nowhere", source / "dangling");

    std::uint64_t reported = 0;
    const MirrorResult r = MirrorTree(source.string(), (root / "enc").string(), key, iv,
                                      {{}, [&](std::uint64_t size) { reported += size; }});
    EXPECT_TRUE(r.foldersMade);
    EXPECT_EQ(r.failedFiles, std::vector<std::string>{"dangling"});
    // The sizes reported during the mirror must add up to the size measured beforehand, or a
    // progress display would not end at its total. Here the readable files come to 601004 bytes,
    // the link to the two-byte file included.
    EXPECT_EQ(reported, GetTreeSize(source.string()));

    const fs::path enc = root / "enc";
    const Bytes stored = testing::readAll(enc / "docs.zxpext" / "big.bin.zxpext");
    EXPECT_EQ(stored, opensslCtr(big));
    // Each file's stream starts at 0: equal leading content gives equal leading bytes.
    EXPECT_EQ(testing::readAll(enc / "docs.zxpext" / "copy.bin.zxpext"), Bytes(stored.begin(), stored.begin() + 1000));
    // The link is stored as a regular encrypted copy of its target under the link's own name.
    EXPECT_EQ(testing::readAll(enc / "twice.zxpext.zxpext"), opensslCtr({9, 9}));
    EXPECT_EQ(testing::readAll(enc / "linked.zxpext"), opensslCtr({9, 9}));
    EXPECT_TRUE(fs::is_regular_file(enc / "empty.zxpext"));
    EXPECT_EQ(fs::file_size(enc / "empty.zxpext"), 0u);
    EXPECT_TRUE(fs::is_directory(enc / "empty-folder.zxpext"));
    EXPECT_FALSE(fs::exists(enc / "dangling.zxpext"));
}

TEST_F(Staging, AFileThatEndsEarlyFailsInsteadOfLooping)
{
    // Files in /sys report a size (4096) their reads never reach.
    const char* candidates[] = {"/sys/kernel/profiling", "/sys/kernel/uevent_seqnum", "/sys/power/state"};
    const char* chosen = nullptr;
    // Which of these files exist depends on the kernel, so each is tested for being a regular file
    // that claims 4096 bytes; the last match is used.
    for (const char* c : candidates)
        if (struct stat st{}; ::stat(c, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4096)
            chosen = c;
    if (chosen == nullptr)
        GTEST_SKIP() << "no /sys file whose size exceeds its content";
    const fs::path p(chosen);
    const int src = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    fs::create_directories(root / "out");
    const int dst = ::open((root / "out").c_str(), O_RDONLY | O_DIRECTORY);
    // The read reaches the end of the file while the reported size still promises more. The call
    // has to give up and return false, and the partly written output must be gone afterwards.
    EXPECT_FALSE(EncryptFileTo(src, p.filename().c_str(), false, dst, "x.zxpext", key, iv));
    EXPECT_FALSE(fs::exists(root / "out" / "x.zxpext"));
    ::close(src);
    ::close(dst);
}

TEST_F(Staging, StagingIsPrivateAndItsRemovalLeavesLinkedFoldersAlone)
{
    const auto staging = CreateStagingFolder();
    ASSERT_TRUE(staging);
    struct stat st
    {};
    ASSERT_EQ(::lstat(staging->c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits as well, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The first folder still exists when the second is made, so the two names must differ.
    const auto other = CreateStagingFolder();
    ASSERT_TRUE(other);
    EXPECT_NE(*staging, *other);

    fs::create_directories(root / "keep");
    testing::writeAll(root / "keep" / "precious", {1});
    fs::create_directories(fs::path(*staging) / "zxpenc" / "sub");
    // The file is made read-only below, which must not stop its removal: deleting needs write
    // permission on the folder, not on the file.
    testing::writeAll(fs::path(*staging) / "zxpenc" / "sub" / "f", {2});
    ::chmod((fs::path(*staging) / "zxpenc" / "sub" / "f").c_str(), 0400);
    // The link points out of the staging tree. Removal has to delete the link itself; going
    // through it would destroy the file in keep.
    fs::create_directory_symlink(root / "keep", fs::path(*staging) / "zxpenc" / "link");
    EXPECT_EQ(DeleteTree(*staging), 0);
    EXPECT_FALSE(fs::exists(*staging));
    EXPECT_EQ(testing::readAll(root / "keep" / "precious"), Bytes{1});
    EXPECT_EQ(DeleteTree(*other), 0);
}

} // namespace
} // namespace zxp::optical
