/*
 * Plays the server's part for tests: it builds encrypted update payloads, the XML that carries
 * them, and key-files. The workstation and user updates share one byte layout, which is filled in
 * plain first and then encrypted in place from byte 153 on. A key-file update is a user update
 * whose command holds a second, separately encrypted layer. Payload bytes travel as base64 text
 * inside an update element, and one or more of those go into an answer. No state is kept between
 * calls, and the builders that use RSA return an empty vector on failure.
 */
#include "enterprise/testing/EsPayloads.h"

#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "file-api/Base64.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace zxp::testing {

namespace {

// Writes the low byte first whatever the machine's own order: 0x11223344 becomes 44 33 22 11.
void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The region's counter block: SHA-256 of the message id in 36 bytes, zero-padded.
void counterFor(std::string_view messageId, std::uint8_t (&counter)[32])
{
    // An id longer than 36 bytes is cut, just as it is where the payload stores it, so the counter
    // can be derived again from the stored id.
    std::uint8_t id[36] = {};
    std::memcpy(id, messageId.data(), std::min<std::size_t>(messageId.size(), sizeof id));
    SHA256(id, sizeof id, counter);
}

// Lays out an update in plain form: magic at 0, region length at 12, then the region from 153 with
// the message id (36 bytes), the update type at 189 and the command at 193. Bytes 20 to 147 stay
// zero unless EsUserUpdate puts an encrypted key there.
std::vector<std::uint8_t> updateWithRegion(std::string_view messageId, std::uint32_t updateType,
                                           std::span<const std::uint8_t> command)
{
    std::vector<std::uint8_t> p(193 + command.size());
    putLe32(p.data(), enterprise::kUpdateMagic);
    // The length counts the region only, which is 40 bytes plus the command: a 10-byte command
    // makes a payload of 203 bytes and a length of 50.
    putLe32(p.data() + 12, static_cast<std::uint32_t>(p.size() - 153));
    std::memcpy(p.data() + 153, messageId.data(), std::min<std::size_t>(messageId.size(), 36));
    putLe32(p.data() + 189, updateType);
    if (!command.empty())
        std::memcpy(p.data() + 193, command.data(), command.size());
    return p;
}

// Has to be the last step, once the id, type and command are in place. Everything before 153 stays
// readable, including the length and the RSA block that a receiver needs first.
void encryptRegion(std::vector<std::uint8_t>& p, std::span<const std::uint8_t, 32> key, std::string_view messageId)
{
    std::uint8_t counter[32];
    counterFor(messageId, counter);
    // Counter mode XORs with a key stream, so the decryption routine encrypts as well. Only the
    // first 16 of the 32 hash bytes are the counter block.
    enterprise::DecryptAesCtr(key, std::span<const std::uint8_t, 16>(counter, 16),
                              std::span(p.data() + 153, p.size() - 153));
}

} // namespace

std::string EsBase64(std::span<const std::uint8_t> bytes)
{
    SecureBuffer out;
    std::size_t n = 0;
    maf::Base64EncodeAlloc(bytes, out, n);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// Invalid text gives an empty vector, the same result as empty text.
std::vector<std::uint8_t> EsUnbase64(const std::string& text)
{
    SecureBuffer out;
    std::size_t n = 0;
    if (maf::Base64DecodeAlloc(text, out, n) != maf::kBase64Ok)
        return {};
    return std::vector<std::uint8_t>(out.data(), out.data() + n);
}

// The checksum covers the payload text as it stands in the XML, not the bytes it decodes to. Both
// strings are inserted unescaped, so they must not contain markup characters.
std::string EsUpdateXml(const std::string& messageId, const std::string& payloadText, EsChecksum checksum,
                        std::uint64_t timestamp)
{
    std::uint32_t crc = enterprise::ProtocolCrc32(
        std::span(reinterpret_cast<const std::uint8_t*>(payloadText.data()), payloadText.size()));
    // Flipping one bit guarantees a value that differs from the right one.
    if (checksum == EsChecksum::Bad)
        crc ^= 1;
    // The value is written as a signed number: a CRC of 0xFFFFFFFF appears as -1.
    const std::string attribute =
        checksum == EsChecksum::Missing ? "" : " checksum=\"" + std::to_string(static_cast<std::int32_t>(crc)) + "\"";
    return "<update messageid=\"" + messageId + "\" timestamp=\"" + std::to_string(timestamp) + "\"><payload" +
           attribute + ">" + payloadText + "</payload></update>";
}

// `updates` is any number of EsUpdateXml results joined together; an empty string gives an answer
// without updates.
std::string EsAnswerXml(int type, const std::string& updates)
{
    return "<?xml version=\"1.0\"?>\n<answer><updateData type=\"" + std::to_string(type) + "\">" + updates +
           "</updateData></answer>";
}

// The region is encrypted directly under the workstation key, so the space for an RSA block stays
// zero.
std::vector<std::uint8_t> EsWorkstationUpdate(std::span<const std::uint8_t, 32> workstationKey,
                                              std::string_view messageId, std::uint32_t updateType,
                                              std::span<const std::uint8_t> command)
{
    auto p = updateWithRegion(messageId, updateType, command);
    encryptRegion(p, workstationKey, messageId);
    return p;
}

// Makes a fresh random block for each update, encrypts it to the user's RSA key and stores it at
// byte 20. Bytes 42 to 73 of that block are the AES key for the region, so the holder of the
// private key can recover it.
std::vector<std::uint8_t> EsUserUpdate(EVP_PKEY* userKey, std::string_view messageId, std::uint32_t updateType,
                                       std::span<const std::uint8_t> command)
{
    std::uint8_t block[enterprise::kStatusKeyBytes];
    if (userKey == nullptr || !enterprise::GenerateRandomBytes(block))
        return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(userKey, nullptr);
    std::vector<std::uint8_t> encrypted(static_cast<std::size_t>(EVP_PKEY_get_size(userKey)));
    std::size_t length = encrypted.size();
    // The limit of 128 bytes, a 1024-bit key, keeps the RSA block within bytes 20 to 147. A
    // 2048-bit key would give 256 bytes and run into the region at 153.
    const bool ok = ctx != nullptr && encrypted.size() <= 128 && EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, encrypted.data(), &length, block, sizeof block) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return {};
    auto p = updateWithRegion(messageId, updateType, command);
    std::memcpy(p.data() + 20, encrypted.data(), length);
    encryptRegion(p, std::span<const std::uint8_t, 32>(block + 42, 32), messageId);
    return p;
}

