// The exported library against a real agent process, each test in a fake machine of its own.
#include "TestAgent.h"

#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

using namespace zxp::zxpapi;
using namespace zxp::zxpapi::testing;
namespace fs = std::filesystem;

namespace {

// The ä makes encodings distinguishable: 10 UTF-16 units, 11 bytes in UTF-8, 10 in Latin-1.
constexpr std::u16string_view kPassword = u"Pässword 1";

// The length is counted in UTF-16 units and leaves out the terminator.
ZXP_STATUS loginWith(std::uint32_t serial, std::u16string_view password)
{
    return Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size()));
}

// The conversion result is not looked at, so pass well-formed text only; otherwise the digest
// stays all zero.
Digest digestOf(std::u16string_view password)
{
    Digest d{};
    passwordDigest(password, d);
    return d;
}

std::vector<std::uint8_t> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// Writes in place, as a tool that does not know better would.
void writeFile(const fs::path& p, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Records the events one process receives.
struct KnownKey
{
    // The test's own copy of a key, material included, so that what the agent returns can be
    // compared with a transform computed here.
    std::uint32_t algorithm = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::array<std::uint8_t, 32> material{};
};

// A key-file with one key of each algorithm in slots 1-3, AES the default.
std::uint32_t installWithKeys(TestAgent& agent, std::vector<KnownKey>& keys)
{
    return agent.installKeyFile(kPassword, [&](keyfile::Body& body) {
        // These values have no meaning to the tests beyond being distinct:
        // LoginLogoutAndWhatTheTokenTells reads each of them back through the API.
        body.policy = {0x00A00003, 0x15, 0x77};
        body.passwordStrength = (30u << 16) | 10;
        body.passwordOptions = 0x21;
        body.passwordAgeLimitDays = 45;
        // One permission is withheld so that the queries are seen to give both answers.
        body.permissions = keyfile::permission::All & ~keyfile::permission::EncryptFolders;
        const std::u16string names[] = {u"Blowfish key", u"3DES key", u"AES key"};
        for (unsigned slot = 1; slot <= 3; ++slot) {
            // The slot number is also the algorithm number: Blowfish in 1, 3DES in 2, AES in 3.
            ASSERT_TRUE(
                keyfile::addKey(body, slot, static_cast<Algorithm>(slot), keyfile::toName(names[slot - 1]), 0xABCD));
            const auto& s = body.slots[slot - 1];
            keys.push_back({s.algorithm, s.keyId, s.keySubId, s.key});
        }
        body.defaultSlot = 3;
    });
}

std::vector<std::uint8_t> pattern(std::size_t n)
{
    // Gives 3, 10, 17 and so on modulo 256. As 7 is odd, the values repeat only after 256 bytes,
    // so a piece written to a slightly wrong place shows up.
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

} // namespace

// Checks that the first Zxp_Initialise brings up an agent whose folder and socket are closed to
// other accounts.
TEST(TokenApi, StartsAPrivateAgentOnDemand)
{
    TestAgent agent;
    // Without this the test could pass on an agent that was already running.
    EXPECT_FALSE(fs::exists(agent.env().runtimeDir() / "zxptokend.sock"));
    ASSERT_EQ(Zxp_Initialise(), 0);
    EXPECT_EQ(Internal_Zxp_WaitForServiceStart(), 0u);

    struct stat folder
    {
    }, socket{};
    ASSERT_EQ(::stat(agent.env().runtimeDir().c_str(), &folder), 0);
    ASSERT_EQ(::stat((agent.env().runtimeDir() / "zxptokend.sock").c_str(), &socket), 0);
    // The folder must be exactly 0700; for the socket it is enough that group and others have no
    // bits.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 0077, 0u);
    EXPECT_EQ(socket.st_uid, ::geteuid());

    // Reference counting tolerates any imbalance, and the library keeps working afterwards.
    ASSERT_EQ(Zxp_Initialise(), 0);
    // Two initialisations against five closes, three too many.
    for (int i = 0; i < 5; ++i)
        Zxp_Uninitialise();
    // NotFound is an answer about tokens, so the library still works after the extra closes; it
    // also accepts a null output.
    EXPECT_EQ(Zxp_FindFirstToken(nullptr), code::NotFound);
}

// Separates two answers: looking for a token gives plain NotFound, while attaching or logging in
// fails with NoKeyFile as the reason.
TEST(TokenApi, MissingKeyFileIsReportedWithItsExtendedCode)
{
    TestAgent agent;
    EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), code::GeneralFailure);
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::NoKeyFile);
    EXPECT_EQ(Zxp_FindFirstToken(nullptr), code::NotFound);
    const Digest d = digestOf(kPassword);
    EXPECT_EQ(Zxp_Login(0x80000001, d.data()), code::GeneralFailure);
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::NoKeyFile);
}

// Moves the key-file away from its default place and checks step by step which setting lets the
// agent find it again.
TEST(TokenApi, AgentFindsTheKeyFileWhereTheUserSettingPoints)
{
    TestAgent agent;
    agent.installKeyFile(kPassword);
    const fs::path moved = agent.env().root() / "elsewhere" / "tokenstore.dat";
    fs::create_directories(moved.parent_path());
    fs::rename(agent.keyFilePath(), moved);
    // Shows that the default place is really empty now, so the later success can only come from
    // the setting.
    EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), code::GeneralFailure);

    zxp::platform::RegistryKey key;
    ASSERT_EQ(key.create(zxp::win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software"), 0);
    // A relative setting would depend on where a program was started: it is ignored.
    ASSERT_EQ(key.writeString(u"PathToTokenStore", u"elsewhere/tokenstore.dat"), 0);
    // The relative path names the very file that an absolute path finds below, seen from the fake
    // root; it must still fail.
    EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), code::GeneralFailure);

    ASSERT_EQ(key.writeString(u"PathToTokenStore", zxp::platform::toUtf16Lossy(moved.string())), 0);
    // The new setting takes effect with the agent already running.
    EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    std::uint32_t serial = 0;
    EXPECT_EQ(Zxp_FindFirstToken(&serial), 0u);
    char16_t path[261] = {};
    // The library's own answer for the store's path follows the setting too, not only the agent's
    // search.
    ASSERT_EQ(Zxp_GetDefaultPathToTokenStoreW(path, 261, 1), 0u);
    EXPECT_EQ(zxp::platform::toUtf8Lossy(path), moved.string());
}

