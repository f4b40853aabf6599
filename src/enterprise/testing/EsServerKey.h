#pragma once
// The enterprise server's RSA key: the client's status records are encrypted for it, and its public
// half is what the machine keeps as the server's `Certificate` value.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace zxp::testing {

class EsServerKey
{
public:
    // Reads a PEM private key; an empty path makes a new 1024-bit key.
    explicit EsServerKey(const std::string& pemPath = {});
    ~EsServerKey();
    EsServerKey(const EsServerKey&) = delete;
    EsServerKey& operator=(const EsServerKey&) = delete;

    bool valid() const { return m_key != nullptr; }
    // The registry value's bytes: magic, key size 260, bit count, modulus and exponent.
    std::vector<std::uint8_t> certificateValue() const;
    // Writes the value into the machine hive (the one ZENTROX_MACHINE_DIR names).
    bool install() const;
    static void remove();
    // PKCS #1 v1.5 decryption; empty on failure.
    std::vector<std::uint8_t> decrypt(const std::vector<std::uint8_t>& block) const;

private:
    EVP_PKEY* m_key = nullptr;
};

} // namespace zxp::testing
