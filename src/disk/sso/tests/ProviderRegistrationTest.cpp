#include <gtest/gtest.h>

#include <vector>

#include "disk/sso/ProviderRegistration.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::sso {
namespace {

std::optional<std::u16string> order(const char16_t* key)
{
    platform::RegistryKey k;
    if (k.open(win::HKEY_LOCAL_MACHINE, key) != win::ERROR_SUCCESS)
        return std::nullopt;
    return k.readString(u"ProviderOrder");
}

void setOrder(const char16_t* key, std::u16string_view value)
{
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, key), win::ERROR_SUCCESS);
    ASSERT_EQ(k.writeString(u"ProviderOrder", value), win::ERROR_SUCCESS);
}

class Registration : public ::testing::Test
{
protected:
    Registration()
    {
        setOrder(kHwOrderKey, u"RDPNP,LanmanWorkstation");
        setOrder(kOrderKey, u"RDPNP,LanmanWorkstation,webclient");
        options.libraryPath = u"/usr/lib/zentrox/libzxpwpflt.so";
        options.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    }
    ~Registration() override
    {
        platform::RegistryKey k;
        if (k.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services", win::KEY_ALL_ACCESS) ==
            win::ERROR_SUCCESS)
            k.deleteTree(u"zxpwpflt");
    }
    static bool serviceKey()
    {
        platform::RegistryKey k;
        return k.open(win::HKEY_LOCAL_MACHINE, std::u16string(kProviderServiceKey) + u"\\NetworkProvider") ==
               win::ERROR_SUCCESS;
    }
    RegistrationOptions options;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(Registration, RegisteringTwiceLeavesOneEntryAtTheEndOfBothLists)
{
    EXPECT_FALSE(providerRegistered());
    ASSERT_EQ(registerProvider(options), 0u);
    ASSERT_EQ(registerProvider(options), 0u);
    EXPECT_EQ(order(kHwOrderKey), u"RDPNP,LanmanWorkstation,zxpwpflt");
    EXPECT_EQ(order(kOrderKey), u"RDPNP,LanmanWorkstation,webclient,zxpwpflt");
    EXPECT_TRUE(providerRegistered());
    platform::RegistryKey k;
    ASSERT_EQ(k.open(win::HKEY_LOCAL_MACHINE, std::u16string(kProviderServiceKey) + u"\\NetworkProvider"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(k.readDword(u"Class"), 2u);
    EXPECT_EQ(k.readString(u"Name"), u"zxpwpflt");
    EXPECT_EQ(k.readString(u"ProviderPath"), options.libraryPath);

    ASSERT_EQ(unregisterProvider(options), 0u);
    EXPECT_EQ(order(kHwOrderKey), u"RDPNP,LanmanWorkstation");
    EXPECT_EQ(order(kOrderKey), u"RDPNP,LanmanWorkstation,webclient");
    EXPECT_FALSE(serviceKey());
    EXPECT_FALSE(providerRegistered());
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
}

TEST_F(Registration, TheOnlyEntryLeavesAnEmptyList)
{
    setOrder(kHwOrderKey, u"zxpwpflt");
    setOrder(kOrderKey, u"zxpwpfltLang,ZXPWPFLT");
    EXPECT_TRUE(providerRegistered()) << "in any case";
    ASSERT_EQ(unregisterProvider(options), 0u);
    EXPECT_EQ(order(kHwOrderKey), u"");
    EXPECT_EQ(order(kOrderKey), u"") << "the language entry goes too";
}

TEST_F(Registration, AnUnreadableListIsLeftAloneAndTheHalfDoneRegistrationTakenBack)
{
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, kOrderKey), win::ERROR_SUCCESS);
    const std::vector<std::uint8_t> binary{'R', 0, 'D', 0, 0, 0};
    ASSERT_EQ(k.writeValue(u"ProviderOrder", win::REG_BINARY, binary), win::ERROR_SUCCESS);
    EXPECT_EQ(registerProvider(options), 0x80070000u | win::ERROR_INVALID_DATA);
    EXPECT_EQ(order(kHwOrderKey), u"RDPNP,LanmanWorkstation") << "taken back";
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(k.readValue(u"ProviderOrder", type, data), win::ERROR_SUCCESS);
    EXPECT_EQ(type, win::REG_BINARY);
    EXPECT_EQ(data, binary) << "not replaced by a shorter list";
    EXPECT_FALSE(serviceKey());

    setOrder(kOrderKey, std::u16string(256, u'a'));
    EXPECT_EQ(updateProviderOrder(kOrderKey, true), 0x80070000u | win::ERROR_INVALID_DATA) << "past 512 bytes";
    EXPECT_EQ(order(kOrderKey), std::u16string(256, u'a'));
}

} // namespace
} // namespace zxp::sso
