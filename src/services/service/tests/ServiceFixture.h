#pragma once
// The service with a fake driver host behind it, and requests sent to it as a chosen caller.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "clients/service/ServiceProtocol.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/Service.h"
#include "services/service/tests/FakeDriver.h"

#include <openssl/sha.h>

#include <array>
#include <string_view>

namespace zxp::service::testing {

constexpr uid_t kUser = 4242;
constexpr uid_t kOtherUser = 4343;

class ServiceTest : public ::testing::Test
{
protected:
    ServiceTest() : control(driver)
    {
        options.owner = 0;
        options.fde = &control;
        options.firmwareDir = platform::placePath(platform::Place::MachineState) / "firmware";
    }

    Service& service()
    {
        if (!m_service)
            m_service = std::make_unique<Service>(options);
        return *m_service;
    }

    static Caller user(uid_t uid = kUser) { return Caller{100, uid, uid, false}; }
    static Caller admin() { return Caller{100, kUser, kUser, true}; }

    // The call's result and its outputs; a refused request gives the transport error instead.
    std::uint32_t call(const Caller& caller, Op op, WireWriter request, std::vector<std::uint8_t>* outputs = nullptr)
    {
        devicelink::DeviceReply reply;
        service().handle(caller, static_cast<std::uint32_t>(op), request.data(), reply);
        if (reply.error != 0)
            return 0xE0000000 | reply.error;
        EXPECT_GE(reply.data.size(), 4u);
        WireReader in(reply.data);
        const std::uint32_t result = in.u32();
        if (outputs != nullptr)
            outputs->assign(reply.data.begin() + 4, reply.data.end());
        return result;
    }

    // Whether the caller's token is suspended for the context (1) or not (0).
    std::uint32_t state(const Caller& caller, std::uint64_t context)
    {
        WireWriter w;
        w.u64(context);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(call(caller, Op::TokenGetSuspendState, std::move(w), &out), 0u);
        return WireReader(out).u32();
    }

    std::uint32_t suspend(const Caller& caller, std::uint64_t context, std::uint32_t minutes)
    {
        WireWriter w;
        w.u64(context).u32(minutes);
        return call(caller, Op::TokenSuspendPolicy, std::move(w));
    }

    std::uint32_t adjust(const Caller& caller, std::u16string_view key, std::u16string_view name, std::uint32_t type,
                         std::uint64_t value)
    {
        WireWriter w;
        w.text(key).text(name).u32(type).u64(value).bytes({});
        return call(caller, Op::MakeAdjustments, std::move(w));
    }

    // HKLM's DeploymentActive: the machine is managed by an enterprise server (non-zero).
    static void manage(std::uint32_t active)
    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"DeploymentActive", active), win::ERROR_SUCCESS);
    }

    FakeDriver driver;
    FakeControl control;
    ServiceOptions options;

    // The next call starts a service with the options as they are then.
    void restart() { m_service.reset(); }

private:
    std::unique_ptr<Service> m_service;
};

// What the server does: a workstation update's region encrypted under the workstation key, the
// counter from the message id.
inline std::vector<std::uint8_t> serverSeal(const std::array<std::uint8_t, 32>& key, std::string_view id,
                                            std::vector<std::uint8_t> plain)
{
    std::array<std::uint8_t, 32> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest.data());
    EXPECT_EQ(enterprise::DecryptAesCtr(key, std::span<const std::uint8_t, 16>(digest.data(), 16), plain), 0u);
    return plain;
}

} // namespace zxp::service::testing
