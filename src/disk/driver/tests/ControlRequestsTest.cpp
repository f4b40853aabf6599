// Control requests over the real control device sockets, on image files: who may use each code,
// the system data block, and the disk and volume operations.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestEnvironment.h"

#include "clients/diskrecord/DriveSlotTable.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "devices/devicelink/DeviceServer.h"
#include "devices/kernel/ImageDevice.h"
#include "devices/kernel/System.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/VolumeDiscovery.h"
#include "disk/driver/VolumeTable.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"
#include "platform/named/NamedObjects.h"
#include "testing/ReadRest.h"

namespace zxp::fde {
namespace {

using namespace kernel;
using client::Device;
using client::FdeControlClient;
using client::FdeRequest;

// Gives an image of 2048 * 512 = 1048576 bytes, with 2047 as its last sector. The range cases and
// the expected disk sizes below are derived from it.
constexpr std::uint64_t kImageSectors = 2048;

// A disk image under the driver: its lower device, the disk object in the table, its filter.
struct ImageDisk
{
    // Members are destroyed in reverse order: first the filter, which was built on `disk`, then
    // the disk, then the lower device that the disk points to.
    std::unique_ptr<ImageDevice> lower;
    ZxpFdeDisk disk;
    std::unique_ptr<ZxpFdeFilterDevice> filter;
};

// Loads the real driver for each test and talks to it through its control devices, while also
// reaching into its context to set up or inspect state. A test calls `start` first, since
// `attach`, `block` and `makeBootDiskWithLoader` all go through `m_context`. Most then load the
// system data block or attach images before sending requests.
class ControlRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetKeyRequestSemaphore();
        // The adapter root is set through a free function and not through the driver context, so
        // `TearDown` has to put it back, as it does the administrator group that some tests set.
        SetNetworkAdapterRoot(m_folder / "net");
        m_host.parameters = &m_parameters;
        m_host.powerSupplyRoot.clear();
    }
    void TearDown() override
    {
        // This also runs after a test that did not call `start`, such as the file filter one, so
        // unloading has to cope with a driver that was not loaded.
        ZxpFdeUnload();
        m_disks.clear(); // the disk objects stay in the table until the driver unloads
        SetNetworkAdapterRoot({});
        SetAdministratorGroup(std::nullopt);
    }

    void start(bool privilegedCaller = true)
    {
        // The test process is itself the peer on the socket. Naming a user id 1000 above its own
        // as the privileged one turns the process into an ordinary caller.
        if (!privilegedCaller)
            m_host.privileged = PrivilegedPeers{::geteuid() + 1000, false};
        ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
        // Fetched again on every start, because a test may unload and start a second time, and the
        // pointer from the earlier load must not be used after that.
        m_context = ZxpFdeContext();
        ASSERT_NE(m_context, nullptr);
    }

    // An image of zeros with `sector0` at its start, attached as the next disk.
    ZxpFdeDisk& attach(const std::vector<std::uint8_t>& sector0 = {}, std::u16string name = {})
    {
        const std::filesystem::path path = m_folder / ("disk" + std::to_string(m_disks.size()) + ".img");
        std::filesystem::create_directories(m_folder);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // `sector0` may be longer than one sector, as in the tests that lay out 65 or 101 of
            // them, but it must not exceed the image: the copy below does not check.
            std::vector<char> zeros(kImageSectors * 512, 0);
            std::copy(sector0.begin(), sector0.end(), zeros.begin());
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        auto image = std::make_unique<ImageDisk>();
        ImageDeviceOptions options;
        options.path = path;
        options.deviceName = std::move(name);
        NTSTATUS status = STATUS_SUCCESS;
        image->lower = ImageDevice::open(options, status);
        EXPECT_TRUE(image->lower) << std::hex << status;
        image->filter = std::make_unique<ZxpFdeFilterDevice>(image->disk);
        EXPECT_NE(RegisterDiskObject(*m_context, image->disk, image->filter.get(), image->lower.get()), nullptr);
        image->disk.lowerDevice = image->lower.get();
        // The slot is read after registration. Tests rely on the numbers following the order of
        // attachment, so the first disk attached is selected as number 0.
        image->disk.diskNumber = image->disk.slotIndex;
        EXPECT_EQ(QueryDiskDevice(image->disk), STATUS_SUCCESS);
        m_disks.push_back(std::move(image));
        // The reference stays good while more disks are attached: the vector holds pointers, so
        // when it grows the pointers move and the disk objects stay where they are.
        return m_disks.back()->disk;
    }

    // The disk becomes the boot disk with the pre-boot files at their fixed sectors.
    void makeBootDiskWithLoader(ZxpFdeDisk& disk)
    {
        disk.bootDisk = 1;
        disk.loaderPresent = 1;
        disk.fixedSectorLayout = 1;
        // This flag belongs to the driver and not to the disk. Besides marking the loader as
        // present, it makes a request to remove the system data block fail with
        // `kResultNotSupported`.
        m_context->loaderFsPresent = true;
    }

    std::vector<std::uint8_t> readImageSector(std::size_t disk, std::uint64_t sector)
    {
        // `disk` is the position in `m_disks`, that is the order of attachment. The read goes
        // through the driver's own `ReadSectors`, not through the image file.
        std::vector<std::uint8_t> data(512);
        EXPECT_EQ(ReadSectors(m_disks[disk]->disk, sector, 1, data.data(), 0, 0), STATUS_SUCCESS);
        return data;
    }

    static std::uint32_t call(Device device, std::uint32_t code, FdeRequest& request,
                              NTSTATUS expected = STATUS_SUCCESS)
    {
        // Each call opens a connection of its own. Two outcomes come back: the status, checked
        // here, says whether the request was dispatched, and the returned result field says what
        // the handler decided. A refused request therefore usually passes the status check and
        // returns `kResultRefused`.
        FdeControlClient client;
        EXPECT_TRUE(client.open(device));
        EXPECT_EQ(client.call(code, request), expected);
        return request.result();
    }

    // Points into the live context, so writing through it changes the block in memory and not its
    // file. The address must be taken again after an unload.
    std::uint8_t* block() { return m_context->systemDataBlock.data(); }

    std::filesystem::path systemDataFile() const { return *kernelPathToHost(kSystemDataFilePath); }

    // Each test its own machine: the system data file and the device sockets live in its places.
    zxp::testing::ScopedTestEnvironment m_environment;
    // Members are initialised in the order they are declared, so the test environment above is in
    // place before `placePath` is asked for the machine state folder.
    std::filesystem::path m_folder = platform::placePath(platform::Place::MachineState) / "control-requests";
    MemoryParameterStore m_parameters;
    DriverHost m_host;
    CZXPFDE_Driver* m_context = nullptr;
    std::vector<std::unique_ptr<ImageDisk>> m_disks;
};

// --- Who may use which code ------------------------------------------------------------------------

TEST_F(ControlRequests, EveryPrivateCodeIsRefusedToAPeerThatIsNotPrivileged)
{
    start();
    // The device refuses such a peer before any code; the tables refuse it again, code by code.
    for (const ControlCode& entry : PrivateCodes()) {
        // The record has the exact size its code asks for and says so in its size field. The
        // length checks therefore pass, and the refusal can come only from the check of the peer.
        std::vector<std::uint8_t> buffer(entry.size, 0);
        zxp::storeLe32(buffer.data(), entry.size);
        ControlRequest request{entry.code, buffer, entry.size, entry.size, 0};
        ControlPeer stranger{1, ::geteuid() + 1000, ::getegid() + 1000, false};
        ASSERT_EQ(DispatchPrivateRequest(*m_context, stranger, request), STATUS_SUCCESS);
        EXPECT_EQ(zxp::loadLe32(buffer.data() + kRecordResult), kResultRefused) << std::hex << entry.code;
        EXPECT_EQ(entry.peers, CodePeers::Privileged) << std::hex << entry.code;
    }
}

