// The full-disk section over a fake machine: loader versions, pre-boot keyboards, password change
// counters, and what the product section and section bit 0x020 take of it.
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/FakeMachine.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

namespace zxp::sysinfo::testing {
namespace {

namespace fs = std::filesystem;

class FdeSection : public ::testing::Test
{
protected:
    void SetUp() override { writeTypicalRegistry(); }
    Json::Value fde(std::uint32_t sections = kFullDisk)
    {
        return reportJson(machine, sections)["ZXPInformation"]["FDE"];
    }
    FakeMachine machine;
};

TEST_F(FdeSection, LoaderVersions)
{
    const struct
    {
        bool efi;
        std::uint32_t word;
        std::optional<std::pair<std::uint8_t, std::uint8_t>> bios;
        const char* full;
    } cases[] = {
        {true, 0x03020105, std::nullopt, "2.3.5.1"},
        {true, 0, std::nullopt, nullptr},
        {false, 0, std::pair<std::uint8_t, std::uint8_t>{4, 7}, "4.07"},
        {false, 0, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        if (!c.efi)
            fs::remove_all(machine.root() / "sys/firmware/efi");
        machine.efiLoaderWord = c.word;
        machine.biosLoader = c.bios;
        const Json::Value f = fde();
        if (c.full == nullptr) {
            EXPECT_FALSE(f.isMember("bootloader"));
            continue;
        }
        EXPECT_EQ(f["bootloader"]["version"]["full"].asString(), c.full);
        EXPECT_EQ(f["bootloader"]["version"].isMember("fix"), c.efi);
    }
    machine.efiLoaderWord = 0x03020105;
    fs::create_directories(machine.root() / "sys/firmware/efi");
    const Json::Value v = fde()["bootloader"]["version"];
    EXPECT_EQ(v["maj"].asInt(), 2);
    EXPECT_EQ(v["min"].asInt(), 3);
    EXPECT_EQ(v["fix"].asInt(), 5);
    EXPECT_EQ(v["bld"].asInt(), 1);
}

TEST_F(FdeSection, PreBootKeyboardsStopAtTheFirstRefusal)
{
    machine.preBootLayouts = {{0x409, 1}, {0x407, 0}, {0x40C, 0}};
    Json::Value keyboards = fde()["Keyboards"];
    EXPECT_EQ(keyboards.getMemberNames(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(keyboards["1"]["KILD_s"].asString(), "00000407");
    EXPECT_EQ(keyboards["0"]["Default"].asInt(), 1);
    machine.preBootLayouts.assign(11, {0x409, 0});
    ReportText out;
    ASSERT_EQ(generateReport(kFullDisk, 0, machine.sources(), out), kOk);
    const std::size_t keyboardsAt = out.text.find("\"Keyboards\"", out.text.find("\"ZXPInformation\""));
    EXPECT_LT(out.text.find("\"10\": ", keyboardsAt), out.text.find("\"2\": ", keyboardsAt));
}

// Each counter at its own size: a QWORD is not cut to its first four bytes.
TEST_F(FdeSection, PasswordChangeCounters)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\FDE"), 0);
    key.writeDword(u"ada", 3);
    key.writeQword(u"admin", 0x100000002ull);
    key.writeDword(u"bob", 0xFFFFFFFFu);
    const Json::Value changes = fde()["FDEPswdChanges"];
    EXPECT_EQ(changes["ada"].asUInt64(), 3u);
    EXPECT_EQ(changes["admin"].asUInt64(), 0x100000002ull);
    EXPECT_EQ(changes["bob"].asUInt64(), 0xFFFFFFFFull);
}

TEST_F(FdeSection, WhatEachSectionTakes)
{
    // Every item: the user list once, the security block named and empty until the service seals it.
    Json::Value f = fde(kFullDisk | kFdeUsers);
    EXPECT_EQ(f["UserData"]["UserCount"].asUInt(), 2u);
    EXPECT_TRUE(f.isMember("SecurityBlock"));
    EXPECT_TRUE(f["SecurityBlock"].isNull());
    // The product section takes the loader version and the keyboards only.
    f = fde(kProduct);
    EXPECT_TRUE(f.isMember("bootloader"));
    EXPECT_TRUE(f.isMember("Keyboards"));
    EXPECT_FALSE(f.isMember("UserData"));
    EXPECT_FALSE(f.isMember("SecurityBlock"));
    // Nothing of it without full-disk encryption.
    machine.protectedPartitions = 0u;
    EXPECT_FALSE(reportJson(machine, kFullDisk).isMember("ZXPInformation"));
    EXPECT_FALSE(fde(kProduct).isMember("bootloader"));
}

} // namespace
} // namespace zxp::sysinfo::testing
