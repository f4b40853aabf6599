#include "enterprise/client/fdeusers/FdeUserCommands.h"

#include <memory>

namespace zxp::enterprise {

void AddFdeUserCommands(CommandTable& table, FdeContext& context, FdeUserCalls calls)
{
    // One copy of the calls, shared by every handler for as long as the table holds them.
    const auto fde = std::make_shared<const FdeUserCalls>(std::move(calls));
    FdeContext* shared = &context;
    table.Set(2, 5, [shared, fde](CommandCall& call) {
        return WithKeyboardLibrary(*shared, [&] { return CommandAddFdeUser(call, *shared, *fde); });
    });
    table.Set(3, 5, [fde](CommandCall& call) { return CommandRenameFdeUser(call, *fde); });
    table.Set(4, 5, [fde](CommandCall& call) { return CommandChangeAdminPassword(call, *fde); });
    table.Set(5, 5, [fde](CommandCall& call) { return CommandDeleteUser(call, *fde); });
    table.Set(6, 5, [fde](CommandCall& call) { return CommandForceFdePasswordChange(call, *fde); });
    table.Set(7, 5, [fde](CommandCall& call) { return CommandUpdateRecovery(call, *fde); });
    table.Set(14, 5, [](CommandCall& call) { return CommandDisableFdeLogins(call); });
    table.Set(23, 5, [shared, fde](CommandCall& call) { return CommandModifyFdeUser(call, *shared, *fde); });
    table.Set(17, 4, [fde](CommandCall& call) { return CommandRevoke(call, *fde); });
    table.Set(22, 5, [fde](CommandCall& call) { return CommandUpdateRecoveryStrings(call, *fde); });
    table.Set(35, 4, [fde](CommandCall& call) {
        // The server marks a command meant to be carried out with bit 0; without it nobody is adopted.
        if ((call.flags() & 1) == 0)
            return kFdeNeedsFlagOrVersion;
        return CommandAdoptWorkstation(call, *fde);
    });
    table.Set(36, 4, [fde](CommandCall& call) { return CommandSetInstallData(call, *fde); });
}

} // namespace zxp::enterprise
