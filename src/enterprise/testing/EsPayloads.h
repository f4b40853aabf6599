#pragma once
// What the enterprise server sends, built as the server builds it: the XML update answers and the
// three kinds of payload (a workstation update under the workstation key, a user update whose key
// block only the user's key-file opens, and the initial key-file under the enrolment code).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/zxpapi/KeyFile.h"
#include "platform/SecureBuffer.h"

#include <openssl/types.h>

namespace zxp::testing {

std::string EsBase64(std::span<const std::uint8_t> bytes);
// Empty when the text is not base64.
std::vector<std::uint8_t> EsUnbase64(const std::string& text);

enum class EsChecksum
{
    Good,
    Bad,
    Missing,
};
// One update element with its payload element; the checksum is the protocol CRC-32 of the text.
std::string EsUpdateXml(const std::string& messageId, const std::string& payloadText,
                        EsChecksum checksum = EsChecksum::Good, std::uint64_t timestamp = 1765700000);
// The whole answer: declaration, root, and updateData of the given type around the updates.
std::string EsAnswerXml(int type, const std::string& updates);

// A workstation update: the region (message id, update type, command block) encrypted with the
// 32-byte workstation key.
std::vector<std::uint8_t> EsWorkstationUpdate(std::span<const std::uint8_t, 32> workstationKey,
                                              std::string_view messageId, std::uint32_t updateType,
                                              std::span<const std::uint8_t> command);
// A user update: a random key block encrypted for the user's RSA key, whose bytes 42..73 are the
// region's key. Empty when the key cannot encrypt.
std::vector<std::uint8_t> EsUserUpdate(EVP_PKEY* userKey, std::string_view messageId, std::uint32_t updateType,
                                       std::span<const std::uint8_t> command);
// A key-file update (user update 19): the key-file data in AES-256-CFB under a second key block
// (key and vector) that only the user's key opens, the key-file flags word at 205.
std::vector<std::uint8_t> EsKeyFileUpdate(EVP_PKEY* userKey, std::string_view messageId, std::uint32_t keyFileFlags,
                                          std::span<const std::uint8_t> keyFile);
// The initial key-file: a 1024-byte header ("TOKN", the body's SHA-1 at 40, flags at 216) and the
// body encrypted with the enrolment code from key-stream position `enrolmentIndex`.
std::vector<std::uint8_t> EsInitialKeyFile(const char* enrolmentCode, std::uint32_t enrolmentIndex,
                                           std::span<const std::uint8_t> body, std::uint8_t flags = 0);

// What the virtual token device installs: a key-file in the token library's own format, sealed
// under the enrolment's 20-byte value (its serial `serial`, or a new one when 0, and the iteration
// count given); and the clear body of a key-file update.
std::vector<std::uint8_t> EsIssuedTokenKeyFile(std::span<const std::uint8_t, 20> enrolmentValue,
                                               const zxpapi::keyfile::Body& body, std::uint32_t serial,
                                               std::uint32_t iterations);
SecureBuffer EsKeyFileContents(const zxpapi::keyfile::Body& body);

} // namespace zxp::testing
