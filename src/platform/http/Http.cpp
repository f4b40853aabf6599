/*
 * Runs one HTTP request through libcurl and turns its outcome into either a filled response or a
 * single error number. A record on the caller's stack links the libcurl and OpenSSL callbacks to
 * that call: they store the answer or stream it to a sink, and note why they stopped a transfer.
 * Those notes are needed afterwards, because libcurl's own code says only that a callback or the
 * handshake failed. Stapled OCSP answers are judged during the handshake, before the request is
 * sent to the server.
 */
#include "platform/http/Http.h"

#include <curl/curl.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>

namespace zxp::platform::http {

namespace {

// Shared by all the callbacks of one perform() call. The pointers are borrowed and must outlive
// the transfer; a null sink means that the body is collected in the response.
struct Transfer
{
    const Options* options = nullptr;
    Response* response = nullptr;
    Sink* sink = nullptr;
    bool tooLarge = false;
    bool cancelled = false;
    std::uint32_t revocation = kOk; // what the stapled answer (or its absence) decided
};

// Returning fewer bytes than were handed over makes libcurl stop with CURLE_WRITE_ERROR. The flag
// set before that tells perform() which reason to report.
std::size_t onData(char* p, std::size_t size, std::size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    if (t->sink != nullptr) {
        if (!t->sink->data(std::span(reinterpret_cast<const std::uint8_t*>(p), bytes))) {
            t->cancelled = true;
            return 0;
        }
        return bytes;
    }
    // Checked before appending, so the body never grows past maxAnswer; an answer of exactly that
    // size still fits. Streamed answers have no such cap.
    if (t->response->body.size() + bytes > t->options->maxAnswer) {
        t->tooLarge = true;
        return 0;
    }
    t->response->body.append(p, bytes);
    return bytes;
}

// Keeps the reason phrase of the last status line (a proxy's CONNECT answer comes first).
std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
        // From "HTTP/1.1 404 Not Found" this leaves " 404 Not Found", then "404 Not Found", then
        // "Not Found". The min() calls cover a line without a space, and a status line without a
        // phrase gives an empty text.
        std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
        rest.remove_prefix(std::min<std::size_t>(rest.size(), 1));
        const std::size_t space = rest.find(' ');
        std::string text(space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1));
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        t->response->statusText = text;
    }
    return size * n;
}

// A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. This lets a sink
// cancel even while no data arrives.
int onProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->sink != nullptr &&
        !t->sink->progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total))) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

// Maps OpenSSL's verify result, read after libcurl has reported a failed peer check, to the error
// number for the caller.
std::uint32_t verificationFailure(long verifyResult)
{
    switch (verifyResult) {
    // Even X509_V_OK means failure here: the chain passed, so the name check must have been what
    // failed.
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED: // what libcurl records when its own host name check fails
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return kHostNameInvalid; // the chain was good: the name did not match
    case X509_V_ERR_CERT_REVOKED:
        return kRevoked;
    // These concern the revocation list and not the certificate: the list is absent, out of date
    // or not verifiable, so the status stays unknown.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        return kRevocationUnknown;
    default:
        return kUnknownCa;
    }
}

struct OcspResponseFree
{
    void operator()(OCSP_RESPONSE* r) const { OCSP_RESPONSE_free(r); }
};
struct OcspBasicFree
{
    void operator()(OCSP_BASICRESP* r) const { OCSP_BASICRESP_free(r); }
};
struct OcspIdFree
{
    void operator()(OCSP_CERTID* id) const { OCSP_CERTID_free(id); }
};

// The verdict of a stapled OCSP answer on the verified chain's leaf. A revoked certificate is
// revoked however old the answer; anything else short of a current, signed "good" is a status
// that cannot be had.
std::uint32_t stapleVerdict(SSL* ssl, const unsigned char* der, long length)
{
    // d2i advances the pointer it is given; der is this function's own copy, so the caller's
    // pointer does not move.
    std::unique_ptr<OCSP_RESPONSE, OcspResponseFree> response(d2i_OCSP_RESPONSE(nullptr, &der, length));
    if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        return kRevocationUnknown;
    std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(response.get()));
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
    // The certificate's OCSP id is built from the leaf and its issuer, so a chain of one cannot be
    // looked up.
    if (!basic || chain == nullptr || sk_X509_num(chain) < 2)
        return kRevocationUnknown;
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    // The signature must be verified before any status is read, or an answer signed by anyone
    // would count.
    if (OCSP_basic_verify(basic.get(), chain, store, 0) <= 0)
        return kRevocationUnknown;
    std::unique_ptr<OCSP_CERTID, OcspIdFree> id(
        OCSP_cert_to_id(nullptr, sk_X509_value(chain, 0), sk_X509_value(chain, 1)));
    int status = -1, reason = 0;
    ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    if (!id ||
        OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revokedAt, &thisUpdate, &nextUpdate) != 1)
        return kRevocationUnknown;
    // Tested ahead of the validity period, so an expired answer that says revoked still counts.
    if (status == V_OCSP_CERTSTATUS_REVOKED)
        return kRevoked;
    // Allows 300 seconds of clock difference around the two dates; -1 sets no limit on the
    // answer's age.
    if (status != V_OCSP_CERTSTATUS_GOOD || OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) != 1)
        return kRevocationUnknown;
    return kOk;
}

