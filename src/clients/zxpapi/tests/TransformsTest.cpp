// Known answers for every transform. The keystream vectors were computed with an independent
// implementation (OpenSSL's Blowfish, 3DES and AES in ECB mode over the counter blocks); SHA-1,
// PBKDF2 and AES-CTR also meet their published vectors. A change that breaks one of these breaks
// every file, message and archive already made.
#include "clients/zxpapi/Transforms.h"

#include "formats/disk/Cipher.h"

#include <gtest/gtest.h>

#include <cryptopp/cpu.h>

#include <string>
#include <vector>

using namespace zxp::zxpapi;

namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex)
{
    std::vector<std::uint8_t> out;
    // Takes two digits at a time. With an odd number of digits the last one is dropped: "abc"
    // gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string toHex(const std::uint8_t* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, so 0xa3 becomes "a3". The digits are lower case, and since results are
        // compared as text, the expected strings must be lower case too.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string toHex(const std::vector<std::uint8_t>& v)
{
    return toHex(v.data(), v.size());
}

std::unique_ptr<KeyStream> makeStream(std::uint32_t algorithm, const std::vector<std::uint8_t>& key)
{
    // The span has a fixed length of 32 and does not check the vector, so the key must hold at
    // least 32 bytes. The table gives 64 hex digits for every algorithm.
    return KeyStream::create(static_cast<Algorithm>(algorithm), std::span<const std::uint8_t, 32>(key.data(), 32));
}

IvView ivOf(const std::vector<std::uint8_t>& iv)
{
    // Only a view: the vector must outlive its use. The IVs in this file are 40 hex digits, which
    // makes 20 bytes.
    return IvView(iv.data(), kIvSize);
}

// One known answer, with the byte strings in hex. `offset` is the position in the key stream of
// the first plain byte, so the same plain text has another cipher text at another offset.
struct StreamVector
{
    std::uint32_t algorithm;
    const char* key;
    const char* iv;
    std::uint64_t offset;
    const char* plain;
    const char* cipher;
};

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kIv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
// Byte i is (i * 7 + 3) mod 256: 03, 0a, 11, and after ff at i = 36 comes 06. Most plain texts in
// the table below are beginnings or continuations of this run.
constexpr const char* kPlain64 = "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b22"
                                 "2930373e454c535a61686f767d848b9299a0a7aeb5bc";

// Per algorithm: aligned start; unaligned start; a counter whose low bytes carry; a counter that
// wraps through zero; an offset beyond 32 bits.
const StreamVector kStreamVectors[] = {
    {1, kKey, kIv, 0, kPlain64,
     "1e235ed0a10603a488de83fb4c01c825028e44ccfec296ed223ec643e9d32281066ab3ba36180f027b1e61e0d5956d50d5b10985962492"
     "cd5bd860dfa800e6d3"},
    {1, kKey, kIv, 13, "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d14",
     "5ca75869ebe369456f4900d9db21e6426e8ddc6d0fd4df6db5b0afa0fb86053e48c2ed7e146ee0ed"},
    {1, kKey, "a0a1a2a3a4fffffea8a9aaabacadaeafb0b1b2b3", 5,
     "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d14",
     "ea9a733c9f790f1bbe9023fb1f99f29d30824c4ed8c4ef18d1fc3cda96f6cd165435456ecc4c7ab8"},
    {1, kKey, "ffffffffffffffffa8a9aaabacadaeafb0b1b2b3", 0, "030a11181f262d343b424950575e656c737a81888f969da4",
     "1d982b1182019a1f37c0722bda5f2e124efd8f67bad2b0e9"},
    {1, kKey, kIv, (1ull << 40) + 3, "030a11181f262d343b424950575e656c73", "a30338dcf7ac05b0023dd9894b6cb63eeb"},

    {2, kKey, kIv, 0, kPlain64,
     "da25d656716d1c39743dec06fc298295d0b727b83362181c6fad432d1043615b992cadf864f14c4d330006c0c706d27027b9de6a70a2e2"
     "0bb802ed1e1995ae33"},
    {2, kKey, kIv, 13, "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d14",
     "74ede8bbd2801d88cfc7f19448a488bbfece06f249ca9d3f5cf3e0e8e5e1252cdb7dcd8c1cb90f0b"},
    {2, kKey, "a0a1a2a3a4fffffea8a9aaabacadaeafb0b1b2b3", 5,
     "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d14",
     "7db0e3226ee2ae67c8b0c4788bfab030475049875a2b167cf4d889665438f59e620481097dd2b611"},
    {2, kKey, "ffffffffffffffffa8a9aaabacadaeafb0b1b2b3", 0, "030a11181f262d343b424950575e656c737a81888f969da4",
     "4d785b7e3aa642b1b2098a580378c12d070c0a638d12f1e0"},
    {2, kKey, kIv, (1ull << 40) + 3, "030a11181f262d343b424950575e656c73", "ebb882c9f2127ab9c734559758234b63cc"},

    {3, kKey, kIv, 0, kPlain64,
     "df9510e5699e51393409a1d55c55898c92ab6a99f3d7088c4738414aa0fe06437a01155a1761941e6e8c29b09ad1c63d9c785c23b0d779"
     "5ee07be368b7edd9ff"},
    {3, kKey, kIv, 13, "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d14",
     "08e6f1f9cecd3c487ad761bcdda6ef0b43a91e1164723f4ccc2bb3b569ce55710c698037dd3b46cb"},
    {3, kKey, "a0a1a2a3a4a5a6a7a8a9aaabacfffffeb0b1b2b3", 5,
     "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d"
     "848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c",
     "2b9c05ffd8b84eb2a1aeb76f6b8ec6c1bf0bdfa96d00160133ef506bfb16fc522c635c94fad06e272943fb8da95baa4ab07dddf9cd6a2e"
     "9cd0ca82504134afb4863de883791bb3f652ec34942326ecc7"},
    {3, kKey, "ffffffffffffffffffffffffffffffffb0b1b2b3", 0,
     "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c",
     "ea93f50553815dee68c5582b0ad1328281ea813ea5df0274024123aa1ae0a25c13b78756b5bf92f1bdd4b2017ffc7371"},
    {3, kKey, kIv, (1ull << 40) + 3, "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3",
     "77716b86b73561395b0b71b22f41c7b169f36bfa781367b63c620828851d58ffe1"},

    // SP 800-38A F.5.5, CTR-AES256 (the IV's last four bytes are not read).
    {3, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff01020304",
     0,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b"
     "17ad2b417be66c3710",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aad"
     "a613c2dd08457941a6"},
};

// Puts one vector through every way of calling apply. The same stream object serves all the calls,
// so this also shows that it keeps no position of its own: the offset passed in decides.
void checkStreamVector(const StreamVector& v)
{
    // The tests call this in a loop, so a failure would otherwise not say which vector it belongs
    // to.
    SCOPED_TRACE(testing::Message() << "algorithm " << v.algorithm << " iv " << v.iv << " offset " << v.offset);
    const auto key = fromHex(v.key);
    const auto iv = fromHex(v.iv);
    const auto plain = fromHex(v.plain);
    auto ks = makeStream(v.algorithm, key);
    // Ends only this helper; the caller goes on with the next vector.
    ASSERT_NE(ks, nullptr);

    std::vector<std::uint8_t> out(plain.size());
    ASSERT_TRUE(ks->apply(ivOf(iv), v.offset, plain.data(), out.data(), plain.size()));
    EXPECT_EQ(toHex(out), v.cipher);

    // Source and destination are the same buffer. A transform that read a plain byte after writing
    // over it would give something else than `out`.
    std::vector<std::uint8_t> inPlace = plain;
    ASSERT_TRUE(ks->apply(ivOf(iv), v.offset, inPlace.data(), inPlace.data(), inPlace.size()));
    EXPECT_EQ(inPlace, out);

    // The key stream is combined by XOR, so a second run undoes the first. In the first vector 03
    // becomes 1e, which means a stream byte of 1d, and 1e with 1d gives 03 again.
    ASSERT_TRUE(ks->apply(ivOf(iv), v.offset, inPlace.data(), inPlace.data(), inPlace.size()));
    EXPECT_EQ(inPlace, plain) << "the transform is not its own inverse";

    // Splits the text at every inner position; 64 bytes give 63 cuts. The second part starts at
    // offset + cut and so falls on each place within a cipher block, where a wrong skip into the
    // block or a wrong counter would show.
    for (std::size_t cut = 1; cut < plain.size(); ++cut) {
        std::vector<std::uint8_t> pieces(plain.size());
        ASSERT_TRUE(ks->apply(ivOf(iv), v.offset, plain.data(), pieces.data(), cut));
        ASSERT_TRUE(ks->apply(ivOf(iv), v.offset + cut, plain.data() + cut, pieces.data() + cut, plain.size() - cut));
        ASSERT_EQ(pieces, out) << "cut at " << cut;
    }
}

std::string sha1Hex(const void* data, std::size_t len)
{
    std::uint8_t d[kDigestSize];
    sha1(data, len, d);
    return toHex(d, sizeof d);
}

} // namespace