TEST_F(ControlRequests, EveryKnownCodeIsAnsweredByItsHandlerWithItsRecordSize)
{
    start();
    // The handlers run for real here, so the block is loaded first, and no disk is attached that a
    // code could change.
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    ControlPeer root{1, 0, 0, true};
    for (bool publicDevice : {false, true}) {
        for (const ControlCode& entry : publicDevice ? PublicCodes() : PrivateCodes()) {
            if (entry.code == IOCTL_ZXPFDE_REMOVESYSTEMDATA)
                continue; // ends in passive mode, which the other codes would answer instead
            std::vector<std::uint8_t> buffer(entry.size, 0);
            ASSERT_GE(buffer.size(), kRecordSelector + 6u) << "code " << entry.code << " has no room for its selector";
            zxp::storeLe32(buffer.data(), entry.size);
            // The selector takes six bytes: two of 0xFFFF and a four-byte disk number. Number 40
            // matches no disk, so a handler that needs one answers with an error of its own.
            zxp::storeLe16(buffer.data() + kRecordSelector, 0xFFFF);
            zxp::storeLe32(buffer.data() + kRecordSelector + 2, 40); // no such disk
            ControlRequest request{entry.code, buffer, entry.size, entry.size, 0};
            const NTSTATUS status = publicDevice ? DispatchPublicRequest(*m_context, root, request)
                                                 : DispatchPrivateRequest(*m_context, root, request);
            ASSERT_EQ(status, STATUS_SUCCESS) << std::hex << entry.code;
            // Whether the handler succeeds does not matter here. `kResultUnhandled` is the one
            // result that would show that no handler filled in the record.
            EXPECT_NE(zxp::loadLe32(buffer.data() + kRecordResult), kResultUnhandled) << std::hex << entry.code;
            // A code with an `answerSize` returns that many bytes, others the size they were sent.
            // The retired codes further down show the difference: some take a large record and
            // return a normal one.
            EXPECT_EQ(request.information, entry.answerSize != 0 ? entry.answerSize : entry.size)
                << std::hex << entry.code;
        }
    }
}

TEST_F(ControlRequests, ThePublicDeviceServesEachCodeOnlyToThePeersItAdmits)
{
    start(false);
    // With no administrator group set, the process cannot be admitted through its own group, which
    // leaves it a plain user.
    SetAdministratorGroup(std::nullopt);
    {
        FdeControlClient privateDevice;
        ASSERT_TRUE(privateDevice.open(Device::Private));
        FdeRequest request;
        // The private device turns the peer away with a status, before any record is answered. The
        // public device below completes the request and puts its refusal in the result field.
        EXPECT_EQ(privateDevice.call(IOCTL_ZXPFDE_GETVERSION, request), STATUS_ACCESS_DENIED);
    }
    struct Case
    {
        std::uint32_t code;
        std::uint32_t size;
        std::uint32_t expected;
    };
    const Case cases[] = {
        // Re-seals the signed-in user's block: root or the single-sign-on component only.
        {IOCTL_ZXPFDE_PUB_SETLOGONUSERSSODATA, kLargeRecordSize, kResultRefused},
        // Wrapped disk key and administrator block: offline attack material.
        {IOCTL_ZXPFDE_GETSECURITYBLOCK, kLargeRecordSize, kResultRefused},
        {IOCTL_ZXPFDE_PUB_GETVERSION, kRecordSize, kResultSuccess},
        {0x80052FFC, kRecordSize, kResultRefused},
    };
    for (const Case& c : cases) {
        FdeRequest request(c.size);
        EXPECT_EQ(call(Device::Public, c.code, request), c.expected) << std::hex << c.code;
    }

    // A member of the administrator group reaches the security block code.
    SetAdministratorGroup(::getegid());
    FdeRequest request(kLargeRecordSize);
    // Only admission is tested, so any result other than a refusal will do; what the handler finds
    // after that depends on state this test does not set up.
    EXPECT_NE(call(Device::Public, IOCTL_ZXPFDE_GETSECURITYBLOCK, request), kResultRefused);
}

TEST_F(ControlRequests, TheHandedOverDigestAndTheBufferSecretStayOnThePrivateDevice)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // The handover copy is filled in by hand. The digest bytes run from 0xA0 to 0xB3, none of them
    // zero or 0x55, so each of the three possible outcomes below can be told apart.
    std::uint8_t* copy = m_context->handoverCopy;
    zxp::storeLe32(copy, handover::kMagic);
    zxp::storeLe32(copy + handover::kFlags, handover::kFlagDigestPresent | handover::kFlagAlwaysSet);
    for (int i = 0; i < 20; ++i)
        copy[handover::kPasswordDigest + i] = static_cast<std::uint8_t>(0xA0 + i);
    copy[handover::kUserSlot] = 3;

    FdeRequest pub;
    pub.setU32(520, 6);
    // The digest area goes in filled with 0x55. Reading zeros afterwards shows that the handler
    // cleared it, not merely that it skipped the copy, while the user slot at 540 is still
    // answered.
    for (int i = 0; i < 20; ++i)
        pub.setU8(566 + i, 0x55);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_QUERYSYSTEM, pub), kResultSuccess);
    EXPECT_EQ(pub.u8(540), 3);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(pub.u8(566 + i), 0) << i;

    FdeRequest priv;
    priv.setU32(520, 6);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, priv), kResultSuccess);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(priv.u8(566 + i), 0xA0 + i) << i;

    // Sub-request 8 is refused as a whole on the public device, unlike sub-request 6, which is
    // answered there without its digest. On the private device the length 32 comes back at 524 and
    // the secret itself at 550.
    FdeRequest secretPub;
    secretPub.setU32(520, 8);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_QUERYSYSTEM, secretPub), kResultRefused);
    FdeRequest secretPriv;
    secretPriv.setU32(520, 8);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, secretPriv), kResultSuccess);
    EXPECT_EQ(secretPriv.u32(524), 32u);
    EXPECT_EQ(std::memcmp(secretPriv.bytes().data() + 550, block() + sdb::kBufferSecret, 32), 0);
}

TEST_F(ControlRequests, PassiveModeFollowsEachDevicesTable)
{
    start();
    attach();
    m_context->passiveMode = true;
    // The same sub-request goes to both devices, so the differing answers come from their tables
    // and not from the handler.
    FdeRequest priv;
    priv.setU32(520, 5);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, priv), kResultSuccess);
    FdeRequest pub;
    pub.setU32(520, 5);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_QUERYSYSTEM, pub), kResultPassiveMode);
    FdeRequest layout(kLargeRecordSize);
    layout.selectDiskNumber(0);
    // The layout code is exempt from passive mode on the public device, whereas the sector write
    // below is stopped even on the private one. Neither device is open or closed as a whole; each
    // code has its own rule.
    EXPECT_NE(call(Device::Public, IOCTL_ZXPFDE_PUB_GETDISKLAYOUT, layout), kResultPassiveMode);
    FdeRequest write;
    write.selectDiskNumber(0);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_WRITESECTORS, write), kResultPassiveMode);
}

TEST_F(ControlRequests, RetiredAndNotYetServedCodesAnswerTheirFixedResults)
{
    start();
    struct Case
    {
        Device device;
        std::uint32_t code;
        std::uint32_t size;
        std::uint32_t expected;
        // The byte count that comes back, kept apart from `size` because it can be smaller: the
        // last retired public codes take a large record and answer with a normal one.
        std::uint32_t answered;
    };
    const Case cases[] = {
        {Device::Private, IOCTL_ZXPFDE_RETIRED_808, kRecordSize, kResultNotServed, kRecordSize},
        {Device::Private, IOCTL_ZXPFDE_RETIRED_822, kRecordSize, kResultDiskNotFound, kRecordSize},
        {Device::Private, IOCTL_ZXPFDE_RETIRED_833, kLargeRecordSize, kResultBadState, kLargeRecordSize},
        {Device::Private, IOCTL_ZXPFDE_RETIRED_8FD, kRecordSize, kResultIoFailed, kRecordSize},
        {Device::Private, 0x80042FFC, kRecordSize, kResultNotServed, kRecordSize},
        {Device::Public, IOCTL_ZXPFDE_RETIRED_83B, kLargeRecordSize, kResultRefused, kRecordSize},
        {Device::Public, IOCTL_ZXPFDE_PUB_RETIRED_837, kLargeRecordSize, kResultNotServed, kRecordSize},
        {Device::Public, IOCTL_ZXPFDE_PUB_UPGRADEBOOTLOADER, kRecordSize, kResultNotServed, kRecordSize},
    };
    for (const Case& c : cases) {
        FdeRequest request(c.size);
        FdeControlClient client;
        ASSERT_TRUE(client.open(c.device));
        std::uint32_t returned = 0;
        // Uses the client directly, not `call`, because the returned byte count is needed as well
        // as the result.
        ASSERT_EQ(client.call(c.code, request, &returned), STATUS_SUCCESS);
        EXPECT_EQ(request.result(), c.expected) << std::hex << c.code;
        EXPECT_EQ(returned, c.answered) << std::hex << c.code;
    }
}

