// A Linux system on a protected disk, end to end: the real driver host converts the root partition,
// the suite's installation puts the pre-boot manager in front of the loader of a partition laid out
// as Debian does (no boot manager of the other kind), the manager takes the password on the serial
// console and starts Debian's kernel, whose initramfs serves the disk through the driver host (the
// installed boot script, the key from the hand-over the manager left in low memory) as /dev/nbd0,
// and the root file system mounts from it.
// Without the manager in front, the same kernel finds only ciphertext and writes nothing into it.
// And a converted stick attached in the guest as /dev/nbdN, its key from the filter service.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "common/EspVolume.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/bootadm/EfiLoader.h"
#include "disk/preboot/testing/ManagerConsole.h"
#include "disk/preboot/testing/ManagerDisk.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "formats/disk/StatusBlock.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/drive-detector/core/tests/StickSetUp.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot::testing {
namespace {

using namespace std::chrono_literals;

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

class LinuxBootQemuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string missing = QemuMissing(); !missing.empty())
            GTEST_SKIP() << "missing: " << missing;
        if (!std::filesystem::exists(std::filesystem::path(ZXP_EFI_DIR) / "zxbtmgrx.efi"))
            GTEST_SKIP() << "missing: gnu-efi (zxbtmgrx.efi was not built)";
        for (const char* tool : {"mke2fs", "debugfs", "objcopy", "apt-get"})
            if (!ToolAvailable(tool))
                GTEST_SKIP() << "missing: " << tool;
        m_folder =
            std::filesystem::temp_directory_path() / ("zxplinux-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        // Debian's kernel, busybox and the EFI stub are fetched once per build tree, not installed
        // (and so is a Debian system for a guest that systemd boots).
        std::vector<std::string> command{ZXP_GUEST_SCRIPT};
        for (const std::string& program : systemPrograms()) {
            command.push_back("--system");
            command.push_back((zxp::testing::testExecutableDir() / program).string());
        }
        for (const std::string& a : {std::string(ZXP_GUEST_CACHE), (m_folder / "guest").string(),
                                     (zxp::testing::testExecutableDir() / "zxpfde").string(),
                                     (zxp::testing::testExecutableDir() / "zxptestkeyfilter").string()})
            command.push_back(a);
        std::string output;
        const int made = RunTool(command, &output, std::chrono::seconds(1200));
        if (made == 3)
            GTEST_SKIP() << "missing: the guest's Debian packages: " << output;
        ASSERT_EQ(made, 0) << output;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Programs for a root file system that is a Debian system systemd boots; none for the busybox one.
    virtual std::vector<std::string> systemPrograms() const { return {}; }

    // The root file system converted by the real driver host, the manager in front of the kernel.
    void setUpDisk()
    {
        SetUpOptions options;
        // Room for the system's loader twice: the installation keeps it aside before replacing it.
        options.espMiB = 128;
        options.dataContent = m_folder / "guest" / "root.img";
        options.dataMiB = static_cast<unsigned>(std::filesystem::file_size(options.dataContent) >> 20);
        std::string error;
        const std::filesystem::path host = zxp::testing::testExecutableDir() / "zxpfde";
        ASSERT_TRUE(MakeSetUpImage(m_folder / "disk.img", host, options, &m_image, &error))
            << error << m_image.hostOutput;
        // The partition as Debian lays it out: shim and GRUB under \EFI\debian (stand-ins here,
        // nothing starts them) and the system's loader as the fallback, which the firmware starts
        // (the kernel itself here, in place of shim). No boot manager of the other kind.
        std::ofstream(m_folder / "stand-in") << "stand-in";
        for (const char* path : {"/EFI/debian/shimx64.efi", "/EFI/debian/grubx64.efi", "/EFI/debian/grub.cfg"})
            ASSERT_TRUE(CopyToEsp(m_image.esp, m_folder / "stand-in", path, &error)) << error;
        ASSERT_TRUE(CopyToEsp(m_image.esp, m_folder / "guest" / "linux.efi", "/EFI/BOOT/BOOTX64.EFI", &error)) << error;
        // The suite's own installation puts the manager in front of that loader.
        const std::filesystem::path zxpcore = m_folder / "zxpcore";
        std::filesystem::create_directories(zxpcore);
        std::filesystem::copy_file(std::filesystem::path(ZXP_EFI_DIR) / "zxbtmgrx.efi", zxpcore / "zxbtmgrx.efi");
        const auto esp =
            common::openNamedEsp(m_image.esp.path.string() + "@" + std::to_string(m_image.esp.espFirstSector * 512));
        ASSERT_NE(esp, nullptr);
        bootadm::EfiReplaced replaced;
        // The firmware's variables of the machine running the test stay out of it.
        ASSERT_EQ(bootadm::InstallManagerForSafeStart(
                      *esp, zxpcore, replaced, [](std::chrono::milliseconds) {}, m_folder / "no-firmware"),
                  0u);
        EXPECT_TRUE(replaced.fallback);
        EXPECT_FALSE(replaced.windowsBootManager);
        EXPECT_FALSE(esp->exists("EFI/Microsoft/Boot/bootmgfw.efi"));
        std::vector<std::uint8_t> shim;
        ASSERT_EQ(esp->read("EFI/debian/shimx64.efi", shim), 0);
        EXPECT_EQ(std::string(shim.begin(), shim.end()), "stand-in");
    }

    virtual std::vector<std::string> machineArguments() const { return {"-m", "768"}; }

    std::filesystem::path m_folder;
    SetUpImage m_image;
};

