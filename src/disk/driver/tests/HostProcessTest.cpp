#include <elf.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clients/fdecontrol/FdeControlClient.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/ControlDevice.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Handover.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/HostRun.h"
#include "disk/driver/tests/KeylessHost.h"
#include "disk/driver/tests/NbdTestClient.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

extern char** environ;

namespace zxp::fde {
namespace {

using namespace kernel;

std::uint32_t version(const char* device, std::uint32_t code, std::span<const std::uint8_t> input)
{
    ControlDeviceHandle handle;
    if (!handle.open(device))
        return 0xFFFFFFFF;
    std::vector<std::uint8_t> answer(kRecordSize);
    std::uint32_t returned = 0;
    if (handle.deviceIoControl(code, input, answer, &returned) != STATUS_SUCCESS || returned != kRecordSize)
        return 0xFFFFFFFF;
    return zxp::loadLe32(answer.data() + kRecordResult) == 0 ? zxp::loadLe32(answer.data() + 528) : 0xFFFFFFFE;
}

int runToEnd(const char* program)
{
    const std::string path = (zxp::testing::testExecutableDir() / program).string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostProcess, ServesBothDevicesAndStopsCleanlyOnTerm)
{
    devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(kPublicDeviceName));
    ASSERT_TRUE(host.running());
    std::vector<std::uint8_t> record(kRecordSize, 0);
    zxp::storeLe32(record.data(), kRecordSize);
    EXPECT_EQ(version(kPrivateDeviceName, IOCTL_ZXPFDE_GETVERSION, record), 76u);
    EXPECT_EQ(version(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION, {}), 76u);
    // The run is marked unclean in the machine hive while it lasts.
    RegistryParameterStore parameters;
    std::uint32_t dirty = 0;
    EXPECT_EQ(ReadParameterDword(parameters, u"DirtyShutdown", dirty), STATUS_SUCCESS);
    EXPECT_EQ(dirty, 1u);

    // A second host finds the first one answering and does not start.
    EXPECT_EQ(runToEnd("zxpfde"), 1);
    EXPECT_EQ(version(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION, {}), 76u);

    EXPECT_EQ(host.stop(), 0);
    EXPECT_EQ(ReadParameterDword(parameters, u"DirtyShutdown", dirty), STATUS_SUCCESS);
    EXPECT_EQ(dirty, 0u);
    ControlDeviceHandle gone;
    EXPECT_FALSE(gone.open(kPublicDeviceName));
}

// The boot script starts the host before the root file system is mounted, its own state in a folder
// under /run: the system's daemons, with their own state folder, find it in the machine's run-time
// folder, which the boot hands over to the system.
TEST(HostProcess, AHostTheBootStartedIsFoundByTheSystemsDaemons)
{
    zxp::testing::ScopedTestEnvironment system;
    const std::filesystem::path run = system.root() / "run-zentrox";
    const std::filesystem::path bootState = run / "boot-host";
    std::filesystem::create_directories(bootState);
    zxp::testing::ScopedVariable runtime("ZENTROX_MACHINE_RUNTIME_DIR", run.string());
    std::optional<devicelink::testing::ServiceProcess> host;
    {
        zxp::testing::ScopedVariable machine("ZENTROX_MACHINE_DIR", bootState.string());
        host.emplace("zxpfde", run / "devices" / kPublicDeviceName);
    }
    ASSERT_TRUE(host->running());
    EXPECT_EQ(version(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION, {}), 76u);
    EXPECT_FALSE(std::filesystem::exists(system.machineDir() / "devices"));
    EXPECT_FALSE(std::filesystem::exists(bootState / "devices"));
    EXPECT_EQ(host->stop(), 0);
}

// The host holds the disk keys and the pre-boot password: no other process of its account may
// ptrace it or read its memory. The kernel shows that a process is not dumpable by giving its private
// /proc files (environ, mem) to root, so the host runs here as an ordinary account, whose own files they would
// otherwise be.
TEST(HostProcess, TheHostIsNotDumpable)
{
    zxp::testing::ScopedTestEnvironment system;
    std::filesystem::create_directories(devicelink::devicePath(kPublicDeviceName).parent_path());
    zxp::testing::grantUnprivilegedAccess(system.root());
    const zxp::testing::UnprivilegedIdentity account = zxp::testing::unprivilegedIdentity();
    std::string path = (zxp::testing::testExecutableDir() / "zxpfde").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0))
            ::_exit(126);
        char* argv[] = {path.data(), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    const bool serving = devicelink::testing::eventually(
        [] { return std::filesystem::exists(devicelink::devicePath(kPublicDeviceName)); });
    struct stat own
    {};
    // Not the folder /proc/PID itself, which always shows the effective user.
    const bool stated = ::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &own) == 0;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(serving);
    ASSERT_TRUE(stated);
    EXPECT_EQ(own.st_uid, 0u) << "the host's /proc files are its account's: it is dumpable";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The libraries the program's loader maps: the DT_NEEDED entries of its dynamic section.
