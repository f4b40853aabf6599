// The drive table built from a scripted source: candidates, exclusions, sibling units, capacity
// texts, the list's rows and menus, and the container record kept apart from the detector's flag.
#include "media/drive-detector/core/DriveDiscovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DriveList.h"
#include "media/drive-detector/core/tests/DriveFakes.h"
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace code = codes::detector;
namespace ff = folderfilter;

// Joins a scripted source, recording seams and one table that lives for the whole test. Drives
// added by earlier builds stay in the source and show up again in later ones, and the recorded
// calls pile up until a test clears them.
class DriveTableTest : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    ScriptedDriveSource source;
    FakeSeams fake;
    DriveTable table;

    // Writes the exclusion list under the filter's service key. A build picks up the list as it
    // stands at that moment, so a test can write it between two builds and see the state change.
    void exclude(std::u16string_view list,
                 std::u16string_view keyName = u"SYSTEM\\CurrentControlSet\\Services\\ZXMFENC")
    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, keyName), 0);
        ASSERT_EQ(key.writeString(kExclusionsValue, list), 0);
    }
    // Changes one letter's facts but rebuilds the whole table, then returns a copy of that
    // letter's entry. The copy does not follow later builds.
    DriveEntry build(char letter, const DriveFacts& facts, std::uint32_t policyWord = 0)
    {
        source.set(letter, facts);
        BuildDriveTable(table, source, fake.seams, policyWord);
        return table.snapshot(letter);
    }
};

// Neither value decides alone. SD counts when the volume is removable but not when it is fixed,
// SATA counts for optical drives only, and drive type 4 is refused even on USB. Full-disk
// encryption is narrower: of these cases only USB and FireWire allow it, so an SD card is a
// candidate for file mode alone.
TEST(DriveCandidates, BusAndDriveTypeDecide)
{
    const struct
    {
        const char* what;
        std::uint32_t driveType, busType;
        bool candidate, fullDisk;
    } cases[] = {
        {"USB stick", drivetype::Removable, bus::Usb, true, true},
        {"internal SATA disk", drivetype::Fixed, bus::Sata, false, false},
        {"USB hard disk", drivetype::Fixed, bus::Usb, true, true},
        {"FireWire disk", drivetype::Fixed, bus::Ieee1394, true, true},
        {"SD reader, fixed volume", drivetype::Fixed, bus::Sd, false, false},
        {"SD reader, removable volume", drivetype::Removable, bus::Sd, true, false},
        {"MMC removable", drivetype::Removable, bus::Mmc, true, false},
        {"unknown bus, removable", drivetype::Removable, bus::Unknown, true, false},
        {"SATA, removable", drivetype::Removable, bus::Sata, false, false},
        {"optical", drivetype::CdRom, bus::Sata, true, false},
        {"network", 4, bus::Usb, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsCandidate(c.driveType, c.busType), c.candidate) << c.what;
        EXPECT_EQ(IsFullDiskAllowed(c.driveType, c.busType), c.fullDisk) << c.what;
    }
    EXPECT_EQ(GetBusTypeName(bus::Usb), u"BusTypeUSB");
    // A bus without a name of its own gets the fallback text and not an empty one.
    EXPECT_EQ(GetBusTypeName(bus::Sata), u"BusTypeUnknown");
}