TEST_F(LinuxBootQemuTest, TheRightPasswordBootsLinuxFromTheProtectedRootPartition)
{
    setUpDisk();
    if (HasFatalFailure())
        return;
    const std::filesystem::path memory = m_folder / "low-memory.img";
    std::string marker;
    {
        QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly, machineArguments());
        ASSERT_TRUE(vm.started());
        ASSERT_TRUE(logIn(vm, "admin", "Secret-42"));
        const std::optional<std::string> written = vm.WaitForLine("guest-init: marker written: ", 420s);
        ASSERT_TRUE(written.has_value()) << vm.Console();
        marker = *written;
        const std::string console = vm.Console();
        EXPECT_NE(console.find("attached as /dev/nbd0"), std::string::npos) << console;
        EXPECT_NE(console.find("guest-init: root file system mounted from /dev/nbd0p2"), std::string::npos) << console;
        EXPECT_TRUE(vm.WaitForExit(120s).has_value()) << vm.Console();
    }
    ASSERT_FALSE(marker.empty());

    // The disk key for the host's own look: the manager's hand-over, saved while a stand-in for the
    // system's loader holds (the system wipes what it took of it).
    {
        std::string error;
        ASSERT_TRUE(PlaceManagerAndProbe(m_image.esp, std::filesystem::path(ZXP_EFI_DIR), m_folder,
                                         kSetUpDataPartitionGuid, "", &error))
            << error;
        std::ofstream(m_folder / "hold") << "1";
        ASSERT_TRUE(CopyToEsp(m_image.esp, m_folder / "hold", "/EFI/zxbtprobe.hold", &error)) << error;
        QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly, machineArguments());
        ASSERT_TRUE(vm.started());
        ASSERT_TRUE(logIn(vm, "admin", "Secret-42"));
        ASSERT_TRUE(vm.WaitFor("ZXPROBE HOLD", 150s)) << vm.Console();
        ASSERT_TRUE(vm.SaveMemory(0, 0xA0000, memory, &error)) << error;
    }

    // On the disk itself the marker is ciphertext.
    const std::string image = readText(m_image.esp.path);
    EXPECT_EQ(image.find("written by the guest"), std::string::npos) << "the marker is in the clear on the disk";

    // Through the driver host's export, with the key from the boot's memory, the root file system
    // holds the marker the guest wrote.
    const std::filesystem::path socket = m_folder / "nbd.sock";
    const std::filesystem::path host = zxp::testing::testExecutableDir() / "zxpfde";
    {
        const devicelink::testing::ServiceProcess driver(
            host.string(), devicelink::devicePath(fde::kPublicDeviceName),
            std::vector<std::string>{"--disk", m_image.esp.path.string(), "--low-memory", memory.string(), "--nbd",
                                     socket.string(), "--read-only"});
        ASSERT_TRUE(driver.running());
        ASSERT_TRUE(devicelink::testing::eventually([&] { return std::filesystem::exists(socket); }));
        std::string output;
        ASSERT_EQ(RunTool({"nbdcopy", "nbd+unix:///?socket=" + socket.string(), (m_folder / "export.img").string()},
                          &output, std::chrono::seconds(120)),
                  0)
            << output;
    }
    std::ifstream in(m_folder / "export.img", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_image.dataFirst * 512));
    std::vector<char> root((m_image.dataLast - m_image.dataFirst + 1) * 512);
    in.read(root.data(), static_cast<std::streamsize>(root.size()));
    std::ofstream(m_folder / "root-read.img", std::ios::binary).write(root.data(), in.gcount());
    std::string found;
    ASSERT_EQ(RunTool({"debugfs", "-R", "cat /data/marker.txt", (m_folder / "root-read.img").string()}, &found), 0)
        << found;
    EXPECT_NE(found.find(marker), std::string::npos) << found;
}

