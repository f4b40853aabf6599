/*
 * Checks how locale names turn into language ids and which environment variable supplies the name.
 */
#include "platform/locale/Locale.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zxp::platform {
namespace {

// "de_BE" is not in the table and falls back to "de"; ".UTF-8" has nothing before the dot and
// gives 0.
TEST(Locale, NamesBecomeLanguageIds)
{
    const struct
    {
        const char* locale;
        std::uint16_t id;
    } cases[] = {
        {"de_DE.UTF-8", 1031}, {"de_CH.UTF-8@euro", 2055},
        {"de_BE", 1031},       {"en_GB", 2057},
        {"en", 1033},          {"pt_BR.utf8", 1046},
        {"zh_TW.Big5", 1028},  {"C", 0},
        {"POSIX", 0},          {"", 0},
        {".UTF-8", 0},         {"xx_YY", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(langIdForLocale(c.locale), c.id) << c.locale;
}

TEST(Locale, TheSessionsMessageLanguageWins)
{
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    ::setenv("LC_MESSAGES", "", 1);
    ::unsetenv("LC_ALL");
    // LC_MESSAGES is set but empty, so it is passed over and LANG decides.
    EXPECT_EQ(userDefaultLangId(), 1036);
    ::setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
    EXPECT_EQ(userDefaultLangId(), 1040);
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(userDefaultLangId(), 0) << "C is set and says no language";
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    // The variables are gone again here, so nothing set above outlives the test.
    EXPECT_EQ(userDefaultLangId(), 0);
}

} // namespace
} // namespace zxp::platform