// Walks one token through its states and asks the same questions before login, after it and after
// logout.
TEST(TokenApi, LoginLogoutAndWhatTheTokenTells)
{
    TestAgent agent;
    std::vector<KnownKey> keys;
    const std::uint32_t serial = installWithKeys(agent, keys);
    ASSERT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u);

    std::uint32_t found = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&found), 0u);
    EXPECT_EQ(found, serial);
    EXPECT_NE(found & 0x80000000u, 0u);
    // Exactly one token is listed, the key-file.
    EXPECT_EQ(Zxp_FindNextToken(&found), code::NotFound);
    std::uint64_t context = 0;
    ASSERT_EQ(Internal_Zxp_GetContextForSerial(serial, &context), 0u);
    // The context has 4 in its upper half and the serial in its lower: serial 0x80000001 would
    // give 0x0000000480000001.
    EXPECT_EQ(context, (std::uint64_t{4} << 32) | serial);
    // Flipping the lowest bit gives a serial that is surely not the attached one.
    EXPECT_EQ(Internal_Zxp_GetContextForSerial(serial ^ 1, &context), code::NotFound);

    // Zero means yes for these queries, as for every status here; so the token is set up and
    // unlocked but not logged in.
    EXPECT_EQ(Zxp_IsTokenSetup(serial), 0u);
    EXPECT_EQ(Zxp_IsTokenUnlocked(serial), 0u);
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u);
    char16_t wide[17];
    ASSERT_EQ(Zxp_GetTokenNameW(serial, wide, 17), 0u);
    EXPECT_EQ(std::u16string(wide), u"Test key-file");
    char narrow[260];
    ASSERT_EQ(Zxp_GetTokenNameA(serial, narrow, 260), 0u);
    EXPECT_STREQ(narrow, "Test key-file");
    // A short buffer is no error for names: five places give four characters and the terminator.
    ASSERT_EQ(Zxp_GetTokenNameA(serial, narrow, 5), 0u);
    EXPECT_STREQ(narrow, "Test");

    // Everything behind the password waits for it.
    std::uint32_t w1 = 1, count = 0;
    // This call returns a signed value, hence the cast for the comparison.
    EXPECT_EQ(Zxp_GetKeyFileLicenceFlags(serial, &w1, nullptr, nullptr, 0), static_cast<int32_t>(code::Refused));
    EXPECT_EQ(Zxp_GetNumEncryptionKeys(serial, &count), code::Refused);

    // Differs from the password only in the case of its first letter, so case must count.
    EXPECT_EQ(loginWith(serial, u"pässword 1"), code::Refused);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), 0u);

    std::uint32_t w2 = 0, w3 = 0;
    ASSERT_EQ(Zxp_GetKeyFileLicenceFlags(serial, &w1, &w2, &w3, 0), 0);
    EXPECT_EQ(w1, 0x00A00003u);
    EXPECT_EQ(w2, 0x15u);
    EXPECT_EQ(w3, 0x77u);
    std::uint32_t strength = 0, options = 0, age = 0;
    std::uint64_t changed = 0;
    ASSERT_EQ(Zxp_GetKeyFileLicencePasswordOptions(serial, &strength, &options), 0);
    // 30 in the upper 16 bits and 10 in the lower, 0x001E000A, must come back as one unchanged
    // word.
    EXPECT_EQ(strength, (30u << 16) | 10);
    EXPECT_EQ(options, 0x21u);
    ASSERT_EQ(Zxp_GetPasswordExpirationDetails(serial, &age, &changed), 0u);
    EXPECT_EQ(age, 45u);
    EXPECT_EQ(changed, 132000000000000000ull);
    EXPECT_EQ(Zxp_CanRenameToken(serial), 0u);
    EXPECT_EQ(Zxp_CanChangeUserPassword(serial), 0u);
    EXPECT_EQ(Zxp_CanCreateEncryptionKeys(serial), 0u);
    EXPECT_EQ(Zxp_CanDeleteEncryptedFolders(serial), 0u);
    // The one permission that installWithKeys took out; the others asked above are granted.
    EXPECT_NE(Zxp_CanEncryptFolders(serial), 0u);

    ASSERT_EQ(Zxp_Logout(serial), 0u);
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u);
    std::uint8_t iv[20] = {}, data[16] = {};
    // The key exists, yet the answer is Refused and not NotFound, so the login is what is missing.
    EXPECT_EQ(Zxp_Encrypt(serial, keys[0].keyId, keys[0].keySubId, iv, 0, data, 16, data, 16), code::Refused);
}

// Pins down which bytes of a password are hashed, since another program may log in with a digest
// it made itself.
TEST(TokenApi, PasswordLoginIsTheDigestOfTheUtf8Bytes)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);

    const Digest utf8 = digestOf(kPassword);
    std::uint8_t viaLibrary[20];
    const std::string bytes = "P\xc3\xa4ssword 1";
    // The bytes C3 A4 are ä in UTF-8. Hashing them through the library must give what
    // passwordDigest makes from the UTF-16 text.
    ASSERT_EQ(Zxp_HashBuffer(viaLibrary, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0u);
    EXPECT_EQ(0, std::memcmp(viaLibrary, utf8.data(), 20));
    ASSERT_EQ(Zxp_Login(serial, utf8.data()), 0u);

    // A Latin-1 rendering of the same password is another password.
    const std::string latin1 = "P\xe4ssword 1";
    std::uint8_t other[20];
    Zxp_HashBuffer(other, latin1.data(), static_cast<std::uint32_t>(latin1.size()));
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    // Here ä is the single byte E4, so the digest differs and the login must fail.
    EXPECT_EQ(Zxp_Login(serial, other), code::Refused);
}

// The all-zero digest must be turned down like a wrong password, with each try adding to the
// failure count.
TEST(TokenApi, AllZeroDigestNeverLogsInAndCountsTowardsLockOut)
{
    TestAgent agent;
    // Sets the time lock at three failures and the full lock at ten, so three tries can reach only
    // the first.
    agent.start({"--time-lock-after", "3", "--lock-after", "10", "--time-lock-seconds", "3600"});
    // Even a key-file sealed under the all-zero digest does not open with it.
    const Digest zero{};
    // With this file a mismatch cannot be the reason for the refusal; the digest itself has to be
    // rejected.
    const std::uint32_t serial = agent.installKeyFileWithDigest(zero, {}, {});
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    EXPECT_EQ(Zxp_Login(serial, zero.data()), code::Refused);
    EXPECT_EQ(Zxp_Login(serial, zero.data()), code::Refused);
    // Two failures are still below the limit. The third try below answers Refused itself, and the
    // lock shows from then on.
    EXPECT_EQ(Zxp_IsTokenUnlocked(serial), 0u);
    EXPECT_EQ(Zxp_Login(serial, zero.data()), code::Refused);
    EXPECT_EQ(Zxp_IsTokenUnlocked(serial), code::TimeLocked);
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u);
}

