#pragma once
// The machine's login seats as logind records them (`/run/systemd/seats/<seat>`: the active
// session and its account), and the runtime folder logind gives an account's sessions. Read from
// logind's own records, as its client library does, so root services need neither a bus nor a
// library; a machine without logind has no seat records and so no console user.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zxp::platform {

inline constexpr char kLogindSeats[] = "/run/systemd/seats";

struct SeatRecord
{
    std::string activeSession;      // empty while nobody's session is in front
    std::optional<uid_t> activeUid; // the account of that session
};

// One seat's record, or nothing when the file cannot be read. Values that are not numbers leave
// the account unknown.
std::optional<SeatRecord> readSeatRecord(const std::filesystem::path& file);

// The account of the active session on seat0, the machine's console: nothing without logind, or
// while no session is in front.
std::optional<uid_t> consoleSeatUser(const std::filesystem::path& seats = kLogindSeats);

// The runtime folder logind makes for an account's sessions (their XDG_RUNTIME_DIR).
std::filesystem::path loginRuntimeFolder(uid_t uid);

} // namespace zxp::platform
