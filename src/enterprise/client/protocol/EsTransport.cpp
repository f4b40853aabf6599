/*
 * Carries the client's HTTP traffic: it loads proxy settings from the registry, posts forms and
 * probes the server. LoadClientProxySettings fills a record that the senders then only read, while
 * the CA file and revocation settings are read afresh from the registry by each send or probe.
 * SendRequest performs one logical request, including the rounds with a proxy that asks for
 * credentials, and SendRequestWithRetry wraps it to repeat a send whose revocation check failed.
 * CheckInternetConnectivity runs its own loop with the same proxy and revocation settings. Results
 * share one number space in which 0 means success.
 */
#include "enterprise/client/protocol/EsTransport.h"

#include "enterprise/client/protocol/DeployLog.h"
#include "platform/http/Http.h"
#include "platform/protect/Protect.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <atomic>

namespace zxp::enterprise {

namespace {
// Starting result of the connectivity loop. Each break out of that loop assigns another value
// first, so seeing this number returned would mean a new exit forgot to set one.
constexpr std::uint32_t kEsNotProcessedProbe = 0xBAADC0DE;
}

namespace {

constexpr std::u16string_view kProxyKey = u"SOFTWARE\\Zentrox\\Client\\ProxySettings";
constexpr std::u16string_view kCentralKey = u"Software\\Zentrox\\Client\\CentralCtrl";

// Binds a sealed proxy password to this one use: a blob copied from another protected value does not
// open here.
constexpr std::string_view kSealedPasswordEntropy = "ZxpClientProxyPassword";
constexpr std::u16string_view kSealedPasswordValue = u"ProxyPasswordSealed";

// Sealing and opening must pass exactly these bytes. Changing the text makes passwords that are
// already stored impossible to open, and they then count as absent.
std::span<const std::uint8_t> sealedPasswordEntropy()
{
    return {reinterpret_cast<const std::uint8_t*>(kSealedPasswordEntropy.data()), kSealedPasswordEntropy.size()};
}

// The sealed value when it is there and opens; a blob that does not open (another user's, a replaced
// key) counts as absent, so the clear value older set-ups wrote still works.
bool readSealedPassword(const platform::RegistryKey& key, SecureBuffer& out)
{
    const auto blob = key.readBinary(kSealedPasswordValue);
    if (!blob || blob->empty())
        return false;
    // Opened into a local buffer, so the caller's password stays as it was whenever this returns
    // false.
    SecureBuffer plain;
    if (platform::unprotectData(*blob, plain, sealedPasswordEntropy()) != win::ERROR_SUCCESS || plain.size() == 0)
        return false;
    // 765 bytes is the longest UTF-8 form of 255 UTF-16 units, at three bytes each, which matches
    // the cap on the clear password.
    if (plain.size() > 255 * 3)
        return false;
    out = std::move(plain);
    return true;
}

// Limits a registry string to 255 UTF-16 units; shorter text passes unchanged.
std::u16string capped(std::u16string text)
{
    if (text.size() > 255)
        text.resize(255);
    return text;
}

// Machine-wide revocation settings, read from HKLM only, so a user's own hive cannot relax them.
struct Revocation
{
    std::string crlFile;
    bool required = false;
};

// A missing key and a missing value both give an empty string, so callers cannot tell them apart.
// The key is opened on each call, which lets a changed setting apply to the next request without a
// restart.
std::string machineString(std::u16string_view name)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralKey) != win::ERROR_SUCCESS)
        return {};
    const auto value = key.readString(name);
    return value ? platform::toUtf8Lossy(*value) : std::string{};
}

Revocation revocationSettings()
{
    Revocation r;
    r.crlFile = machineString(u"ServerCRLFile");
    platform::RegistryKey key;
    // Only the value 1 makes the check mandatory. A missing key, a missing value or any other
    // number leaves it optional.
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralKey) == win::ERROR_SUCCESS)
        r.required = key.readDword(u"ServerRevocationCheck").value_or(0) == 1;
    return r;
}

} // namespace

// The texts are literals, so the pointer stays valid and must not be freed. Callers have to handle
// nullptr, since the log lines here put their own "Unknown" text in its place.
const char16_t* TransportResultText(std::uint32_t code)
{
    switch (code) {
    case platform::http::kTimeout:
        return u"The operation timed out";
    case platform::http::kNameNotResolved:
        return u"The server name could not be resolved";
    case platform::http::kCannotConnect:
        return u"A connection with the server could not be established";
    case platform::http::kConnectionAborted:
        return u"The connection with the server was terminated abnormally";
    case platform::http::kHostNameInvalid:
        return u"The host name in the certificate is invalid or does not match";
    case platform::http::kUnknownCa:
        return u"The certificate authority is invalid or incorrect";
    case platform::http::kRevocationUnknown:
        return u"The certificate's revocation status could not be checked";
    case platform::http::kRevoked:
        return u"The certificate has been revoked";
    case platform::http::kAnswerTooLarge:
        return u"The answer is larger than the client accepts";
    case kEsEmptyAnswer:
        return u"The server answered with an empty page";
    case kHttpProxyAuthRequired:
        return u"The proxy requires authentication";
    default:
        return nullptr;
    }
}