// --- System data block -----------------------------------------------------------------------------

TEST_F(ControlRequests, AFirstStartCreatesAValidBlockInItsFile)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    std::ifstream in(systemDataFile(), std::ios::binary);
    std::vector<std::uint8_t> file = zxp::testing::readRestAs(in);
    ASSERT_EQ(file.size(), 512u);
    EXPECT_EQ(std::memcmp(file.data(), "ZXSD", 4), 0);
    // A new block carries version 1.5 and no flags. The completed and system GUID flags come
    // later, from the `IOCTL_ZXPFDE_INITSYSTEMDATA` request.
    EXPECT_EQ(file[sdb::kVersionMajor], 1);
    EXPECT_EQ(file[sdb::kVersionMinor], 5);
    EXPECT_EQ(zxp::loadLe32(file.data() + sdb::kFlags), 0u);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(file.data()));
    // One buffer of 32 zeros serves both comparisons: the machine secret is compared over 20
    // bytes, the buffer secret over 32. Either one left unfilled would compare equal.
    const std::vector<std::uint8_t> zeros(32, 0);
    EXPECT_NE(std::memcmp(file.data() + sdb::kMachineSecret, zeros.data(), 20), 0);
    EXPECT_NE(std::memcmp(file.data() + sdb::kBufferSecret, zeros.data(), 32), 0);
    EXPECT_NE(zxp::loadLe64(file.data() + sdb::kCreationTime), 0u);
    EXPECT_TRUE(m_context->systemDataLoaded);
}

TEST_F(ControlRequests, ACorruptBlockIsKeptAsideAndAMismatchedCheckWordIsTaken)
{
    const std::filesystem::path file = *kernelPathToHost(kSystemDataFilePath);
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        // The junk has the right length of 512 bytes, so it is the content that gives it away and
        // not the file size.
        const std::string junk(512, 'j');
        out.write(junk.data(), 512);
    }
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    std::filesystem::path aside = file;
    aside += ".corrupt";
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(std::filesystem::file_size(aside), 512u);
    EXPECT_EQ(std::memcmp(block(), "ZXSD", 4), 0);
    // Unloading first makes the next start take the block from the edited file, not from memory.
    ZxpFdeUnload();

    // A valid magic with a wrong check word: taken as it is (older writers did not keep it).
    {
        // Opening for both reading and writing keeps the rest of the file; with output alone the
        // stream would truncate it and lose the valid magic.
        std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(sdb::kCheckWord);
        io.write("\x01\x02\x03\x04", 4);
    }
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // The bytes 01 02 03 04 read as the little-endian value 0x04030201. Finding it in memory shows
    // that the wrong word was kept and not recomputed on loading.
    EXPECT_EQ(zxp::loadLe32(block() + sdb::kCheckWord), 0x04030201u);
}

TEST_F(ControlRequests, CompletingTheBlockRunsOnceAndWritesItsFile)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    FdeRequest first;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_INITSYSTEMDATA, first), kResultSuccess);
    const std::uint32_t flags = zxp::loadLe32(block() + sdb::kFlags);
    EXPECT_EQ(flags & (sdb::kFlagCompleted | sdb::kFlagSystemGuid), sdb::kFlagCompleted | sdb::kFlagSystemGuid);
    std::ifstream in(systemDataFile(), std::ios::binary);
    std::vector<std::uint8_t> file = zxp::testing::readRestAs(in);
    ASSERT_EQ(file.size(), 512u);
    // Memory and file must agree over all 512 bytes after a completion, since the next start reads
    // the file.
    EXPECT_EQ(std::memcmp(file.data(), block(), 512), 0);

    FdeRequest second;
    // The second request goes to the other device and is still refused: completion is recorded in
    // the block that both devices share.
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_INITSYSTEMDATA, second), kResultRefused);
}

TEST_F(ControlRequests, OnlyAnAdministratorCompletesTheBlockThroughThePublicDevice)
{
    start(false);
    SetAdministratorGroup(std::nullopt);
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // The whole block is compared afterwards, so a refused request that had changed even one byte
    // on its way would show up.
    std::uint8_t before[512];
    std::memcpy(before, block(), 512);
    FdeRequest byUser;
    byUser.setU8(520, 1);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_INITSYSTEMDATA, byUser), kResultRefused);
    EXPECT_EQ(std::memcmp(before, block(), 512), 0) << "an ordinary user changed the system data";

    // The group is changed while the driver runs, and the next request already follows it, so no
    // restart is needed between the two halves.
    SetAdministratorGroup(::getegid());
    FdeRequest byAdministrator;
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_INITSYSTEMDATA, byAdministrator), kResultSuccess);
    EXPECT_NE(zxp::loadLe32(block() + sdb::kFlags) & sdb::kFlagCompleted, 0u);
}

TEST_F(ControlRequests, CompletionKeepsALegacyIdAndCopiesTheDeploymentCompany)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // Builds a block that already has its identity: a legacy id, a GUID that begins with the same
    // four bytes, and the flag that says the GUID is present. The completed flag is left clear, or
    // the request would be refused.
    zxp::storeLe32(block() + sdb::kLegacyId, 0x12345678);
    std::memcpy(block() + sdb::kSystemGuid, block() + sdb::kLegacyId, 4);
    zxp::storeLe32(block() + sdb::kFlags, sdb::kFlagSystemGuid);
    std::uint8_t guidBefore[16];
    std::memcpy(guidBefore, block() + sdb::kSystemGuid, 16);

    const std::u16string company = u"ACME-00042";
    std::vector<std::uint8_t> value;
    // The registry value is UTF-16 in little-endian order with a two-byte terminator: ten
    // characters make 22 bytes. The zero high byte is right here because the name is plain ASCII.
    for (char16_t c : company) {
        value.push_back(static_cast<std::uint8_t>(c));
        value.push_back(0);
    }
    value.insert(value.end(), {0, 0});
    RegistryParameterStore central(u"SOFTWARE\\Zentrox\\Client\\CentralCtrl");
    ASSERT_EQ(central.setValue(u"DeploymentCompanyUID", 1, value), STATUS_SUCCESS);

    FdeRequest request;
    request.setU8(520, 1);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_INITSYSTEMDATA, request), kResultSuccess);
    EXPECT_EQ(std::memcmp(block() + sdb::kSystemGuid, guidBefore, 16), 0);
    const std::uint32_t flags = zxp::loadLe32(block() + sdb::kFlags);
    EXPECT_NE(flags & sdb::kFlagDeploymentCompanyId, 0u);
    // In the block the id takes one byte per character, so ten bytes hold the name, and the
    // remaining 30 of the field's 40 must be zero.
    EXPECT_EQ(std::memcmp(block() + sdb::kDeploymentCompanyId, "ACME-00042", 10), 0);
    for (std::size_t i = 10; i < 40; ++i)
        EXPECT_EQ(block()[sdb::kDeploymentCompanyId + i], 0) << i;
}

TEST_F(ControlRequests, AFailedWriteIsReportedAndLeavesTheBlockAsItWas)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // The driver's open handle has to go first, because writes through it would still succeed
    // after the path was removed.
    m_context->systemDataFile.Close();
    // The file's place is taken by a folder: no write can happen.
    std::filesystem::remove(systemDataFile());
    std::filesystem::create_directories(systemDataFile());
    std::uint8_t before[512];
    std::memcpy(before, block(), 512);
    FdeRequest request;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_INITSYSTEMDATA, request), kResultIoFailed);
    // The caller got an error, so the block in memory must not be left in a completed state that
    // the file does not have.
    EXPECT_EQ(std::memcmp(before, block(), 512), 0);
}

