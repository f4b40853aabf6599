#pragma once
// Where Zentrox+ keeps its state on this machine. Every layer asks here, never the file system
// directly, so that a test can move all five places into a temporary folder.
#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace zxp::platform {

enum class Place
{
    MachineState,   // machine-wide settings and service state (ZENTROX_MACHINE_DIR)
    UserState,      // the user's settings, application data and key-file (ZENTROX_USER_DIR)
    SessionRuntime, // the logon session's named objects and window endpoints (ZENTROX_RUNTIME_DIR)
    InstallDir,     // the suite's programs, libraries and resources (ZENTROX_INSTALL_DIR)
    // What the machine's daemons and driver hosts publish for each other while they run: device
    // sockets and the lists of what is served and mounted now (ZENTROX_MACHINE_RUNTIME_DIR). A host the
    // boot started before the root file system was mounted publishes here too, so every later daemon,
    // the udev rules and every client meet it in one folder. Without the variable but with
    // ZENTROX_MACHINE_DIR it is the machine state folder itself, so a machine moved into one folder
    // keeps both kinds of state there.
    MachineRuntime,
};

// The machine state folder of an installed machine, where the system's daemons keep it.
inline constexpr char kMachineStateFolder[] = "/var/lib/zentrox";

// The folder of a place; the variable is read on every call so tests can repoint it.
std::filesystem::path placePath(Place place);

// From now on the place is this folder for the whole process, whatever its variable says: a host that
// the boot started with its state in a private folder takes up the system's once the system is up.
// Safe against concurrent placePath calls, unlike changing the variable.
void adoptPlace(Place place, const std::filesystem::path& folder);

// The folder of a place, created if missing. The session runtime and user state folders are made
// mode 0700 and refused when they are not a folder of this account's own, since named objects and
// keys live there; a machine run-time folder made here is mode 0755, whatever the umask. Without
// XDG_RUNTIME_DIR the runtime folder is /tmp/zentrox-<uid>, which another account can create first:
// the refusal is then kPlaceHeldByAnotherAccount, whose text says so.
std::filesystem::path ensurePlace(Place place, std::error_code& ec);

// The place's folder exists but is not this account's own folder (it compares equal to
// std::errc::permission_denied).
enum class PlaceError
{
    HeldByAnotherAccount = 1,
};
inline constexpr PlaceError kPlaceHeldByAnotherAccount = PlaceError::HeldByAnotherAccount;
std::error_code make_error_code(PlaceError error);

// The session runtime place of an account's logind sessions, as that account's programs find it
// through XDG_RUNTIME_DIR: how root services reach a user's session. A session that moved the place
// with ZENTROX_RUNTIME_DIR, or runs without XDG_RUNTIME_DIR, is not found there.
std::filesystem::path sessionRuntimePlaceOf(uid_t uid);

// The folder of the running executable.
std::filesystem::path executableDir();

// The file the file managers' extensions of a session watch: rewriting it asks each of them to drop
// what it knows of the suite's emblems and draw them again.
inline std::filesystem::path fileManagerRefreshFile()
{
    return placePath(Place::SessionRuntime) / "filemanager-refresh";
}

} // namespace zxp::platform

template <> struct std::is_error_code_enum<zxp::platform::PlaceError> : std::true_type
{};
