/*
 * Checks that a key sealed for one recipient opens only with that recipient's private key, and
 * only if nothing was changed. One sealed key is made from a fixed description and fixed material.
 * It is then opened once correctly and again with a wrong private key, altered descriptions and
 * flipped bytes, which must all fail. A second test expects sealing to an unusable public key to
 * be refused.
 */
#include "clients/zxpapi/TransferSeal.h"

#include <gtest/gtest.h>

using namespace zxp::zxpapi;
using namespace zxp::zxpapi::transfer;

namespace {

struct Pair
{
    PrivateKey privateKey{};
    PublicKey publicKey{};
    // A fresh key pair for each object, so the recipient and the stranger in the test do not share
    // a key.
    Pair()
    {
        EXPECT_TRUE(makePrivateKey(privateKey));
        EXPECT_TRUE(publicKeyOf(privateKey, publicKey));
    }
};

const KeyDescription kDescription{0x80001234, 3, 256, 0xCAFEF00D, 0x0BAD};

std::array<std::uint8_t, kKeyMaterialSize> material()
{
    std::array<std::uint8_t, kKeyMaterialSize> m{};
    // A fixed pattern, 1, 14, 27 and so on modulo 256. Each call gives the same bytes, so the test
    // can call material() again to compare.
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return m;
}

} // namespace

TEST(TransferSeal, OnlyTheRecipientOpensItAndOnlyUnchanged)
{
    const Pair recipient, stranger;
    SealedKey sealed;
    ASSERT_TRUE(seal(recipient.publicKey, kDescription, material(), sealed));
    EXPECT_NE(sealed.ciphertext, material());

    std::array<std::uint8_t, kKeyMaterialSize> out{};
    ASSERT_TRUE(open(recipient.privateKey, kDescription, sealed, out));
    EXPECT_EQ(out, material());
    EXPECT_FALSE(open(stranger.privateKey, kDescription, sealed, out));

    // Each field of the description is bound, and each byte of the sealed block.
    const auto changed = [](auto edit) {
        // Edits a copy, so each altered description differs from kDescription in exactly one
        // field.
        KeyDescription d = kDescription;
        edit(d);
        return d;
    };
    const KeyDescription altered[] = {
        changed([](KeyDescription& d) { d.targetSerial ^= 1; }), changed([](KeyDescription& d) { d.algorithm = 1; }),
        changed([](KeyDescription& d) { d.keyLength = 168; }),   changed([](KeyDescription& d) { d.keyId ^= 1; }),
        changed([](KeyDescription& d) { d.keySubId ^= 1; }),
    };
    for (const auto& d : altered)
        EXPECT_FALSE(open(recipient.privateKey, d, sealed, out));
    for (auto* field : {sealed.ephemeral.data(), sealed.nonce.data(), sealed.ciphertext.data(), sealed.tag.data()}) {
        SealedKey flipped = sealed;
        // The position of the field inside the structure, used to reach the same byte in the copy.
        // The original stays intact, so each round flips one bit, in the first byte of one field.
        const auto offset = field - reinterpret_cast<const std::uint8_t*>(&sealed);
        reinterpret_cast<std::uint8_t*>(&flipped)[offset] ^= 0x01;
        EXPECT_FALSE(open(recipient.privateKey, kDescription, flipped, out)) << offset;
    }
}

TEST(TransferSeal, ALowOrderRecipientKeyIsRefused)
{
    SealedKey sealed;
    EXPECT_FALSE(seal(PublicKey{}, kDescription, material(), sealed)); // the all-zero point
}