TEST_F(ControlRequests, TheBootDiskQueryNamesTheLetterOfItsFirstVolume)
{
    start();
    attach();
    // The boot disk is the second one attached, so its number is not 0 and cannot be mistaken for
    // a field that was never filled in.
    ZxpFdeDisk& boot = attach();
    FdeRequest none;
    none.setU32(520, 2);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_QUERYSYSTEM, none), kResultNoBootDisk);

    makeBootDiskWithLoader(boot);
    FdeRequest noVolume;
    noVolume.setU32(520, 2);
    // A marker in the letter field: it has to come back untouched, since the request succeeds even
    // when the boot disk has no volume.
    noVolume.setU8(524, 0x5A);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_QUERYSYSTEM, noVolume), kResultSuccess);
    EXPECT_EQ(noVolume.u32(525), boot.diskNumber);
    EXPECT_EQ(noVolume.u8(529), 1);
    EXPECT_EQ(noVolume.u8(524), 0x5A) << "no volume, no letter";

    // The first volume is the one with the lowest key, whatever its letter.
    for (const auto& [key, index] : {std::pair<std::int64_t, std::uint8_t>{4096, 3}, {2048, 4}}) {
        // The volume with the higher key is registered first. Taking the first one registered
        // would give index 3, and so would taking the lowest letter; only the key order gives
        // index 4.
        auto volume = std::make_shared<ZxpFdeVolume>();
        volume->key = key;
        volume->index = index;
        ASSERT_EQ(RegisterVolume(boot, volume), STATUS_SUCCESS);
    }
    FdeRequest letter;
    letter.setU32(520, 2);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_QUERYSYSTEM, letter), kResultSuccess);
    // The index counts letters from A as 0, so index 4 is E, while index 3 would have been D.
    EXPECT_EQ(letter.u8(524), 'E');
    EXPECT_EQ(letter.u32(525), boot.diskNumber);
}

TEST_F(ControlRequests, UpdatingTheMachineLogonWritesTheBootDisksCopy)
{
    start();
    ZxpFdeDisk& boot = attach();
    FdeRequest noBoot;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_UPDATESYSTEMDATA, noBoot), kResultNoBootDisk);

    makeBootDiskWithLoader(boot);
    // The block is built by hand in memory, with magic and version but no check word. The valid
    // check word found on the disk below is therefore made when the block is written.
    std::memset(block(), 0, 512);
    zxp::storeLe32(block(), sdb::kMagic);
    block()[sdb::kVersionMajor] = 1;
    block()[sdb::kVersionMinor] = 5;
    block()[sdb::kMachineLogonCount] = 254;

    // The count goes from 254 to 255 and then stays there. Without the limit the second request
    // would wrap the one-byte field round to 0.
    for (std::uint8_t expected : {255, 255}) {
        FdeRequest request;
        request.setU8(520, 1);
        request.setU8(521, 1);
        EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_UPDATESYSTEMDATA, request), kResultSuccess);
        const std::vector<std::uint8_t> onDisk = readImageSector(0, kFixedSectorSystemData);
        EXPECT_EQ(onDisk[sdb::kMachineLogonEnabled], 1);
        EXPECT_EQ(onDisk[sdb::kMachineLogonCount], expected);
        EXPECT_TRUE(disk::ZxpBlockCrc32Valid(onDisk.data()));
    }
    FdeRequest reset;
    // Byte 522 sets the count back to 0, and the disk's copy must show it, not just the block in
    // memory.
    reset.setU8(522, 1);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_UPDATESYSTEMDATA, reset), kResultSuccess);
    EXPECT_EQ(readImageSector(0, kFixedSectorSystemData)[sdb::kMachineLogonCount], 0);

    // Without a place for `sdatblk` the write cannot happen, and the request says so.
    boot.fixedSectorLayout = 0;
    FdeRequest lost;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_UPDATESYSTEMDATA, lost), kResultNoStatusBlock);
}

TEST_F(ControlRequests, TheWorkstationIdChangesOnlyWithTheCurrentOne)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    zxp::storeLe32(block() + sdb::kLegacyId, 77);
    std::uint8_t before[512];
    std::memcpy(before, block(), 512);
    FdeRequest wrong;
    // The new id is at 520 and the one the caller believes to be current at 524. Here 78 is
    // offered against a stored 77, so nothing may change.
    wrong.setU32(520, 99);
    wrong.setU32(524, 78);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_SETWORKSTATIONID, wrong), kResultRefused);
    EXPECT_EQ(std::memcmp(before, block(), 512), 0);

    FdeRequest right;
    right.setU32(520, 99);
    right.setU32(524, 77);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_SETWORKSTATIONID, right), kResultSuccess);
    EXPECT_EQ(zxp::loadLe32(block() + sdb::kLegacyId), 99u);
    FdeRequest query;
    // Reads the id back through the public device as well, to show that the change reaches later
    // queries.
    query.setU32(520, 3);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_QUERYSYSTEM, query), kResultSuccess);
    EXPECT_EQ(query.u32(524), 99u);
}

TEST_F(ControlRequests, RemovingTheBlockEntersPassiveModeUnlessTheLoaderHoldsIt)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // While the loader is present the request is turned down and the file stays. With the flag
    // cleared below, the same request removes the file, wipes the block and puts the driver in
    // passive mode.
    m_context->loaderFsPresent = true;
    FdeRequest refused;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_REMOVESYSTEMDATA, refused), kResultNotSupported);
    EXPECT_TRUE(std::filesystem::exists(systemDataFile()));

    m_context->loaderFsPresent = false;
    FdeRequest removed;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_REMOVESYSTEMDATA, removed), kResultSuccess);
    EXPECT_FALSE(std::filesystem::exists(systemDataFile()));
    EXPECT_TRUE(m_context->passiveMode.load());
    EXPECT_EQ(zxp::loadLe32(block()), 0u);
    FdeRequest query;
    query.setU32(520, 9);
    // Passive mode does not stop this private query; it reaches its handler, which reports that
    // the wiped block is invalid.
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, query), kResultSystemDataInvalid);
}

TEST_F(ControlRequests, QueriesAboutTheMachine)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // Stands in for the system's list of network adapters. The loopback entry has an all-zero
    // address, which must not be the one returned while `eth0` has a real one.
    std::filesystem::create_directories(m_folder / "net" / "lo");
    std::filesystem::create_directories(m_folder / "net" / "eth0");
    std::ofstream(m_folder / "net" / "lo" / "address") << "00:00:00:00:00:00\n";
    std::ofstream(m_folder / "net" / "eth0" / "address") << "52:54:00:ab:cd:ef\n";

    FdeRequest net;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETNETSERVICENAME, net), kResultSuccess);
    const std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
    EXPECT_EQ(std::memcmp(net.bytes().data() + 520, mac, 6), 0);

    FdeRequest noBoot;
    noBoot.setU32(520, 2);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, noBoot), kResultNoBootDisk);
    FdeRequest other;
    // These sub-requests have fixed answers on a machine with no boot disk and no handover copy:
    // 12 is not supported, 7 returns 254 at offset 524, and 1 reports that there is no handover.
    other.setU32(520, 12);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, other), kResultNotSupported);
    FdeRequest limit;
    limit.setU32(520, 7);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, limit), kResultSuccess);
    EXPECT_EQ(limit.u32(524), 254u);
    FdeRequest noCopy;
    noCopy.setU32(520, 1);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYSYSTEM, noCopy), kResultNoHandover);

    std::vector<std::uint8_t> sector0(512, 0);
    sector0[510] = 0x55;
    sector0[511] = 0xAA;
    ZxpFdeDisk& boot = attach(sector0);
    boot.bootDisk = 1;
    FdeRequest info;
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETSYSTEMINFO, info), kResultSuccess);
    // This answer has a layout of its own. Offset 0, which carries the size field on the way in,
    // holds 1074 on return; the adapter address is at 504, and the boot sector runs from 554 to
    // 1065, with its signature in the last two bytes.
    EXPECT_EQ(info.u32(0), 1074u);
    EXPECT_EQ(std::memcmp(info.bytes().data() + 504, mac, 6), 0);
    EXPECT_EQ(info.u8(554 + 510), 0x55);
    EXPECT_EQ(info.u8(554 + 511), 0xAA);
}

