// The compatibility hints and the Safe Start boot log over a fake machine.
#include "common/diskmodel/Partition.h"
#include "enterprise/sysinfo/BootLog.h"
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/FakeMachine.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zxp::sysinfo::testing {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kParameters[] = u"System\\CurrentControlSet\\services\\zxpfde\\Parameters";

struct Entry
{
    // The slot in the log, not the position in the list, so a test can leave gaps. It must stay
    // below the slot count given to bootLog, which does not check it.
    std::uint32_t index;
    std::uint8_t type, subType;
    std::vector<std::uint8_t> payload; // up to 20 bytes at 12
};

// Builds a log of zeroed slots and fills only those named, so a slot left out is all zero bytes,
// as if never written. The signature lies at byte 16; passing another one makes a log the decoder
// must refuse. Each filled slot gets the same time, which the tests read back.
std::vector<std::uint8_t> bootLog(const std::vector<Entry>& entries, std::uint32_t signature = kBootLogSignature,
                                  std::size_t slots = 4)
{
    std::vector<std::uint8_t> log(kBootLogHeader + slots * kBootLogEntry, 0);
    std::memset(log.data(), 0xFF, 4);
    std::memcpy(log.data() + 16, &signature, 4);
    for (const Entry& e : entries) {
        // Byte 0 is the type, byte 3 the subtype, and byte 2 comes back as Code (0x20). The year
        // is two bytes, low one first: 0xEA, 0x07 make 0x07EA, which is 2026.
        std::uint8_t* p = log.data() + kBootLogHeader + e.index * kBootLogEntry;
        p[0] = e.type;
        p[1] = 0x10;
        p[2] = 0x20;
        p[3] = e.subType;
        p[4] = 0xEA; // 2026
        p[5] = 0x07;
        p[6] = 12;
        p[7] = 14;
        p[8] = 9;
        p[9] = 30;
        p[10] = 5;
        if (!e.payload.empty())
            std::memcpy(p + 12, e.payload.data(), e.payload.size());
    }
    return log;
}

// Lays a number out low byte first whatever the host's byte order; pad adds zero bytes behind it.
// le64(0x8000) gives 00 80 and six zero bytes.
std::vector<std::uint8_t> le64(std::uint64_t v, std::size_t pad = 0)
{
    std::vector<std::uint8_t> out(8 + pad, 0);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// Each test changes the fake machine or the registry and then asks for a new report of this one
// section, so a Json::Value taken earlier does not show later changes.
class Compatibility : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearRegistry();
        platform::RegistryKey machineRoot;
        machineRoot.open(win::HKEY_LOCAL_MACHINE, u"", win::KEY_ALL_ACCESS);
        // The registry outlives the fixture object, so a SafeStart value left by an earlier test
        // would show up in the next one. The tree is deleted before each test, and parameters()
        // makes the key again when a test needs it.
        machineRoot.deleteTree(u"System\\CurrentControlSet\\services\\zxpfde");
    }
    Json::Value compatibility() { return reportJson(machine, kCompatibility)["Compatibility"]; }
    platform::RegistryKey parameters()
    {
        platform::RegistryKey key;
        key.create(win::HKEY_LOCAL_MACHINE, kParameters);
        return key;
    }
    FakeMachine machine;
};

TEST_F(Compatibility, DriverAndLoaderBits)
{
    // An unset pair stands for a machine that gives no answer. The names are compared as a list,
    // and JsonCpp returns member names sorted, so the expected ones must be in alphabetical order.
    const struct
    {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> bits;
        std::vector<std::string> drivers;
        std::vector<std::string> loaders;
    } cases[] = {
        {std::pair{0x81u, 0u}, {"PGP", "TrueCrypt"}, {"Issues"}},
        {std::pair{0u, 3u}, {"Issues"}, {"GRUB", "LILO"}},
        {std::nullopt, {}, {}},
    };
    for (const auto& t : cases) {
        machine.compatibilityBits = t.bits;
        const Json::Value c = compatibility();
        EXPECT_EQ(c.isMember("drivers_flags"), t.bits.has_value());
        EXPECT_EQ(c["FDE"]["Drivers"].getMemberNames(), t.drivers);
        EXPECT_EQ(c["FDE"]["Loaders"].getMemberNames(), t.loaders);
        // A zero driver mask is an answer too: it is reported as Issues with the value false,
        // unlike the unset pair, which leaves Drivers without members.
        if (t.bits && t.bits->first == 0) {
            EXPECT_FALSE(c["FDE"]["Drivers"]["Issues"].asBool());
        }
    }
}