TEST(KeyStream, MatchesGoldenVectors)
{
    for (const auto& v : kStreamVectors)
        checkStreamVector(v);
}

TEST(KeyStream, GoldenVectorsHoldWithoutHardwareAcceleration)
{
    (void)CryptoPP::HasAESNI(); // runs the feature detection, which would reset the flag below
    // The flag belongs to the whole process. The detected value is kept and put back, so that
    // tests running later get the machine's own setting again.
    const bool aesni = CryptoPP::g_hasAESNI;
    CryptoPP::g_hasAESNI = false;
    for (const auto& v : kStreamVectors)
        checkStreamVector(v);
    CryptoPP::g_hasAESNI = aesni;
    // AES runs on the disk library's implementation, which has portable paths of its own.
    for (auto path : {zxp::disk::AesImplementation::ConstantTime, zxp::disk::AesImplementation::Table}) {
        ASSERT_TRUE(zxp::disk::AesSelectImplementation(path));
        for (const auto& v : kStreamVectors)
            checkStreamVector(v);
    }
    // Undoes the selection, which would otherwise stay at the last path of the loop, Table.
    zxp::disk::AesSelectImplementation(zxp::disk::AesImplementation::Automatic);
}

TEST(KeyStream, RunsOf65535BytesWithRunningOffsetEqualOneCall)
{
    // SHA-1 of the whole output, from the same independent computation as the vectors above.
    const std::pair<std::uint32_t, const char*> expected[] = {
        {1, "c1258c0f94e28d8fa1a4e837a0f23cdcd3e59131"},
        {2, "841ee38a622f621cfdebd30b0880b23cda307e4b"},
        {3, "108e1f2eb368d35bf629ae4184c135d7aee2f032"},
    };
    std::vector<std::uint8_t> plain(300000);
    // i * 131 alone repeats every 256 bytes. Adding i >> 8 shifts each block of 256 by one more,
    // so byte 0 is 0 and byte 256 is 1, and a run taken from the wrong place would show.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    const auto key = fromHex(kKey);
    const auto iv = fromHex(kIv);

    for (const auto& [algorithm, digest] : expected) {
        auto ks = makeStream(algorithm, key);
        std::vector<std::uint8_t> whole(plain.size());
        ASSERT_TRUE(ks->apply(ivOf(iv), 0, plain.data(), whole.data(), plain.size()));
        // Checked against the fixed digest first, so that the comparison below is made with a
        // result known to be right.
        EXPECT_EQ(sha1Hex(whole.data(), whole.size()), digest) << "algorithm " << algorithm;

        std::vector<std::uint8_t> runs = plain;
        // 300000 bytes make four runs of 65535 and one of 37860. 65535 is one less than a multiple
        // of 16, so the second run starts on the last byte of a block and each later run one byte
        // earlier in its block.
        for (std::size_t at = 0; at < runs.size(); at += 65535) {
            const std::size_t n = std::min<std::size_t>(65535, runs.size() - at);
            ASSERT_TRUE(ks->apply(ivOf(iv), at, runs.data() + at, runs.data() + at, n));
        }
        EXPECT_EQ(runs, whole) << "algorithm " << algorithm;
    }
}

