#pragma once
// ZxpComm64's own helpers, shared by the files that make up its exported calls.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clients/service/ServiceProtocol.h"

namespace zxp::service::exports {

inline constexpr std::uint32_t kBadAnswer = 0xE000000D; // ERROR_INVALID_DATA as a failure code

std::uint32_t ask(Op op, WireWriter& request, std::vector<std::uint8_t>& outputs);
std::uint32_t askNoInput(Op op, std::vector<std::uint8_t>& outputs);
std::size_t textLength(const char16_t* text);
// A request that carries digests or passwords: room for all of it from the start, wiped once sent.
WireWriter secretRequest();
std::uint32_t askWithSecrets(Op op, WireWriter& request);
// The message id of the server command this thread carries out (ZXPCOMM_ES_SetCommandMessageId),
// put at the end of the calls that need one; empty when none is set.
void putCommandMessageId(WireWriter& request);

} // namespace zxp::service::exports
