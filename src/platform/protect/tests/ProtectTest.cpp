/*
 * Exercises sealing and opening against real key files: round trips, refusal of altered, cut or
 * foreign blobs, and the handling of the key file itself. `sealed` and `openBlob` carry most tests
 * and check the status or the empty output as they go, while `pattern` supplies repeatable bytes
 * for data and for planted keys. Tests that depend on the key file being absent or planted open
 * their own ScopedTestEnvironment first, because a key made earlier would otherwise be picked up.
 */
#include "platform/protect/Protect.h"

#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/stat.h>

using namespace zxp;
using namespace zxp::platform;
namespace fs = std::filesystem;

namespace {

// The view carries its length, so a NUL inside the string is kept as data.
std::vector<std::uint8_t> bytesOf(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Starts 7, 138, 13 (269 - 256). As 131 is odd, all 256 byte values occur before the sequence
// repeats, so shifted or swapped bytes show up.
std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
}

std::vector<std::uint8_t> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

void writeFile(const fs::path& p, const std::vector<std::uint8_t>& bytes, fs::perms mode)
{
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its mode changes. `replace` then sets the exact mode, whatever the umask left.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(p, mode, fs::perm_options::replace);
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
// functions; after a failure the caller gets an empty blob.
std::vector<std::uint8_t> sealed(std::span<const std::uint8_t> data, ProtectScope scope = ProtectScope::User,
                                 std::string_view entropy = "", std::u16string_view description = u"")
{
    std::vector<std::uint8_t> blob;
    EXPECT_EQ(protectData(data, scope, blob, bytesOf(entropy), description), win::ERROR_SUCCESS);
    return blob;
}

// Besides giving the status, holds unprotectData to its promise that a failure leaves the output
// empty, so each refusal tested through here checks that too.
win::LSTATUS openBlob(std::span<const std::uint8_t> blob, std::string_view entropy = "")
{
    SecureBuffer out;
    const auto s = unprotectData(blob, out, bytesOf(entropy));
    if (s != win::ERROR_SUCCESS) {
        EXPECT_TRUE(out.empty()) << "data handed out with a failure";
    }
    return s;
}

} // namespace

TEST(Protect, RoundTripsDataOfAnySizeInBothScopes)
{
    // Size 0 leaves a blob with no ciphertext at all, only header and tag.
    const std::size_t sizes[] = {0, 1, 1u << 20};
    for (const auto scope : {ProtectScope::User, ProtectScope::Machine}) {
        for (const auto size : sizes) {
            SCOPED_TRACE(size);
            const auto data = pattern(size);
            // The last character lies outside ASCII, so the description has to survive as UTF-16
            // and not merely as narrow text.
            const auto blob = sealed(data, scope, "entropy", u"Zentrox+ RegVal WorkstationID \u00e9");
            SecureBuffer out;
            std::u16string description;
            ProtectScope seen{};
            ASSERT_EQ(unprotectData(blob, out, bytesOf("entropy"), &description, &seen), win::ERROR_SUCCESS);
            // The form of std::equal with four iterators also compares lengths, so a short result
            // cannot pass as a matching prefix.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.data(), out.data() + out.size()));
            EXPECT_EQ(out.size(), size);
            EXPECT_EQ(description, u"Zentrox+ RegVal WorkstationID \u00e9");
            EXPECT_EQ(seen, scope);
        }
    }
    EXPECT_TRUE(fs::exists(protectKeyPath(ProtectScope::User)));
    EXPECT_TRUE(fs::exists(protectKeyPath(ProtectScope::Machine)));
    // Each scope has a key of its own; a shared one would let a blob be opened through the wrong
    // scope's file.
    EXPECT_NE(readFile(protectKeyPath(ProtectScope::User)), readFile(protectKeyPath(ProtectScope::Machine)));
}

// Equal blobs would mean a repeated nonce, and would show an onlooker that two stored values are
// the same.
TEST(Protect, SameDataSealsDifferentlyEachTime)
{
    const auto data = bytesOf("56-byte login record");
    EXPECT_NE(sealed(data), sealed(data));
}

TEST(Protect, EveryAlteredByteIsRefused)
{
    const std::u16string description = u"Zentrox+ Login Credentials";
    const auto blob = sealed(pattern(24), ProtectScope::User, "entropy", description);
    // The description has 26 characters, so it ends at 28 + 52 = 80 and the whole blob is 80 + 24
    // + 16 = 120 bytes.
    const std::size_t descEnd = 28 + description.size() * 2;
    ASSERT_EQ(blob.size(), descEnd + 24 + 16);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        const char* region = i < 16                 ? "header"
                             : i < 28               ? "nonce"
                             : i < descEnd          ? "description"
                             : i < blob.size() - 16 ? "ciphertext"
                                                    : "tag";
        // One low and one high bit reach different checks. On the version byte 0x01 gives 0, which
        // is invalid, and 0x80 gives 129, which is a newer format; on the low length byte 0x01
        // makes the length odd and 0x80 makes it too long. Hence the test asks only for a status
        // other than success.
        for (const std::uint8_t flip : {0x01, 0x80}) {
            auto bad = blob;
            bad[i] ^= flip;
            EXPECT_NE(openBlob(bad, "entropy"), win::ERROR_SUCCESS) << region << " byte " << i << " accepted";
        }
    }
    // Shows that the refusals came from the flipped bits and not from a blob that could never be
    // opened.
    EXPECT_EQ(openBlob(blob, "entropy"), win::ERROR_SUCCESS);
}

