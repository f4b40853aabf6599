// The workstation command dispatch over arbitrary decrypted updates: the first four input bytes are
// the region length the payload claims, the rest is the region (message id, update type, command
// block). Nothing leaves the process: the service, the server and the user are stand-ins.
#include "base/ByteOrder.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/checks/fuzz/QuietCheckUi.h"
#include "enterprise/client/protocol/RegistryCommand.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace zxp::enterprise;

using fuzzing::QuietUi;

CheckCalls quietCalls()
{
    CheckCalls c;
    c.decryptWorkstationUpdate = [](std::string_view, std::span<std::uint8_t>) { return 0u; };
    c.systemReport = [](std::uint32_t, std::uint32_t, std::string& text) {
        text = "{}";
        return 0u;
    };
    c.resetSafeStart = [] { return 0u; };
    c.resumeAction = [](std::uint32_t, std::uint32_t) { return 0u; };
    c.checkUninstallConditions = [] { return 0xC00C0001u; };
    c.bootDisk = [](std::uint32_t& disk) { return disk = 0, 0u; };
    c.preCheck = [](std::uint32_t) { return 0u; };
    c.applyMachineRegistry = [](std::string_view) { return 0u; };
    c.fileTimeNow = [] { return std::uint64_t{133000000000000000ULL}; };
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ClientState app;
    static QuietUi ui;
    static ServerChecks checks(app, ui, quietCalls());
    static const bool quietRegistry = [] {
        // The registry text is parsed, never written: its own target writes nothing either.
        checks.Commands().Set(38, 4, [](CommandCall& call) {
            return ProcessRegistryChange(call.params, [](const RegistryParseState&) { return 0u; });
        });
        return true;
    }();
    (void)quietRegistry;
    if (size < 4)
        return 0;
    std::vector<std::uint8_t> payload(kPayloadRegion + size - 4);
    zxp::storeLe32(payload.data(), kUpdateMagic);
    std::memcpy(payload.data() + 12, data, 4);
    std::memcpy(payload.data() + kPayloadRegion, data + 4, size - 4);
    CEnterpriseProxyCallbackItem item;
    item.kind = 3;
    item.messageId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    item.payload = payload;
    item.handled = 1;
    checks.ProcessWorkstationUpdate(item);
    return 0;
}
