/*
 * Checks what the folder-encryption filter and the access-control device answer to requests, and
 * what state those requests leave behind. The Filter fixture runs a FilterService behind a
 * DeviceServer inside the test process and opens a FilterDevice to it, so a test can send a
 * request as a program would and then look into the service object directly. Drives, disk, token
 * key and console user come from replaceable hooks that hold for the whole process; they are
 * installed before the service is made and put back after its server is gone. Other tests run
 * zxpfsd as its own process, or send raw or unprivileged requests to see what is refused.
 */
#include "clients/folderfilter/DrivePasswords.h"
#include "clients/folderfilter/FilterDevice.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "services/folderfilter/AccessControl.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/FilterService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

namespace zxp::folderfilter {
namespace {

using devicelink::testing::eventually;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The only key pair the fake token holds. Tests add 1 to either number to name a key it does not
// have.
constexpr std::uint32_t kKeyId = 0x11223344;
constexpr std::uint16_t kSubId = 7;

// A stand-in token key: a keystream that depends on key, IV and offset, self-inverse like the
// real one. Only kKeyId/kSubId is on the token.
std::uint32_t fakeTransform(uid_t, std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                            std::uint64_t offset, std::span<std::uint8_t> data)
{
    // Refused before the data is touched, so a caller's buffer is unchanged when the key is not
    // held.
    if (keyId != kKeyId || subId != kSubId)
        return FILTER_ERROR_NOT_FOUND;
    // The keystream comes from the IV and the position alone; the key pair only decides whether
    // the call succeeds. With the IV of driveBlock(), whose first byte is 1, byte 0 at offset 0 is
    // 1 * 31 + 0 + 0 + 5 = 0x24, which turns the constant's 0xFD into 0xD9. A second XOR with the
    // same IV and offset gives 0xFD back.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] ^= static_cast<std::uint8_t>(iv[(offset + i) % 20] * 31 + offset + i + 5);
    return 0;
}

// Encrypts the key-check constant from offset 0 under the given IV, which is the value a block
// stores to let a key be recognised. The result of the transform needs no check here, since the
// pair passed is the one it accepts; the user id is ignored.
Bytes keyCheckOf(const std::uint8_t iv[20])
{
    Bytes check(kKeyCheckConstant.begin(), kKeyCheckConstant.end());
    fakeTransform(0, kKeyId, kSubId, std::span<const std::uint8_t, 20>(iv, 20), 0, check);
    return check;
}

// Builds a block for the token's key whose stored check opens to the constant. With rightKey false
// one bit of the check is flipped: the token still has the key and the transform still succeeds,
// but the first byte comes out as 0xFC instead of 0xFD, as with a key that does not fit the drive.
DriveBlock driveBlock(std::uint32_t flags, bool rightKey = true)
{
    DriveBlock b{};
    storeLe32(b.data(), flags);
    storeLe32(b.data() + blockoff::keyId, kKeyId);
    b[blockoff::subId] = kSubId;
    b[blockoff::algorithm] = 3;
    // Twenty different bytes, from 1 up to 19 * 7 + 1 = 134, so a wrong IV position changes the
    // keystream.
    for (std::size_t i = 0; i < 20; ++i)
        b[blockoff::checkIv + i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Computed from the IV already in the block, so the IV has to be filled in first.
    Bytes check = keyCheckOf(b.data() + blockoff::checkIv);
    if (!rightKey)
        check[0] ^= 1;
    std::copy(check.begin(), check.end(), b.begin() + blockoff::keyCheck);
    return b;
}

// A failed ASSERT here leaves only this helper, not the test that called it; the failure is
// recorded and the test goes on. Calling it again for the same name replaces the value, which
// tests do in their loops.
void setServiceValue(std::u16string_view name, std::uint32_t value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kServiceKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(name, value), win::ERROR_SUCCESS);
}

// Gives each test a running service and an open client, with two drives to work on: E, a removable
// medium on disk 2, and C, a fixed drive on disk 0. Both are plain folders below the machine
// state, so no mount is needed.
class Filter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_removable = platform::placePath(platform::Place::MachineState) / "media" / "stick";
        m_fixed = platform::placePath(platform::Place::MachineState) / "media" / "system";
        fs::create_directories(m_removable);
        fs::create_directories(m_fixed);
        FilterSeamsForTesting seams;
        // Knows upper-case letters only. A request for 'e' therefore succeeds only if the letter's
        // case is folded before the lookup.
        seams.drive = [this](char letter) -> std::optional<DriveInfo> {
            if (letter == 'E')
                return DriveInfo{m_removable, 2, true};
            if (letter == 'C')
                return DriveInfo{m_fixed, 0, false};
            return std::nullopt;
        };
        seams.transform = fakeTransform;
        // Stands in for opening the whole disk: disk 2 gives the image file, other disks an
        // invalid descriptor. The path is read when the hook is called, so it may be assigned
        // further down.
        seams.disk = [this](const DriveInfo& drive) {
            return platform::UniqueFd(drive.disk == 2 ? ::open(m_diskImage.c_str(), O_RDONLY | O_CLOEXEC) : -1);
        };
        m_diskImage = platform::placePath(platform::Place::MachineState) / "media" / "stick.img";
        {
            // Byte i holds the low byte of i * 13, so a read can be checked by position. The
            // braces around the stream close it, which flushes the 1024 bytes to the file before a
            // test reads them.
            std::ofstream image(m_diskImage, std::ios::binary);
            for (int i = 0; i < 1024; ++i)
                image.put(static_cast<char>(i * 13));
        }
        // The client's side of the token, separate from the service's hook above: FilterDevice
        // uses it to work with the caller's own key.
        setOwnKeyTransformForTesting(
            [](std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv, std::uint64_t offset,
               std::span<std::uint8_t> data) { return fakeTransform(::getuid(), keyId, subId, iv, offset, data); });
        // Reads the member at each call, so a test can put a user on the console after the service
        // has started.
        seams.console = [this]() -> std::optional<uid_t> { return m_console; };
        setFilterSeamsForTesting(seams);
        // Made after the hooks are in place, and before the server, whose session callback goes
        // through this pointer.
        m_service = std::make_unique<FilterService>();
        devicelink::DeviceServerOptions o;
        o.socketPath = devicelink::devicePath(kFilterDeviceName);
        m_server = std::make_unique<devicelink::DeviceServer>(
            o, [this](const devicelink::PeerCredentials& p) { return m_service->makeSession(p); });
        ASSERT_TRUE(m_server->start());
        ASSERT_TRUE(m_device.open());
    }