// Checks that the full lock holds against the right password and against detaching and attaching
// the file.
TEST(TokenApi, FailedLoginsLockTheKeyFileUntilRestart)
{
    TestAgent agent;
    // No time lock in between, so that the count reaches the lock at once.
    agent.start({"--time-lock-after", "3", "--lock-after", "5", "--time-lock-seconds", "0"});
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(loginWith(serial, u"guess"), code::Refused) << i;
    // The failure that reaches the limit already reports the lock, unlike the time lock, where
    // that attempt still says Refused.
    EXPECT_EQ(loginWith(serial, u"guess"), code::LockedByFailures) << "the fifth failure locks";
    EXPECT_EQ(Zxp_IsTokenUnlocked(serial), code::LockedByFailures);
    // A locked key-file does not open even for the correct password.
    EXPECT_EQ(loginWith(serial, kPassword), code::LockedByFailures);
    // Re-attaching the key-file does not reset the count.
    ASSERT_EQ(Zxp_DisableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    // The count must outlive the attachment, or guessing could go on after each re-attach.
    EXPECT_EQ(loginWith(serial, kPassword), code::LockedByFailures);
}

// While the time lock runs, attempts are turned away before the password is looked at, so they
// must leave the failure count alone.
TEST(TokenApi, TimeLockRefusesWithoutTryingOrCounting)
{
    TestAgent agent;
    // The full lock is just one failure beyond the time lock, so a single attempt wrongly counted
    // would be seen.
    agent.start({"--time-lock-after", "2", "--lock-after", "3", "--time-lock-seconds", "3600"});
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    EXPECT_EQ(loginWith(serial, u"guess"), code::Refused);
    EXPECT_EQ(loginWith(serial, u"guess"), code::Refused);
    EXPECT_EQ(Zxp_IsTokenUnlocked(serial), code::TimeLocked);
    // Were even one of these counted, the count would reach 3 and the state would read
    // LockedByFailures instead of TimeLocked.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(loginWith(serial, u"guess"), code::TimeLocked);
    EXPECT_EQ(loginWith(serial, kPassword), code::TimeLocked);
    EXPECT_EQ(Zxp_IsTokenUnlocked(serial), code::TimeLocked) << "refused attempts must not count";
}

// Follows keys through their whole life: created in chosen slots, looked up by slot, id and name,
// renamed, deleted, and found unchanged after a new login.
TEST(TokenApi, KeysAreCreatedFoundRenamedAndDeleted)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    EventLog log;

    std::uint32_t count = 0;
    ASSERT_EQ(Zxp_GetNumEncryptionKeys(serial, &count), 0u);
    // This is the number of slots and not of keys in use: the file is still empty, as the next
    // check shows.
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(Zxp_AreAllEncryptionKeySlotsFree(serial), 0u);
    std::uint8_t slot = 0;
    EXPECT_EQ(Zxp_GetDefaultEncryptionKey(serial, &slot), code::NotFound);

    struct Made
    {
        std::uint8_t slot;
        std::uint32_t algorithm, keyLength;
        std::u16string asked, stored;
    };
    // Slot 3 is passed over so that the first free slot is a gap between used ones. The second row
    // asks for no name and gets one made from its slot.
    const Made made[] = {
        {1, 1, 256, u"Blowfish", u"Blowfish"},
        {2, 2, 168, u"", u"Key 02"},
        {4, 3, 256, u"A name that is far too long", u"A name that is f"},
    };
    for (const auto& m : made) {
        char16_t name[17] = {};
        // The third name is cut to 16 characters here, to fit the 17 places with a terminator; "A
        // name that is f" is exactly 16 long.
        std::copy(m.asked.begin(), m.asked.begin() + std::min<std::size_t>(m.asked.size(), 16), name);
        // The name buffer works both ways: the library writes the name it stored back into it. The
        // last argument makes slot 4's key the default.
        ASSERT_EQ(Zxp_CreateEncryptionKeyW(serial, m.slot, name, 17, m.algorithm, m.slot == 4), 0u);
        EXPECT_EQ(std::u16string(name), m.stored);
        EXPECT_TRUE(log.waitFor(serial, event::SlotsChanged));
        // Emptied each round, or the event of the previous key would satisfy the next wait.
        log.clear();
    }
    char16_t dup[17] = u"again";
    // Slot 1 is taken; a second key must not replace the first.
    EXPECT_NE(Zxp_CreateEncryptionKeyW(serial, 1, dup, 17, 3, 0), 0u);
    // Slot 3 is free, so only the unknown algorithm number 4 can be the reason for this failure.
    EXPECT_NE(Zxp_CreateEncryptionKeyW(serial, 3, dup, 17, 4, 0), 0u);

    // Non-zero now, as three slots are in use.
    EXPECT_NE(Zxp_AreAllEncryptionKeySlotsFree(serial), 0u);
    EXPECT_NE(Zxp_IsEncryptionKeySlotFree(serial, 1), 0u);
    EXPECT_EQ(Zxp_IsEncryptionKeySlotFree(serial, 3), 0u);
    ASSERT_EQ(Zxp_GetFirstFreeEncryptionKeySlot(serial, &slot), 0u);
    EXPECT_EQ(slot, 3);
    ASSERT_EQ(Zxp_GetDefaultEncryptionKey(serial, &slot), 0u);
    EXPECT_EQ(slot, 4);

    for (const auto& m : made) {
        char16_t name[17];
        // Outputs start with values they should not end with: a 9 left in isDefault or terminator
        // would show that the library never wrote it.
        std::uint32_t isDefault = 9, algorithm = 0, keyLength = 0, terminator = 9, keyId = 0, group = 9, extra = 9;
        std::uint16_t subId = 0;
        ASSERT_EQ(Zxp_GetEncryptionKeyInformationForSlotW(serial, m.slot, name, 17, &isDefault, &algorithm, &keyLength,
                                                          &terminator, &keyId, &subId, &group, &extra),
                  0u);
        EXPECT_EQ(std::u16string(name), m.stored);
        EXPECT_EQ(isDefault, m.slot == 4 ? 1u : 0u);
        EXPECT_EQ(algorithm, m.algorithm);
        EXPECT_EQ(keyLength, m.keyLength);
        EXPECT_EQ(terminator, 0u);
        EXPECT_NE(keyId, 0u);

        std::uint8_t where = 0;
        // Id and sub-id, read from the slot, must lead back to that same slot.
        ASSERT_EQ(Zxp_FindEncryptionKey(serial, keyId, subId, &where), 0u);
        EXPECT_EQ(where, m.slot);
        char narrow[17];
        std::uint32_t algorithmA = 0;
        // The narrow form finds the key by id and accepts null for the outputs a caller does not
        // want.
        ASSERT_EQ(Zxp_GetEncryptionKeyInformationA(serial, keyId, subId, &where, narrow, 17, nullptr, &algorithmA,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u);
        EXPECT_EQ(algorithmA, m.algorithm);
        EXPECT_EQ(Zxp_FindEncryptionKeyByNameW(serial, m.stored.c_str(), nullptr, nullptr, nullptr), 0u);
    }
    // An empty slot answers NotFound, even when no output at all is asked for.
    EXPECT_EQ(Zxp_GetEncryptionKeyInformationForSlotW(serial, 3, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr),
              code::NotFound);
    EXPECT_EQ(Zxp_FindEncryptionKey(serial, 0x12345678, 1, nullptr), code::NotFound);
    // Only the first letter's case differs from the stored "Blowfish", so names are compared
    // exactly.
    EXPECT_EQ(Zxp_FindEncryptionKeyByNameW(serial, u"blowfish", nullptr, nullptr, nullptr), code::NotFound);

    ASSERT_EQ(Zxp_RenameEncryptionKeyW(serial, 1, u"Fish", 4), 0u);
    EXPECT_EQ(Zxp_FindEncryptionKeyByNameW(serial, u"Fish", nullptr, nullptr, nullptr), 0u);
    // Moves the default from slot 4 to slot 1, which the check after the new login relies on.
    ASSERT_EQ(Zxp_SetDefaultEncryptionKey(serial, 1), 0u);

    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    // The key is deleted by its ids and not by its slot, so they are fetched first.
    ASSERT_EQ(Zxp_GetEncryptionKeyInformationForSlotW(serial, 2, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &keyId,
                                                      &subId, nullptr, nullptr),
              0u);
    ASSERT_EQ(Zxp_DeleteEncryptionKey(serial, keyId, subId, 0), 0u);
    EXPECT_EQ(Zxp_FindEncryptionKey(serial, keyId, subId, nullptr), code::NotFound);
    // Deleting the same key again finds nothing.
    EXPECT_EQ(Zxp_DeleteEncryptionKey(serial, keyId, subId, 0), code::NotFound);

    // All of it is in the key-file: a fresh attach and login see the same.
    ASSERT_EQ(Zxp_DisableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    ASSERT_EQ(Zxp_GetDefaultEncryptionKey(serial, &slot), 0u);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(Zxp_FindEncryptionKeyByNameW(serial, u"Fish", nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(Zxp_IsEncryptionKeySlotFree(serial, 2), 0u);
}

// Compares the agent's output with KeyStream run here on the same material, for one large call,
// for pieces at running offsets and for a small key-check block.
TEST(TokenApi, EncryptIsTheKeysOwnTransformPiecewiseOrWhole)
{
    TestAgent agent;
    std::vector<KnownKey> keys;
    const std::uint32_t serial = installWithKeys(agent, keys);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);

    std::uint8_t iv[32];
    // The bytes run F0 to FF and then 00 to 0F. AES starts with FF as its last counter byte, so
    // the carry comes after the first block; the 8-byte ciphers start at F7 and wrap after nine.
    for (int i = 0; i < 32; ++i)
        iv[i] = static_cast<std::uint8_t>(0xF0 + i);
    // Larger than one request to the agent, so it also goes in several.
    const std::vector<std::uint8_t> plain = pattern((5u << 20) / 2 + 17);
    for (const KnownKey& k : keys) {
        SCOPED_TRACE(k.algorithm);
        auto local = KeyStream::create(static_cast<Algorithm>(k.algorithm), k.material);
        std::vector<std::uint8_t> expected(plain.size());
        // The IV array has 32 bytes, of which the view takes the first 20.
        ASSERT_TRUE(local->apply(IvView(iv, 20), 0, plain.data(), expected.data(), plain.size()));

        std::vector<std::uint8_t> whole(plain.size());
        ASSERT_EQ(Zxp_Encrypt(serial, k.keyId, k.keySubId, iv, 0, plain.data(),
                              static_cast<std::uint32_t>(plain.size()), whole.data(),
                              static_cast<std::uint32_t>(whole.size())),
                  0u);
        EXPECT_EQ(whole, expected);

        std::vector<std::uint8_t> runs = plain;
        // 65,535 is 15 modulo 16, so later pieces begin inside a block. Five calls cover the
        // 300,000 bytes, the last with 37,860, and all work in place.
        for (std::size_t at = 0; at < 300000; at += 65535) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(65535, 300000 - at));
            ASSERT_EQ(Zxp_Encrypt(serial, k.keyId, k.keySubId, iv, at, runs.data() + at, n, runs.data() + at, n), 0u);
        }
        // Only the first 300,000 bytes were transformed; the rest of runs is still plain.
        EXPECT_TRUE(std::equal(runs.begin(), runs.begin() + 300000, expected.begin()));

        // The key-checks of the formats: 8 and 32 bytes at offset 0, IV read from a 32-byte area.
        std::uint8_t check[32] = {};
        // Enciphering zeros yields the bare key stream, so this compares the stream itself.
        ASSERT_EQ(Zxp_Encrypt(serial, k.keyId, k.keySubId, iv, 0, check, 32, check, 32), 0u);
        std::vector<std::uint8_t> zeros(32, 0), localCheck(32);
        local->apply(IvView(iv, 20), 0, zeros.data(), localCheck.data(), 32);
        EXPECT_EQ(0, std::memcmp(check, localCheck.data(), 32));
    }

    std::uint8_t small[4] = {};
    EXPECT_EQ(Zxp_Encrypt(serial, keys[0].keyId ^ 1, keys[0].keySubId, iv, 0, small, 4, small, 4), code::NotFound);
    // Four bytes in but room for three out: refused, not cut short.
    EXPECT_EQ(Zxp_Encrypt(serial, keys[0].keyId, keys[0].keySubId, iv, 0, small, 4, small, 3), code::BufferTooSmall);
    // The run would start at the last stream position and pass it, the range that KeyStream::apply
    // refuses too.
    EXPECT_EQ(Zxp_Encrypt(serial, keys[0].keyId, keys[0].keySubId, iv, ~0ull, small, 4, small, 4),
              code::GeneralFailure);
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::InvalidParameter);
}

