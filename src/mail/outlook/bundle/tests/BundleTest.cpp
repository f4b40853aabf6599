// The bundle writer and reader against bundles written independently by make_bundles.py.
#include "mail/outlook/bundle/AttachmentBundle.h"

#include "platform/process/Process.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zxp::mail::bundle;
using zxp::codes::Ok;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

void writeFile(const fs::path& path, std::string_view bytes)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fixtures are generated once for the whole suite and shared by its tests, which just read
// them; anything a test writes goes into its own m_dir.
class BundleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test programs running at the same time from deleting each other's
        // fixtures.
        s_fixtures = fs::temp_directory_path() / ("zxpbundle-fixtures-" + std::to_string(::getpid()));
        const std::string args[] = {ZXP_BUNDLE_TEST_DIR "/make_bundles.py", s_fixtures.string()};
        ASSERT_EQ(zxp::platform::runSystemTool("python3", args), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(s_fixtures); }

    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                ("zxpbundle-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                 std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static fs::path fixture(const std::string& name) { return s_fixtures / (name + ".zentrox"); }
    static fs::path source(const std::string& name) { return s_fixtures / "sources" / name; }

    // Opens and walks a bundle in one step. The entries read before an error are still returned,
    // and status tells how the walk ended, or why the open failed.
    static std::vector<BundleEntry> entriesOf(const fs::path& path, std::uint32_t* status = nullptr)
    {
        BundleHandle bundle;
        std::vector<BundleEntry> entries;
        std::uint32_t opened = OpenBundle(bundle, path);
        std::uint32_t read = opened == Ok ? ReadBundleEntries(bundle, entries) : opened;
        if (status)
            *status = read;
        return entries;
    }

    static inline fs::path s_fixtures;
    fs::path m_dir;
};

// Each case appends the listed sources to a new bundle, which must equal the script's file byte
// for byte.
TEST_F(BundleTest, WriterMatchesIndependentFixtures)
{
    struct Case
    {
        const char* fixture;
        std::vector<std::pair<std::string, std::uint32_t>> appends;
    };
    const Case cases[] = {
        {"empty", {}},
        {"two", {{"Zentrox+.zxpm", MessageDetails}, {"a.zxp", EncryptedAttachment}}},
        {"empty-source", {{"empty.zxp", EncryptedAttachment}}},
        {"nonascii", {{"R\xc3\xa9sum\xc3\xa9 \xe2\x80\x93 2024.pdf.zxp", EncryptedAttachment}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // The cases share one output path, so CreateBundle must also discard the bundle left there
        // by the case before.
        const fs::path out = m_dir / "out.zentrox";
        BundleHandle bundle;
        ASSERT_EQ(CreateBundle(bundle, out), Ok);
        for (const auto& [name, kind] : c.appends)
            ASSERT_EQ(AppendBundleEntry(bundle, source(name), kind), Ok);
        bundle.close();
        EXPECT_EQ(readFile(out), readFile(fixture(c.fixture)));
    }
    // A bundle without entries is a 16-byte header and a 16-byte end record.
    EXPECT_EQ(fs::file_size(fixture("empty")), 32u);
}

TEST_F(BundleTest, ReadsEntriesAndExtractsTheirData)
{
    BundleHandle bundle;
    ASSERT_EQ(OpenBundle(bundle, fixture("two")), Ok);
    std::string name;
    std::uint32_t size = 0, kind = 0;
    std::uint64_t offset = 0;
    ASSERT_EQ(ReadFirstBundleEntry(bundle, &name, kNameReadLimit, size, kind, offset), Ok);
    EXPECT_EQ(name, "Zentrox+.zxpm");
    EXPECT_EQ(kind, MessageDetails);
    // File header, entry header, then the 13 bytes of "Zentrox+.zxpm" without a terminator: the
    // data starts at 45.
    EXPECT_EQ(offset, 16u + 16u + 13u);
    ASSERT_EQ(ReadBundleEntryHeader(bundle, &name, kNameReadLimit, size, kind, offset), Ok);
    EXPECT_EQ(name, "a.zxp");
    EXPECT_EQ(size, 3000u);
    // Extraction leaves the position alone: the walk goes on to the end record.
    ASSERT_EQ(ExtractBundleEntry(bundle, offset, size, m_dir / "a.zxp"), Ok);
    EXPECT_EQ(readFile(m_dir / "a.zxp"), readFile(source("a.zxp")));
    // Asked twice because reading the end record must not move past it; a further read gives the
    // same answer. A null name with limit 0 is allowed when the name is not wanted.
    EXPECT_EQ(ReadBundleEntryHeader(bundle, nullptr, 0, size, kind, offset), code::EndOfBundle);
    EXPECT_EQ(ReadBundleEntryHeader(bundle, nullptr, 0, size, kind, offset), code::EndOfBundle);

    // An empty bundle ends at once; an empty entry is an entry, not the end.
    ASSERT_EQ(OpenBundle(bundle, fixture("empty")), Ok);
    EXPECT_EQ(ReadFirstBundleEntry(bundle, nullptr, 0, size, kind, offset), code::EndOfBundle);
    auto empty = entriesOf(fixture("empty-source"));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].dataSize, 0u);
    // Opening on a handle that already holds another bundle is part of what is tested here.
    ASSERT_EQ(OpenBundle(bundle, fixture("empty-source")), Ok);
    // A size of 0 must still create the file, not be taken as nothing to do.
    ASSERT_EQ(ExtractBundleEntry(bundle, empty[0].dataOffset, 0, m_dir / "empty.zxp"), Ok);
    EXPECT_EQ(fs::file_size(m_dir / "empty.zxp"), 0u);

    // The end is known by its zero sizes, whatever its tag.
    EXPECT_EQ(entriesOf(fixture("other-end-tag")).size(), 1u);
}

