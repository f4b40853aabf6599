#include "base/codes/Catalogue.h"
#include "clients/errortext/ZxpErr.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

namespace {

// What the error report shows for a code comes from the error-text library: a code without a text
// there reaches the user as "Unknown Error".
TEST(CodeCatalogue, EveryCodeHasAText)
{
    for (auto facility : zxp::codes::kCatalogue) {
        for (std::uint32_t code : facility) {
            std::array<char16_t, 1024> text{};
            std::uint32_t length = text.size();
            EXPECT_EQ(ZXP_FormatMessage(1, code, 0, text.data(), &length, 0), 0u)
                << std::hex << "0x" << code << " has no text";
            EXPECT_GT(length, 0u) << std::hex << "0x" << code;
        }
    }
}

TEST(CodeCatalogue, EveryFacilityHasAName)
{
    for (auto facility : zxp::codes::kCatalogue) {
        for (std::uint32_t code : facility) {
            std::array<char16_t, 256> name{};
            std::array<char16_t, 1024> description{};
            std::uint32_t nameLength = name.size();
            std::uint32_t descriptionLength = description.size();
            EXPECT_EQ(
                ZXP_GetFacilityNameAndDesc(code, name.data(), &nameLength, description.data(), &descriptionLength), 0u)
                << std::hex << "0x" << code;
        }
    }
}

// One value, one name: a second constant for a value is how meanings drift apart.
TEST(CodeCatalogue, NoValueIsDefinedTwice)
{
    std::map<std::uint32_t, int> seen;
    for (auto facility : zxp::codes::kCatalogue)
        for (std::uint32_t code : facility)
            EXPECT_EQ(++seen[code], 1) << std::hex << "0x" << code << " is in the catalogue twice";
}

} // namespace
