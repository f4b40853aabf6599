#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "disk/sso/SsoDone.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::sso {
namespace {

constexpr std::u16string_view kBoot = u"3f2c7a51-0d4e-4b8a-9c61-5e2f8a9d0b17";
constexpr std::u16string_view kNextBoot = u"aa11bb22-0d4e-4b8a-9c61-5e2f8a9d0b17";

platform::RegistryKey doneKey()
{
    platform::RegistryKey key;
    EXPECT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kSsoDoneKey), win::ERROR_SUCCESS);
    return key;
}

void clear()
{
    platform::RegistryKey parent;
    if (parent.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
        parent.deleteTree(u"SSODone");
}

TEST(SsoDone, TheKeyLastsOneBoot)
{
    clear();
    EXPECT_FALSE(readSsoDone(kBoot).logonHandled) << "no key yet";
    ASSERT_EQ(recordSsoLogon(kBoot, u"alice", u"S-1-5-21-1-2-3-1001"), 0u);
    SsoDone done = readSsoDone(kBoot);
    EXPECT_TRUE(done.logonHandled);
    EXPECT_FALSE(done.changeHandled);
    EXPECT_EQ(done.user, u"alice");

    // After a restart the key of the last boot counts as absent, and the next write replaces it.
    EXPECT_FALSE(readSsoDone(kNextBoot).logonHandled);
    EXPECT_FALSE(readSsoDone(kNextBoot).user.has_value());
    ASSERT_EQ(recordSsoPasswordChange(kNextBoot), 0u);
    done = readSsoDone(kNextBoot);
    EXPECT_TRUE(done.changeHandled);
    EXPECT_FALSE(done.logonHandled) << "nothing of the last boot carries over";
    EXPECT_FALSE(done.user.has_value());
    EXPECT_FALSE(doneKey().readString(u"NPUserSID").has_value());
    EXPECT_FALSE(readSsoDone(u"").changeHandled) << "an unknown boot matches no key";
}

TEST(SsoDone, OnlyWellFormedValuesCount)
{
    const auto utf16 = [](std::u16string_view text, bool terminated) {
        std::vector<std::uint8_t> bytes;
        for (const char16_t c : text)
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)});
        if (terminated)
            bytes.insert(bytes.end(), {0, 0});
        return bytes;
    };
    const struct
    {
        const char* what;
        std::function<void(const platform::RegistryKey&)> write;
        bool logon;
        std::optional<std::u16string> user;
    } cases[] = {
        {"flag 2", [](auto& k) { k.writeDword(u"NPLogon", 2); }, true, std::nullopt},
        {"flag 0", [](auto& k) { k.writeDword(u"NPLogon", 0); }, false, std::nullopt},
        {"flag as text", [](auto& k) { k.writeString(u"NPLogon", u"1"); }, false, std::nullopt},
        {"flag as a quadword", [](auto& k) { k.writeQword(u"NPLogon", 1); }, false, std::nullopt},
        {"expandable name", [&](auto& k) { k.writeValue(u"NPUser", win::REG_EXPAND_SZ, utf16(u"bob", true)); }, false,
         u"bob"},
        {"99 characters", [&](auto& k) { k.writeValue(u"NPUser", win::REG_SZ, utf16(std::u16string(99, u'u'), true)); },
         false, std::u16string(99, u'u')},
        {"100 characters",
         [&](auto& k) { k.writeValue(u"NPUser", win::REG_SZ, utf16(std::u16string(100, u'u'), true)); }, false,
         std::nullopt},
        {"unterminated", [&](auto& k) { k.writeValue(u"NPUser", win::REG_SZ, utf16(u"bob", false)); }, false,
         std::nullopt},
        {"binary name", [&](auto& k) { k.writeValue(u"NPUser", win::REG_BINARY, utf16(u"bob", true)); }, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        clear();
        const platform::RegistryKey key = doneKey();
        key.writeString(u"BootId", kBoot);
        c.write(key);
        const SsoDone done = readSsoDone(kBoot);
        EXPECT_EQ(done.logonHandled, c.logon) << c.what;
        EXPECT_EQ(done.user, c.user) << c.what;
    }
}

TEST(SsoDone, TheBootIdIsTheKernels)
{
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "bootid";
    std::filesystem::create_directories(dir);
    const struct
    {
        const char* content;
        std::u16string id;
    } cases[] = {
        {"3f2c7a51-0d4e-4b8a-9c61-5e2f8a9d0b17\n", std::u16string(kBoot)},
        {"", u""},
        {"../../etc\n", u""},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "boot_id") << c.content;
        EXPECT_EQ(currentBootId(dir / "boot_id"), c.id) << c.content;
    }
    EXPECT_EQ(currentBootId(dir / "missing"), u"");
    EXPECT_FALSE(currentBootId().empty()) << "the running kernel's";
}

} // namespace
} // namespace zxp::sso
