/*
 * Checks the two ways the manager can open the disk without a login: a machine account and an
 * automatic start. Each case builds a disk image, edits its system data sector and user slots,
 * boots, runs the manager, and then looks at the images started, the screen text and the hand-over
 * block. Changes to the image come before bootWatching, changes to m_state after it. The secret
 * that setSystemData stores is the one the user slots are sealed with, so it has to run before the
 * helpers that read m_secret.
 */
#include <array>
#include <fstream>

#include "disk/preboot/core/LoaderDat.h"
#include "disk/preboot/keys/LoaderDatTestKey.h"
#include "disk/preboot/ldrsign/LoaderDatIssuer.h"
#include "disk/preboot/manager/AutoLogin.h"
#include "disk/preboot/manager/Login.h"
#include "disk/preboot/manager/tests/ManagerFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Hash.h"
#include "formats/disk/SystemDataBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {
namespace {

namespace hb = disk::handover;
namespace sdb = disk::sdb;
namespace ub = disk::userblock;

// Used both when the account is added and when the hand-over block is checked, so the test shows
// which slot opened the disk.
constexpr std::uint32_t kMachineSlot = 3;

class AutoLoginTest : public ManagerFixture
{
public:
    std::array<std::uint8_t, 20> m_secret{};
    // Filled only by the start hook, so it stays empty when no image was started.
    std::vector<std::uint8_t> m_seenHandover;

    // System data with the machine secret and the two permissions.
    void setSystemData(std::uint8_t machineAccount, std::uint8_t automaticStart)
    {
        // Gives 0x11, 0x18, 0x1F and so on up to 0x96: no byte is zero, and the last four are
        // above 0x7F, so the secret is not plain ASCII.
        for (std::size_t i = 0; i < m_secret.size(); ++i)
            m_secret[i] = static_cast<std::uint8_t>(0x11 + i * 7);
        // The sector is read, patched and written back, which keeps its other fields as makeImage
        // left them.
        std::vector<std::uint8_t> data = m_image.ReadSector(m_image.FileLba("sdatblk"));
        std::memcpy(data.data() + sdb::kMachineSecret, m_secret.data(), m_secret.size());
        data[sdb::kMachineAdminPresent] = machineAccount;
        data[sdb::kMachineLogonEnabled] = automaticStart;
        m_image.WriteSector(m_image.FileLba("sdatblk"), data);
    }

    // The raw secret bytes serve as the account's password; building from iterators copies all 20
    // without any text conversion.
    std::string secretText() const { return std::string(m_secret.begin(), m_secret.end()); }

    // A type-2 block opens with the first 20 bytes of PBKDF2 over the machine secret, salted with
    // its bytes 64-95, its own rounds field cleared.
    void addAutomaticStartUser(std::uint32_t slot)
    {
        // AddUser seals with a password, so the block is first made with a placeholder, then
        // opened and sealed again under the key derived from the secret.
        std::string error;
        ASSERT_TRUE(testing::AddUser(m_image, slot, "autostart", "placeholder", 2, 255, &error)) << error;
        std::vector<std::uint8_t> block = m_image.UserSlot(slot);
        const auto* placeholder = reinterpret_cast<const std::uint8_t*>("placeholder");
        ASSERT_TRUE(OpenUserBlock(block.data(), placeholder, 11));
        // Cleared while the block is open, so that the zero is part of what gets sealed.
        zxp::storeLe16(block.data() + ub::kIterations, 0);
        std::uint8_t derived[32];
        disk::Pbkdf2HmacSha1::DeriveKey(derived, sizeof derived, m_secret.data(), 20, block.data() + 64, 32,
                                        kAutomaticStartRounds);
        // Only the first 20 of the 32 derived bytes are the key, which is one full SHA-1 output.
        SealUserBlock(block.data(), derived, 20);
        // Comes after sealing, since the check has to match the sealed bytes that go into the
        // slot.
        zxp::storeLe32(block.data() + ub::kCheckWord, 0);
        disk::ZxpBlockCrc32(block.data());
        m_image.SetUserSlot(slot, block);
    }

