/*
 * Tests control devices end to end: each test creates a named device around an Echo handler, opens
 * it by name through a ControlDeviceHandle and checks status, returned length and output bytes.
 * Echo counts calls and keeps the last peer, so the tests can tell a request refused before the
 * handler from one the handler failed. The handler captures its Echo by pointer, so an Echo is
 * declared before its device and outlives it.
 */
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "devices/kernel/ControlDevice.h"
#include "formats/disk/Bytes.h"

namespace zxp::kernel {
namespace {

// Echoes the input reversed and reports who asked.
struct Echo
{
    std::atomic<int> calls{0};
    ControlPeer lastPeer;

    ControlDispatch dispatch()
    {
        return [this](const ControlPeer& peer, ControlRequest& request) {
            ++calls;
            lastPeer = peer;
            if (request.code == 0xBAD)
                return STATUS_INVALID_PARAMETER;
            // Reversed in place, then cut to the output room: input 1 2 3 4 with room for two
            // bytes returns 4 3.
            std::reverse(request.buffer.begin(), request.buffer.begin() + request.inputLength);
            request.information = std::min(request.inputLength, request.outputLength);
            return STATUS_SUCCESS;
        };
    }
};

TEST(ControlDevice, PrivateDeviceServesThePrivilegedAndRefusesOthersBeforeDispatch)
{
    struct Case
    {
        PrivilegedPeers privileged;
        NTSTATUS expected;
    };
    // Adding 1000 gives a user id that is not the caller's. The second case turns the flag on only
    // when the tests run as root, and there expects root to be served through the flag alone; the
    // third shows that without it even root is refused.
    const Case cases[] = {
        {PrivilegedPeers{::geteuid(), true}, STATUS_SUCCESS},
        {PrivilegedPeers{::geteuid() + 1000, ::geteuid() == 0},
         ::geteuid() == 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED},
        {PrivilegedPeers{::geteuid() + 1000, false}, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        Echo echo;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto device = ControlDevice::create({"TestPrivate", true, c.privileged}, echo.dispatch(), status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ControlDeviceHandle handle;
        // Opening succeeds for a refused peer too; the refusal comes with the request.
        ASSERT_TRUE(handle.open("TestPrivate"));
        const std::uint8_t input[3] = {1, 2, 3};
        std::uint8_t output[3] = {};
        // Starts at 99 so that the 0 expected after a refusal must have been written by the call.
        std::uint32_t returned = 99;
        EXPECT_EQ(handle.deviceIoControl(0x80042000, input, output, &returned), c.expected);
        EXPECT_EQ(echo.calls.load(), c.expected == STATUS_SUCCESS ? 1 : 0);
        EXPECT_EQ(returned, c.expected == STATUS_SUCCESS ? 3u : 0u);
    }
}

TEST(ControlDevice, PublicDeviceServesEveryoneAndTellsWhoAsked)
{
    Echo echo;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto device = ControlDevice::create({"TestPublic", false, PrivilegedPeers{::geteuid() + 1000, false}},
                                        echo.dispatch(), status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ControlDeviceHandle handle;
    ASSERT_TRUE(handle.open("TestPublic"));
    const std::uint8_t input[4] = {1, 2, 3, 4};
    std::uint8_t output[2] = {};
    std::uint32_t returned = 0;
    ASSERT_EQ(handle.deviceIoControl(1, input, output, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(output[0], 4);
    EXPECT_EQ(output[1], 3);
    EXPECT_EQ(echo.lastPeer.uid, ::geteuid());
    EXPECT_EQ(echo.lastPeer.pid, ::getpid());
    EXPECT_FALSE(echo.lastPeer.privileged);

    // A failed request hands back nothing.
    output[0] = 0x55;
    EXPECT_EQ(handle.deviceIoControl(0xBAD, input, output, &returned), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(output[0], 0x55);
}

TEST(ControlDevice, ANameHeldByALiveDeviceCannotBeTakenOver)
{
    Echo echo;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto first = ControlDevice::create({"TestTaken", false}, echo.dispatch(), status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto second = ControlDevice::create({"TestTaken", false}, echo.dispatch(), status);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);

    // The failed second creation must not have disturbed the first device, which still answers
    // under the name.
    ControlDeviceHandle handle;
    ASSERT_TRUE(handle.open("TestTaken"));
    const std::uint8_t input[1] = {7};
    std::uint8_t output[1] = {};
    EXPECT_EQ(handle.deviceIoControl(1, input, output), STATUS_SUCCESS);

    // Destroying the device makes the open handle fail rather than hang, and frees the name for a
    // new device.
    first.reset();
    EXPECT_EQ(handle.deviceIoControl(1, input, output), STATUS_DEVICE_DOES_NOT_EXIST);
    auto again = ControlDevice::create({"TestTaken", false}, echo.dispatch(), status);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

} // namespace
} // namespace zxp::kernel
