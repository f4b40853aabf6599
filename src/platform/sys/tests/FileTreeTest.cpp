/*
 * Checks that deleteTreeNoFollow removes a folder without following links out of it, and that
 * fileIsOpenInAnyProcess notices an open descriptor. The tree tests start from a fresh base folder
 * whose victim folder stands beside the tree to delete and must survive links that point to it.
 * Hooks in TreeDeletionOptions change the tree in mid-walk or make one removal fail.
 */
#include "platform/sys/FileTree.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::platform {
namespace {

namespace fs = std::filesystem;

class FileTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_base = placePath(Place::UserState) / "tree";
        fs::remove_all(m_base);
        fs::create_directories(m_base / "victim");
        std::ofstream(m_base / "victim" / "keep.txt") << "keep";
        // Opened only after the folder is made anew: a descriptor from before remove_all would
        // still refer to the deleted one. The deletions name their folder relative to it.
        m_baseFd = UniqueFd(::open(m_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_baseFd.valid());
    }

    fs::path m_base;
    UniqueFd m_baseFd;
};

TEST_F(FileTree, DeletesEverythingBelowAndLeavesWhatLinksLeadTo)
{
    fs::create_directories(m_base / "doomed" / "a" / "b");
    std::ofstream(m_base / "doomed" / "a" / "b" / "deep.txt") << "x";
    std::ofstream(m_base / "doomed" / "top.txt") << "x";
    // One link to a folder and one to a file, at different depths: the links themselves must go,
    // their targets stay.
    fs::create_directory_symlink(m_base / "victim", m_base / "doomed" / "a" / "dirlink");
    fs::create_symlink(m_base / "victim" / "keep.txt", m_base / "doomed" / "filelink");
    EXPECT_EQ(deleteTreeNoFollow(m_baseFd.get(), "doomed"), TreeDeletion::Deleted);
    EXPECT_FALSE(fs::exists(m_base / "doomed"));
    EXPECT_TRUE(fs::exists(m_base / "victim" / "keep.txt"));
}

TEST_F(FileTree, AFolderSwappedForALinkMidWalkIsNeverEntered)
{
    fs::create_directories(m_base / "doomed" / "sub");
    std::ofstream(m_base / "doomed" / "sub" / "file.txt") << "x";
    TreeDeletionOptions options;
    int swaps = 0;
    options.beforeEnteringFolder = [&](int folderFd, const char* name) {
        // Between the look at the entry and its opening, the folder becomes a link to the victim.
        if (std::string(name) != "sub")
            return;
        ++swaps;
        // A failed ASSERT leaves only this lambda, not the test, so the results are checked again
        // after the walk.
        ASSERT_EQ(::renameat(folderFd, name, m_baseFd.get(), "moved"), 0);
        ASSERT_EQ(::symlinkat((m_base / "victim").c_str(), folderFd, name), 0);
    };
    // The real sub now lies in moved, and the link left under its name keeps doomed from being
    // removed.
    EXPECT_EQ(deleteTreeNoFollow(m_baseFd.get(), "doomed", options), TreeDeletion::FolderNotRemoved);
    EXPECT_EQ(swaps, 1);
    EXPECT_TRUE(fs::exists(m_base / "victim" / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(m_base / "doomed" / "sub"));
}

TEST_F(FileTree, AnEntryThatCannotBeRemovedStopsTheDeletion)
{
    fs::create_directories(m_base / "doomed" / "sub");
    std::ofstream(m_base / "doomed" / "sub" / "stuck.txt") << "x";
    std::ofstream(m_base / "doomed" / "sub" / "other.txt") << "x";
    TreeDeletionOptions options;
    // The hook takes over the removal of entries: it reports failure for stuck.txt and unlinks the
    // others itself.
    options.removeEntry = [](int folderFd, const char* name, const struct stat&) {
        return std::string(name) != "stuck.txt" && ::unlinkat(folderFd, name, 0) == 0;
    };
    EXPECT_EQ(deleteTreeNoFollow(m_baseFd.get(), "doomed", options), TreeDeletion::FileNotDeleted);
    // Nothing is expected of other.txt, since the order in which the folder is read decides
    // whether it went first.
    EXPECT_TRUE(fs::exists(m_base / "doomed" / "sub" / "stuck.txt"));
}

TEST_F(FileTree, TheNamedFolderMustBeAFolder)
{
    fs::create_directory_symlink(m_base / "victim", m_base / "link");
    // A link to a folder and a missing name end in the same result.
    EXPECT_EQ(deleteTreeNoFollow(m_baseFd.get(), "link"), TreeDeletion::FolderNotRemoved);
    EXPECT_EQ(deleteTreeNoFollow(m_baseFd.get(), "missing"), TreeDeletion::FolderNotRemoved);
    EXPECT_TRUE(fs::exists(m_base / "victim" / "keep.txt"));
}

TEST_F(FileTree, ATreeDeeperThanTheBoundIsRefused)
{
    fs::path deep = m_base / "deep";
    // Makes kMaxTreeDepth + 2 levels below deep; a bound of 3 would give i from 0 to 4, five
    // levels.
    for (int i = 0; i <= kMaxTreeDepth + 1; ++i)
        deep /= "d";
    fs::create_directories(deep);
    EXPECT_EQ(deleteTreeNoFollow(m_baseFd.get(), "deep"), TreeDeletion::FolderNotRemoved);
    fs::remove_all(m_base / "deep");
}

TEST(OpenFiles, AFileHeldOpenIsSeenAndAClosedOneIsNot)
{
    const fs::path file = placePath(Place::UserState) / "held.txt";
    fs::create_directories(file.parent_path());
    // The temporary stream closes the file at the end of this statement, so the first check finds
    // it closed.
    std::ofstream(file) << "x";
    EXPECT_FALSE(fileIsOpenInAnyProcess(file));
    {
        UniqueFd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held.valid());
        EXPECT_TRUE(fileIsOpenInAnyProcess(file));
    }
    EXPECT_FALSE(fileIsOpenInAnyProcess(file));
    EXPECT_FALSE(fileIsOpenInAnyProcess(file.parent_path() / "missing"));
}

} // namespace
} // namespace zxp::platform
