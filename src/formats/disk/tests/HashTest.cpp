/*
 * Checks SHA-1, SHA-256, HMAC-SHA1 and PBKDF2 against published vectors, and against OpenSSL for
 * lengths and random inputs that go beyond them. In most tests digestOf feeds a message to a
 * HashObject, whole or in pieces, finishes it and returns lower-case hex, which is compared as
 * text. Several tests use one object for more than one message, because Final and Verify must
 * leave it ready to start again. The PBKDF2 tests call static functions and keep no object between
 * calls.
 */
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "TestSupport.h"
#include "formats/disk/Hash.h"

namespace zxp::disk {
namespace {

using test::hex;
using test::toHex;

// Hashes the message repeat times in a row as one long input. The object must be at the start of a
// message on entry, and Final puts it back there, so a caller may pass the same object again.
std::string digestOf(HashObject& h, const std::string& message, std::size_t repeat = 1, std::size_t piece = 0)
{
    for (std::size_t r = 0; r < repeat; ++r) {
        // Piece 0 means one Update per repeat, even for an empty message, which becomes an Update
        // of zero bytes. With any other piece size an empty message causes no Update at all, so
        // both ways of hashing nothing are covered.
        if (piece == 0) {
            h.Update(message.data(), message.size());
            continue;
        }
        // The last piece is cut to what remains: 1000 bytes in pieces of 63 give 15 full pieces
        // and one of 55.
        for (std::size_t at = 0; at < message.size(); at += piece)
            h.Update(message.data() + at, std::min(piece, message.size() - at));
    }
    // Sized for the longest digest, since h may be any HashObject; only the first DigestSize()
    // bytes are read back.
    std::uint8_t out[HashObject::kMaxDigestSize];
    h.Final(out);
    return toHex(out, h.DigestSize());
}

struct DigestVector
{
    std::string message;
    // How often the message is fed in. The last vector uses 1000 times 1000 bytes, a million in
    // total, without holding them in memory.
    std::size_t repeat;
    const char* sha1;
    const char* sha256;
};

// FIPS 180-2 appendix examples.
const DigestVector kFipsVectors[] = {
    {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000, 'a'), 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Hash, FipsVectorsInOneOrManyPieces)
{
    for (const auto& v : kFipsVectors) {
        // The sizes lie around the 64-byte block. 63 and 65 shift the fill level of a partly
        // filled block with each call, 64 keeps to block borders, and 1 fills blocks byte by byte.
        for (std::size_t piece : {0, 1, 63, 64, 65}) {
            SCOPED_TRACE(testing::Message()
                         << "message of " << v.message.size() * v.repeat << " bytes, piece " << piece);
            Sha1Hash sha1;
            Sha256Hash sha256;
            EXPECT_EQ(digestOf(sha1, v.message, v.repeat, piece), v.sha1);
            EXPECT_EQ(digestOf(sha256, v.message, v.repeat, piece), v.sha256);
        }
    }
}

// 55 bytes leave room for the length in the last block, 56 to 63 do not, 64 fill a block exactly.
TEST(Hash, EveryPaddingBoundaryMatchesOpenSsl)
{
    std::string message;
    // Going up to 130 repeats the boundary after a full block: 119 bytes still fit their padding
    // into the second block, 120 to 127 need a third, and 128 fill two exactly.
    for (int n = 0; n <= 130; ++n) {
        SCOPED_TRACE(n);
        std::uint8_t ref1[SHA_DIGEST_LENGTH], ref256[SHA256_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), ref1);
        SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), ref256);
        Sha1Hash sha1;
        Sha256Hash sha256;
        EXPECT_EQ(digestOf(sha1, message), toHex(ref1, sizeof ref1));
        EXPECT_EQ(digestOf(sha256, message), toHex(ref256, sizeof ref256));
        // Appended after the comparison, so round n hashes exactly n bytes, starting with the
        // empty message. The changing letters make swapped or misplaced bytes show up in the
        // digest.
        message += static_cast<char>('A' + n % 26);
    }
}

