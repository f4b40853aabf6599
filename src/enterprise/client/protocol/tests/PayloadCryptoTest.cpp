/*
 * Tests payload encryption and decryption against stored vectors and against a locally held RSA
 * key. The first two tests read hex strings from a text file and decrypt them in place. The two
 * RSA tests install a test certificate that the encrypting functions find by themselves, then use
 * the matching private key to open the result. That installed certificate is shared state, so both
 * remove it at the end and check that encryption then reports it missing. The last test installs
 * nothing and passes altered certificate values straight to the parser.
 */
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "enterprise/client/protocol/tests/TestCertificate.h"
#include "platform/sys/Random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <openssl/sha.h>

namespace zxp::enterprise {
namespace {

// Turns each pair of digits into one byte, so "0aff" gives 0A FF. An odd last digit is dropped,
// and empty text gives an empty vector.
std::vector<std::uint8_t> hex(const std::string& text)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads one name and value per line, split at whitespace. A repeated name keeps its last value.
std::map<std::string, std::string> vectors()
{
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(ZXP_ES_TEST_DATA) + "/vectors.txt");
    std::string name, value;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream(line) >> name >> value;
        out[name] = value;
    }
    return out;
}

TEST(PayloadCrypto, CounterModeMatchesOpenSslAcrossACarry)
{
    auto v = vectors();
    const auto key = hex(v["ctr_key"]);
    const auto iv = hex(v["ctr_iv"]); // ends in FF FF: the second block carries into the bytes before
    auto data = hex(v["ctr_cipher"]);
    ASSERT_EQ(key.size(), 32u);
    // 47 bytes make two full 16-byte blocks and one of 15, so a partial last block is covered as
    // well.
    ASSERT_EQ(data.size(), 47u);
    EXPECT_EQ(DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data(), 32),
                            std::span<const std::uint8_t, 16>(iv.data(), 16), data),
              0u);
    EXPECT_EQ(data, hex(v["ctr_plain"]));
    // Counter mode XORs the data with a keystream, so a second pass with the same key and IV must
    // bring the ciphertext back.
    DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data(), 32), std::span<const std::uint8_t, 16>(iv.data(), 16),
                  data);
    EXPECT_EQ(data, hex(v["ctr_cipher"]));
}

TEST(PayloadCrypto, InitialKeyFileFromAnyPositionAndCase)
{
    auto v = vectors();
    const auto plain = hex(v["enrol_plain"]);
    std::string upper = v["enrol_code"];
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& code : {v["enrol_code"], upper}) {
        for (std::uint32_t index : {0u, 20u, 33u}) {
            auto data = hex(v["enrol_cipher"]);
            // Dropping the first bytes imitates a chunk that starts at index. With index 20 the
            // first output byte must be plain[20], so the function has to take its position from
            // index, not from the start of the buffer.
            data.erase(data.begin(), data.begin() + index);
            ASSERT_EQ(DecryptInitialKeyFilePayload(code.c_str(), index, data), 0u);
            EXPECT_EQ(data, std::vector<std::uint8_t>(plain.begin() + index, plain.end())) << code << " @" << index;
        }
    }
    std::vector<std::uint8_t> data(4);
    // 42 characters is the longest code accepted; 43 gives the same error as a null pointer.
    const std::string longest(42, 'a');
    EXPECT_EQ(DecryptInitialKeyFilePayload(longest.c_str(), 0, data), 0u);
    const std::string unterminated(43, 'a');
    EXPECT_EQ(DecryptInitialKeyFilePayload(unterminated.c_str(), 0, data), kEsBadEnrolmentCode);
    EXPECT_EQ(DecryptInitialKeyFilePayload(nullptr, 0, data), kEsBadEnrolmentCode);
}

