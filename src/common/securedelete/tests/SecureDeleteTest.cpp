/*
 * Checks the shredder on three levels: the table of methods, the pass writer working on a small
 * buffer with no file behind it, and whole shreds of real files in a folder made for each test.
 * The fixture's recording options note every pass write and still carry it out through writeAt, so
 * a shred can be judged both by its writes and by what is left in the folder. Tests of failure and
 * progress put their own callbacks into ShredOptions instead.
 */
#include "common/securedelete/SecureDelete.h"

#include "platform/time/Time.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace zxp::shred;
namespace fs = std::filesystem;

namespace {

// One pass write as the callback saw it. The bytes are copied because a span only points at the
// writer's buffer.
struct Write
{
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
};

class SecureDelete : public ::testing::Test
{
protected:
    fs::path dir() const { return m_env.root() / "files"; }

    void SetUp() override { fs::create_directories(dir()); }

    fs::path makeFile(const std::string& name, std::size_t size, std::uint8_t fill = 0x5C) const
    {
        const fs::path p = dir() / name;
        // The stream is a temporary that closes at the end of the statement, so its buffer is
        // flushed before the path is returned.
        std::ofstream(p, std::ios::binary)
            .write(std::string(size, static_cast<char>(fill)).data(), static_cast<std::streamsize>(size));
        return p;
    }

    std::vector<fs::path> entries() const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir()))
            out.push_back(e.path());
        return out;
    }

    // Falls back to f_bsize when the fragment size is reported as 0, since the caller divides by
    // the result. The check is an EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    std::uint64_t blockSize() const
    {
        struct statvfs v
        {};
        EXPECT_EQ(::statvfs(dir().c_str(), &v), 0);
        return v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
    }

    // Records every pass write and passes it on to the file.
    ShredOptions recording(std::vector<Write>& writes, int method = kMethodCryptoPrng) const
    {
        ShredOptions o;
        o.method = method;
        // The lambda refers to the caller's vector, which must outlive the options. Returning
        // writeAt's own answer lets a real write error stop the shred as it would without
        // recording.
        o.write = [&writes](int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
            writes.push_back({offset, {data.begin(), data.end()}});
            return writeAt(fd, offset, data);
        };
        return o;
    }

    zxp::testing::ScopedTestEnvironment m_env;
};

TEST(ShredMethods, TableHoldsTheFourMethodsInOrder)
{
    struct Case
    {
        int number;
        std::u16string_view name;
        std::size_t passes;
    };
    const Case cases[] = {
        {1, u"US DoD 5220.22-M (8-306. E)", 3},
        {2, u"US DoD 5220.22-M (8-306. E, C and E)", 7},
        {3, u"Gutmann", 35},
        {4, u"Crypto PRNG", 1},
    };
    ASSERT_EQ(shredMethods().size(), std::size(cases));
    for (const Case& c : cases) {
        const ShredMethod* m = shredMethod(c.number);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->name, c.name);
        EXPECT_EQ(m->passes.size(), c.passes);
    }
    EXPECT_EQ(shredMethod(0), nullptr);
    EXPECT_EQ(shredMethod(5), nullptr);

    // Gutmann: four random passes around his 27 patterns.
    const ShredMethod* g = shredMethod(kMethodGutmann);
    // Indexes 0 to 3 and 31 to 34 are random, which leaves 4 to 30 for the patterns: 4 + 27 + 4 =
    // 35.
    for (std::size_t i = 0; i < 35; ++i)
        EXPECT_EQ(g->passes[i].kind == ShredPass::Random, i < 4 || i >= 31) << i;
    EXPECT_EQ(g->passes[6].pattern, (std::array<std::uint8_t, 3>{0x92, 0x49, 0x24}));
    EXPECT_EQ(g->passes[30].pattern, (std::array<std::uint8_t, 3>{0xDB, 0x6D, 0xB6}));
}

TEST(ShredPassWriterTest, EveryPassIsWrittenWithItsPattern)
{
    std::vector<std::uint8_t> buffer(64);
    for (int number = 1; number <= 4; ++number) {
        const ShredMethod* method = shredMethod(number);
        std::vector<Write> writes;
        // The 10-byte range fits the 64-byte buffer, so one write per pass is expected. The
        // descriptor can be -1 because the callback only records.
        const auto status = ShredPassWriter(
            method, 4096, 10, buffer,
            [&](int, std::uint64_t offset, std::span<const std::uint8_t> data) {
                writes.push_back({offset, {data.begin(), data.end()}});
                return true;
            },
            -1);
        ASSERT_EQ(status, code::Ok);
        ASSERT_EQ(writes.size(), method->passes.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].offset, 4096u);
            ASSERT_EQ(writes[i].data.size(), 10u);
            const ShredPass& pass = method->passes[i];
            if (pass.kind == ShredPass::Pattern) {
                // The pattern starts at the range's first byte, whatever its place in the file:
                // 4096 leaves 1 when divided by 3, yet byte 0 must be pattern[0]. Byte 9 begins
                // the fourth repeat and is pattern[0] again. Random passes have no expected bytes,
                // so only their offset and size are checked.
                for (std::size_t j = 0; j < 10; ++j)
                    EXPECT_EQ(writes[i].data[j], pass.pattern[j % 3]) << number << "/" << i << "/" << j;
            }
        }
    }
}

