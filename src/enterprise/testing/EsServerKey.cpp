/*
 * Holds one RSA key for the object's lifetime, newly generated or read from a PEM file, and offers
 * it in two forms: the public half as a fixed 288-byte value that can be stored in the registry,
 * and the private half for opening blocks encrypted to it. A PEM file that cannot be read leaves
 * the key null; the constructor reports nothing, so callers learn it from valid(), from an empty
 * certificateValue() or from install() returning false.
 */
#include "enterprise/testing/EsServerKey.h"

#include "enterprise/client/protocol/PayloadCrypto.h"
#include "platform/registry/RegistryKey.h"

#include <cstdio>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zxp::testing {

EsServerKey::EsServerKey(const std::string& pemPath)
{
    if (pemPath.empty()) {
        m_key = EVP_RSA_gen(1024);
        return;
    }
    if (FILE* f = std::fopen(pemPath.c_str(), "r")) {
        m_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
}

EsServerKey::~EsServerKey()
{
    EVP_PKEY_free(m_key);
}

std::vector<std::uint8_t> EsServerKey::certificateValue() const
{
    // 32 bytes of fields, then modulus and exponent at 128 bytes each. The size field counts from
    // the bit count at 28 to the end, 4 + 128 + 128 = 260. Bytes 4 to 23 stay zero.
    std::vector<std::uint8_t> value(288);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (m_key == nullptr || EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return {};
    const std::uint32_t magic = enterprise::kCertificateMagic, size = 260;
    const auto bits = static_cast<std::uint32_t>(BN_num_bits(n));
    std::memcpy(value.data(), &magic, 4);
    std::memcpy(value.data() + 24, &size, 4);
    std::memcpy(value.data() + 28, &bits, 4);
    // Both numbers are big-endian and padded with zeros in front, so an exponent of 65537 becomes
    // 125 zero bytes and then 01 00 01.
    BN_bn2binpad(n, value.data() + 32, 128);
    BN_bn2binpad(e, value.data() + 160, 128);
    BN_free(n);
    BN_free(e);
    return value;
}

bool EsServerKey::install() const
{
    const auto value = certificateValue();
    platform::RegistryKey key;
    return !value.empty() &&
           key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl") == win::ERROR_SUCCESS &&
           key.writeBinary(u"Certificate", value) == win::ERROR_SUCCESS;
}

void EsServerKey::remove()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl", win::KEY_READ | win::KEY_WRITE) ==
        win::ERROR_SUCCESS)
        key.deleteValue(u"Certificate");
}

std::vector<std::uint8_t> EsServerKey::decrypt(const std::vector<std::uint8_t>& block) const
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    std::vector<std::uint8_t> out(block.size());
    // Holds the buffer's capacity going in and the plaintext's length coming out, which PKCS #1
    // padding makes at least 11 bytes shorter than the key size; hence the resize at the end.
    std::size_t length = out.size();
    const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(length);
    return out;
}

} // namespace zxp::testing