TEST_F(LinuxBootQemuTest, AWrongPasswordNeverStartsTheKernel)
{
    setUpDisk();
    if (HasFatalFailure())
        return;
    QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly, machineArguments());
    ASSERT_TRUE(vm.started());
    ASSERT_TRUE(logIn(vm, "admin", "not-the-password"));
    ASSERT_TRUE(vm.WaitFor("ACCESS DENIED", 120s)) << vm.Console();
    // The manager stays on its screens: no kernel message, no boot script, nothing mounted.
    EXPECT_FALSE(vm.WaitFor("guest-init", 20s)) << vm.Console();
    EXPECT_EQ(vm.Console().find("zentrox-fde:"), std::string::npos) << vm.Console();
}

// The pre-boot manager skipped: the boot loader it moved aside started directly, as a firmware boot
// entry pointed at it would. No login handed a key over, so the driver host in the initramfs serves
// the disk without one: the root partition is ciphertext, no file system mounts from it, and what
// the system then writes into it is refused.
TEST_F(LinuxBootQemuTest, WithoutThePreBootManagerTheRootPartitionIsNeitherMountedNorWritten)
{
    setUpDisk();
    if (HasFatalFailure())
        return;
    // The manager's file taken away and the loader it moved aside put back in its place.
    std::string output;
    ASSERT_EQ(RunTool({"mdel", "-i", m_image.esp.mtoolsTarget(), "::/EFI/BOOT/BOOTX64.EFI"}, &output), 0) << output;
    ASSERT_EQ(RunTool({"mren", "-i", m_image.esp.mtoolsTarget(), "::/EFI/Boot/_boot.efi", "::/EFI/BOOT/BOOTX64.EFI"},
                      &output),
              0)
        << output;
    const auto rootPartition = [this] {
        std::ifstream in(m_image.esp.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_image.dataFirst * 512));
        std::string bytes((m_image.dataLast - m_image.dataFirst + 1) * 512, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    };
    const std::string before = rootPartition();
    std::string console;
    {
        QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly, machineArguments());
        ASSERT_TRUE(vm.started());
        const std::optional<std::string> ready = vm.WaitForLine("zxpfde: ready: ", 420s);
        ASSERT_TRUE(ready.has_value()) << vm.Console();
        EXPECT_NE(ready->find("read-only: no key for the encrypted region"), std::string::npos)
            << "the host without the key offers the encrypted region for writing: " << *ready;
        const std::optional<std::string> write = vm.WaitForLine("guest-init: write into /dev/nbd0p2 ", 300s);
        ASSERT_TRUE(write.has_value()) << vm.Console();
        EXPECT_EQ(write->rfind("refused", 0), 0u) << *write;
        EXPECT_TRUE(vm.WaitForExit(120s).has_value()) << vm.Console();
        console = vm.Console();
    }
    EXPECT_EQ(console.find("guest-init: root file system mounted"), std::string::npos) << console;
    EXPECT_NE(console.find("guest-init: no root file system on /dev/nbd0p2"), std::string::npos) << console;
    EXPECT_EQ(console.find("guest-init: marker written"), std::string::npos) << console;
    const std::string after = rootPartition();
    EXPECT_TRUE(after == before) << "the root partition changed although no key was handed over";
    EXPECT_EQ(after.find("written without the key"), std::string::npos) << "the refused write is in the clear";
}

