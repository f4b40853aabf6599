/*
 * Checks how a passphrase policy is normalised and where it is taken from, and how the interface
 * language is chosen. The policy tests hand in a config and a strength word, which
 * GetPassphrasePolicy rewrites in place while it returns a total. The language tests map locale
 * names to ids, then add sources from the weakest to the strongest, so the order of the steps
 * matters.
 */
#include "enterprise/client/core/Language.h"
#include "enterprise/client/core/PassphrasePolicy.h"

#include "platform/locale/Locale.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zxp::enterprise {
namespace {

using platform::RegistryKey;

// The low half of strength is a minimum length, counted under config bit 0, and the high half a
// quality, counted under bit 1; bits 2-5 each ask for a character class. The total adds length,
// quality and number of classes: 0x07 with quality 40 gives 40 + 1 + 1 = 42.
TEST(PassphrasePolicy, NormalisesAndTotals)
{
    struct Case
    {
        std::uint32_t config, strength, wantConfig, wantStrength, total;
    };
    const Case cases[] = {
        {0x3C, 0, 0x3D, 4, 8},                        // four classes make a minimum length of four
        {0x05, 10, 0x05, 10, 11},                     // a longer minimum stays
        {0x07, 40u << 16, 0x07, (40u << 16) | 1, 42}, // quality kept beside the raised length
        {0x25, 1, 0x25, 2, 4},                        // two classes raise a length of one
        {0x02, 40u << 16, 0x02, 40u << 16, 40},
        {0x40, 99, 0x40, 99, 0}, // none of bits 0-5: no policy, written back as given
    };
    for (const Case& c : cases) {
        std::uint32_t config = c.config, strength = c.strength;
        EXPECT_EQ(GetPassphrasePolicy(&config, &strength, nullptr), c.total) << std::hex << c.config;
        EXPECT_EQ(config, c.wantConfig) << std::hex << c.config;
        EXPECT_EQ(strength, c.wantStrength) << std::hex << c.config;
    }
}

TEST(PassphrasePolicy, TheKeyFileWinsOverTheMachineEvenWithNoPolicy)
{
    RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Software\\Policy"), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(u"PassphraseConfig", 0x05), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(u"PassphraseStrength", 9), win::ERROR_SUCCESS);

    bool asked = false;
    // An optional that holds zeros means the key file answered "no policy", which ends the search;
    // nullopt, used further down, means it has no answer and lets the registry speak.
    const KeyFilePolicyQuery empty = [&asked]() -> std::optional<PassphrasePolicy> {
        asked = true;
        return PassphrasePolicy{0, 0};
    };
    std::uint32_t config = 0, strength = 0;
    EXPECT_EQ(GetPassphrasePolicy(&config, &strength, empty), 0u);
    EXPECT_TRUE(asked);
    EXPECT_EQ(config, 0u);

    const KeyFilePolicyQuery none = []() -> std::optional<PassphrasePolicy> { return std::nullopt; };
    // config is still 0, so the stored pair is read: length 9 plus the one class in 0x05 gives 10.
    EXPECT_EQ(GetPassphrasePolicy(&config, &strength, none), 10u);
    EXPECT_EQ(strength, 9u);
    // A given policy with flags is used as it stands.
    config = 0x02;
    strength = 7u << 16;
    // Under 0x02 only the quality counts, so the answer is 7 and not the stored policy's 10.
    EXPECT_EQ(GetPassphrasePolicy(&config, &strength, none), 7u);

    // A config value of the wrong size means no stored policy.
    ASSERT_EQ(key.writeValue(u"PassphraseConfig", win::REG_BINARY, std::vector<std::uint8_t>{5, 0}),
              win::ERROR_SUCCESS);
    EXPECT_EQ(GetPassphrasePolicy(nullptr, nullptr, none), 0u);
}

TEST(Language, LocalesMapToLanguageIds)
{
    // A Windows language id is the sublanguage times 1024 plus the primary language: German is 7,
    // so de_AT gives 3 * 1024 + 7 = 3079. Encoding and modifier suffixes do not change the id, and
    // names that match no language give 0.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"en_US.UTF-8", 1033},
        {"en_GB", 2057},
        {"de_DE.UTF-8@euro", 1031},
        {"fr_FR", 1036},
        {"de_AT.UTF-8", 3079},
        {"de_LU", 4103},
        {"pt_BR", 1046},
        {"C", 0},
        {"POSIX", 0},
        {"xx_YY.UTF-8", 0},
        {"", 0},
    };
    for (const auto& [locale, id] : cases)
        EXPECT_EQ(platform::langIdForLocale(locale), id) << locale;
}

TEST(Language, TheFirstNonZeroSourceWins)
{
    const std::u16string base = u"Software\\Quenlow Systems Limited\\Zentrox+\\Language";
    ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
    std::uint16_t language = 0;
    // Starts as true so that the check below shows the call clears it.
    bool isVolatile = true;
    EXPECT_TRUE(GetClientUILanguage(language, isVolatile));
    EXPECT_EQ(language, 1036);
    EXPECT_FALSE(isVolatile);

    RegistryKey machine;
    ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, base), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeDword(u"DefaultUILanguage", 1031), win::ERROR_SUCCESS);
    RegistryKey volatileKey;
    ASSERT_EQ(volatileKey.create(win::HKEY_CURRENT_USER, base + u"\\UseVolatile"), win::ERROR_SUCCESS);
    ASSERT_EQ(volatileKey.writeDword(u"DefaultUILanguageVolatile", 0), win::ERROR_SUCCESS);
    // A volatile value of 0 marks the language volatile and still lets the next source speak.
    EXPECT_TRUE(GetClientUILanguage(language, isVolatile));
    EXPECT_EQ(language, 1031);
    EXPECT_TRUE(isVolatile);

    RegistryKey user;
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, base), win::ERROR_SUCCESS);
    ASSERT_EQ(user.writeDword(u"DefaultUILanguage", 2057), win::ERROR_SUCCESS);
    EXPECT_TRUE(GetClientUILanguage(language, isVolatile));
    EXPECT_EQ(language, 2057);
    // Once it is not zero, the volatile value outranks even the user's own setting.
    ASSERT_EQ(volatileKey.writeDword(u"DefaultUILanguageVolatile", 1040), win::ERROR_SUCCESS);
    EXPECT_TRUE(GetClientUILanguage(language, isVolatile));
    EXPECT_EQ(language, 1040);
    ::unsetenv("LC_ALL");
}

} // namespace
} // namespace zxp::enterprise
