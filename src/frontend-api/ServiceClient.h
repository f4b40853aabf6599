#pragma once
// The calls this library makes to the suite's background service (token policy suspension, disk
// encryption state, the workstation identifier, start-up tasks). The built-in client calls the
// service client library ZxpComm64, which answers "service not running" when the service cannot be
// reached; tests put a double in its place that returns the records the callers expect.
#include <cstddef>
#include <cstdint>

namespace zxp::feapi {

// Windows error 1062 (the service has not been started), as a failure code: negative, so the callers
// that test "result not negative" see a failure.
inline constexpr std::uint32_t kServiceNotRunning = 0xE0000426;

// The hook information record: 90 bytes; byte 16 is the index of the pre-boot user of this boot.
inline constexpr std::size_t kHookInfoSize = 90;
inline constexpr std::size_t kHookInfoUserIndex = 16;
// The pre-boot user list: a 12-byte head (tag, reserved, count) and 58-byte entries.
inline constexpr std::uint32_t kUserListTag = 0x4645554C; // "LUEF"
inline constexpr std::size_t kUserListHead = 12;
inline constexpr std::size_t kUserListSlack = 13;
inline constexpr std::size_t kUserEntrySize = 58;
inline constexpr std::size_t kUserEntryInUse = 0;
inline constexpr std::size_t kUserEntryFlags = 24;
inline constexpr std::size_t kUserEntryIndex = 53;

class ServiceClient
{
public:
    virtual ~ServiceClient() = default;

    // Results below 0x80000000 are success, as the callers test them ("not negative").
    virtual std::uint32_t tokenGetSuspendPolicyState(std::uint64_t context, std::uint32_t* state) = 0;
    virtual std::uint32_t tokenSuspendPolicy(std::uint64_t context, std::uint32_t minutes) = 0;
    // Non-zero when full-disk encryption is in use on this machine.
    virtual std::uint32_t fdeCheckUninstallConditions() = 0;
    virtual std::uint32_t fdeGetRecoveryState() = 0;
    virtual std::uint32_t fdeGetHookInfo(std::uint8_t* record /* kHookInfoSize bytes */) = 0;
    virtual std::uint32_t fdeGetUserLimit(std::uint32_t* limit) = 0;
    virtual std::uint32_t fdeGetUserList(std::uint8_t* buffer, std::uint32_t* size) = 0;
    virtual std::uint32_t fdeGetNewWorkstationID(std::uint8_t* id /* 16 bytes */, std::uint32_t* second) = 0;
    // Ordinal 2 of the client library: the service's start-up tasks.
    virtual std::intptr_t doStartupTasks(void* first, void* second, void* third, void* fourth) = 0;
};

ServiceClient& serviceClient();
// Replaces the client; null puts the built-in one (the service client library) back. Returns the one in use before.
ServiceClient* setServiceClient(ServiceClient* client);

} // namespace zxp::feapi
