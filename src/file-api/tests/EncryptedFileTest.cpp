// The encrypted-file codec over in-memory files and the in-process cipher.
#include "FakeCrypto.h"
#include "TestFiles.h"

#include "file-api/Codes.h"
#include "file-api/EncryptedFile.h"
#include "file-api/Scramble.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zxp::maf;
using namespace zxp::maf::testing;

namespace {

constexpr std::uint32_t kSerial = 0x1234ABCD;
constexpr std::uint32_t kKeyId = 0x11223344;
constexpr std::uint16_t kKeySubId = 0x5566;

// A plain file whose bytes differ from run to run of the cipher (4093 is prime, so pieces and runs
// never line up with the pattern).
std::vector<std::uint8_t> plainOf(std::size_t n)
{
    // Built once and shared by all calls. The i >> 8 term keeps the pattern from repeating every
    // 256 bytes: index 0 gives 0, index 256 gives 1793, which is 1 as a byte.
    static const std::vector<std::uint8_t> pattern = [] {
        std::vector<std::uint8_t> p(4093);
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
        return p;
    }();
    std::vector<std::uint8_t> v;
    v.reserve(n);
    // Each turn appends the whole pattern or just what is left: for 10000 bytes that is 4093, 4093
    // and 1814.
    while (v.size() < n)
        v.insert(v.end(), pattern.begin(),
                 pattern.begin() + static_cast<std::ptrdiff_t>(std::min(pattern.size(), n - v.size())));
    return v;
}

KeyChoice tokenKey(std::uint32_t keyId = kKeyId)
{
    KeyChoice k;
    k.tokenSerial = kSerial;
    k.keyId = keyId;
    k.keySubId = kKeySubId;
    return k;
}

// Seeds 1 and 2 give digests that differ in every byte. The token serial is set here as well,
// since a passphrase file carries it in its header too.
KeyChoice passphraseKey(std::uint8_t seed = 1)
{
    KeyChoice k;
    k.tokenSerial = kSerial;
    k.passphrase = true;
    for (std::size_t i = 0; i < k.digest.size(); ++i)
        k.digest[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

// Holds one in-process cipher with two token keys and the helpers that write, read and alter whole
// encrypted files in memory. The tests either run a file through encrypt and decrypt, or change
// its bytes in between and compare the status.
class EncryptedFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The headers written with these two keys show algorithm 9 with 256 bits and algorithm 3
        // with 448. The last number sets the key itself apart: the same ids with 99 in place of 42
        // no longer open the file.
        crypto.addKey(kSerial, kKeyId, kKeySubId, {3, 256, 42});
        crypto.addKey(kSerial, kKeyId + 1, kKeySubId, {1, 448, 43});
    }

    std::vector<std::uint8_t> encrypt(const std::vector<std::uint8_t>& plain, const KeyChoice& key)
    {
        MemoryFile source(plain);
        MemoryFile target;
        EXPECT_EQ(WriteEncryptedFile(source, static_cast<std::uint32_t>(plain.size()), target, key, crypto), 0u);
        return target.data;
    }

    // The whole read: headers and digests, key, key check, body.
    std::uint32_t decrypt(const std::vector<std::uint8_t>& file, const KeyChoice* passphrase,
                          std::vector<std::uint8_t>& plain, std::uint32_t serial = kSerial)
    {
        MemoryFile source(file);
        ZxpEncHeader header;
        // The headers come first because they decide where the key comes from. Any status other
        // than 0 ends the read at once, and plain is assigned only after the last step, so a
        // failed read leaves the caller's vector as it was.
        if (std::uint32_t s = ReadEncryptedFileHeaders(source, file.size(), header, crypto); s != 0)
            return s;
        KeyChoice key;
        // The header decides, not the caller: a passphrase handed in for a token-keyed file is
        // ignored, which lets roundTrips pass its key for both kinds.
        if (header.passphraseKeyed()) {
            if (passphrase == nullptr)
                return code::PassphraseNeeded;
            key = *passphrase;
        } else if (std::uint32_t s = ResolveHeaderKey(header, serial, crypto, key); s != 0) {
            return s;
        }
        // Done before the body is touched, so that a wrong key is reported without any output
        // being made.
        if (std::uint32_t s = CheckKey(header, key, crypto); s != 0)
            return s;
        MemoryFile target;
        if (std::uint32_t s = DecryptEncryptedFileBody(source, header, target, key, crypto); s != 0)
            return s;
        plain = target.data;
        return 0;
    }

    // Works on a copy of the header that follows the outer one, so the file stays scrambled. The
    // file must hold both headers in full.
    static ZxpEncHeader headerOf(const std::vector<std::uint8_t>& file)
    {
        ZxpEncHeader h;
        std::copy_n(file.begin() + kOuterHeaderSize, kEncHeaderSize, h.bytes.begin());
        headerUnscramble(h.bytes);
        return h;
    }

    // Changes the key header and seals the file again with correct digests, as someone who
    // knows the format can.
    void reseal(std::vector<std::uint8_t>& file, const std::function<void(ZxpEncHeader&)>& change)
    {
        ZxpEncHeader h = headerOf(file);
        change(h);
        // This has to follow the change and come before the file digest, which is taken over the
        // whole key header.
        crypto.digest(std::span(h.bytes).first<ZxpEncHeader::kFileDigestedBytes>(), h.headerDigest());
        std::vector<std::uint8_t> body(file.begin() + kBodyOffset, file.end());
        // The file digest covers the body with the chaining undone. Only this copy is reversed;
        // the body stored in the file stays as it is.
        BodyChain().reverse(body);
        std::uint32_t status = 0;
        auto d = crypto.startDigest(status);
        d->add(h.bytes);
        d->add(body);
        EncryptedFileOuterHeader outer;
        std::copy_n(file.begin(), kOuterHeaderSize, outer.bytes.begin());
        // The digest field can only be set in the unscrambled outer header, which is then
        // scrambled again before it goes back into the file.
        outer.unscramble();
        d->finish(outer.fileDigest());
        outer.scramble();
        std::copy(outer.bytes.begin(), outer.bytes.end(), file.begin());
        ZxpEncHeader stored = h;
        headerScramble(stored.bytes);
        std::copy(stored.bytes.begin(), stored.bytes.end(), file.begin() + kOuterHeaderSize);
    }

    // Every size class, both sides of each piece boundary, and a file of several pieces.
    void roundTrips(const KeyChoice& key)
    {
        const std::size_t sizes[] = {
            1, 65535, 65536, kBodyPieceSize - 1, kBodyPieceSize, kBodyPieceSize + 1, 2 * kBodyPieceSize + 5};
        for (std::size_t size : sizes) {
            SCOPED_TRACE(::testing::Message() << "size " << size);
            const std::vector<std::uint8_t> plain = plainOf(size);
            const std::vector<std::uint8_t> file = encrypt(plain, key);
            // The format adds the headers and nothing else: ciphertext has the length of the plain
            // file, without padding.
            ASSERT_EQ(file.size(), size + kBodyOffset);
            // The body is ciphertext: not even its start may still be the plain file.
            EXPECT_FALSE(
                std::equal(plain.begin(), plain.begin() + std::min<std::size_t>(size, 64), file.begin() + kBodyOffset));
            std::vector<std::uint8_t> back;
            ASSERT_EQ(decrypt(file, &key, back), 0u);
            EXPECT_TRUE(back == plain);
        }
    }

    FakeCrypto crypto;
};

TEST_F(EncryptedFileTest, TokenKeyRoundTripsEverySizeClass)
{
    roundTrips(tokenKey());
}

TEST_F(EncryptedFileTest, PassphraseRoundTripsEverySizeClass)
{
    roundTrips(passphraseKey());
}

TEST_F(EncryptedFileTest, HeadersCarryTheFormatsFields)
{
    struct Case
    {
        KeyChoice key;
        std::uint32_t flags, algorithm, keyLength, keyId;
        std::uint16_t keySubId;
    };
    // For a passphrase the header names no key: length and both ids are 0, and the flag tells the
    // reader to ask for a passphrase instead.
    const Case cases[] = {
        {tokenKey(), 0, 9, 256, kKeyId, kKeySubId},
        {tokenKey(kKeyId + 1), 0, 3, 448, kKeyId + 1, kKeySubId},
        {passphraseKey(), headerFlag::Passphrase, kPassphraseFileAlgorithm, 0, 0, 0},
    };
    zxp::win::SYSTEMTIME before{};
    zxp::win::GetSystemTime(&before);
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> file = encrypt(plainOf(1000), c.key);
        // Magic and kind are plain; the rest of the outer header is scrambled.
        EXPECT_TRUE(std::equal(kFileMagic.begin(), kFileMagic.end(), file.begin()));
        EXPECT_EQ(file[8], 0xF0);
        EXPECT_EQ(file[9], 0xE7);
        EncryptedFileOuterHeader outer;
        std::copy_n(file.begin(), kOuterHeaderSize, outer.bytes.begin());
        outer.unscramble();
        EXPECT_EQ(outer.length(), 1000u + 212u);

        const ZxpEncHeader h = headerOf(file);
        EXPECT_EQ(h.version(), kHeaderVersion);
        EXPECT_EQ(h.plainSize(), 1000u);
        EXPECT_EQ(h.flags(), c.flags);
        EXPECT_EQ(h.algorithm(), c.algorithm);
        EXPECT_EQ(h.keyLength(), c.keyLength);
        EXPECT_EQ(h.keyId(), c.keyId);
        EXPECT_EQ(h.keySubId(), c.keySubId);
        EXPECT_EQ(h.tokenSerial(), kSerial);
        EXPECT_EQ(h.reserved48(), 0u);
        EXPECT_EQ(h.time().wYear, before.wYear);
        EXPECT_GE(h.time().wMonth, before.wMonth);
    }
}

