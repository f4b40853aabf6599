#pragma once
// The test server's RSA key (tests/data/server-key.pem, 1024 bits) as the machine's server
// certificate, and its private half for opening what the client encrypted.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace zxp::enterprise {

class TestServerKey
{
public:
    TestServerKey();
    ~TestServerKey();
    TestServerKey(const TestServerKey&) = delete;
    TestServerKey& operator=(const TestServerKey&) = delete;

    // The registry value's bytes: magic, key size 260, bit count, modulus and exponent.
    std::vector<std::uint8_t> certificateValue() const;
    // Writes the value into the machine hive.
    bool install() const;
    static void remove();
    // PKCS #1 v1.5 decryption; empty on failure.
    std::vector<std::uint8_t> decrypt(const std::vector<std::uint8_t>& block) const;

private:
    EVP_PKEY* m_key = nullptr;
};

} // namespace zxp::enterprise