TEST(ShredPassWriterTest, RefusesMissingMethodAndOversizedRange)
{
    std::vector<std::uint8_t> buffer(16);
    const auto never = [](int, std::uint64_t, std::span<const std::uint8_t>) -> bool {
        ADD_FAILURE() << "nothing may be written";
        return false;
    };
    EXPECT_EQ(ShredPassWriter(nullptr, 0, 8, buffer, never, -1), code::BadMethodOrRange);
    EXPECT_EQ(ShredPassWriter(shredMethod(1), 0, 17, buffer, never, -1), code::BadMethodOrRange);
}

TEST_F(SecureDelete, OverwritesWholeBlocksInEveryPassThenDeletes)
{
    // Passes cover whole blocks: with 4096-byte blocks, 4097 bytes become (4097 + 4095) / 4096 *
    // 4096 = 8192, while 4096 stays 4096.
    const std::uint64_t block = blockSize();
    // The middle sizes lie just below, on and just above 4096; the last is one byte more than a
    // work buffer holds.
    const std::size_t sizes[] = {1, 4095, 4096, 4097, kWorkBufferSize + 1};
    for (int method : {kMethodCryptoPrng, kMethodDoD3}) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << "method " << method << ", size " << size);
            const fs::path p = makeFile("victim.txt", size);
            std::vector<Write> writes;
            const ShredResult r = ShredFile(p, recording(writes, method));
            ASSERT_EQ(r.status, code::Ok);
            EXPECT_TRUE(entries().empty()) << "the file and every name it had are gone";

            // Each pass covered [0, size rounded up to whole blocks) exactly once.
            const std::uint64_t rounded = (size + block - 1) / block * block;
            const std::size_t passes = shredMethod(method)->passes.size();
            std::map<std::uint64_t, std::size_t> perOffset;
            std::uint64_t total = 0;
            for (const Write& w : writes) {
                perOffset[w.offset] += 1;
                total += w.data.size();
            }
            // The total alone would miss one chunk written twice in place of another of equal
            // length, and the counts alone would miss a chunk that was cut short.
            EXPECT_EQ(total, rounded * passes);
            for (const auto& [offset, count] : perOffset) {
                EXPECT_EQ(offset % kWorkBufferSize, 0u);
                EXPECT_EQ(count, passes);
            }
        }
    }
}

TEST_F(SecureDelete, EmptyFileIsDeletedWithoutAnyPass)
{
    const fs::path p = makeFile("empty", 0);
    std::vector<Write> writes;
    const ShredResult r = ShredFile(p, recording(writes));
    EXPECT_EQ(r.status, code::Ok);
    // Zero bytes round up to zero blocks, so there is nothing to overwrite, but the file must
    // still go.
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(entries().empty());
}

TEST_F(SecureDelete, ReadOnlyFileIsShredded)
{
    const fs::path p = makeFile("locked", 300);
    // Mode 0400 takes away the owner's write permission, so a shred run by an ordinary user must
    // deal with the mode before it can overwrite.
    ASSERT_EQ(::chmod(p.c_str(), 0400), 0);
    EXPECT_EQ(ShredPath(p), code::Ok);
    EXPECT_TRUE(entries().empty());
}

TEST_F(SecureDelete, FinalNameKeepsLengthAndDotsAndUsesTheAlphabet)
{
    const fs::path p = makeFile("report.v2.pdf", 10);
    const ShredResult r = ShredFile(p);
    ASSERT_EQ(r.status, code::Ok);
    // The file is gone by now, so its last name can only be read from the result. The dots of
    // report.v2.pdf sit at indexes 6 and 9 and must stay there; the other 11 characters must come
    // from the alphabet.
    const std::string name = r.finalPath.filename().string();
    ASSERT_EQ(name.size(), std::string("report.v2.pdf").size());
    EXPECT_EQ(name[6], '.');
    EXPECT_EQ(name[9], '.');
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i != 6 && i != 9) {
            EXPECT_NE(kRenameAlphabet.find(name[i]), std::string_view::npos) << name;
        }
    }
    EXPECT_EQ(r.finalPath.parent_path(), dir());
}

