/*
 * Checks a password by running a PAM authentication for the user the process runs as, and tells
 * whether that account has a password at all. The text is converted to UTF-8 and handed through a
 * conversation callback to PAM, whose result code becomes the verdict. The test for an existing
 * password tries the empty one, but first scans the PAM configuration so that no stack that counts
 * failures is probed. Service name and folder are shared settings, handed out as copies under a
 * mutex.
 */
#include "frontend-api/PasswordCheck.h"

#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

namespace zxp::feapi {

namespace {

std::mutex g_settingsMutex;
PamSettings g_settings;

// Borrows the password; the text must stay alive until pam_end, as PAM may call back at any time
// before that.
struct Conversation
{
    const char* password;
};

// Answers every hidden prompt with the password and every visible one with nothing; messages are
// acknowledged. The answers are PAM's to free.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* conv = static_cast<Conversation*>(data);
    // Zeroed memory matters: messages that are no prompt keep a null answer, and the clean-up
    // below can tell which entries were filled.
    auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (out == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            out[i].resp = ::strdup(conv->password);
            break;
        case PAM_PROMPT_ECHO_ON:
            out[i].resp = ::strdup("");
            break;
        default:
            break;
        }
        if ((messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON) &&
            out[i].resp == nullptr) {
            // PAM takes over the answers only on success, so on this path the copies made so far
            // are wiped and freed here. Entry i itself is null and needs nothing.
            for (int j = 0; j < i; ++j) {
                if (out[j].resp != nullptr) {
                    secureWipe(out[j].resp, std::strlen(out[j].resp));
                    std::free(out[j].resp);
                }
            }
            std::free(out);
            return PAM_BUF_ERR;
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

// Goes by the real user ID, not the effective one. The result is empty when that ID has no account
// entry, which the caller turns into PAM_USER_UNKNOWN.
std::string currentUser()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr && pw->pw_name != nullptr ? std::string(pw->pw_name) : std::string();
}

// The PAM result of authenticating the current user with `password` and checking the account.
int authenticationResult(const std::string& service, const char* password)
{
    const std::string user = currentUser();
    if (user.empty())
        return PAM_USER_UNKNOWN;
    Conversation data{password};
    const pam_conv conv{converse, &data};
    pam_handle_t* handle = nullptr;
    if (const int started = ::pam_start(service.c_str(), user.c_str(), &conv, &handle); started != PAM_SUCCESS)
        return started;
    // The account check follows only a successful authentication. It can still refuse, for
    // instance for an expired account, so the right password alone does not guarantee PAM_SUCCESS.
    int rc = ::pam_authenticate(handle, PAM_SILENT);
    if (rc == PAM_SUCCESS)
        rc = ::pam_acct_mgmt(handle, PAM_SILENT);
    ::pam_end(handle, rc);
    return rc;
}

bool authenticate(const std::string& service, const char* password)
{
    return authenticationResult(service, password) == PAM_SUCCESS;
}

// Scans a stack file and what it includes for modules that count failures.
bool scanForCounting(const std::filesystem::path& folder, const std::string& name, std::set<std::string>& seen,
                     int depth)
{
    // The set of seen names ends include cycles and the depth limit bounds long chains. A name
    // with a slash is not followed, which keeps the scan inside the folder.
    if (depth > 8 || name.empty() || name.find('/') != std::string::npos || !seen.insert(name).second)
        return false;
    // A file that cannot be opened yields no lines and so counts as having no such module.
    std::ifstream in(folder / name);
    for (std::string line; std::getline(in, line);) {
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.empty())
            continue;
        if (first == "@include") {
            std::string included;
            words >> included;
            if (scanForCounting(folder, included, seen, depth + 1))
                return true;
            continue;
        }
        std::string control, module;
        words >> control;
        // In "auth [success=1 default=ignore] pam_unix.so" the first word read is "[success=1", so
        // words are joined up to the closing bracket. Without this, "default=ignore]" would be
        // taken for the module.
        if (!control.empty() && control.front() == '[') {
            // A bracketed control may hold blanks: read on to its end.
            while (control.back() != ']' && words >> module)
                control += " " + module;
        }
        // For include and substack this word is the name of another stack file, otherwise the
        // module.
        words >> module;
        if (control == "include" || control == "substack") {
            if (scanForCounting(folder, module, seen, depth + 1))
                return true;
            continue;
        }
        // Modules may be given with a full path, so only the last part is compared.
        const std::string base = std::filesystem::path(module).filename().string();
        if (base == "pam_faillock.so" || base == "pam_tally.so" || base == "pam_tally2.so")
            return true;
    }
    return false;
}

} // namespace

PasswordVerdict windowsPasswordVerdict(std::u16string_view password)
{
    PasswordVerdict verdict;
    if (auto narrow = platform::toUtf8(password)) {
        // The extra byte takes in the terminator, since the conversation reads the secret as a C
        // string. The converted text is wiped before PAM runs, leaving the buffer as the copy in
        // use.
        SecureBuffer secret(narrow->c_str(), narrow->size() + 1);
        secureWipe(narrow->data(), narrow->size());
        verdict.code = authenticationResult(pamSettings().service, reinterpret_cast<const char*>(secret.data()));
    } else {
        // Text that is no text cannot be a password of the account.
        verdict.code = PAM_AUTH_ERR;
    }
    if (verdict.code != PAM_SUCCESS) {
        // The handle is gone by now; PAM's texts do not depend on it.
        const char* text = ::pam_strerror(nullptr, verdict.code);
        verdict.text = text != nullptr ? text : std::string();
    }
    return verdict;
}

bool checkWindowsPassword(std::u16string_view password)
{
    return windowsPasswordVerdict(password).code == PAM_SUCCESS;
}

bool pamStackCountsFailures(const PamSettings& settings)
{
    std::set<std::string> seen;
    std::error_code ec;
    // PAM uses the "other" stack for a service without a file of its own. With the error code
    // passed in, a failed lookup does not throw but also selects "other".
    const std::string stack =
        std::filesystem::exists(settings.configFolder / settings.service, ec) ? settings.service : "other";
    return scanForCounting(settings.configFolder, stack, seen, 0);
}

bool accountHasPassword()
{
    const PamSettings settings = pamSettings();
    if (pamStackCountsFailures(settings))
        return true;
    // Anything but success counts as having a password, so a PAM error also gives true.
    return !authenticate(settings.service, "");
}

void setPamSettingsForTesting(const PamSettings& settings)
{
    std::lock_guard lock(g_settingsMutex);
    g_settings = settings;
}

PamSettings pamSettings()
{
    std::lock_guard lock(g_settingsMutex);
    return g_settings;
}

} // namespace zxp::feapi