// The passphrase transform uses no key of the token, but some token has to be attached before it
// answers.
TEST(TokenApi, PassphraseTransformNeedsOnlyAPresentToken)
{
    TestAgent agent;
    const Digest digest = digestOf(u"password");
    const std::vector<std::uint8_t> iv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
                                          0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3};
    std::vector<std::uint8_t> data = pattern(48);
    std::vector<std::uint8_t> out(48);
    // Nothing is attached yet, so even this keyless transform is turned away.
    EXPECT_EQ(Zxp_EncryptUsingPassphraseHash(0x80000001, digest.data(), iv.data(), 0, data.data(), 48, out.data(), 48),
              code::NotFound);

    agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    // Any serial: the transform is keyed by the digest and the IV alone (golden vector).
    ASSERT_EQ(Zxp_EncryptUsingPassphraseHash(0x12345678, digest.data(), iv.data(), 0, data.data(), 48, out.data(), 48),
              0u);
    // The first 16 of the 48 output bytes. A change to the derivation or the counter mode would
    // alter them, and existing passphrase files could no longer be read.
    const std::uint8_t expected[16] = {0x85, 0x87, 0x57, 0xc7, 0x75, 0x4a, 0x59, 0x12,
                                       0x50, 0xa5, 0xec, 0x58, 0x4e, 0x00, 0xc9, 0xa8};
    EXPECT_EQ(0, std::memcmp(out.data(), expected, 16));
    // Applying the transform again in place gives the plain data back; the serial is 0 this time
    // and again makes no difference.
    ASSERT_EQ(Zxp_EncryptUsingPassphraseHash(0, digest.data(), iv.data(), 0, out.data(), 48, out.data(), 48), 0u);
    EXPECT_EQ(out, data);
}

