// The progress indicator against the real service and driver host: a GPT image with an EFI system
// partition served by zxpfde, zxpsrv in front of it, and the machine settings the boot loader
// administration leaves. The indicator starts in-process with a scripted tray; its automatic start
// converts the prepared partition and its dialog follows it through a user's pause, the resume and
// the end. A decryption then runs to its end, the indicator finalises it once and the disk's first
// sector is the one it had before the encryption.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/host/HostFirmware.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/progress/AutoStart.h"
#include "disk/progress/EpicTexts.h"
#include "disk/progress/ProgressModel.h"
#include "disk/progress/ui/LibraryHost.h"
#include "disk/progress/ui/MessageWindow.h"
#include "disk/progress/ui/tests/FakeEpicHost.h"
#include "formats/disk/Hash.h"
#include "formats/disk/SystemDataBlock.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"

namespace zxp::epic {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using devicelink::testing::ServiceProcess;

constexpr std::uint32_t kDataPartitionMask = 0x2; // the image's second GPT entry

template <typename Predicate> bool waitUntil(std::chrono::seconds deadline, Predicate ready)
{
    const auto end = Clock::now() + deadline * boot::testing::Patience();
    while (Clock::now() < end) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// The host serves the image and found the ESP on it: the public contiguous-file check answers for
// volume 0 of disk 0.
bool loaderVolumeReady()
{
    fde::client::FdeControlClient control;
    control.setTimeout(5000);
    if (!control.open(fde::client::Device::Public))
        return false;
    fde::client::FdeRequest check;
    check.selectDiskNumber(0);
    check.setU32(520, 1);
    check.setU32(524, 0);
    return control.call(fde::IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE, check) == 0 && check.result() == fde::kResultSuccess;
}

void setMachine(const char16_t* key, const char16_t* name, std::uint32_t value)
{
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, key), win::ERROR_SUCCESS);
    ASSERT_EQ(k.writeDword(name, value), win::ERROR_SUCCESS);
}

std::optional<std::uint32_t> machine(const char16_t* key, const char16_t* name)
{
    platform::RegistryKey k;
    if (k.open(win::HKEY_LOCAL_MACHINE, key) != win::ERROR_SUCCESS)
        return std::nullopt;
    return k.readDword(name);
}

std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The digest the deployment administrator of an automatic start opens with: SHA-1 of the machine
// secret in the system data block, read here from the image the way the pre-boot manager reads it.
bool deploymentDigest(const fs::path& image, std::uint8_t digest[20])
{
    boot::host::HostFirmware firmware;
    if (!firmware.AddDisk(image, false))
        return false;
    auto database = std::make_unique<boot::DiskDatabase>();
    boot::BuildDiskDatabase(firmware, database.get(), true);
    for (std::size_t i = 0; i < database->diskCount; ++i) {
        const boot::DiskRecord& disk = database->disks[i];
        const std::uint64_t lba = disk.files[static_cast<int>(boot::PrebootFileId::SystemData)].lba;
        std::uint8_t block[512];
        if (lba == 0 || firmware.ReadBlocks(disk.device, lba, sizeof block, block) != boot::kSuccess)
            continue;
        disk::Sha1Hash sha;
        sha.CalculateDigest(digest, block + disk::sdb::kMachineSecret, disk::sdb::kMachineSecretSize);
        return true;
    }
    return false;
}

std::vector<std::uint8_t> firstSector(const fs::path& image)
{
    std::vector<std::uint8_t> sector(512);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(sector.data()), 512);
    return sector;
}

// The program's own library host, with the tray scripted, the clock moved by hand, the one image
// disk as the machine's fixed disks, a managed machine whose enterprise runs are counted, and the
// automatic start's files kept in the test's folder.
class EndToEndHost final : public EpicHost
{
public:
    explicit EndToEndHost(AutoStartOptions options) : m_options(std::move(options)) {}

    std::uint32_t query(std::uint32_t disk, DiskQuery& answer) override { return m_real->query(disk, answer); }
    std::vector<std::uint32_t> fixedDisks() override { return {0}; }
    std::uint32_t resumeAll() override { return m_real->resumeAll(); }
    void finalizeDecrypt() override
    {
        ++finalizes;
        m_real->finalizeDecrypt();
    }
    bool isEnterpriseClient() override { return true; }
    void runEnterpriseClient() override { ++enterpriseRuns; }
    std::uint64_t nowFileTime() override { return now += kFileTimeSecond; }
    std::u16string completionText(std::uint64_t, std::uint64_t) override { return u"soon"; }
    void showResumeError(const std::u16string& text) override { messages.push_back(text); }

