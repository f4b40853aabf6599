// pam_zxpfdesso: single sign-on from the pre-boot login to the Linux login.
//
// After a pre-boot login the full-disk driver host keeps the pre-boot password in its memory for the
// first login of the account it belongs to. At authentication this module takes it from the host
// (once: the host wipes its copy as it hands it over), and when it belongs to the user being logged
// in it becomes PAM_AUTHTOK. The module never decides anything itself: it always answers PAM_IGNORE,
// and the password module after it checks the token like any typed password, so a pre-boot password
// that is not also the account's password simply leads to the usual prompt.
//
// Stacking, in the display manager's own file (for example /etc/pam.d/lightdm), before its password
// module, never in a file that remote or user-started logins share (see pam_zxpfdesso.example):
//
//     auth  optional  pam_zxpfdesso.so
//     auth  required  pam_unix.so try_first_pass
//
// With `use_first_pass` instead, pam_unix does not prompt when the token is missing or wrong.
//
// Arguments: `timeout=<milliseconds>` bounds the wait for the host and for logind (default 3000, at
// most 60000); `debug` logs also the quiet outcomes (no host, nothing pending).
//
// The password is for the first session a person starts at the machine, nothing later. Once logind
// holds a session of class user, the module has the host drop it unread: what authenticates then is
// a greeter, a user switch or a lock screen, where whoever sits at the machine would be let in by it.
// (The service drops it as that first session starts; the host drops it after its time limit.)
//
// The credential is taken only for a login that the machine's own login manager runs as root for
// someone at a seat of the machine: not inside a set-user-ID program that an ordinary user started
// (su, sudo, pkexec), whose environment that user controls and where any user could claim the
// waiting account; not for a remote login (PAM_RHOST set); and only with a sign of a seat, since a
// remote display manager session (XDMCP, a VNC greeter) may leave PAM_RHOST unset: the manager
// names the seat (XDG_SEAT), the terminal is a virtual console (ttyN, only seats have them), or the
// X display is this machine's (":N") and logind has a session on it at a seat. Nor when a token is
// already there: someone typed a password. A credential for another account is dropped, never
// handed on: a login of user B uses up user A's credential without getting it.
//
// The password is held in wiped memory only, handed to libpam (which keeps and wipes its own copy),
// and never logged; the log names only the outcome and the user being logged in.
#include <syslog.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include "disk/sso/LoginSessions.h"
#include "disk/sso/SsoCredential.h"

namespace {

constexpr int kMaxTimeoutMs = 60000;

struct Arguments
{
    int timeoutMs = zxp::sso::kDefaultTimeoutMs;
    bool debug = false;
};

Arguments readArguments(pam_handle_t* pamh, int argc, const char** argv)
{
    Arguments args;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        constexpr std::string_view timeoutKey = "timeout=";
        if (arg == "debug") {
            args.debug = true;
        } else if (arg.starts_with(timeoutKey)) {
            const std::string_view value = arg.substr(timeoutKey.size());
            int ms = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (error == std::errc{} && end == value.data() + value.size() && ms > 0 && ms <= kMaxTimeoutMs)
                args.timeoutMs = ms;
            else
                pam_syslog(pamh, LOG_ERR, "ignoring a timeout outside 1..%d ms", kMaxTimeoutMs);
        } else {
            pam_syslog(pamh, LOG_ERR, "unknown argument ignored");
        }
    }
    return args;
}

