#include <algorithm>
#include <fstream>

#include "base/ByteOrder.h"
#include "disk/preboot/manager/tests/ManagerFixture.h"
#include "testing/ReadRest.h"

namespace zxp::boot {
namespace {

// The chain-load over several file systems with injected firmware answers.
class ChainLoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder =
            std::filesystem::temp_directory_path() / ("zxbtchain-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (int fs = 0; fs < 3; ++fs) {
            const auto boot = m_folder / std::to_string(fs) / "EFI" / "Microsoft" / "Boot";
            std::filesystem::create_directories(boot);
            std::ofstream(boot / "_defmgfw.efi") << "MZ";
            m_firmware.AddFileSystem(m_folder / std::to_string(fs));
        }
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::filesystem::path m_folder;
    host::HostFirmware m_firmware;
};

TEST_F(ChainLoadTest, TheFirstFileSystemInHandleOrderWins)
{
    EXPECT_EQ(ChainLoad(m_firmware, kMovedBootManagerPath), kSuccess);
    ASSERT_EQ(m_firmware.StartedImages().size(), 1u);
    EXPECT_EQ(m_firmware.StartedImages()[0].fs, 0u);
    EXPECT_EQ(m_firmware.Watchdog(), kChainLoadWatchdogSeconds);
}

TEST_F(ChainLoadTest, ARefusedLoadMovesOnAndAStartRefusalHalts)
{
    m_firmware.SetLoadAnswer(0, kSecurityViolation);
    m_firmware.SetImageNotLoaderCode(1);
    EXPECT_EQ(ChainLoad(m_firmware, kMovedBootManagerPath), kSuccess);
    ASSERT_EQ(m_firmware.StartedImages().size(), 1u);
    EXPECT_EQ(m_firmware.StartedImages()[0].fs, 2u);
    // The image that was no application did not stay loaded.
    ASSERT_EQ(m_firmware.UnloadedImages().size(), 1u);
    EXPECT_EQ(m_firmware.UnloadedImages()[0].fs, 1u);
    EXPECT_EQ(m_firmware.LoadedImagesLeft(), 0u);
    EXPECT_FALSE(m_firmware.Halted());

    host::HostFirmware refusing;
    refusing.AddFileSystem(m_folder / "0");
    refusing.SetStartAnswer(kAccessDenied);
    EXPECT_EQ(ChainLoad(refusing, kMovedBootManagerPath), kAccessDenied);
    EXPECT_TRUE(refusing.Halted());
    std::string shown;
    for (char16_t c : refusing.Output())
        shown += static_cast<char>(c);
    EXPECT_NE(shown.find("*** Security Vioaltion ***"), std::string::npos);
}

TEST_F(ChainLoadTest, NothingToLoadAnywhereAnswersTheLastFailure)
{
    EXPECT_EQ(ChainLoad(m_firmware, u"\\EFI\\missing.efi"), kNotFound);
    EXPECT_TRUE(m_firmware.StartedImages().empty());
}

class SequenceTest : public ManagerFixture
{};

TEST_F(SequenceTest, AManagerStartedFromTheFallbackPathChainLoadsTheMovedFallbackLoader)
{
    ASSERT_TRUE(makeImage());
    for (const char16_t* path : {u"\\EFI\\BOOT\\BOOTX64.EFI", u"\\efi\\boot\\bootx64.efi"}) {
        boot();
        m_firmware->SetImagePath(path);
        typeLogin(u"admin", u"Secret-42");
        run();
        ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
        EXPECT_EQ(m_firmware->StartedImages()[0].path, kMovedFallbackPath);
    }
}

// Put over the loader a firmware boot entry names, in a distribution's folder, the manager starts
// that loader from the backup beside it; at an earlier place of its own, without one, it starts the
// moved boot manager as before.
TEST_F(SequenceTest, AManagerInAFolderOfItsOwnChainLoadsTheLoaderKeptBesideIt)
{
    ASSERT_TRUE(makeImage());
    std::filesystem::create_directories(m_folder / "esp" / "EFI" / "debian");
    std::ofstream(m_folder / "esp" / "EFI" / "debian" / "_boot.efi") << "MZ shim";
    const struct
    {
        const char16_t* managerPath;
        const char16_t* started;
    } cases[] = {
        {u"\\EFI\\debian\\shimx64.efi", u"\\EFI\\debian\\_boot.efi"},
        {u"\\EFI\\Zentrox\\zxbtmgrx.efi", kMovedBootManagerPath},
    };
    for (const auto& c : cases) {
        boot();
        m_firmware->SetImagePath(c.managerPath);
        typeLogin(u"admin", u"Secret-42");
        run();
        ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
        EXPECT_EQ(m_firmware->StartedImages()[0].path, c.started);
    }
}

TEST_F(SequenceTest, ADiskWithoutThePrebootFileSystemChainLoadsWithoutAScreen)
{
    ASSERT_TRUE(makeImage());
    // Without the loader mark in sector 0 nothing of the driver's is found.
    std::vector<std::uint8_t> sector0 = m_image.ReadSector(0);
    std::memset(sector0.data() + 2, 0, 8);
    m_image.WriteSector(0, sector0);
    boot();
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u);
    EXPECT_EQ(m_firmware->StartedImages()[0].path, kMovedBootManagerPath);
    EXPECT_EQ(screenText().find("Zentrox+ UEFI Boot Loader"), std::string::npos);
    EXPECT_EQ(m_firmware->KeysLeft(), 0u);
}

