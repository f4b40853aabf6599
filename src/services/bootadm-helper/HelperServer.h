#pragma once
// The helper's side of a request: the record is checked (size, tag) and the request dispatched;
// the answer is written into the same record. What a request does to a disk goes through the
// handlers the context gives; a request without one is refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "disk/bootadm/HelperProtocol.h"

namespace zxp::bootadm {

struct HelperContext
{
    // The only folder whose files the helper reads on a request's behalf.
    std::filesystem::path zxpcore;
    // The disk requests; unset, refused with kHelperUnknownRequest.
    std::function<std::uint32_t(std::uint32_t code, HelperRecord& record)> diskRequest;
};

// Answers one request in `record` (kHelperRecordSize bytes in and out). A record of another length
// is refused without an answer in it (false).
bool ServeHelperRequest(std::uint32_t code, std::span<std::uint8_t> record, const HelperContext& context);

// Whether `path` names a file directly inside the context's zxpcore folder, by its own name (no
// "..", no link on the way): the helper reads nothing else.
bool InsideZxpcore(const std::filesystem::path& zxpcore, const std::filesystem::path& path);

} // namespace zxp::bootadm