TEST_F(EncryptedFileTest, RandomFieldsDifferFromFileToFile)
{
    const std::vector<std::uint8_t> plain = plainOf(100);
    const ZxpEncHeader a = headerOf(encrypt(plain, tokenKey()));
    const ZxpEncHeader b = headerOf(encrypt(plain, tokenKey()));
    // Plain bytes and key are the same for both files, so a difference here can only come from
    // what is drawn anew for each file.
    EXPECT_FALSE(std::equal(a.keyCheck().begin(), a.keyCheck().end(), b.keyCheck().begin()));
    for (std::size_t i = 0; i < 4; ++i) {
        ZxpEncHeader x = a;
        ZxpEncHeader y = b;
        EXPECT_FALSE(std::equal(x.filler(i).begin(), x.filler(i).end(), y.filler(i).begin())) << i;
    }
}

TEST_F(EncryptedFileTest, EveryChangedByteIsFound)
{
    const std::vector<std::uint8_t> plain = plainOf(300);
    // Handed to decrypt although the file is token-keyed, so that PassphraseNeeded can never be
    // the answer to a changed byte.
    const KeyChoice pass = passphraseKey();
    const std::vector<std::uint8_t> original = encrypt(plain, tokenKey());
    for (std::size_t at = 0; at < original.size(); ++at) {
        std::vector<std::uint8_t> file = original;
        file[at] ^= 0x01;
        // Magic, kind and length make a file what it is; everything else is covered by a digest.
        const std::uint32_t expected =
            at < EncryptedFileOuterHeader::kFileDigestAt ? code::NotValid : code::IntegrityFailed;
        std::vector<std::uint8_t> back;
        ASSERT_EQ(decrypt(file, &pass, back), expected) << "byte " << at;

        // The information query looks at the key header and its digest alone.
        MemoryFile source(file);
        ZxpEncHeader h;
        const std::uint32_t info = ReadEncryptedFileInfo(source, h, crypto);
        // Three outcomes by position: the plain start decides whether this is an encrypted file at
        // all, the key header up to the body digest is covered by its own digest, and changes
        // anywhere else go unnoticed. An info status of 0 therefore says nothing about the body.
        if (at < kOuterPlainBytes)
            EXPECT_EQ(info, code::NotEncryptedFile) << at;
        else if (at >= kOuterHeaderSize && at < kOuterHeaderSize + ZxpEncHeader::kBodyDigestAt)
            EXPECT_EQ(info, code::IntegrityFailed) << at;
        else
            EXPECT_EQ(info, 0u) << at;
    }
}