// Units step by 1024 and the text keeps three significant digits: 12,900,000 / 1,048,576 is
// 12.302, shown as 12.3 MB, and 8,000,000,000 / 2^30 is 7.4506, shown as 7.45 GB. Whole digits are
// not cut, so 1023 Bytes keeps all four. TB is the last unit, so 2000 TB does not step up again,
// and zero still gets its decimals.
TEST(DriveCandidates, CapacityTexts)
{
    const struct
    {
        std::uint64_t bytes;
        std::u16string_view text;
    } cases[] = {
        {0, u"0.00 Bytes"},          {512, u"512 Bytes"},      {1023, u"1023 Bytes"},          {1024, u"1.00 KB"},
        {1536, u"1.50 KB"},          {12'900'000, u"12.3 MB"}, {8'000'000'000ull, u"7.45 GB"}, {5ull << 40, u"5.00 TB"},
        {2000ull << 40, u"2000 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCapacity(c.bytes), c.text) << c.bytes;
}

TEST(DriveExclusions, ItemsMatchWholeWithoutCaseOrBlanks)
{
    const std::u16string_view id = u"USB\\VID_0951&PID_1666";
    EXPECT_TRUE(matchesExclusionList(u"  usb\\vid_0951&pid_1666  ;USB\\VID_1111&PID_2222", id));
    EXPECT_TRUE(matchesExclusionList(u"USB\\VID_1111&PID_2222; usb\\vid_0951&pid_1666", id));
    // An item that is only the beginning of the id does not match, and neither does one that goes
    // on past its end. A plain prefix or substring search would exclude whole vendors by accident.
    EXPECT_FALSE(matchesExclusionList(u"USB\\VID_0951", id));
    EXPECT_FALSE(matchesExclusionList(u"USB\\VID_0951&PID_1666&REV_0100", id));
    // Items that are empty after trimming match nothing, so stray semicolons in the list exclude
    // no drive.
    EXPECT_FALSE(matchesExclusionList(u"; ;", id));
}

TEST_F(DriveTableTest, UsbStickIdentifiedAndClassified)
{
    const DriveEntry e = build('E', stick(64));
    EXPECT_TRUE(e.present);
    EXPECT_TRUE(e.candidate);
    EXPECT_EQ(e.label, u"STICK");
    EXPECT_EQ(e.capacityText, u"7.45 GB");
    EXPECT_EQ(e.state, state::NotEncrypted);
    EXPECT_FALSE(e.excluded);
    // The plain volume was looked at under raw access, which went again.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"raw on 64", "raw off 64", "include E"}));
    const auto rows = driveListRows(table.snapshots());
    // Only letters the source knows as candidates become rows, so the other letters of the table
    // add nothing.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, u"E:");
    EXPECT_EQ(rows[0].status, u"Not Encrypted");
}

// An empty label is replaced by a text chosen from the drive type, not from the bus: the second
// drive keeps the stick's other facts and still becomes a local disk.
TEST_F(DriveTableTest, UnlabelledVolumesAndDrivesOfNoInterest)
{
    DriveFacts blank = stick(64);
    blank.label.clear();
    EXPECT_EQ(build('E', blank).label, u"Removable Disk");
    DriveFacts fixed = stick(65);
    fixed.label.clear();
    fixed.driveType = drivetype::Fixed;
    EXPECT_EQ(build('F', fixed).label, u"Local Disk");
    DriveFacts share = stick(66);
    share.ofInterest = false;
    const DriveEntry e = build('G', share);
    EXPECT_TRUE(e.present);
    EXPECT_FALSE(e.candidate);
    // 'E' and 'F' are still in the source from the builds above. 'G' is present but no candidate,
    // so three drives give two rows.
    EXPECT_EQ(driveListRows(table.snapshots()).size(), 2u);
}

// The key name is written in another case than the fixture's default, and the item has blanks and
// small letters; both must still match.
TEST_F(DriveTableTest, ExclusionListInAnyCaseOfTheFilterKey)
{
    exclude(u" usb\\vid_0951&pid_1666 ;USB\\VID_1111&PID_2222", u"SYSTEM\\CurrentControlSet\\Services\\Zxmfenc");
    const DriveEntry e = build('E', stick(64));
    EXPECT_TRUE(e.excluded);
    EXPECT_EQ(e.state, state::Excluded);
    EXPECT_EQ(fake.calls.back(), "exclude E");
    // Raw access stays granted to an excluded drive.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "raw off 64"), 1);
    // The calls run on, off, on, exclude. The first pair belongs to the look at the volume, and
    // the second grant is the one the excluded drive keeps.
    EXPECT_EQ(fake.calls[fake.calls.size() - 2], "raw on 64");
}

TEST_F(DriveTableTest, StickWithACdRomUnit)
{
    DriveFacts f = stick(64);
    f.foreignSibling = true;
    EXPECT_EQ(build('E', f).state, state::DeviceNotSupported);
    // The exclusion is checked ahead of the foreign unit on the same stick: identical facts now
    // give Excluded instead of DeviceNotSupported.
    exclude(u"USB\\VID_0951&PID_1666");
    EXPECT_EQ(build('E', f).state, state::Excluded);
    EXPECT_EQ(GetDriveStatusText(table.snapshot('E')), u"Not Encrypted - (Drive In Exclusions List)");
}

TEST_F(DriveTableTest, ExFatStickShowsItsFileSystem)
{
    DriveFacts f = stick(64);
    f.fileSystem = u"exFAT";
    const DriveEntry e = build('E', f);
    EXPECT_EQ(e.state, state::FileSystemNotSupported);
    // The file system's name comes from the drive's facts and is put into the text, so the user
    // sees what was found.
    EXPECT_EQ(GetDriveStatusText(e), u"File System exFAT not supported");
    EXPECT_EQ(GetDriveIcon(e), 2);
}

TEST_F(DriveTableTest, FullDiskDriveAtHandGoesToTheService)
{
    // Block flags are scripted by disk number, not by letter, so 70 has to match the number given
    // to stick().
    fake.blockFlags[70] = ff::BLOCK_PRESENT | ff::BLOCK_FULL_DISK;
    const DriveEntry e = build('H', stick(70));
    EXPECT_EQ(e.state, state::Encrypted);
    EXPECT_EQ(e.kind, DriveKind::FullDiskEncrypted);
    EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), "reauth 70"), fake.calls.end());
    // Logged out: still handed over, so the service can unlock it at login.
    fake.calls.clear();
    // The missing login changes the state to LoginRequired. The calls were cleared just before, so
    // the "reauth 70" found below must come from this second build.
    fake.keyResult = code::NotLoggedIn;
    EXPECT_EQ(build('H', stick(70)).state, state::LoginRequired);
    EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), "reauth 70"), fake.calls.end());
}