// Checks hashing in one call and in steps, the life of a hashing context, and the IV generator.
TEST(TokenApi, HashBufferIsPlainSha1WholeOrStepwise)
{
    std::uint8_t d[20];
    ASSERT_EQ(Zxp_HashBuffer(d, "abc", 3), 0u);
    // The published SHA-1 example for "abc".
    const std::uint8_t abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                  0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(0, std::memcmp(d, abc, 20));

    void* ctx = nullptr;
    ASSERT_EQ(Zxp_HashBuffer_Start(&ctx), 0u);
    // A null digest pointer means more data follows; the next call passes a buffer and so finishes
    // the digest.
    ASSERT_EQ(Zxp_HashBuffer_Hash(ctx, "a", 1, nullptr), 0u);
    ASSERT_EQ(Zxp_HashBuffer_Hash(ctx, "bc", 2, d), 0u);
    EXPECT_EQ(0, std::memcmp(d, abc, 20));
    ASSERT_EQ(Zxp_HashBuffer_Hash(ctx, "abc", 3, d), 0u);
    EXPECT_EQ(0, std::memcmp(d, abc, 20)) << "a finished digest starts afresh";
    ASSERT_EQ(Zxp_HashBuffer_End(ctx), 0u);
    // An ended context is recognised as such: ending or using it again gives an error.
    EXPECT_NE(Zxp_HashBuffer_End(ctx), 0u);
    EXPECT_NE(Zxp_HashBuffer_Hash(ctx, "a", 1, nullptr), 0u);

    std::uint8_t a[20], b[20];
    ASSERT_EQ(Zxp_GenerateIV(a), 0u);
    ASSERT_EQ(Zxp_GenerateIV(b), 0u);
    // Two random IVs of 20 bytes agree with a chance of 1 in 2^160, so this does not fail by
    // accident.
    EXPECT_NE(0, std::memcmp(a, b, 20));
    // This variant reports by sign, zero for success and negative for failure, unlike the status
    // codes elsewhere.
    EXPECT_EQ(Zxp_GenerateIVEx(a, 8), 0);
    EXPECT_LT(Zxp_GenerateIVEx(nullptr, 8), 0);
}

// A damaged file must be reported as damaged and never repaired, replaced or rewritten, since it
// may be the only copy of its keys.
TEST(TokenApi, DamagedKeyFileIsRefusedAndLeftByteForByte)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    auto bytes = readFile(agent.keyFilePath());
    // Flips a single bit in the middle; the size and the beginning of the file stay as they were.
    bytes[bytes.size() / 2] ^= 0x40;
    writeFile(agent.keyFilePath(), bytes);

    EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), code::GeneralFailure);
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::KeyFileDamaged);
    EXPECT_EQ(Zxp_FindFirstToken(nullptr), code::NotFound);
    // The right password does not help: the failure names the damage and not a wrong password.
    EXPECT_EQ(loginWith(serial, kPassword), code::GeneralFailure);
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::KeyFileDamaged);
    EXPECT_EQ(readFile(agent.keyFilePath()), bytes);
}

// The agent holds the key-file open in its own memory; before it saves, it has to notice that the
// file on disk is no longer the one it read.
TEST(TokenApi, AKeyFileChangedBehindTheAgentIsNeverOverwritten)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);

    // 300 bytes that are no key-file, written while the token is attached and logged in.
    std::vector<std::uint8_t> other(300, 0x5A);
    writeFile(agent.keyFilePath(), other);
    char16_t name[17] = u"New key";
    EXPECT_EQ(Zxp_CreateEncryptionKeyW(serial, 1, name, 17, 3, 0), code::GeneralFailure);
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::FileChanged);
    // A second kind of change takes the same check; the comparison below proves that neither one
    // reached the disk.
    EXPECT_EQ(Zxp_RenameTokenW(serial, u"Renamed", 7), code::GeneralFailure);
    EXPECT_EQ(readFile(agent.keyFilePath()), other);
}

// Checks who may change the password, that the file is written anew, and that from then on only
// the new password opens it.
TEST(TokenApi, ChangingThePasswordReprotectsTheKeyFile)
{
    TestAgent agent;
    // The three refusals in this test stay below the time lock, which would otherwise hide their
    // real result.
    agent.start({"--time-lock-after", "5"});
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    const Digest oldDigest = digestOf(kPassword), newDigest = digestOf(u"another one"), wrong = digestOf(u"nope");
    const Digest zero{};

    EXPECT_EQ(Zxp_ChangeTokenPassword(serial, wrong.data(), newDigest.data()), code::Refused);
    // The old digest is right here. The all-zero new one is refused because no login with it could
    // ever succeed.
    EXPECT_EQ(Zxp_ChangeTokenPassword(serial, oldDigest.data(), zero.data()), code::GeneralFailure);
    const auto before = readFile(agent.keyFilePath());
    ASSERT_EQ(Zxp_ChangeTokenPassword(serial, oldDigest.data(), newDigest.data()), 0u);
    EXPECT_NE(readFile(agent.keyFilePath()), before);
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u) << "changing the password is not a login";

    EXPECT_EQ(Zxp_Login(serial, oldDigest.data()), code::Refused);
    ASSERT_EQ(Zxp_Login(serial, newDigest.data()), 0u);
    std::uint32_t age = 0;
    std::uint64_t changed = 0;
    ASSERT_EQ(Zxp_GetPasswordExpirationDetails(serial, &age, &changed), 0u);
    // The change time has moved on from the value the file was installed with.
    EXPECT_GT(changed, 132000000000000000ull);
}