// A stick converted on this machine by the detector's set-up flows, the filter service and the real
// driver host, then carried to a Linux guest: there the driver host serves it as /dev/nbdN with the
// key the filter service gives it (the test key stands in for the console user's token), the guest
// mounts it, copies 16 MiB onto it and back after a remount, and detaches. On the image afterwards
// the data is nowhere in the clear.
TEST_F(LinuxBootQemuTest, AConvertedStickIsServedAsAKernelDiskInTheGuest)
{
    // The filter writes the medium's record through the host's root-only requests.
    ZXP_REQUIRE(zxp::testing::Capability::Root);
    ASSERT_TRUE(ToolAvailable("mkfs.vfat")) << "mkfs.vfat is missing although scripts/deps installs dosfstools";
    const std::filesystem::path stick = m_folder / "stick.img";
    std::string output;
    ASSERT_EQ(RunTool({"mkfs.vfat", "-C", "-F", "16", "-n", "STICK", stick.string(), "81920"}, &output), 0) << output;
    {
        zxp::testing::ScopedTestEnvironment env;
        rdd::testing::ServedFilter filter;
        filter.withTestKey();
        filter.addDrive('E', env.root() / "stick", 0);
        const devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                                                       {"--disk", stick.string(), "--removable"});
        ASSERT_TRUE(host.running());
        const devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
        ASSERT_TRUE(zxpsrv.running());
        ASSERT_TRUE(rdd::OpenFolderFilterDevice());
        rdd::testing::StickFlows flows;
        rdd::DriveEntry e;
        e.letter = 'E';
        e.diskNumber = 0;
        e.present = true;
        e.block = rdd::testing::testFullDiskBlock();
        const bool setUp = rdd::SetupFullDiskEncryption(e, 0, flows.s);
        const bool converted = setUp && rdd::testing::conversionEnds(0, stick, disk::statblk::kFlagEncrypted, 600);
        rdd::CloseFolderFilterDevice();
        ASSERT_TRUE(setUp);
        ASSERT_TRUE(converted) << "the stick's conversion did not end";
    }

    EspImage boot;
    std::string error;
    ASSERT_TRUE(MakeEspImage(m_folder / "boot.img", 48, 0, &boot, &error)) << error;
    ASSERT_TRUE(CopyToEsp(boot, m_folder / "guest" / "data-disk.efi", "/EFI/BOOT/BOOTX64.EFI", &error)) << error;
    std::vector<std::string> arguments = machineArguments();
    for (const std::string& a : {std::string("-drive"), "if=none,id=stick,format=raw,file=" + stick.string(),
                                 std::string("-device"), std::string("ide-hd,drive=stick,bus=ahci.1")})
        arguments.push_back(a);
    std::string console;
    {
        QemuMachine vm(m_folder, boot.path, QemuMachine::Display::SerialOnly, arguments);
        ASSERT_TRUE(vm.started());
        ASSERT_TRUE(vm.WaitFor("data-disk: done", 600s)) << vm.Console();
        EXPECT_TRUE(vm.WaitForExit(120s).has_value()) << vm.Console();
        console = vm.Console();
    }
    EXPECT_EQ(console.find("FAILED"), std::string::npos) << console;
    EXPECT_TRUE(std::regex_search(console, std::regex("stick attached as /dev/nbd[0-9]+ \\(nbd[0-9]+ 43:[0-9]+ "
                                                      "0 r sd[a-z]+\\)")))
        << "the host lists its kernel device as the removable medium it stands for:\n"
        << console;
    std::smatch hashes;
    ASSERT_TRUE(std::regex_search(console, hashes, std::regex("size 16777216 in ([0-9a-f]{64}) out ([0-9a-f]{64})")))
        << console;
    EXPECT_EQ(hashes[1].str(), hashes[2].str()) << "what came back differs from what went onto the stick";
    EXPECT_NE(console.find("driver host ended with 0; kernel device 0 sectors; list gone"), std::string::npos)
        << "the host detaches its kernel device and takes its record away as it ends:\n"
        << console;

    // On the stick itself: still the converted medium, and not one of the data's lines in the clear.
    EXPECT_EQ(rdd::testing::recordFlags(stick), static_cast<std::int64_t>(disk::statblk::kFlagEncrypted));
    const std::string image = readText(stick);
    EXPECT_EQ(image.find("zentrox guest data 0000"), std::string::npos) << "the copied data is in the clear";
}