// The configuration beside the manager decides whether traces go to the boot volume's trace file,
// those made before it was read included; a password never reaches it.
TEST_F(SequenceTest, TheConfigurationTurnsTheTraceFileOn)
{
    ASSERT_TRUE(makeImage());
    const auto log = m_folder / "esp" / "EFI" / "Zentrox" / "zxbtmgrx.log";
    std::filesystem::create_directories(log.parent_path());
    for (const int flags : {0, 1}) {
        std::filesystem::remove(log);
        std::ofstream(m_folder / "esp" / "EFI" / "Microsoft" / "Boot" / "zxbtmgrx.conf")
            << "[general]\ndebug_flags = " << flags << "\n";
        boot();
        m_firmware->SetImagePath(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
        typeLogin(u"admin", u"Secret-42");
        run();
        ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
        if (flags == 0) {
            EXPECT_FALSE(std::filesystem::exists(log));
            continue;
        }
        std::ifstream in(log, std::ios::binary);
        const std::string text = zxp::testing::readRest(in);
        const auto early = text.find("Disabling watchdog");
        EXPECT_NE(early, std::string::npos) << text;
        EXPECT_NE(text.find("Creating exit bootloader event", early == std::string::npos ? 0 : early),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Secret-42"), std::string::npos);
    }
}

TEST_F(SequenceTest, ADisabledWorkstationHaltsOnItsText)
{
    ASSERT_TRUE(makeImage());
    std::vector<std::uint8_t> header = m_image.ReadSector(m_image.loaderLba);
    header[10] |= 0x08;
    m_image.WriteSector(m_image.loaderLba, header);
    boot();
    m_firmware->TypeText(u"1");
    run();
    EXPECT_TRUE(m_firmware->Halted());
    EXPECT_NE(screenText().find("Workstation has been disabled"), std::string::npos);
    EXPECT_TRUE(m_firmware->StartedImages().empty());
}

// A machine without block devices has no disk database: the system's boot manager starts at once,
// without a screen, a login or a key, and waits for nothing.
TEST_F(SequenceTest, NoDiskDatabaseStartsTheSystemWithoutAScreenOrALogin)
{
    ASSERT_TRUE(makeImage());
    m_firmware = std::make_unique<host::HostFirmware>();
    m_firmware->SetBootVolume(m_folder / "esp");
    m_firmware->AddFileSystem(m_folder / "esp");
    m_state = std::make_unique<ManagerState>();
    m_firmware->TypeText(u"1");
    run();
    const auto& lines = m_firmware->TraceLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Failed to build disk database") != std::string::npos;
    }));
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_EQ(m_firmware->StartedImages()[0].path, kMovedBootManagerPath);
    EXPECT_EQ(screenText().find("Zentrox+ UEFI Boot Loader"), std::string::npos) << screenText();
    EXPECT_EQ(m_firmware->KeysLeft(), 1u);
    EXPECT_FALSE(m_state->keySet);
}

// A pre-boot file system on a disk whose loader does not say it is the system disk: the screen says
// so and waits for a key, the menu comes up, and a login finds no user there and starts nothing.
TEST_F(SequenceTest, NoSystemDiskIsSaidAndLoginsFindNoUser)
{
    ASSERT_TRUE(makeImage());
    std::vector<std::uint8_t> header = m_image.ReadSector(m_image.loaderLba);
    header[disk::loaderheader::kFlags] &= static_cast<std::uint8_t>(~kLoaderFlagSystemDisk);
    m_image.WriteSector(m_image.loaderLba, header);
    // The notice is what the user sees while the manager waits for the key.
    boot();
    run();
    std::string waiting;
    for (std::uint32_t row = 0; row < host::HostFirmware::kRows; ++row)
        for (const char16_t c : m_firmware->WaitingScreenRow(row))
            waiting += c < 0x80 ? static_cast<char>(c) : '?';
    EXPECT_NE(waiting.find("Cant work out which is the system disk"), std::string::npos) << waiting;
    EXPECT_EQ(waiting.find("Start system"), std::string::npos) << waiting;

    boot();
    // The key for the notice, the right login, the key for its message box.
    m_firmware->TypeText(u"x");
    typeLogin(u"admin", u"Secret-42");
    m_firmware->TypeText(u" ");
    run();
    const std::string shown = screenText();
    const auto notice = shown.find("Cant work out which is the system disk");
    ASSERT_NE(notice, std::string::npos) << shown;
    EXPECT_NE(shown.find("Start system", notice), std::string::npos) << shown;
    EXPECT_NE(shown.find("User not found", notice), std::string::npos) << shown;
    EXPECT_EQ(m_state->systemDisk, 0u);
    EXPECT_EQ(m_state->failures, 1u);
    EXPECT_TRUE(m_firmware->StartedImages().empty());
    EXPECT_FALSE(m_firmware->Filtered(dataDevice()));
}