// Follows the events of detaching and attaching, which other programs use to drop and pick up the
// token.
TEST(TokenApi, DisableReleasesTheKeyFileAndEnableTakesItBack)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    EventLog log;

    // Success is reported although nothing was detached, as the path names another file.
    ASSERT_EQ(Zxp_DisableKeyFileTokenA("/somewhere/else/tokenstore.dat"), 0u);
    EXPECT_EQ(Zxp_FindFirstToken(nullptr), 0u) << "another path leaves the token alone";
    ASSERT_EQ(Zxp_DisableKeyFileTokenA(agent.keyFilePath().c_str()), 0u);
    EXPECT_TRUE(log.waitFor(serial, event::LoggedOut));
    EXPECT_TRUE(log.waitFor(serial, event::TokenRemoved));
    EXPECT_EQ(Zxp_FindFirstToken(nullptr), code::NotFound);

    // With the token off, the file may be moved, replaced or removed.
    fs::rename(agent.keyFilePath(), agent.keyFilePath().string() + ".bak");
    EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), code::GeneralFailure);
    fs::rename(agent.keyFilePath().string() + ".bak", agent.keyFilePath());
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    // The token is back but not logged in; attaching does not restore the earlier login.
    EXPECT_TRUE(log.waitFor(serial, event::TokenArrived));
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u);

    const auto order = log.events();
    // Gives the position of an event's first occurrence. A missing event would give the end of the
    // list, but the waits above have seen each one.
    const auto at = [&](std::uint32_t e) {
        return std::find(order.begin(), order.end(), std::pair(serial, e)) - order.begin();
    };
    // Listeners must hear of the logout while the token is still there, and of its removal before
    // it arrives again.
    EXPECT_LT(at(event::LoggedOut), at(event::TokenRemoved));
    EXPECT_LT(at(event::TokenRemoved), at(event::TokenArrived));
}

// Enabling a token that is already attached reads the file anew. The login may go on only if the
// password given earlier still opens what is there.
TEST(TokenApi, ReloadingKeepsTheLoginOnlyWhileThePasswordStillOpensTheFile)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword, {}, [](keyfile::Header& h) { h.lockFlags = 0x40; });
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    EventLog log;

    // The enterprise client sets the lock type in the file without the password.
    auto bytes = readFile(agent.keyFilePath());
    // Patches two header bytes directly, so the sealed body and the password stay the same.
    bytes[keyfile::kLockFlagsOffset] = 0x00;
    bytes[keyfile::kLockFlagsOffset + 1] = 0x06;
    writeFile(agent.keyFilePath(), bytes);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    EXPECT_TRUE(log.waitFor(serial, event::TokenChanged));
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), 0u);

    // The same key-file under another password: the login ends.
    agent.installKeyFile(u"other", {}, [&](keyfile::Header& h) { h.serial = serial; });
    // The first reload already left a TokenChanged in the log, which would satisfy the wait below.
    log.clear();
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    EXPECT_TRUE(log.waitFor(serial, event::LoggedOut));
    EXPECT_TRUE(log.waitFor(serial, event::TokenChanged));
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u);
}

// A key-file without a password shows up as a token with a serial, but every login is answered
// with NotSetUp.
TEST(TokenApi, BlankKeyFileNeedsSetUp)
{
    TestAgent agent;
    keyfile::Header h;
    const auto bytes = keyfile::createBlank(h);
    fs::create_directories(agent.keyFilePath().parent_path());
    writeFile(agent.keyFilePath(), bytes);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u);
    EXPECT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp);
    // The password is not the problem, so the answer must not be Refused.
    EXPECT_EQ(loginWith(serial, kPassword), code::NotSetUp);
}

// Sets the token's first password; like loginWith, it passes the length without the terminator.
ZXP_STATUS setUpWith(std::uint32_t serial, std::u16string_view password)
{
    return Zxp_SetUpTokenWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size()));
}

// Takes a new key-file from blank to usable, then checks that set-up cannot be used to replace a
// password.
TEST(TokenApi, BlankKeyFileIsSetUpOnceThenLogsInWithItsPassword)
{
    TestAgent agent;
    ASSERT_EQ(Zxp_CreateBlankKeyFileToken(), 0u);
    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u);
    ASSERT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp);

    EventLog log;
    ASSERT_EQ(setUpWith(serial, kPassword), 0u);
    EXPECT_TRUE(log.waitFor(serial, event::TokenChanged));
    EXPECT_EQ(Zxp_IsTokenSetup(serial), 0u);
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u) << "setting up is not a login";
    char16_t name[17] = {};
    ASSERT_EQ(Zxp_GetTokenNameW(serial, name, 17), 0u);
    // Set-up gives the token a name by itself, as none was passed.
    EXPECT_EQ(std::u16string(name), u"My Key-File");

    EXPECT_EQ(loginWith(serial, u"another"), code::Refused);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    std::uint32_t keys = 99;
    ASSERT_EQ(Zxp_GetNumEncryptionKeys(serial, &keys), 0u);
    EXPECT_EQ(Zxp_AreAllEncryptionKeySlotsFree(serial), 0u) << "an empty key body";
    EXPECT_EQ(Zxp_CanCreateEncryptionKeys(serial), 0u);

    // A second set-up, logged in or not, leaves the configured key-file as it is.
    const auto configured = readFile(agent.keyFilePath());
    // The logged-in round runs first, and the second round logs out before it tries.
    for (bool loggedIn : {true, false}) {
        if (!loggedIn) {
            ASSERT_EQ(Zxp_Logout(serial), 0u);
        }
        EXPECT_EQ(setUpWith(serial, u"new password"), code::Refused) << loggedIn;
        EXPECT_EQ(Internal_Zxp_GetLastError(), ext::AlreadyExists);
        EXPECT_EQ(readFile(agent.keyFilePath()), configured);
    }
    // The refused password did not slip in, and the original one still works.
    EXPECT_EQ(loginWith(serial, u"new password"), code::Refused);
    EXPECT_EQ(loginWith(serial, kPassword), 0u);
}