TEST_F(ControlRequests, ConcurrentCompletionsAreSerialised)
{
    start();
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    // The counters are shared by all the threads, so they are atomic. They are read after the
    // joins, once no thread can still change them.
    std::atomic<int> successes{0};
    std::atomic<int> refusals{0};
    std::vector<std::thread> tools;
    for (int i = 0; i < 6; ++i) {
        tools.emplace_back([&] {
            FdeControlClient client;
            FdeRequest request;
            if (!client.open(Device::Public) || client.call(IOCTL_ZXPFDE_INITSYSTEMDATA, request) != STATUS_SUCCESS)
                return;
            if (request.result() == kResultSuccess)
                ++successes;
            else if (request.result() == kResultRefused)
                ++refusals;
        });
    }
    for (auto& t : tools)
        t.join();
    // A thread that fails to connect or to call counts in neither total, so one success and five
    // refusals also prove that all six were answered. Without serialising, two threads could both
    // find the block incomplete and both succeed.
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(refusals.load(), 5);
}

// --- Disks and volumes -----------------------------------------------------------------------------

TEST_F(ControlRequests, SectorsTravelInlineAndSectorZeroOfAFixedDiskIsRefused)
{
    start();
    attach();
    FdeControlClient client;
    ASSERT_TRUE(client.open(Device::Private));
    // Three sectors are 1536 bytes, more than one 1237-byte record can hold, so the client has to
    // spread the transfer over several requests.
    std::vector<std::uint8_t> data(3 * 512);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    EXPECT_EQ(client.writeSectors(0, 100, 3, data), kResultSuccess);
    std::vector<std::uint8_t> back(3 * 512);
    EXPECT_EQ(client.readSectors(0, 100, 3, back), kResultSuccess);
    EXPECT_EQ(back, data);
    // Reads the middle sector past the client: sector 101 must hold bytes 512 to 1023 of the data,
    // which shows that the parts landed in their places.
    EXPECT_EQ(readImageSector(0, 101), std::vector<std::uint8_t>(data.begin() + 512, data.begin() + 1024));

    // The rule covers writes to sector 0; the read cases below are turned down for their range,
    // not for the sector they name.
    EXPECT_EQ(client.writeSectors(0, 0, 1, data), kResultRefused);
    EXPECT_EQ(client.readSectors(7, 0, 1, back), kResultDiskNotFound);

    struct Case
    {
        std::uint64_t first;
        std::uint32_t count;
        std::uint32_t length;
        std::uint32_t needed;
    };
    const Case cases[] = {
        {0, 2, 1024, 1024},                // two sectors do not fit the record
        {0, 1, 100, 512},                  // the length does not cover the sector
        {kImageSectors, 1, 512, 512},      // past the end of the disk
        {kImageSectors - 1, 2, 1024, 1024} // runs past the end
    };
    for (const Case& c : cases) {
        FdeRequest request;
        request.selectDiskNumber(0);
        request.setU64(kSectorFirst, c.first);
        request.setU32(kSectorCount, c.count);
        // The length field works both ways: it goes in as the room the caller has and comes back
        // as the length needed. In the second case 100 goes in and 512 comes back.
        request.setU32(kSectorLength, c.length);
        EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_READSECTORS, request), kResultOutOfRange) << c.first;
        EXPECT_EQ(request.u32(kSectorLength), c.needed) << c.first;
    }
}

TEST_F(ControlRequests, TheChecksBeforeAnEncryptionFindForeignLoadersAndFullGaps)
{
    start();
    std::vector<std::uint8_t> grub(512, 0);
    // Offset 6 in the boot code is where the test places the loader's name. The partition entry
    // and the signature make the rest a plausible boot sector, so the name is what the check has
    // to react to.
    std::memcpy(grub.data() + 6, "GRUB", 4);
    grub[446 + 4] = 7;
    zxp::storeLe32(grub.data() + 446 + 8, 63); // a partition behind the loader's track, not a bare volume
    zxp::storeLe32(grub.data() + 446 + 12, 1000);
    grub[510] = 0x55;
    grub[511] = 0xAA;
    ZxpFdeDisk& disk = attach(grub);
    disk.bootDisk = 1;
    FdeRequest check;
    check.selectDiskNumber(0);
    check.setU8(520, 1);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_CHECKDISK, check), kResultForeignLoader);
    FdeRequest skip;
    skip.selectDiskNumber(0);
    skip.setU8(520, 1);
    // A nonzero value at 528 leaves out the loader check; the same disk, unchanged, then passes.
    skip.setU32(528, 1);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_CHECKDISK, skip), kResultSuccess);

    FdeRequest noBlock;
    noBlock.selectDiskNumber(0);
    // The system data block has not been loaded yet, and its absence is reported before the disk
    // is judged: the same disk passes once the block is there.
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_PRECHECK, noBlock), kResultSystemDataMissing);
    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    FdeRequest gapFree;
    gapFree.selectDiskNumber(0);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_PRECHECK, gapFree), kResultSuccess);
    std::vector<std::uint8_t> used(512, 0xEE);
    // Fills the gap between the start of the disk and its first usable sector. The image began as
    // zeros and passed, so it is the nonzero content that makes a sector count as taken. Sectors 0
    // and 1 are left as they are.
    for (std::uint64_t sector = 2; sector < disk.firstUsableSector; ++sector)
        ASSERT_EQ(WriteSectors(disk, sector, 1, used.data(), 0), STATUS_SUCCESS);
    FdeRequest full;
    full.selectDiskNumber(0);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_PRECHECK, full), kResultNoFreeSector);
}

// The conversion codes find their disk by device name as well as by number: each request reaches the
// named disk's own checks (its layout, its pause), and a name no disk has is answered as such.
TEST_F(ControlRequests, ConversionRequestsTakeTheDiskByItsDeviceName)
{
    start();
    // A first disk without a name is attached so that the named one is number 1, and a request
    // that ignored the name would reach the wrong disk.
    attach();
    attach({}, u"\\Device\\Harddisk1\\DR1");
    const struct
    {
        std::uint32_t code;
        std::uint32_t size;
        std::uint32_t named; // the named disk's own answer: a plain, idle disk
    } cases[] = {
        {IOCTL_ZXPFDE_DECRYPTDISK, kRecordSize, kResultLayoutMismatch},
        {IOCTL_ZXPFDE_ENCRYPTDISK, kRecordSize, kResultLayoutMismatch},
        {IOCTL_ZXPFDE_RESUME, kRecordSize, kResultDiskNotFound},
        {IOCTL_ZXPFDE_RESUMENEW, kLargeRecordSize, kResultDiskNotFound},
    };
    for (const auto& c : cases) {
        FdeRequest byName(c.size);
        // The case differs from the attached name on purpose: device names are matched without
        // regard to it.
        byName.selectDiskName(u"\\device\\HARDDISK1\\dr1");
        byName.setU32(conversionrecord::kLayoutType, 9);
        EXPECT_EQ(call(Device::Private, c.code, byName), c.named) << std::hex << c.code;
        // For the decrypt and encrypt codes the result tells a found disk from an unknown one. The
        // two resume codes answer `kResultDiskNotFound` either way, so the paused disk after the
        // loop has to settle it for the plain resume.
        FdeRequest unknown(c.size);
        unknown.selectDiskName(u"\\Device\\Harddisk7\\DR7");
        unknown.setU32(conversionrecord::kLayoutType, 9);
        EXPECT_EQ(call(Device::Private, c.code, unknown), kResultDiskNotFound) << std::hex << c.code;
    }
    // The named disk is the one that answered: paused, it is the one that resumes.
    m_disks[1]->disk.conversionPaused = 1;
    m_disks[1]->disk.conversionThreadRunning = 1;
    FdeRequest running;
    running.selectDiskName(u"\\Device\\Harddisk1\\DR1");
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_RESUME, running), kResultConversionRunning);
    // No conversion thread exists behind these flags, so they are put back before the driver
    // unloads.
    m_disks[1]->disk.conversionThreadRunning = 0;
    m_disks[1]->disk.conversionPaused = 0;
}

