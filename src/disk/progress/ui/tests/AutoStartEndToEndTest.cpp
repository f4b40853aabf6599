// The automatic encryption start against the real service and driver host: a GPT image with an EFI
// system partition served by zxpfde, zxpsrv in front of it, and the machine settings the boot loader
// administration leaves. The start converts the prepared partition; the progress dialog's model
// follows it through a user's pause, the resume and the end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "disk/driver/client/FdeControlClient.h"
#include "disk/driver/client/FdeProtocol.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/progress/AutoStart.h"
#include "disk/progress/ProgressModel.h"
#include "disk/progress/ui/LibraryHost.h"
#include "outside/devicelink/DeviceLink.h"
#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/service/ZxpComm.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"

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
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The dialog's calls through the service client, on the one disk the image gives.
class ServiceCalls final : public ProgressCalls
{
public:
    std::uint32_t query(std::uint32_t disk, DiskQuery& answer) override
    {
        answer = {};
        std::uint8_t state = 0, type = 0;
        const std::uint32_t st = ZXPCOMM_FDE_QueryProgressEx(disk, &answer.current, &answer.total, &state, &type);
        answer.state = state;
        answer.type = type;
        return st;
    }
    std::vector<std::uint32_t> fixedDisks() override { return {0}; }
    std::uint32_t resumeAll() override { return ZXPCOMM_FDE_ResumeEncryption(0xFFFFFFFF); }
    void finalizeDecrypt() override { ++finalizes; }
    bool isEnterpriseClient() override { return false; }
    void runEnterpriseClient() override {}
    std::uint64_t nowFileTime() override { return now += kFileTimeSecond; }
    std::u16string completionText(std::uint64_t, std::uint64_t) override { return u"soon"; }
    void showResumeError(const std::u16string& text) override { errors.push_back(text); }

    std::uint64_t now = 100'000 * kFileTimeSecond;
    int finalizes = 0;
    std::vector<std::u16string> errors;
};

TEST(AutomaticStartEndToEnd, ThePreparedDiskConvertsAndTheDialogFollowsIt)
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
    const auto calls = makeLibraryAutoStartCalls();
    const bool started = automaticEncryptionStart(*calls, options);
    // The user pauses at once, as from the dialog, so the pause is seen before the end.
    const std::uint32_t paused = ZXPCOMM_FDE_StopEncryption(0, 1);
    const std::string log = fileText(folder / "log" / "fdestart.log");
    ASSERT_TRUE(started) << log;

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

    ServiceCalls dialogCalls;
    PowerFields power;
    power.lastPowerEvent = dialogCalls.now / kFileTimeSecond;
    ProgressModel model(dialogCalls, power);
    model.rebuild();
    model.fill(false);
    model.refresh(true);
    ASSERT_EQ(model.view().rows.size(), 1u);
    EXPECT_EQ(model.view().rows[0].label, u"Disk 0");
    if (paused == 0 && model.records()[0].state != StateEncrypted) {
        EXPECT_EQ(model.view().status, u"Paused at the users request");
        EXPECT_TRUE(model.view().resumeEnabled);
        model.resumeButton();
        EXPECT_TRUE(dialogCalls.errors.empty());
    } else {
        ADD_FAILURE() << "the conversion ended before the pause (" << paused << "); the image is too small";
    }

    ASSERT_TRUE(waitUntil(std::chrono::seconds(180),
                          [&] {
                              model.refresh(true);
                              return model.records()[0].state == StateEncrypted;
                          }))
        << "state " << model.records()[0].state;
    EXPECT_EQ(model.records()[0].status, u"Encrypted");
    EXPECT_EQ(model.view().taskbar, TaskbarState::None) << "the task bar lets go of a finished disk";
    EXPECT_EQ(dialogCalls.finalizes, 0) << "an encryption is not finalised";
    fs::remove_all(folder);
}

} // namespace
} // namespace zxp::epic