TEST(KeyStream, RunPastTheLastStreamPositionIsRefused)
{
    const auto key = fromHex(kKey);
    const auto iv = fromHex(kIv);
    auto ks = makeStream(3, key);
    std::uint8_t buf[2] = {1, 2};
    // The highest offset that fits in 64 bits, 2^64 - 1. It is still a valid position for one
    // byte.
    const std::uint64_t last = ~0ull;
    // Two bytes from last - 1 fill the positions last - 1 and last, so this run just fits.
    EXPECT_TRUE(ks->apply(ivOf(iv), last - 1, buf, buf, 2));
    EXPECT_TRUE(ks->apply(ivOf(iv), last, buf, buf, 1));
    // The second byte would need position 2^64, which wraps to 0 and would reuse the start of the
    // stream. The call must refuse instead.
    EXPECT_FALSE(ks->apply(ivOf(iv), last, buf, buf, 2));
    // An empty run touches no position, so it is allowed even here. A limit check that works with
    // length - 1 must not go wrong on zero.
    EXPECT_TRUE(ks->apply(ivOf(iv), last, buf, buf, 0));
}

TEST(PassphraseTransform, MatchesGoldenVectors)
{
    struct Case
    {
        const char* iv;
        const char* key;
        const char* at0;  // 48 bytes of kPlain64 from offset 0
        const char* at21; // 19 bytes of kPlain64 from offset 21
    };
    // Both cases use the same password, and only the IV differs. The expected keys differ as well,
    // since the IV takes part in deriving the key.
    const Case cases[] = {
        {kIv, "4dd14629175aecac74b845032cae903b0e5c89756f95972bcde9a18ecfe74cfd",
         "858757c7754a591250a5ec584e00c9a8cc58de0087706d5dbb39d9e2d9ef2a7f093b19fa7cc23d5945bd9995e2e37db2",
         "e5fae80894460f2a1abdeaba86b667efb74acc"},
        {"0000000000000000000000000000000000000000", "f75103375f7e986172411cf9c66f322675b2830a834a7518782e8ad94cd738b6",
         "0149c73c70bf2a52106322aa814688d5c0b2957f24ff6b53e1b27f90fbdcf4899b7a34e607d8bd185cbfec30aa44a9a3",
         "6afce6521fe07d0829631c28c79b7b94adca8d"},
    };
    Digest digest{};
    ASSERT_TRUE(passwordDigest(u"password", digest));
    const auto plain = fromHex(kPlain64);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iv);
        const auto iv = fromHex(c.iv);
        // Checked apart from the stream, so a failure tells whether the derivation or the
        // transform is wrong.
        LockedBuffer key = derivePassphraseKey(digest, ivOf(iv));
        EXPECT_EQ(toHex(key.data(), key.size()), c.key);

        // Starts again from digest and IV, not from the key above, so the result shows that this
        // function derives the same key by itself.
        auto ks = passphraseKeyStream(digest, ivOf(iv));
        std::vector<std::uint8_t> out(48);
        ASSERT_TRUE(ks->apply(ivOf(iv), 0, plain.data(), out.data(), 48));
        EXPECT_EQ(toHex(out), c.at0);
        out.resize(19);
        // The plain text still begins at its first byte; only the stream position moves to 21. The
        // result is therefore not a slice of the 48 bytes above. 21 is also not on a block
        // boundary.
        ASSERT_TRUE(ks->apply(ivOf(iv), 21, plain.data(), out.data(), 19));
        EXPECT_EQ(toHex(out), c.at21);
    }
}

