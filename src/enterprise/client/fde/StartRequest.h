#pragma once
// The start command as its steps pass it on: the parsed parameters and report, and what the checks
// and dialogs decided. Internal to the start handler and its two endings.
#include "enterprise/client/fde/FdeCommands.h"

#include <json/value.h>

namespace zxp::enterprise {

struct FdeStartRequest
{
    Json::Value params;
    Json::Value report;
    std::uint32_t flags = 0;
    std::uint32_t disk = 0;
    std::uint32_t mask = 0xFFFFFFFF;
    std::uint32_t scheme = 0;
    std::uint32_t keyboard = 1033;
    bool sso = false;
    FdeUi::SsoAccount account;

    ~FdeStartRequest() { secureWipe(account.password.data(), account.password.size() * sizeof(char16_t)); }
};

// Start flags from the command's Flags: bit 0 compatibility override, bit 1 bus override (each
// logged).
std::uint32_t FdeCheckFlags(std::uint32_t flags);

// The first start, once every check and dialog passed.
std::uint32_t CommitStartFde(FdeContext& context, CommandCall& call, FdeStartRequest& request);
// A further disk or partitions on a machine that already uses full-disk encryption.
std::uint32_t EncryptAdditionalDisks(FdeContext& context, CommandCall& call, FdeStartRequest& request);

} // namespace zxp::enterprise
