#include <algorithm>
#include <fstream>
#include <utility>

#include "disk/preboot/core/Handover.h"
#include "disk/preboot/manager/SafeStart.h"
#include "disk/preboot/manager/tests/ManagerFixture.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/HandoverBlock.h"
#include "testing/ReadRest.h"

namespace zxp::boot {
namespace {

namespace hb = disk::handover;
namespace fs = std::filesystem;

using LogEntry = std::pair<int, int>;

class SafeStartTest : public ManagerFixture
{
public:
    // The installed state Safe Start undoes: the manager over both boot files, the system's own
    // files moved aside, the original MBR kept in oldmbr, and the loader asking for Safe Start.
    void prepare()
    {
        ASSERT_TRUE(makeImage());
        std::vector<std::uint8_t> header = m_image.ReadSector(m_image.loaderLba);
        header[10] |= 0x04;
        m_image.WriteSector(m_image.loaderLba, header);
        m_installedMbr = m_image.ReadSector(0);
        m_originalMbr = m_installedMbr;
        m_originalMbr[0] = 0xEB; // what the system's own boot code would start with
        m_originalMbr[1] = 0x63;
        m_image.WriteSector(m_image.FileLba("oldmbr"), m_originalMbr);
        write(esp() / "EFI" / "Boot" / "bootx64.efi", "zxbtmgrx");
        write(esp() / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi", "zxbtmgrx");
        write(esp() / "EFI" / "Boot" / "_boot.efi", std::string(300000, 'F'));
        write(esp() / "EFI" / "Microsoft" / "Boot" / "_defmgfw.efi", "MZ system boot manager");
        boot();
        m_firmware->SetImagePath(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
    }

    fs::path esp() const { return m_folder / "esp"; }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return zxp::testing::readRest(in);
    }

    std::vector<LogEntry> bootLog() const
    {
        const std::uint64_t log = m_image.FileLba("zxbrlog");
        const std::uint32_t next = zxp::loadLe32(m_image.ReadSector(log).data() + 12);
        std::vector<LogEntry> entries;
        for (std::uint32_t slot = 1; slot < next; ++slot) {
            const std::vector<std::uint8_t> sector = m_image.ReadSector(log + slot / 16);
            entries.emplace_back(sector[(slot % 16) * 32], sector[(slot % 16) * 32 + 3]);
        }
        return entries;
    }

    std::vector<std::uint8_t> m_installedMbr;
    std::vector<std::uint8_t> m_originalMbr;
};

TEST_F(SafeStartTest, LeftAloneItRestoresWaitsAMinuteAndStartsTheSystemWithoutALogin)
{
    prepare();
    const std::uint8_t choice[2] = {1, 0};
    ASSERT_EQ(m_firmware->SetVariable(u"BootNext", kGlobalVariableGuid, 7, 2, choice), kSuccess);
    run();

    // The host's images return: the system's loader coming back is started once more, as Safe
    // Start has nothing else to offer, and each start is in the boot log.
    ASSERT_EQ(m_firmware->StartedImages().size(), 2u) << screenText();
    EXPECT_EQ(m_firmware->StartedImages()[0].path, kMovedBootManagerPath);
    EXPECT_EQ(m_firmware->StartedImages()[1].path, kMovedBootManagerPath);
    EXPECT_EQ(m_firmware->VirtualMilliseconds(), 61u * 1000);
    EXPECT_NE(screenText().find("Safe Start Mode"), std::string::npos);
    EXPECT_EQ(m_firmware->FindVariable(u"BootNext", kGlobalVariableGuid), nullptr);

    EXPECT_EQ(m_image.ReadSector(0), m_originalMbr);
    EXPECT_EQ(read(esp() / "EFI" / "Boot" / "bootx64.efi"), std::string(300000, 'F'));
    EXPECT_EQ(read(esp() / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi"), "MZ system boot manager");
    // The backups stay, and nothing half-copied is left beside them.
    EXPECT_TRUE(fs::exists(esp() / "EFI" / "Boot" / "_boot.efi"));
    EXPECT_TRUE(fs::exists(esp() / "EFI" / "Microsoft" / "Boot" / "_defmgfw.efi"));
    EXPECT_FALSE(fs::exists(esp() / "EFI" / "Boot" / "_zxpnew.efi"));

    const std::uint8_t* block = m_state->handover.block;
    ASSERT_NE(block, nullptr);
    EXPECT_NE(zxp::loadLe32(block + hb::kFlags) & hb::kFlagSafeStart, 0u);
    EXPECT_EQ(zxp::loadLe32(block + hb::kChecksum), HandoverCheckWord(block));
    for (std::size_t i = 0; i < hb::kDiskKeySize; ++i)
        EXPECT_EQ(block[hb::kDiskKey + i], hb::kDiskKeyFiller) << i;
    EXPECT_EQ(m_state->filterCount, 0u);

    const std::vector<LogEntry> expected = {{0, 0}, {8, 1}, {9, 1}, {9, 2}, {9, 5}, {0, 0}, {8, 2}, {8, 2}};
    EXPECT_EQ(bootLog(), expected);
}

TEST_F(SafeStartTest, AnyKeyStartsTheSystemAtOnce)
{
    prepare();
    m_firmware->TypeText(u"x");
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 2u);
    EXPECT_EQ(m_firmware->VirtualMilliseconds(), 0u);
    EXPECT_EQ(m_firmware->KeysLeft(), 0u);
}

// What Safe Start finds broken decides what it may touch: a boot file goes only once a whole copy
// of its backup is in place, and sector 0 takes only a sector that carries the boot signature.
TEST_F(SafeStartTest, RestoresOnlyWhatCanBeRestoredWhole)
{
    const struct
    {
        const char* name;
        void (*damage)(SafeStartTest&);
        bool fallbackRestored;
        bool mbrRestored;
    } cases[] = {
        {"fallback loader missing", [](SafeStartTest& t) { fs::remove(t.esp() / "EFI" / "Boot" / "bootx64.efi"); },
         true, true},
        {"fallback backup missing", [](SafeStartTest& t) { fs::remove(t.esp() / "EFI" / "Boot" / "_boot.efi"); }, false,
         true},
        {"stale temporary file",
         [](SafeStartTest& t) { write(t.esp() / "EFI" / "Boot" / "_zxpnew.efi", "half a copy"); }, true, true},
        {"saved MBR zeroed",
         [](SafeStartTest& t) {
             t.m_image.WriteSector(t.m_image.FileLba("oldmbr"), std::vector<std::uint8_t>(512, 0));
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        c.damage(*this);
        m_firmware->TypeText(u"x");
        run();
        ASSERT_EQ(m_firmware->StartedImages().size(), 2u);
        const fs::path fallback = esp() / "EFI" / "Boot" / "bootx64.efi";
        if (c.fallbackRestored)
            EXPECT_EQ(read(fallback), std::string(300000, 'F'));
        else
            EXPECT_EQ(read(fallback), "zxbtmgrx");
        EXPECT_FALSE(fs::exists(esp() / "EFI" / "Boot" / "_zxpnew.efi"));
        EXPECT_EQ(read(esp() / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi"), "MZ system boot manager");
        EXPECT_EQ(m_image.ReadSector(0), c.mbrRestored ? m_originalMbr : m_installedMbr);
        const std::vector<LogEntry> log = bootLog();
        const bool noted = std::find(log.begin(), log.end(), LogEntry{9, 6}) != log.end();
        EXPECT_EQ(noted, !c.mbrRestored);
    }
}

// The manager over the loader a firmware boot entry names: that loader comes back from the backup
// beside it and is the one started.
TEST_F(SafeStartTest, TheLoaderOfADistributionsFolderComesBackAndStarts)
{
    prepare();
    fs::create_directories(esp() / "EFI" / "debian");
    write(esp() / "EFI" / "debian" / "shimx64.efi", "zxbtmgrx");
    write(esp() / "EFI" / "debian" / "_boot.efi", "MZ shim");
    m_firmware->SetImagePath(u"\\EFI\\debian\\shimx64.efi");
    m_firmware->TypeText(u"x");
    run();
    ASSERT_FALSE(m_firmware->StartedImages().empty());
    EXPECT_EQ(m_firmware->StartedImages()[0].path, u"\\EFI\\debian\\_boot.efi");
    EXPECT_EQ(read(esp() / "EFI" / "debian" / "shimx64.efi"), "MZ shim");
    EXPECT_TRUE(fs::exists(esp() / "EFI" / "debian" / "_boot.efi"));
    EXPECT_FALSE(fs::exists(esp() / "EFI" / "debian" / "_zxpnew.efi"));
}

TEST_F(SafeStartTest, ABootFileThatWillNotGoStays)
{
    prepare();
    m_firmware->FailBootFileDeletes(true);
    EXPECT_TRUE(IsError(RestoreBootFiles(*m_firmware)));
    m_firmware->FailBootFileDeletes(false);
    EXPECT_EQ(read(esp() / "EFI" / "Boot" / "bootx64.efi"), "zxbtmgrx");
    EXPECT_EQ(read(esp() / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi"), "zxbtmgrx");
}

} // namespace
} // namespace zxp::boot
