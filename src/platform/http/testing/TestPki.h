#pragma once
// A throw-away CA for tests, made with the openssl command in a folder of its own: ca.pem, a server
// certificate server.pem/server.key for IP 127.0.0.1 only, and revocation lists good.crl (nothing
// revoked), expired.crl (next update in the past) and revoked.crl (the server's certificate revoked).
#include <filesystem>
#include <string>

namespace zxp::testing {

class TestPki
{
public:
    explicit TestPki(const std::filesystem::path& folder);
    // Empty when everything was made; else what is missing, for GTEST_SKIP.
    const std::string& missing() const { return m_missing; }
    bool crls() const { return m_crls; }
    bool ocsp() const { return m_ocsp; }
    std::string file(const char* name) const { return (m_folder / name).string(); }

private:
    std::filesystem::path m_folder;
    std::string m_missing;
    bool m_crls = false;
    bool m_ocsp = false;
};

} // namespace zxp::testing
