// The user administration codes end to end: a loaded driver, a boot disk with a pre-boot file system,
// and the tools' client sending its records through the control device sockets.
#include <unistd.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "testing/TestEnvironment.h"

#include "clients/fdecontrol/FdeControlClient.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/tests/UserStoreFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;
using client::Device;
using client::FdeControlClient;
using client::FdeRequest;

class UserAdminSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetKeyRequestSemaphore();
        m_host.parameters = &m_parameters;
        m_host.powerSupplyRoot.clear();
    }
    void TearDown() override
    {
        if (m_context != nullptr) {
            // The disk belongs to the test, not to the driver.
            for (auto& d : m_context->disks)
                d = nullptr;
            m_context->diskCount = 0;
        }
        ZxpFdeUnload();
        SetAdministratorGroup(std::nullopt);
    }

    // Loads the driver; its boot disk carries the first administrator in slot 0 and the system data
    // block is in memory, as after a start on an encrypted machine.
    void start(bool privilegedCaller = true)
    {
        if (!privilegedCaller)
            m_host.privileged = PrivilegedPeers{::geteuid() + 1000, false};
        ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
        m_context = ZxpFdeContext();
        ASSERT_NE(m_context, nullptr);
        ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
        std::uint8_t* systemData = m_context->systemDataBlock.data();
        for (std::size_t i = 0; i < sdb::kMachineSecretSize; ++i)
            systemData[sdb::kMachineSecret + i] = static_cast<std::uint8_t>(0x5A ^ (i * 13));
        m_context->loaderFsPresent = true;
        m_context->disks[0] = &m_boot->disk;
        m_context->diskCount = 1;
        Block slot0 = plainBlock("admin", 0, 0xF0);
        zxp::storeLe32(slot0.data() + userblock::kPolicy, 0x80000000);
        m_boot->putSlot(0, referenceSeal(slot0, m_admin.data()));
    }

    static std::uint32_t call(Device device, std::uint32_t code, FdeRequest& request)
    {
        FdeControlClient client;
        EXPECT_TRUE(client.open(device));
        EXPECT_EQ(client.call(code, request), STATUS_SUCCESS);
        return request.result();
    }
    static void putName(FdeRequest& r, std::size_t at, const char* name) { r.put(at, nameOf(name)); }
    static void putDigest(FdeRequest& r, std::size_t at, const Digest& d) { r.put(at, d); }

    // The slot whose stored block carries the name, or -1.
    std::int32_t slotNamed(const char* name)
    {
        for (std::uint32_t s = 0; s < 254; ++s) {
            const Block b = m_boot->slot(s);
            if (IsUserBlock(b.data()) && UserNamesEqual(b.data() + userblock::kName, nameOf(name).data()))
                return static_cast<std::int32_t>(s);
        }
        return -1;
    }
    bool opens(std::int32_t slot, const Digest& d)
    {
        const Block plain = referenceOpen(m_boot->slot(static_cast<std::uint32_t>(slot)), d.data());
        return zxp::loadLe32(plain.data() + userblock::kCheckValue) == userblock::kCheckValueWord;
    }

    // Each test its own machine: the system data file and the device sockets live in its places.
    zxp::testing::ScopedTestEnvironment m_environment;
    MemoryParameterStore m_parameters;
    DriverHost m_host;
    CZXPFDE_Driver* m_context = nullptr;
    std::unique_ptr<PrebootDisk> m_boot = std::make_unique<PrebootDisk>(0);
    Digest m_admin = digestOf("first administrator");
};

