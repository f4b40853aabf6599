// The start of full-disk encryption end to end: the server double delivers the start command to the
// client's checks, which answer the dialogs through the seam and have the real service set up a
// real driver host's MBR image (a BIOS machine); the status command is answered until the
// conversion has ended, and the decryption command takes the image back.
#include "enterprise/client/fde/tests/FdeFixture.h"

#include "clients/diskrecord/DiskDescription.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "formats/disk/HandoverBlock.h"
#include "platform/Environment.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace zxp::enterprise::testing {
namespace {

using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

constexpr std::uint64_t kLoaderPartitionStart = 2048;
constexpr std::uint32_t kDataBit = 0x2;    // the second primary partition
constexpr std::uint32_t kFurtherBit = 0x4; // the third

class ServedStart : public FdeFixture
{
protected:
    void SetUp() override
    {
        // The host's loader volume is the image's own partition, mounted from a loop device.
        using zxp::testing::Capability;
        ZXP_REQUIRE(Capability::LoopDevices, Capability::PrivateMounts, Capability::Ext4Mount);
        FdeFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        image = folder / "disk.img";
        mount = folder / "loader";
        fs::create_directories(mount);
        if (!run("command -v sfdisk && command -v mkfs.vfat && command -v mkfs.ext4 && command -v unshare"))
            GTEST_SKIP() << "sfdisk, mkfs.vfat, mkfs.ext4 and unshare (fdisk, dosfstools, e2fsprogs, util-linux) "
                            "are needed";
        // The loader file's partition (ext4, typed NTFS so the disk stays one to encrypt) and a data
        // partition.
        const std::string quoted = "'" + image.string() + "'";
        ASSERT_TRUE(run("truncate -s 64M " + quoted) &&
                    run("printf 'label: dos\\nstart=2048, size=20480, type=7\\nstart=22528, size=20480, type=c\\n"
                        "start=43008, size=20480, type=c\\n' | "
                        "sfdisk --no-reread --no-tell-kernel " +
                        quoted) &&
                    run("mkfs.ext4 -q -F -E offset=" + std::to_string(kLoaderPartitionStart * 512) + " " + quoted +
                        " 10240k") &&
                    run("mkfs.vfat -F 16 -n DATA1 --offset 22528 " + quoted + " 10240") &&
                    run("mkfs.vfat -F 16 -n DATA2 --offset 43008 " + quoted + " 10240"))
            << "see " << (folder / "tools.log");
        ASSERT_TRUE(
            run("unshare -m sh -c 'mount -t ext4 -o loop,offset=" + std::to_string(kLoaderPartitionStart * 512) + " " +
                quoted + " " + mount.string() + " && umount " + mount.string() + "'"))
            << "the image's partition does not mount; see " << (folder / "tools.log");
        placeLoaderImage();
        ASSERT_TRUE(boot::testing::WriteHandoverMemory(folder / "low.img", disk::handover::kFlagAlwaysSet,
                                                       disk::handover::kLoginAdministrator));
        service = std::make_unique<ServiceProcess>(
            "zxpsrv", service::serviceSocketPath(),
            std::vector<std::string>{"--firmware-dir", (folder / "no-firmware").string()});
        ASSERT_TRUE(service->running());
        const std::string mountThenHost =
            "mount -t ext4 -o loop,offset=" + std::to_string(kLoaderPartitionStart * 512) +
            " \"$1\" \"$2\" && shift 2 && exec \"$@\"";
        host = std::make_unique<ServiceProcess>(
            "/usr/bin/unshare", devicelink::devicePath(fde::kPublicDeviceName),
            std::vector<std::string>{"-m", "--propagation", "private", "sh", "-c", mountThenHost, "sh", image.string(),
                                     mount.string(), (zxp::testing::testExecutableDir() / "zxpfde").string(), "--disk",
                                     image.string(), "--low-memory", (folder / "low.img").string(), "--loader-volume",
                                     mount.string(), "--loader-partition", std::to_string(kLoaderPartitionStart)});
        ASSERT_TRUE(host->running());
        std::vector<std::uint8_t> record(diskmodel::kDiskDescriptionSize);
        ASSERT_TRUE(eventually([&] { return ZXPCOMM_FDE_GetDiskDescription(0, record.data()) == 0; }));

        // The client's own settings allow starts.
        platform::RegistryKey central;
        ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey), win::ERROR_SUCCESS);
        central.writeDword(u"Flags", 0);