// The suite installed by its own road (scripts/services as root) on a Debian system whose root
// partition is protected: systemd as PID 1, udev and the system bus from Debian's packages, the
// root served by the driver host the initramfs started behind the pre-boot manager's login. The
// guest's own unit (make-linux-guest) installs at the first start and restarts; at the second,
// through the manager again, it looks at what runs and prints it.
class SystemdGuestQemuTest : public LinuxBootQemuTest
{
protected:
    void SetUp() override
    {
        // mmdebstrap makes the guest's system in a chroot.
        ZXP_REQUIRE(zxp::testing::Capability::Root);
        LinuxBootQemuTest::SetUp();
    }
    std::vector<std::string> systemPrograms() const override
    {
        return {"zxpcryptcored", "zxpfsd", "zxpsrv", "zxpconsole", "zxpepic", "zxpfde"};
    }
    // The sanitizers' daemons beside systemd; KVM where it runs the firmware here, else QEMU's
    // own emulation.
    std::vector<std::string> machineArguments() const override
    {
        std::vector<std::string> arguments{"-m", "1536"};
        if (KvmRunsFirmware())
            arguments.insert(arguments.end(), {"-accel", "kvm"});
        return arguments;
    }

    // One start through the manager to the guest's power-off; its "guest-check: " lines.
    std::string boot(unsigned number)
    {
        QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly, machineArguments());
        EXPECT_TRUE(vm.started());
        EXPECT_TRUE(logIn(vm, "admin", "Secret-42"));
        const std::string last = number == 1 ? "guest-check: restarting" : "guest-check: done";
        EXPECT_TRUE(vm.WaitFor(last, 600s)) << vm.Console();
        EXPECT_TRUE(vm.WaitForExit(300s).has_value()) << "the guest did not end:\n" << vm.Console();
        std::string checks;
        std::istringstream lines(vm.Console());
        for (std::string line; std::getline(lines, line);)
            if (const std::size_t at = line.find("guest-check: "); at != std::string::npos)
                checks += line.substr(at + 13) + "\n";
        return checks;
    }
};

TEST_F(SystemdGuestQemuTest, TheSuiteInstalledByItsRoadOnAProtectedRootServesEveryAccountAndKeepsTheManager)
{
    setUpDisk();
    if (HasFatalFailure())
        return;
    const std::string first = boot(1);
    ASSERT_NE(first.find("boot 1: pid 1 systemd, root from /dev/nbd0p2, EFI partition from /dev/nbd0p1"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("installed with exit 0"), std::string::npos) << first;
    for (const char* unit : {"zxpcryptcored", "zxpfsd", "zxpsrv"})
        EXPECT_NE(first.find(std::string("unit ") + unit + " active enabled"), std::string::npos) << first;

    // After the restart, through the manager's login again, the units come back by themselves. What
    // the first start wrote (its count of starts) is there.
    const std::string second = boot(2);
    ASSERT_NE(second.find("boot 2: pid 1 systemd, root from /dev/nbd0p2"), std::string::npos) << second;
    for (const char* unit : {"zxpcryptcored", "zxpfsd", "zxpsrv"})
        EXPECT_NE(second.find(std::string("unit ") + unit + " active enabled"), std::string::npos) << second;
    // An account without privileges reaches the service, which finds the disk the boot's host serves.
    EXPECT_NE(second.find("disks exit 0"), std::string::npos) << second;
    EXPECT_TRUE(std::regex_search(second, std::regex("disks: disk [0-9]+  /dev/sda  [^\n]*GPT[^\n]*, encrypted\n")))
        << second;
    EXPECT_TRUE(std::regex_search(second, std::regex("disks:   bit 0x00000002  [^\n]*  encrypted\n"))) << second;
    // The progress indicator, started with nothing converting, leaves the pre-boot manager in place.
    std::smatch before, after;
    ASSERT_TRUE(std::regex_search(second, before, std::regex("EFI partition before ([0-9a-f]{64})"))) << second;
    ASSERT_TRUE(std::regex_search(second, after, std::regex("EFI partition after ([0-9a-f]{64})"))) << second;
    EXPECT_EQ(before[1].str(), after[1].str()) << second;
    // It was the service's guard that kept them: the request reached it and was answered no.
    EXPECT_TRUE(
        std::regex_search(second, std::regex("guard: zxpsrv: the EFI system partition keeps its files: [^\n]+")))
        << second;
    std::string manager;
    ASSERT_EQ(RunTool({"sha256sum", (std::filesystem::path(ZXP_EFI_DIR) / "zxbtmgrx.efi").string()}, &manager), 0);
    EXPECT_NE(second.find("manager " + manager.substr(0, 64)), std::string::npos) << second;
    // The raw disk's partitions hold ciphertext: udisks leaves them alone.
    for (const char* partition : {"/dev/sda1", "/dev/sda2"})
        EXPECT_NE(second.find(std::string("udev ") + partition + " UDISKS_IGNORE=1"), std::string::npos) << second;
}

} // namespace
} // namespace zxp::boot::testing
