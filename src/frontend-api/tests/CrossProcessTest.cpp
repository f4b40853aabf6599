// What one program does is seen by the others of the session: settings changes and named objects.
#include "FeApiTestSupport.h"

#include "ChildProcess.h"
#include "frontend-api/ZxpFEApi.h"

#include <chrono>
#include <thread>

namespace zxp::feapi::testing {
namespace {

using CrossProcess = FeApiTest;

// Polls the settings-change test until it reports a change; the change travels between processes
// on its own time, so the wait is generous.
bool changeSeen()
{
    for (int i = 0; i < 1200; ++i) {
        if (ZxpFEApi_Test_HaveSettingsChanged(FALSE) == code::Ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(CrossProcess, SettingsWrittenElsewhereAreNoticed)
{
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfig1", 0);
    setDword(HKEY_LOCAL_MACHINE, reg::kSettings, u"ShowSplash", 1);
    ASSERT_EQ(ZxpFEApi_Test_HaveSettingsChanged(TRUE), code::Ok);
    ASSERT_EQ(ZxpFEApi_Test_HaveSettingsChanged(FALSE), code::Ok);
    ASSERT_EQ(ZxpFEApi_Test_HaveSettingsChanged(FALSE), code::NotFound);

    zxp::testing::ChildProcess peer;
    ASSERT_TRUE(peer.start("zxpfeapi_peer"));
    // Each of the five watched keys, in turn.
    for (const char* command :
         {"set user - LastSerial 1", "set user Settings ShowSplash 0", "set user Tools x 1",
          "set machine Policy PolicyConfig1 4", "set machine Settings ShowSplash 0", "set user Deeper\\Below y 2"}) {
        ASSERT_EQ(peer.ask(command), "= 0") << command;
        EXPECT_TRUE(changeSeen()) << command;
        // A write that creates its key may be noticed twice (the key, then the value); let the
        // second notice arrive and clear it so the next write is judged on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)ZxpFEApi_Test_HaveSettingsChanged(FALSE);
    }
    // Keys outside the watched ones change nothing.
    platform::RegistryKey other;
    ASSERT_EQ(other.create(HKEY_CURRENT_USER, u"Software\\Elsewhere"), win::ERROR_SUCCESS);
    ASSERT_EQ(other.writeDword(u"x", 1), win::ERROR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ZxpFEApi_Test_HaveSettingsChanged(FALSE), code::NotFound);
    peer.writeLine("exit");
    EXPECT_EQ(peer.wait(), 0);
    (void)ZxpFEApi_Test_HaveSettingsChanged(TRUE);
}

TEST_F(CrossProcess, NamedObjectsOfAnotherProgram)
{
    zxp::testing::ChildProcess peer;
    ASSERT_TRUE(peer.start("zxpfeapi_peer"));
    ASSERT_EQ(peer.ask("grab"), "= 1");
    EXPECT_EQ(ZxpFEApi_TestSingleInstanceMutex(), TRUE);
    EXPECT_EQ(ZxpFEApi_GrabSingleInstanceMutex(), FALSE); // a second tray program
    EXPECT_EQ(ZxpFEApi_ReleaseSingleInstanceMutex(), TRUE);

    ASSERT_EQ(peer.ask("block"), "= 0");
    EXPECT_EQ(ZxpFEApi_Block_CanFrontEndLogout(), code::Held);
    EXPECT_EQ(ZxpFEApi_Block_AcquireFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_ReleaseFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_CanFrontEndLogout(), code::Held); // the other program still holds it
    ASSERT_EQ(peer.ask("unblock"), "= 0");
    EXPECT_EQ(ZxpFEApi_Block_CanFrontEndLogout(), code::Ok);

    ASSERT_EQ(peer.ask("block"), "= 0");
    peer.kill(SIGKILL);
    peer.wait();
    // A program that dies gives its objects up with it.
    EXPECT_EQ(ZxpFEApi_Block_CanFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_TestSingleInstanceMutex(), FALSE);
}

} // namespace
} // namespace zxp::feapi::testing