        // The real service and report behind the checks; the double's key opens its updates.
        checks.reset();
        CheckCalls real = SystemCheckCalls(app);
        const CheckCalls fake = calls();
        real.decryptWorkstationUpdate = fake.decryptWorkstationUpdate;
        real.fileTimeNow = fake.fileTimeNow;
        checks = std::make_unique<ServerChecks>(app, ui, std::move(real));
        checks->SetProxyManager(manager.get());
        FdeCalls served = SystemFdeCalls();
        served.tempFolder = tempFolder;
        served.startProgram = [this](std::string_view program, std::span<const std::string> args, const fs::path&) {
            std::vector<std::string> line{std::string(program)};
            line.insert(line.end(), args.begin(), args.end());
            started.push_back(line);
            return 0u;
        };
        served.defaultKeyboard = [] { return 0x409u; };
        context = std::make_unique<FdeContext>(FdeContext{fdeUi, std::move(served)});
        RegisterFdeCommands(checks->Commands(), *context);
    }
    void TearDown() override
    {
        checks.reset();
        host.reset();
        service.reset();
        FdeFixture::TearDown();
    }

    bool run(const std::string& command)
    {
        const std::string line =
            "export PATH=/usr/sbin:/sbin:$PATH; (" + command + ") >>'" + (folder / "tools.log").string() + "' 2>&1";
        return std::system(line.c_str()) == 0;
    }
    void placeLoaderImage()
    {
        const fs::path built = zxp::testing::testExecutableDir().parent_path() / "share" / "zentrox" / "zxpldr.bin";
        const fs::path at = platform::placePath(platform::Place::MachineState) / "zxpcore";
        fs::create_directories(at);
        ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
        fs::copy_file(built, at / "zxpldr.bin", fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod((at / "zxpldr.bin").c_str(), 0644), 0);
    }

    // One delivery of a command through the double: its status record.
    zxp::testing::EsStatusRecord deliver(int id, std::uint32_t code, std::span<const std::uint8_t> params,
                                         std::uint32_t flags)
    {
        server().clear();
        scriptUpdates("CLIENT_GetWksUpdates.php", 2,
                      {{messageId(id), workstationUpdate(messageId(id), commandBlock(code, params, flags))}});
        EXPECT_EQ(pollWorkstation(), 0u);
        const auto records = server().statusRecords();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? zxp::testing::EsStatusRecord{} : records[0];
    }
    // The status command delivered until it closes: the states it reported.
    std::vector<std::uint32_t> watchConversion(int id)
    {
        std::vector<std::uint32_t> states;
        for (int i = 0; i < 600; ++i) {
            const zxp::testing::EsStatusRecord r = deliver(id, 15, {}, 0);
            if (status(r) != 0) {
                std::cerr << "status " << std::hex << status(r) << std::dec << "\n";
                break;
            }
            // A progress query that failed answers without the record and keeps the update open.
            if (data(r).size() == 4096)
                states.push_back(loadLe32(data(r).data() + 32));
            if (r.replyStatus == 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return states;
    }

    fs::path image;
    fs::path mount;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<ServiceProcess> host;
};

TEST_F(ServedStart, StartWatchAndDecryptAnImage)
{
    // The command is built from the workstation's own report, as the server builds it.
    std::string text;
    ASSERT_EQ(checks->Calls().systemReport(4, 0, text), 0u);
    Json::Value report;
    ASSERT_EQ(ParseFdeReport(text, report), 0u) << text;
    Json::Value p = startParams();
    p["Disk"]["DiskInfoHash"] = FdeGet(report, {"SystemInformation", "DiskInformation", "DiskInfoHash"});
    p["Disk"]["Partitions"].append(Json::Value());
    p["Disk"]["Partitions"][0u]["PartitionBit"] = kDataBit;
    p["Users"][0u]["Recovery"]["RecoveryUses"] = 3;
    p["StartFDEMode"] = 1;
    p["RebootCount"] = 2;
    const std::vector<std::uint8_t> params = jsonArea(p);

    // Postponed once, then confirmed with a password the user sets.
    fdeUi.confirmAnswer = kFdeDialogPostpone;
    EXPECT_EQ(status(deliver(1, 1, params, 1)), kFdePostponed) << logged();
    fdeUi.confirmAnswer = kFdeDialogOk;
    fdeUi.chosenDigest.fill(0x6B);
    const zxp::testing::EsStatusRecord committed = deliver(1, 1, params, 1);
    ASSERT_EQ(status(committed), 0u) << logged();
    EXPECT_EQ(committed.replyStatus, 1u);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"zxpepic64.exe", "/encrypt"}}));
    EXPECT_TRUE(tempFolderEmpty()) << "no keyboard file stays";
    EXPECT_NE(logged().find("Stamped Keyboard maps (Def : 0407)"), std::string::npos) << "the layout of the dialog";

    // The administrator and the user are pre-boot users now.
    ASSERT_EQ(checks->RefreshFDEUserList(), 0u);
    EXPECT_TRUE(checks->FindFDEUserByName("admin").has_value());
    EXPECT_TRUE(checks->FindFDEUserByName("jo").has_value());

    // The status update stays open while the conversion runs and closes when it has ended.
    const std::vector<std::uint32_t> states = watchConversion(2);
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states.back() == 3 || states.back() == 4) << states.back();
    std::uint32_t encrypted = 0;
    ASSERT_EQ(ZXPCOMM_FDE_GetDriveStatusEx(0, 0xFFFFFFFF, &encrypted), 0u);
    EXPECT_EQ(encrypted & kDataBit, kDataBit);

    // The same command for a further partition on a machine that now uses full-disk encryption: the
    // administrator's digest authorises it directly.
    Json::Value further = p;
    further["Disk"]["Partitions"][0u]["PartitionBit"] = kFurtherBit;
    ASSERT_TRUE(checks->Calls().systemReport(4, 0, text) == 0 && ParseFdeReport(text, report) == 0);
    further["Disk"]["DiskInfoHash"] = FdeGet(report, {"SystemInformation", "DiskInformation", "DiskInfoHash"});
    fdeUi.shown.clear();
    ASSERT_EQ(status(deliver(5, 1, jsonArea(further), 1)), 0u) << logged();
    EXPECT_TRUE(fdeUi.shown.empty()) << "nobody is asked for a further partition";
    EXPECT_EQ(started.size(), 2u);
    const std::vector<std::uint32_t> more = watchConversion(6);
    ASSERT_FALSE(more.empty());
    ASSERT_EQ(ZXPCOMM_FDE_GetDriveStatusEx(0, 0xFFFFFFFF, &encrypted), 0u);
    EXPECT_EQ(encrypted & (kDataBit | kFurtherBit), kDataBit | kFurtherBit);

    // Decryption with the administrator's digest, watched to its end the same way.
    Json::Value d;
    d["Disk"]["DiskNumber"] = 0;
    d["Disk"]["DiskInfoHash"] = p["Disk"]["DiskInfoHash"];
    d["Disk"]["Partitions"] = Json::Value(Json::arrayValue); // the whole disk
    d["Administrator"] = p["Administrator"];
    ASSERT_TRUE(checks->Calls().systemReport(4, 0, text) == 0 && ParseFdeReport(text, report) == 0);
    d["Disk"]["DiskInfoHash"] = FdeGet(report, {"SystemInformation", "DiskInformation", "DiskInfoHash"});
    const zxp::testing::EsStatusRecord decrypting = deliver(3, 13, jsonArea(d), 1);
    ASSERT_EQ(status(decrypting) & 0xC0000000u, 0u) << std::hex << status(decrypting) << logged();
    // Once the partition is back in the clear the machine no longer uses full-disk encryption, and
    // the status command says so.
    ASSERT_TRUE(eventually([] { return ZXPCOMM_FDE_CheckUninstallConditions() != kFdeInUseAnswer; }))
        << "the decryption did not end";
    EXPECT_EQ(status(deliver(4, 15, {}, 0)), kFdeNotInUse);
    std::uint32_t word = 0;
    const std::uint32_t answered = ZXPCOMM_FDE_GetDriveStatusEx(0, 0xFFFFFFFF, &word);
    EXPECT_TRUE(answered != 0 || (word & (kDataBit | kFurtherBit)) == 0) << std::hex << answered << " " << word;
}

} // namespace
} // namespace zxp::enterprise::testing
