/*
 * Makes key-files in memory, reads them back and checks what each kind of change to their bytes
 * leads to. Reading has two stages: parse() takes the header and finds accidental damage without a
 * password, then open() needs the key that deriveSealKey() makes from a password digest and the
 * parsed header. Most tests start from makeSample(), change the bytes or the body, and look at
 * which stage reports which error. The byte offsets written out here follow the stored layout, so
 * a change of layout has to be carried over to them.
 */
#include "clients/zxpapi/KeyFile.h"
#include "base/ByteOrder.h"
#include "platform/sys/Random.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <cstring>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

using namespace zxp::zxpapi;
using namespace zxp::zxpapi::keyfile;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFastIterations = 1000; // the real count is calibrated; tests need speed

// EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
// function that returns one. A failed digest is reported and the test goes on.
Digest digestOf(std::u16string_view password)
{
    Digest d{};
    EXPECT_TRUE(passwordDigest(password, d));
    return d;
}

// The inputs of a key-file beside the bytes made from them. `file` reflects the other members only
// as they were when create() ran, so a test that changes the body afterwards has to call create()
// again, as the transfer key test does.
struct Sample
{
    Header header;
    std::unique_ptr<Body> body = std::make_unique<Body>();
    Digest digest = digestOf(u"correct horse");
    std::vector<std::uint8_t> file;
};

// Fills the fields with values that differ from one another, so that two swapped fields show up in
// a comparison. Slots 1 and 3 of 8 are taken; other tests rely on slots 2 and 5 being free.
Sample makeSample()
{
    Sample s;
    s.header.name = toName(u"Alice's keys");
    s.header.hasGroupCode = true;
    s.header.groupCode = 0x1234ABCD;
    s.header.lockFlags = 0x40;
    s.header.iterations = kFastIterations;
    s.body->policy = {0x00A00003, 0x15, 7};
    s.body->passwordStrength = (40u << 16) | 8;
    s.body->passwordOptions = 0x05;
    s.body->passwordAgeLimitDays = 90;
    s.body->lastPasswordChange = 133000000000000000ull;
    s.body->permissions = permission::All & ~permission::CreateKeys;
    s.body->slotCount = 8;
    // The size alone decides how much of the key pair counts: the three bytes are 30 01 00, and
    // the closing zero is one of them.
    s.body->keyPairSize = 3;
    s.body->keyPair[0] = 0x30;
    s.body->keyPair[1] = 0x01;
    s.body->keyPair[2] = 0x00;
    EXPECT_TRUE(addKey(*s.body, 1, Algorithm::Aes, toName(u"Work"), 0x1234ABCD));
    EXPECT_TRUE(addKey(*s.body, 3, Algorithm::Blowfish, toName(u"Ωmega 😀"), 0));
    s.body->defaultSlot = 3;
    s.file = create(s.header, *s.body, s.digest);
    return s;
}

// Compares only the slots below a.slotCount and the key pair bytes below its size; what lies
// beyond them is not looked at.
void expectSameBody(const Body& a, const Body& b)
{
    EXPECT_EQ(a.policy, b.policy);
    EXPECT_EQ(a.passwordStrength, b.passwordStrength);
    EXPECT_EQ(a.passwordOptions, b.passwordOptions);
    EXPECT_EQ(a.passwordAgeLimitDays, b.passwordAgeLimitDays);
    EXPECT_EQ(a.lastPasswordChange, b.lastPasswordChange);
    EXPECT_EQ(a.permissions, b.permissions);
    EXPECT_EQ(a.slotCount, b.slotCount);
    EXPECT_EQ(a.defaultSlot, b.defaultSlot);
    // A fatal failure here leaves this helper before the memcmp, which relies on equal sizes, but
    // the calling test carries on.
    ASSERT_EQ(a.keyPairSize, b.keyPairSize);
    EXPECT_EQ(a.hasTransferKey, b.hasTransferKey);
    EXPECT_EQ(a.transferKey, b.transferKey);
    EXPECT_EQ(0, std::memcmp(a.keyPair.data(), b.keyPair.data(), a.keyPairSize));
    for (unsigned i = 0; i < a.slotCount; ++i) {
        const KeySlot &x = a.slots[i], &y = b.slots[i];
        // The printed index counts from 0 while slot numbers count from 1, so a failure marked 2
        // concerns slot 3.
        EXPECT_EQ(x.used, y.used) << i;
        EXPECT_EQ(x.algorithm, y.algorithm) << i;
        EXPECT_EQ(x.keyId, y.keyId) << i;
        EXPECT_EQ(x.keySubId, y.keySubId) << i;
        EXPECT_EQ(x.keyLength, y.keyLength) << i;
        EXPECT_EQ(x.groupCode, y.groupCode) << i;
        EXPECT_EQ(x.name, y.name) << i;
        EXPECT_EQ(x.key, y.key) << i;
    }
}

