/*
 * Encrypts and decrypts bytes at any offset with AES-256 in counter mode, and offers a byte search
 * and a CRC. CtrTransformAt makes a cipher for one call and feeds the buffer in pieces to
 * CtrTransformWithCipher, which works out the counter for each position through CtrCounterAt. A
 * cipher from CreateAesCipher can be used for many calls, one at a time, because each call resets
 * the counter in its context.
 */
#include "formats/reader/StreamCipher.h"

#include <array>
#include <climits>
#include <cstring>

#include <openssl/evp.h>

namespace zxp::roam {

struct AesCipher
{
    EVP_CIPHER_CTX* ctx = nullptr;
};

AesCipher* CreateAesCipher(const std::uint8_t key[kAesKeySize])
{
    auto* cipher = new (std::nothrow) AesCipher;
    if (cipher == nullptr)
        return nullptr;
    cipher->ctx = EVP_CIPHER_CTX_new();
    // Only the algorithm and key are set here; the counter follows with each transform.
    if (cipher->ctx == nullptr || EVP_EncryptInit_ex(cipher->ctx, EVP_aes_256_ctr(), nullptr, key, nullptr) != 1) {
        DeleteAesCipher(cipher);
        return nullptr;
    }
    return cipher;
}

void DeleteAesCipher(AesCipher* cipher)
{
    if (cipher == nullptr)
        return;
    EVP_CIPHER_CTX_free(cipher->ctx); // cleanses the key schedule
    delete cipher;
}

void CtrCounterAt(const std::uint8_t iv[kCtrIvSize], std::uint64_t position, std::uint8_t counter[kCtrIvSize])
{
    std::uint64_t add = position / 16;
    unsigned carry = 0;
    for (int i = 15; i >= 0; --i) {
        // Adds from the last byte upwards: a final iv byte of FF plus block 1 gives 0x100, so 00
        // is stored and 1 is carried into the byte before.
        unsigned sum = iv[i] + static_cast<unsigned>(add & 0xFF) + carry;
        counter[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
        add >>= 8;
    }
}

bool CtrTransformWithCipher(AesCipher* cipher, const std::uint8_t iv[kCtrIvSize], std::uint64_t position,
                            std::uint8_t* buffer, std::size_t length)
{
    if (cipher == nullptr)
        return false;
    std::uint8_t counter[kCtrIvSize];
    CtrCounterAt(iv, position, counter);
    // The null cipher and key keep the expanded key and replace the counter alone.
    if (EVP_EncryptInit_ex(cipher->ctx, nullptr, nullptr, nullptr, counter) != 1)
        return false;
    int out = 0;
    // Uses up the key stream before the position within its block: position 20 starts at block 1
    // and discards 4 bytes.
    if (unsigned skip = position % 16; skip != 0) {
        std::uint8_t scratch[16] = {};
        if (EVP_EncryptUpdate(cipher->ctx, scratch, &out, scratch, static_cast<int>(skip)) != 1)
            return false;
    }
    while (length != 0) {
        // The library takes lengths as int, so larger buffers go through in several updates, which
        // continue the same stream.
        const int piece = length > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(length);
        if (EVP_EncryptUpdate(cipher->ctx, buffer, &out, buffer, piece) != 1)
            return false;
        buffer += piece;
        length -= static_cast<std::size_t>(piece);
    }
    return true;
}

bool CtrTransformAt(const std::uint8_t key[kAesKeySize], const std::uint8_t iv[kCtrIvSize], std::uint64_t& position,
                    std::uint8_t* buffer, std::size_t length)
{
    AesCipherPtr cipher(CreateAesCipher(key));
    if (!cipher)
        return false;
    while (length != 0) {
        const std::size_t piece = length < kCtrPieceSize ? length : kCtrPieceSize;
        if (!CtrTransformWithCipher(cipher.get(), iv, position, buffer, piece))
            return false;
        // Moves on only after a piece succeeds, so after a failure position marks the start of the
        // failed piece.
        position += piece;
        buffer += piece;
        length -= piece;
    }
    return true;
}

std::int64_t FindBytes(const std::uint8_t* buffer, std::size_t length, const std::uint8_t* pattern,
                       std::size_t patternLength)
{
    // An empty pattern counts as not found, and the second test covers a buffer shorter than the
    // pattern.
    if (patternLength == 0 || patternLength > length)
        return -1;
    for (std::size_t i = 0; i + patternLength <= length; ++i) {
        if (std::memcmp(buffer + i, pattern, patternLength) == 0)
            return static_cast<std::int64_t>(i + patternLength);
    }
    return -1;
}

namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto kCrcTable = makeCrcTable();

} // namespace

std::uint32_t RoamCrc32(const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    // Empty input leaves the start value 0xFFFFFFFF as the result.
    for (std::size_t i = 0; i < length; ++i)
        crc = kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace zxp::roam
