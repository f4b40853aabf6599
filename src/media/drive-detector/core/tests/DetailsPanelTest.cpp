// The details panel for drives in the states the window meets.
#include "media/drive-detector/core/DetailsPanel.h"

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "media/drive-detector/core/DriveList.h"

namespace zxp::rdd {
namespace {

namespace ff = folderfilter;

// Builds a present removable disk with the given state, kind and key state, so each test changes
// only the fields it is about. The key name and identifiers go into the raw block, because the
// panel is expected to read them from there.
DriveEntry drive(std::uint32_t state, DriveKind kind, std::uint32_t keyState = 0)
{
    DriveEntry e;
    e.letter = 'E';
    e.present = e.candidate = true;
    e.state = state;
    e.kind = kind;
    e.keyState = keyState;
    e.capacityText = u"7.45 GB";
    e.vendor = u"Acme";
    e.driveType = drivetype::Removable;
    e.deviceType = devicetype::Disk;
    const char name[] = "Team key";
    // Copies the eight letters without the terminating null.
    std::copy(name, name + 8, e.block.begin() + ff::blockoff::keyName);
    // The panel shows the key id as eight hex digits followed by the sub id as four, which gives
    // the "1234ABCD0007" expected below.
    storeLe32(e.block.data() + ff::blockoff::keyId, 0x1234ABCD);
    storeLe16(e.block.data() + ff::blockoff::subId, 0x0007);
    return e;
}

// Checks the button's text and the command behind it side by side, since they come from two
// functions that must agree for the same drive and policy.
TEST(DetailsPanel, FullDiskDrivesAndThePolicyOnDecrypting)
{
    const DriveEntry encrypted = drive(2, DriveKind::FullDiskEncrypted);
    PanelState p = panelState(&encrypted, 0);
    EXPECT_EQ(p.mainText, std::optional<std::uint32_t>(269));
    EXPECT_TRUE(p.mainEnabled);
    EXPECT_EQ(p.encryption, u"Full Disk");
    EXPECT_EQ(p.keyName, u"Team key");
    EXPECT_EQ(p.keySerial, u"1234ABCD0007");
    EXPECT_EQ(mainButtonCommand(encrypted, 0), std::optional<std::uint32_t>(cmd::Decrypt));
    // Decrypting is not allowed: only removal (which formats) is offered.
    p = panelState(&encrypted, 0x80);
    EXPECT_EQ(p.mainText, std::optional<std::uint32_t>(265));
    EXPECT_EQ(mainButtonCommand(encrypted, 0x80), std::optional<std::uint32_t>(cmd::RemoveEncryption));

    DriveEntry converting = drive(2, DriveKind::FullDiskConverting);
    // 50 of 200 units are done, which is 25 percent. While decrypting, the bar shows what is still
    // encrypted, so 75 is expected; the same numbers without the decrypting flag would not
    // exercise that reversal.
    converting.progressTotal = 200;
    converting.progressDone = 50;
    converting.decrypting = true;
    converting.speedText = u"2.00 MB/sec ";
    p = panelState(&converting, 0);
    EXPECT_EQ(p.mainText, std::optional<std::uint32_t>(261));
    EXPECT_TRUE(p.progressShown);
    EXPECT_EQ(p.progressPercent, 75);
    EXPECT_EQ(p.encryption, u"Decrypting Full Disk");
    EXPECT_EQ(p.speed, u"2.00 MB/sec ");
    EXPECT_EQ(mainButtonCommand(converting, 0), std::optional<std::uint32_t>(cmd::Pause));

    const DriveEntry paused = drive(2, DriveKind::FullDiskPaused);
    // The policy that forbids decrypting does not change the text of a paused drive.
    EXPECT_EQ(panelState(&paused, 0x80).mainText, std::optional<std::uint32_t>(267));
    EXPECT_EQ(mainButtonCommand(paused, 0), std::optional<std::uint32_t>(cmd::SetupOrResume));
    // Logged out: shown, but nothing to press.
    const DriveEntry loggedOut = drive(18, DriveKind::FullDiskEncrypted);
    EXPECT_FALSE(panelState(&loggedOut, 0).mainEnabled);

    // Each full-disk drive says, readably, that the portable reader cannot open it; the reader's
    // group and its icon stay off.
    for (const DriveEntry* e : std::initializer_list<const DriveEntry*>{&encrypted, &converting, &paused, &loggedOut}) {
        p = panelState(e, 0);
        EXPECT_EQ(p.roamText, u"This encrypted drive is not Zentrox+ Roam compatible") << static_cast<int>(e->kind);
        EXPECT_TRUE(p.roamTextEnabled) << static_cast<int>(e->kind);
        EXPECT_FALSE(p.roamGroup) << static_cast<int>(e->kind);
    }
}

// The count of wrong passwords alone drives the change: 0, 1 and 2 leave the button enabled, and 3
// disables it. Its text stays 272 throughout, so only the enabled flag and the message tell the
// user.
TEST(DetailsPanel, PasswordDriveUntilThreeWrongPasswords)
{
    DriveEntry e = drive(20, DriveKind::FileMode, keystate::LookedUp | keystate::HasRoamPassword);
    for (std::uint32_t attempts : {0u, 1u, 2u}) {
        e.passwordAttempts = attempts;
        const PanelState p = panelState(&e, 0);
        EXPECT_EQ(p.configureText, 272u) << attempts;
        EXPECT_TRUE(p.configureEnabled) << attempts;
        EXPECT_EQ(p.roamText, u"A password is required to access this drive. Click to enter the password");
        EXPECT_EQ(p.icon, kIconAttention);
    }
    e.passwordAttempts = 3;
    const PanelState p = panelState(&e, 0);
    EXPECT_EQ(p.configureText, 272u);
    EXPECT_FALSE(p.configureEnabled);
    EXPECT_EQ(p.roamText, u"Too many password attempts. Disconnect the drive and try again.");
    // Removing the encryption stays on offer after the password is locked out.
    EXPECT_EQ(mainButtonCommand(e, 0), std::optional<std::uint32_t>(cmd::RemoveEncryption));
}

// Covers the cases where the panel must offer little or nothing: optical media, a drive in the
// middle of an operation, and no drive at all.
TEST(DetailsPanel, CdRomBusyAndNothingSelected)
{
    // The key is available here, so it is the medium and not a missing key that disables both
    // buttons.
    DriveEntry cd = drive(2, DriveKind::FileMode, keystate::LookedUp | keystate::KeyAvailable);
    cd.driveType = drivetype::CdRom;
    cd.deviceType = devicetype::CdRom;
    PanelState p = panelState(&cd, 0);
    EXPECT_FALSE(p.mainEnabled);
    EXPECT_FALSE(p.configureEnabled);
    EXPECT_EQ(p.roamText, u"Zentrox+ Roam is not enabled for this drive.");
    // Only the device type is set to CD-ROM and the drive type stays removable, so the device type
    // by itself must disable the main button.
    DriveEntry blankCd = drive(1, DriveKind::None);
    blankCd.deviceType = devicetype::CdRom;
    EXPECT_FALSE(panelState(&blankCd, 0).mainEnabled);

    DriveEntry busy = drive(2, DriveKind::FileMode, keystate::LookedUp | keystate::KeyAvailable);
    // The entry would otherwise be an ordinary drive with its key available. Busy must hide the
    // encryption labels and the button's text, while the drive letter stays visible.
    busy.busy = true;
    p = panelState(&busy, 0);
    EXPECT_FALSE(p.encryptionLabels);
    EXPECT_FALSE(p.mainEnabled);
    EXPECT_FALSE(p.mainText.has_value());
    EXPECT_EQ(p.drive, u"E:");

    // A blank drive and no selection share text 271; the enabled flag is what sets them apart.
    DriveEntry blank = drive(3, DriveKind::None);
    p = panelState(&blank, 0);
    EXPECT_EQ(p.mainText, std::optional<std::uint32_t>(271));
    EXPECT_TRUE(p.mainEnabled);
    EXPECT_EQ(p.capacity, u"7.45 GB");
    EXPECT_EQ(p.vendor, u"Acme");

    // A null entry means nothing is selected, and the panel must accept it.
    p = panelState(nullptr, 0);
    EXPECT_EQ(p.mainText, std::optional<std::uint32_t>(271));
    EXPECT_FALSE(p.mainEnabled);
    EXPECT_FALSE(p.driveFields);
    EXPECT_EQ(p.drive, u"");
}

} // namespace
} // namespace zxp::rdd