// Runs in the handshake once the server's chain is verified: 1 lets it go on, 0 ends it.
int onStaple(SSL* ssl, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const unsigned char* der = nullptr;
    const long length = SSL_get_tlsext_status_ocsp_resp(ssl, &der);
    if (der == nullptr || length <= 0) {
        // A missing staple ends the handshake only when revocation is required and no CRL file is
        // there to answer the question instead.
        if (t->options->requireRevocation && t->options->crlFile.empty()) {
            t->revocation = kRevocationUnknown;
            return 0;
        }
        return 1;
    }
    // Set before the verdict, so it records that an answer was examined, not that it was good.
    t->response->revocationChecked = true;
    t->revocation = stapleVerdict(ssl, der, length);
    return t->revocation == kOk ? 1 : 0;
}

// libcurl calls this with the SSL_CTX before the handshake. It requests a stapled answer and
// passes the Transfer on to onStaple.
CURLcode onSslContext(CURL*, void* context, void* user)
{
    auto* ctx = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
    SSL_CTX_set_tlsext_status_cb(ctx, onStaple);
    SSL_CTX_set_tlsext_status_arg(ctx, user);
    return CURLE_OK;
}

struct EasyFree
{
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree
{
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

std::string queryValue(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Made unsigned so that bytes above 127 give valid indexes into kHex. The byte 0xC3
        // becomes "%C3": c >> 4 is 12 and c & 15 is 3. UTF-8 text is thus encoded byte by byte.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::uint32_t perform(const std::string& url, const Options& options, Response& response, Sink* sink)
{
    // The global setup must run once, before any handle exists, even when several threads make
    // their first request together.
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Clears what an earlier request left, so a reused response shows nothing stale after a
    // failure.
    response = Response{};
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy)
        return kNoSession;
    CURL* c = easy.get();
    Transfer transfer{&options, &response, sink};
    char errors[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would disturb other threads of the
    // process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate match the host name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    if (!options.crlFile.empty() && !options.ignoreRevocation)
        curl_easy_setopt(c, CURLOPT_CRLFILE, options.crlFile.c_str());
    // Without this hook no staple is requested or judged, so ignoreRevocation also overrides
    // requireRevocation.
    if (!options.ignoreRevocation) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer);
    }
    if (options.http10)
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, options.totalTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
    if (options.receiveBuffer != 0)
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(options.receiveBuffer));

    // libcurl wants a terminated string, while the buffer has only data and size; this copy is
    // wiped after the transfer.
    std::string password;
    if (!options.proxy.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    }
    if (!options.proxyUser.empty() || (options.proxyPassword != nullptr && !options.proxyPassword->empty())) {
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, options.proxyUser.c_str());
        if (options.proxyPassword != nullptr)
            password.assign(reinterpret_cast<const char*>(options.proxyPassword->data()),
                            options.proxyPassword->size());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, password.c_str());
    }

    std::unique_ptr<curl_slist, ListFree> headers;
    // curl_slist_append returns the head of the list, so ownership is given up for the call and
    // taken back from its result.
    auto addHeader = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
    for (const std::string& h : options.headers)
        addHeader(h);
    if (options.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy, so
        // options.body must stay unchanged until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.body.data());
        if (!options.contentType.empty())
            addHeader("Content-Type: " + options.contentType);
    }
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (sink != nullptr) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        // Progress calls are off by default in libcurl; without this, onProgress would never run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(c);
    secureWipe(password.data(), password.size());
    // Comes first because a handshake ended by onStaple reaches libcurl as a general TLS failure,
    // which would hide the revocation result.
    if (transfer.revocation != kOk)
        return transfer.revocation;
    // A completed https transfer with a CRL file set means that the list was consulted. Plain http
    // has no certificate to check.
    if (code == CURLE_OK && !options.crlFile.empty() && !options.ignoreRevocation && url.starts_with("https:"))
        response.revocationChecked = true;
    long connectCode = 0;
    // The status of the proxy's answer to CONNECT, 0 when no tunnel was requested. A 407 to a
    // plain http request arrives as the ordinary response code below.
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407 || connectCode == 401) {
        // The proxy refused the tunnel for want of (right) credentials; some proxies say so with
        // 401. Either is the proxy's demand for authentication, which the caller may answer.
        response.status = 407;
        response.body.clear();
        return kOk;
    }
    // Other refusals by the proxy, such as 403 or 502, are also passed on as a status, although
    // libcurl reports an error for them.
    if (connectCode >= 300) {
        response.status = connectCode;
        response.body.clear();
        return kOk;
    }
    if (code == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
            response.contentLength = static_cast<std::int64_t>(length);
        return kOk;
    }
    switch (code) {
    // Both codes come from callbacks, so the Transfer's flags decide. With neither flag set, the
    // stop was not ours and counts as internal.
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        if (transfer.tooLarge)
            return kAnswerTooLarge;
        return transfer.cancelled ? kCancelled : kInternalError;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return kTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kInvalidUrl;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = 0;
        curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
        return verificationFailure(verify);
    }
    case CURLE_SSL_CACERT_BADFILE:
        return kUnknownCa;
    case CURLE_SSL_CRL_BADFILE:
        return kRevocationUnknown;
    case CURLE_SSL_CONNECT_ERROR:
        return kChannelError;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return kConnectionAborted;
    default:
        return kInternalError;
    }
}

} // namespace zxp::platform::http
