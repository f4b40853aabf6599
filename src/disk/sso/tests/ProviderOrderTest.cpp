#include <gtest/gtest.h>

#include <vector>

#include "disk/sso/ProviderOrder.h"

namespace zxp::sso {
namespace {

std::vector<std::uint8_t> sz(std::u16string_view text, bool terminated = true)
{
    std::vector<std::uint8_t> bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminated)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

TEST(ProviderOrder, EditsKeepOneEntryAtTheEnd)
{
    const struct
    {
        const char* name;
        std::u16string value;
        bool add;
        std::u16string result;
    } cases[] = {
        {"registered first", u"RDPNP,LanmanWorkstation", true, u"RDPNP,LanmanWorkstation,zxpwpflt"},
        {"registered twice", u"RDPNP,zxpwpflt,LanmanWorkstation", true, u"RDPNP,LanmanWorkstation,zxpwpflt"},
        {"any case", u"ZXPWPFLT,RDPNP", true, u"RDPNP,zxpwpflt"},
        {"unregistered", u"RDPNP,zxpwpflt,LanmanWorkstation", false, u"RDPNP,LanmanWorkstation"},
        {"only entry", u"zxpwpflt", false, u""},
        {"language entry dropped", u"zxpwpfltLang,RDPNP,ZXPWPFLTLANG,webclient", false, u"RDPNP,webclient"},
        {"empty pieces", u",RDPNP,,webclient,", true, u"RDPNP,webclient,zxpwpflt"},
        {"not there to remove", u"RDPNP", false, u"RDPNP"},
    };
    for (const auto& c : cases) {
        const auto bytes = sz(c.value);
        EXPECT_EQ(editProviderOrder(std::span<const std::uint8_t>(bytes), 1, kProviderName, c.add), c.result) << c.name;
    }
    EXPECT_EQ(editProviderOrder(std::nullopt, 0, kProviderName, true), u"zxpwpflt") << "no value yet";
}

TEST(ProviderOrder, AValueThatCannotBeReadIsLeftAlone)
{
    const auto good = sz(u"RDPNP");
    const auto unterminated = sz(u"RDPNP", false);
    const auto longest = sz(std::u16string(255, u'a'));
    const auto tooLong = sz(std::u16string(256, u'a'));
    std::vector<std::uint8_t> odd = good;
    odd.push_back(0);
    const struct
    {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        std::uint32_t type;
        bool readable;
    } cases[] = {
        {"REG_SZ", good, 1, true},
        {"REG_EXPAND_SZ", good, 2, true},
        {"REG_BINARY", good, 3, false},
        {"REG_MULTI_SZ", good, 7, false},
        {"not terminated", unterminated, 1, false},
        {"odd length", odd, 1, false},
        {"255 characters", longest, 1, true},
        {"256 characters", tooLong, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(editProviderOrder(std::span<const std::uint8_t>(c.bytes), c.type, kProviderName, true).has_value(),
                  c.readable)
            << c.name;
}

TEST(ProviderOrder, CapabilitiesAnswerTheirIndexes)
{
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 0x50001}, {2, 0xFFFF0000}, {3, 0x10004}, {12, 1},
                                                             {0, 0},       {4, 0},          {11, 0},      {13, 0}};
    for (const auto& [index, answer] : cases)
        EXPECT_EQ(providerCaps(index), answer) << index;
}

} // namespace
} // namespace zxp::sso