    void TearDown() override
    {
        // The client and the server go first, so no request is handled once the hooks are back to
        // their defaults. The service object itself lives on until the fixture is destroyed.
        m_device.close();
        m_server.reset();
        setFilterSeamsForTesting({});
        setOwnKeyTransformForTesting(nullptr);
        platform::RegistryKey machine;
        // Removes the values setServiceValue() wrote, so they do not reach the next test. If the
        // key cannot be opened there is nothing to do and no failure is reported.
        if (machine.open(win::HKEY_LOCAL_MACHINE, u"", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            (void)machine.deleteTree(kServiceKey);
    }

    // Sends a 512-byte request; the answer replaces it. Returns 0 or the call's error.
    std::uint32_t request(std::uint32_t code, Bytes& buffer)
    {
        std::uint32_t returned = 0;
        if (!m_device.ioctl(code, buffer, &returned))
            return m_device.lastError();
        // An answer has the size of its request. A difference marks the test as failed, but 0 is
        // still returned, because the call itself succeeded.
        EXPECT_EQ(returned, buffer.size());
        return 0;
    }

    // Asks for a fresh mix table. The packet carries the tag and, at byte 8, the address of a
    // table in this function, which is filled through that address during the call; the table
    // therefore has to outlive the request. Callers pass the returned copy to command().
    MixTable handOver()
    {
        MixTable table{};
        Bytes packet(32, 0);
        storeLe32(packet.data(), kHandOverTag);
        storeLe64(packet.data() + 8, reinterpret_cast<std::uintptr_t>(table.data()));
        EXPECT_EQ(request(IOCTL_ZXKPFSD_COMMAND, packet), 0u);
        return table;
    }

    // Sends one command packet: tag at byte 0, command at 4, value at 8. Mixing comes last, since
    // it works on the finished fields, and it takes in the table and a process id. A pid of 0
    // means this process; another number produces a packet that does not fit its sender.
    std::uint32_t command(std::uint32_t cmd, std::uint64_t value, const MixTable& table, std::uint32_t pid = 0)
    {
        Bytes packet(32, 0);
        storeLe32(packet.data(), kCommandTag);
        storeLe32(packet.data() + 4, cmd);
        storeLe64(packet.data() + 8, value);
        mixPacket(packet.data(), table, pid != 0 ? pid : static_cast<std::uint32_t>(::getpid()));
        return request(IOCTL_ZXKPFSD_COMMAND, packet);
    }

    // Returns the state word the answer holds at byte 4 for the drive letter at byte 8. The first
    // word has to be all ones; a request with zeros there is refused as malformed.
    std::uint32_t accessState(char letter)
    {
        Bytes b(512, 0);
        storeLe32(b.data(), 0xFFFFFFFF);
        b[8] = static_cast<std::uint8_t>(letter);
        EXPECT_EQ(request(IOCTL_ZXKPFSD_DRIVEACCESSQUERY, b), 0u);
        return loadLe32(b.data() + 4);
    }

    // The letter takes byte 0 and the block follows from byte 1, so the block's 32-bit fields are
    // unaligned in the request and are best read with the loadLe32 helpers.
    std::uint32_t writeBlock(char letter, const DriveBlock& block)
    {
        Bytes b(512, 0);
        b[0] = static_cast<std::uint8_t>(letter);
        std::copy(block.begin(), block.end(), b.begin() + 1);
        storeLe32(b.data() + 253, 2);
        return request(IOCTL_ZXKPFSD_WRITEDRIVEBLOCK, b);
    }

    // The block is copied out whatever the result, so on an error it holds only what is in the
    // buffer and the return value has to be looked at first.
    std::uint32_t readBlock(char letter, DriveBlock& block)
    {
        Bytes b(512, 0);
        b[0] = static_cast<std::uint8_t>(letter);
        const std::uint32_t r = request(IOCTL_ZXKPFSD_READDRIVEBLOCK, b);
        std::copy_n(b.begin() + 1, kDriveBlockSize, block.begin());
        return r;
    }

    // Empty means nobody is on the console, which is how each test starts.
    std::optional<uid_t> m_console;
    fs::path m_removable, m_fixed, m_diskImage;
    std::unique_ptr<FilterService> m_service;
    // Declared after the service so that it is destroyed before it: its callback makes sessions
    // from the service.
    std::unique_ptr<devicelink::DeviceServer> m_server;
    FilterDevice m_device;
};

// No server runs here. Opening fails, and a request on the device that never opened fails as well.
TEST(FilterMissing, CannotBeOpened)
{
    FilterDevice device;
    EXPECT_FALSE(device.open());
    Bytes b(512);
    EXPECT_FALSE(device.ioctl(IOCTL_ZXKPFSD_QUERYPOLICY, b));
}

TEST(FilterServiceProcess, ServesAsItsOwnProcessUntilTold)
{
    devicelink::testing::ServiceProcess service("zxpfsd", devicelink::devicePath(kFilterDeviceName));
    ASSERT_TRUE(service.running());
    FilterDevice device;
    ASSERT_TRUE(device.open());
    // Filled with 0xEE so that the zero policy expected below has to come from the service and
    // cannot be left over from the request.
    Bytes policy(512, 0xEE);
    std::uint32_t returned = 0;
    ASSERT_TRUE(device.ioctl(IOCTL_ZXKPFSD_QUERYPOLICY, policy, &returned));
    EXPECT_EQ(returned, 512u);
    EXPECT_EQ(loadLe32(policy.data()), 0u);
    device.close();
    // The service ends with status 0 when told to stop, and its device can no longer be opened
    // afterwards.
    EXPECT_EQ(service.stop(), 0);
    EXPECT_FALSE(device.open());
}

// A value is used only when both its type and its size are right: four bytes typed as binary fail
// on the type, two bytes typed as DWORD on the size. In either case the built-in default holds,
// the same as when the key does not exist.
TEST(FilterSettingsMachine, ValuesCountOnlyAsFourByteDwords)
{
    const FilterSettings d;
    EXPECT_EQ(d.filterFlags, 0u);
    EXPECT_EQ(d.espProtect, 1u);
    EXPECT_EQ(d.removablePolicy, 0u);
    const auto dword = [](std::uint32_t v) {
        return Bytes{Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16),
                     Bytes::value_type(v >> 24)};
    };
    struct Case
    {
        const char* what;
        win::DWORD type;
        Bytes data;
        bool taken;
    } cases[] = {
        {"a DWORD", win::REG_DWORD, dword(0x21), true},
        {"zero", win::REG_DWORD, dword(0), true},
        {"a QWORD", win::REG_QWORD, Bytes{0x21, 0, 0, 0, 0, 0, 0, 0}, false},
        {"binary of four bytes", win::REG_BINARY, dword(0x21), false},
        {"two bytes", win::REG_DWORD, Bytes{0x21, 0}, false},
        {"text", win::REG_SZ, Bytes{'1', 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // Each case gets an environment of its own, so a value written by an earlier case cannot
        // answer for this one.
        testing::ScopedTestEnvironment machine;
        EXPECT_EQ(filterSettings().filterFlags, d.filterFlags) << "no key";
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kServiceKey), win::ERROR_SUCCESS);
        for (const char16_t* name : {kFilterFlagsValue, kEspProtectValue, kRemovableMediaPolicyValue})
            ASSERT_EQ(key.writeValue(name, c.type, c.data), win::ERROR_SUCCESS);
        // Reading just the first byte is enough because the accepted values, 0x21 and 0, fit into
        // one. The all-ones value is a filler; for a refused case the comparisons use the
        // defaults.
        const std::uint32_t want = c.taken ? c.data[0] : 0xFFFFFFFF;
        const FilterSettings s = filterSettings();
        EXPECT_EQ(s.filterFlags, c.taken ? want : d.filterFlags) << c.what;
        EXPECT_EQ(s.espProtect, c.taken ? want : d.espProtect) << c.what;
        EXPECT_EQ(s.removablePolicy, c.taken ? want : d.removablePolicy) << c.what;
    }
}

TEST(FilterSettingsMachine, EspIsProtectedAtStartUnlessTheValueSaysZero)
{
    const struct
    {
        const char* what;
        std::optional<std::uint32_t> value;
        bool protectedAtStart;
    } cases[] = {{"no value", std::nullopt, true}, {"0", 0u, false}, {"1", 1u, true}, {"2", 2u, true}};
    for (const auto& c : cases) {
        testing::ScopedTestEnvironment machine;
        if (c.value)
            setServiceValue(kEspProtectValue, *c.value);
        // A new service is made for each case, since the start value is what is being tested. Any
        // value but 0 switches the protection on, as the case with 2 shows.
        EXPECT_EQ(FilterService().isEspProtected(), c.protectedAtStart) << c.what;
    }
}

// Drives, folders and discs already written depend on this value; it never changes.
TEST(FilterConstants, KeyCheckConstantIsFrozen)
{
    EXPECT_EQ(Bytes(kKeyCheckConstant.begin(), kKeyCheckConstant.end()),
              (Bytes{0xFD, 0x99, 0xDC, 0x65, 0xD3, 0xC1, 0x5B, 0x4C}));
    EXPECT_EQ(kHandOverTag, 0x3D738824u);
    EXPECT_EQ(kCommandTag, 0xBF418C1Eu);
}

// Two registrations need two unregistrations: after the first one the process still counts as
// registered, after the second it does not, and a third is an error. The count never goes below
// zero.
TEST_F(Filter, RegistrationIsCountedPerProcessAndMixedWithTheHandedTable)
{
    const MixTable table = handOver();
    EXPECT_NE(table, MixTable{});
    const pid_t self = ::getpid();
    EXPECT_EQ(command(CMD_REGISTER, 0, table), 0u);
    EXPECT_EQ(command(CMD_REGISTER, 0, table), 0u);
    EXPECT_TRUE(m_service->isRegistered(self));
    EXPECT_EQ(command(CMD_UNREGISTER, 0, table), 0u);
    EXPECT_TRUE(m_service->isRegistered(self));
    EXPECT_EQ(command(CMD_UNREGISTER, 0, table), 0u);
    EXPECT_FALSE(m_service->isRegistered(self));
    EXPECT_NE(command(CMD_UNREGISTER, 0, table), 0u);

    // A new hand-over replaces the old table, so packets mixed with the old one stop working at
    // once. A client has to keep the latest table.
    const MixTable next = handOver();
    EXPECT_NE(next, table) << "every hand-over gives a fresh table";
    EXPECT_NE(command(CMD_REGISTER, 0, table), 0u) << "mixed with the old table";
    EXPECT_NE(command(CMD_REGISTER, 0, next, static_cast<std::uint32_t>(self) + 1), 0u) << "mixed with another pid";
    EXPECT_FALSE(m_service->isRegistered(self));
}

TEST_F(Filter, RegistrationEndsWithTheProcesssHandle)
{
    const MixTable table = handOver();
    ASSERT_EQ(command(CMD_REGISTER, 0, table), 0u);
    ASSERT_TRUE(m_service->isRegistered(::getpid()));
    // Closes without unregistering, as a process that dies would. The server notices the closed
    // connection on its own thread, so the test waits for the change instead of checking at once.
    m_device.close();
    EXPECT_TRUE(eventually([&] { return !m_service->isRegistered(::getpid()); }));
}

TEST_F(Filter, DetectorAnnouncesItselfOnlyUnderItsOwnPid)
{
    const MixTable table = handOver();
    const auto self = static_cast<std::uint64_t>(::getpid());
    // The packet is mixed correctly for this process; it is refused because the pid in the value
    // is not the sender's.
    EXPECT_NE(command(CMD_START, self + 1, table), 0u);
    EXPECT_EQ(command(CMD_START, self, table), 0u);
    EXPECT_TRUE(m_service->isAnnounced(::getpid()));
    EXPECT_EQ(command(CMD_EXIT, self, table), 0u);
    EXPECT_FALSE(m_service->isAnnounced(::getpid()));
}

TEST_F(Filter, PathNoticesTravelInline)
{
    const MixTable table = handOver();
    const char oldPath[] = "/home/user/Documents/Private";
    const char newPath[] = "/home/user/Documents/Renamed";
    // The value is the address of a zero-terminated path in the caller. The service ends up with
    // the text, in the order sent, and address 0 is refused.
    EXPECT_EQ(command(CMD_PATH_CHANGED, reinterpret_cast<std::uintptr_t>(oldPath), table), 0u);
    EXPECT_EQ(command(CMD_PATH_CHANGED, reinterpret_cast<std::uintptr_t>(newPath), table), 0u);
    EXPECT_EQ(m_service->recentPathNotices(), (std::vector<std::string>{oldPath, newPath}));
    EXPECT_NE(command(CMD_PATH_CHANGED, 0, table), 0u);
}

TEST_F(Filter, DriveBlocksAreKeptOnTheDriveWithTheFiltersFlags)
{
    DriveBlock block = driveBlock(BLOCK_FILE_MODE_VERIFIED | BLOCK_PRESENT);
    ASSERT_EQ(writeBlock('E', block), 0u);
    // The file holds the block and four bytes more.
    EXPECT_EQ(fs::file_size(m_removable / kDriveBlockFile), kDriveBlockSize + 4);
    DriveBlock read{};
    ASSERT_EQ(readBlock('e', read), 0u);
    EXPECT_EQ(loadLe32(read.data()), BLOCK_FILE_MODE_VERIFIED | BLOCK_PRESENT);
    // The flag word is compared separately above, so the comparison starts at byte 4, behind it.
    EXPECT_TRUE(std::equal(read.begin() + 4, read.end(), block.begin() + 4));
    EXPECT_FALSE(fs::exists(m_removable / kEncryptedDiskMarker));

    // The marker file belongs to full-disk blocks only: the file-mode block written above left
    // none, and removing the block takes the marker away too.
    ASSERT_EQ(writeBlock('E', driveBlock(BLOCK_FULL_DISK)), 0u);
    EXPECT_TRUE(fs::exists(m_removable / kEncryptedDiskMarker));

    ASSERT_EQ(writeBlock('E', driveBlock(BLOCK_REMOVE | BLOCK_DISCARD)), 0u);
    // Reading a drive without a block succeeds and gives zeros; it is not an error. Callers have
    // to look at the present flag.
    ASSERT_EQ(readBlock('E', read), 0u);
    EXPECT_EQ(read, DriveBlock{}) << "no block: zeros without the present flag";
    EXPECT_FALSE(fs::exists(m_removable / kEncryptedDiskMarker));
}

// A set-up's first full-disk write puts the medium's record on the stick before the block; when the
// record cannot be written the drive keeps no block. (Written records: the drive detector's full-disk
// medium test, against the real driver host.)
TEST_F(Filter, FullDiskSetUpWithoutTheWritersKeyOrADriverHostStoresNothing)
{
    // The two errors show the order of the checks. A key check that does not come out is refused
    // as access denied before a driver host is asked for; with the right key the request gets
    // further and fails because there is no host.
    const struct
    {
        bool rightKey;
        std::uint32_t error;
    } cases[] = {{false, FILTER_ERROR_ACCESS_DENIED}, {true, FILTER_ERROR_NOT_SUPPORTED}};
    for (const auto& c : cases) {
        EXPECT_EQ(writeBlock('E', driveBlock(BLOCK_FULL_DISK | BLOCK_FULL_DISK_SETUP | 0x4, c.rightKey)), c.error);
        EXPECT_FALSE(fs::exists(m_removable / kDriveBlockFile)) << c.rightKey;
    }
    // Later writes of a full-disk block, and its removal, leave the record alone without a host.
    ASSERT_EQ(writeBlock('E', driveBlock(BLOCK_FULL_DISK)), 0u);
    // The drive already has a full-disk block, so the set-up flag no longer calls for a record and
    // the write succeeds. On an empty drive the same flag failed above.
    EXPECT_EQ(writeBlock('E', driveBlock(BLOCK_FULL_DISK | BLOCK_FULL_DISK_SETUP)), 0u);
    EXPECT_EQ(writeBlock('E', driveBlock(BLOCK_REMOVE)), 0u);
    EXPECT_FALSE(fs::exists(m_removable / kDriveBlockFile));
}

TEST_F(Filter, DriveBlockRequestsWithoutAMediumOrWithADamagedBlockFail)
{
    DriveBlock block{};
    // An unknown letter and a fixed drive give the same answer, no medium, while a character that
    // is not a letter is a malformed request. Reading and writing agree on this.
    const struct
    {
        char letter;
        std::uint32_t error;
    } cases[] = {{'Q', FILTER_ERROR_NO_MEDIA_IN_DRIVE},
                 {'C', FILTER_ERROR_NO_MEDIA_IN_DRIVE},
                 {'?', FILTER_ERROR_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        EXPECT_EQ(readBlock(c.letter, block), c.error) << c.letter;
        EXPECT_EQ(writeBlock(c.letter, driveBlock(BLOCK_FULL_DISK)), c.error) << c.letter;
    }
    ASSERT_EQ(writeBlock('E', driveBlock(BLOCK_FULL_DISK)), 0u);
    // The block file's mode may not let its owner write, so that right is added before the test
    // damages the file.
    fs::permissions(m_removable / kDriveBlockFile, fs::perms::owner_write, fs::perm_options::add);
    // Opening for both reading and writing keeps the content, so only the first byte is replaced
    // and the file keeps its length.
    std::fstream(m_removable / kDriveBlockFile, std::ios::in | std::ios::out | std::ios::binary).put('\x7F');
    EXPECT_EQ(readBlock('E', block), FILTER_ERROR_FILE_CORRUPT) << "a damaged block is not a missing one";
}

TEST_F(Filter, DriveAccessStateFollowsTheBlockAndTheKey)
{
    // With file mode a missing key denies only the encrypted folder, and the drive stays usable;
    // with full disk the whole drive is denied. The passive flag overrides this: the same block
    // and missing key then read as an ordinary drive.
    const struct
    {
        const char* what;
        std::optional<std::uint32_t> flags;
        bool rightKey;
        std::uint32_t passive;
        std::uint32_t expected;
    } cases[] = {
        {"no block", std::nullopt, true, 0, ACCESS_ORDINARY},
        {"file mode, key on token", BLOCK_FILE_MODE_VERIFIED, true, 0, ACCESS_ENCRYPTED | ACCESS_ENCRYPTED_FOLDER},
        {"file mode, key missing", BLOCK_FILE_MODE_VERIFIED, false, 0,
         ACCESS_ENCRYPTED | ACCESS_ENCRYPTED_FOLDER | ACCESS_ENCRYPTED_FOLDER_DENIED},
        {"full disk, key on token", BLOCK_FULL_DISK, true, 0, ACCESS_ENCRYPTED},
        {"full disk, key missing", BLOCK_FULL_DISK, false, 0, ACCESS_DENIED},
        {"passive filter", BLOCK_FULL_DISK, false, 1, ACCESS_ORDINARY},
    };
    for (const auto& c : cases) {
        // Written in every round, 0 included, because a value stays in the registry for the
        // following rounds of the same test.
        setServiceValue(kFilterFlagsValue, c.passive);
        fs::remove(m_removable / kDriveBlockFile);
        if (c.flags) {
            ASSERT_EQ(writeBlock('E', driveBlock(*c.flags, c.rightKey)), 0u);
        }
        EXPECT_EQ(accessState('E'), c.expected) << c.what;
    }
    EXPECT_EQ(accessState('C'), ACCESS_ORDINARY);
    EXPECT_EQ(accessState('Z'), ACCESS_ORDINARY) << "an ordinary drive never reads as access denied";
    // The first word is 0 here instead of all ones, so the request is refused although the letter
    // is valid.
    Bytes malformed(512, 0);
    malformed[8] = 'E';
    EXPECT_EQ(request(IOCTL_ZXKPFSD_DRIVEACCESSQUERY, malformed), FILTER_ERROR_INVALID_PARAMETER);
}

// The filter holds no user's keys: what a caller's client proves with the caller's own token is
// all it goes by, and a request that bypasses the client proves nothing.
TEST_F(Filter, KeyAnswersComeOnlyFromTheCallersOwnToken)
{
    ASSERT_EQ(writeBlock('E', driveBlock(BLOCK_FULL_DISK)), 0u);
    // A plain link without FilterDevice in between, so nothing adds a proof to the request and the
    // test decides what is sent.
    devicelink::DeviceHandle raw;
    ASSERT_TRUE(raw.open(devicelink::devicePath(kFilterDeviceName)));
    const struct
    {
        const char* what;
        std::optional<Bytes> proof;
        std::uint32_t state;
    } cases[] = {
        {"no proof", std::nullopt, ACCESS_DENIED},
        {"a wrong proof", Bytes(8, 0), ACCESS_DENIED},
        {"the constant", Bytes(kKeyCheckConstant.begin(), kKeyCheckConstant.end()), ACCESS_ENCRYPTED},
        {"a proof of the wrong size", Bytes(7, 0), 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        Bytes b(512, 0);
        storeLe32(b.data(), 0xFFFFFFFF);
        b[8] = 'E';
        // The proof follows the 512-byte request. The value expected is the constant itself, which
        // is what the block's key check turns back into under the right key. Eight other bytes
        // count as no key; seven bytes make the whole request invalid.
        if (c.proof)
            b.insert(b.end(), c.proof->begin(), c.proof->end());
        devicelink::DeviceReply reply;
        ASSERT_TRUE(raw.call(IOCTL_ZXKPFSD_DRIVEACCESSQUERY, b, reply)) << c.what;
        // All ones in the table marks a case that has to fail as a request, so there is no state
        // to read.
        if (c.state == 0xFFFFFFFF) {
            EXPECT_EQ(reply.error, FILTER_ERROR_INVALID_PARAMETER) << c.what;
            continue;
        }
        ASSERT_EQ(reply.error, 0u) << c.what;
        ASSERT_EQ(reply.data.size(), 512u) << c.what;
        EXPECT_EQ(loadLe32(reply.data.data() + 4), c.state) << c.what;
    }
    Bytes check(512, 0);
    devicelink::DeviceReply reply;
    ASSERT_TRUE(raw.call(IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, check, reply));
    EXPECT_EQ(reply.error, FILTER_ERROR_NOT_FOUND);
}

TEST_F(Filter, KeyCheckTransformIsTheTokenKeysEncryptionAndItsOwnInverse)
{
    const DriveBlock block = driveBlock(BLOCK_FILE_MODE_VERIFIED);
    Bytes b(512, 0);
    std::copy(block.begin(), block.end(), b.begin());
    // In this request the block starts at byte 0 and the eight bytes to transform sit at 253.
    std::copy(kKeyCheckConstant.begin(), kKeyCheckConstant.end(), b.begin() + 253);
    ASSERT_EQ(request(IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, b), 0u);
    EXPECT_EQ(Bytes(b.begin() + 253, b.begin() + 261), keyCheckOf(block.data() + blockoff::checkIv));
    // Sends the first answer back unchanged. The transform is a XOR with the same keystream, so
    // the second pass restores the constant.
    ASSERT_EQ(request(IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, b), 0u);
    EXPECT_TRUE(std::equal(kKeyCheckConstant.begin(), kKeyCheckConstant.end(), b.begin() + 253));

    b[blockoff::subId] = kSubId + 1;
    EXPECT_EQ(request(IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, b), FILTER_ERROR_NOT_FOUND);
}

// Raw read access goes to a medium's owner as a descriptor of its whole disk, and to nobody else.
TEST_F(Filter, RawDiskAccessHandsTheMediumsOwnerADescriptorOfItsDisk)
{
    // Byte 0 switches the access on or off, and the disk number follows at byte 1, unaligned.
    const auto grantRequest = [](std::uint32_t disk, bool on) {
        Bytes b(512, 0);
        b[0] = on ? 1 : 0;
        storeLe32(b.data() + 1, disk);
        return b;
    };
    Bytes grant = grantRequest(2, true);
    ASSERT_EQ(request(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, grant), 0u);
    platform::UniqueFd raw = m_device.rawDisk(2);
    ASSERT_TRUE(raw.valid());
    std::uint8_t sector[512];
    ASSERT_EQ(::pread(raw.get(), sector, sizeof sector, 0), 512);
    EXPECT_EQ(sector[3], 39) << "the bytes of the disk the medium is on";
    // The grant covers the disk asked for; disk 3 was never requested, so the client has no
    // descriptor for it.
    EXPECT_FALSE(m_device.rawDisk(3).valid());

    Bytes withdraw = grantRequest(2, false);
    ASSERT_EQ(request(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, withdraw), 0u);
    // Withdrawing ends what the client will hand out from now on. The descriptor taken earlier is
    // already open in this process and keeps reading until it is closed.
    EXPECT_FALSE(m_device.rawDisk(2).valid());
    EXPECT_EQ(::pread(raw.get(), sector, 1, 0), 1) << "a descriptor handed out stays the caller's";

    // A fixed disk and a disk no medium is on are never opened.
    for (std::uint32_t disk : {0u, 9u}) {
        // Disk 0 belongs to the fixed drive C and no drive names disk 9; both are answered as
        // having no medium.
        Bytes b = grantRequest(disk, true);
        EXPECT_EQ(request(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, b), FILTER_ERROR_NO_MEDIA_IN_DRIVE) << disk;
        EXPECT_FALSE(m_device.rawDisk(disk).valid());
    }

    // Another user, who does not own the medium's folder, gets nothing.
    auto session = m_service->makeSession({::getpid(), 60001, 60001});
    // The session above is made directly with another user's numbers, which tests the owner check
    // without needing a second account or a connection.
    devicelink::DeviceReply reply;
    session->handle(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, grantRequest(2, true), reply);
    EXPECT_EQ(reply.error, FILTER_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(reply.descriptor.valid());
}

// As root with a loop device: the descriptor the filter hands over reads the disk under the mount.
TEST_F(Filter, RawDiskAccessReadsTheLoopDeviceUnderAMountedMedium)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::Ext4Mount);
    const fs::path image = m_removable.parent_path() / "loop.img";
    const fs::path mountPoint = m_removable.parent_path() / "loop-mnt";
    fs::create_directories(mountPoint);
    const std::string make = "mkfs.ext4 -q -F " + image.string() + " 4M >/dev/null 2>&1";
    // Mounted read-only, so that the image file and the disk under the mount stay alike while both
    // are read.
    const std::string mount = "mount -o loop,ro " + image.string() + " " + mountPoint.string();
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 is not available";
    ASSERT_EQ(std::system(mount.c_str()), 0) << mount;
    // Replaces the fixture's hooks as a whole: E and C are gone, and with no disk hook set the
    // descriptor cannot come from the image file of SetUp().
    FilterSeamsForTesting seams;
    seams.drive = [&](char letter) -> std::optional<DriveInfo> {
        if (letter == 'G')
            return DriveInfo{mountPoint, 4, true};
        return std::nullopt;
    };
    setFilterSeamsForTesting(seams);
    Bytes grant(512, 0);
    grant[0] = 1;
    storeLe32(grant.data() + 1, 4);
    const std::uint32_t granted = request(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, grant);
    platform::UniqueFd raw = m_device.rawDisk(4);
    // An ext4 superblock starts at byte 1024 and is 1024 bytes long, so the first 2048 bytes
    // include all of it.
    std::vector<char> fromDisk(2048), fromImage(2048);
    // Results are only collected here and asserted after the umount. An ASSERT at this point would
    // leave the test with the loop device still mounted.
    const bool read = raw.valid() && ::pread(raw.get(), fromDisk.data(), fromDisk.size(), 0) == 2048;
    std::ifstream(image, std::ios::binary).read(fromImage.data(), static_cast<std::streamsize>(fromImage.size()));
    // Closed before the umount, so this process no longer holds the loop device open.
    raw.reset();
    Bytes withdraw(512, 0);
    storeLe32(withdraw.data() + 1, 4);
    (void)request(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, withdraw);
    EXPECT_EQ(std::system(("umount " + mountPoint.string()).c_str()), 0) << "the test's own mount stays";
    ASSERT_EQ(granted, 0u);
    ASSERT_TRUE(read);
    EXPECT_EQ(fromDisk, fromImage) << "the superblock read through the descriptor is the image's";
}

TEST_F(Filter, SmallRequestsAnswerAsTheirCallersExpect)
{
    // Set after the service was started, so the policy has to be read from the registry when it is
    // asked for.
    setServiceValue(kRemovableMediaPolicyValue, 0x21);
    Bytes policy(512, 0xEE);
    ASSERT_EQ(request(IOCTL_ZXKPFSD_QUERYPOLICY, policy), 0u);
    EXPECT_EQ(loadLe32(policy.data()), 0x21u);

    Bytes grant(512, 0);
    grant[0] = 1;
    storeLe32(grant.data() + 1, 2); // unaligned
    ASSERT_EQ(request(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, grant), 0u);
    EXPECT_TRUE(m_service->hasDiskAccessOverride(::getpid(), 2));
    EXPECT_FALSE(m_service->hasDiskAccessOverride(::getpid() + 1, 2)) << "for the calling process only";
    grant[0] = 0;
    ASSERT_EQ(request(IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, grant), 0u);
    EXPECT_FALSE(m_service->hasDiskAccessOverride(::getpid(), 2));

    Bytes exclude(512, 0);
    // The disk number is at byte 0, the letter at 4 and the switch at 5. The mark is kept by disk
    // number, and no drive of the fixture has to be on that disk.
    storeLe32(exclude.data(), 3);
    exclude[4] = 'F';
    exclude[5] = 1;
    ASSERT_EQ(request(IOCTL_ZXKPFSD_SETDRIVEEXCLUDED, exclude), 0u);
    EXPECT_TRUE(m_service->isDiskExcluded(3));

    Bytes logout(32, 0);
    EXPECT_EQ(request(IOCTL_ZXKPFSD_LOGOUT, logout), 0u);

    DriveBlock full = driveBlock(0);
    // Byte 200 lies in the block's reserved part, which comes back cleared, while everything
    // before that part comes back as sent.
    full[200] = 0x55;
    Bytes prepare(512, 0);
    std::copy(full.begin(), full.end(), prepare.begin());
    ASSERT_EQ(request(IOCTL_ZXKPFSD_PREPAREFULLDISKBLOCK, prepare), 0u);
    EXPECT_EQ(prepare[200], 0) << "the reserved tail is the filter's";
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + blockoff::reserved, prepare.begin()));
}