namespace {

// Shared by all threads of the process. The exchange in SendRequest lets exactly one caller see
// false, so the notice is logged once and not per request.
std::atomic<bool> g_noSourceLogged{false};

} // namespace

void LoadClientProxySettings(ClientProxySettings& out)
{
    // Reset before anything can fail: without the machine key the caller gets plain defaults, and
    // the user's hive is not looked at. This also clears kNoGui, which nothing below sets, so a
    // caller that wants it must set it after this call.
    out = ClientProxySettings{};
    platform::RegistryKey machine;
    if (machine.open(win::HKEY_LOCAL_MACHINE, kProxyKey) != win::ERROR_SUCCESS)
        return;
    // A value that is there replaces the one before it even when empty: a user clears the machine's
    // proxy or account that way.
    auto readInto = [&out](const platform::RegistryKey& key, bool user) {
        // The port counts only beside an address in the same hive. With proxy1 and 8080 from the
        // machine and just proxy2 from the user, the result is proxy2 with 8080 and no kUserPort.
        if (auto address = key.readString(u"HTTPSProxyAddress")) {
            out.address = capped(*address);
            if (auto port = key.readDword(u"HTTPSProxyPort")) {
                out.port = *port;
                if (user)
                    out.flags |= ClientProxySettings::kUserPort;
            }
        }
        if (auto name = key.readString(u"ProxyUsername"))
            out.user = capped(*name);
        // A hive with neither a usable sealed value nor a clear one leaves the password from the
        // earlier hive in place.
        if (readSealedPassword(key, out.password)) {
            // the sealed value wins over any clear copy beside it
        } else if (auto password = key.readString(u"ProxyPassword")) {
            std::string utf8 = platform::toUtf8Lossy(capped(*password));
            out.password = SecureBuffer(utf8.data(), utf8.size());
            secureWipe(utf8.data(), utf8.size());
            secureWipe(password->data(), password->size() * sizeof(char16_t));
        }
        // The flag is set here but never cleared, so a user value of 0 leaves a machine value of 1
        // in force.
        if (key.readDword(u"UseSystemSettings").value_or(0) == 1)
            out.flags |= ClientProxySettings::kUseSystem;
    };
    // The machine's values go in first because the later call overwrites them; swapping the two
    // would let the machine override the user.
    readInto(machine, false);
    if (machine.readDword(u"UserCanChangeSettings").value_or(0) == 1) {
        out.flags |= ClientProxySettings::kUserCanChange;
        platform::RegistryKey user;
        if (user.open(win::HKEY_CURRENT_USER, kProxyKey) == win::ERROR_SUCCESS)
            readInto(user, true);
    }
    // Decided after both hives are merged, so a user who stores an empty address turns the
    // machine's proxy off. kUseSystem can be set at the same time, which is why the senders test
    // both flags.
    if (!out.address.empty() && out.port != 0)
        out.flags |= ClientProxySettings::kProxyInUse;
}