std::vector<std::string> neededLibraries(const std::filesystem::path& program)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(program, ec);
    if (ec)
        return {};
    std::string file(size, '\0');
    std::ifstream(program, std::ios::binary).read(file.data(), static_cast<std::streamsize>(file.size()));
    std::vector<std::string> needed;
    Elf64_Ehdr header{};
    if (file.size() < sizeof header || file.compare(0, SELFMAG, ELFMAG) != 0)
        return needed;
    std::memcpy(&header, file.data(), sizeof header);
    const auto section = [&](std::size_t i) {
        Elf64_Shdr s{};
        if (header.e_shoff + (i + 1) * sizeof s <= file.size())
            std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC)
            continue;
        const Elf64_Shdr strings = section(dynamic.sh_link);
        for (std::size_t at = dynamic.sh_offset;
             at + sizeof(Elf64_Dyn) <= std::min<std::size_t>(dynamic.sh_offset + dynamic.sh_size, file.size());
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, file.data() + at, sizeof entry);
            if (entry.d_tag == DT_NEEDED && strings.sh_offset + entry.d_un.d_val < file.size())
                needed.emplace_back(file.c_str() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

// The host is copied into the initramfs with every library it needs: no Qt, no ICU in there.
TEST(HostProcess, TheHostNeedsNoQt)
{
    const std::vector<std::string> needed = neededLibraries(zxp::testing::testExecutableDir() / "zxpfde");
    ASSERT_FALSE(needed.empty());
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    for (const std::string& library : needed) {
        EXPECT_NE(library.rfind("libQt", 0), 0u) << library;
        EXPECT_NE(library.rfind("libicu", 0), 0u) << library;
    }
}

} // namespace
} // namespace zxp::fde

namespace zxp::fde {
namespace {

using namespace test;

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using test::HostRun;

constexpr std::uint64_t kSectors = 2048;
constexpr std::uint64_t kFront = 1000;

// A disk half converted: ciphertext from sector 63 up to the front, with the status block at its
// fixed sector (without a partition table the first usable sector is 63). Answers the plaintext
// the system should see; the image holds the stored form.
std::vector<std::uint8_t> writeHalfConvertedImage(const std::filesystem::path& image)
{
    std::vector<std::uint8_t> plain = pattern(kSectors, 0x61);
    std::vector<std::uint8_t> status =
        mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{63, kSectors - 63, kFront, 0}});
    disk::ZxpBlockCrc32(status.data());
    std::memcpy(plain.data() + 10 * 512, status.data(), 512);
    std::vector<std::uint8_t> stored = plain;
    for (std::uint64_t s = 63; s < kFront; ++s) {
        const std::vector<std::uint8_t> c = referenceUnit(plain.data() + s * 512, s, true);
        std::memcpy(stored.data() + s * 512, c.data(), 512);
    }
    writeFile(image, stored);
    return plain;
}