TEST_F(DriveTableTest, ContainerMountedFlagSurvivesItsRecordBeingQueriedAgain)
{
    fake.blockFlags[71] = ff::BLOCK_PRESENT | BLOCK_CONTAINER;
    DriveEntry e = build('K', stick(71));
    EXPECT_EQ(e.kind, DriveKind::Container);
    ASSERT_TRUE(e.containerMounted);
    EXPECT_EQ(GetDriveStatusText(e), u"Encrypted - Mounted as /run/vd/K");
    // Classified again (a token event): the record is zeroed and filled again, the flag and the
    // mount point stay, and the drive is not mounted twice.
    int mounts = 0;
    // Replaced only after the first build has mounted the drive, so the counter sees repeated
    // mounts alone and has to stay at 0.
    fake.seams.mountContainer = [&](DriveEntry&) {
        ++mounts;
        return 0u;
    };
    BuildDriveTable(table, source, fake.seams, 0);
    e = table.snapshot('K');
    // One query for each of the two builds: the record is read afresh even though the drive is
    // already mounted.
    EXPECT_EQ(fake.containerQueries, 2);
    EXPECT_EQ(mounts, 0);
    EXPECT_TRUE(e.containerMounted);
    const std::uint32_t keyId = e.containerInfo.keyId;
    EXPECT_EQ(keyId, 0x1234u);
    EXPECT_EQ(GetDriveStatusText(e), u"Encrypted - Mounted as /run/vd/K");
}

TEST_F(DriveTableTest, DiskLettersAndRemoval)
{
    source.set('E', stick(64));
    source.set('F', stick(64));
    source.set('G', stick(65));
    // Bit 0 stands for 'A', so 'E' is bit 4 and 'F' bit 5, together 0x30. 'G' sits on disk 65 and
    // must not appear.
    EXPECT_EQ(GetDiskLetters(source, 64), (1u << 4) | (1u << 5));
    BuildDriveTable(table, source, fake.seams, 0);
    source.remove('F');
    // Refreshes a single letter. The source no longer has 'F', so its entry is reset, state
    // included, while 'E' and 'G' remain as the two rows.
    RefreshDrive(table, 'F', source, fake.seams, 0);
    const DriveEntry f = table.snapshot('F');
    EXPECT_FALSE(f.present);
    EXPECT_FALSE(f.candidate);
    EXPECT_EQ(f.state, 0u);
    EXPECT_EQ(driveListRows(table.snapshots()).size(), 2u);
}

TEST_F(DriveTableTest, BusyClaimsAreOnePerDriveAndCounted)
{
    // Claiming tests and sets in one step: the second claim is refused until the first holder
    // releases the drive.
    EXPECT_TRUE(table.claim('E'));
    EXPECT_FALSE(table.claim('E'));
    // A refresh while busy keeps the drive busy.
    build('E', stick(64));
    // The rebuild fills the entry again from the source, but the claim is not one of the drive's
    // facts and has to survive. Losing it would let a second operation start on the drive.
    EXPECT_TRUE(table.snapshot('E').busy);
    EXPECT_EQ(table.busyCount(), 1);
    std::vector<std::thread> threads;
    // Runs 21 threads, 'F' to 'Z', each with its own letter, so no claim may be refused although
    // all share one table. The letter is captured by value because the loop goes on changing it.
    // An unguarded count would drift over the 2,100 claims and releases.
    for (char letter = 'F'; letter <= 'Z'; ++letter)
        threads.emplace_back([&, letter] {
            for (int i = 0; i < 100; ++i) {
                ASSERT_TRUE(table.claim(letter));
                table.update(letter, [](DriveEntry& d) { d.changed = !d.changed; });
                table.release(letter);
            }
        });
    for (auto& t : threads)
        t.join();
    // 'E' stayed claimed while the threads ran, so this last release has to bring the count from 1
    // to exactly 0.
    table.release('E');
    EXPECT_EQ(table.busyCount(), 0);
}