// Each refusal has its own reason: no file, a wrong serial, no password text, or a file that
// changed since it was attached.
TEST(TokenApi, SetUpRefusesWhatItCannotSetUp)
{
    TestAgent agent;
    EXPECT_EQ(setUpWith(0x80000001, kPassword), code::GeneralFailure) << "no key-file";
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::NoKeyFile);

    ASSERT_EQ(Zxp_CreateBlankKeyFileToken(), 0u);
    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u);
    EXPECT_EQ(setUpWith(serial ^ 1, kPassword), code::NotFound);
    // A null text with a length of 3 has to be caught before it is read.
    EXPECT_EQ(Zxp_SetUpTokenWithPasswordW(serial, nullptr, 3), code::GeneralFailure);
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::InvalidParameter);

    // A tool put a configured key-file there meanwhile: it is not written over.
    const std::uint32_t other = agent.installKeyFile(u"restored", {}, [&](keyfile::Header& h) { h.serial = serial; });
    ASSERT_EQ(other, serial);
    const auto restored = readFile(agent.keyFilePath());
    EXPECT_EQ(setUpWith(serial, kPassword), code::GeneralFailure);
    // The agent believes the token to be blank, so the answer is FileChanged and not
    // AlreadyExists; only a look at the disk can tell.
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::FileChanged);
    EXPECT_EQ(readFile(agent.keyFilePath()), restored);
}

