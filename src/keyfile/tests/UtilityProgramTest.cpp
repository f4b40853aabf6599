// The key-file utility's program as its starters run it: the refusals at its start, and `-restore`
// (one chosen file over the current key-file) against a real token agent and a real zxpsrv.
// The agent's key-file header first: Qt's keyword macros would rename one of its fields.
#include "clients/zxpapi/tests/TestAgent.h"

#include "keyfile/UtilityDialog.h"

#include "clients/service/Client.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/zxpapi/zxpapi.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace zxp::keyfile {
namespace {

using zxpapi::testing::TestAgent;

// Binary mode keeps line-end translation from altering the bytes, since key-files are compared
// byte for byte.
std::vector<std::uint8_t> readBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// Replaces waiting with nothing and the clock with a fixed time, so a run neither sleeps nor
// depends on when it happens.
utility::Seams quickSeams()
{
    utility::Seams seams;
    seams.pause = [](std::chrono::milliseconds) {};
    seams.now = [] { return std::chrono::system_clock::from_time_t(1488722829); };
    return seams;
}

// ASSERT_EQ needs a void function and returns only from this one: after a failure here the calling
// test carries on, though it is marked as failed.
void machineDword(std::u16string_view key, std::u16string_view name, std::uint32_t value)
{
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, key, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
    ASSERT_EQ(k.writeDword(name, value), win::ERROR_SUCCESS);
}

TEST(UtilityProgram, RefusesManagedClientsAndAMissingServiceAndEndsQuietlyOffline)
{
    // The wait for a service that is not there is cut short; the answer is the same.
    service::setServiceStartWait(std::chrono::milliseconds(300));
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        // The managed case runs the service, so its refusal can't be put down to a missing one.
        // The other two both lack the service and differ only in the registry value, which turns
        // exit code 1 and a message into 0 and silence.
        bool serviceRuns;
        int exitCode;
        QString says; // empty: nothing is shown
    } cases[] = {
        {"managed by an enterprise server",
         [] { machineDword(u"Software\\Zentrox\\Client\\CentralCtrl", u"DeploymentActive", 1); }, true, 1,
         QStringLiteral("This application is for unmanaged Zentrox+ users only. Please contact your Zentrox+ "
                        "Enterprise Server Administrator for additional information.")},
        {"no service", [] {}, false, 1, QStringLiteral("Zentrox+ service not running.")},
        {"offline standalone",
         [] {
             platform::RegistryKey k;
             ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", win::KEY_ALL_ACCESS),
                       win::ERROR_SUCCESS);
             const std::uint8_t data[] = {1};
             ASSERT_EQ(k.writeBinary(u"RegKF_1", data), win::ERROR_SUCCESS);
         },
         false, 0, QString()},
    };
    for (const Case& c : cases) {
        // Declared before the service so that it is destroyed after it: the service process object
        // goes first at the end of each round.
        TestAgent agent; // a machine of its own for each case
        agent.start({});
        std::unique_ptr<devicelink::testing::ServiceProcess> service;
        if (c.serviceRuns) {
            service = std::make_unique<devicelink::testing::ServiceProcess>("zxpsrv", service::serviceSocketPath());
            ASSERT_TRUE(service->running()) << c.what;
        }
        // The settings go in once the agent has started and before runUtility, which has to find
        // them at its start.
        c.arrange();
        ui::ScriptedPrompts prompts;
        EXPECT_EQ(runUtility({"-restore"}, quickSeams()), c.exitCode) << c.what;
        if (c.says.isEmpty()) {
            EXPECT_TRUE(prompts.shown().empty()) << c.what;
            continue;
        }
        // shown() without a kind counts prompts of every sort, so a file dialog would raise the
        // number above 1. The ASSERT also guards the [0] below.
        ASSERT_EQ(prompts.shown().size(), 1u) << c.what << ": nothing else, no file dialog";
        EXPECT_EQ(prompts.shown()[0].text, c.says) << c.what;
        EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONERROR) << c.what;
    }
    // Puts the wait back to 180000 ms, three minutes, for tests that run later in this process.
    service::setServiceStartWait(std::chrono::milliseconds(180000));
}

