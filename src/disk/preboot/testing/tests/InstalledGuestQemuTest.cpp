// A Debian machine as the installer leaves it, taken by its administrator along the road
// docs/disks.md gives for a protected system disk: GPT with the EFI system partition, the root, swap
// and a separate /home, each named by UUID in /etc/fstab; GRUB finds its configuration on the root
// and starts the kernel with root=UUID=… ro; the initramfs is Debian's, made on the machine by
// update-initramfs with the suite's hook. A blank disk enumerates first, so the system disk is not
// sda. The guest's own script (make-linux-guest's installed-guest) does the administrator's part at
// each start and prints what it finds as "guest-check: " lines; the machine starts plain.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/testing/ManagerConsole.h"
#include "disk/preboot/testing/Qemu.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot::testing {
namespace {

using namespace std::chrono_literals;

// What the system disk's serial number makes of its persistent name.
constexpr const char* kSystemDiskId = "/dev/disk/by-id/ata-QEMU_HARDDISK_ZXPSYSTEM";
// What systemd's last stage says when something still writes to the root it is about to leave.
constexpr const char* kRemountFailed = "Failed to remount '/' read-only";

struct Boot
{
    std::string console; // everything the serial line showed, from the firmware to QEMU's end
    std::string checks;  // the guest's "guest-check: " lines, without the prefix
    bool ended = false;
};

class InstalledGuestQemuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mmdebstrap makes the guest's system in a chroot.
        ZXP_REQUIRE(zxp::testing::Capability::Root);
        // QEMU, OVMF and the disk tools come with the project's own packages: one missing is a
        // broken set-up, not a machine that cannot.
        const std::string missing = QemuMissing();
        ASSERT_EQ(missing, "") << "scripts/deps installs these";
        for (const char* tool : {"mke2fs", "mkswap", "sfdisk", "mkfs.vfat", "mcopy", "apt-get", "e2fsck"})
            ASSERT_TRUE(ToolAvailable(tool)) << tool << ": scripts/deps installs it";
        m_folder =
            std::filesystem::temp_directory_path() / ("zxpinstalled-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        // The Debian system is made once per build tree; the disk is laid out afresh from it.
        std::vector<std::string> command{ZXP_GUEST_SCRIPT, "--installed"};
        for (const char* program : {"zxpcryptcored", "zxpfsd", "zxpsrv", "zxpconsole", "zxpepic", "zxpsde", "zxpfde"}) {
            command.push_back("--system");
            command.push_back((zxp::testing::testExecutableDir() / program).string());
        }
        for (const std::string& a : {std::string(ZXP_GUEST_CACHE), (m_folder / "guest").string(),
                                     (zxp::testing::testExecutableDir() / "zxpfde").string()})
            command.push_back(a);
        std::string output;
        const int made = RunTool(command, &output, std::chrono::seconds(1200));
        ASSERT_EQ(made, 0) << output;
        std::ifstream ids(m_folder / "guest" / "installed.ids");
        for (std::string line; std::getline(ids, line);)
            if (const std::size_t at = line.find('='); at != std::string::npos)
                m_ids[line.substr(0, at)] = line.substr(at + 1);
        ASSERT_FALSE(m_ids["ROOT_UUID"].empty()) << "no identities from make-linux-guest";
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // The blank disk that enumerates first carries the test's plan for the guest in its first line.
    void plan(const std::string& words)
    {
        std::ofstream first(m_folder / "first.img", std::ios::binary | std::ios::trunc);
        first << "zentrox-guest-plan: " << words << "\n";
        first.close();
        std::filesystem::resize_file(m_folder / "first.img", 16u << 20);
    }

    // One start of the machine up to `last` on the console and QEMU's end (a restart ends it too);
    // `atStart` answers the pre-boot manager first.
    Boot boot(const std::string& last, const std::function<void(QemuMachine&)>& atStart = {})
    {
        std::vector<std::string> arguments{
            "-m",      "1024",
            "-drive",  "if=none,id=system,format=raw,file=" + (m_folder / "guest" / "installed.img").string(),
            "-device", "ide-hd,drive=system,bus=ahci.1,serial=ZXPSYSTEM"};
        // QEMU's own emulation: KVM under OVMF stops at the firmware's first instructions on machines
        // whose KVM is itself virtual ("emulation failure"), and QEMU then hangs instead of ending.
        QemuMachine vm(m_folder, m_folder / "first.img", QemuMachine::Display::SerialOnly, arguments);
        EXPECT_TRUE(vm.started());
        Boot result;
        if (atStart)
            atStart(vm);
        EXPECT_TRUE(vm.WaitFor("guest-check: " + last, 2400s)) << vm.Console();
        result.ended = vm.WaitForExit(300s).has_value();
        EXPECT_TRUE(result.ended) << "the guest did not end:\n" << vm.Console();
        result.console = vm.Console();
        std::istringstream lines(result.console);
        for (std::string line; std::getline(lines, line);)
            if (const std::size_t at = line.find("guest-check: "); at != std::string::npos)
                result.checks += line.substr(at + 13) + "\n";
        return result;
    }

    // The system disk's partition `number` copied out, for the host's own look at it.
    std::filesystem::path partition(int number)
    {
        const std::string n = std::to_string(number);
        const std::filesystem::path out = m_folder / ("partition" + n + ".img");
        std::string output;
        EXPECT_EQ(
            RunTool({"dd", "if=" + (m_folder / "guest" / "installed.img").string(), "of=" + out.string(), "bs=512",
                     "skip=" + m_ids["PART" + n + "_FIRST"], "count=" + m_ids["PART" + n + "_SECTORS"], "status=none"},
                    &output, 300s),
            0)
            << output;
        return out;
    }

    std::filesystem::path m_folder;
    std::map<std::string, std::string> m_ids;
};

// The same device names for every file system, the swap and every persistent link of the system
// disk: the served partitions, never the raw ones beside them.
void expectServedIdentities(const std::string& checks, const std::string& where)
{
    std::smatch sources;
    ASSERT_TRUE(std::regex_search(checks, sources, std::regex("sources: ([^\n]*)\n"))) << where << checks;
    EXPECT_EQ(sources[1].str(), "/=/dev/nbd0p2 /home=/dev/nbd0p4 /boot/efi=/dev/nbd0p1 swap=/dev/nbd0p3") << where;
    for (const char* prefix : {"\nlinks:", "\nafter change links:"}) {
        const std::size_t at = checks.find(prefix);
        ASSERT_NE(at, std::string::npos) << where << prefix << "\n" << checks;
        const std::string links = checks.substr(at, checks.find('\n', at + 1) - at);
        int system = 0;
        const std::regex link("(by-uuid|by-partuuid)/([^=]+)=([a-z0-9]+)");
        for (auto it = std::sregex_iterator(links.begin(), links.end(), link); it != std::sregex_iterator(); ++it) {
            EXPECT_TRUE(std::regex_match((*it)[3].str(), std::regex("nbd0p[1-4]")))
                << where << prefix << " " << (*it)[0].str();
            ++system;
        }
        // The ESP, root, /home and swap by volume and by partition.
        EXPECT_EQ(system, 8) << where << links;
    }
}

// The plain road: the machine installs the suite, names its disk by id, makes its initramfs by the
// install road and from then on starts through it, the host serving the system disk; at every served
// start each file system, the swap and every persistent link of the disk is the served partition
// (also after the raw partitions announce themselves again); files written before, during a write
// load on /, /home and swap, and after a restart in the middle of that load read back whole, and
// every file system is clean.
TEST_F(InstalledGuestQemuTest, APlainInstalledMachineStartsThroughTheInitramfsItMadeAndLosesNothing)
{
    plan("plain");
    const Boot first = boot("restarting");
    ASSERT_NE(first.checks.find("boot 1: pid 1 systemd"), std::string::npos) << first.console;
    // Plain, the system disk is one of two: the blank disk is attached first and mostly takes sda, but
    // the controller's ports may come up in either order, which is what the disk's id is for.
    EXPECT_TRUE(std::regex_search(
        first.checks,
        std::regex("sources: /=/dev/sd[ab]2 /home=/dev/sd[ab]4 /boot/efi=/dev/sd[ab]1 swap=/dev/sd[ab]3")))
        << first.checks;
    EXPECT_NE(first.checks.find("cmdline: BOOT_IMAGE=/boot/vmlinuz-" + m_ids["KERNEL"] +
                                " root=UUID=" + m_ids["ROOT_UUID"] + " ro "),
              std::string::npos)
        << first.checks;
    EXPECT_NE(first.checks.find("installed with exit 0"), std::string::npos) << first.console;
    EXPECT_NE(first.checks.find("installed again with exit 0"), std::string::npos) << first.console;
    EXPECT_TRUE(std::regex_search(first.checks,
                                  std::regex(std::string("protected disk ") + kSystemDiskId + " \\(/dev/sd[ab]\\)")))
        << first.checks;
    // The initramfs the system made for its kernel holds the host, the boot script, the settings
    // and the NBD driver.
    std::smatch initramfs;
    ASSERT_TRUE(std::regex_search(first.checks, initramfs,
                                  std::regex("initramfs /boot/initrd.img-" + m_ids["KERNEL"] + ": ([^\n]*)\n")))
        << first.checks;
    for (const char* file :
         {"etc/zentrox/fde-boot.conf", "usr/local/lib/zentrox/zxpfde", "scripts/local-top/zentrox-fde",
          "scripts/init-bottom/zentrox-fde", "/kernel/drivers/block/nbd.ko"})
        EXPECT_NE(initramfs[1].str().find(file), std::string::npos) << file << " is not in " << initramfs[1].str();
    EXPECT_NE(first.checks.find("update-grub exit 0"), std::string::npos) << first.checks;

    const Boot second = boot("restarting under load");
    // GRUB's own configuration now, and the initramfs the machine made starts the host on the disk
    // it names by id.
    EXPECT_NE(second.checks.find("cmdline: BOOT_IMAGE=/boot/vmlinuz-" + m_ids["KERNEL"] +
                                 " root=UUID=" + m_ids["ROOT_UUID"] + " ro console=ttyS0,115200 quiet"),
              std::string::npos)
        << second.checks;
    EXPECT_TRUE(std::regex_search(second.console, std::regex("zentrox-fde: [^\n]*ready:"))) << second.console;
    EXPECT_TRUE(std::regex_search(second.checks, std::regex(std::string("root's host [0-9]+: [^\n]*--disk ") +
                                                            kSystemDiskId + "[^\n]*--root-storage")))
        << second.checks;
    EXPECT_TRUE(std::regex_search(second.checks, std::regex("protected disk now /dev/sd[ab]"))) << second.checks;
    expectServedIdentities(second.checks, "second start: ");
    EXPECT_NE(second.checks.find("files: 4 listed, 0 differ"), std::string::npos) << second.checks;
    EXPECT_TRUE(std::regex_search(second.checks, std::regex("swap in use: [1-9][0-9]* bytes"))) << second.checks;
    // The restart under load: no I/O error on the way down, and the root remounted read-only at the end.
    const std::string down = second.console.substr(second.console.find("guest-check: restarting under load"));
    EXPECT_EQ(down.find("I/O error"), std::string::npos) << down;
    EXPECT_EQ(down.find(kRemountFailed), std::string::npos) << down;

    const Boot third = boot("done");
    expectServedIdentities(third.checks, "third start: ");
    EXPECT_TRUE(std::regex_search(third.checks, std::regex("files: [0-9]+ listed, 0 differ\n[^\n]*files: [0-9]+ "
                                                           "listed, 0 differ\n")))
        << third.checks;
    for (const char* mount : {"/home", "/boot/efi"})
        EXPECT_TRUE(std::regex_search(third.checks, std::regex(std::string("fsck ") + mount + " [^:]+: exit 0\n")))
            << third.console;
    EXPECT_EQ(third.console.find("I/O error"), std::string::npos) << third.console;
    EXPECT_EQ(third.console.find(kRemountFailed), std::string::npos) << third.console;

    // And on the disk as the host sees it, plain: every file system clean.
    std::string output;
    EXPECT_EQ(RunTool({"e2fsck", "-fn", partition(2).string()}, &output, 300s), 0) << output;
    EXPECT_EQ(RunTool({"e2fsck", "-fn", partition(4).string()}, &output, 300s), 0) << output;
}

// Step 5 on the machine itself, as its administrator takes it without a desktop: Safe Start, the
// trial start through the pre-boot manager (a key at its screen), the encryption of root, swap and
// /home from the running system, a restart in the middle of the conversion under a write load, the
// manager's login, and the conversion going on to its end with nobody logged on. Every start is
// served from the partitions of the disk the host serves, hibernation is refused while it serves,
// nothing written is lost, every file system is clean, and the marker the load wrote into /, /home
// and swap is nowhere on the raw partitions.
// Waits on the encryption of Linux partition types: Safe Start and its trial start pass, but the
// disk model and the driver take only the basic data type for a partition to encrypt, so
// `zxpsde --encrypt` finds nothing on a disk Debian's installer laid out.
TEST_F(InstalledGuestQemuTest, DISABLED_TheRunningMachineEncryptsItsSystemDiskInPlaceAndKeepsStarting)
{
    plan("hibernate step5");
    const Boot first = boot("restarting");
    ASSERT_NE(first.checks.find("installed again with exit 0"), std::string::npos) << first.console;

    const Boot second = boot("restarting for safe start");
    expectServedIdentities(second.checks, "second start: ");
    EXPECT_TRUE(std::regex_search(second.checks, std::regex("hibernate exit [1-9]"))) << second.checks;
    ASSERT_NE(second.checks.find("safe start exit 0"), std::string::npos) << second.console;

    const Boot third = boot("restarting under load", [](QemuMachine& vm) {
        ASSERT_TRUE(vm.WaitFor("Safe Start Mode", 600s)) << vm.Console();
        vm.Type(" ");
    });
    expectServedIdentities(third.checks, "third start: ");
    ASSERT_NE(third.checks.find("encrypt exit 0"), std::string::npos) << third.console;
    EXPECT_NE(third.checks.find("conversion under load: disk 0"), std::string::npos) << third.checks;
    EXPECT_TRUE(std::regex_search(third.checks, std::regex("swap in use: [1-9][0-9]* bytes"))) << third.checks;
    const std::string down = third.console.substr(third.console.find("guest-check: restarting under load"));
    EXPECT_EQ(down.find("I/O error"), std::string::npos) << down;
    EXPECT_EQ(down.find(kRemountFailed), std::string::npos) << down;

    const Boot fourth = boot("done", [](QemuMachine& vm) { ASSERT_TRUE(logIn(vm, "tester", "Tester-Secret-4242")); });
    expectServedIdentities(fourth.checks, "fourth start: ");
    EXPECT_TRUE(std::regex_search(fourth.checks, std::regex("conversion at the end: disk 0 [^\n]*, encrypted")))
        << fourth.checks;
    EXPECT_NE(fourth.checks.find("journal: zxpfde: resumed 1 conversion"), std::string::npos) << fourth.checks;
    EXPECT_TRUE(std::regex_search(fourth.checks, std::regex("files: [0-9]+ listed, 0 differ\n[^\n]*files: [0-9]+ "
                                                            "listed, 0 differ\n")))
        << fourth.checks;
    for (const char* mount : {"/home", "/boot/efi"})
        EXPECT_TRUE(std::regex_search(fourth.checks, std::regex(std::string("fsck ") + mount + " [^:]+: exit 0\n")))
            << fourth.console;
    EXPECT_EQ(fourth.console.find("I/O error"), std::string::npos) << fourth.console;
    EXPECT_EQ(fourth.console.find(kRemountFailed), std::string::npos) << fourth.console;
    // The marker the load wrote into /, /home and swap is nowhere on the raw partitions.
    for (int number : {2, 3, 4}) {
        std::ifstream in(partition(number), std::ios::binary);
        const std::string raw = zxp::testing::readRest(in);
        EXPECT_EQ(raw.find("zentrox marker written while the disk is served"), std::string::npos)
            << "the marker is in the clear on partition " << number;
    }
}

} // namespace
} // namespace zxp::boot::testing