// The check is the first 16 bytes of a SHA-256 over the whole file, taken with the lock flags and
// the check's own place (112 to 127) set to zero. The zeroing is done on a copy, so the file keeps
// its lock flags. The file must reach at least to byte 128.
void refreshIntegrity(std::vector<std::uint8_t>& file)
{
    // What a deliberate forger would do: recompute the unkeyed check after an edit.
    std::vector<std::uint8_t> copy = file;
    std::memset(copy.data() + kLockFlagsOffset, 0, 4);
    std::memset(copy.data() + 112, 0, 16);
    std::uint8_t d[32];
    CryptoPP::SHA256().CalculateDigest(d, copy.data(), copy.size());
    std::memcpy(file.data() + 112, d, 16);
}

} // namespace

TEST(KeyFile, RoundTripsEveryField)
{
    Sample s = makeSample();
    Image image;
    ASSERT_EQ(parse(s.file, image), Error::None);
    // The magic number is stored low byte first: 56 54 43 46, which reads "VTCF" as text.
    EXPECT_EQ(zxp::loadLe32(s.file.data()), 0x46435456u);
    EXPECT_EQ(std::memcmp(s.file.data(), "VTCF", 4), 0);
    EXPECT_NE(s.file[kSetupStateOffset] & 0x03, 0);
    EXPECT_EQ(zxp::loadLe32(s.file.data() + kLockFlagsOffset), 0x40u);
    EXPECT_NE(image.header.serial & kSerialBit, 0u);
    EXPECT_EQ(fromName(image.header.name), u"Alice's keys");
    EXPECT_TRUE(image.header.hasGroupCode);
    EXPECT_EQ(image.header.groupCode, 0x1234ABCDu);
    EXPECT_EQ(image.header.iterations, kFastIterations);

    std::unique_ptr<Body> opened;
    // The key is derived from the parsed header, not from the sample's, so this also proves that
    // what the derivation takes from the header came through the file intact.
    ASSERT_EQ(open(image, *deriveSealKey(s.digest, image.header), opened), Error::None);
    expectSameBody(*s.body, *opened);
    EXPECT_EQ(fromName(opened->slot(3)->name), u"Ωmega 😀");
}

// The transfer key makes the body version 2; without one it stays version 1, as older builds read it.
TEST(KeyFile, TransferKeyIsKeptAndOnlyItRaisesTheBodyVersion)
{
    for (const bool withKey : {false, true}) {
        Sample s = makeSample();
        if (withKey) {
            s.body->hasTransferKey = true;
            s.body->transferKey.fill(0x5A);
        }
        Image image;
        ASSERT_EQ(parse(create(s.header, *s.body, s.digest), image), Error::None);
        const auto key = deriveSealKey(s.digest, image.header);
        std::unique_ptr<Body> opened;
        ASSERT_EQ(open(image, *key, opened), Error::None) << withKey;
        expectSameBody(*s.body, *opened);
        // Eight slots of 96 bytes and the 3-byte key pair give 44 + 3 + 768 = 815 bytes; the
        // transfer key adds 32 and makes it 847.
        EXPECT_EQ(image.header.bodyLength, 44u + 3u + 96u * 8u + (withKey ? 32u : 0u)) << withKey;
    }
}

// The wrong passwords differ by a missing last letter and by the case of the first, so neither a
// prefix nor a case-blind match may open the file.
TEST(KeyFile, OnlyTheRightDigestOpensIt)
{
    Sample s = makeSample();
    Image image;
    ASSERT_EQ(parse(s.file, image), Error::None);
    const Digest wrong[] = {digestOf(u"correct hors"), digestOf(u"Correct horse"), Digest{}};
    for (const Digest& d : wrong) {
        std::unique_ptr<Body> opened;
        EXPECT_EQ(open(image, *deriveSealKey(d, image.header), opened), Error::WrongPassword);
        // A refused open must leave the pointer empty, so that a caller cannot go on with a partly
        // read body.
        EXPECT_EQ(opened, nullptr);
    }
}