class RestoreMode : public ::testing::Test
{
protected:
    // Makes two real key-files with different passwords. The first is installed, then moved to
    // "saved", which frees the place for the second. The agent and the service must be up before
    // Zxp_Initialise and the calls that follow.
    void SetUp() override
    {
        agent.start({});
        service = std::make_unique<devicelink::testing::ServiceProcess>("zxpsrv", service::serviceSocketPath());
        ASSERT_TRUE(service->running());
        ASSERT_EQ(Zxp_Initialise(), 0);
        agent.installKeyFile(u"backup password");
        backup = agent.env().userDir() / "saved" / "old key.dat";
        fs::create_directories(backup.parent_path());
        fs::rename(agent.keyFilePath(), backup);
        agent.installKeyFile(u"current password");
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        // Read only after the token is enabled, so the bytes include anything that enabling may
        // have written to the file.
        current = readBytes(agent.keyFilePath());
        notAKeyFile = agent.env().userDir() / "saved" / "notes.dat";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a test uses the file.
        std::ofstream(notAKeyFile) << "not a key-file";
    }
    // Runs before the members are destroyed, so the library shuts down while the service and the
    // agent still exist.
    void TearDown() override { Zxp_Uninitialise(); }

    TestAgent agent;
    std::unique_ptr<devicelink::testing::ServiceProcess> service;
    fs::path backup, notAKeyFile;
    std::vector<std::uint8_t> current;
};

// The three refusals come first because each compares the key-file with the bytes saved in SetUp.
// The successful restore replaces that file, so it has to be last.
TEST_F(RestoreMode, RestoresTheChosenFileAndRefusesTheCurrentOneOrWhatIsNoKeyFile)
{
    struct Case
    {
        const char* what;
        std::function<fs::path()> choose; // nothing: the file dialog is cancelled
        int exitCode;
        QString says;
        bool restored;
    } cases[] = {
        {"cancelled", nullptr, 1, QString(), false},
        {"the current key-file", [&] { return agent.keyFilePath(); }, 1,
         QStringLiteral("You can not restore the currently active Key-File."), false},
        {"no key-file", [&] { return notAKeyFile; }, 1, QStringLiteral("That is not a valid Key-File."), false},
        {"a backup", [&] { return backup; }, 0, QString(), true},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh script, and its answer is queued before the run because the file
        // dialog asks for it in the middle of runUtility.
        ui::ScriptedPrompts prompts;
        if (c.choose)
            prompts.answerPath(QString::fromStdString(c.choose().string()));
        else
            prompts.answerCancel();
        EXPECT_EQ(runUtility({"-restore"}, quickSeams()), c.exitCode) << c.what;
        // Counts message boxes only, as choosing a file is itself a prompt in this mode.
        const auto boxes = prompts.shown(ui::PromptKind::MessageBox);
        if (c.says.isEmpty()) {
            EXPECT_TRUE(boxes.empty()) << c.what << ": a restore is not announced";
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.what;
            EXPECT_EQ(boxes[0].text, c.says) << c.what;
        }
        // A refusal must leave the current file untouched to the byte. A restore must match the
        // backup, which is read again here from its own place.
        EXPECT_EQ(readBytes(agent.keyFilePath()), c.restored ? readBytes(backup) : current) << c.what;
    }
    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u) << "the token is attached again";
    const std::u16string password = u"backup password";
    // The two key-files have different passwords, so a login with the backup's shows that the
    // attached token uses the restored file and not the one it replaced.
    EXPECT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
}

TEST_F(RestoreMode, ACopyThatFailsIsReportedWithTheSystemsReason)
{
    // The recorded key-file place lies in a folder that is not there: nothing can be written to it.
    const fs::path gone = agent.env().userDir() / "gone" / "tokenstore.dat";
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software", win::KEY_ALL_ACCESS),
              win::ERROR_SUCCESS);
    // Redirects only the target. The chosen backup is still a valid key-file, so the run gets past
    // the checks on the choice and fails at the copy.
    ASSERT_EQ(k.writeString(u"PathToTokenStore", gone.u16string()), win::ERROR_SUCCESS);
    ui::ScriptedPrompts prompts;
    prompts.answerPath(QString::fromStdString(backup.string()));
    // Reports are recorded apart from prompts, which lets the test tell an error report from a
    // plain message box. Both recorders must exist before the run.
    feapi::dialogs::ScriptedReports reports;
    EXPECT_EQ(runUtility({"-restore"}, quickSeams()), 1);
    EXPECT_TRUE(prompts.shown(ui::PromptKind::MessageBox).empty()) << "a report, not a bare box";
    ASSERT_EQ(reports.shown().size(), 1u);
    EXPECT_EQ(
        reports.shown()[0].message,
        QStringLiteral("An error occurred restoring your Key-File.\n\nThe system cannot find the file specified."));
    // Code 2 is the Windows error whose text ends the message above. The details give it as eight
    // hex digits.
    EXPECT_TRUE(reports.shown()[0].details.contains(QStringLiteral("(Error 0x00000002)")))
        << reports.shown()[0].details.toStdString();
    // The failed run must not leave a file behind, nor create the absent folder in order to write
    // one.
    EXPECT_FALSE(fs::exists(gone));
}

} // namespace
} // namespace zxp::keyfile
