/*
 * Forwards the service calls to the ZXPCOMM functions and holds the one process-wide pointer that
 * decides which client is in use. Callers fetch the current client through serviceClient for their
 * calls, and setServiceClient swaps it. The pointer starts at the built-in client and is not set
 * to null.
 */
#include "frontend-api/ServiceClient.h"

#include <atomic>
#include <cstring>

#include "clients/service/ZxpComm.h"

namespace zxp::feapi {

namespace {

// The service client library. When the service cannot be reached its calls answer "not running",
// and disk encryption then reads as not in use.
class LibraryService final : public ServiceClient
{
public:
    std::uint32_t tokenGetSuspendPolicyState(std::uint64_t context, std::uint32_t* state) override
    {
        return ZXPCOMM_TOKEN_GetSuspendPolicyState(context, state);
    }
    std::uint32_t tokenSuspendPolicy(std::uint64_t context, std::uint32_t minutes) override
    {
        return ZXPCOMM_TOKEN_SuspendPolicy(context, minutes);
    }
    std::uint32_t fdeCheckUninstallConditions() override
    {
        const std::uint32_t st = ZXPCOMM_FDE_CheckUninstallConditions();
        // Non-zero would be read as encryption in use, so the not-running code 0xE0000426 has to
        // become 0. Other failure codes pass through and still count as non-zero.
        return st == kServiceNotRunning ? 0 : st;
    }
    std::uint32_t fdeGetRecoveryState() override { return ZXPCOMM_FDE_GetRecoveryState(); }
    std::uint32_t fdeGetHookInfo(std::uint8_t* record) override { return ZXPCOMM_FDE_GetHookInfo(record); }
    std::uint32_t fdeGetUserLimit(std::uint32_t* limit) override { return ZXPCOMM_FDE_GetUserLimit(limit); }
    std::uint32_t fdeGetUserList(std::uint8_t* buffer, std::uint32_t* size) override
    {
        return ZXPCOMM_FDE_GetUserList(buffer, size);
    }
    std::uint32_t fdeGetNewWorkstationID(std::uint8_t* id, std::uint32_t* second) override
    {
        return ZXPCOMM_FDE_GetNewWorkstationID(id, second);
    }
    std::intptr_t doStartupTasks(void* first, void* second, void* third, void* fourth) override
    {
        return ZXPCOMM_StartupTasks(first, second, third, fourth);
    }
};

LibraryService g_library;
std::atomic<ServiceClient*> g_client{&g_library};

} // namespace

ServiceClient& serviceClient()
{
    return *g_client.load();
}

// The exchange is atomic, but ownership stays with the caller: a replacement must outlive its use,
// since serviceClient hands out a plain reference to it.
ServiceClient* setServiceClient(ServiceClient* client)
{
    return g_client.exchange(client != nullptr ? client : &g_library);
}

} // namespace zxp::feapi