// A drive opens decrypted at login only with the key the logged-in token holds, proved by the
// block's key check; logout asks the overlay to take every view away.
TEST_F(Filter, DriveViewKeyComesOnlyFromTheTokenThatHoldsTheDrivesKey)
{
    DriveBlock fileMode = driveBlock(BLOCK_FILE_MODE_VERIFIED);
    for (std::size_t i = 0; i < 32; ++i)
        fileMode[blockoff::wrappedKey + i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::size_t i = 0; i < 20; ++i)
        fileMode[blockoff::wrapIv + i] = static_cast<std::uint8_t>(i * 3);
    // The key the client should arrive at: the 32 wrapped bytes run through the token key under
    // the block's wrap IV from offset 0.
    Bytes dataKey(fileMode.begin() + blockoff::wrappedKey, fileMode.begin() + blockoff::wrappedKey + 32);
    fakeTransform(0, kKeyId, kSubId, std::span<const std::uint8_t, 20>(fileMode.data() + blockoff::wrapIv, 20), 0,
                  dataKey);
    // Only the key id differs; the stored check is still right. The case fails because the token
    // does not hold that key.
    DriveBlock otherKey = fileMode;
    storeLe32(otherKey.data() + blockoff::keyId, kKeyId + 1);
    const struct
    {
        const char* what;
        std::optional<DriveBlock> block;
        char letter;
        std::uint32_t expected;
    } cases[] = {
        {"the token's key", fileMode, 'E', 0},
        {"unverified file mode", driveBlock(BLOCK_FILE_MODE), 'E', 0},
        {"a key check that does not come out", driveBlock(BLOCK_FILE_MODE_VERIFIED, false), 'E',
         FILTER_ERROR_NOT_FOUND},
        {"a key the token does not hold", otherKey, 'E', FILTER_ERROR_NOT_FOUND},
        {"a full-disk block", driveBlock(BLOCK_FULL_DISK), 'E', FILTER_ERROR_NOT_SUPPORTED},
        {"no block", std::nullopt, 'E', FILTER_ERROR_NOT_SUPPORTED},
        {"a fixed drive", std::nullopt, 'C', FILTER_ERROR_NO_MEDIA_IN_DRIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty drive, so that the cases without a block do not find the
        // one written before.
        fs::remove(m_removable / kDriveBlockFile);
        if (c.block) {
            ASSERT_EQ(writeBlock('E', *c.block), 0u);
        }
        SecureBuffer keyAndIv;
        ASSERT_EQ(tokenDriveViewKey(static_cast<std::uint8_t>(c.letter), keyAndIv), c.expected);
        if (c.expected != 0)
            continue;
        // 32 bytes of data key followed by 16 bytes of IV. The IV is the first 16 of the block's
        // 20 check IV bytes.
        ASSERT_EQ(keyAndIv.size(), 48u);
        // Only this block was given wrapped key bytes and a wrap IV, so only here is there an
        // expected key to compare with.
        if (c.block == fileMode) {
            EXPECT_TRUE(std::equal(dataKey.begin(), dataKey.end(), keyAndIv.data()));
        }
        EXPECT_TRUE(std::equal(keyAndIv.data() + 32, keyAndIv.data() + 48, c.block->data() + blockoff::checkIv))
            << "the data IV is the block's";
    }

    std::vector<std::pair<std::string, std::size_t>> asked;
    setDriveViewRequestForTesting([&](const std::string& root, std::span<const std::uint8_t> keyAndIv) {
        asked.emplace_back(root, keyAndIv.size());
    });
    Bytes logout(32, 0);
    EXPECT_EQ(request(IOCTL_ZXKPFSD_LOGOUT, logout), 0u);
    // The hook holds a reference to the local list and must not stay installed when the test
    // returns.
    setDriveViewRequestForTesting(nullptr);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::size_t>>{{"", 0}})) << "every view goes";
}

