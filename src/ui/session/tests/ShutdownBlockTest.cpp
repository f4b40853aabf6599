// The shutdown block against a fake logind, and the log-off block against a fake desktop portal, each
// on a private bus of the test's own.
#include "ui/session/ShutdownBlock.h"

#include "testing/Capabilities.h"
#include "ui/session/tests/FakeLogind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zxp::ui {
namespace {

// The fake keeps the read end of a pipe and the block holds the write end, so the end of the block
// shows as end-of-file on the fake's side.
TEST(ShutdownBlock, HoldsLogindsBlockOnShutdownForItsLifetime)
{
    testing::FakeLogind logind;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    // An optional lets the block be destroyed in mid-test, while the fake is still there to
    // notice.
    std::optional<ShutdownBlock> block;
    block.emplace(QStringLiteral("Zentrox+"), QStringLiteral("Setting a password"));
    EXPECT_TRUE(block->held()) << block->failure().toStdString();
    EXPECT_TRUE(block->failure().isEmpty());
    const auto inhibitors = logind.inhibitors();
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, QStringLiteral("shutdown"));
    EXPECT_EQ(inhibitors[0].mode, QStringLiteral("block"));
    EXPECT_EQ(inhibitors[0].who, QStringLiteral("Zentrox+"));
    EXPECT_EQ(inhibitors[0].why, QStringLiteral("Setting a password"));
    // Polls the pipe without waiting: no end-of-file yet means that some copy of the write end is
    // still open.
    EXPECT_TRUE(logind.held(0));
    block.reset();
    EXPECT_TRUE(logind.released(0)) << "the block outlived its holder";
}

// The bus itself runs, so what fails is the call to a service name nobody owns; the constructor
// has to come back with a reason instead of a hold.
TEST(ShutdownBlock, WithoutLogindNoneIsHeldAndTheReasonIsGiven)
{
    // A bus with nobody on it in logind's place.
    tray::testing::PrivateBus bus;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(bus.start());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8().constData(), 1);
    const ShutdownBlock block(QStringLiteral("Zentrox+"), QStringLiteral("Setting a password"));
    EXPECT_FALSE(block.held());
    EXPECT_FALSE(block.failure().isEmpty());
}

TEST(LogoutBlock, AsksTheDesktopsPortalToHoldOffLogOffForItsLifetime)
{
    testing::FakeInhibitPortal portal;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(portal.start());
    std::optional<LogoutBlock> block;
    block.emplace(QStringLiteral("Setting a password"));
    EXPECT_TRUE(block->held()) << block->failure().toStdString();
    // This is a copy of the fake's record and does not follow later changes, so it is fetched
    // again after the reset.
    auto requests = portal.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].flags, 1u) << "log-off only";
    EXPECT_EQ(requests[0].reason, QStringLiteral("Setting a password"));
    EXPECT_FALSE(requests[0].closed);
    block.reset();
    requests = portal.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Checked at once, without the wait that released() allows for logind's pipe, so the
    // destructor may return only when the portal has handled Close.
    EXPECT_TRUE(requests[0].closed) << "the hold outlived its holder";
}

TEST(LogoutBlock, WithoutAPortalNoneIsHeldAndTheReasonIsGiven)
{
    tray::testing::PrivateBus bus;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(bus.start());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8().constData(), 1);
    const LogoutBlock block(QStringLiteral("Setting a password"));
    EXPECT_FALSE(block.held());
    EXPECT_FALSE(block.failure().isEmpty());
}

} // namespace
} // namespace zxp::ui
