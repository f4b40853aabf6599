// The report's sections over a fake machine: firmware, USB, keyboards, product, enterprise state,
// key-file, pre-boot users and EBDA, with the faults of the sources they read.
#include "enterprise/sysinfo/Sections.h"
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysFiles.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/FakeMachine.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zxp::sysinfo::testing {
namespace {

namespace fs = std::filesystem;

// Every test starts from the typical registry and a new fake machine, then changes just the values
// it is about.
class Sections : public ::testing::Test
{
protected:
    void SetUp() override { writeTypicalRegistry(); }
    // Opens the enterprise key, or creates it, and hands over a new handle. Values already there
    // stay, so a test can change one of them and keep the rest.
    platform::RegistryKey centralCtrl()
    {
        platform::RegistryKey key;
        key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl");
        return key;
    }
    FakeMachine machine;
};

TEST_F(Sections, UsbDevicesFromTheirAttributes)
{
    // The attribute files hold hexadecimal text and the report holds numbers: 046d is 1133, c52b
    // is 50475 and 1201 is 4609.
    const Json::Value usb = reportJson(machine, 0)["USB"];
    ASSERT_EQ(usb.size(), 2u);
    EXPECT_EQ(usb[0]["VendorID"].asUInt(), 1133u);
    EXPECT_EQ(usb[0]["ProductID"].asUInt(), 50475u);
    EXPECT_EQ(usb[0]["Revision"].asUInt(), 4609u);
    EXPECT_EQ(usb[0]["DeviceDesc"].asString(), "USB Receiver");
    EXPECT_EQ(usb[0]["Manufacturer"].asString(), "Logitech");
    // The root hub has no revision: no hardware id at all.
    EXPECT_EQ(usb[1]["DeviceDesc"].asString(), "xHCI Host Controller");
    // The three numbers stand or fall together: with one attribute missing, the ones that could be
    // read are left out as well.
    for (const char* member : {"VendorID", "ProductID", "Revision"})
        EXPECT_FALSE(usb[1].isMember(member)) << member;
}

TEST_F(Sections, UsbFolderStates)
{
    // No USB subsystem at all (a container): an empty list and a report.
    fs::remove_all(machine.root() / "sys/bus/usb");
    // An empty list is written as null, not as an empty array.
    EXPECT_TRUE(reportJson(machine, 0)["USB"].isNull());
    // A device whose attributes cannot be read keeps its place.
    machine.addUsbDevice({"2-1", {{"idVendor", "zz"}}});
    machine.addUsbDevice({"2-2", {{"idVendor", "0781"}, {"idProduct", "5581"}, {"bcdDevice", "0100"}}});
    const Json::Value usb = reportJson(machine, 0)["USB"];
    ASSERT_EQ(usb.size(), 2u);
    // "zz" is not a hexadecimal number. The device becomes a null entry instead of being dropped,
    // so the next device stays at index 1.
    EXPECT_TRUE(usb[0].isNull());
    EXPECT_EQ(usb[1]["VendorID"].asUInt(), 0x0781u);
    // A bus folder that is there but cannot be listed fails the report.
    fs::remove_all(machine.root() / "sys/bus/usb/devices");
    // A plain file takes the folder's place, so the path exists but listing it fails. The folder
    // has to be removed first, because a file cannot be written over it.
    machine.writeFile("sys/bus/usb/devices", "not a folder");
    ReportText out;
    EXPECT_EQ(generateReport(0, 0, machine.sources(), out), kDeviceListFailed);
    EXPECT_TRUE(out.text.empty());
}

// A link planted in the bus folder is not followed out of sys/.
TEST_F(Sections, SysfsLinksAreNotFollowedOutOfSys)
{
    // The files lie beside sys/ under the fake root, and their texts are ones no other device has.
    machine.writeFile("elsewhere/idVendor", "dead\n");
    machine.writeFile("elsewhere/product", "secret\n");
    // Entries of the real bus folder are links as well, but to places within sysfs, so it is the
    // target that decides and not the fact of being a link.
    fs::create_directory_symlink(machine.root() / "elsewhere", machine.root() / "sys/bus/usb/devices/9-9");
    const Json::Value usb = reportJson(machine, 0)["USB"];
    for (const Json::Value& device : usb)
        EXPECT_NE(device.get("DeviceDesc", "").asString(), "secret");
    // Asks the path check directly too, so the result does not rest on the USB section alone.
    EXPECT_FALSE(sysFolder(machine.root(), machine.root() / "sys/bus/usb/devices/9-9"));
}

TEST_F(Sections, FirmwareIdentification)
{
    const Json::Value smbios = reportJson(machine, kSmbios)["Hardware"]["SMBIOS"];
    // Day, month and year without leading zeros.
    EXPECT_EQ(smbios["BIOS"]["Release"].asString(), "15/3/2012");
    EXPECT_EQ(smbios["BIOS"]["Vendor"].asString(), "Example Firmware Inc.");
    EXPECT_EQ(smbios["BIOS"]["Version"]["String"].asString(), "1.23.4");
    // Major and Minor are not taken from the version string "1.23.4"; they come from the entry
    // point file that is removed below.
    EXPECT_EQ(smbios["BIOS"]["Version"]["Major"].asUInt(), 3u);
    EXPECT_EQ(smbios["BIOS"]["Version"]["Minor"].asUInt(), 2u);
    EXPECT_EQ(smbios["System"]["Manufacturer"].asString(), "Example Computers");
    EXPECT_EQ(smbios["System"]["Product"].asString(), "Model 7");
    // Without the root-only entry point the version numbers are left out; an odd date too.
    fs::remove(machine.root() / "sys/firmware/dmi/tables/smbios_entry_point");
    machine.writeFile("sys/class/dmi/id/bios_date", "2012-03-15\n");
    const Json::Value bios = reportJson(machine, kSmbios)["Hardware"]["SMBIOS"]["BIOS"];
    EXPECT_FALSE(bios["Version"].isMember("Major"));
    // The string stays available, but a date in another order is left out rather than reported
    // with its parts mixed up.
    EXPECT_FALSE(bios.isMember("Release"));
}

TEST_F(Sections, KeyboardLayouts)
{
    // The second layout is unknown. It still counts and keeps its index, with the name "Unknown".
    machine.layouts = {{"us", ""}, {"xx-none", ""}};
    const Json::Value keyboards = reportJson(machine, 0)["OsInformation"]["Keyboards"];
    EXPECT_EQ(keyboards["Count"].asInt(), 2);
    // 1033 is 0x409; the text form is the same number as eight hexadecimal digits.
    EXPECT_EQ(keyboards["0"]["KLID"].asUInt(), 1033u);
    EXPECT_EQ(keyboards["0"]["KLID_s"].asString(), "00000409");
    EXPECT_EQ(keyboards["1"]["LocalName"].asString(), "Unknown");
    // Eleven layouts are named as text: "10" before "2".
    machine.layouts.assign(11, {"us", ""});
    // Checked in the raw text, since a parsed object would no longer show the order in which the
    // members were written.
    ReportText out;
    ASSERT_EQ(generateReport(0, 0, machine.sources(), out), kOk);
    EXPECT_LT(out.text.find("\"10\": "), out.text.find("\"2\": "));
}

TEST_F(Sections, OperatingSystem)
{
    // Covers suffixes after the numbers, a missing third number and no numbers at all. In
    // "6.1.0-13-amd64" the build is 0 and not 13; in "6.12.5+rpt-rpi-v8" it is 5, read up to the
    // plus sign. A machine name without a code gives 0xFFFF, because 0 is already the code for
    // i686.
    const struct
    {
        const char* release;
        const char* machineName;
        std::uint32_t maj, min, build, architecture;
    } cases[] = {
        {"6.1.0-13-amd64", "x86_64", 6, 1, 0, 9},
        {"6.12.5+rpt-rpi-v8", "aarch64", 6, 12, 5, 12},
        {"5.15", "i686", 5, 15, 0, 0},
        {"weird", "riscv64", 0, 0, 0, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        machine.kernel = {c.release, c.machineName};
        const Json::Value version = reportJson(machine, 0)["OsInformation"]["OsVersion"];
        EXPECT_EQ(version["maj"].asUInt(), c.maj);
        EXPECT_EQ(version["min"].asUInt(), c.min);
        EXPECT_EQ(version["build"].asUInt(), c.build);
        EXPECT_EQ(version["Architecture"].asUInt(), c.architecture);
        // The system's name does not depend on the kernel strings, so it is the same in each case.
        EXPECT_EQ(version["osname"].asString(), "Debian GNU/Linux 12 (bookworm)");
        EXPECT_FALSE(version.isMember("fallback"));
    }
    machine.hostName = "a-very-long-workstation-name.corp.example";
    machine.canonicalName.reset();
    machine.ipv4.reset();
    const Json::Value os = reportJson(machine, 0)["OsInformation"];
    // The first 15 characters of the host name in upper case; the cut falls inside "workstation".
    EXPECT_EQ(os["NetBIOSName"].asString(), "A-VERY-LONG-WOR");
    // Names and addresses that cannot be had are left out, not written as empty texts.
    EXPECT_FALSE(os.isMember("FullDnsName"));
    EXPECT_FALSE(os.isMember("IP"));
    EXPECT_TRUE(os["DomainMember"].asBool());
}

TEST_F(Sections, ProductInformation)
{
    const Json::Value zxp = reportJson(machine, kProduct)["ZXPInformation"];
    EXPECT_EQ(zxp["Version"]["maj"].asUInt(), 5u);
    EXPECT_EQ(zxp["Version"]["min"].asUInt(), 2u);
    EXPECT_EQ(zxp["PreviousVersions"].size(), 2u);
    // The entries follow the order in which the fixture wrote them, so index 1 is the newer
    // version.
    EXPECT_EQ(zxp["PreviousVersions"][1]["version"].asString(), "5.2.3.1187");
    EXPECT_EQ(zxp["PreviousVersions"][1]["date"].asString(), "2026-11-30");
    EXPECT_EQ(zxp["old_wid"].asUInt(), 7u);
    EXPECT_EQ(zxp["FDE"]["AutoStart"].asUInt(), 1u);
    EXPECT_EQ(zxp["Install"]["PolicyID"].asString(), "POL-7781");
    EXPECT_EQ(zxp["Install"]["PolicyIndex"].asUInt(), 3u);

    // A failed workstation-id query reports no id rather than the zero GUID; a string AutoStart
    // and a 100-character PolicyID are not reported; without a driver host nothing is active.
    machine.workstationId.reset();
    machine.protectedPartitions.reset();
    platform::RegistryKey client;
    client.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client");
    // Writing under the same name replaces the DWORD, so the value exists but has the wrong type.
    client.writeString(u"AutoStart", u"1");
    platform::RegistryKey install;
    install.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Install");
    install.writeString(u"PolicyID", std::u16string(100, u'P'));
    const Json::Value bare = reportJson(machine, kProduct)["ZXPInformation"];
    EXPECT_FALSE(bare.isMember("WorkstationID"));
    EXPECT_FALSE(bare.isMember("old_wid"));
    EXPECT_FALSE(bare["FDE"].isMember("AutoStart"));
    EXPECT_FALSE(bare["FDE"]["Active"].asBool());
    EXPECT_FALSE(bare["Install"].isMember("PolicyID"));
}

TEST_F(Sections, InstallHistoryEndsAtAnOversizedName)
{
    platform::RegistryKey history;
    history.create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox+ Install History");
    history.writeString(std::u16string(260, u'9'), u"2026-12-01");
    history.writeString(u"6.0.0.1", u"2026-12-02");
    const Json::Value previous = reportJson(machine, kProduct)["ZXPInformation"]["PreviousVersions"];
    EXPECT_EQ(previous.size(), 2u);
}

// Texts reach the JSON as UTF-8, and a text that is not valid UTF-16 is left out.
TEST_F(Sections, RegistryTextsAreUtf8)
{
    centralCtrl().writeString(u"DeploymentCustomAuthenticationMsg",
                              u"Anmeldung f\u00fcr B\u00fcro \u2014 \u65e5\u672c");
    // 0xD800 is the first half of a surrogate pair and needs a second half after it, but 'y'
    // follows. The view takes three units, without the closing 0.
    const char16_t broken[] = {u'x', static_cast<char16_t>(0xD800), u'y', 0};
    centralCtrl().writeString(u"Server", std::u16string_view(broken, 3));
    platform::RegistryKey history;
    history.create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox+ Install History");
    history.writeString(u"5.3 \u00e9dition", u"d\u00e9cembre");
    ReportText out;
    ASSERT_EQ(generateReport(kProduct | kEnterprise, 0, machine.sources(), out), kOk);
    EXPECT_TRUE(isValidUtf8(out.text));
    const Json::Value zxp = parseJson(out.text)["SystemInformation"]["ZXPInformation"];
    // The same text as UTF-8 bytes: U+00FC becomes C3 BC, U+2014 becomes E2 80 94 and U+65E5
    // becomes E6 97 A5.
    EXPECT_EQ(zxp["ESInformation"]["AuthMsg"].asString(),
              "Anmeldung f\xC3\xBCr B\xC3\xBCro \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_FALSE(zxp["ESInformation"].isMember("CloudProxyServer"));
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // the 'd' of "dition" is one.
    EXPECT_EQ(zxp["PreviousVersions"][2]["version"].asString(), "5.3 \xC3\xA9"
                                                                "dition");
}

TEST_F(Sections, EnterpriseState)
{
    const Json::Value es = reportJson(machine, kEnterprise)["ZXPInformation"]["ESInformation"];
    EXPECT_TRUE(es["State"].asBool());
    EXPECT_EQ(es["CloudProxyPort"].asUInt(), 443u);
    EXPECT_TRUE(es["CloudProxyHTTPS"].asBool());
    EXPECT_EQ(es["CloudProxyServer"].asString(), "es.corp.example");
    EXPECT_EQ(es["PublicKey"].asString(), "MIIBCv8=");
    EXPECT_FALSE(es.isMember("PostponenMsg"));

    // Each missing value is left out instead of repeating the one read before it, and a missing
    // DeploymentActive does not read as active.
    centralCtrl().deleteValue(u"DeploymentActive");
    centralCtrl().deleteValue(u"DeploymentPeriod_Mins");
    const Json::Value partial = reportJson(machine, kEnterprise)["ZXPInformation"]["ESInformation"];
    // The type is checked first, because a null also reads as false and would hide a State that is
    // not there.
    EXPECT_TRUE(partial["State"].isBool());
    EXPECT_FALSE(partial["State"].asBool());
    EXPECT_FALSE(partial.isMember("CheckPeriodMins"));
    // The neighbouring value is still reported as 2, so the deleted ones neither end the reading
    // nor shift what follows.
    EXPECT_EQ(partial["ExpireAction"].asUInt(), 2u);

    // The key is deleted through its parent, which is why the parent is opened with full access.
    platform::RegistryKey client;
    client.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", win::KEY_ALL_ACCESS);
    client.deleteTree(u"CentralCtrl");
    const Json::Value none = reportJson(machine, kEnterprise)["ZXPInformation"]["ESInformation"];
    EXPECT_EQ(none.getMemberNames(), std::vector<std::string>{"State"});
    // Without the key, State is a number and not a boolean: 4294967295, which is 0xFFFFFFFF.
    // Readers must expect both types.
    EXPECT_EQ(none["State"].asUInt(), 4294967295u);
}

TEST_F(Sections, ActiveToken)
{
    const Json::Value token = reportJson(machine, kActiveToken)["ZXPInformation"]["ActiveToken"];
    EXPECT_EQ(token["TokenName"].asString(), "Ada's key-file");
    EXPECT_EQ(token["TokenSerial"].asUInt(), 0x2A01u);
    EXPECT_EQ(token["GroupCode"].asUInt(), 0x1234u);
    // 0x180000000, so the policy must be carried as 64 bits.
    EXPECT_EQ(token["Policy"].asUInt64(), 6442450944u);
    EXPECT_EQ(token["LastKfPassChange"].asUInt64(), 0x01DC6A1B2C3D4E5Full);

    // The change time is read from the user's registry and not from the token, so it remains when
    // nobody is logged in.
    machine.tokenLoggedIn = false;
    EXPECT_EQ(reportJson(machine, kActiveToken)["ZXPInformation"]["ActiveToken"].getMemberNames(),
              std::vector<std::string>{"LastKfPassChange"});
    // A failed token query leaves the node named and empty.
    machine.loggedInSerial.reset();
    const Json::Value zxp = reportJson(machine, kActiveToken)["ZXPInformation"];
    EXPECT_TRUE(zxp.isMember("ActiveToken"));
    // The registry still holds the change time, yet a failed query leaves the whole node null,
    // unlike the logged-out state above.
    EXPECT_TRUE(zxp["ActiveToken"].isNull());
}

TEST_F(Sections, PreBootUsers)
{
    const Json::Value data = reportJson(machine, kFdeUsers)["ZXPInformation"]["FDE"]["UserData"];
    EXPECT_EQ(data["MaxUserCount"].asUInt(), 4u);
    EXPECT_EQ(data["UserCount"].asUInt(), 2u) << "the slots in use, not the list's four entries";
    // Users is indexed by slot and ends at the last slot in use: slots 0 and 2 give three entries
    // with a null between them, and the free fourth slot is not listed.
    ASSERT_EQ(data["Users"].size(), 3u);
    EXPECT_TRUE(data["Users"][1].isNull());
    EXPECT_EQ(data["Users"][0]["Version"]["maj"].asInt(), 2);
    EXPECT_EQ(data["Users"][2]["Version"]["maj"].asInt(), 1);
    EXPECT_EQ(data["Users"][2]["AssocSlot"].asUInt(), 3u);
    EXPECT_EQ(data["Users"][2]["Name"].asString(), "ada");

    // A name that fills its 20 bytes is read without running into the flags after it.
    machine.userList = userListBytes(4, 1, {{1, "abcdefghijklmnopqrst", 0x80}});
    const Json::Value full = reportJson(machine, kFdeUsers)["ZXPInformation"]["FDE"]["UserData"];
    EXPECT_EQ(full["Users"][1]["Name"].asString(), "abcdefghijklmnopqrst");

    // The service answers fewer bytes than its limit asks for: only the slots it sent are read.
    machine.userList = userListBytes(1, 1, {{0, "one"}});
    const Json::Value cut = reportJson(machine, kFdeUsers)["ZXPInformation"]["FDE"]["UserData"];
    EXPECT_EQ(cut["Users"].size(), 1u);

    // Without full-disk encryption the section adds nothing at all.
    machine.protectedPartitions = 0u;
    EXPECT_FALSE(reportJson(machine, kFdeUsers).isMember("ZXPInformation"));
    // The list cannot be had: the node stays named and null.
    machine.protectedPartitions = 1u;
    // Encryption is on again, so the null below comes from the missing list and not from the rule
    // just tested.
    machine.userList.reset();
    const Json::Value fde = reportJson(machine, kFdeUsers)["ZXPInformation"]["FDE"];
    EXPECT_TRUE(fde.isMember("UserData"));
    EXPECT_TRUE(fde["UserData"].isNull());
}

TEST_F(Sections, ExtendedBiosDataArea)
{
    const Json::Value ebda = reportJson(machine, kEbda)["Hardware"]["EBDA"];
    // 0x9FC00 plus 1024 bytes is 0xA0000, so the area ends exactly at 640 KiB.
    EXPECT_EQ(ebda["Address"].asUInt64(), 0x9FC00u);
    EXPECT_EQ(ebda["Size"].asUInt(), 1024u);
    machine.ebda.reset();
    EXPECT_FALSE(reportJson(machine, kEbda)["Hardware"].isMember("EBDA"));
}

TEST(SysFiles, OsReleaseValues)
{
    // The rules are those of shell assignments: quoted pieces side by side are joined, a backslash
    // escapes a quote inside double quotes, and the last assignment wins. The name must match as a
    // whole, so PRETTY_NAMES does not count, and a last line without a line feed is still read.
    const struct
    {
        const char* text;
        std::optional<std::string> value;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='It''s'\n", "Its"},
        {"PRETTY_NAME=\"say \\\"hi\\\"\"", "say \"hi\""},
        {"PRETTY_NAME=plain\nPRETTY_NAME=later\n", "later"},
        {"NAME=x\nPRETTY_NAMES=y\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(osReleaseValue(c.text, "PRETTY_NAME"), c.value) << c.text;
}

TEST(SysFiles, FilesAboveTheirBoundAreNotCut)
{
    FakeMachine machine;
    const fs::path big = machine.root() / "sys/big";
    // One byte above the bound gives no value at all instead of a shortened one; exactly at the
    // bound the file is still read.
    machine.writeFile("sys/big/attr", std::string(kAttributeBound + 1, 'a'));
    EXPECT_FALSE(readSysAttribute(big, "attr"));
    machine.writeFile("sys/big/attr", std::string(kAttributeBound, 'a'));
    EXPECT_TRUE(readSysAttribute(big, "attr"));
    // C3 opens a two-byte UTF-8 sequence, but '(' cannot continue it, so the text is refused as
    // invalid.
    machine.writeFile("sys/big/bad", "\xC3(\n");
    EXPECT_FALSE(readSysAttribute(big, "bad"));
    // An attribute that is itself a link is not followed.
    fs::create_symlink(big / "attr", big / "linked");
    // The target lies in the same folder and was readable just above, so only the link itself can
    // be the reason for the refusal.
    EXPECT_FALSE(readSysAttribute(big, "linked"));
}

} // namespace
} // namespace zxp::sysinfo::testing