TEST_F(UserAdminSocket, AUserIsAddedVerifiedChangedAndRemovedThroughTheDevice)
{
    start();
    const Digest password = digestOf("alma's password");
    const Digest changed = digestOf("alma's new password");

    FdeRequest add;
    add.setU32(520, 1);
    putDigest(add, 524, m_admin);
    putName(add, 560, "alma");
    putDigest(add, 580, password);
    ASSERT_EQ(call(Device::Private, IOCTL_ZXPFDE_USERADMIN, add), kResultSuccess);
    const std::int32_t slot = slotNamed("alma");
    ASSERT_GT(slot, 0);
    EXPECT_TRUE(opens(slot, password));

    // The password is verified against the block named by its identity; a wrong one changes nothing.
    const Block stored = m_boot->slot(static_cast<std::uint32_t>(slot));
    FdeRequest wrong;
    wrong.put(524, std::span(stored.data() + userblock::kIdentity, userblock::kIdentityLength));
    putDigest(wrong, 540, changed);
    putDigest(wrong, 572, changed);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_VERIFYUSER, wrong), kResultRefused);
    EXPECT_EQ(m_boot->slot(static_cast<std::uint32_t>(slot)), stored);
    FdeRequest verify;
    verify.put(524, std::span(stored.data() + userblock::kIdentity, userblock::kIdentityLength));
    putDigest(verify, 540, password);
    putDigest(verify, 572, password);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_VERIFYUSER, verify), kResultSuccess);
    EXPECT_TRUE(opens(slot, password));

    // The user changes the password with the old one: the authorising slot is the user's own.
    FdeRequest refused;
    refused.setU8(520, static_cast<std::uint8_t>(slot));
    refused.setU8(524, static_cast<std::uint8_t>(slot));
    putDigest(refused, 528, changed);
    putDigest(refused, 560, changed);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_CHANGEPASSWORD, refused), kResultRefused);
    EXPECT_TRUE(opens(slot, password));
    FdeRequest change;
    change.setU8(520, static_cast<std::uint8_t>(slot));
    change.setU8(524, static_cast<std::uint8_t>(slot));
    putDigest(change, 528, password);
    putDigest(change, 560, changed);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_CHANGEPASSWORD, change), kResultSuccess);
    EXPECT_TRUE(opens(slot, changed));
    EXPECT_FALSE(opens(slot, password));

    FdeRequest remove;
    remove.setU32(520, 2);
    putDigest(remove, 524, m_admin);
    putName(remove, 560, "ALMA"); // by name, without regard to case
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_USERADMIN, remove), kResultSuccess);
    EXPECT_EQ(slotNamed("alma"), -1);
    EXPECT_TRUE(IsUserBlock(m_boot->slot(0).data()));
    FdeRequest again;
    again.setU32(520, 2);
    putDigest(again, 524, m_admin);
    putName(again, 560, "alma");
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_USERADMIN, again), kResultUserNotFound);
}

TEST_F(UserAdminSocket, APeerWithoutPrivilegeIsRefusedAndChangesNothing)
{
    start(false);
    SetAdministratorGroup(std::nullopt);
    const Block before = m_boot->slot(1);
    const Block admin = m_boot->slot(0);

    FdeRequest add;
    add.setU32(520, 1);
    putDigest(add, 524, m_admin);
    putName(add, 560, "mallory");
    putDigest(add, 580, digestOf("m"));
    FdeControlClient privateDevice;
    ASSERT_TRUE(privateDevice.open(Device::Private));
    EXPECT_EQ(privateDevice.call(IOCTL_ZXPFDE_USERADMIN, add), STATUS_ACCESS_DENIED);
    EXPECT_EQ(m_boot->slot(1), before);

    // On the public device the administrator block and the signed-in user's data stay out of reach.
    FdeRequest security(kLargeRecordSize);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_GETSECURITYBLOCK, security), kResultRefused);
    for (std::size_t i = 520; i < kLargeRecordSize; ++i)
        ASSERT_EQ(security.u8(i), 0) << "byte " << i;
    FdeRequest sso(kLargeRecordSize);
    putDigest(sso, 524, digestOf("taken over"));
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_SETLOGONUSERSSODATA, sso), kResultRefused);
    EXPECT_EQ(m_boot->slot(0), admin);
}

} // namespace
} // namespace zxp::fde