std::vector<std::uint8_t> EsKeyFileUpdate(EVP_PKEY* userKey, std::string_view messageId, std::uint32_t keyFileFlags,
                                          std::span<const std::uint8_t> keyFile)
{
    // The command area from 193: the key-file flags at 205, the second key block at 273 and the
    // key-file data at 1217.
    std::vector<std::uint8_t> command(1024 + keyFile.size());
    // Offsets in `command` are payload offsets less 193: 205 becomes 12, 273 becomes 80 and 1217
    // becomes 1024.
    putLe32(command.data() + 12, keyFileFlags);
    // The first 32 random bytes are the AES key and the next 16 the IV. The rest of the block
    // stays zero but is encrypted along with them.
    std::uint8_t secret[enterprise::kStatusKeyBytes] = {};
    if (userKey == nullptr || !enterprise::GenerateRandomBytes(std::span(secret, 48)))
        return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(userKey, nullptr);
    std::size_t length = 128;
    bool ok = ctx != nullptr && EVP_PKEY_get_size(userKey) <= 128 && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, command.data() + 80, &length, secret, sizeof secret) == 1;
    EVP_PKEY_CTX_free(ctx);
    // CFB works as a stream, so the data keeps its length, can be encrypted in place and needs no
    // final padding block.
    EVP_CIPHER_CTX* cfb = EVP_CIPHER_CTX_new();
    int out = 0;
    if (!keyFile.empty())
        std::memcpy(command.data() + 1024, keyFile.data(), keyFile.size());
    ok = ok && cfb != nullptr && EVP_EncryptInit_ex(cfb, EVP_aes_256_cfb128(), nullptr, secret, secret + 32) == 1 &&
         EVP_EncryptUpdate(cfb, command.data() + 1024, &out, command.data() + 1024, static_cast<int>(keyFile.size())) ==
             1;
    EVP_CIPHER_CTX_free(cfb);
    if (!ok)
        return {};
    // The command, already holding its encrypted key-file, is encrypted again here under a key of
    // its own that EsUserUpdate generates.
    return EsUserUpdate(userKey, messageId, 19, command);
}

// A 1024-byte header in plain form, followed by the body encrypted with a key derived from the
// enrolment code and index.
std::vector<std::uint8_t> EsInitialKeyFile(const char* enrolmentCode, std::uint32_t enrolmentIndex,
                                           std::span<const std::uint8_t> body, std::uint8_t flags)
{
    std::vector<std::uint8_t> p(1024 + body.size());
    putLe32(p.data(), enterprise::kInitialKeyFileMagic);
    // The hash is taken over the plain body, so it has to be computed before the encryption below.
    // It fills bytes 40 to 59.
    SHA1(body.data(), body.size(), p.data() + 40);
    p[216] = flags;
    if (!body.empty())
        std::memcpy(p.data() + 1024, body.data(), body.size());
    // Counter mode: the client's decryption is also the server's encryption.
    if (enterprise::DecryptInitialKeyFilePayload(enrolmentCode, enrolmentIndex,
                                                 std::span(p.data() + 1024, body.size())) != 0)
        return {};
    return p;
}

std::vector<std::uint8_t> EsIssuedTokenKeyFile(std::span<const std::uint8_t, 20> enrolmentValue,
                                               const zxpapi::keyfile::Body& body, std::uint32_t serial,
                                               std::uint32_t iterations)
{
    zxpapi::keyfile::Header header;
    header.name = zxpapi::keyfile::toName(u"Enterprise key-file");
    header.serial = serial;
    header.iterations = iterations;
    zxpapi::Digest digest{};
    // The 20 bytes fill the front of the digest; any room beyond them stays zero from the
    // initialisation above.
    std::copy(enrolmentValue.begin(), enrolmentValue.end(), digest.begin());
    return zxpapi::keyfile::create(header, body, digest);
}

// The encoded body alone, without the header that EsIssuedTokenKeyFile supplies, for comparison
// with what a client has unpacked.
SecureBuffer EsKeyFileContents(const zxpapi::keyfile::Body& body)
{
    return zxpapi::keyfile::encodeBody(body);
}

} // namespace zxp::testing
