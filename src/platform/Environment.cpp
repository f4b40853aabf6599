/*
 * Turns a place into a folder path, taking an adopted folder first, then the environment
 * variables, then a built-in default. placePath only computes the path; ensurePlace builds on it,
 * creates the folder where that is wanted and, for the session runtime and user state, checks its
 * owner and mode. The adopted folders sit in one table under a mutex, which adoptPlace writes and
 * placePath reads, so an adoption takes effect from the next call on.
 */
#include "platform/Environment.h"

#include "platform/account/LoginSeats.h"
#include "platform/file/Folders.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform {
namespace fs = std::filesystem;

namespace {

// The suite's folder inside a session's runtime folder.
constexpr char kRuntimeFolderName[] = "zentrox";

const char* envOrNull(const char* name)
{
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so it cannot yield an empty path.
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

fs::path userDataHome()
{
    if (const char* x = envOrNull("XDG_DATA_HOME"))
        return fs::path(x);
    if (const char* home = envOrNull("HOME"))
        return fs::path(home) / ".local" / "share";
    // The uid keeps the folders of different accounts apart in the shared /tmp.
    return fs::path("/tmp") / ("zentrox-home-" + std::to_string(::getuid()));
}

class PlaceCategory final : public std::error_category
{
public:
    const char* name() const noexcept override { return "zentrox place"; }
    std::string message(int) const override
    {
        return "the folder exists but is not this account's own: another account may have created it first "
               "(in /tmp anyone can); log in through a session that sets XDG_RUNTIME_DIR, or point "
               "ZENTROX_RUNTIME_DIR at a folder of your own";
    }
    std::error_condition default_error_condition(int) const noexcept override { return std::errc::permission_denied; }
};

struct AdoptedPlaces
{
    std::mutex lock;
    // Indexed by the value of Place, so the size must grow with the enum; at() throws when an
    // index lies outside it.
    std::array<std::optional<fs::path>, 5> folders;
};

AdoptedPlaces& adoptedPlaces()
{
    static AdoptedPlaces places;
    return places;
}

std::optional<fs::path> adoptedFolder(Place place)
{
    AdoptedPlaces& places = adoptedPlaces();
    const std::lock_guard guard(places.lock);
    // The copy is made before the guard releases the lock, so a later adoptPlace cannot change
    // what the caller holds.
    return places.folders.at(static_cast<std::size_t>(place));
}

} // namespace

void adoptPlace(Place place, const fs::path& folder)
{
    AdoptedPlaces& places = adoptedPlaces();
    const std::lock_guard guard(places.lock);
    places.folders.at(static_cast<std::size_t>(place)) = folder;
}

std::error_code make_error_code(PlaceError error)
{
    // Static because an error_code keeps a pointer to its category, and categories compare by
    // address.
    static const PlaceCategory category;
    return {static_cast<int>(error), category};
}

fs::path executableDir()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fs::current_path(ec);
    return exe.parent_path();
}

fs::path placePath(Place place)
{
    if (auto adopted = adoptedFolder(place))
        return std::move(*adopted);
    switch (place) {
    case Place::MachineState:
        if (const char* v = envOrNull("ZENTROX_MACHINE_DIR"))
            return fs::path(v);
        return fs::path(kMachineStateFolder);
    case Place::MachineRuntime:
        if (const char* v = envOrNull("ZENTROX_MACHINE_RUNTIME_DIR"))
            return fs::path(v);
        if (const char* v = envOrNull("ZENTROX_MACHINE_DIR"))
            return fs::path(v);
        return fs::path("/run/zentrox");
    case Place::UserState:
        if (const char* v = envOrNull("ZENTROX_USER_DIR"))
            return fs::path(v);
        return userDataHome() / "zentrox";
    case Place::SessionRuntime:
        if (const char* v = envOrNull("ZENTROX_RUNTIME_DIR"))
            return fs::path(v);
        if (const char* x = envOrNull("XDG_RUNTIME_DIR"))
            return fs::path(x) / kRuntimeFolderName;
        return fs::path("/tmp") / ("zentrox-" + std::to_string(::getuid()));
    case Place::InstallDir:
        if (const char* v = envOrNull("ZENTROX_INSTALL_DIR"))
            return fs::path(v);
        return executableDir();
    }
    return {};
}

fs::path sessionRuntimePlaceOf(uid_t uid)
{
    return loginRuntimeFolder(uid) / kRuntimeFolderName;
}

fs::path ensurePlace(Place place, std::error_code& ec)
{
    ec.clear();
    fs::path p = placePath(place);
    // The install folder is only named, never created.
    if (place == Place::InstallDir)
        return p;
    // Every account reads the machine's published settings and reaches the daemons' sockets through
    // these two, whatever the umask of the daemon that made them (and the parents it made with them).
    if (place == Place::MachineState || place == Place::MachineRuntime) {
        // A folder that already exists keeps its mode; a failed query counts as missing, and
        // makeFolders then reports the error.
        std::error_code ignored;
        if (!fs::is_directory(p, ignored))
            ec = makeFolders(p, 0755);
        return p;
    }
    fs::create_directories(p, ec);
    if (ec)
        return p;
    if (place == Place::SessionRuntime || place == Place::UserState) {
        struct stat st
        {};
        // lstat looks at the link itself, so a symbolic link fails the folder test below even when
        // it points to a folder of this account.
        if (::lstat(p.c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
            return p;
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            ec = kPlaceHeldByAnotherAccount;
            return p;
        }
        // Comes after the owner check, so only this account's own folder is changed: 0755 & 077
        // leaves 055 and is tightened to 0700, while 0700 leaves 0 and is not touched.
        if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) {
            ec = std::error_code(errno, std::generic_category());
            return p;
        }
    }
    return p;
}

} // namespace zxp::platform