TEST_F(ControlRequests, DiskQueriesAnswerForTheSelectedDisk)
{
    start();
    // A name of 300 characters, longer than the name field of the answer, for the truncation check
    // below.
    attach({}, std::u16string(300, u'd'));
    ZxpFdeDisk& named = attach({}, u"\\Device\\Harddisk1\\DR1");

    FdeRequest progress;
    progress.selectDiskName(u"\\device\\HARDDISK1\\dr1");
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_QUERYPROGRESS, progress), kResultSuccess);
    EXPECT_EQ(progress.u32(520), 4u);
    EXPECT_EQ(progress.u64(524), 0u);
    EXPECT_EQ(progress.u64(532), 0u);
    EXPECT_EQ(progress.u8(540), 255);

    FdeRequest longName;
    longName.selectDiskNumber(0);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETDISKNAME, longName), kResultOutOfRange);
    // The name starts at offset 8 with two bytes for each character. 255 characters are kept, at
    // indexes 0 to 254, and index 255 is the terminator; `kResultOutOfRange` tells the caller that
    // the name was cut.
    EXPECT_EQ(longName.u16(8 + 2 * 254), u'd');
    EXPECT_EQ(longName.u16(8 + 2 * 255), 0);

    // By volume index: the disk that holds the registered volume.
    FdeRequest unknownVolume;
    unknownVolume.setU8(520, 3);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETDISKNAME, unknownVolume), kResultDiskNotFound);
    auto volume = std::make_shared<ZxpFdeVolume>();
    volume->key = 1;
    volume->index = 3;
    ASSERT_EQ(RegisterVolume(named, volume), STATUS_SUCCESS);
    FdeRequest byVolume;
    byVolume.setU8(520, 3);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETDISKNAME, byVolume), kResultSuccess);
    EXPECT_EQ(byVolume.u16(8), u'\\');
    // In \Device\Harddisk1\DR1 the character at index 8 is the H, which sits at byte 8 + 2 * 8 =
    // 24.
    EXPECT_EQ(byVolume.u16(8 + 2 * 8), u'H');

    // The volume's record, by its index on the selected disk.
    volume->partitionNumber = 2;
    volume->readOnly = 1;
    volume->bootIndicator = 0x80;
    volume->partitionType = 7;
    volume->partitionRecord[8] = 0x3F; // starting offset
    // Every byte of the volume data is the same marker, so reading offsets 564 and 659 checks both
    // ends of the 96 bytes copied into the answer.
    volume->ntfsVolumeData.fill(0xAB);
    FdeRequest info;
    info.selectDiskNumber(named.diskNumber);
    info.setU8(520, 3);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETVOLUMEINFO, info), kResultSuccess);
    EXPECT_EQ(info.u32(521), named.diskNumber);
    EXPECT_EQ(info.u32(525), 2u);
    EXPECT_EQ(info.u8(530), 1);
    EXPECT_EQ(info.u8(531), 0x80);
    EXPECT_EQ(info.u8(532 + 8), 0x3F);
    EXPECT_EQ(info.u8(564), 0xAB);
    EXPECT_EQ(info.u8(659), 0xAB);
    volume->partitionType = 6; // not NTFS: no volume data
    // The same record is sent again and still holds the 0xAB bytes of the first answer. A zero at
    // 564 shows that the handler clears the area for a volume that is not NTFS.
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETVOLUMEINFO, info), kResultSuccess);
    EXPECT_EQ(info.u8(564), 0);
    FdeRequest otherIndex;
    otherIndex.selectDiskNumber(named.diskNumber);
    otherIndex.setU8(520, 4);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETVOLUMEINFO, otherIndex), kResultVolumeNotFound);

    FdeRequest stop;
    stop.selectDiskNumber(named.diskNumber);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_STOPOPERATION, stop), kResultSuccess);
    EXPECT_EQ(stop.u32(520), 1u);

    FdeRequest flags;
    flags.selectDiskNumber(named.diskNumber);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETDISKFLAGS, flags), kResultSuccess);
    EXPECT_EQ(flags.u64(526), kImageSectors * 512);
    ASSERT_TRUE(named.keyObject) << "every disk has its key object";
    EXPECT_EQ(flags.u8(525), 0) << "no key loaded: the key object is not active";
    // `SetDiskKey` is given a bare pointer and no length, so the caller has to supply the full
    // key; here it is 64 bytes.
    const std::vector<std::uint8_t> key(64, 0x5C);
    ASSERT_EQ(SetDiskKey(named, key.data()), STATUS_SUCCESS);
    FdeRequest keyed;
    keyed.selectDiskNumber(named.diskNumber);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETDISKFLAGS, keyed), kResultSuccess);
    EXPECT_EQ(keyed.u8(525), 1);

    FdeRequest status;
    status.selectDiskNumber(named.diskNumber);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_READSTATUSBLOCK, status), kResultNoStatusBlock);

    named.removing = true; // going away: never selected
    FdeRequest gone;
    gone.selectDiskNumber(named.diskNumber);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETDISKFLAGS, gone), kResultDiskNotFound);
    // Cleared again so that the disk is an ordinary one when the driver unloads.
    named.removing = false;
}

TEST_F(ControlRequests, LoadingADiskKeyNeedsARemovableDiskWithItsRecord)
{
    start();
    FdeRequest none;
    none.selectDiskNumber(7);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_LOADDISKKEY, none), kResultDiskNotFound);

    ZxpFdeDisk& disk = attach();
    FdeRequest fixed;
    fixed.selectDiskNumber(disk.diskNumber);
    // The disk exists, but a fixed disk gives the same answer as an unknown number, because only
    // removable disks are considered for this code.
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_LOADDISKKEY, fixed), kResultDiskNotFound);

    // A removable medium without its record has no key to load, and is never answered as done.
    disk.removableMediaDisk = 1;
    FdeRequest noRecord;
    noRecord.selectDiskNumber(disk.diskNumber);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_LOADDISKKEY, noRecord), kResultRefused);
    disk.removableMediaDisk = 0;
}

TEST_F(ControlRequests, KeyRequestsVolumeHandlesAndTheBufferTransformation)
{
    start();
    FdeRequest none;
    // The driver does not create the semaphore itself: until the user-mode side has done so,
    // registration fails.
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_REGISTERKEYREQUEST, none), kResultIoFailed);
    platform::NamedSemaphore semaphore;
    ASSERT_EQ(semaphore.create(kKeyRequestSemaphoreName, 0, 16), 0);
    FdeRequest first;
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_REGISTERKEYREQUEST, first), kResultSuccess);
    FdeRequest second;
    // One registration lasts for the life of the driver's load, so a repeat is a state error even
    // from a new connection.
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_REGISTERKEYREQUEST, second), kResultBadState);
    // Unloading lets go of the semaphore: the next load takes the user-mode side's one again.
    ZxpFdeUnload();
    start();
    FdeRequest again;
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_REGISTERKEYREQUEST, again), kResultSuccess);

    FdeRequest volume;
    volume.setU8(520, 1);
    volume.setU8(521, 'Q');
    volume.setU8(522, 1);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_VOLUMEHANDLE, volume), kResultVolumeNotFound);

    ASSERT_EQ(LoadSystemDataBlock(*m_context), STATUS_SUCCESS);
    FdeRequest notEnabled;
    notEnabled.setU32(kCryptLength, 16);
    // Loading the block is not enough for this code. The block has a buffer secret from its first
    // start, but its use has not been enabled, and the request says so.
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_CRYPTBUFFER, notEnabled), kResultNoBufferSecret);
    FdeRequest tooLong;
    // One byte more than fits between `kCryptData` and the end of the 1237-byte record. The use of
    // the secret is still not enabled here, so the answer also shows that the length is checked
    // first.
    tooLong.setU32(kCryptLength, 1237 - kCryptData + 1);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_CRYPTBUFFER, tooLong), kResultOutOfRange);
}