TEST(KeyFile, AnyDamageIsFoundWhenLoaded)
{
    const Sample s = makeSample();
    // One byte in every field of the header, the ciphertext and the tag.
    const std::size_t offsets[] = {0,  4,  6,  8,  16,  20,  36,  38,  39,  40,
                                   44, 76, 88, 92, 108, 112, 127, 128, 200, s.file.size() - 1};
    // The lock flags are left out of the check, so an offset inside those four bytes would parse
    // without error and fail this loop.
    for (std::size_t at : offsets) {
        std::vector<std::uint8_t> file = s.file;
        file[at] ^= 0x01;
        Image image;
        const Error e = parse(file, image);
        // Changing byte 4 alters the format version, which may then read as a newer one; that is
        // why two errors are accepted.
        EXPECT_TRUE(e == Error::Damaged || e == Error::NewerFormat) << "byte " << at;
    }
    // Lengths 0, 7, 14 and so on cover an empty input, cuts inside the header and cuts in the
    // sealed part.
    for (std::size_t len = 0; len < s.file.size(); len += 7) {
        Image image;
        EXPECT_EQ(parse(std::span(s.file.data(), len), image), Error::Damaged) << "cut to " << len;
    }
}

// With the check recomputed, parse() has nothing to object to and the edit must be caught by
// open(). Edits to plain header fields such as the name count as damage too, since the seal covers
// them; only the edited verifier looks like a wrong password.
TEST(KeyFile, ForgedEditsFailToOpenAndAreNotTakenForAWrongPassword)
{
    const Sample s = makeSample();
    struct Case
    {
        const char* what;
        std::size_t at;
        Error expected;
    };
    const Case cases[] = {
        {"name", 44, Error::Damaged},           {"group code", 40, Error::Damaged},
        {"serial", 8, Error::Damaged},          {"nonce", 76, Error::Damaged},
        {"ciphertext", 140, Error::Damaged},    {"tag", s.file.size() - 3, Error::Damaged},
        {"verifier", 92, Error::WrongPassword},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> file = s.file;
        file[c.at] ^= 0x20;
        // Has to follow the edit: without it parse() would report the damage and open() would not
        // be reached.
        refreshIntegrity(file);
        Image image;
        ASSERT_EQ(parse(file, image), Error::None) << c.what;
        std::unique_ptr<Body> opened;
        EXPECT_EQ(open(image, *deriveSealKey(s.digest, image.header), opened), c.expected) << c.what;
    }
}

TEST(KeyFile, LockFlagsMayBeSetWithoutThePassword)
{
    const Sample s = makeSample();
    std::vector<std::uint8_t> file = s.file;
    // The check is not recomputed here. That parse() still accepts the file shows that the flags
    // are outside the check, and that open() succeeds shows that they are outside the seal as
    // well.
    zxp::storeLe32(file.data() + kLockFlagsOffset, 0x600u); // lock type II: 0x40 cleared, 0x600 set
    Image image;
    ASSERT_EQ(parse(file, image), Error::None);
    EXPECT_EQ(image.header.lockFlags, 0x600u);
    std::unique_ptr<Body> opened;
    EXPECT_EQ(open(image, *deriveSealKey(s.digest, image.header), opened), Error::None);
}

TEST(KeyFile, NewerFormatIsToldApart)
{
    std::vector<std::uint8_t> file = makeSample().file;
    // The check no longer matches after this edit either, so the version has to be judged before
    // the check; in the other order a newer file would be called damaged.
    zxp::storeLe16(file.data() + 4, kFormatVersion + 1);
    Image image;
    EXPECT_EQ(parse(file, image), Error::NewerFormat);
}

TEST(KeyFile, BlankKeyFileIsNotConfigured)
{
    Header h;
    h.name = toName(u"Blank");
    const auto file = createBlank(h);
    // Fatal, because the lines below read at fixed offsets and would run past a shorter file.
    ASSERT_GE(file.size(), 112u);
    EXPECT_EQ(std::memcmp(file.data(), "VTCF", 4), 0);
    EXPECT_EQ(file[kSetupStateOffset] & 0x03, 0);
    Image image;
    ASSERT_EQ(parse(file, image), Error::None);
    EXPECT_FALSE(image.header.configured());
    std::unique_ptr<Body> opened;
    // A blank file gets an error of its own, so a caller can tell it from a wrong password.
    EXPECT_EQ(open(image, SealKey{}, opened), Error::NotConfigured);
}

