#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/ControlDevice.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Handover.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/HostRun.h"
#include "disk/driver/tests/NbdTestClient.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"
#include "testing/TestEnvironment.h"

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

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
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

void waitForSocket(const std::filesystem::path& socket)
{
    // Generous: the host starts under the sanitizers on a loaded machine.
    for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(HostProcess, AnAttachedProtectedImageIsExportedAsPlaintext)
{
    const auto machine = platform::placePath(platform::Place::MachineState);
    std::filesystem::create_directories(machine);
    const std::vector<std::uint8_t> plain = writeHalfConvertedImage(machine / "disk.img");

    // The pre-boot manager's hand-over block with the disk key, in low memory.
    std::vector<std::uint8_t> low(handover::kScanTop, 0x11);
    std::uint8_t* block = low.data() + 0x9F000;
    std::memset(block, 0, handover::kBlockSize);
    std::memcpy(block, "ZXHX", 4);
    zxp::storeLe32(block + handover::kFlags, handover::kFlagAlwaysSet);
    std::memcpy(block + handover::kKeyAreaMagic, "ZXHK", 4);
    std::memcpy(block + handover::kDiskKey, diskKey().data(), handover::kDiskKeySize);
    writeFile(machine / "low.img", low);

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

// Started without the pre-boot hand-over, the host has no key: it may show the stored bytes, but a
// write into the encrypted region would leave plaintext among ciphertext on the user's disk.
TEST(HostProcess, WithoutTheKeyNoWriteLandsInTheEncryptedRegion)
{
    const auto machine = platform::placePath(platform::Place::MachineState);
    std::filesystem::create_directories(machine);
    writeHalfConvertedImage(machine / "disk.img");
    const std::vector<std::uint8_t> before = readFile(machine / "disk.img");

    const auto socket = machine / "disk.nbd";
    const auto said = machine / "host.out";
    HostRun host({"--disk", (machine / "disk.img").string(), "--nbd", socket.string()}, said.string());
    waitForSocket(socket);
    NbdClient client(socket);
    ASSERT_TRUE(client.connected());
    std::uint64_t size = 0;
    ASSERT_EQ(client.go("zxpfde", &size), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));

    struct Case
    {
        std::uint64_t first;
        std::uint32_t count;
    };
    for (const Case c : {Case{63, 8}, Case{500, 8}, Case{kFront - 4, 8}, Case{0, 128}}) {
        std::vector<std::uint8_t> sent = pattern(c.count, 0x5A);
        EXPECT_NE(client.command(nbd::kCmdWrite, c.first * 512, c.count * 512, sent), 0u) << c.first;
    }
    std::vector<std::uint8_t> none;
    ASSERT_EQ(client.command(nbd::kCmdFlush, 0, 0, none), 0u);
    std::vector<std::uint8_t> read;
    ASSERT_EQ(client.command(nbd::kCmdRead, 500 * 512, 8 * 512, read), 0u);
    EXPECT_EQ(std::memcmp(read.data(), before.data() + 500 * 512, read.size()), 0) << "reads stay raw";
    EXPECT_EQ(host.stop(), 0);
    EXPECT_TRUE(readFile(machine / "disk.img") == before) << "no byte of the disk changed";

    std::ifstream lines(said);
    const std::string text((std::istreambuf_iterator<char>(lines)), {});
    EXPECT_NE(text.find("read-only: no key for the encrypted region"), std::string::npos) << text;
}

} // namespace
} // namespace zxp::fde