    bool installNeedsReboot() override { return false; }
    bool grabInstance() override { return true; }
    bool restartOtherInstance() override { return false; }
    std::uint8_t waitForService() override { return m_real->waitForService(); }
    void bindService() override { m_real->bindService(); }
    bool automaticStart() override
    {
        const auto calls = makeLibraryAutoStartCalls();
        return automaticEncryptionStart(*calls, m_options);
    }
    std::uint32_t cleanupEsp() override
    {
        ++cleanups;
        return m_real->cleanupEsp();
    }
    std::uint32_t startupDelayMinutes() override { return 0; }
    std::optional<std::uint32_t> deploymentPeriodMinutes() override { return 60; }
    bool onMains() override { return true; }
    TrayPort& tray() override { return trayPort; }
    bool message(QWidget*, const std::u16string& text, const std::u16string&, MessageIcon) override
    {
        messages.push_back(text);
        return true;
    }

    bool balloonShown(const std::u16string& title) const
    {
        for (const Balloon& b : trayPort.balloons)
            if (b.title == title)
                return true;
        return false;
    }

    testing::FakeTray trayPort;
    std::uint64_t now = testing::kStart;
    int finalizes = 0, enterpriseRuns = 0, cleanups = 0;
    std::vector<std::u16string> messages;

private:
    AutoStartOptions m_options;
    std::unique_ptr<EpicHost> m_real = makeLibraryHost({});
};