TEST(PayloadCrypto, RsaEncDataDecryptsWithThePrivateKey)
{
    TestServerKey key;
    ASSERT_TRUE(key.install());
    // 117 bytes is the most that fits: the 128-byte result leaves 11 bytes for padding. The extra
    // byte pushed further down makes 118, which must fail.
    std::vector<std::uint8_t> data(117);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> out;
    std::uint32_t checksum = 0;
    ASSERT_EQ(RSAEncData(data, out, checksum), 0u);
    EXPECT_EQ(out.size(), 128u);
    // The checksum covers the plain data, not the encrypted output.
    EXPECT_EQ(checksum, ProtocolCrc32(data));
    EXPECT_EQ(key.decrypt(out), data);
    // Two encryptions of the same data differ: the padding is random.
    std::vector<std::uint8_t> again;
    ASSERT_EQ(RSAEncData(data, again, checksum), 0u);
    EXPECT_NE(again, out);

    data.push_back(0);
    EXPECT_EQ(RSAEncData(data, out, checksum), kEsFailed);
    TestServerKey::remove();
    EXPECT_EQ(RSAEncData(std::vector<std::uint8_t>(4), out, checksum), kEsNoCertificate);
}

TEST(PayloadCrypto, StatusRecordKeyBlockOpensTheRegion)
{
    TestServerKey key;
    ASSERT_TRUE(key.install());
    const std::string id = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    std::vector<std::uint8_t> keyBlock(4 + kStatusKeyBlockArea);
    const std::vector<std::uint8_t> plain(95, 0x5A);
    std::vector<std::uint8_t> region = plain;
    ASSERT_EQ(EncryptStatusRecord(region, id, keyBlock), 0u);
    EXPECT_NE(region, plain);
    // The block opens with the length of the RSA output as four little-endian bytes, here 128, and
    // the output itself follows at offset 4.
    EXPECT_EQ(keyBlock[0] | (keyBlock[1] << 8) | (keyBlock[2] << 16) | (keyBlock[3] << 24), 128);
    const auto opened = key.decrypt(std::vector<std::uint8_t>(keyBlock.begin() + 4, keyBlock.begin() + 4 + 128));
    ASSERT_EQ(opened.size(), kStatusKeyBytes);
    std::uint8_t digest[32];
    SHA256(reinterpret_cast<const std::uint8_t*>(id.data()), id.size(), digest);
    // The AES key is the 32 bytes at offset 42 of the opened block. The IV is not sent: it is the
    // first 16 bytes of the SHA-256 of the id, so the reader needs the same id.
    DecryptAesCtr(std::span<const std::uint8_t, 32>(opened.data() + 42, 32),
                  std::span<const std::uint8_t, 16>(digest, 16), region);
    EXPECT_EQ(region, plain);

    // The id above has 36 characters, so this one has 37 and is refused.
    EXPECT_EQ(EncryptStatusRecord(region, id + "X", keyBlock), kEsTooLong);
    {
        // No guessable fallback when the random source fails: nothing is encrypted.
        platform::FailRandomForTesting failing;
        EXPECT_NE(EncryptStatusRecord(region, id, keyBlock), 0u);
    }
    TestServerKey::remove();
    EXPECT_EQ(EncryptStatusRecord(region, id, keyBlock), kEsNoCertificate);
}

TEST(PayloadCrypto, RefusesUnusableCertificates)
{
    TestServerKey key;
    const std::vector<std::uint8_t> good = key.certificateValue();
    ServerCertificate certificate;
    ASSERT_EQ(ParseServerCertificate(good, certificate), 0u);
    EXPECT_EQ(certificate.bits, 1024u);

    // Changes one 32-bit field in a fresh copy of the accepted value, so a refusal can only come
    // from that field.
    auto with = [&](std::size_t offset, std::uint32_t value) {
        auto v = good;
        std::memcpy(v.data() + offset, &value, 4);
        return v;
    };
    auto shortModulus = with(28, 1024); // a 1000-bit modulus that claims 1024 bits
    // Clears the leading modulus bytes while the bit count stays at 1024, so the two disagree.
    std::memset(shortModulus.data() + 32, 0, 4);
    shortModulus[35] = 0x01;
    const struct
    {
        const char* what;
        std::vector<std::uint8_t> value;
    } cases[] = {
        {"wrong magic", with(0, 0x28A21B8B)},
        {"key size other than 260", with(24, 259)},
        {"bit count 0", with(28, 0)},
        {"bit count above 1024", with(28, 1032)},
        {"bit count below the modulus", with(28, 1023)},
        {"modulus shorter than its bit count", shortModulus},
        {"value shorter than 288 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"empty value", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseServerCertificate(c.value, certificate), kEsNoCertificate) << c.what;
}

} // namespace
} // namespace zxp::enterprise
