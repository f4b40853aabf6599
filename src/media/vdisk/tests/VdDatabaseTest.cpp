#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "media/vdisk/VdDatabase.h"
#include "media/vdisk/tests/VdTestSupport.h"

namespace zxp::vdisk {
namespace {

using namespace testing;

DatabaseEntry entryFor(const std::string& path, bool automount = false)
{
    DatabaseEntry entry;
    entry.path = path;
    entry.automount = automount;
    entry.passwordProtected = true;
    entry.containerId = 0x0123456789ABCDEFull;
    return entry;
}

TEST(Database, AddsReplacesByPathRefusesIdenticalAndRemoves)
{
    ScratchFolder scratch;
    VdDatabase db(scratch.root() / "state" / "vdisks.json");
    std::vector<DatabaseEntry> entries;
    ASSERT_EQ(db.list(entries), codes::Ok) << "a missing database is an empty one";
    EXPECT_TRUE(entries.empty());

    ASSERT_EQ(db.add(entryFor("/home/u/a.zxpvdisk")), codes::Ok);
    ASSERT_EQ(db.add(entryFor("/home/u/b \"quoted\".mnt")), codes::Ok);
    EXPECT_EQ(db.add(entryFor("/home/u/a.zxpvdisk")), codes::AlreadyListed);
    ASSERT_EQ(db.add(entryFor("/home/u/a.zxpvdisk", true)), codes::Ok);
    EXPECT_EQ(db.add(entryFor("")), codes::InvalidParameter);

    ASSERT_EQ(db.list(entries), codes::Ok);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], entryFor("/home/u/a.zxpvdisk", true));
    EXPECT_EQ(entries[1].path, "/home/u/b \"quoted\".mnt");
    DatabaseEntry found;
    ASSERT_EQ(db.find("/home/u/b \"quoted\".mnt", found), codes::Ok);
    EXPECT_EQ(found.containerId, 0x0123456789ABCDEFull);

    EXPECT_EQ(db.remove("/home/u/a.zxpvdisk"), codes::Ok);
    EXPECT_EQ(db.remove("/home/u/a.zxpvdisk"), codes::NotListed);
    EXPECT_EQ(db.find("/home/u/a.zxpvdisk", found), codes::NotListed);

    // A damaged database is reported, never silently replaced by an empty one.
    std::ofstream(scratch.root() / "state" / "vdisks.json") << "{ not json";
    EXPECT_EQ(db.list(entries), codes::DatabaseFailed);
    EXPECT_EQ(db.add(entryFor("/x")), codes::DatabaseFailed);
    EXPECT_EQ(slurp(scratch.root() / "state" / "vdisks.json"), "{ not json");
}

TEST(Database, TwoProcessesAddingAtOnceLoseNothing)
{
    ScratchFolder scratch;
    const fs::path file = scratch.root() / "vdisks.json";
    constexpr int kEach = 25;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const std::string who = child == 0 ? "child" : "parent";
    VdDatabase db(file);
    bool ok = true;
    for (int i = 0; i < kEach; ++i)
        ok = db.add(entryFor("/c/" + who + std::to_string(i))) == codes::Ok && ok;
    if (child == 0)
        ::_exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<DatabaseEntry> entries;
    ASSERT_EQ(db.list(entries), codes::Ok);
    EXPECT_EQ(entries.size(), 2u * kEach);
}

} // namespace
} // namespace zxp::vdisk