TEST(AutomaticStartEndToEnd, TheTrayFollowsTheStartToItsEndAndFinalisesTheDecryption)
{
    for (const char* tool : {"sgdisk", "mformat"})
        if (!boot::testing::ToolAvailable(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
    const fs::path folder = fs::path(::testing::TempDir()) / ("epic-e2e-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "tmp");
    fs::create_directories(folder / "log");
    fs::create_directories(folder / "esp");
    boot::testing::EspImage image;
    std::string error;
    ASSERT_TRUE(boot::testing::MakeEspImage(folder / "disk.img", 40, 24, &image, &error)) << error;
    const std::vector<std::uint8_t> originalSector0 = firstSector(image.path);

    // The first set-up's loader image, where the service takes it from: written by nobody else.
    const fs::path core = platform::placePath(platform::Place::MachineState) / "zxpcore";
    fs::create_directories(core);
    fs::permissions(core, fs::perms::owner_all);
    {
        const std::vector<std::uint8_t> loader = fde::PlaceholderLoaderImage();
        std::ofstream(core / "zxpldr.bin", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(loader.data()), static_cast<std::streamsize>(loader.size()));
        fs::permissions(core / "zxpldr.bin", fs::perms::owner_read | fs::perms::owner_write);
    }

    ServiceProcess host(
        "zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
        {"--disk", image.path.string(), "--loader-fat-partition", std::to_string(image.espFirstSector)});
    ASSERT_TRUE(host.running());
    ASSERT_TRUE(waitUntil(std::chrono::seconds(60), loaderVolumeReady)) << "the host did not take the ESP";
    // The service writes pre-boot language files only to the folder named here, never to the ESP of
    // the machine the test runs on.
    ServiceProcess service("zxpsrv", service::serviceSocketPath(), {"--esp", (folder / "esp").string()});
    ASSERT_TRUE(service.running());

    setMachine(kClientKey, u"AutoEncrypt", 1);
    setMachine(kClientKey, u"FDEDisk", 0);
    setMachine(kClientKey, u"FDEPart", kDataPartitionMask);
    setMachine(kClientKey, u"FDEType", 1);
    setMachine(kDriverParametersKey, u"SafeStart", 2);

    AutoStartOptions options;
    options.tempFolder = folder / "tmp";
    options.logFolder = folder / "log";
    EndToEndHost tray(options);
    PowerFields power;
    std::unique_ptr<MessageWindow> window;
    const bool started = startProgressIndicator(tray, power, u"", window);
    // The user pauses at once, as from the dialog, so the pause is seen before the end.
    const std::uint32_t paused = ZXPCOMM_FDE_StopEncryption(0, 1);
    settle();
    const std::string log = fileText(folder / "log" / "fdestart.log");
    ASSERT_TRUE(started) << log;
    ASSERT_NE(window, nullptr);

    std::size_t at = 0;
    for (const char* line : {"Beginning check for Auto Start FDE", "ZXPUKILS_Initialize : TRUE",
                             "Generated keyboard map", "Disk : 0, PartMask : 00000002, GPT Yes", "Calling Start",
                             "Start was successful", "Setting Boot language", "Install Keyboard Map : 0x"}) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found;
    }
    EXPECT_EQ(machine(kClientKey, u"AutoFDE"), 0u);
    EXPECT_EQ(machine(kClientKey, u"AutoEncrypt"), 0u);
    EXPECT_TRUE(fs::is_empty(folder / "tmp")) << "the keyboard map file is gone";

    // An automatic start keeps the dialog out of sight; the icon is there with its balloon.
    EXPECT_TRUE(window->quiet());
    EXPECT_EQ(window->trackedDisk(), 0u);
    EXPECT_TRUE(tray.trayPort.shown);
    const CCryptProgressDlg* hidden = window->dialog();
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(hidden->isVisible());
    EXPECT_EQ(tray.cleanups, 0);

    // The user brings the dialog up from the icon.
    window->trayNotify(TrayEvent::DoubleClick);
    settle();
    CCryptProgressDlg* shown = window->dialog();
    ASSERT_NE(shown, nullptr);
    CCryptProgressDlg& dialog = *shown;
    EXPECT_TRUE(dialog.isVisible());
    // The dialog's first full scan comes from its own timer a second after it is shown.
    const std::u16string pausedText = u"Paused at the users request";
    const bool pausedShown = waitUntil(std::chrono::seconds(30), [&] {
        settle();
        return dialog.model().view().status == pausedText;
    });
    ASSERT_EQ(dialog.model().view().rows.size(), 1u);
    EXPECT_EQ(dialog.model().view().rows[0].label, u"Disk 0");
    if (paused == 0 && dialog.model().records()[0].state != StateEncrypted) {
        EXPECT_TRUE(pausedShown) << "status: " << QString::fromStdU16String(dialog.model().view().status).toStdString();
        EXPECT_TRUE(dialog.model().view().resumeEnabled);
        dialog.OnCommand(CCryptProgressDlg::kResume, ui::Notification::Clicked);
        settle();
        EXPECT_TRUE(tray.messages.empty()) << "the resume was refused";
    } else {
        ADD_FAILURE() << "the conversion ended before the pause (" << paused << "); the image is too small";
    }

    const std::u16string encrypted = epicText(ids::EncryptDoneTitle);
    ASSERT_TRUE(waitUntil(std::chrono::seconds(180),
                          [&] {
                              window->pollTick();
                              settle();
                              return tray.balloonShown(encrypted);
                          }))
        << "state " << dialog.model().records()[0].state;
    dialog.refreshNow();
    EXPECT_EQ(dialog.model().records()[0].status, u"Encrypted");
    EXPECT_EQ(dialog.model().view().taskbar, TaskbarState::None) << "the task bar lets go of a finished disk";
    EXPECT_GE(tray.enterpriseRuns, 1) << "a managed machine tells its server at the end";
    EXPECT_EQ(tray.finalizes, 0) << "an encryption is not finalised";
    window.reset();
    settle();

    // The deployment administrator of the start decrypts again; a new indicator follows it and
    // finalises the disk once, which gives the disk its own first sector back.
    std::uint8_t digest[32] = {}; // the service's digest field: 20 bytes and zero padding
    ASSERT_TRUE(deploymentDigest(image.path, digest)) << "no system data block on the image";
    ASSERT_EQ(ZXPCOMM_FDE_Decrypt_Direct(0, 0, kDataPartitionMask, u"admin", digest, 6), 0u);
    EndToEndHost again(options);
    PowerFields power2;
    std::unique_ptr<MessageWindow> second; // goes before the host it calls
    ASSERT_TRUE(startProgressIndicator(again, power2, u"/quiet", second));
    settle();
    const std::u16string decrypted = epicText(ids::DecryptDoneTitle);
    ASSERT_TRUE(waitUntil(std::chrono::seconds(180),
                          [&] {
                              second->pollTick();
                              settle();
                              return again.finalizes > 0;
                          }))
        << "the decryption was not finalised: " << [&] {
               DiskQuery q;
               const std::uint32_t st = again.query(0, q);
               return std::to_string(st) + " state " + std::to_string(q.state) + " at " + std::to_string(q.current) +
                      " of " + std::to_string(q.total) + " type " + std::to_string(q.type);
           }();
    settle();
    EXPECT_EQ(again.finalizes, 1);
    EXPECT_TRUE(again.balloonShown(decrypted));
    EXPECT_EQ(firstSector(image.path), originalSector0) << "the loader still holds the disk's first sector";
    second.reset();
    fs::remove_all(folder);
}

} // namespace
} // namespace zxp::epic