TEST(Protect, TruncatedOrExtendedBlobIsRefused)
{
    const auto blob = sealed(pattern(40), ProtectScope::User, "", u"d");
    // The full blob is 28 + 2 + 40 + 16 = 86 bytes. Up to 45 bytes the length checks refuse it;
    // from 46 on it has a plausible shape, and only the tag, now taken from the wrong bytes, gives
    // it away.
    for (std::size_t n = 0; n < blob.size(); ++n)
        EXPECT_EQ(openBlob(std::span(blob).first(n)), win::ERROR_INVALID_DATA) << "length " << n;
    // An extra byte lengthens the ciphertext by one and moves the tag along by one, so
    // authentication fails.
    auto longer = blob;
    longer.push_back(0);
    EXPECT_EQ(openBlob(longer), win::ERROR_INVALID_DATA);
}

TEST(Protect, EntropyMustMatchByteForByte)
{
    const auto blob = sealed(pattern(56), ProtectScope::User, "0123456789abcdefghijklmn");
    // In turn: no entropy, one letter in the other case, one byte short, and one NUL too many. The
    // last needs its explicit length of 25, since a plain literal conversion would stop at the NUL
    // and give the right entropy.
    const std::string wrong[] = {"", "0123456789abcdefghijklmN", "0123456789abcdefghijklm",
                                 std::string("0123456789abcdefghijklmn\0", 25)};
    for (const auto& e : wrong)
        EXPECT_EQ(openBlob(blob, e), win::ERROR_INVALID_DATA) << e.size();
    EXPECT_EQ(openBlob(blob, "0123456789abcdefghijklmn"), win::ERROR_SUCCESS);

    // The other direction: entropy offered for a blob sealed without it must fail as well.
    const auto withoutEntropy = sealed(pattern(56));
    EXPECT_EQ(openBlob(withoutEntropy, "x"), win::ERROR_INVALID_DATA);
}