// The menu goes to text mode 0; a graphics console is switched to its text screen first where the
// firmware has the console control protocol, and the menu comes up without it too.
TEST_F(SequenceTest, TheMenuDrawsOnTextModeZeroOfTheTextScreen)
{
    ASSERT_TRUE(makeImage());
    for (const bool consoleControl : {true, false}) {
        SCOPED_TRACE(consoleControl ? "console control" : "no console control");
        boot();
        m_firmware->SetConsoleControl(consoleControl);
        run();
        EXPECT_EQ(m_firmware->TextScreenSelected(), consoleControl);
        EXPECT_EQ(m_firmware->TextMode(), 0);
        EXPECT_EQ(m_state->screenColumns, 80u);
        EXPECT_EQ(m_state->screenRows, 25u);
        EXPECT_NE(screenText().find("Start system"), std::string::npos);
    }
}

// Without a page for the hand-over block the memory map is listed, the screen says so and waits for
// a key, and the system's boot manager starts without a login and without a key.
TEST_F(SequenceTest, NoPageForTheHandoverBlockStartsTheSystemWithoutALogin)
{
    ASSERT_TRUE(makeImage());
    boot();
    m_firmware->FailAllocations(true);
    m_firmware->TypeText(u" ");
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_EQ(m_firmware->StartedImages()[0].path, kMovedBootManagerPath);
    EXPECT_NE(screenText().find("Failed to allocate low-mem for loader data"), std::string::npos) << screenText();
    EXPECT_EQ(screenText().find("Start system"), std::string::npos);
    const auto& lines = m_firmware->TraceLines();
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("MemoryMap ", 0) == 0; }));
    EXPECT_FALSE(m_firmware->Filtered(dataDevice()));
    EXPECT_EQ(m_firmware->KeysLeft(), 0u);
}

// At start the manager's font goes to the HII database (the list's GUID and lengths as the firmware
// reads them) and the graphics output is looked up; without the database or the font protocol the
// start goes on, says why in its trace, and Safe Start's log records whether there was a database.
TEST_F(SequenceTest, TheFontPackageGoesToTheHiiDatabaseWhereTheFirmwareHasOne)
{
    ASSERT_TRUE(makeImage());
    const struct
    {
        bool database, font, graphics;
        std::size_t lists;
        const char* trace;
    } cases[] = {
        {true, true, true, 1, "Graphics output 1024x768"},
        {true, true, false, 1, "No graphics output"},
        {true, false, true, 0, "Failed to locate HII font protocol"},
        {false, true, true, 0, "Failed to locate HII database protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        boot();
        m_firmware->SetHii(c.database, c.font);
        if (!c.graphics)
            m_firmware->SetGraphicsOutput(std::nullopt);
        typeLogin(u"admin", u"Secret-42");
        run();
        EXPECT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
        EXPECT_EQ(m_state->hiiDatabase, c.database);
        EXPECT_EQ(m_state->graphicsOutput, c.database && c.font && c.graphics);
        ASSERT_EQ(m_firmware->PackageLists().size(), c.lists);
        const auto& lines = m_firmware->TraceLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(c.trace) != std::string::npos; }));
        if (c.lists == 0)
            continue;
        const std::vector<std::uint8_t>& list = m_firmware->PackageLists()[0];
        static const std::uint8_t kGuid[16] = {0x0D, 0xAE, 0xB8, 0x7E, 0x45, 0x0A, 0x35, 0x4D,
                                               0x95, 0x5B, 0x64, 0x6A, 0x82, 0x03, 0xD8, 0x71};
        EXPECT_EQ(std::memcmp(list.data(), kGuid, 16), 0);
        EXPECT_EQ(zxp::loadLe32(list.data() + 16), list.size());
        EXPECT_EQ(list[23], 0x07); // simple-font package
        EXPECT_EQ(zxp::loadLe32(list.data() + 20) & 0xFFFFFF, 8u + 1073 * 22);
        EXPECT_EQ(zxp::loadLe16(list.data() + 24), 1073u);
    }
}

// Every text mode is set and the console reset after each, before the console is reset again and
// mode 0 chosen; the menu then draws on mode 0.
TEST_F(SequenceTest, EveryTextModeIsVisitedBeforeModeZeroIsChosen)
{
    ASSERT_TRUE(makeImage());
    boot();
    m_firmware->SetTextModes({{80, 25}, {80, 50}, {100, 31}});
    run();
    const std::vector<std::string> expected = {"mode 0",       "reset output", "mode 1",      "reset output", "mode 2",
                                               "reset output", "reset output", "reset input", "mode 0",       "mode 0"};
    EXPECT_EQ(m_firmware->ConsoleEvents(), expected);
    EXPECT_EQ(m_firmware->TextMode(), 0);
    EXPECT_EQ(m_state->screenColumns, 80u);
    EXPECT_NE(screenText().find("Start system"), std::string::npos);
}

} // namespace
} // namespace zxp::boot
