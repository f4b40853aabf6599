#pragma once
// The driver host's private device in the test's own process, serving the driver's real request
// path on a driver context whose single-sign-on state the test sets.
#include <atomic>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/ControlDevice.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Driver.h"

namespace zxp::sso::testing {

class DriverStandIn
{
public:
    explicit DriverStandIn(kernel::PrivilegedPeers privileged = kernel::defaultPrivilegedPeers()) : m_context(host())
    {
        kernel::ControlDeviceOptions options;
        options.name = fde::kPrivateDeviceName;
        options.privateDevice = true;
        options.privileged = privileged;
        kernel::NTSTATUS status = kernel::STATUS_UNSUCCESSFUL;
        m_device = kernel::ControlDevice::create(
            options,
            [this](const kernel::ControlPeer& peer, kernel::ControlRequest& request) {
                if (request.code == fde::IOCTL_ZXPFDE_DROPSSOCREDENTIAL)
                    ++m_drops;
                return fde::DispatchPrivateRequest(m_context, peer, request);
            },
            status);
        EXPECT_EQ(status, kernel::STATUS_SUCCESS);
    }
    ~DriverStandIn() { m_device.reset(); }

    // What re-initialisation leaves after a pre-boot login with single sign-on.
    void keep(const char16_t* user, const char16_t* domain, const char* password)
    {
        kernel::PoolBuffer kept(std::strlen(password) + 1, kernel::poolTag("test"));
        std::memcpy(kept.data(), password, kept.size());
        m_context.ssoPassword = std::move(kept);
        ASSERT_EQ(m_context.windowsUserName.Assign(user), 0);
        ASSERT_EQ(m_context.windowsDomainName.Assign(domain), 0);
        m_context.ssoPending = true;
        m_context.reinitDone = true;
    }
    // As start-up leaves it: the password taken from the hand-over block, the account not yet known.
    void keepBeforeReinitialisation(const char* password)
    {
        kernel::PoolBuffer kept(std::strlen(password) + 1, kernel::poolTag("test"));
        std::memcpy(kept.data(), password, kept.size());
        m_context.ssoPassword = std::move(kept);
        m_context.ssoPending = true;
    }
    bool pending() const { return m_context.ssoPending.load() || static_cast<bool>(m_context.ssoPassword); }
    // How many drop requests reached the device.
    int drops() const { return m_drops.load(); }

private:
    static fde::DriverHost host()
    {
        fde::DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }

    fde::CZXPFDE_Driver m_context;
    std::atomic<int> m_drops{0};
    std::unique_ptr<kernel::ControlDevice> m_device;
};

} // namespace zxp::sso::testing