TEST_F(EncryptedFileTest, LengthThatDoesNotFitTheFileIsRefusedFirst)
{
    const std::vector<std::uint8_t> file = encrypt(plainOf(500), tokenKey());
    std::vector<std::uint8_t> back;
    // Taking off 500 bytes leaves exactly the headers with no body, which must be refused like a
    // file that is one byte off.
    for (std::ptrdiff_t delta : {-1, 1, -500}) {
        std::vector<std::uint8_t> changed = file;
        if (delta > 0)
            changed.push_back(0);
        else
            changed.resize(changed.size() - static_cast<std::size_t>(-delta));
        EXPECT_EQ(decrypt(changed, nullptr, back), code::NotValid) << delta;
    }
    // A file shorter than the outer header cannot even be read.
    EXPECT_EQ(decrypt(std::vector<std::uint8_t>(file.begin(), file.begin() + 20), nullptr, back), code::ReadFailed);
}

TEST_F(EncryptedFileTest, ResealedHeaderWithAnotherPlainSizeIsRefused)
{
    std::vector<std::uint8_t> file = encrypt(plainOf(500), tokenKey());
    std::vector<std::uint8_t> back;
    // This unchanged reseal is the control: it shows that the digests reseal writes are accepted,
    // so the refusals below come from the plain size.
    reseal(file, [](ZxpEncHeader&) {});
    ASSERT_EQ(decrypt(file, nullptr, back), 0u) << "resealing alone changes nothing";
    // Zero, one off on either side, and the largest value, which would overflow 32 bits if a
    // header size were added to it.
    for (std::uint32_t size : {0u, 499u, 501u, 0xFFFFFFFFu}) {
        std::vector<std::uint8_t> changed = file;
        reseal(changed, [&](ZxpEncHeader& h) { h.setPlainSize(size); });
        EXPECT_EQ(decrypt(changed, nullptr, back), code::NotValid) << size;
    }
}

