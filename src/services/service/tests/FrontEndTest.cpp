// The front-end library's disk-encryption queries through its built-in service client, the
// service client library and a running zxpsrv, down to a fake of the driver host's devices.
#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/ControlDevice.h"
#include "frontend-api/ZxpFEApi.h"
#include "services/service/tests/FakeDriver.h"

namespace zxp::service {
namespace {

using testing::FakeDriver;
using testing::userBlock;

// The handler keeps a reference to the driver, so the driver must outlive the returned device. The
// test declares the driver first, and reverse destruction order then removes the device before it.
std::unique_ptr<kernel::ControlDevice> fakePrivateDevice(FakeDriver& driver)
{
    kernel::ControlDeviceOptions options;
    options.name = fde::kPrivateDeviceName;
    options.privateDevice = true;
    kernel::NTSTATUS status = 0;
    auto device = kernel::ControlDevice::create(
        options,
        [&driver](const kernel::ControlPeer&, kernel::ControlRequest& request) {
            // One buffer carries the request in and the answer out, so a request whose two lengths
            // differ is turned down before the driver sees it.
            if (request.inputLength != request.outputLength ||
                !driver.answer(false, request.code, {request.buffer.data(), request.inputLength}))
                return kernel::STATUS_INVALID_PARAMETER;
            request.information = request.outputLength;
            return kernel::STATUS_SUCCESS;
        },
        status);
    // A non-fatal check, because gtest's ASSERT macros return without a value and this function
    // has to return the device.
    EXPECT_EQ(status, kernel::STATUS_SUCCESS);
    return device;
}

TEST(FrontEndThroughService, WithoutTheServiceEncryptionReadsAsNotInUse)
{
    // Both start as TRUE, so reading FALSE afterwards proves that the query wrote them.
    BOOL inUse = TRUE, recovery = TRUE;
    EXPECT_EQ(ZxpFEApi_QueryFDEState(&inUse, &recovery), 0u);
    EXPECT_EQ(inUse, FALSE);
    EXPECT_EQ(recovery, FALSE);
    // The inner cast makes the code a signed 32-bit value first, so one with its top bit set
    // widens to a negative intptr_t.
    EXPECT_EQ(ZxpFEApi_DoStartupTasks(nullptr, nullptr, nullptr, nullptr),
              static_cast<std::intptr_t>(static_cast<std::int32_t>(kServiceNotRunning)));
}

TEST(FrontEndThroughService, CurrentPreBootUserFlagsEndToEnd)
{
    FakeDriver driver;
    driver.userLimit = 3;
    driver.blocks[0] = userBlock("admin", 0, 0xF0, 0xFF);
    // The flags differ from slot 0 only in the lowest bit, so the 0xF1 expected below can come
    // only from the signed-in slot 1.
    driver.blocks[1] = userBlock("jo", 0, 0xF1, 0xFF);
    driver.signedInSlot = 1;
    driver.loginFlags = 0x01;
    auto device = fakePrivateDevice(driver);
    devicelink::testing::ServiceProcess service("zxpsrv", serviceSocketPath());
    ASSERT_TRUE(service.running());

    BOOL inUse = FALSE, recovery = FALSE;
    EXPECT_EQ(ZxpFEApi_QueryFDEState(&inUse, &recovery), 0u);
    EXPECT_EQ(inUse, TRUE);
    EXPECT_EQ(recovery, TRUE);
    std::uint32_t flags = 0;
    ASSERT_EQ(ZxpFEApi_QueryCurrentFDEUserFlags(&flags), 0u);
    EXPECT_EQ(flags, 0xF1u);
    EXPECT_EQ(ZxpFEApi_DoStartupTasks(nullptr, nullptr, nullptr, nullptr), 0);

    // The signed-in slot holds nobody: the library's own "user not found".
    {
        // The guard's scope closes before the query that follows; a handler that needed this lock
        // would otherwise wait on the test. Slot 2 is within the limit of 3, but no user block was
        // put there.
        std::lock_guard guard(driver.lock);
        driver.signedInSlot = 2;
    }
    EXPECT_EQ(ZxpFEApi_QueryCurrentFDEUserFlags(&flags), 0xC0010003u);
}

} // namespace
} // namespace zxp::service