TEST(Protect, BlobFromAnotherKeyIsForeign)
{
    const auto userBlob = sealed(pattern(56), ProtectScope::User);
    const auto machineBlob = sealed(pattern(56), ProtectScope::Machine);
    {
        zxp::testing::ScopedTestEnvironment otherMachine;
        // No key here yet: unprotecting must neither succeed nor make one.
        EXPECT_EQ(openBlob(userBlob), win::NTE_BAD_KEY_STATE);
        EXPECT_EQ(openBlob(machineBlob), win::NTE_BAD_KEY_STATE);
        EXPECT_FALSE(fs::exists(protectKeyPath(ProtectScope::User)));
        // Now this environment has keys of its own, so the refusals below come from differing key
        // ids and no longer from a missing file.
        sealed(pattern(1), ProtectScope::User);
        sealed(pattern(1), ProtectScope::Machine);
        EXPECT_EQ(openBlob(userBlob), win::NTE_BAD_KEY_STATE);
        EXPECT_EQ(openBlob(machineBlob), win::NTE_BAD_KEY_STATE);
    }
    // With the inner environment gone the first keys are in force again, so the refusals did no
    // lasting harm to the blobs or their keys.
    EXPECT_EQ(openBlob(userBlob), win::ERROR_SUCCESS);
    EXPECT_EQ(openBlob(machineBlob), win::ERROR_SUCCESS);
}

TEST(Protect, KeyFileIsPrivateAndMadeOnce)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path key = protectKeyPath(ProtectScope::User);
    ASSERT_FALSE(fs::exists(key));
    sealed(pattern(8));
    struct stat st
    {};
    // lstat does not follow links, so a link to a regular file would not pass as the key.
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const auto first = readFile(key);
    const auto blob = sealed(pattern(8));
    // A second seal must read the key and leave it alone; a new key would orphan the first blob.
    EXPECT_EQ(readFile(key), first);
    // Exactly one entry: the temporary file must have been renamed to the key or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1)
        << "a temporary file was left beside the key";
    EXPECT_EQ(openBlob(blob), win::ERROR_SUCCESS);
}