// Excluding a disk from the filter holds for every user of the machine: not an ordinary user's
// to change.
TEST_F(Filter, OnlyAnAdministratorExcludesADisk)
{
    // Opens the way to the device for an ordinary account, so that the refusal comes from the
    // service and not from the file system.
    zxp::testing::grantUnprivilegedAccess(devicelink::devicePath(kFilterDeviceName).parent_path());
    // The result is a number that tells the failures apart: 1 the device did not open, 2 the
    // exclusion was accepted, 3 it was refused with another error. 0 is the expected refusal.
    const int answer = zxp::testing::runUnprivileged([] {
        FilterDevice device;
        if (!device.open())
            return 1;
        Bytes exclude(512, 0);
        storeLe32(exclude.data(), 3);
        exclude[4] = 'F';
        exclude[5] = 1;
        std::uint32_t returned = 0;
        if (device.ioctl(IOCTL_ZXKPFSD_SETDRIVEEXCLUDED, exclude, &returned))
            return 2;
        return device.lastError() == FILTER_ERROR_ACCESS_DENIED ? 0 : 3;
    });
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(m_service->isDiskExcluded(3));
}

// Writes the key as UTF-16, low byte first, with a two-byte terminator: "ab" becomes 61 00 62 00
// 00 00.
Bytes driverKeyPayload(std::u16string_view key)
{
    Bytes b;
    for (char16_t c : key) {
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    b.insert(b.end(), {0, 0});
    return b;
}

// The access-control filter's device: optical drives marked excluded by an administrator only,
// burning announced until the caller's handle closes, malformed driver keys refused.
TEST(AccessControlDevice, RecordsMarksFromAdministratorsAndAnnouncementsPerHandle)
{
    AccessControlService service;
    devicelink::DeviceServerOptions o;
    o.socketPath = devicelink::devicePath(kAccessControlDeviceName);
    o.socketMode = 0666;
    devicelink::DeviceServer server(o, [&](const devicelink::PeerCredentials& p) { return service.makeSession(p); });
    ASSERT_TRUE(server.start());
    const auto call = [](devicelink::DeviceHandle& link, std::uint32_t code, const Bytes& payload) {
        devicelink::DeviceReply reply;
        // All ones means the call did not get through at all, which keeps it apart from an error
        // the service answered.
        return link.call(code, payload, reply) ? reply.error : 0xFFFFFFFFu;
    };
    devicelink::DeviceHandle link;
    ASSERT_TRUE(link.open(o.socketPath));
    const std::u16string key = u"{4d36e965-e325-11ce-bfc1-08002be10318}\\0001";
    ASSERT_EQ(call(link, IOCTL_ZXPACFLT_OPTICAL_EXCLUDED, driverKeyPayload(key)), 0u) << "root administers";
    EXPECT_TRUE(service.isOpticalExcluded(key));
    EXPECT_EQ(call(link, IOCTL_ZXPACFLT_OPTICAL_NOT_EXCLUDED, driverKeyPayload(key)), 0u);
    EXPECT_FALSE(service.isOpticalExcluded(key));

    Bytes inner = driverKeyPayload(u"ab");
    inner[2] = 0; // a terminator inside
    // In order: no bytes at all, a terminator with no key before it, an odd length, a key without
    // a terminator, one with a terminator in the middle, and one a character longer than the
    // limit. The checks after the loop show that none of them left a mark.
    const Bytes malformed[] = {
        {}, {0, 0}, {'a', 0, 'b'}, {'a', 0, 'b', 0}, inner, driverKeyPayload(std::u16string(kMaxDriverKey + 1, u'x'))};
    for (const Bytes& payload : malformed)
        EXPECT_EQ(call(link, IOCTL_ZXPACFLT_OPTICAL_EXCLUDED, payload), FILTER_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(service.excludedOpticalDrives().empty());
    EXPECT_EQ(call(link, 0x220014, {}), FILTER_ERROR_INVALID_FUNCTION);

    // The announcement is kept under the caller's process id. It ends by the matching request or,
    // as tested next, when the handle that made it closes.
    EXPECT_EQ(call(link, IOCTL_ZXPACFLT_PROGRAM_START, {}), 0u);
    EXPECT_TRUE(service.isBurning(::getpid()));
    EXPECT_EQ(call(link, IOCTL_ZXPACFLT_PROGRAM_END, {}), 0u);
    EXPECT_FALSE(service.isBurning(::getpid()));
    EXPECT_EQ(call(link, IOCTL_ZXPACFLT_PROGRAM_START, {}), 0u);
    link.close(); // a program that dies without saying so
    EXPECT_TRUE(eventually([&] { return !service.isBurning(::getpid()); }));

    zxp::testing::grantUnprivilegedAccess(o.socketPath.parent_path());
    const int answer = zxp::testing::runUnprivileged([&] {
        devicelink::DeviceHandle user;
        if (!user.open(o.socketPath))
            return 1;
        return call(user, IOCTL_ZXPACFLT_OPTICAL_EXCLUDED, driverKeyPayload(key)) == FILTER_ERROR_ACCESS_DENIED ? 0 : 2;
    });
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(service.isOpticalExcluded(key)) << "a mark holds for every user: not an ordinary user's";
}

// The access-control device of zxpfsd as its unit runs it, to an ordinary account: the burns it may
// announce are bounded whatever the number of its handles, those of a process that ended no longer
// count even while a handle it handed on stays open, and another account still announces.
TEST(AccessControlDevice, AnAccountsAnnouncementsAreBoundedAndEndWithItsProcesses)
{
    // The service process inherits this mask when it is started. The test's own mask is put back
    // right after, so that files it creates later are not affected.
    const mode_t mask = ::umask(0077);
    devicelink::testing::ServiceProcess service("zxpfsd", devicelink::devicePath(kFilterDeviceName));
    ::umask(mask);
    ASSERT_TRUE(service.running());
    const fs::path socket = devicelink::devicePath(kAccessControlDeviceName);
    zxp::testing::grantUnprivilegedAccess(socket);
    // Announces on the handles in turn until the device refuses: how many it took, or 255 for an
    // answer other than the bound's.
    const auto announce = [](std::vector<devicelink::DeviceHandle>& links) {
        // Tries one more announcement per handle than the account may have, so even a single
        // handle reaches the bound. A refusal moves on to the next handle. If the bound held per
        // handle, three of them would take three times as many; the total shows that it holds for
        // the account.
        int taken = 0;
        for (auto& link : links) {
            for (unsigned i = 0; i <= kMaxBurnsPerAccount; ++i) {
                devicelink::DeviceReply reply;
                if (!link.call(IOCTL_ZXPACFLT_PROGRAM_START, {}, reply))
                    return 255;
                if (reply.error == FILTER_ERROR_NOT_ENOUGH_QUOTA)
                    break;
                if (reply.error != 0)
                    return 255;
                ++taken;
            }
        }
        return taken;
    };
    // Keeps the helper process alive: it blocks reading one end until the last writing end is
    // closed. It has to close its own copy of the writing end first, or it would wait for itself.
    int keep[2];
    ASSERT_EQ(::pipe(keep), 0);
    const int first = zxp::testing::runUnprivileged([&] {
        std::vector<devicelink::DeviceHandle> links(3);
        for (auto& link : links)
            if (!link.open(socket))
                return 254;
        const int taken = announce(links);
        // A process it started keeps the handles; this one ends.
        if (::fork() == 0) {
            ::close(keep[1]);
            char c;
            (void)!::read(keep[0], &c, 1);
            ::_exit(0);
        }
        return taken;
    });
    ::close(keep[0]);
    EXPECT_EQ(first, static_cast<int>(kMaxBurnsPerAccount));
    // The same account announces again while the helper still holds the first process's handles.
    // Reaching the full number once more shows that the ended process's burns were dropped
    // although its connections are open.
    const int next = zxp::testing::runUnprivileged([&] {
        std::vector<devicelink::DeviceHandle> links(1);
        return links[0].open(socket) ? announce(links) : 254;
    });
    EXPECT_EQ(next, static_cast<int>(kMaxBurnsPerAccount)) << "what the ended process announced still counts";
    ::close(keep[1]);

    devicelink::DeviceHandle root;
    ASSERT_TRUE(root.open(socket));
    devicelink::DeviceReply reply;
    ASSERT_TRUE(root.call(IOCTL_ZXPACFLT_PROGRAM_START, {}, reply));
    EXPECT_EQ(reply.error, 0u) << "another account announces";
}

TEST_F(Filter, MalformedRequestsAreRefused)
{
    // Rows with byte 0 set to 0 are wrong in size or code: 511 is one byte short of a policy
    // query, and logout and commands take 32 bytes. The other rows have the right size and one bad
    // byte; 0x80 at byte 3 sets the top bit of the block's flag word, 0x80000000.
    const struct
    {
        std::uint32_t code;
        std::size_t size;
        std::size_t badByte;
        std::uint8_t badValue;
        std::uint32_t error;
    } cases[] = {
        {IOCTL_ZXKPFSD_QUERYPOLICY, 511, 0, 0, FILTER_ERROR_INVALID_PARAMETER},
        {IOCTL_ZXKPFSD_LOGOUT, 512, 0, 0, FILTER_ERROR_INVALID_PARAMETER},
        {IOCTL_ZXKPFSD_COMMAND, 16, 0, 0, FILTER_ERROR_INVALID_PARAMETER},
        {0x0FA42FFC, 512, 0, 0, FILTER_ERROR_INVALID_FUNCTION},
        {IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, 512, 0, 2, FILTER_ERROR_INVALID_PARAMETER},
        {IOCTL_ZXKPFSD_SETDRIVEEXCLUDED, 512, 5, 9, FILTER_ERROR_INVALID_PARAMETER},
        {IOCTL_ZXKPFSD_PREPAREFULLDISKBLOCK, 512, 3, 0x80, FILTER_ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        Bytes b(c.size, 0);
        b[4] = 'E';
        // Applied after the letter, so a row's bad byte wins if both name the same place. The
        // shortest row has 16 bytes, so both indexes stay inside the buffer.
        b[c.badByte] = c.badValue;
        EXPECT_EQ(request(c.code, b), c.error) << std::hex << c.code;
    }
}

// The client works these requests itself (the end-to-end runs are the detector's tests); here a
// letter the machine's volume map does not name and malformed flags.
TEST_F(Filter, PortableReaderPasswordsNeedAMappedDriveAndPlainFlags)
{
    Bytes apply(512, 0);
    apply[0] = 'E';
    apply[1] = 1;
    // The fixture's hook knows E, but these requests go by the machine's volume map, which does
    // not.
    EXPECT_EQ(request(IOCTL_ZXKPFSD_APPLYPASSWORD, apply), FILTER_ERROR_NO_MEDIA_IN_DRIVE);
    Bytes state(512, 0);
    state[0] = 'E';
    EXPECT_EQ(request(IOCTL_ZXKPFSD_QUERYROAMPASSWORD, state), FILTER_ERROR_NO_MEDIA_IN_DRIVE);
    Bytes unlock(512, 0);
    unlock[0] = 'E';
    unlock[1] = 1;
    EXPECT_EQ(request(IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD, unlock), FILTER_ERROR_NO_MEDIA_IN_DRIVE);
    // 0 and 1 are both valid and get as far as the drive lookup. With 2 the answer changes to an
    // invalid parameter although E is still not mapped, so the flags are checked before the drive.
    unlock[1] = 0;
    EXPECT_EQ(request(IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD, unlock), FILTER_ERROR_NO_MEDIA_IN_DRIVE);
    unlock[1] = 2;
    EXPECT_EQ(request(IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD, unlock), FILTER_ERROR_INVALID_PARAMETER);
    apply[2] = 7;
    EXPECT_EQ(request(IOCTL_ZXKPFSD_APPLYPASSWORD, apply), FILTER_ERROR_INVALID_PARAMETER);
}

TEST_F(Filter, RootOnlyRequests)
{
    // An ordinary user can check the refusals only; the remaining steps are skipped.
    if (::geteuid() != 0) {
        Bytes esp(512, 0);
        EXPECT_EQ(request(IOCTL_ZXKPFSD_ESPPROTECT, esp), FILTER_ERROR_ACCESS_DENIED);
        Bytes key(512, 0);
        EXPECT_EQ(request(IOCTL_ZXKPFSD_QUERYREMOVABLEKEY, key), FILTER_ERROR_ACCESS_DENIED);
        GTEST_SKIP() << "the rest needs a root peer";
    }
    // The steps build on each other. Each answer gives the state before the request, so the first
    // one reports 1, the protection a service starts with when no value is set; repeating an
    // operation reports the state it already had.
    const struct
    {
        std::uint32_t op;
        std::uint32_t previous;
        bool protectedAfter;
    } steps[] = {{0, 1, false}, {0, 0, false}, {1, 0, true}, {1, 1, true}};
    for (const auto& s : steps) {
        Bytes esp(512, 0);
        storeLe32(esp.data(), s.op);
        // Filler that is neither 0 nor 1, so the previous state has to be written by the service.
        storeLe32(esp.data() + 4, 0xFFFFFFFF);
        ASSERT_EQ(request(IOCTL_ZXKPFSD_ESPPROTECT, esp), 0u);
        EXPECT_EQ(loadLe32(esp.data() + 4), s.previous);
        EXPECT_EQ(m_service->isEspProtected(), s.protectedAfter);
    }
    Bytes unknownOp(512, 0);
    storeLe32(unknownOp.data(), 2);
    EXPECT_EQ(request(IOCTL_ZXKPFSD_ESPPROTECT, unknownOp), FILTER_ERROR_INVALID_PARAMETER);
}

TEST_F(Filter, RemovableKeyGoesOnlyToAVerifiedKeyOfTheConsoleUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the full-disk driver's request needs a root peer";
    const DriveBlock block = driveBlock(BLOCK_FULL_DISK);
    // The request names the key at byte 1 and its sub id at 5, then carries the check IV at 11 to
    // 30 and the check itself at 31 to 38. The call succeeds in every case here; whether a key was
    // found is told by the word at byte 39, where 0 means yes.
    auto ask = [&](bool rightVerifier) {
        Bytes b(512, 0);
        b[0] = 3;
        storeLe32(b.data() + 1, kKeyId);
        b[5] = kSubId;
        std::copy_n(block.begin() + blockoff::checkIv, 20, b.begin() + 11);
        std::copy_n(block.begin() + blockoff::keyCheck, 8, b.begin() + 31);
        if (!rightVerifier)
            b[31] ^= 1;
        EXPECT_EQ(request(IOCTL_ZXKPFSD_QUERYREMOVABLEKEY, b), 0u);
        return b;
    };
    EXPECT_NE(loadLe32(ask(true).data() + 39), 0u) << "nobody on the console";
    m_console = ::getuid();
    // The right user is on the console, but one flipped bit in the check is enough for no key to
    // be given.
    EXPECT_NE(loadLe32(ask(false).data() + 39), 0u);
    const Bytes found = ask(true);
    ASSERT_EQ(loadLe32(found.data() + 39), 0u);
    // XOR over zeros leaves the bare keystream, so the key handed out is the 32 bytes the token
    // key produces from offset 64 under the check IV. The first one uses IV byte 64 % 20 = 4,
    // which is 29: 29 * 31 + 64 + 5 = 968, stored as 0xC8.
    Bytes expected(32, 0);
    fakeTransform(0, kKeyId, kSubId, std::span<const std::uint8_t, 20>(block.data() + blockoff::checkIv, 20), 64,
                  expected);
    EXPECT_EQ(Bytes(found.begin() + 45, found.begin() + 77), expected);
}

} // namespace
} // namespace zxp::folderfilter