TEST(Hash, FinalRestartsForTheNextMessage)
{
    Sha1Hash sha1;
    Sha256Hash sha256;
    EXPECT_EQ(digestOf(sha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The empty message adds no bytes, so this digest is right only if Final has put back the
    // starting state and the length count.
    EXPECT_EQ(digestOf(sha1, ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(digestOf(sha256, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digestOf(sha256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hash, VerifyComparesAndRestarts)
{
    const auto abc = hex("a9993e364706816aba3e25717850c26c9cd0d89d");
    Sha1Hash h;
    h.Update("abc", 3);
    EXPECT_TRUE(h.Verify(abc.data()));
    h.Update("abc", 3);
    auto wrong = abc;
    // Flips the lowest bit of the last digest byte, 0x9d to 0x9c, so a comparison that stops a
    // byte short would wrongly accept it.
    wrong[19] ^= 1;
    EXPECT_FALSE(h.Verify(wrong.data()));
    // Verify restarted the object: the next digest is that of a fresh message.
    EXPECT_EQ(digestOf(h, "abc"), toHex(abc));
}

TEST(Hash, ObjectsWorkThroughTheCommonInterface)
{
    // Calls go through base class pointers, so CalculateDigest and DigestSize must reach the right
    // algorithm by virtual dispatch. The keyed HMAC fits the same interface because its key is
    // given at construction.
    std::unique_ptr<HashObject> objects[] = {std::make_unique<Sha1Hash>(), std::make_unique<Sha256Hash>(),
                                             std::make_unique<HmacSha1>("Jefe", 4)};
    const char* expected[] = {"a9993e364706816aba3e25717850c26c9cd0d89d",
                              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"};
    const char* messages[] = {"abc", "abc", "what do ya want for nothing?"};
    for (int i = 0; i < 3; ++i) {
        std::uint8_t out[HashObject::kMaxDigestSize];
        objects[i]->CalculateDigest(out, messages[i], std::strlen(messages[i]));
        EXPECT_EQ(toHex(out, objects[i]->DigestSize()), expected[i]);
    }
}

// The key is a byte vector because its length counts and its bytes need not be text; mac is the
// expected result in lower-case hex.
struct MacVector
{
    std::vector<std::uint8_t> key;
    std::string data;
    const char* mac;
};

// RFC 2202, HMAC-SHA1 test cases 1 to 7; 6 and 7 use an 80-byte key, longer than the block.
TEST(HmacSha1, Rfc2202Vectors)
{
    // The key of the fourth case, bytes 0x01 to 0x19.
    std::vector<std::uint8_t> key25;
    for (int i = 1; i <= 25; ++i)
        key25.push_back(static_cast<std::uint8_t>(i));
    const MacVector vectors[] = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<std::uint8_t>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<std::uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<std::uint8_t>(80, 0xaa),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.mac);
        HmacSha1 mac(v.key.data(), v.key.size());
        EXPECT_EQ(digestOf(mac, v.data), v.mac);
        // Final leaves the object keyed for the next message.
        EXPECT_EQ(digestOf(mac, v.data, 1, 7), v.mac);
    }
}

// HMAC replaces a key longer than the 64-byte block by its hash. The 80-byte key and its 20-byte
// SHA-1 digest must therefore give the same MAC.
TEST(HmacSha1, LongKeyEqualsItsDigestAsKey)
{
    const std::vector<std::uint8_t> key(80, 0xaa);
    std::uint8_t keyDigest[20];
    Sha1Hash().CalculateDigest(keyDigest, key.data(), key.size());
    HmacSha1 longKey(key.data(), key.size());
    HmacSha1 digestKey(keyDigest, sizeof keyDigest);
    const std::string data = "Test Using Larger Than Block-Size Key - Hash Key First";
    EXPECT_EQ(digestOf(longKey, data), digestOf(digestKey, data));
}

struct Pbkdf2Vector
{
    // Password and salt are std::string so that their lengths travel with them: the last vector
    // has a zero byte inside both, where a C string would end.
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    const char* key;
};

// RFC 6070 (all but the 16,777,216-iteration case).
TEST(Pbkdf2HmacSha1, Rfc6070Vectors)
{
    const Pbkdf2Vector vectors[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    EXPECT_EQ(Pbkdf2HmacSha1::MaxDerivedKeyLength(), -1);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key);
        // Two hex digits stand for one byte, so the expected text sets the output length. 50
        // digits ask for 25 bytes, which takes one full 20-byte HMAC block and 5 bytes of a
        // second; 32 digits ask for 16, part of one block.
        std::vector<std::uint8_t> out(std::strlen(v.key) / 2);
        Pbkdf2HmacSha1::DeriveKey(out.data(), out.size(), v.password.data(), v.password.size(), v.salt.data(),
                                  v.salt.size(), v.iterations);
        EXPECT_EQ(toHex(out), v.key);
    }
}

// The user-block keys: a 20-byte digest as password, iteration counts from 1500 to 1500 + 0xFFF, 16 or
// 32 bytes out; the shorter output is the head of the longer one.
TEST(Pbkdf2HmacSha1, DiskParameterSetsMatchOpenSsl)
{
    // A fixed seed gives the same passwords and salts in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (std::uint32_t iterations : {1500u, 1500u + 0x123, 1500u + 0xFFF}) {
        for (std::size_t saltLength : {16, 32}) {
            // The salt array is filled to 32 bytes in both rounds, but only the first saltLength
            // bytes are passed on.
            std::uint8_t password[20], salt[32];
            for (auto& b : password)
                b = static_cast<std::uint8_t>(rng());
            for (auto& b : salt)
                b = static_cast<std::uint8_t>(rng());
            // 32 bytes need two HMAC blocks, 20 and then 12 bytes, while the 16-byte head ends
            // inside the first.
            std::uint8_t ours[32], ref[32], head[16];
            Pbkdf2HmacSha1::DeriveKey(ours, sizeof ours, password, sizeof password, salt, saltLength, iterations);
            Pbkdf2HmacSha1::DeriveKey(head, sizeof head, password, sizeof password, salt, saltLength, iterations);
            // OpenSSL returns 1 on success. The ASSERT ends the test on failure, before ref is
            // compared without having been filled.
            ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password), sizeof password, salt,
                                             static_cast<int>(saltLength), static_cast<int>(iterations), sizeof ref,
                                             ref),
                      1);
            EXPECT_EQ(toHex(ours, sizeof ours), toHex(ref, sizeof ref));
            EXPECT_EQ(toHex(head, sizeof head), toHex(ref, sizeof head));
        }
    }
}

// Pins the edge case of a zero count: the first HMAC value is computed regardless, so 0 and 1
// iterations give the same key.
TEST(Pbkdf2HmacSha1, ZeroIterationsGiveTheFirstBlockValue)
{
    std::uint8_t zero[20], one[20];
    Pbkdf2HmacSha1::DeriveKey(zero, sizeof zero, "password", 8, "salt", 4, 0);
    Pbkdf2HmacSha1::DeriveKey(one, sizeof one, "password", 8, "salt", 4, 1);
    EXPECT_EQ(toHex(zero, 20), toHex(one, 20));
}

} // namespace
} // namespace zxp::disk
