#pragma once
// A root service's way to the keys of one account's logged-in key-file: the account's own agent
// transforms the data, so the key material never leaves it. The agent takes only transforms from
// root (see AgentServer); this side checks that the agent it reached runs as that account.
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/Transforms.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>

namespace zxp::zxpapi {

// How long a root service waits on a user's agent for any one step.
inline constexpr std::chrono::milliseconds kUserAgentTimeout{5000};

// Transforms `data` in place (at most protocol::kMaxChunk bytes) with the key (keyId, keySubId) of
// the key-file attached to the agent in `runtimeFolder` (the account's session runtime place),
// which must run as `uid`. NotFound when no agent listens there or its key-file does not hold the
// key; Refused while it is not logged in or when the agent there is not the account's (AccessDenied
// as extended code); AgentUnavailable when it does not answer in time. On any failure `data` is
// wiped.
Status transformWithAgentOf(std::uint32_t uid, const std::filesystem::path& runtimeFolder, std::uint32_t keyId,
                            std::uint16_t keySubId, IvView iv, std::uint64_t offset, std::span<std::uint8_t> data,
                            std::chrono::milliseconds timeout = kUserAgentTimeout);

} // namespace zxp::zxpapi