TEST(KeyFile, ResealingKeepsThePasswordAndChangesTheNonce)
{
    Sample s = makeSample();
    Image image;
    ASSERT_EQ(parse(s.file, image), Error::None);
    const auto key = deriveSealKey(s.digest, image.header);
    std::unique_ptr<Body> body;
    ASSERT_EQ(open(image, *key, body), Error::None);
    ASSERT_TRUE(addKey(*body, 2, Algorithm::TripleDes, toName(u"Triple"), 0));

    // seal() writes the new nonce into the header it is given, so it works on a copy and
    // image.header keeps the old nonce to compare with.
    Header header = image.header;
    const auto again = seal(header, *body, *key);
    EXPECT_NE(header.nonce, image.header.nonce);
    Image reread;
    ASSERT_EQ(parse(again, reread), Error::None);
    std::unique_ptr<Body> reopened;
    // Deriving the key afresh from the reread header shows that resealing left the password's part
    // of the header alone: the same digest still opens the file.
    ASSERT_EQ(open(reread, *deriveSealKey(s.digest, reread.header), reopened), Error::None);
    expectSameBody(*body, *reopened);
    // Counted in bits without parity: three DES keys of 56 bits make 168.
    EXPECT_EQ(reopened->slot(2)->keyLength, 168u);
}

TEST(KeyFile, AFailedRandomSourceMakesNoFileInsteadOfReusingNonceOrSalt)
{
    Sample s = makeSample();
    Image image;
    ASSERT_EQ(parse(s.file, image), Error::None);
    const auto key = deriveSealKey(s.digest, image.header);
    std::unique_ptr<Body> body;
    ASSERT_EQ(open(image, *key, body), Error::None);

    // Comes after the sample is made and opened, as making it needs working random numbers.
    zxp::platform::FailRandomForTesting failing;
    Header header = image.header;
    EXPECT_TRUE(seal(header, *body, *key).empty());
    EXPECT_TRUE(create(image.header, *body, s.digest).empty());
    // Slot 5 is free and in range, so the failed random source is the only reason left for the
    // refusal.
    EXPECT_FALSE(addKey(*body, 5, Algorithm::Aes, toName(u"Never"), 0));
}

TEST(KeyFile, NewKeysGetUniqueNonZeroSerialsOnlyInFreeSlots)
{
    auto body = std::make_unique<Body>();
    body->slotCount = kMaxSlots;
    // The algorithm cycles through the values 2, 3, 1, so all three kinds share the serial space.
    for (unsigned slot = 1; slot <= kMaxSlots; ++slot)
        ASSERT_TRUE(addKey(*body, slot, static_cast<Algorithm>(1 + slot % 3), toName(u"k"), 0));
    for (unsigned slot = 1; slot <= kMaxSlots; ++slot) {
        const KeySlot* s = body->slot(slot);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s->keyId, 0u);
        // This is the test for uniqueness: if two slots had the same pair of ids, the search would
        // give one slot for both and fail for the other.
        EXPECT_EQ(body->findKey(s->keyId, s->keySubId), slot);
    }
    EXPECT_FALSE(addKey(*body, 1, Algorithm::Aes, toName(u"again"), 0));
    EXPECT_FALSE(addKey(*body, 0, Algorithm::Aes, toName(u"none"), 0));
    EXPECT_FALSE(addKey(*body, kMaxSlots + 1, Algorithm::Aes, toName(u"past"), 0));
}

// The limit counts UTF-16 units, and an emoji takes two. After 15 characters it would need units
// 16 and 17, so it is dropped whole; after 14 it fills units 15 and 16 and stays.
TEST(KeyFile, NamesKeepSixteenUnitsAndNeverHalfAPair)
{
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"", u""},
        {u"exactly sixteen!", u"exactly sixteen!"},
        {u"seventeen chars!!", u"seventeen chars!"},
        {u"fifteen chars..😀", u"fifteen chars.."},
        {u"fourteen chars😀", u"fourteen chars😀"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(fromName(toName(in)), out);
}
