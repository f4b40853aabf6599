/*
 * Reads the KEY=value lines of a seat record for the session in front and its account, passing
 * over other keys. consoleSeatUser applies this to seat0 and treats a missing file and an empty
 * session alike.
 */
#include "platform/account/LoginSeats.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace zxp::platform {

std::optional<SeatRecord> readSeatRecord(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    SeatRecord seat;
    for (std::string line; std::getline(in, line);) {
        const std::string_view l(line);
        if (l.starts_with("ACTIVE=")) {
            seat.activeSession = l.substr(7);
        } else if (l.starts_with("ACTIVE_UID=")) {
            const std::string_view v = l.substr(11);
            uid_t uid = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), uid);
            // The number must fill the value: 10x0 stops at the x, -1 does not parse as unsigned
            // and 99999999999 overflows, so each leaves the account unset.
            seat.activeUid = ec == std::errc() && end == v.data() + v.size() && !v.empty() ? std::optional<uid_t>(uid)
                                                                                           : std::nullopt;
        }
    }
    return seat;
}

std::optional<uid_t> consoleSeatUser(const std::filesystem::path& seats)
{
    const auto seat = readSeatRecord(seats / "seat0");
    if (!seat || seat->activeSession.empty())
        return std::nullopt;
    return seat->activeUid;
}

std::filesystem::path loginRuntimeFolder(uid_t uid)
{
    return std::filesystem::path("/run/user") / std::to_string(uid);
}

} // namespace zxp::platform