// A set-user-ID or set-group-ID program started by a user: its caller chose its environment and
// may ask to become anyone.
bool startedByAnotherUser()
{
    return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

bool isRemote(pam_handle_t* pamh)
{
    const void* item = nullptr;
    return pam_get_item(pamh, PAM_RHOST, &item) == PAM_SUCCESS && item != nullptr &&
           *static_cast<const char*>(item) != '\0';
}

const char* textItem(pam_handle_t* pamh, int type)
{
    const void* item = nullptr;
    if (pam_get_item(pamh, type, &item) != PAM_SUCCESS || item == nullptr)
        return "";
    return static_cast<const char*>(item);
}

// A virtual console: "ttyN" or "/dev/ttyN"; only seats have them (a serial line is "ttyS0").
bool isVirtualConsole(std::string_view tty)
{
    if (tty.starts_with("/dev/"))
        tty.remove_prefix(5);
    if (!tty.starts_with("tty") || tty.size() == 3)
        return false;
    tty.remove_prefix(3);
    return tty.find_first_not_of("0123456789") == std::string_view::npos;
}

// The login happens at a seat of this machine; see the top of the file for the signs taken.
bool atASeat(pam_handle_t* pamh, const std::optional<std::vector<zxp::sso::LoginSession>>& sessions)
{
    if (const char* seat = pam_getenv(pamh, "XDG_SEAT"); seat != nullptr && *seat != '\0')
        return true;
    const std::string_view tty = textItem(pamh, PAM_TTY);
    std::string_view display = textItem(pamh, PAM_XDISPLAY);
    if (display.empty() && tty.find(':') != std::string_view::npos)
        display = tty;
    if (!display.empty())
        return sessions && zxp::sso::displayAtSeat(*sessions, display);
    return isVirtualConsole(tty);
}

bool hasToken(pam_handle_t* pamh)
{
    const void* item = nullptr;
    return pam_get_item(pamh, PAM_AUTHTOK, &item) == PAM_SUCCESS && item != nullptr;
}

int authenticate(pam_handle_t* pamh, int argc, const char** argv)
{
    using zxp::sso::TakeResult;
    const Arguments args = readArguments(pamh, argc, argv);
    if (startedByAnotherUser()) {
        if (args.debug)
            pam_syslog(pamh, LOG_DEBUG, "not taking the pre-boot credential inside a set-user-ID program");
        return PAM_IGNORE;
    }
    if (isRemote(pamh)) {
        if (args.debug)
            pam_syslog(pamh, LOG_DEBUG, "not taking the pre-boot credential for a remote login");
        return PAM_IGNORE;
    }
    if (hasToken(pamh))
        return PAM_IGNORE;
    const char* user = nullptr;
    if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0')
        return PAM_IGNORE;

    const auto sessions = zxp::sso::listLoginSessions(args.timeoutMs);
    if (sessions && zxp::sso::userSessionBegun(*sessions)) {
        const bool dropped = zxp::sso::dropPendingCredential(args.timeoutMs);
        if (args.debug)
            pam_syslog(pamh, LOG_DEBUG, "a user session has begun: %s",
                       dropped ? "any pre-boot credential was dropped" : "the host did not answer");
        return PAM_IGNORE;
    }
    if (!atASeat(pamh, sessions)) {
        if (args.debug)
            pam_syslog(pamh, LOG_DEBUG, "not taking the pre-boot credential for a login at no seat");
        return PAM_IGNORE;
    }

    zxp::sso::SsoCredential credential;
    switch (zxp::sso::takePendingCredential(args.timeoutMs, credential)) {
    case TakeResult::Taken:
        break;
    case TakeResult::NonePending:
        if (args.debug)
            pam_syslog(pamh, LOG_DEBUG, "no pre-boot credential is pending");
        return PAM_IGNORE;
    case TakeResult::NoHost:
        if (args.debug)
            pam_syslog(pamh, LOG_DEBUG, "the disk encryption driver host does not answer");
        return PAM_IGNORE;
    case TakeResult::Refused:
        pam_syslog(pamh, LOG_ERR, "the disk encryption driver host refused the request: the module must run as root");
        return PAM_IGNORE;
    case TakeResult::Failed:
        pam_syslog(pamh, LOG_ERR, "the disk encryption driver host's answer could not be used");
        return PAM_IGNORE;
    }

    if (!zxp::sso::credentialIsFor(credential, user)) {
        credential.clear();
        pam_syslog(pamh, LOG_NOTICE, "the pre-boot credential belongs to another account and was dropped");
        return PAM_IGNORE;
    }
    // libpam keeps its own copy and wipes it when the handle ends.
    const int set = pam_set_item(pamh, PAM_AUTHTOK, credential.passwordText());
    credential.clear();
    if (set != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "the pre-boot credential could not be handed on: %s", pam_strerror(pamh, set));
        return PAM_IGNORE;
    }
    pam_syslog(pamh, LOG_INFO, "pre-boot credential handed on for user %s", user);
    return PAM_IGNORE;
}

} // namespace

extern "C" {

// The module's only exports; see the version script.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int, int argc,
                                                                          const char** argv)
{
    try {
        return authenticate(pamh, argc, argv);
    } catch (...) {
        // Out of memory at most; the login goes on without single sign-on.
        return PAM_IGNORE;
    }
}

// No credentials of its own to establish, keep or drop.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**)
{
    return PAM_IGNORE;
}

} // extern "C"
