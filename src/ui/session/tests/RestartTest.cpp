// The machine's restart against a fake logind that refuses what real logind refuses.
#include "ui/session/Restart.h"

#include "testing/Capabilities.h"
#include "ui/session/tests/FakeLogind.h"

#include <gtest/gtest.h>

namespace zxp::ui {
namespace {

// Each row sets the fake's answers, calls mayRestart and restartMachine over one connection, and
// checks the fake's record of Reboot calls. In the third row a restart may be asked for but is
// then refused, so mayRestart is true while restartMachine has to report false.
TEST(Restart, LetsPolkitAskWhereItMustAndSaysWhenTheMachineIsNotRestarting)
{
    testing::FakeLogind logind;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    // Connects by the fake's address under a name of its own; the same name is needed at the end
    // to disconnect.
    QDBusConnection system = QDBusConnection::connectToBus(logind.address(), QStringLiteral("restart-test"));
    ASSERT_TRUE(system.isConnected());
    const struct
    {
        const char* canReboot;
        const char* refusal; // polkit's answer to the question; empty: granted
        bool may, restarted;
    } cases[] = {
        {"yes", "", true, true},
        {"challenge", "", true, true},
        {"challenge", "org.freedesktop.DBus.Error.AccessDenied", true, false},
        {"no", "", false, false},
        {"na", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.canReboot) + " " + c.refusal);
        testing::FakeLogind::Answers answers;
        answers.canReboot = QString::fromLatin1(c.canReboot);
        answers.rebootError = QString::fromLatin1(c.refusal);
        logind.setAnswers(answers);
        // The record grows from row to row, since setAnswers leaves it alone: the second row
        // starts at 1 and must end at 2, while the "no" row starts at 3 and must stay there.
        const std::size_t before = logind.reboots().size();
        EXPECT_EQ(mayRestart(system), c.may);
        EXPECT_EQ(restartMachine(system), c.restarted);
        const std::vector<bool> reboots = logind.reboots();
        ASSERT_EQ(reboots.size(), before + (c.may ? 1 : 0)) << "only a session that may restart asks";
        if (c.may) {
            EXPECT_TRUE(reboots.back()) << "interactive, so that polkit may ask";
        }
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("restart-test"));
    // Nobody answering is no restart.
    EXPECT_FALSE(restartMachine(QDBusConnection(QStringLiteral("not-connected"))));
}

} // namespace
} // namespace zxp::ui