TEST(Protect, ExistingKeyFileIsUsedAsItStands)
{
    const auto knownKey = pattern(32);
    std::vector<std::uint8_t> blob;
    {
        zxp::testing::ScopedTestEnvironment env;
        writeFile(protectKeyPath(ProtectScope::User), knownKey, fs::perms::owner_read | fs::perms::owner_write);
        blob = sealed(bytesOf("secret"));
        EXPECT_EQ(readFile(protectKeyPath(ProtectScope::User)), knownKey);
    }
    // The key file is the whole secret: with a copy of it another machine opens the blob.
    zxp::testing::ScopedTestEnvironment other;
    writeFile(protectKeyPath(ProtectScope::User), knownKey, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(openBlob(blob), win::ERROR_SUCCESS);
}

// Starts several threads with no key present, so they may race to create it. A loser that sealed
// under its own discarded key would produce a blob nobody can open, which the second loop would
// catch.
TEST(Protect, ConcurrentFirstUseAgreesOnOneKey)
{
    zxp::testing::ScopedTestEnvironment env;
    constexpr int kThreads = 8;
    std::vector<std::vector<std::uint8_t>> blobs(kThreads);
    // Starts at -1, which is not success, so a slot that no thread filled fails the check. Both
    // vectors have their full size beforehand, letting each thread write its own element without a
    // lock.
    std::vector<win::LSTATUS> status(kThreads, -1);
    {
        // The block ends before the results are read because jthread joins in its destructor.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { status[i] = protectData(pattern(16), ProtectScope::User, blobs[i]); });
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(status[i], win::ERROR_SUCCESS);
        EXPECT_EQ(openBlob(blobs[i]), win::ERROR_SUCCESS) << "thread " << i << " sealed under a key that was replaced";
    }
}

TEST(Protect, UnusableKeyFileIsRefusedNotReplaced)
{
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    struct Case
    {
        const char* name;
        std::size_t size;
        fs::perms mode;
    };
    // Each case breaks one rule only: sizes 31 and 33 surround the valid 32, and the last two have
    // the right size but one read bit too many.
    const Case cases[] = {
        {"short", 31, rw},
        {"long", 33, rw},
        {"empty", 0, rw},
        {"group readable", 32, rw | fs::perms::group_read},
        {"world readable", 32, rw | fs::perms::others_read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zxp::testing::ScopedTestEnvironment env;
        const fs::path key = protectKeyPath(ProtectScope::User);
        writeFile(key, pattern(c.size), c.mode);
        std::vector<std::uint8_t> blob;
        EXPECT_EQ(protectData(pattern(4), ProtectScope::User, blob), win::NTE_KEYSET_ENTRY_BAD);
        EXPECT_TRUE(blob.empty());
        // Content and mode must both be as planted: a refused key is neither rewritten nor quietly
        // repaired.
        EXPECT_EQ(readFile(key), pattern(c.size));
        EXPECT_EQ(fs::status(key).permissions(), c.mode);
    }

    zxp::testing::ScopedTestEnvironment env;
    const fs::path key = protectKeyPath(ProtectScope::User);
    const fs::path real = env.root() / "elsewhere.key";
    // The link's target is a perfectly good key, 32 bytes and private, so the link itself is the
    // only ground for refusal.
    writeFile(real, pattern(32), rw);
    fs::create_symlink(real, key);
    std::vector<std::uint8_t> blob;
    EXPECT_EQ(protectData(pattern(4), ProtectScope::User, blob), win::NTE_KEYSET_ENTRY_BAD) << "followed a link";
    EXPECT_TRUE(fs::is_symlink(key));

    fs::remove(key);
    // A directory can be opened for reading, so this case gets past the open and is stopped by the
    // regular-file check.
    fs::create_directory(key);
    EXPECT_EQ(protectData(pattern(4), ProtectScope::User, blob), win::NTE_KEYSET_ENTRY_BAD);
    EXPECT_TRUE(fs::is_directory(key));
}

TEST(Protect, WindowsShapedCallsCarryDescriptionAndStatus)
{
    std::uint8_t record[56];
    for (std::size_t i = 0; i < sizeof(record); ++i)
        record[i] = static_cast<std::uint8_t>(i);
    std::uint8_t entropyBytes[] = {'k', 'e', 'y'};
    const win::DATA_BLOB in{sizeof(record), record};
    const win::DATA_BLOB entropy{sizeof(entropyBytes), entropyBytes};
    win::DATA_BLOB blob{};
    ASSERT_TRUE(win::CryptProtectData(&in, u"Zentrox+ Login Credentials", &entropy, nullptr, nullptr,
                                      win::CRYPTPROTECT_LOCAL_MACHINE, &blob));
    ProtectScope scope{};
    SecureBuffer check;
    // Opens the wrapper's output with the span-based call, proving that both use one format and
    // that the flag chose the machine scope.
    ASSERT_EQ(unprotectData({blob.pbData, blob.cbData}, check, entropyBytes, nullptr, &scope), win::ERROR_SUCCESS);
    EXPECT_EQ(scope, ProtectScope::Machine);

    win::DATA_BLOB out{};
    char16_t* description = nullptr;
    ASSERT_TRUE(win::CryptUnprotectData(&blob, &description, &entropy, nullptr, nullptr, 0, &out));
    EXPECT_EQ(win::protectLastError(), win::ERROR_SUCCESS);
    ASSERT_EQ(out.cbData, sizeof(record));
    EXPECT_EQ(std::memcmp(out.pbData, record, sizeof(record)), 0);
    EXPECT_EQ(std::u16string(description), u"Zentrox+ Login Credentials");
    win::freeDataBlob(&out);
    win::freeDataDescription(description);
    EXPECT_EQ(out.pbData, nullptr);

    win::DATA_BLOB none{};
    // Leaves out the entropy the blob was sealed with, so the tag fails. `none` below is a
    // well-formed but empty input and is refused as bad data, whereas a null input pointer is a
    // bad parameter.
    EXPECT_FALSE(win::CryptUnprotectData(&blob, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(win::protectLastError(), win::ERROR_INVALID_DATA);
    EXPECT_FALSE(win::CryptUnprotectData(&none, nullptr, &entropy, nullptr, nullptr, 0, &out));
    EXPECT_EQ(win::protectLastError(), win::ERROR_INVALID_DATA);
    EXPECT_FALSE(win::CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(win::protectLastError(), win::ERROR_INVALID_PARAMETER);
    win::freeDataBlob(&blob);
}