TEST_F(BundleTest, LongNameIsCutBetweenCharactersAndLaterEntriesStillRead)
{
    // Starts as something other than Ok, so the check below proves that the walk reported its
    // status.
    std::uint32_t status = 1;
    auto entries = entriesOf(fixture("long-name"), &status);
    EXPECT_EQ(status, Ok);
    ASSERT_EQ(entries.size(), 2u);
    // Byte 260 lies inside a three-byte character, which is left out whole.
    EXPECT_EQ(entries[0].name, std::string(258, 'n'));
    // Finding this entry shows that the reader moves on by the stored length of the first name,
    // not by the length it was cut to.
    EXPECT_EQ(entries[1].name, "after.zxp");
    EXPECT_EQ(entries[1].dataSize, 12u);
}

TEST_F(BundleTest, HostileAndDamagedFilesFailCleanly)
{
    struct Case
    {
        const char* fixture;
        std::uint32_t open;
        std::uint32_t walk; // status of the walk after a successful open
        // How many entries the walk must still deliver before it fails; 1 means the damage lies
        // behind a good first entry.
        std::size_t entries;
    };
    const Case cases[] = {
        {"version", code::NotBundle, 0, 0},
        {"bad-magic", code::NotBundle, 0, 0},
        {"short-header", code::ReadFailed, 0, 0},
        {"size-past-end", Ok, code::ReadFailed, 0},
        {"name-past-end", Ok, code::ReadFailed, 0},
        {"no-end", Ok, code::ReadFailed, 1},
        {"cut-entry-header", Ok, code::ReadFailed, 1},
        {"bad-tag", Ok, code::BadEntryTag, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        BundleHandle bundle;
        ASSERT_EQ(OpenBundle(bundle, fixture(c.fixture)), c.open);
        if (c.open != Ok) {
            // A failed open must not leave a descriptor in the handle.
            EXPECT_FALSE(bundle.valid());
            continue;
        }
        std::vector<BundleEntry> entries;
        EXPECT_EQ(ReadBundleEntries(bundle, entries), c.walk);
        EXPECT_EQ(entries.size(), c.entries);
        // A failed read leaves the position at the entry it could not read.
        const off_t at = ::lseek(bundle.fd.get(), 0, SEEK_CUR);
        std::uint32_t size = 0, kind = 0;
        std::uint64_t offset = 0;
        // Reading again at the damaged place must give the same status and again leave the
        // position where it was.
        EXPECT_EQ(ReadBundleEntryHeader(bundle, nullptr, 0, size, kind, offset), c.walk);
        EXPECT_EQ(::lseek(bundle.fd.get(), 0, SEEK_CUR), at);
    }
    BundleHandle none;
    EXPECT_EQ(OpenBundle(none, m_dir / "missing.zentrox"), code::CannotCreate);
    // A folder is refused with the same code as a missing file, while an empty path has a code of
    // its own.
    EXPECT_EQ(OpenBundle(none, m_dir), code::CannotCreate);
    EXPECT_EQ(OpenBundle(none, ""), code::MissingArgument);

    // Data asked for beyond the file's end writes nothing, and leaves nothing behind.
    BundleHandle bundle;
    ASSERT_EQ(OpenBundle(bundle, fixture("two")), Ok);
    EXPECT_EQ(ExtractBundleEntry(bundle, 40, 100000, m_dir / "x.zxp"), code::ReadFailed);
    EXPECT_FALSE(fs::exists(m_dir / "x.zxp"));
    // The parent folder does not exist here, so the target cannot be created. The check for an
    // empty m_dir after it also catches leftover temporary files.
    EXPECT_EQ(ExtractBundleEntry(bundle, 40, 10, m_dir / "no" / "x.zxp"), code::CannotCreate);
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(BundleTest, ExtractionReplacesTheLinkNotItsTarget)
{
    writeFile(m_dir / "victim", "keep");
    fs::create_symlink(m_dir / "victim", m_dir / "a.zxp");
    auto entries = entriesOf(fixture("two"));
    BundleHandle bundle;
    ASSERT_EQ(OpenBundle(bundle, fixture("two")), Ok);
    // The link stands where the entry is to go. Writing through it would overwrite "victim", so
    // the extraction has to put a new file in the link's place.
    ASSERT_EQ(ExtractBundleEntry(bundle, entries[1].dataOffset, entries[1].dataSize, m_dir / "a.zxp"), Ok);
    EXPECT_EQ(readFile(m_dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(m_dir / "a.zxp"));
    EXPECT_EQ(fs::file_size(m_dir / "a.zxp"), 3000u);
}

TEST_F(BundleTest, RefusedAppendsLeaveTheBundleAsItWas)
{
    const fs::path out = m_dir / "out.zentrox";
    BundleHandle bundle;
    ASSERT_EQ(CreateBundle(bundle, out), Ok);
    ASSERT_EQ(AppendBundleEntry(bundle, source("a.zxp"), EncryptedAttachment), Ok);
    // Read while the handle is still open, so this also relies on an append having reached the
    // file when it returns.
    const std::string before = readFile(out);

    fs::create_directory(m_dir / "folder");
    fs::create_symlink(source("a.zxp"), m_dir / "link.zxp");
    struct Case
    {
        fs::path source;
        std::uint32_t status;
    };
    // The link points to a file that was accepted a moment ago, so its refusal shows that links
    // themselves are turned down. An empty path shares its code with a handle that is not open.
    const Case cases[] = {
        {m_dir / "missing.zxp", code::MissingArgument},
        {m_dir / "folder", code::MissingArgument},
        {m_dir / "link.zxp", code::MissingArgument},
        {m_dir / "folder/", code::MissingArgument},
        {"", code::MissingHandleOrSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string());
        EXPECT_EQ(AppendBundleEntry(bundle, c.source, EncryptedAttachment), c.status);
        // Checked after each refusal, so a header written too early or an end record cut off would
        // show at the case that caused it.
        EXPECT_EQ(readFile(out), before);
    }
    BundleHandle closed;
    EXPECT_EQ(AppendBundleEntry(closed, source("a.zxp"), EncryptedAttachment), code::MissingHandleOrSource);

    // A source of 4 GiB or more cannot be described by the 32-bit size: refused, not stored cut.
    const fs::path huge = m_dir / "huge.zxp";
    {
        zxp::platform::UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT, 0600));
        // 1 << 32 is 4294967296, one more than the largest 32-bit value; stored cut it would read
        // as 0. The file is sparse and takes up almost no disk space.
        if (::ftruncate(fd.get(), off_t(1) << 32) != 0)
            GTEST_SKIP() << "this file system cannot hold a sparse 4 GiB file";
    }
    EXPECT_EQ(AppendBundleEntry(bundle, huge, EncryptedAttachment), code::SourceTooLarge);
    EXPECT_EQ(readFile(out), before);

    // The next append still lands where the end record is.
    ASSERT_EQ(AppendBundleEntry(bundle, source("empty.zxp"), EncryptedAttachment), Ok);
    bundle.close();
    auto entries = entriesOf(out);
    // Just the two accepted appends are there, so none of the refusals left a trace between them.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "empty.zxp");
}

TEST_F(BundleTest, FailedWriteCutsTheBundleBackToItsLastEnd)
{
    // A file-size limit makes the bundle's write fail part-way through the data.
    const std::string big(200000, 'x');
    writeFile(m_dir / "big.zxp", big);
    const fs::path out = m_dir / "out.zentrox";
    BundleHandle bundle;
    ASSERT_EQ(CreateBundle(bundle, out), Ok);
    ASSERT_EQ(AppendBundleEntry(bundle, source("a.zxp"), EncryptedAttachment), Ok);
    const std::string before = readFile(out);

    // The limit applies to a whole process and a lowered hard limit cannot normally be raised
    // again, so a child takes it. It shares the open bundle with the parent. SIGXFSZ must be
    // ignored there, or the signal would end the child before write could return an error.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit
        {
            // The bundle is 16 + 16 + 5 + 3000 + 16 = 3053 bytes so far, so a limit of 100000 lets
            // the 200000 bytes of data start but not finish.
            100000, 100000
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // _Exit leaves without running destructors or exit handlers, which belong to the test
        // program in the parent. The exit status carries the result back.
        std::_Exit(AppendBundleEntry(bundle, m_dir / "big.zxp", EncryptedAttachment) == code::WriteFailed ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent sees the file as the child left it: the partial entry is gone and the end record
    // is back.
    EXPECT_EQ(readFile(out), before);
}

TEST(BundleNames, SuffixIsMatchedWithoutCaseAndNeedsAName)
{
    EXPECT_TRUE(hasSuffixNoCase("ENCRYPTED MESSAGE.ZENTROX", kBundleSuffix));
    EXPECT_TRUE(hasSuffixNoCase("a.Zxp", ".zxp"));
    // A name that is nothing but the suffix does not match, so cutting the suffix off a match
    // leaves at least one character.
    EXPECT_FALSE(hasSuffixNoCase(".zxp", ".zxp"));
    EXPECT_FALSE(hasSuffixNoCase("a.zxp.txt", ".zxp"));
}

} // namespace