TEST_F(ControlRequests, TheDiskLayoutOfAnImageComesFromItsPartitionTable)
{
    start();
    std::vector<std::uint8_t> sector0(512, 0);
    // The disk signature sits at offset 440 of the boot record, just ahead of the four 16-byte
    // partition entries that begin at 446.
    zxp::storeLe32(sector0.data() + 440, 0xCAFEF00D);
    std::uint8_t* entry = sector0.data() + 446;
    entry[0] = 0x80;
    entry[4] = 7;
    zxp::storeLe32(entry + 8, 63);
    zxp::storeLe32(entry + 12, 1000);
    sector0[510] = 0x55;
    sector0[511] = 0xAA;
    attach(sector0);
    FdeRequest request(kLargeRecordSize);
    request.selectDiskNumber(0);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_GETDISKLAYOUT, request), kResultSuccess);
    EXPECT_EQ(request.u64(8), kImageSectors * 512);
    // The boot record is copied to offset 520 and takes 512 bytes, so the layout begins at 520 +
    // 512 = 1032.
    EXPECT_EQ(request.u8(520 + 510), 0x55);
    // The count is 4 although one entry is in use: the empty primary slots are reported too.
    EXPECT_EQ(request.u32(1032 + 4), 4u);
    EXPECT_EQ(request.u32(1032 + 8), 0xCAFEF00Du);
    // The entries follow a 48-byte header. The partition table counts in sectors and the answer in
    // bytes: start 63 becomes 32256 and length 1000 becomes 512000. The boot byte 0x80 comes back
    // as 1.
    EXPECT_EQ(request.u64(1032 + 48 + 8), 63u * 512);
    EXPECT_EQ(request.u64(1032 + 48 + 16), 1000u * 512);
    EXPECT_EQ(request.u8(1032 + 48 + 32), 7);
    EXPECT_EQ(request.u8(1032 + 48 + 33), 1);

    FdeRequest noDisk(kLargeRecordSize);
    noDisk.selectDiskNumber(9);
    EXPECT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_GETDISKLAYOUT, noDisk), kResultDiskNotFound);
}

// The logical drives follow the primary entries, one per extended boot record; a chain that points
// back at a record already read ends there.
TEST_F(ControlRequests, TheLogicalDrivesOfAnImageFollowItsChainOnce)
{
    start();
    // Sectors 0 to 100, just enough to hold the extended boot record at sector 100; `attach` fills
    // the rest of the image with zeros.
    std::vector<std::uint8_t> sectors(101 * 512, 0);
    const auto entry = [&sectors](std::uint64_t sector, int slot, std::uint8_t type, std::uint32_t first,
                                  std::uint32_t count) {
        std::uint8_t* e = sectors.data() + sector * 512 + 446 + 16 * slot;
        e[4] = type;
        zxp::storeLe32(e + 8, first);
        zxp::storeLe32(e + 12, count);
        sectors[sector * 512 + 510] = 0x55;
        sectors[sector * 512 + 511] = 0xAA;
    };
    entry(0, 0, 0x0C, 1, 50);
    entry(0, 1, 0x05, 100, 900);
    entry(100, 0, 0x07, 2, 10);  // the logical drive, counted from its record
    entry(100, 1, 0x05, 0, 900); // the link back to the same record
    attach(sectors);
    FdeRequest request(kLargeRecordSize);
    request.selectDiskNumber(0);
    ASSERT_EQ(call(Device::Public, IOCTL_ZXPFDE_PUB_GETDISKLAYOUT, request), kResultSuccess);
    // Four primary slots and one logical drive. Following the link back to sector 100 would add
    // the same drive again, or not end at all.
    ASSERT_EQ(request.u32(1032 + 4), 5u);
    // The fifth entry, after four of 144 bytes each: 1032 + 48 + 576 = 1656. Its start is counted
    // from its own record, so 100 + 2 gives sector 102.
    const std::size_t logical = 1032 + 48 + 4 * 144;
    EXPECT_EQ(request.u64(logical + 8), 102u * 512);
    EXPECT_EQ(request.u64(logical + 16), 10u * 512);
    EXPECT_EQ(request.u8(logical + 32), 7);
    EXPECT_EQ(request.u8(1032 + 48 + 144 + 32), 5) << "the extended entry stays among the primaries";
}

// The host's volumes are the partitions the machine's drive-slot table gives a letter: each answers
// the volume request under its letter, a FAT one knows where its data starts, and a partition the
// table no longer names is dropped at the next refresh.
TEST_F(ControlRequests, VolumesFollowTheDriveSlotTable)
{
    start();
    // Sectors 0 to 64, so that the boot sector of the first partition, which starts at 64, lies
    // inside the data.
    std::vector<std::uint8_t> sectors(65 * 512, 0);
    zxp::storeLe32(sectors.data() + 440, 0xCAFEF00D);
    const auto entry = [&sectors](int slot, std::uint8_t boot, std::uint8_t type, std::uint32_t first,
                                  std::uint32_t count) {
        std::uint8_t* e = sectors.data() + 446 + 16 * slot;
        e[0] = boot;
        e[4] = type;
        zxp::storeLe32(e + 8, first);
        zxp::storeLe32(e + 12, count);
    };
    entry(0, 0x80, 0x06, 64, 1000);
    entry(1, 0x00, 0x07, 1100, 100);
    sectors[510] = 0x55;
    sectors[511] = 0xAA;
    // A FAT16 boot sector: 1 reserved sector, 2 FATs of 200 sectors, 512 root entries.
    std::uint8_t* fat = sectors.data() + 64 * 512;
    zxp::storeLe16(fat + 14, 1);
    fat[16] = 2;
    zxp::storeLe16(fat + 17, 512);
    zxp::storeLe16(fat + 22, 200);
    ZxpFdeDisk& disk = attach(sectors, u"/dev/zxp-volumes");

    const auto table = [](const diskmodel::DriveSlotMap& slots) {
        std::ofstream(DriveSlotTablePath(), std::ios::trunc) << diskmodel::formatDriveSlots(slots);
    };
    // A slot names a device, the disk signature and the partition's offset in bytes: 64 * 512 =
    // 32768 and 1100 * 512 = 563200. The second slot has a matching signature and offset but
    // another device, so it must not give this disk a volume.
    table({{4, "/dev/zxp-volumes|mbr:CAFEF00D+32768"}, {5, "/dev/other|mbr:CAFEF00D+563200"}});
    ASSERT_EQ(RefreshDiskVolumes(disk), 1u);
    const auto found = std::dynamic_pointer_cast<DiscoveredVolume>(VolumeByIndex(disk, 4));
    ASSERT_NE(found, nullptr);
    // One reserved sector, 2 * 200 sectors of FATs, and 512 root entries of 32 bytes, which fill
    // 32 sectors: 1 + 400 + 32 = 433, counted from the start of the volume.
    EXPECT_EQ(found->firstDataSector, 433u);
    EXPECT_EQ(found->startingOffset, 64u * 512);

    FdeRequest info;
    info.selectDiskNumber(disk.diskNumber);
    info.setU8(520, 4);
    ASSERT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETVOLUMEINFO, info), kResultSuccess);
    EXPECT_EQ(info.u32(525), 1u);
    // A volume found through the partition table reports 1 for the boot byte 0x80, whereas the
    // volume set up by hand in an earlier test gives its stored value back as it is.
    EXPECT_EQ(info.u8(531), 1) << "the boot indicator";
    EXPECT_EQ(info.u64(532 + 8), 64u * 512);

    // Another letter for the other partition, through the refresh request; the first one goes.
    table({{6, "/dev/zxp-volumes|mbr:CAFEF00D+563200"}});
    FdeRequest refresh;
    refresh.setU32(520, 2);
    ASSERT_EQ(call(Device::Private, IOCTL_ZXPFDE_REFRESHDISKS, refresh), kResultSuccess);
    // `info` still asks for index 4, the letter E, which the new table no longer lists.
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETVOLUMEINFO, info), kResultVolumeNotFound);
    info.setU8(520, 6);
    ASSERT_EQ(call(Device::Private, IOCTL_ZXPFDE_GETVOLUMEINFO, info), kResultSuccess);
    // The second partition, now under index 6, the letter G. The partition number comes from the
    // partition table, so it does not depend on the letter.
    EXPECT_EQ(info.u32(525), 2u);

    // The handle request finds the volume by its letter and opens the loader file where the volume
    // is mounted now: here a loop device over the disk at the partition's offset, in a system folder
    // and mount table of the test's own.
    FdeRequest handle;
    handle.setU8(520, 1);
    handle.setU8(521, 'E');
    handle.setU8(522, 1);
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_VOLUMEHANDLE, handle), kResultVolumeNotFound) << "E went";
    const std::filesystem::path sys = m_folder / "sys";
    const std::filesystem::path mounted = m_folder / "mounted-g";
    std::filesystem::create_directories(sys / "block" / "loop7" / "loop");
    std::filesystem::create_directories(mounted);
    std::ofstream(sys / "block" / "loop7" / "loop" / "backing_file") << "/dev/zxp-volumes\n";
    // 1100 * 512 = 563200, the offset of the second partition. The backing file and this offset
    // tie the loop device to the volume, and its device number 7:7 ties it to the line in the
    // mount table.
    std::ofstream(sys / "block" / "loop7" / "loop" / "offset") << 1100 * 512 << "\n";
    std::ofstream(sys / "block" / "loop7" / "dev") << "7:7\n";
    std::ofstream(mounted / "zxploadr.bin") << "loader";
    const auto g = std::dynamic_pointer_cast<DiscoveredVolume>(FindVolumeByLetter(*m_context, 'G'));
    ASSERT_NE(g, nullptr);
    const auto mounts = platform::parseMountInfo("50 22 7:7 / " + mounted.string() + " rw - vfat /dev/loop7 rw\n");
    ASSERT_TRUE(MapVolumeFolder(*g, sys, mounts));
    EXPECT_EQ(kernelPathToHost(u"\\DosDevices\\G:\\zxploadr.bin"), mounted / "zxploadr.bin");
    // With an empty mount table the call fails and also withdraws the earlier mapping, so the path
    // below no longer leads to the old folder.
    EXPECT_FALSE(MapVolumeFolder(*g, sys, std::vector<platform::MountEntry>{})) << "unmounted: no folder";
    EXPECT_EQ(kernelPathToHost(u"\\DosDevices\\G:\\"), std::nullopt);
    // Known by its record even while it has no folder to open a file in.
    handle.setU8(521, 'G');
    EXPECT_EQ(call(Device::Private, IOCTL_ZXPFDE_VOLUMEHANDLE, handle), kResultSuccess);

    // A damaged table names no volume.
    std::ofstream(DriveSlotTablePath(), std::ios::trunc) << "G zz\n";
    // G was still registered from the last refresh, so a table that cannot be read clears the
    // volumes instead of keeping the old ones.
    EXPECT_EQ(RefreshDiskVolumes(disk), 0u);
    EXPECT_EQ(VolumeByIndex(disk, 6), nullptr);
}

