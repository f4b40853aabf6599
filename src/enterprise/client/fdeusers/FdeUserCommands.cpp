#include "enterprise/client/fdeusers/FdeUserCommands.h"

#include <memory>

namespace zxp::enterprise {

void AddFdeUserCommands(CommandTable& table, FdeUserCalls calls)
{
    // One copy of the calls, shared by every handler for as long as the table holds them.
    const auto fde = std::make_shared<const FdeUserCalls>(std::move(calls));
    table.Set(17, 4, [fde](CommandCall& call) { return CommandRevoke(call, *fde); });
    table.Set(22, 5, [fde](CommandCall& call) { return CommandUpdateRecoveryStrings(call, *fde); });
    table.Set(35, 4, [fde](CommandCall& call) { return CommandAdoptWorkstation(call, *fde); });
    table.Set(36, 4, [fde](CommandCall& call) { return CommandSetInstallData(call, *fde); });
}

} // namespace zxp::enterprise
