#pragma once
// bootadm's side of its privileged helper: the installed zxphlpr is found and checked, started for
// one request, handed the record over a socket pair, and its answer read back before it is reaped.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "disk/bootadm/HelperProtocol.h"

namespace zxp::bootadm {

inline constexpr char kHelperProgram[] = "zxphlpr";
// The helper's name as the system's texts and the process layer know it.
inline constexpr char kHelperFileName[] = "zxphlprt.sys";
inline constexpr std::chrono::seconds kHelperAnswerTimeout{300};

// The installed helper: a regular file in the install folder, owned by root (or by the account
// running the tool, which can replace its own programs anyway) and writable by nobody else. False
// when it is missing or anyone else could have changed it.
bool FindHelper(std::filesystem::path& path);

// One request (the code, then the record): kHelperMissing when the helper is missing or unsafe, kHelperNotStarted when
// it cannot be started, kHelperNoAnswer when no whole record came back in time; else the record's result, with the
// helper's answers in the record.
std::uint32_t RunHelper(std::uint32_t code, HelperRecord& record,
                        std::chrono::milliseconds timeout = kHelperAnswerTimeout);

} // namespace zxp::bootadm