// Creating a blank key-file must never cost a user an existing one, whether it is attached or not.
TEST(TokenApi, ABlankKeyFileIsCreatedOnlyWhereNoneIs)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    const auto existing = readFile(agent.keyFilePath());
    EXPECT_EQ(Zxp_CreateBlankKeyFileToken(), code::Refused) << "a file is there, not attached";
    // Nothing is attached at this point, so the file on disk alone must cause the refusal.
    EXPECT_EQ(Internal_Zxp_GetLastError(), ext::AlreadyExists);
    EXPECT_EQ(readFile(agent.keyFilePath()), existing);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    EXPECT_EQ(Zxp_CreateBlankKeyFileToken(), code::Refused) << "one is attached";
    EXPECT_EQ(Zxp_IsTokenSetup(serial), 0u);

    // None there: a blank one, in a folder that only the user may enter.
    ASSERT_EQ(Zxp_DisableKeyFileTokenW(nullptr), 0u);
    // Removes the folder as well, so that the library has to make it and its permissions can be
    // checked.
    fs::remove_all(agent.keyFilePath().parent_path());
    EventLog log;
    ASSERT_EQ(Zxp_CreateBlankKeyFileToken(), 0u);
    std::uint32_t blank = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&blank), 0u);
    EXPECT_TRUE(log.waitFor(blank, event::TokenArrived));
    EXPECT_EQ(Zxp_IsTokenSetup(blank), code::NotSetUp);
    // A blank key-file is only a header, with no sealed body after it.
    EXPECT_EQ(readFile(agent.keyFilePath()).size(), keyfile::kHeaderSize);
    struct stat st
    {};
    ASSERT_EQ(::stat(agent.keyFilePath().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(agent.keyFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Covers renaming, which needs a login, and how a name is cut to the 16 units stored and to the
// buffer a caller brings.
TEST(TokenApi, RenamingTheTokenIsKeptAndAnnounced)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    EXPECT_EQ(Zxp_RenameTokenW(serial, u"Renamed", 7), code::Refused) << "not logged in";
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    EventLog log;
    // 25 characters are asked for and the first 16, "Renamed key-file", are kept, without an
    // error.
    ASSERT_EQ(Zxp_RenameTokenW(serial, u"Renamed key-file and more", 25), 0u);
    EXPECT_TRUE(log.waitFor(serial, event::DetailsChanged));
    char16_t name[17];
    ASSERT_EQ(Zxp_GetTokenNameW(serial, name, 17), 0u);
    EXPECT_EQ(std::u16string(name), u"Renamed key-file");
    // Both start at 7, so the zeros checked below must have been written by the call.
    std::uint32_t hasCode = 7, groupCode = 7;
    ASSERT_EQ(Zxp_GetTokenGroupCode(serial, &hasCode, &groupCode), 0u);
    EXPECT_EQ(hasCode, 0u);
    EXPECT_EQ(groupCode, 0u);

    // Short buffers get whole characters only, in either form.
    ASSERT_EQ(Zxp_RenameTokenW(serial, u"Größe 😀", 8), 0u);
    // In UTF-8, ö and ß take two bytes and the emoji four, 12 in all and 13 with the terminator.
    // With four places, "Gr" leaves one free byte, too few for ö; with 12 the emoji is left out
    // whole.
    const std::pair<std::uint32_t, std::string> narrow[] = {{4, "Gr"}, {5, "Grö"}, {12, "Größe "}, {13, "Größe 😀"}};
    for (const auto& [capacity, text] : narrow) {
        char buf[17];
        ASSERT_EQ(Zxp_GetTokenNameA(serial, buf, capacity), 0u);
        EXPECT_EQ(std::string(buf), text) << capacity;
    }
    // Eight places leave seven for text, which would split the surrogate pair, so the name ends
    // before it; nine hold everything.
    const std::pair<std::uint32_t, std::u16string> wide[] = {{3, u"Gr"}, {8, u"Größe "}, {9, u"Größe 😀"}};
    for (const auto& [capacity, text] : wide) {
        char16_t buf[17];
        ASSERT_EQ(Zxp_GetTokenNameW(serial, buf, capacity), 0u);
        EXPECT_EQ(std::u16string(buf), text) << capacity;
    }
}

// Changes the test process's own environment, so the old values are saved first and put back
// before the test ends.
TEST(TokenApi, RemoteSessionsAreRecognised)
{
    const char* vars[] = {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "XDG_SESSION_ID"};
    std::vector<std::optional<std::string>> saved;
    for (const char* v : vars) {
        const char* old = std::getenv(v);
        // Keeps a variable that was not set apart from one set to an empty string, so each is
        // restored as it was.
        saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
        ::unsetenv(v);
    }
    // With all four removed, the answer does not depend on whether the tests themselves run over a
    // remote login.
    EXPECT_EQ(Zxp_IsTerminalServerSession(), 0);
    ::setenv("SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22", 1);
    EXPECT_NE(Zxp_IsTerminalServerSession(), 0);
    // Reached even when a check above fails, because EXPECT does not leave the test.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            ::setenv(vars[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(vars[i]);
    }
    int first = 1, second = 2;
    // Reports 0 and leaves both outputs alone, as their starting values 1 and 2 show.
    EXPECT_EQ(Zxp_GetRemoteSessionInfo(&first, &second), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

// The last argument chooses the form of the answer: 1 gives the key-file's path, 0 the folder it
// is in.
TEST(TokenApi, TokenStoreLocation)
{
    TestAgent agent;
    char16_t buf[261];
    ASSERT_EQ(Zxp_GetDefaultPathToTokenStoreW(buf, 261, 1), 0u);
    EXPECT_EQ(fs::path(zxp::platform::toUtf8Lossy(buf)), agent.keyFilePath());
    ASSERT_EQ(Zxp_GetDefaultPathToTokenStoreW(buf, 261, 0), 0u);
    EXPECT_EQ(fs::path(zxp::platform::toUtf8Lossy(buf)), agent.keyFilePath().parent_path());
    // A path cut short would name another file, so unlike a token name it is refused when it does
    // not fit.
    EXPECT_EQ(Zxp_GetDefaultPathToTokenStoreW(buf, 10, 1), code::BufferTooSmall);
}

// Reads a person's name out of a raw transfer record and checks that the record's stated size is
// looked at.
TEST(TokenApi, TransferRecordCarriesThePersonsName)
{
    std::vector<std::uint8_t> record(377, 0);
    // The size stands in the first two bytes, low byte first: 377 is 0x179, so 79 and then 01.
    record[0] = 377 & 0xFF;
    record[1] = 377 >> 8;
    // Thirteen characters at offset 176; the zeros already in the record end the name.
    std::memcpy(record.data() + 176, "Bob Requester", 13);
    char16_t name[17];
    ASSERT_EQ(
        Zxp_GetEncryptionKeyTransferInformationW(record.data(), nullptr, nullptr, nullptr, nullptr, nullptr, name, 17),
        0u);
    EXPECT_EQ(std::u16string(name), u"Bob Requester");
    // The stated size drops to 100, less than where the name stands, and the call must fail
    // although the buffer is still whole.
    record[0] = 100;
    record[1] = 0;
    EXPECT_NE(
        Zxp_GetEncryptionKeyTransferInformationW(record.data(), nullptr, nullptr, nullptr, nullptr, nullptr, name, 17),
        0u);
}

// What the mail, file and key-file tools rely on from the library, one row each.
TEST(TokenApi, TheEffectsOtherToolsRelyOn)
{
    TestAgent agent;
    std::vector<KnownKey> keys;
    const std::uint32_t serial = installWithKeys(agent, keys); // named "Test key-file"; keys in slots 1-3
    ASSERT_EQ(Zxp_Initialise(), 0);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    EventLog log;
    // The rows run in order on one token and one event log, so a row that needs a login makes its
    // own instead of relying on the row before.
    struct Row
    {
        const char* what;
        std::function<void()> check;
    } rows[] = {
        {"Initialise and Uninitialise may be unbalanced",
         [&] {
             ASSERT_EQ(Zxp_Initialise(), 0);
             ASSERT_EQ(Zxp_Initialise(), 0);
             Zxp_Uninitialise();
             Zxp_Uninitialise();
             Zxp_Uninitialise(); // one more than was opened here
             // Opened again for the rows that follow, after one close too many.
             ASSERT_EQ(Zxp_Initialise(), 0);
             std::uint32_t found = 0;
             EXPECT_EQ(Zxp_FindFirstToken(&found), 0u) << "the library works on after an extra close";
         }},
        {"the key-file's serial has bit 31",
         [&] {
             std::uint32_t found = 0;
             ASSERT_EQ(Zxp_FindFirstToken(&found), 0u);
             EXPECT_EQ(found, serial);
             EXPECT_NE(found & 0x80000000u, 0u);
             std::uint64_t context = 0;
             ASSERT_EQ(Internal_Zxp_GetContextForSerial(serial, &context), 0u);
             // Callers may take the serial from the context by keeping its low 32 bits.
             EXPECT_EQ(static_cast<std::uint32_t>(context), serial);
         }},
        {"a logout is event 4 with the serial",
         [&] {
             ASSERT_EQ(loginWith(serial, kPassword), 0u);
             // Leaves only what the logout itself causes in the log.
             log.clear();
             ASSERT_EQ(Zxp_Logout(serial), 0u);
             // The plain number is used instead of the event's name, so that renumbering the
             // events would fail here.
             EXPECT_TRUE(log.waitFor(serial, 4));
         }},
        {"names of 16 characters come whole into 17 places, longer ones are cut to 16",
         [&] {
             ASSERT_EQ(loginWith(serial, kPassword), 0u);
             const std::u16string sixteen = u"Sixteen charactr";
             ASSERT_EQ(Zxp_RenameTokenW(serial, sixteen.data(), 16), 0u);
             char16_t name[17];
             // Filled with a visible character, so a terminator the library failed to write at
             // place 17 would make the name too long.
             std::fill(std::begin(name), std::end(name), u'x');
             ASSERT_EQ(Zxp_GetTokenNameW(serial, name, 17), 0u);
             EXPECT_EQ(std::u16string(name), sixteen);
             const std::u16string longer = u"Seventeen charctr";
             (void)Zxp_RenameTokenW(serial, longer.data(), 17);
             ASSERT_EQ(Zxp_GetTokenNameW(serial, name, 17), 0u);
             // Whether the longer rename succeeds is left open; only the length that can be read
             // back is fixed.
             EXPECT_LE(std::u16string(name).size(), 16u);
         }},
        {"Encrypt in pieces of at most 65,535 bytes equals one call, and undoes itself",
         [&] {
             ASSERT_EQ(loginWith(serial, kPassword), 0u);
             const std::vector<std::uint8_t> plain = pattern(200000);
             std::uint8_t iv[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
             for (const KnownKey& k : keys) {
                 std::vector<std::uint8_t> whole(plain.size()), pieces(plain.size());
                 ASSERT_EQ(Zxp_Encrypt(serial, k.keyId, k.keySubId, iv, 0, plain.data(),
                                       static_cast<std::uint32_t>(plain.size()), whole.data(),
                                       static_cast<std::uint32_t>(whole.size())),
                           0u);
                 // Four calls: three of 65,535 bytes and one of 3,395. Each passes its position in
                 // the data as the stream offset, which is what makes the pieces join up.
                 for (std::size_t at = 0; at < plain.size(); at += 65535) {
                     const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(65535, plain.size() - at));
                     ASSERT_EQ(
                         Zxp_Encrypt(serial, k.keyId, k.keySubId, iv, at, plain.data() + at, n, pieces.data() + at, n),
                         0u);
                 }
                 EXPECT_EQ(pieces, whole) << "algorithm " << k.algorithm;
                 // Rules out a transform that does nothing, which would pass the comparisons on
                 // either side of this line.
                 EXPECT_NE(whole, plain);
                 // Input and output are the same buffer here, so decrypting in place is covered
                 // too.
                 ASSERT_EQ(Zxp_Encrypt(serial, k.keyId, k.keySubId, iv, 0, whole.data(),
                                       static_cast<std::uint32_t>(whole.size()), whole.data(),
                                       static_cast<std::uint32_t>(whole.size())),
                           0u);
                 EXPECT_EQ(whole, plain) << "the same call decrypts, algorithm " << k.algorithm;
             }
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A failed ASSERT inside a row returns from that row's function only; the remaining rows
        // still run, and the trace names the row at fault.
        r.check();
    }
    Zxp_Uninitialise();
}