TEST_F(EncryptedFileTest, KeyProblemsHaveTheirOwnCodes)
{
    const std::vector<std::uint8_t> byKey = encrypt(plainOf(200), tokenKey());
    const std::vector<std::uint8_t> byPassphrase = encrypt(plainOf(200), passphraseKey(1));
    const KeyChoice wrong = passphraseKey(2);
    std::vector<std::uint8_t> back;
    EXPECT_EQ(decrypt(byPassphrase, &wrong, back), code::WrongPassphrase);
    EXPECT_EQ(decrypt(byPassphrase, nullptr, back), code::PassphraseNeeded);
    EXPECT_EQ(decrypt(byKey, nullptr, back, kSerial + 1), code::KeyNotHeld) << "another token";

    // The same key ids with another algorithm, or another key under the same ids.
    FakeCrypto other;
    other.addKey(kSerial, kKeyId, kKeySubId, {2, 168, 42});
    // The key under these ids now has another algorithm and length than the header states, so it
    // counts as not held.
    std::swap(crypto, other);
    EXPECT_EQ(decrypt(byKey, nullptr, back), code::KeyNotHeld);
    // Here ids, algorithm and length all match the header and only the key differs. That is
    // answered with NotValid, as there is no passphrase to blame.
    crypto = FakeCrypto();
    crypto.addKey(kSerial, kKeyId, kKeySubId, {3, 256, 99});
    EXPECT_EQ(decrypt(byKey, nullptr, back), code::NotValid);
}

TEST_F(EncryptedFileTest, WriteFailingAfterAnyNumberOfBytesIsReported)
{
    const std::vector<std::uint8_t> plain = plainOf(kBodyPieceSize + 100);
    const std::size_t total = plain.size() + kBodyOffset;
    // The budgets stop the write at the first byte, within and right after the headers, inside the
    // first piece, at its end, and one byte before the end of the file. The 100 extra bytes of
    // plain text make a second piece.
    for (std::size_t budget : {std::size_t{0}, std::size_t{1}, kBodyOffset - 1, kBodyOffset, kBodyOffset + 65535,
                               kBodyOffset + kBodyPieceSize, total - 1}) {
        MemoryFile source(plain);
        MemoryFile inner;
        FailingFile target(inner, budget);
        EXPECT_EQ(WriteEncryptedFile(source, static_cast<std::uint32_t>(plain.size()), target, tokenKey(), crypto),
                  code::WriteFailed)
            << budget;
        // Shows that the status stems from the exhausted budget and not from an earlier error.
        EXPECT_TRUE(target.failed);
    }
}

TEST_F(EncryptedFileTest, CipherFailuresPassThrough)
{
    for (int at : {0, 1}) {
        // The first and the second transform fail in turn; both must end the write with the
        // cipher's own status.
        crypto.failTransformAt(at);
        MemoryFile source(plainOf(10));
        MemoryFile target;
        EXPECT_EQ(WriteEncryptedFile(source, 10, target, tokenKey(), crypto), FakeCrypto::kCipherFailed) << at;
        // A fresh cipher clears the planned failure but also holds no keys, so SetUp has to add
        // them again.
        crypto = FakeCrypto();
        SetUp();
    }
    MemoryFile source(plainOf(10));
    MemoryFile target;
    // No key has this id. The cipher's status comes back unchanged, not translated to one of the
    // codec's codes.
    EXPECT_EQ(WriteEncryptedFile(source, 10, target, tokenKey(kKeyId + 7), crypto), FakeCrypto::kNotHeld);
}

TEST_F(EncryptedFileTest, SourceEndingEarlyIsAReadFailure)
{
    MemoryFile source(plainOf(10));
    MemoryFile target;
    // The size passed in is one more than the source holds, as when a file shrinks after it was
    // measured.
    EXPECT_EQ(WriteEncryptedFile(source, 11, target, tokenKey(), crypto), code::ReadFailed);
}

} // namespace