TEST(Pbkdf2HmacSha256, MatchesPublishedVectors)
{
    // RFC 7914, section 11.
    struct Case
    {
        std::string_view password, salt;
        std::uint32_t iterations;
        const char* dk;
    };
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30"
         "b"
         "d509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d"
         "0"
         "78478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        // The size of the output sets how much is derived. 64 bytes are two SHA-256 blocks, so the
        // step from the first block to the second is covered as well.
        std::vector<std::uint8_t> dk(64);
        pbkdf2HmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(c.password.data()), c.password.size()),
                         std::span(reinterpret_cast<const std::uint8_t*>(c.salt.data()), c.salt.size()), c.iterations,
                         dk);
        EXPECT_EQ(toHex(dk), c.dk);
    }
}

TEST(Sha1, MatchesPublishedVectorsWholeAndInPieces)
{
    const std::string million(1000000, 'a');
    const std::pair<std::string_view, const char*> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    (void)CryptoPP::HasSHA();
    // The detection has run by now, so it cannot overwrite the flag later. The value found is kept
    // for the end of the test.
    const bool shani = CryptoPP::g_hasSHA;
    for (const bool accelerated : {true, false}) {
        // Turns acceleration on only where the processor has it. On a machine without it both
        // rounds take the portable path.
        CryptoPP::g_hasSHA = accelerated && shani;
        for (const auto& [text, digest] : cases) {
            EXPECT_EQ(sha1Hex(text.data(), text.size()), digest);
            Sha1 h;
            // 777 is 12 * 64 + 9, so the pieces do not line up with SHA-1's blocks of 64. The
            // million bytes make 1287 full pieces and a last one of a single byte; the empty text
            // makes none, and finish works on no input.
            for (std::size_t at = 0; at < text.size(); at += 777)
                h.update(text.data() + at, std::min<std::size_t>(777, text.size() - at));
            std::uint8_t d[kDigestSize];
            h.finish(d);
            EXPECT_EQ(toHex(d, sizeof d), digest);
            h.update("abc", 3); // finish() started a fresh digest
            h.finish(d);
            // This is the digest of "abc" alone. Any bytes left over from the text before would
            // change it.
            EXPECT_EQ(toHex(d, sizeof d), "a9993e364706816aba3e25717850c26c9cd0d89d");
        }
    }
    // Puts the detected setting back for the tests that follow in this process.
    CryptoPP::g_hasSHA = shani;
}

TEST(PasswordDigest, IsSha1OfTheUtf8Bytes)
{
    // The cases tell UTF-8 from UTF-16: "Größe" has 5 code units but 7 bytes. In the last one the
    // first character is a surrogate pair, which must become one sequence of 4 bytes, giving 9
    // bytes from 6 units.
    const std::pair<std::u16string_view, const char*> cases[] = {
        {u"password", "5bc321d213e91c51bdc9f308e3206873acf1293f"},
        {u"Größe", "d9130ae841c9772e0e68bb203064d1b9f474a677"},
        {u"\U0001F512 kéy", "313e7c1d0eb1aaadd88102b3835617660f9a63c4"},
    };
    for (const auto& [password, digest] : cases) {
        Digest d{};
        ASSERT_TRUE(passwordDigest(password, d));
        EXPECT_EQ(toHex(d.data(), d.size()), digest);
    }
    Digest d{};
    // Half of a surrogate pair has no UTF-8 form. The function must say so instead of hashing a
    // replacement, which would give different broken passwords the same digest.
    EXPECT_FALSE(passwordDigest(std::u16string(1, u'\xD800'), d));
}