TEST_F(Compatibility, HardwareHints)
{
    // First the machine as FakeMachine sets it up. Some hints are then present and false (RAID,
    // TouchHint), while others are left out altogether (Dynamic, mssurface, autologin_support),
    // and the checks keep the two apart.
    Json::Value c = compatibility();
    EXPECT_FALSE(c["FDE"]["Disk"]["RAID"].asBool());
    EXPECT_FALSE(c["FDE"]["Disk"].isMember("Dynamic"));
    EXPECT_FALSE(c["FDE"]["TouchHint"].asBool());
    EXPECT_FALSE(c["FDE"].isMember("mssurface"));
    EXPECT_FALSE(c.isMember("autologin_support"));
    EXPECT_FALSE(c["FDE"].isMember("WindowsUpgradeHint"));

    // Two disks with different bus numbers, 3 and 8, are reported together, so the RAID check
    // shows that one of them is enough but not which. Neither has a layout, and Dynamic stays
    // absent.
    machine.disks = {fixedDisk(0, std::nullopt), fixedDisk(1, std::nullopt)};
    machine.disks[0].description.bus = 3;
    machine.disks[1].description.bus = 8;
    machine.writeFile("sys/class/dmi/id/product_name", "Microsoft Surface Pro 2\n");
    machine.writeFile("run/udev/data/c13:70", "S:input/by-path/x\nE:ID_INPUT=1\nE:ID_INPUT_TOUCHSCREEN=1\n");
    machine.writeFile("loader.dat", "ZXSF");
    c = compatibility();
    EXPECT_TRUE(c["FDE"]["Disk"]["RAID"].asBool());
    EXPECT_FALSE(c["FDE"]["Disk"].isMember("Dynamic"));
    EXPECT_TRUE(c["FDE"]["TouchHint"].asBool());
    EXPECT_TRUE(c["FDE"]["mssurface"].asBool());
    EXPECT_TRUE(c["autologin_support"].asBool());

    // Surface Pro 3 is not one of the models; an empty loader.dat authorises nothing; without
    // UEFI there is no automatic logon.
    machine.writeFile("sys/class/dmi/id/product_name", "Surface Pro 3\n");
    // An LDM data partition on a GPT disk.
    machine.disks = {fixedDisk(
        0, layoutBlock(1, {gptEntry(1 << 20, 1 << 20, 1,
                                    diskmodel::makeGuid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC683311714A69AD), 1)}))};
    c = compatibility();
    EXPECT_FALSE(c["FDE"].isMember("mssurface"));
    EXPECT_TRUE(c["FDE"]["Disk"]["Dynamic"].asBool());
    // The loader.dat written above is still there, so the member is gone although the
    // authorisation file exists.
    fs::remove_all(machine.root() / "sys/firmware/efi");
    EXPECT_FALSE(compatibility().isMember("autologin_support"));
}

TEST_F(Compatibility, SafeStartStates)
{
    // Relies on SetUp having removed the value: with none in the registry the section has no
    // SafeStart member.
    EXPECT_FALSE(compatibility().isMember("SafeStart"));
    const struct
    {
        std::uint32_t state;
        const char* member;
        bool value;
    } cases[] = {{1, "Prepared", true}, {2, "Succeeded", true}, {3, "Succeeded", false}, {0, nullptr, false}};
    // State 0 comes last on purpose of order: it overwrites the 3 of the case before, so a stored
    // zero is shown to hide the member just as a missing value does. Comparing the whole name list
    // also proves that Prepared and Succeeded do not appear together.
    for (const auto& t : cases) {
        parameters().writeDword(u"SafeStart", t.state);
        const Json::Value c = compatibility();
        if (t.member == nullptr) {
            EXPECT_FALSE(c.isMember("SafeStart")) << t.state;
            continue;
        }
        EXPECT_EQ(c["SafeStart"].getMemberNames(), std::vector<std::string>{t.member});
        EXPECT_EQ(c["SafeStart"][t.member].asBool(), t.value) << t.state;
    }
}

TEST_F(Compatibility, BootLogDecoding)
{
    const auto log = bootLog({
        {0, 2, 0,
         [] {
             // The start is 2^32, one more than 32 bits can hold, so a reader that cut it would
             // report 0. The size 0x9FC00 is 654336. With the four-byte type the payload reaches
             // its full 20 bytes: 8 + 8 + 4.
             auto p = le64(4294967296ull);
             auto s = le64(0x9FC00);
             p.insert(p.end(), s.begin(), s.end());
             p.insert(p.end(), {1, 0, 0, 0});
             return p;
         }()},
        {2, 9, 7, {}},
        {3, 1, 0, {0x34, 0x12, 0, 0, 99, 0, 0, 0}},
    });
    // Only the binary value is written here, so the log is reported without a SafeStart state
    // beside it.
    parameters().writeBinary(u"SafeStartData", log);
    const Json::Value data = compatibility()["SafeStart"]["Data"];
    // Slot 3 is the last one written, which gives four elements; slot 1 was skipped and holds its
    // place as null, so an element's position is still its slot number.
    ASSERT_EQ(data.size(), 4u);
    EXPECT_TRUE(data[1].isNull());
    EXPECT_EQ(data[0]["E820"]["Start_n"].asInt64(), 4294967296ll);
    EXPECT_EQ(data[0]["E820"]["Start_s"].asString(), "4294967296");
    EXPECT_EQ(data[0]["E820"]["Size_s"].asString(), "654336");
    EXPECT_EQ(data[0]["E820"]["Type"].asUInt(), 1u);
    EXPECT_EQ(data[0]["Timestamp"]["year"].asInt(), 2026);
    EXPECT_EQ(data[0]["Timestamp"]["second"].asInt(), 5);
    EXPECT_EQ(data[2]["UnknownEFISubType"].asInt(), 7);
    EXPECT_EQ(data[2]["Code"].asUInt(), 0x20u);
    EXPECT_EQ(data[3]["Checkpoint"]["File"].asUInt(), 0x1234u);
    EXPECT_EQ(data[3]["Checkpoint"]["Line"].asUInt(), 99u);
}