// The pre-boot manager's hand-over block with the disk key, in low memory.
void writeHandedOverKey(const std::filesystem::path& file)
{
    std::vector<std::uint8_t> low(handover::kScanTop, 0x11);
    std::uint8_t* block = low.data() + 0x9F000;
    std::memset(block, 0, handover::kBlockSize);
    std::memcpy(block, "ZXHX", 4);
    zxp::storeLe32(block + handover::kFlags, handover::kFlagAlwaysSet);
    std::memcpy(block + handover::kKeyAreaMagic, "ZXHK", 4);
    std::memcpy(block + handover::kDiskKey, diskKey().data(), handover::kDiskKeySize);
    writeFile(file, low);
}

TEST(HostProcess, AnAttachedProtectedImageIsExportedAsPlaintext)
{
    const auto machine = platform::placePath(platform::Place::MachineState);
    std::filesystem::create_directories(machine);
    const std::vector<std::uint8_t> plain = writeHalfConvertedImage(machine / "disk.img");
    writeHandedOverKey(machine / "low.img");

    const auto socket = machine / "disk.nbd";
    HostRun host({"--low-memory", (machine / "low.img").string(), "--disk", (machine / "disk.img").string(), "--nbd",
                  socket.string()});
    waitForSocket(socket);
    NbdClient client(socket);
    ASSERT_TRUE(client.connected());
    std::uint64_t size = 0;
    ASSERT_EQ(client.go("zxpfde", &size), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    EXPECT_EQ(size, kSectors * 512);
    std::vector<std::uint8_t> read;
    ASSERT_EQ(client.command(nbd::kCmdRead, 0, static_cast<std::uint32_t>(plain.size()), read), 0u);
    EXPECT_TRUE(read == plain);

    std::vector<std::uint8_t> update = pattern(32, 0x99);
    std::vector<std::uint8_t> sent = update;
    ASSERT_EQ(client.command(nbd::kCmdWrite, (kFront - 16) * 512, 32 * 512, sent), 0u);
    std::vector<std::uint8_t> none;
    ASSERT_EQ(client.command(nbd::kCmdFlush, 0, 0, none), 0u);
    const std::vector<std::uint8_t> image = readFile(machine / "disk.img");
    for (std::uint64_t s = kFront - 16; s < kFront + 16; ++s) {
        const std::uint8_t* in = update.data() + (s - (kFront - 16)) * 512;
        const std::vector<std::uint8_t> expected =
            s < kFront ? referenceUnit(in, s, true) : std::vector<std::uint8_t>(in, in + 512);
        ASSERT_EQ(std::memcmp(image.data() + s * 512, expected.data(), 512), 0) << s;
    }
    EXPECT_EQ(host.stop(), 0);
}

// What the shutdown unit runs: `zxpconsole disks stop` stops the conversion under way on a chunk
// boundary with the shutdown's stop code, and the host goes on serving the disk.
TEST(HostProcess, TheShutdownStopsTheConversionAndTheDiskStaysServed)
{
    const auto machine = platform::placePath(platform::Place::MachineState);
    std::filesystem::create_directories(machine);
    const std::vector<std::uint8_t> plain = writeHalfConvertedImage(machine / "disk.img");
    writeHandedOverKey(machine / "low.img");
    // The conversion waits after each chunk while this file is there, so it is under way when asked.
    std::ofstream(machine / "hold").close();
    const auto socket = machine / "disk.nbd";
    HostRun host({"--low-memory", (machine / "low.img").string(), "--disk", (machine / "disk.img").string(), "--nbd",
                  socket.string(), "--resume", "--hold-conversions", (machine / "hold").string()});
    waitForSocket(socket);

    // The progress query: state (1 encrypting, 6 stopped with the code in the figures' place).
    const auto progress = [](std::uint32_t& state, std::uint64_t& figure) {
        client::FdeControlClient control;
        client::FdeRequest record;
        record.selectDiskNumber(0);
        if (!control.open(client::Device::Private) ||
            control.call(IOCTL_ZXPFDE_QUERYPROGRESS, record) != STATUS_SUCCESS || record.u32(kRecordResult) != 0)
            return false;
        state = record.u32(520);
        figure = record.u64(524);
        return true;
    };
    std::uint32_t state = 0;
    std::uint64_t figure = 0;
    for (int i = 0; i < 500 && (!progress(state, figure) || state != 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(state, 1u) << "the conversion did not resume";

    const std::string console = (zxp::testing::testExecutableDir() / "zxpconsole").string();
    ASSERT_EQ(std::system((console + " disks stop >/dev/null").c_str()), 0);
    ASSERT_TRUE(progress(state, figure));
    EXPECT_EQ(state, 6u);
    EXPECT_EQ(figure, 4u) << "not the shutdown's stop code";

    NbdClient client(socket);
    ASSERT_TRUE(client.connected());
    std::uint64_t size = 0;
    ASSERT_EQ(client.go("zxpfde", &size), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    std::vector<std::uint8_t> read;
    ASSERT_EQ(client.command(nbd::kCmdRead, 0, static_cast<std::uint32_t>(plain.size()), read), 0u);
    // The data as the system wrote it, on both sides of the front that moved (the status block in
    // sector 10 moved with it).
    ASSERT_EQ(read.size(), plain.size());
    EXPECT_TRUE(std::equal(read.begin() + 63 * 512, read.end(), plain.begin() + 63 * 512));
    std::filesystem::remove(machine / "hold");
    EXPECT_EQ(host.stop(), 0);
}

// Started without the pre-boot hand-over, the host has no key: it may show the stored bytes, but a
// write into the encrypted region would leave plaintext among ciphertext on the user's disk. One row
// for each layout the set-up tools leave.
struct KeylessCase
{
    const char* name;
    // Makes the image in `work`; answers where its ciphertext and its plain parts lie.
    void (*make)(const std::filesystem::path& work, KeylessLayout& layout);
    bool partitioned = true; // made with sgdisk and mformat
};

// The runs of a GPT data partition converted up to `front` (past its end when whole): its edges, the
// write of the first report (64 KiB at 64 KiB in), writes across each border; plain are the free
// sectors behind the partition and, when it is half converted, those above the front.
void gptDataRuns(KeylessLayout& layout, std::uint64_t dataFirst, std::uint64_t dataLast, std::uint64_t front)
{
    layout.encrypted = {{dataFirst, 8}, {dataFirst + 128, 128}, {dataFirst - 4, 8}, {front - 8, 8}, {front - 4, 8}};
    layout.plain = {{dataLast + 1, 8}, {dataLast + 1025, 8}};
    if (front <= dataLast)
        layout.plain.insert(layout.plain.end(), {{front, 8}, {dataLast - 7, 8}});
}

void fixedLayout(const std::filesystem::path& work, KeylessLayout& layout)
{
    layout.image = work / "disk.img";
    writeHalfConvertedImage(layout.image);
    layout.encrypted = {{63, 8}, {500, 8}, {kFront - 4, 8}, {0, 128}};
    layout.plain = {{kFront, 8}, {kSectors - 8, 8}};
}

// The driver host's own set-up of `layout.image`, as the pre-boot side's tests run it.
void makeSetUp(const boot::testing::SetUpOptions& options, KeylessLayout& layout, boot::testing::SetUpImage& image)
{
    std::string error;
    ASSERT_TRUE(boot::testing::MakeSetUpImage(layout.image, zxp::testing::testExecutableDir() / "zxpfde", options,
                                              &image, &error))
        << error << image.hostOutput;
}

// What a user makes first: zxbtdemo's image, set up by the driver host for the UEFI manager (an ESP at
// sector 2048, the data partition of 16384 sectors behind it at 34816).
void demoImage(const std::filesystem::path& work, KeylessLayout& layout)
{
    const std::filesystem::path bin = zxp::testing::testExecutableDir();
    const std::filesystem::path folder = work / "demo";
    const zxp::testing::ScopedVariable password("ZXP_DEMO_PASSWORD", "any-password");
    std::string output;
    const int exit = boot::testing::RunTool({(bin / "zxbtdemo").string(), folder.string(), "--no-boot"}, &output,
                                            std::chrono::seconds(300));
    // Without gnu-efi the manager is not built: the demo cannot place it, but the image stands.
    if (std::filesystem::exists(bin / "efi" / "zxbtmgrx.efi")) {
        ASSERT_EQ(exit, 0) << output;
    }
    layout.image = folder / "disk.img";
    ASSERT_TRUE(std::filesystem::exists(layout.image)) << output;
    gptDataRuns(layout, 34816, 34816 + 16384 - 1, 34816 + 16384);
}

// The set-up image of the Linux boot under QEMU: the driver host's set-up with its larger partitions.
void linuxBootSetUpImage(const std::filesystem::path& work, KeylessLayout& layout)
{
    boot::testing::SetUpOptions options;
    options.espMiB = 48;
    options.dataMiB = 24;
    boot::testing::SetUpImage image;
    layout.image = work / "setup.img";
    makeSetUp(options, layout, image);
    if (::testing::Test::HasFatalFailure())
        return;
    gptDataRuns(layout, image.dataFirst, image.dataLast, image.dataLast + 1);
}

// The set-up over a disk that died in the data write of the conversion's sixth chunk (1024 sectors
// each), 300 sectors of it written, as the pre-boot manager's tests make it: ciphertext below the
// front, the chunk in flight holding both, plaintext above it.
void setUpStoppedByADyingDisk(const std::filesystem::path& work, KeylessLayout& layout)
{
    constexpr std::uint64_t kChunk = 1024;
    constexpr std::uint64_t kStop = 5 * kChunk;
    boot::testing::SetUpOptions options;
    options.dyingHost = zxp::testing::testExecutableDir() / "zxpfde_dying";
    options.dieAtDataSector = kStop;
    options.diePrefix = 300;
    boot::testing::SetUpImage image;
    layout.image = work / "stopped.img";
    makeSetUp(options, layout, image);
    if (::testing::Test::HasFatalFailure())
        return;
    const std::uint64_t front = image.dataFirst + kStop;
    gptDataRuns(layout, image.dataFirst, image.dataLast, front);
    // Inside the chunk in flight, on either side of where its write stopped.
    layout.encrypted.insert(layout.encrypted.end(), {{front + 296, 8}, {front + kChunk - 8, 8}});
    // Above it the partition is still plaintext.
    layout.plain = {{front + 2 * kChunk, 8}, {image.dataLast - 7, 8}, {image.dataLast + 1, 8}};
}

void PrintTo(const KeylessCase& row, std::ostream* out)
{
    *out << row.name;
}

class KeylessHost : public ::testing::TestWithParam<KeylessCase>
{};

TEST_P(KeylessHost, NoWriteLandsInTheEncryptedRegion)
{
    const auto work = platform::placePath(platform::Place::MachineState) / "keyless";
    std::filesystem::create_directories(work);
    if (GetParam().partitioned) {
        ASSERT_TRUE(boot::testing::ToolAvailable("sgdisk") && boot::testing::ToolAvailable("mformat"))
            << "sgdisk or mformat is missing although scripts/deps installs gdisk and mtools";
    }
    KeylessLayout layout;
    GetParam().make(work, layout);
    if (HasFatalFailure())
        return;
    ExpectKeylessHostKeepsTheCiphertext(layout, work);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeylessHost,
                         ::testing::Values(KeylessCase{"FixedSectors", fixedLayout, false},
                                           KeylessCase{"Demo", demoImage},
                                           KeylessCase{"LinuxBootSetUp", linuxBootSetUpImage},
                                           KeylessCase{"SetUpStoppedByADyingDisk", setUpStoppedByADyingDisk}),
                         [](const ::testing::TestParamInfo<KeylessCase>& row) { return row.param.name; });

} // namespace
} // namespace zxp::fde