    void placeLoaderDat(bool allowAutoStart)
    {
        std::vector<std::uint8_t> file;
        std::string error;
        ASSERT_TRUE(ldrsign::IssueLoaderDat(ZXP_LOADER_DAT_TEST_KEY_PEM, allowAutoStart, &file, &error)) << error;
        std::filesystem::create_directories(m_folder / "esp" / "EFI" / "Zentrox");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the manager looks for it.
        std::ofstream(m_folder / "esp" / "EFI" / "Zentrox" / "loader.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }

    void bootWatching()
    {
        boot();
        // This is the counterpart of the key that placeLoaderDat signs with. It is set after boot,
        // and a test that wants no trusted issuer has to clear it after this helper.
        m_state->loaderDatKey = &kLoaderDatTestKey;
        m_seenHandover.clear();
        // Copies the block at the moment an image is started, which is the state the started
        // system receives.
        m_firmware->SetStartHook(
            [](void* context) {
                auto* self = static_cast<AutoLoginTest*>(context);
                const std::uint8_t* block = self->m_state->handover.block;
                self->m_seenHandover.assign(block, block + hb::kBlockSize);
            },
            this);
    }
};

TEST_F(AutoLoginTest, TheMachineAccountOpensTheDiskWithoutAScreenAndWritesNothing)
{
    ASSERT_TRUE(makeImage());
    setSystemData(1, 0);
    std::string error;
    ASSERT_TRUE(testing::AddUser(m_image, kMachineSlot, "machine", secretText(), 7, 3, &error)) << error;
    // The whole slot is kept and compared after the run, so any write to it, such as a counter or
    // a time, would fail the test.
    const std::vector<std::uint8_t> before = m_image.UserSlot(kMachineSlot);
    bootWatching();
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    ASSERT_EQ(m_seenHandover.size(), hb::kBlockSize);
    EXPECT_EQ(std::memcmp(m_seenHandover.data() + hb::kDiskKey, m_image.diskKey.data(), 32), 0);
    EXPECT_EQ(m_seenHandover[hb::kUserSlot], kMachineSlot);
    EXPECT_EQ(m_seenHandover[hb::kLoginFlags], hb::kLoginMachineSecret);
    EXPECT_NE(zxp::loadLe32(m_seenHandover.data() + hb::kFlags) & hb::kFlagKeepHandedKey, 0u);
    EXPECT_EQ(m_image.UserSlot(kMachineSlot), before);
    // This text belongs to the menu, so its absence shows that the disk was opened without going
    // through it.
    EXPECT_EQ(screenText().find("Start system"), std::string::npos);
}

// The automatic start needs the system data's permission and a loader.dat signed by the trusted
// issuer that allows it; without any of them the menu comes up and nothing is handed over.
TEST_F(AutoLoginTest, TheAutomaticStartNeedsThePermissionAndASignedFileThatAllowsIt)
{
    // The first row meets every condition and each later row breaks exactly one of them, so a
    // start there points to the check that was missed.
    const struct
    {
        const char* name;
        std::uint8_t permission;
        int file; // 0 none, 1 allowing, 2 not allowing
        bool trusted;
        bool starts;
    } cases[] = {
        {"allowed", 1, 1, true, true},
        {"no permission in the system data", 0, 1, true, false},
        {"no loader.dat", 1, 0, true, false},
        {"loader.dat that does not allow it", 1, 2, true, false},
        {"manager without an issuer key", 1, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(makeImage());
        // The machine account is off, so only the automatic start can open the disk here.
        setSystemData(0, c.permission);
        addAutomaticStartUser(4);
        // The folder outlives each pass, so the file of the previous case has to go; removing a
        // file that is not there is no error.
        std::filesystem::remove(m_folder / "esp" / "EFI" / "Zentrox" / "loader.dat");
        if (c.file != 0)
            placeLoaderDat(c.file == 1);
        bootWatching();
        if (!c.trusted)
            m_state->loaderDatKey = nullptr;
        run();
        EXPECT_EQ(m_firmware->StartedImages().size(), c.starts ? 1u : 0u) << screenText();
        if (c.starts) {
            ASSERT_EQ(m_seenHandover.size(), hb::kBlockSize);
            EXPECT_EQ(std::memcmp(m_seenHandover.data() + hb::kDiskKey, m_image.diskKey.data(), 32), 0);
            EXPECT_EQ(m_seenHandover[hb::kLoginFlags], hb::kLoginAutomaticStart);
            EXPECT_EQ(m_seenHandover[hb::kUserSlot], 4);
        } else {
            EXPECT_NE(screenText().find("Start system"), std::string::npos);
            // No image was started, so the live block is read. The filler byte shows that no key
            // was put there.
            EXPECT_EQ(m_state->handover.block[hb::kDiskKey], hb::kDiskKeyFiller);
        }
    }
}

TEST_F(AutoLoginTest, AMachineAccountThatDoesNotOpenLeavesTheHandoverCleanAndShowsTheMenu)
{
    ASSERT_TRUE(makeImage());
    setSystemData(1, 0);
    std::string error;
    // The account is present and permitted, but sealed with another password, so the attempt is
    // made and fails on the secret.
    ASSERT_TRUE(testing::AddUser(m_image, kMachineSlot, "machine", "not the secret", 7, 3, &error)) << error;
    bootWatching();
    run();
    EXPECT_TRUE(m_firmware->StartedImages().empty());
    EXPECT_NE(screenText().find("Start system"), std::string::npos);
    // The hook never ran, so the checks read the live block: key, key material, login flags and
    // the keep-key flag must all look as if no login had been tried.
    const std::uint8_t* block = m_state->handover.block;
    EXPECT_EQ(block[hb::kDiskKey], hb::kDiskKeyFiller);
    EXPECT_EQ(block[hb::kKeyMaterial], 0);
    EXPECT_EQ(block[hb::kLoginFlags], 0);
    EXPECT_EQ(zxp::loadLe32(block + hb::kFlags) & hb::kFlagKeepHandedKey, 0u);
}

} // namespace
} // namespace zxp::boot
