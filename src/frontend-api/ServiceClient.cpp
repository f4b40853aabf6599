#include "frontend-api/ServiceClient.h"

#include <atomic>
#include <cstring>

namespace zxp::feapi {

namespace {

// No service to ask yet: every call answers that it is not running, and disk encryption reads as
// not in use.
class NoService final : public ServiceClient
{
public:
    std::uint32_t tokenGetSuspendPolicyState(std::uint64_t, std::uint32_t*) override { return kServiceNotRunning; }
    std::uint32_t tokenSuspendPolicy(std::uint64_t, std::uint32_t) override { return kServiceNotRunning; }
    std::uint32_t fdeCheckUninstallConditions() override { return 0; }
    std::uint32_t fdeGetRecoveryState() override { return kServiceNotRunning; }
    std::uint32_t fdeGetHookInfo(std::uint8_t*) override { return kServiceNotRunning; }
    std::uint32_t fdeGetUserLimit(std::uint32_t*) override { return kServiceNotRunning; }
    std::uint32_t fdeGetUserList(std::uint8_t*, std::uint32_t*) override { return kServiceNotRunning; }
    std::uint32_t fdeGetNewWorkstationID(std::uint8_t*, std::uint32_t*) override { return kServiceNotRunning; }
    std::intptr_t doStartupTasks(void*, void*, void*, void*) override
    {
        return static_cast<std::intptr_t>(static_cast<std::int32_t>(kServiceNotRunning));
    }
};

NoService g_noService;
std::atomic<ServiceClient*> g_client{&g_noService};

} // namespace

ServiceClient& serviceClient()
{
    return *g_client.load();
}

ServiceClient* setServiceClient(ServiceClient* client)
{
    return g_client.exchange(client != nullptr ? client : &g_noService);
}

} // namespace zxp::feapi
