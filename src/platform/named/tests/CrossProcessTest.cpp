// Named objects between this process and a helper process, including one killed with SIGKILL.
#include "ChildProcess.h"

#include "platform/named/NamedObjects.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <future>
#include <string>

using namespace zxp::win;
using zxp::platform::namedObjectExists;
using zxp::testing::ChildProcess;

namespace {

// The answer line expected from the helper for a status: 0 becomes "= 0".
std::string n(LSTATUS v)
{
    return "= " + std::to_string(v);
}

} // namespace

// Opening with no rights tells the two states apart by its error: access denied while a holder
// lives, not found once it is dead. SIGKILL gives the child no chance to clean up, so the name can
// only be freed by the kernel dropping its lock.
TEST(NamedObjectsAcrossProcesses, MutexExistsUntilItsHolderIsKilled)
{
    const char16_t* name = u"{D48C0964-5F8B-11E0-B41B-8015E0D72085}";
    ChildProcess child;
    ASSERT_TRUE(child.start("zxp_named_peer"));
    ASSERT_EQ(child.ask("mutex {D48C0964-5F8B-11E0-B41B-8015E0D72085} 0"), n(ERROR_SUCCESS));
    EXPECT_TRUE(namedObjectExists(name));
    EXPECT_EQ(OpenMutexW(0, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE second = CreateMutexW(nullptr, FALSE, name);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Closed before the kill, since a handle in this process would keep the name alive by itself.
    CloseHandle(second);

    child.kill(SIGKILL);
    // Reaping the child first makes sure its descriptors, and with them its lock, are gone before
    // the name is probed.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_FALSE(namedObjectExists(name));
    EXPECT_EQ(OpenMutexW(0, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedObjectsAcrossProcesses, MutexOfAKilledOwnerIsAbandoned)
{
    ChildProcess child;
    ASSERT_TRUE(child.start("zxp_named_peer"));
    ASSERT_EQ(child.ask("mutex owned 1"), n(ERROR_SUCCESS));
    zxp::platform::NamedMutex m;
    ASSERT_EQ(m.open(u"owned"), ERROR_SUCCESS);
    EXPECT_EQ(m.wait(0), WAIT_TIMEOUT);

    // The waiter may be blocked already when the owner dies, or start waiting after.
    auto waiter = std::async(std::launch::async, [&] {
        // Wait and release share one lambda because the mutex belongs to the thread that took it;
        // the wait on the main thread further down needs it free again.
        DWORD r = m.wait(60000);
        EXPECT_EQ(m.release(), ERROR_SUCCESS);
        return r;
    });
    child.kill(SIGKILL);
    child.wait();
    EXPECT_EQ(waiter.get(), WAIT_ABANDONED);
    EXPECT_EQ(m.wait(0), WAIT_OBJECT_0) << "abandonment is reported once";
    EXPECT_EQ(m.release(), ERROR_SUCCESS);
}

TEST(NamedObjectsAcrossProcesses, MutexPassesBetweenProcesses)
{
    zxp::platform::NamedMutex m;
    ASSERT_EQ(m.create(u"passed", true), ERROR_SUCCESS);
    ChildProcess child;
    ASSERT_TRUE(child.start("zxp_named_peer"));
    // The child asks for initial ownership but finds an existing mutex, so it gets a handle and no
    // ownership, as the timeout on the next line shows.
    ASSERT_EQ(child.ask("mutex passed 1"), n(ERROR_ALREADY_EXISTS));
    ASSERT_EQ(child.ask("wait passed 0"), n(WAIT_TIMEOUT));
    // Sent without ask(), which would block for the answer while this thread still holds the mutex
    // the child is waiting for.
    ASSERT_TRUE(child.writeLine("wait passed 60000"));
    EXPECT_EQ(m.release(), ERROR_SUCCESS);
    EXPECT_EQ(child.readLine(), n(WAIT_OBJECT_0));
    EXPECT_EQ(m.wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(child.ask("release-mutex passed"), "= 1");
    EXPECT_EQ(m.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(m.release(), ERROR_SUCCESS);
}

// The count starts at 2, each side takes one, and the child's second wait finds 0 and times out.
TEST(NamedObjectsAcrossProcesses, SemaphoreCountIsShared)
{
    zxp::platform::NamedSemaphore s;
    ASSERT_EQ(s.create(u"Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34", 2, 1000), ERROR_SUCCESS);
    ChildProcess child;
    ASSERT_TRUE(child.start("zxp_named_peer"));
    ASSERT_EQ(child.ask("open-semaphore Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34"), "= 0");
    EXPECT_EQ(child.ask("wait Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34 0"), n(WAIT_OBJECT_0));
    EXPECT_EQ(s.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(child.ask("wait Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34 0"), n(WAIT_TIMEOUT));

    ASSERT_TRUE(child.writeLine("wait Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34 60000"));
    std::int32_t previous = -1;
    EXPECT_EQ(s.release(1, &previous), ERROR_SUCCESS);
    // The previous count is 0 whether or not the child is blocked yet, because its wait takes
    // nothing before this release.
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(child.readLine(), n(WAIT_OBJECT_0));
    // The answer holds the success flag and the previous count. The child adds 5 to 0, so the next
    // release here reports 5.
    EXPECT_EQ(child.ask("release-semaphore Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34 5"), "= 1 0");
    EXPECT_EQ(s.release(1, &previous), ERROR_SUCCESS);
    EXPECT_EQ(previous, 5);
}

TEST(NamedObjectsAcrossProcesses, EventSetHereWakesAWaiterThere)
{
    // Both passes use one name. At the end of a pass the child is killed and reaped and then e
    // goes, so the second pass makes a new event with the other reset kind instead of finding the
    // old one.
    for (int manual : {1, 0}) {
        SCOPED_TRACE(manual ? "manual reset" : "automatic reset");
        zxp::platform::NamedEvent e;
        ASSERT_EQ(e.create(u"ZXPShred_Invoke_Wait_Event", manual ? zxp::platform::NamedEvent::Reset::Manual
                                                                 : zxp::platform::NamedEvent::Reset::Automatic),
                  ERROR_SUCCESS);
        ChildProcess child;
        ASSERT_TRUE(child.start("zxp_named_peer"));
        ASSERT_EQ(child.ask("open-event ZXPShred_Invoke_Wait_Event"), "= 0");
        ASSERT_TRUE(child.writeLine("wait ZXPShred_Invoke_Wait_Event 60000"));
        EXPECT_EQ(e.set(), ERROR_SUCCESS);
        EXPECT_EQ(child.readLine(), n(WAIT_OBJECT_0));
        // The child's wait used up an automatic event but left a manual one set, which is why the
        // reset below is needed before the other direction is tried.
        EXPECT_EQ(e.wait(0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);

        // And the other way round.
        ASSERT_EQ(e.reset(), ERROR_SUCCESS);
        EXPECT_EQ(child.ask("set ZXPShred_Invoke_Wait_Event"), "= 1");
        EXPECT_EQ(e.wait(60000), WAIT_OBJECT_0);
    }
}

TEST(NamedObjectsAcrossProcesses, SharedMemoryBytesAreSeenByBothSides)
{
    zxp::platform::SharedMemory block;
    // The block is 12298 bytes, so offset 12288 is the start of a fourth page that is only partly
    // used; the text must survive there too.
    ASSERT_EQ(block.create(u"ZXPShred_Invoke_Memory", 3 * 4096 + 10), ERROR_SUCCESS);
    std::memcpy(block.data().data() + 3 * 4096, "from-test", 9);
    ChildProcess child;
    ASSERT_TRUE(child.start("zxp_named_peer"));
    ASSERT_EQ(child.ask("open-section ZXPShred_Invoke_Memory"), "= 0");
    // Ten bytes are read but nine were written, so the answer ends in a zero byte: 2 + 9 + 1 = 12.
    // The length is given because a string built from the pointer alone would stop at that zero.
    EXPECT_EQ(child.ask("read ZXPShred_Invoke_Memory 12288 10"), std::string("= from-test\0", 12));
    EXPECT_EQ(child.ask("write ZXPShred_Invoke_Memory 5 from-child"), "= 1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data().data()) + 5, 10), "from-child");

    // The child's view keeps the block after this side lets go.
    block.close();
    EXPECT_TRUE(namedObjectExists(u"ZXPShred_Invoke_Memory"));
    EXPECT_EQ(child.ask("read ZXPShred_Invoke_Memory 12288 9"), "= from-test");
}

TEST(NamedObjectsAcrossProcesses, AKilledHoldersObjectIsRemadeAfresh)
{
    ChildProcess child;
    ASSERT_TRUE(child.start("zxp_named_peer"));
    ASSERT_EQ(child.ask("semaphore fresh 7 10"), n(ERROR_SUCCESS));
    child.kill(SIGKILL);
    child.wait();

    zxp::platform::NamedSemaphore s;
    // ERROR_ALREADY_EXISTS here would mean the dead child's file was reused, along with its count
    // of 7.
    ASSERT_EQ(s.create(u"fresh", 0, 1), ERROR_SUCCESS) << "the dead holder's object is gone";
    EXPECT_EQ(s.wait(0), WAIT_TIMEOUT) << "and none of its count is left";
}
