#pragma once
// How the enterprise client posts one form to its server: the server settings, the proxy settings
// read at start-up, the form values, and SendRequest with its results (0, the server's "EC:"
// number, 0xBAADC0DE for an empty answer, an HTTP status, or a WinINet number).
#include "platform/SecureBuffer.h"
#include "platform/WinError.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zxp::enterprise {

inline constexpr std::uint32_t kEsEmptyAnswer = 0xBAADC0DE;
inline constexpr std::uint32_t kEsNoInternetSession = 0xC00B0015;
inline constexpr std::uint32_t kHttpProxyAuthRequired = 407;
inline constexpr std::uint32_t kRevocationFailed = 12057; // ERROR_INTERNET_SEC_CERT_REV_FAILED

// The process-wide proxy record, read from HKLM SOFTWARE\Zentrox\Client\ProxySettings and, when
// the machine lets users change them, the same key under HKCU.
struct ClientProxySettings
{
    static constexpr std::uint32_t kProxyInUse = 0x1;
    static constexpr std::uint32_t kUserCanChange = 0x2;
    static constexpr std::uint32_t kUseSystem = 0x4;
    static constexpr std::uint32_t kUserPort = 0x8;
    static constexpr std::uint32_t kNoGui = 0x10; // never ask the user for proxy credentials

    std::uint32_t flags = 0;
    std::u16string address;
    std::uint32_t port = 0;
    std::u16string user;
    SecureBuffer password; // UTF-8; never logged
};
// A hive's password is its value "ProxyPasswordSealed" (sealed by the protect layer) when that opens,
// else the clear "ProxyPassword" older set-ups wrote.
void LoadClientProxySettings(ClientProxySettings& out);
// Seals the proxy password for this user into HKCU and removes the user's clear copy. The machine's
// settings are read by every user's programs, which cannot open a machine-sealed value, so a machine
// password stays as the administrator wrote it.
[[nodiscard]] win::LSTATUS StoreClientProxyPassword(std::string_view utf8Password);

struct ServerSettings
{
    std::u16string server;
    std::u16string subDirectory; // put in front of every endpoint as it stands
    bool secure = true;
    std::uint32_t port = 443;
};

// A form value: "&", "%", "#", "+" (as "%2B"), space, controls and non-ASCII are percent-encoded;
// "/" and "=" stay literal, so base64 values go out as they always did.
std::string FormValue(std::string_view value);
// The company key for a log line: its first and last two characters only.
std::string MaskedCompanyKey(std::string_view key);

// Asks the user for proxy credentials (user name, password): false when none were given.
using ProxyCredentialPrompt = std::function<bool(std::u16string& user, SecureBuffer& password)>;

// Posts the body to the endpoint. `answer` receives the answer of every HTTP 200 with a body
// ("EC:" answers included). The proxy's credentials are sent only after it asked for them: the
// configured ones once, then (unless kNoGui) those the prompt gives, for as long as the proxy
// refuses them and the prompt gives more; a prompt that gives none ends the request with 407.
std::uint32_t SendRequest(const ServerSettings& server, const ClientProxySettings& proxy, std::string_view endpoint,
                          const std::string& body, std::string* answer, bool ignoreRevocation,
                          const ProxyCredentialPrompt& prompt = {});
// SendRequest, resent once without the revocation check when the certificate's status could not
// be had (never when it is revoked, and never when the machine requires the check).
std::uint32_t SendRequestWithRetry(const ServerSettings& server, const ClientProxySettings& proxy,
                                   std::string_view endpoint, const std::string& body, std::string* answer,
                                   const ProxyCredentialPrompt& prompt = {});

// One GET for "/" to the server and port, through the client's proxy settings: 0 when the server
// answered 200, else the status, the transport's failure or 0xC00B0015. A 407 takes the configured
// proxy credentials once, then (unless kNoGui) the ones the prompt gives, once; a failed revocation
// check is retried once without it (never when the machine requires the check).
std::uint32_t CheckInternetConnectivity(const ServerSettings& server, const ClientProxySettings& proxy,
                                        const ProxyCredentialPrompt& prompt = {});

// What a transport failure means (WinINet numbers, the empty answer, 407); nullptr for others.
const char16_t* TransportResultText(std::uint32_t code);

// The result of an HTTP 200 answer: 0, or the unsigned number after "EC:".
std::uint32_t ClassifyAnswer(std::string_view answer);

} // namespace zxp::enterprise
