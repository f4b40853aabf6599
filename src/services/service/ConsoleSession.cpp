#include "services/service/ConsoleSession.h"

#include "platform/account/LoginSeats.h"

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zxp::service {
namespace {

// The login session a process runs in, from its control group ("…/session-<id>.scope"); empty
// for a process outside any session.
std::string sessionOf(pid_t pid, const std::filesystem::path& proc, bool& known)
{
    std::ifstream in(proc / std::to_string(pid) / "cgroup");
    known = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.rfind("/session-");
        if (at == std::string::npos)
            continue;
        const std::size_t end = line.find(".scope", at);
        if (end != std::string::npos)
            return line.substr(at + 9, end - at - 9);
    }
    return {};
}

} // namespace

std::optional<bool> callerAtConsole(pid_t pid, uid_t uid, const ConsoleFolders& folders)
{
    std::error_code ec;
    std::filesystem::directory_iterator seats(folders.seats, ec);
    if (ec)
        return std::nullopt;
    bool known = false;
    const std::string session = sessionOf(pid, folders.proc, known);
    if (!known)
        return false; // the process is gone: nobody to pause for
    bool anySeat = false;
    for (const auto& entry : seats) {
        const auto seat = platform::readSeatRecord(entry.path());
        if (!seat)
            continue;
        anySeat = true;
        if (seat->activeUid != uid || seat->activeSession.empty())
            continue;
        // Inside a login session, it must be that very session: the same account logged in
        // remotely, or by cron, while it also sits at the console is not at the console.
        if (session.empty() || session == seat->activeSession)
            return true;
    }
    if (!anySeat)
        return std::nullopt;
    return false;
}

} // namespace zxp::service