win::LSTATUS StoreClientProxyPassword(std::string_view utf8Password)
{
    // The limit is in UTF-8 bytes, not characters, and lies well inside the 765 bytes accepted
    // when the value is read back. An empty password is refused, so this function cannot be used
    // to remove one.
    if (utf8Password.empty() || utf8Password.size() > 255)
        return win::ERROR_INVALID_PARAMETER;
    platform::RegistryKey key;
    if (const auto rc = key.create(win::HKEY_CURRENT_USER, kProxyKey); rc != win::ERROR_SUCCESS)
        return rc;
    std::vector<std::uint8_t> blob;
    const std::span<const std::uint8_t> plain{reinterpret_cast<const std::uint8_t*>(utf8Password.data()),
                                              utf8Password.size()};
    if (const auto rc = platform::protectData(plain, platform::ProtectScope::User, blob, sealedPasswordEntropy());
        rc != win::ERROR_SUCCESS)
        return rc;
    if (const auto rc = key.writeBinary(kSealedPasswordValue, blob); rc != win::ERROR_SUCCESS)
        return rc;
    // The clear copy goes only after the sealed one is stored, so the proxy never loses its password.
    const auto rc = key.deleteValue(u"ProxyPassword");
    // Having no clear copy is a normal case and counts as success. Any other deletion error is
    // returned although the sealed value is already stored and will win at the next load.
    return rc == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : rc;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a+b c" gives "a%2Bb%20c",
// and a character stored as C3 A9 gives "%C3%A9". Text that is already escaped would be escaped
// again, so each value must pass through here once.
std::string FormValue(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative, and the shift below would
        // index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '&' || c == '%' || c == '#' || c == '+') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Keys of up to four characters become stars only, because their first and last two would show the
// whole key. "ABCDEF" gives "AB...EF", which also hides the length.
std::string MaskedCompanyKey(std::string_view key)
{
    if (key.size() <= 4)
        return std::string(key.size(), '*');
    return std::string(key.substr(0, 2)) + "..." + std::string(key.substr(key.size() - 2));
}

// The prefix must stand at the very start and in capitals. Digits are read up to the first other
// character, so "EC:12 text" gives 12, while "EC:" without a digit gives 0, the same as an
// ordinary answer. Numbers beyond 32 bits wrap around.
std::uint32_t ClassifyAnswer(std::string_view answer)
{
    if (!answer.starts_with("EC:"))
        return 0;
    std::uint32_t code = 0;
    for (std::size_t i = 3; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i)
        code = code * 10 + static_cast<std::uint32_t>(answer[i] - '0');
    return code;
}

// Builds the URL and options once, then reuses the options for each attempt so that retries differ
// only in their proxy credentials. The return value mixes sources: an HTTP status of 404 and an
// answer of "EC:404" both come back as 404. The answer string tells them apart, as it is written
// only after a status of 200 with a body.
std::uint32_t SendRequest(const ServerSettings& server, const ClientProxySettings& proxy, std::string_view endpoint,
                          const std::string& body, std::string* answer, bool ignoreRevocation,
                          const ProxyCredentialPrompt& prompt)
{
    // Nothing is put between the two parts, so the subdirectory has to bring its own closing
    // slash: "updates/" leads to "/updates/CLIENT_GetUpdates.php". A slash missing at the front is
    // added below.
    const std::string path = platform::toUtf8Lossy(server.subDirectory) + std::string(endpoint);
    const std::string url = std::string(server.secure ? "https://" : "http://") + platform::toUtf8Lossy(server.server) +
                            ":" + std::to_string(server.port) + (path.starts_with('/') ? "" : "/") + path;
    // The URL is logged but the body is not, since the body holds the company key.
    if (!server.secure)
        LogPrintf(u"Warning: %S is requested without encryption (Secure is 0): the company key and payloads travel "
                  u"in clear\n",
                  url.c_str());

    platform::http::Options options;
    options.method = platform::http::Method::Post;
    options.body = body;
    options.contentType = "application/x-www-form-urlencoded";
    options.userAgent = "Zentrox+ User Client";
    options.headers = {"Pragma: no-cache"};
    options.http10 = true;
    options.caFile = machineString(u"ServerCAFile");
    const Revocation revocation = revocationSettings();
    options.crlFile = revocation.crlFile;
    // Passed on as given, even beside a required check. The rule that a required check is not
    // skipped is kept by SendRequestWithRetry, so a direct caller must keep it too.
    options.ignoreRevocation = ignoreRevocation;
    // Without a CRL file the server's stapled answer has to be there.
    options.requireRevocation = revocation.required;
    // An explicit proxy is set only when an address and port are configured and the system's
    // settings were not asked for.
    if ((proxy.flags & ClientProxySettings::kProxyInUse) && !(proxy.flags & ClientProxySettings::kUseSystem))
        options.proxy = platform::toUtf8Lossy(proxy.address) + ":" + std::to_string(proxy.port);

    platform::http::Response response;
    std::uint32_t result = platform::http::perform(url, options, response);
    if (server.secure && result == platform::http::kOk && !ignoreRevocation && !response.revocationChecked &&
        !g_noSourceLogged.exchange(true))
        LogPrintf(u"No revocation source (no ServerCRLFile and no stapled OCSP answer): the server certificate is not "
                  u"checked for revocation\n");
    // The first attempt carries no proxy credentials; they are added only once the proxy has
    // answered 407.
    if (result == platform::http::kOk && response.status == 407) {
        LogPrintf(u"HTTP_STATUS_PROXY_AUTH_REQ\n");
        if (!proxy.user.empty() || !proxy.password.empty()) {
            LogPrintf(u"Have username and/or password.  Re-try request.\n");
            options.proxyUser = platform::toUtf8Lossy(proxy.user);
            // The options hold a pointer and not a copy, so the settings record must stay alive
            // and unchanged during the send.
            options.proxyPassword = &proxy.password;
            result = platform::http::perform(url, options, response);
            if (result == platform::http::kOk && response.status == 407)
                LogPrintf(u"HTTP_STATUS_PROXY_AUTH_REQ\n");
        }
        // The user is asked while the proxy refuses; each answer is sent once. Without a way to ask
        // (or when the machine forbids asking) the refusal stands.
        std::u16string askedUser;
        // Declared outside the loop because the options point at this buffer during each send, and
        // because the prompt is handed the previous entry again. The buffer ends with this block,
        // so no send may follow after it with these options.
        SecureBuffer askedPassword;
        // An empty std::function tests as false, so a caller that passes no prompt ends at the
        // first refusal the configured credentials did not settle.
        const bool mayAsk = prompt && (proxy.flags & ClientProxySettings::kNoGui) == 0;
        // Any answer other than 407 ends the loop, and so does a transport failure; both are then
        // sorted out by the checks below.
        while (result == platform::http::kOk && response.status == 407) {
            bool given = false;
            if (mayAsk) {
                LogPrintf(u"Popping InternetErrorDlg\n");
                given = prompt(askedUser, askedPassword);
            }
            if (!given) {
                LogPrintf(u"Proxy Authentication failed\n");
                return kHttpProxyAuthRequired;
            }
            options.proxyUser = platform::toUtf8Lossy(askedUser);
            options.proxyPassword = &askedPassword;
            result = platform::http::perform(url, options, response);
            if (result == platform::http::kOk && response.status == 407)
                LogPrintf(u"HTTP_STATUS_PROXY_AUTH_REQ\n");
        }
    }
    // Tested before the general failure case, so callers get the client's own session number and
    // not the HTTP layer's.
    if (result == platform::http::kNoSession) {
        LogPrintf(u"Failed to create internet session : %x\n", result);
        return kEsNoInternetSession;
    }
    if (result != platform::http::kOk) {
        const char16_t* text = TransportResultText(result);
        LogPrintf(u"CInternetException: Ctx=%08X, Err=%08X (%d), %s\n", 0u, result, result,
                  text != nullptr ? text : u"Unknown WinInet Error");
        return result;
    }
    // Anything but 200 is a failure here, other 2xx statuses included. The status is returned in
    // each case but logged only from 100 to 505.
    if (response.status != 200) {
        if (response.status >= 100 && response.status <= 505)
            LogPrintf(u"pFile->QueryInfoStatusCode returned %X [%S]\n", static_cast<unsigned>(response.status),
                      response.statusText.empty() ? "Unknown" : response.statusText.c_str());
        return static_cast<std::uint32_t>(response.status);
    }
    if (response.body.empty()) {
        LogPrintf(u"pFile->Read returned zero bytes in CZXPEnterpriseProxyManager::SendRequest\n");
        return kEsEmptyAnswer;
    }
    // The answer is handled as NUL-terminated text.
    const std::string text = response.body.substr(0, response.body.find('\0'));
    // Stored before the answer is classified, so a caller also gets the full text behind an "EC:"
    // number.
    if (answer != nullptr)
        *answer = text;
    return ClassifyAnswer(text);
}

// The second attempt's result is final, whatever it is. It starts again from the beginning, so a
// proxy that wants credentials can lead to the user being prompted a second time.
std::uint32_t SendRequestWithRetry(const ServerSettings& server, const ClientProxySettings& proxy,
                                   std::string_view endpoint, const std::string& body, std::string* answer,
                                   const ProxyCredentialPrompt& prompt)
{
    std::uint32_t result = SendRequest(server, proxy, endpoint, body, answer, false, prompt);
    // The machine setting is looked up at this moment; when it requires the check, the failure
    // goes back to the caller unchanged.
    if (result == kRevocationFailed && !revocationSettings().required) {
        LogPrintf(u"ERROR_INTERNET_SEC_CERT_REV_FAILED.  Re-try SECURITY_FLAG_IGNORE_REVOCATION\n");
        LogPrintf(u"Warning: the server certificate's revocation status could not be checked; sent without the "
                  u"check\n");
        result = SendRequest(server, proxy, endpoint, body, answer, true, prompt);
    }
    return result;
}

// Each pass of the loop sends one request, and a continue means that something changed before the
// next: the revocation check was dropped, the configured credentials were added, or the user
// supplied new ones. The first two happen at most once each, and the third ends when the prompt
// returns false. Changes stay in the options, so credentials survive a later revocation retry.
std::uint32_t CheckInternetConnectivity(const ServerSettings& server, const ClientProxySettings& proxy,
                                        const ProxyCredentialPrompt& prompt)
{
    // Only the low 16 bits of the port are used, so 65979 would probe port 443.
    const std::string url = std::string(server.secure ? "https://" : "http://") + platform::toUtf8Lossy(server.server) +
                            ":" + std::to_string(server.port & 0xFFFF) + "/";
    LogPrintf(u"Begin internet connection check...\n");
    platform::http::Options options;
    options.userAgent = "Zentrox+ User Client";
    options.headers = {"Pragma: no-cache", "Cache-Control: no-cache"};
    options.caFile = machineString(u"ServerCAFile");
    const Revocation revocation = revocationSettings();
    options.crlFile = revocation.crlFile;
    options.requireRevocation = revocation.required;
    if ((proxy.flags & ClientProxySettings::kProxyInUse) && !(proxy.flags & ClientProxySettings::kUseSystem))
        options.proxy = platform::toUtf8Lossy(proxy.address) + ":" + std::to_string(proxy.port);

    // These outlive the single passes because the options keep a pointer to the password from one
    // pass to the next.
    std::u16string askedUser;
    SecureBuffer askedPassword;
    bool configuredTried = false;
    bool revocationRetried = false;
    std::uint32_t result = kEsNotProcessedProbe;
    for (;;) {
        // Fresh for each pass, so no status or text from a refused attempt carries over.
        platform::http::Response response;
        const std::uint32_t st = platform::http::perform(url, options, response);
        if (st == kRevocationFailed && server.secure && !revocationRetried && !revocation.required) {
            // One more send without the check, and only one.
            revocationRetried = true;
            options.ignoreRevocation = true;
            LogPrintf(u"Warning: the server certificate's revocation status could not be checked; sent without the "
                      u"check\n");
            continue;
        }
        if (st == platform::http::kNoSession) {
            LogPrintf(u"Failed to create internet session : %x\n", st);
            return kEsNoInternetSession;
        }
        // Transport failures return at once, without the closing log line; HTTP outcomes break out
        // of the loop and reach it.
        if (st != platform::http::kOk) {
            const char16_t* text = TransportResultText(st);
            LogPrintf(u"CInternetException: Ctx=%08X, Err=%08X (%d), %s\n", 0u, st, st,
                      text != nullptr ? text : u"Unknown WinInet Error");
            return st;
        }
        if (response.status == 200) {
            result = 0;
            break;
        }
        if (response.status == 407) {
            LogPrintf(u"HTTP_STATUS_PROXY_AUTH_REQ\n");
            if (!configuredTried && (!proxy.user.empty() || !proxy.password.empty())) {
                LogPrintf(u"Have username and/or password.  Re-try request.\n");
                configuredTried = true;
                options.proxyUser = platform::toUtf8Lossy(proxy.user);
                // A configured user name without a password is sent with no password pointer at
                // all.
                options.proxyPassword = proxy.password.empty() ? nullptr : &proxy.password;
                continue;
            }
            configuredTried = true;
            if ((proxy.flags & ClientProxySettings::kNoGui) != 0) {
                // Asking again without new credentials would never end.
                LogPrintf(u"ZXP_PROXY_NOGUI so not invoking InternetErrorDlg\n");
            } else if (prompt) {
                // Asked again for as long as the proxy refuses: a mistyped password gets another
                // try, and the user's Cancel ends it.
                LogPrintf(u"Popping InternetErrorDlg\n");
                if (prompt(askedUser, askedPassword)) {
                    options.proxyUser = platform::toUtf8Lossy(askedUser);
                    options.proxyPassword = &askedPassword;
                    continue;
                }
            }
            // Reached when asking is forbidden, when there is no prompt, or when the prompt gave
            // nothing.
            LogPrintf(u"Proxy Authentication failed\n");
            result = kHttpProxyAuthRequired;
            break;
        }
        const std::string text = response.status >= 100 && response.status <= 505 && !response.statusText.empty()
                                     ? response.statusText
                                     : std::string("Unknown");
        LogPrintf(u"pFile->QueryInfoStatusCode returned %X [%S]\n", static_cast<unsigned>(response.status),
                  text.c_str());
        // Since 0 means success to callers, a response without a status is reported as a missing
        // session instead.
        result = response.status == 0 ? kEsNoInternetSession : static_cast<std::uint32_t>(response.status);
        break;
    }
    LogPrintf(u"End internet connection check...\n");
    return result;
}

} // namespace zxp::enterprise
