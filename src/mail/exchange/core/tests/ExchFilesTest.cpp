// Temporary files, their deletion by policy, the folder probe and the one-instance semaphore.
#include "ScriptedServices.h"

#include "mail/exchange/core/ExchFiles.h"
#include "mail/exchange/core/ExchState.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace zxp::exch;
namespace fs = std::filesystem;

namespace {

// Exercises the extension's temporary files and their deletion, the small file helpers, the
// one-instance semaphore and the algorithm names. File contents are read back whole and in binary,
// so the checks compare exact bytes. The temporary folder and the policy flags are shared by the
// whole process, so the fixture removes the one and clears the other after each test.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

class ExchFilesTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // A later test counts the folder's entries, so files left by an earlier one would break
        // it.
        RemovePrivateTempFolder();
        state().policyFlags = 0;
    }
};

TEST_F(ExchFilesTest, TemporaryFilesArePrivateAndNew)
{
    const auto a = MakeTempFileName();
    const auto b = MakeTempFileName();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->filename().string().starts_with("ZXP"));
    // The file already exists when its name is returned, so a second call cannot be given the same
    // one.
    EXPECT_EQ(fs::file_size(*a), 0u);
    struct stat st
    {};
    ASSERT_EQ(::stat(a->parent_path().c_str(), &st), 0);
    // Only the owner may enter the folder, which keeps other users of the machine from its files.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    const fs::path folder = a->parent_path();
    RemovePrivateTempFolder();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ExchFilesTest, PolicyChoosesAPlainDeleteUnlessForced)
{
    // A second name of the same file shows whether its bytes were overwritten before the unlink.
    const auto shredded = [](std::uint32_t policyFlags, bool force) {
        state().policyFlags = policyFlags;
        const auto file = MakeTempFileName();
        EXPECT_TRUE(file);
        std::ofstream(*file, std::ios::binary) << std::string(4096, 'P');
        const fs::path witness = file->parent_path() / "witness";
        fs::create_hard_link(*file, witness);
        EXPECT_EQ(DeleteTempFile(*file, force), 0u);
        EXPECT_FALSE(fs::exists(*file));
        const bool overwritten = readAll(witness) != std::string(4096, 'P');
        // Each call makes the link under the same name, and creating it again would fail if it
        // were still there.
        fs::remove(witness);
        return overwritten;
    };
    EXPECT_FALSE(shredded(policy::PlainDeleteTempFiles, false));
    // Force wins over the policy flag; without the flag, overwriting is the default.
    EXPECT_TRUE(shredded(policy::PlainDeleteTempFiles, true));
    EXPECT_TRUE(shredded(0, false));
}

TEST_F(ExchFilesTest, SmallFileHelpers)
{
    const auto file = MakeTempFileName();
    ASSERT_TRUE(file);
    std::ofstream(*file, std::ios::binary) << "0123456789";
    EXPECT_EQ(GetFileSizeByName(*file), 10u);
    EXPECT_TRUE(TruncateFile(*file, 4));
    EXPECT_EQ(readAll(*file), "0123");
    // A missing file also gives 0, so the result alone does not tell it from an empty one.
    EXPECT_EQ(GetFileSizeByName(file->parent_path() / "missing"), 0u);
    EXPECT_FALSE(TruncateFile(file->parent_path() / "missing", 0));

    EXPECT_TRUE(IsFolderWritable(file->parent_path()));
    EXPECT_TRUE(IsPathFolderWritable(file->parent_path() / "any-name.txt"));
    EXPECT_FALSE(IsFolderWritable(file->parent_path() / "no-such-folder"));
    // The one entry is the file made at the start of this test.
    EXPECT_EQ(std::distance(fs::directory_iterator(file->parent_path()), fs::directory_iterator()), 1)
        << "the probe leaves nothing behind";
}

TEST_F(ExchFilesTest, OneInstanceHoldsTheSemaphore)
{
    zxp::platform::NamedSemaphore first;
    // False means no other holder was found, and the semaphore passed in is now open and marks
    // this instance. When the answer is true, it is left closed.
    EXPECT_FALSE(IsAnotherInstanceLoaded(first));
    EXPECT_TRUE(first.isOpen());
    zxp::platform::NamedSemaphore second;
    EXPECT_TRUE(IsAnotherInstanceLoaded(second));
    EXPECT_FALSE(second.isOpen());
    // Closing the first gives the name up, so the second can take it.
    first.close();
    EXPECT_FALSE(IsAnotherInstanceLoaded(second));
    EXPECT_TRUE(second.isOpen());
}

TEST_F(ExchFilesTest, AlgorithmNamesComeFromTheFrontEnd)
{
    struct Names : zxp::exch::testing::ScriptedServices
    {
        bool algorithmName(std::uint32_t api, std::u16string& name) override
        {
            asked = api;
            name = u"AES";
            return api == 3;
        }
        std::uint32_t asked = 0;
    } names;
    // Declared after `names`, so the binding ends before the object it points to is destroyed.
    const ScopedServices bound(names);
    // The id is translated before the front end is asked: 9 goes in and 3 arrives there.
    EXPECT_EQ(GetAlgorithmName(9), "AES");
    EXPECT_EQ(names.asked, 3u);
    // Neither id may reach the front end as 3, or the name "AES" would come back.
    EXPECT_EQ(GetAlgorithmName(5), std::nullopt);
    EXPECT_EQ(GetAlgorithmName(4), std::nullopt);
}

} // namespace