// The Safe Start log as the manager writes it: its (0,0) entries mark the MBR put back and carry
// their time, so they stay in the report; a slot never written between them reads null.
TEST(BootLog, TheManagersTypeZeroEntriesAreReportedAndUnwrittenSlotsAreNot)
{
    const std::vector<Entry> written = {
        {0, 0, 0, {}}, {1, 8, 1, {}}, {2, 9, 1, {0x1E, 0, 2, 0}}, {4, 0, 0, {}}, {5, 8, 2, {}}};
    Json::Value safeStart;
    ASSERT_TRUE(decodeBootLog(bootLog(written, kBootLogSignature, 8), safeStart));
    const Json::Value& data = safeStart["Data"];
    // The log has eight slots but the last one written is 5, so Data ends after six elements:
    // empty slots at the end are dropped, while slot 3 between written ones stays as null.
    ASSERT_EQ(data.size(), 6u);
    EXPECT_TRUE(data[3].isNull());
    for (const Entry& e : written) {
        EXPECT_EQ(data[e.index]["Type"].asUInt(), e.type) << e.index;
        EXPECT_EQ(data[e.index]["SubType"].asUInt(), e.subType) << e.index;
        EXPECT_EQ(data[e.index]["Timestamp"]["minute"].asInt(), 30) << e.index;
        EXPECT_FALSE(data[e.index].isMember("Unknown")) << e.index;
    }
    // The payload 1E 00 02 00 read low byte first is 0x0002001E.
    EXPECT_EQ(data[2]["EFIVersion"].asUInt(), 0x2001Eu);
}

TEST(BootLog, EntryTypesAndBrokenLogs)
{
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> log;
        bool decoded;
        std::size_t elements;
    } cases[] = {
        {"wrong signature", bootLog({{0, 1, 0, {}}}, 0x12345678), false, 0},
        {"header cut", std::vector<std::uint8_t>(20, 0xFF), false, 0},
        {"entry cut short",
         [] {
             auto l = bootLog({{0, 8, 0, {5}}, {1, 8, 0, {6}}});
             // Four slots were built and two filled. Cutting 70 bytes removes the two empty slots
             // and the end of entry 1, so entry 0 alone is whole and reported; a broken tail does
             // not make the log fail.
             l.resize(l.size() - 70);
             return l;
         }(),
         true, 1},
        {"empty log", bootLog({}), true, 0},
    };
    for (const auto& c : cases) {
        Json::Value safeStart;
        EXPECT_EQ(decodeBootLog(c.log, safeStart), c.decoded) << c.name;
        EXPECT_EQ(safeStart["Data"].size(), c.elements) << c.name;
    }
    // One row for each way a payload is shown, named by a member that must appear. Types 4 and 200
    // have no reading of their own and fall back to Unknown.
    const struct
    {
        std::uint8_t type, subType;
        std::vector<std::uint8_t> payload;
        const char* member;
    } types[] = {
        {8, 0, {3, 0, 0, 0}, "SafeStart"},
        {9, 1, {5, 0, 2, 0}, "EFIVersion"},
        {9, 2, le64(0x8000), "LowMemAlloc_s"},
        {9, 5, {1, 1, 0}, "HiiSupport"},
        {4, 0, {}, "Unknown"},
        {200, 0, {}, "Unknown"},
    };
    for (const auto& t : types) {
        Json::Value safeStart;
        ASSERT_TRUE(decodeBootLog(bootLog({{0, t.type, t.subType, t.payload}}), safeStart));
        EXPECT_TRUE(safeStart["Data"][0].isMember(t.member)) << int(t.type) << "/" << int(t.subType);
    }
    // 799 entries at most, whatever the value holds beyond them.
    Json::Value safeStart;
    // Index 798 is the 799th slot and the last one reported; index 799 is written too and must be
    // left out. Without the cap, Data would have 800 elements.
    ASSERT_TRUE(decodeBootLog(bootLog({{798, 1, 0, {}}, {799, 1, 0, {}}}, kBootLogSignature, 800), safeStart));
    EXPECT_EQ(safeStart["Data"].size(), 799u);
}

} // namespace
} // namespace zxp::sysinfo::testing