TEST_F(ControlRequests, PrivateCodesSentToThePublicDeviceAreRefused)
{
    // The caller is a privileged one here, so the refusals come from the device the codes were
    // sent to and not from who sent them.
    start();
    attach();
    for (std::uint32_t code : {IOCTL_ZXPFDE_READSECTORS, IOCTL_ZXPFDE_WRITESECTORS, IOCTL_ZXPFDE_USERADMIN,
                               IOCTL_ZXPFDE_REMOVESYSTEMDATA, IOCTL_ZXPFDE_STOPOPERATION}) {
        FdeRequest request;
        request.selectDiskNumber(0);
        EXPECT_EQ(call(Device::Public, code, request), kResultRefused) << std::hex << code;
    }
}

TEST_F(ControlRequests, ARemovableMediumsKeyComesFromTheFileFilter)
{
    // Each byte holds its own offset, modulo 256, so a value seen in the request names the place
    // in the record it was copied from.
    std::uint8_t record[316] = {};
    for (int i = 0; i < 316; ++i)
        record[i] = static_cast<std::uint8_t>(i);
    std::uint8_t key[34];
    // No server is listening yet, which has to come back as an error of its own and not as a
    // missing key.
    EXPECT_EQ(QueryRemovableKey(record, key), STATUS_OBJECT_NAME_NOT_FOUND);

    // The filter service as it answers: its 512-byte request taken as it comes.
    struct KeySession final : devicelink::DeviceSession
    {
        // The session refers to variables of the test, which are declared before the server and so
        // outlive it. Changing `unknown` later therefore changes the next answer.
        std::vector<std::uint8_t>& seen;
        std::uint32_t& unknown;
        KeySession(std::vector<std::uint8_t>& s, std::uint32_t& u) : seen(s), unknown(u) {}
        void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
        {
            if (code != kFileFilterKeyCode || payload.size() != 512) {
                reply.error = 87;
                return;
            }
            seen.assign(payload.begin(), payload.end());
            reply.data = seen;
            // The answer reuses the layout of the request: a four-byte word at 39 says whether the
            // key is unknown, and the 34 key bytes follow from 43 to 76.
            zxp::storeLe32(reply.data.data() + 39, unknown);
            for (int i = 0; i < 34; ++i)
                reply.data[43 + i] = static_cast<std::uint8_t>(0xC0 + i);
        }
    };
    std::vector<std::uint8_t> seen;
    std::uint32_t unknown = 0;
    devicelink::DeviceServerOptions options;
    options.socketPath = devicelink::devicePath(kFileFilterDeviceName);
    devicelink::DeviceServer filter(
        options, [&](const devicelink::PeerCredentials&) { return std::make_unique<KeySession>(seen, unknown); });
    ASSERT_TRUE(filter.start());
    ASSERT_EQ(QueryRemovableKey(record, key), STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 512u);
    // Read through the record's pattern: request byte 0 comes from record offset 30, bytes 1 to 6
    // from 31 to 36, and 7 to 10 are zero. The ends of the other two parts fit offsets 10 to 29
    // and 71 to 78.
    EXPECT_EQ(seen[0], 30);
    EXPECT_EQ(std::vector<std::uint8_t>(seen.begin() + 1, seen.begin() + 7),
              (std::vector<std::uint8_t>{31, 32, 33, 34, 35, 36}));
    EXPECT_EQ(zxp::loadLe32(seen.data() + 7), 0u);
    EXPECT_EQ(seen[11], 10);
    EXPECT_EQ(seen[30], 29);
    EXPECT_EQ(seen[31], 71);
    EXPECT_EQ(seen[38], 78);
    EXPECT_EQ(seen[39], 0);
    for (int i = 0; i < 34; ++i)
        EXPECT_EQ(key[i], 0xC0 + i);

    unknown = 1;
    // The reply still carries key bytes, and `key` holds those of the previous call. Both must
    // give way to zeros, so that a caller who overlooks the status has no key to use.
    EXPECT_EQ(QueryRemovableKey(record, key), kStatusNoSuchFile);
    EXPECT_EQ(std::vector<std::uint8_t>(key, key + 34), std::vector<std::uint8_t>(34, 0));
}

TEST(FatVolume, FirstDataSectorFollowsTheBootSector)
{
    std::uint8_t boot[512] = {};
    zxp::storeLe16(boot + 14, 1);   // reserved sectors
    boot[16] = 2;                   // FATs
    zxp::storeLe16(boot + 17, 512); // root entries
    zxp::storeLe16(boot + 22, 200); // sectors per FAT
    EXPECT_EQ(FatFirstDataSector(6, boot), 433u);
    // Types 7 and 255 give 0 even though the boot sector holds plausible FAT values: the partition
    // type decides, not the content.
    EXPECT_EQ(FatFirstDataSector(7, boot), 0u);
    EXPECT_EQ(FatFirstDataSector(255, boot), 0u);
    zxp::storeLe32(boot + 36, 1000);
    zxp::storeLe16(boot + 17, 0);
    // Type 12 takes its FAT size from the 32-bit field at 36, although the 16-bit field at 22
    // still says 200. With no root entries the sum is 1 + 2 * 1000 = 2001.
    EXPECT_EQ(FatFirstDataSector(12, boot), 2001u);
}

} // namespace
} // namespace zxp::fde