// Makes an entry with just the fields the list functions look at, so texts, icons and menus can be
// checked for any state without a source or a table.
DriveEntry listed(std::uint32_t state, DriveKind kind = DriveKind::None)
{
    DriveEntry e;
    e.letter = 'E';
    e.present = e.candidate = true;
    e.state = state;
    e.kind = kind;
    return e;
}

TEST(DriveListModel, IconsStatusesAndMenus)
{
    // Encrypting shows the part done, 1 / 3 = 33.33%. Decrypting shows the complement of the same
    // counters, 2 / 3 = 66.67%.
    DriveEntry converting = listed(2, DriveKind::FullDiskConverting);
    converting.progressTotal = 3;
    converting.progressDone = 1;
    converting.speedText = u"2 MB/s";
    EXPECT_EQ(GetDriveStatusText(converting), u"Encrypting 33.33%  2 MB/s");
    converting.decrypting = true;
    EXPECT_EQ(GetDriveStatusText(converting), u"Decrypting 66.67%  2 MB/s");
    // A total of 0 must not be divided by, and gives 0.00% even when decrypting, where the
    // complement would otherwise be 100%.
    converting.progressTotal = 0;
    EXPECT_EQ(GetDriveStatusText(converting), u"Decrypting 0.00%  2 MB/s");
    // Large disks: the percentage is taken in 64 bits and never overflows.
    converting.decrypting = false;
    converting.progressTotal = 1ull << 40;
    converting.progressDone = 1ull << 39;
    EXPECT_EQ(GetDriveStatusText(converting), u"Encrypting 50.00%  2 MB/s");

    DriveEntry paused = listed(2, DriveKind::FullDiskPaused);
    paused.decrypting = true;
    EXPECT_EQ(GetDriveStatusText(paused), u"Decryption Paused");
    DriveEntry partitioned = listed(19);
    partitioned.diskNumber = 66;
    EXPECT_EQ(GetDriveStatusText(partitioned), u"Partitioned drive not supported (Disk 66)");
    DriveEntry busy = listed(2);
    // Busy wins over the state for both text and icon: state 2 alone would give icon 1, as the
    // table below shows.
    busy.busy = true;
    EXPECT_EQ(GetDriveStatusText(busy), u"Working...");
    EXPECT_EQ(GetDriveIcon(busy), 10);

    // Several states share an icon, such as 7 and 28 or 10 and 15. States 3 and 26 get icon 0, the
    // same as an entry with no state.
    const struct
    {
        std::uint32_t state;
        int icon;
    } icons[] = {{0, 0},  {2, 1},  {7, 2},  {28, 2}, {10, 3}, {15, 3}, {11, 4},
                 {12, 4}, {18, 7}, {20, 7}, {19, 8}, {23, 9}, {3, 0},  {26, 0}};
    for (const auto& i : icons)
        EXPECT_EQ(GetDriveIcon(listed(i.state)), i.icon) << i.state;

    DriveEntry optical = listed(1);
    // The device type is looked at before the state, and an optical drive has no menu at all. Code
    // that takes the first item has to check for an empty menu.
    optical.deviceType = devicetype::CdRom;
    EXPECT_EQ(GetDriveIcon(optical), 11);
    EXPECT_TRUE(driveMenu(optical, 0).empty());

    auto menu = driveMenu(listed(3), 0);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_TRUE(menu[0].enabled);
    // The item stays in the menu but is disabled, so a position in the menu does not tell whether
    // its command may run.
    EXPECT_FALSE(driveMenu(listed(15), 0)[0].enabled);

    menu = driveMenu(listed(2, DriveKind::FullDiskEncrypted), 0);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[1].command, cmd::Decrypt);
    // With 0x80 in the second argument the same drive offers RemoveEncryption in place of Decrypt;
    // the position in the menu does not change.
    menu = driveMenu(listed(2, DriveKind::FullDiskEncrypted), 0x80);
    EXPECT_EQ(menu[1].command, cmd::RemoveEncryption);
    EXPECT_EQ(menu[1].textId, 306u);
    // This entry was paused while decrypting. Its second item resumes through the set-up command
    // and not through Decrypt.
    menu = driveMenu(paused, 0);
    EXPECT_EQ(menu[1].textId, 305u);
    EXPECT_EQ(menu[1].command, cmd::SetupOrResume);
    // A busy file-mode drive keeps its removal item, disabled, so the menu keeps its shape while
    // work is going on.
    DriveEntry busyFile = listed(2, DriveKind::FileMode);
    busyFile.busy = true;
    menu = driveMenu(busyFile, 0);
    EXPECT_EQ(menu[1].command, cmd::RemoveEncryption);
    EXPECT_FALSE(menu[1].enabled);
}

} // namespace
} // namespace zxp::rdd