TEST_F(SecureDelete, RefusesWhatIsNoRegularFileAndTouchesNothing)
{
    const fs::path target = makeFile("precious", 100, 0x41);
    const fs::path link = dir() / "link";
    fs::create_symlink(target, link);
    fs::create_directory(dir() / "folder");

    struct Case
    {
        fs::path path;
        std::uint32_t status;
    };
    // A link is refused itself, not followed to its target. A missing file and a missing parent
    // folder give the same status.
    const Case cases[] = {
        {link, code::CannotOpen},
        {dir() / "folder", code::CannotOpen},
        {dir() / "missing", code::NotFound},
        {dir() / "no-folder" / "file", code::NotFound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShredPath(c.path), c.status) << c.path;
    EXPECT_TRUE(fs::is_symlink(link));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(zxp::testing::readRest(in), std::string(100, 'A'));
}

TEST_F(SecureDelete, FailedPassWriteStopsAndKeepsTheFile)
{
    // The file is longer than one work buffer, so a pass takes more than one write: 0 fails before
    // any data is changed, 1 after the first chunk was overwritten.
    for (std::size_t failAt : {0u, 1u}) {
        const fs::path p = makeFile("keep.bin", kWorkBufferSize + 10);
        ShredOptions o;
        o.method = kMethodDoD3;
        std::size_t calls = 0;
        o.write = [&](int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
            // The failing call is counted too, so failAt 1 must end with calls at 2; a further
            // write would push it higher.
            if (calls++ == failAt)
                return false;
            return writeAt(fd, offset, data);
        };
        const ShredResult r = ShredFile(p, o);
        EXPECT_EQ(r.status, code::WriteFailed);
        EXPECT_EQ(calls, failAt + 1) << "nothing is written after the failure";
        EXPECT_TRUE(fs::exists(p)) << "never renamed or deleted";
        // The size may exceed what was created, since passes work on whole blocks.
        EXPECT_GE(fs::file_size(p), kWorkBufferSize + 10) << "never truncated";
        fs::remove(p);
    }
}

TEST_F(SecureDelete, ProgressReachesTheTotal)
{
    const fs::path p = makeFile("big", 2 * kWorkBufferSize + 1);
    ShredOptions o;
    o.method = kMethodDoD3;
    std::vector<ShredProgress> seen;
    o.progress = [&](const ShredProgress& s) { seen.push_back(s); };
    ASSERT_EQ(ShredFile(p, o).status, code::Ok);
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_GT(seen[i].bytesDone, seen[i - 1].bytesDone);
    EXPECT_EQ(seen.back().bytesDone, seen.back().bytesTotal);
    // Passes are counted from 0, so the last of three is 2.
    EXPECT_EQ(seen.back().pass, 2u);
}

TEST_F(SecureDelete, ResetTimesSetsTheFixedLocalDate)
{
    const fs::path p = makeFile("timed", 1);
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ShredResetTimes(fd));
    struct stat st
    {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);

    // Scales Unix seconds to FILETIME ticks and adds the distance between the two epochs. The step
    // to local time below is needed because the fixed date is midnight on the local clock; read as
    // UTC, the hour would be wrong in a zone away from UTC.
    zxp::win::FILETIME utc{static_cast<std::uint64_t>(st.st_mtim.tv_sec) * zxp::win::kFileTimeTicksPerSecond +
                           zxp::win::kFileTimeUnixEpoch};
    zxp::win::FILETIME local{};
    zxp::win::SYSTEMTIME t{};
    ASSERT_TRUE(zxp::win::FileTimeToLocalFileTime(&utc, &local));
    ASSERT_TRUE(zxp::win::FileTimeToSystemTime(&local, &t));
    EXPECT_EQ(t.wYear, 1974);
    EXPECT_EQ(t.wMonth, 5);
    EXPECT_EQ(t.wDay, 5);
    EXPECT_EQ(t.wHour, 0);
    EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
}

// The verdict rests on the magic number alone, so refused kinds such as NFS and proc are tested
// without mounting them.
TEST(ShredFileSystems, LocalFileSystemsOnly)
{
    struct Case
    {
        unsigned long magic;
        bool accepted;
    };
    const Case cases[] = {
        {EXT4_SUPER_MAGIC, true},  {XFS_SUPER_MAGIC, true}, {BTRFS_SUPER_MAGIC, true}, {TMPFS_MAGIC, true},
        {MSDOS_SUPER_MAGIC, true}, {0x2011BAB0, true},      {0x5346544E, true},        {NFS_SUPER_MAGIC, false},
        {0xFF534D42, false},       {0x65735546, false},     {PROC_SUPER_MAGIC, false}, {SYSFS_MAGIC, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isShreddableFileSystem(static_cast<long>(c.magic)), c.accepted) << std::hex << c.magic;
}

} // namespace
