/*
 * Checks that a replaced file holds either its old bytes or its new ones, at whichever step the
 * replacement stops. The callback of replaceFileAtomically is the lever: returning false stops the
 * work at a step, and ending a forked child there imitates a kill. Later tests cover the file
 * mode, the read limit and AtomicFileWriter, which takes its data in pieces. The calls return an
 * error that is true on failure, so ASSERT_FALSE means success. Where a test counts the folder's
 * entries, 1 means that the target is alone and no temporary file is left.
 */
#include "platform/file/AtomicFile.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zxp;
namespace fs = std::filesystem;

// Each round stops at one step, and the call must report an error even at Renamed and
// FolderSynced, when the new content is already in place.
TEST(AtomicFile, AFailureAtAnyPointBeforeTheRenameLeavesTheOldFile)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path target = env.userDir() / "tokenstore.dat";
    const std::vector<std::uint8_t> before(300, 0xAA), after(500, 0x55);
    const CommitPoint points[] = {CommitPoint::TempCreated, CommitPoint::DataWritten, CommitPoint::DataSynced,
                                  CommitPoint::Renamed, CommitPoint::FolderSynced};
    for (CommitPoint stop : points) {
        // Puts the old content back, since the rounds that stop at or after the rename leave the
        // new one.
        ASSERT_FALSE(replaceFileAtomically(target, before));
        EXPECT_TRUE(replaceFileAtomically(target, after, [&](CommitPoint p) { return p != stop; }));
        std::vector<std::uint8_t> now;
        ASSERT_FALSE(readWholeFile(target, 4096, now));
        // The comparison relies on the enumerators standing in the order of the steps: a stop at
        // DataSynced must leave the 300 old bytes, a stop at Renamed the 500 new ones.
        EXPECT_EQ(now, stop >= CommitPoint::Renamed ? after : before) << static_cast<int>(stop);
        EXPECT_EQ(std::distance(fs::directory_iterator(env.userDir()), fs::directory_iterator()), 1)
            << "a temporary file was left behind";
    }
}

// The child leaves by _exit inside the callback, so no destructor or other clean-up runs, much as
// in a kill. Leftover entries are not counted here, because a child that ends before the rename
// cannot tidy up after itself.
TEST(AtomicFile, AKillAtAnyPointLeavesOneWholeVersion)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path target = env.userDir() / "tokenstore.dat";
    const std::vector<std::uint8_t> before(70000, 0xAA), after(90000, 0x55);
    for (int point = 0; point <= static_cast<int>(CommitPoint::FolderSynced); ++point) {
        ASSERT_FALSE(replaceFileAtomically(target, before));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)replaceFileAtomically(target, after, [&](CommitPoint p) {
                if (static_cast<int>(p) == point)
                    ::_exit(0);
                return true;
            });
            ::_exit(1);
        }
        // Status 0 proves that the child reached the chosen step. One whose replacement ran to the
        // end without passing that step exits with 1 and fails the test, so a number no step
        // reports cannot slip through.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<std::uint8_t> now;
        ASSERT_FALSE(readWholeFile(target, 1 << 20, now));
        EXPECT_TRUE(now == before || now == after) << "point " << point;
        EXPECT_EQ(now == after, point >= static_cast<int>(CommitPoint::Renamed)) << "point " << point;
    }
}

// The same target is replaced each time, so the mode asked for must win over the old file's: 0644
// has to widen the earlier 0600, and 0640 has to take the others' read bit away again.
TEST(AtomicFile, TheNewFileGetsTheAskedModeAndNoMore)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path target = env.userDir() / "settings.reg";
    const std::vector<std::uint8_t> bytes(10, 1);
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
        ASSERT_FALSE(replaceFileAtomically(target, bytes, {}, mode));
        struct stat st
        {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so an unwanted one of
        // those would fail too.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// The limit is inclusive: 9000 bytes are refused at 8999 and read at 9000. The refused read must
// also leave `out` empty.
TEST(AtomicFile, ReadWholeFileRefusesFilesOverTheLimit)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path target = env.userDir() / "big";
    ASSERT_FALSE(replaceFileAtomically(target, std::vector<std::uint8_t>(9000, 7)));
    std::vector<std::uint8_t> out;
    EXPECT_EQ(readWholeFile(target, 8999, out), std::make_error_code(std::errc::file_too_large));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(readWholeFile(target, 9000, out));
    EXPECT_EQ(out.size(), 9000u);
}

// Writes 64 pieces of 64 KiB, 4 MiB in all, each filled with its own index, so that a lost,
// repeated or misplaced piece shows in the comparison. The read limit of 1 << 24, 16 MiB, lies
// well above that.
TEST(AtomicFileWriter, PiecesBecomeTheTargetOnlyAtTheCommit)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path target = env.userDir() / "large.bin";
    const std::vector<std::uint8_t> before(100, 0xAA);
    ASSERT_FALSE(replaceFileAtomically(target, before));

    AtomicFileWriter writer;
    ASSERT_FALSE(writer.open(target, {0640, {}, {}}));
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 64; ++i) {
        const std::vector<std::uint8_t> piece(64 * 1024, static_cast<std::uint8_t>(i));
        ASSERT_FALSE(writer.write(piece));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    // Read with every piece written but nothing committed: the target must still hold its 100 old
    // bytes.
    std::vector<std::uint8_t> now;
    ASSERT_FALSE(readWholeFile(target, 1 << 24, now));
    EXPECT_EQ(now, before) << "the target changed before the commit";
    ASSERT_FALSE(writer.commit());
    EXPECT_TRUE(writer.renamed());
    ASSERT_FALSE(readWholeFile(target, 1 << 24, now));
    EXPECT_EQ(now, expected);
    struct stat st
    {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(env.userDir()), fs::directory_iterator()), 1);
}

TEST(AtomicFileWriter, AWriterLeftWithoutACommitLeavesNothingAndTheOldFile)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path target = env.userDir() / "large.bin";
    const std::vector<std::uint8_t> before(100, 0xAA), piece(4096, 0x55);
    ASSERT_FALSE(replaceFileAtomically(target, before));
    fs::path discarded;
    {
        AtomicFileWriter writer;
        AtomicFileWriter::Options options;
        // Keeps the path beyond the writer's life, so the test can check afterwards that this very
        // file is gone.
        options.discard = [&](const fs::path& temporary) { discarded = temporary; };
        ASSERT_FALSE(writer.open(target, options));
        ASSERT_FALSE(writer.write(piece));
        EXPECT_TRUE(fs::exists(writer.temporaryPath()));
        EXPECT_EQ(writer.temporaryPath().parent_path(), target.parent_path()) << "beside the target, for the rename";
    }
    EXPECT_FALSE(discarded.empty()) << "the discard step saw the partial file";
    EXPECT_FALSE(fs::exists(discarded));
    std::vector<std::uint8_t> now;
    ASSERT_FALSE(readWholeFile(target, 4096, now));
    EXPECT_EQ(now, before);
    EXPECT_EQ(std::distance(fs::directory_iterator(env.userDir()), fs::directory_iterator()), 1);

    // A writer that was never opened has no file behind it, and both calls must answer with an
    // error, which is true here.
    AtomicFileWriter never;
    EXPECT_TRUE(never.write(piece)) << "nothing to write into before open";
    EXPECT_TRUE(never.commit());
}
