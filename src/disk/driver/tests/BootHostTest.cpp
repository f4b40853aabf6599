// The host as the boot starts it: in the initramfs's mount tree, with its state in a folder under /run,
// before the system's root is mounted. The test plays the boot in a mount and process namespace of its
// own: a first process starts the real zxpfde with --root-storage, then switches to a "system" root
// the way the boot does (the system's tree mounted, /run and /proc moved into it, the old ones gone,
// the system's tree moved over / and made the first process's root). The host is left in the
// emptied tree until it is asked to take up the system's root.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/ControlDevice.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/host/SystemRoot.h"
#include "disk/driver/tests/NbdTestClient.h"
#include "formats/disk/Bytes.h"
#include "testing/Capabilities.h"
#include "testing/LoopDevice.h"
#include "testing/PrivateMounts.h"
#include "testing/TestEnvironment.h"

extern char** environ;

namespace zxp::fde {
namespace {

namespace fs = std::filesystem;
using namespace kernel;

std::string readAll(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line from the pipe, or nothing at its end.
std::optional<std::string> readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    return std::nullopt;
}

void say(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

struct BootPlan
{
    fs::path host;    // the program
    fs::path boot;    // the host's own machine state, as the boot script gives it
    fs::path runtime; // the machine's run-time folder (the boot's /run/zentrox), kept across the switch
    fs::path system;  // the system's root tree
    fs::path output;  // the host's standard output and errors
    std::string disk; // a block device the host serves over NBD at `nbd`, or none
    fs::path nbd;
};

// The boot's first process, in its own mount and process namespaces. Reports "host <pid>" once the
// switch is done (the host's process number as the namespace's /proc counts it), "exit <code>" when
// the host ended after the test's stop, or "fail <what>".
[[noreturn]] void bootInit(const BootPlan& plan, int toTest, int fromTest)
{
    const auto fail = [&](const std::string& what) {
        say(toTest, "fail " + what + ": " + std::strerror(errno));
        ::_exit(1);
    };
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("private mounts");
    if (::mount("proc", "/proc", "proc", 0, nullptr) != 0 || ::mount("run", "/run", "tmpfs", 0, "mode=0755") != 0)
        fail("the boot's /proc and /run");

    ::setenv("ZENTROX_MACHINE_DIR", plan.boot.c_str(), 1);
    ::setenv("ZENTROX_MACHINE_RUNTIME_DIR", plan.runtime.c_str(), 1);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string program = plan.host.string();
    std::string rootStorage = "--root-storage";
    std::string diskOption = "--disk";
    std::string disk = plan.disk;
    std::string nbdOption = "--nbd";
    std::string nbd = plan.nbd.string();
    char* argv[] = {program.data(), rootStorage.data(), diskOption.data(), disk.data(), nbdOption.data(), nbd.data(),
                    nullptr};
    if (plan.disk.empty())
        argv[2] = nullptr;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, plan.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t host = -1;
    if (::posix_spawn(&host, program.c_str(), &actions, nullptr, argv, environ) != 0)
        fail("start the host");
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
        ready = readAll(plan.output).find("ready:") != std::string::npos;
        if (!ready)
            ::usleep(50'000);
    }
    if (!ready) {
        errno = 0;
        fail("the host never said it was ready: " + readAll(plan.output));
    }

    // The switch to the system's root.
    std::error_code ec;
    const fs::path keptRuntime = plan.system / plan.runtime.relative_path();
    fs::create_directories(plan.system / "run", ec);
    fs::create_directories(plan.system / "proc", ec);
    fs::create_directories(plan.system / "sys", ec);
    fs::create_directories(keptRuntime, ec);
    if (::mount(plan.system.c_str(), plan.system.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail("mount the system's tree");
    if (::mount("/run", (plan.system / "run").c_str(), nullptr, MS_MOVE, nullptr) != 0 ||
        ::mount("/proc", (plan.system / "proc").c_str(), nullptr, MS_MOVE, nullptr) != 0 ||
        ::mount("/sys", (plan.system / "sys").c_str(), nullptr, MS_MOVE, nullptr) != 0 ||
        ::mount(plan.runtime.c_str(), keptRuntime.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail("move /run, /proc and /sys into the system's tree");
    // The emptied initramfs has none of them: what the machine mounted under them before goes too.
    ::umount2("/run", MNT_DETACH);
    ::umount2("/proc", MNT_DETACH);
    ::umount2("/sys", MNT_DETACH);
    if (::chdir(plan.system.c_str()) != 0 || ::mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 || ::chroot(".") != 0 ||
        ::chdir("/") != 0)
        fail("move the system's tree over /");
    say(toTest, "host " + std::to_string(host));

    char stop = 0;
    [[maybe_unused]] const ssize_t got = ::read(fromTest, &stop, 1);
    ::kill(host, SIGTERM);
    int status = 0;
    ::waitpid(host, &status, 0);
    say(toTest, "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    ::_exit(0);
}

// The boot played in namespaces of the test's own; the host stopped cleanly when it goes.
class BootedHost
{
public:
    explicit BootedHost(const BootPlan& plan) : m_plan(plan)
    {
        int toTest[2];
        int fromTest[2];
        // The way back to the boot's first process is a socket, so that a stop sent after it ended
        // is an error, not a SIGPIPE.
        if (::pipe2(toTest, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromTest) != 0)
            return;
        m_middle = ::fork();
        if (m_middle == 0) {
            ::close(toTest[0]);
            ::close(fromTest[1]);
            if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
                say(toTest[1], std::string("fail namespaces: ") + std::strerror(errno));
                ::_exit(1);
            }
            const pid_t init = ::fork();
            if (init == 0)
                bootInit(plan, toTest[1], fromTest[0]);
            say(toTest[1], "init " + std::to_string(init));
            int status = 0;
            ::waitpid(init, &status, 0);
            ::_exit(0);
        }
        ::close(toTest[1]);
        ::close(fromTest[0]);
        m_toTest = toTest[0];
        m_fromTest = fromTest[1];
        while (const auto line = readLine(m_toTest)) {
            if (line->rfind("init ", 0) == 0) {
                m_init = std::stoi(line->substr(5));
            } else if (line->rfind("host ", 0) == 0) {
                m_hostInNamespace = std::stoi(line->substr(5));
                break;
            } else {
                m_failure = *line;
                break;
            }
        }
        if (m_init > 0 && m_hostInNamespace > 0) {
            // The namespace's own /proc is the system's now: the host is seen through it.
            m_hostProc =
                fs::path("/proc") / std::to_string(m_init) / "root" / "proc" / std::to_string(m_hostInNamespace);
        }
    }
    ~BootedHost() { stop(); }

    bool switched() const { return !m_hostProc.empty(); }
    const std::string& failure() const { return m_failure; }
    fs::path hostProc() const { return m_hostProc; }
    // The host's process number as the test's own namespace counts it.
    pid_t hostPid() const
    {
        std::error_code ec;
        const std::string inNamespace = std::to_string(m_hostInNamespace);
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string status = readAll(entry.path() / "status");
            const std::size_t at = status.find("\nNSpid:");
            if (at == std::string::npos)
                continue;
            std::istringstream ids(status.substr(at + 8, status.find('\n', at + 1) - at - 8));
            std::string global, inner;
            if ((ids >> global >> inner) && inner == inNamespace &&
                readAll(entry.path() / "cmdline").rfind('@', 0) == 0)
                return static_cast<pid_t>(std::stoi(global));
        }
        return -1;
    }
    // The system's root as its first process sees it.
    fs::path systemRoot() const { return fs::path("/proc") / std::to_string(m_init) / "root"; }

    // Stops the host the way the system does; its exit code, or -1.
    int stop()
    {
        if (m_middle <= 0)
            return -1;
        [[maybe_unused]] const ssize_t sent = ::send(m_fromTest, "s", 1, MSG_NOSIGNAL);
        int code = -1;
        while (const auto line = readLine(m_toTest)) {
            if (line->rfind("exit ", 0) == 0)
                code = std::stoi(line->substr(5));
        }
        int status = 0;
        ::waitpid(m_middle, &status, 0);
        ::close(m_toTest);
        ::close(m_fromTest);
        m_middle = -1;
        return code;
    }

private:
    BootPlan m_plan;
    pid_t m_middle = -1;
    pid_t m_init = -1;
    pid_t m_hostInNamespace = -1;
    int m_toTest = -1;
    int m_fromTest = -1;
    fs::path m_hostProc;
    std::string m_failure;
};

// The test's folders: the boot's state, the kept run-time folder, and a system tree whose machine
// state is in its usual place.
class BootHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::Root, zxp::testing::Capability::PrivateMounts);
        m_plan.host = zxp::testing::testExecutableDir() / "zxpfde";
        m_plan.boot = m_environment.root() / "boot-state";
        m_plan.runtime = m_environment.root() / "run-zentrox";
        m_plan.system = m_environment.root() / "system";
        m_plan.output = m_environment.root() / "zxpfde.out";
        for (const fs::path& folder : {m_plan.boot, m_plan.runtime, systemState()})
            fs::create_directories(folder);
        m_runtime.emplace("ZENTROX_MACHINE_RUNTIME_DIR", m_plan.runtime.string());
    }

    fs::path systemState() const { return m_plan.system / "var" / "lib" / "zentrox"; }

    // The DirtyShutdown value of the machine hive in a state folder, or nothing without one.
    static std::optional<std::uint32_t> runMark(const fs::path& state)
    {
        zxp::testing::ScopedVariable machine("ZENTROX_MACHINE_DIR", state.string());
        RegistryParameterStore parameters;
        std::uint32_t value = 0;
        if (ReadParameterDword(parameters, u"DirtyShutdown", value) != STATUS_SUCCESS)
            return std::nullopt;
        return value;
    }

    // One request on the private device; its result, or nothing when unanswered.
    static std::optional<std::uint32_t> request(std::uint32_t code, std::vector<std::uint8_t> record)
    {
        ControlDeviceHandle handle;
        if (!handle.open(kPrivateDeviceName))
            return std::nullopt;
        record.resize(kRecordSize);
        zxp::storeLe32(record.data(), kRecordSize);
        std::vector<std::uint8_t> answer(kRecordSize);
        std::uint32_t returned = 0;
        if (handle.deviceIoControl(code, record, answer, &returned) != STATUS_SUCCESS || returned != kRecordSize)
            return std::nullopt;
        return zxp::loadLe32(answer.data() + kRecordResult);
    }

    // The root-only request the system's service sends.
    static std::optional<std::uint32_t> adopt(const std::string& folder = {})
    {
        std::vector<std::uint8_t> record(kRecordSize, 0);
        std::memcpy(record.data() + kAdoptStateFolder, folder.data(), folder.size());
        return request(IOCTL_ZXPFDE_ADOPTSYSTEMROOT, std::move(record));
    }

    // What the shutdown's unit sends: every conversion stopped because the machine goes down.
    static std::optional<std::uint32_t> shutdownStop()
    {
        std::vector<std::uint8_t> record(kRecordSize, 0);
        zxp::storeLe16(record.data() + kRecordSelector, 0xFFFF);
        zxp::storeLe32(record.data() + kRecordSelector + 2, 0xFFFFFFFFu);
        zxp::storeLe32(record.data() + kRecordParameters, 4);
        return request(IOCTL_ZXPFDE_STOPOPERATION, std::move(record));
    }

    zxp::testing::ScopedTestEnvironment m_environment;
    std::optional<zxp::testing::ScopedVariable> m_runtime;
    BootPlan m_plan;
};

// The host the system's root depends on stays in memory and keeps the machine from hibernating while
// it serves: a hibernation would write every page, the key included, to a swap area it serves (frozen
// by then) or to a raw one in clear.
TEST_F(BootHost, TheRootsServerStaysInMemoryAndRefusesHibernation)
{
    BootedHost booted(m_plan);
    ASSERT_TRUE(booted.switched()) << booted.failure() << readAll(m_plan.output);

    // Every mapping made since the start (heap, thread stacks) is locked as it is touched; what was
    // mapped before is read in and locked at once (not seen under a sanitizer, which ignores that call).
    const std::string maps = readAll(booted.hostProc() / "smaps");
    std::size_t lockedOnFault = 0;
    for (std::size_t at = maps.find("VmFlags:"); at != std::string::npos; at = maps.find("VmFlags:", at + 1)) {
        const std::string flags = maps.substr(at, maps.find('\n', at) - at);
        if (flags.find(" lo") != std::string::npos && flags.find(" lf") != std::string::npos)
            ++lockedOnFault;
    }
    EXPECT_GT(lockedOnFault, 0u) << "no mapping is locked in memory";
#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if !__has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
    const std::string status = readAll(booted.hostProc() / "status");
    const std::size_t at = status.find("VmLck:");
    unsigned long lockedKiB = 0;
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::sscanf(status.c_str() + at, "VmLck: %lu", &lockedKiB), 1);
    EXPECT_GT(lockedKiB, 1024u) << "the program and its libraries are not locked in memory";
#endif

    // The sleep manager's run-time configuration, carried into the system with /run.
    const fs::path refusal = booted.systemRoot() / "run/systemd/sleep.conf.d/zentrox-served-root.conf";
    const std::string text = readAll(refusal);
    for (const char* line :
         {"[Sleep]\n", "\nAllowHibernation=no\n", "\nAllowSuspendThenHibernate=no\n", "\nAllowHybridSleep=no\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " is not in " << refusal;
}

// Its allocations neither start I/O nor are throttled by the writes it is there to serve, and the OOM
// killer never picks it.
TEST_F(BootHost, TheRootsServerNeverWaitsOnItsOwnWritesNorIsTheOomKillersPick)
{
    ZXP_REQUIRE(zxp::testing::Capability::SystemResources);
    BootedHost booted(m_plan);
    ASSERT_TRUE(booted.switched()) << booted.failure() << readAll(m_plan.output);
    EXPECT_EQ(readAll(booted.hostProc() / "oom_score_adj"), "-1000\n");
    // The task flags: the ninth field of stat, the sixth after the command's closing parenthesis.
    const std::string stat = readAll(booted.hostProc() / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string skipped;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i)
        rest >> skipped;
    rest >> flags;
    constexpr unsigned long kNoIoAllocations = 0x00080000;
    constexpr unsigned long kLocalThrottle = 0x00100000;
    EXPECT_EQ(flags & (kNoIoAllocations | kLocalThrottle), kNoIoAllocations | kLocalThrottle);
}

// After the switch the host sees the emptied initramfs: once the system's service asks, it takes up the
// system's root and machine state, and the run is recorded in the system's hive, not the boot's.
TEST_F(BootHost, AfterTheSwitchItTakesUpTheSystemsRootAndMachineState)
{
    BootedHost booted(m_plan);
    ASSERT_TRUE(booted.switched()) << booted.failure() << readAll(m_plan.output);
    EXPECT_EQ(runMark(m_plan.boot), 1u) << "the boot's host marks its run where the boot told it";
    EXPECT_EQ(runMark(systemState()), std::nullopt);

    ASSERT_EQ(adopt(), kResultSuccess) << readAll(m_plan.output);
    // Read and written in the system's hive: the run is marked there from now on.
    EXPECT_EQ(runMark(systemState()), 1u) << readAll(m_plan.output);
    // The work that waited for the machine's files ran on the system's: its system data file.
    const fs::path dataFile = fs::path("SystemRoot") / "System32" / "Drivers" / "ZXSDBLK0.SYS";
    EXPECT_TRUE(fs::exists(systemState() / dataFile)) << readAll(m_plan.output);
    EXPECT_FALSE(fs::exists(m_plan.boot / dataFile));
    // Asked again (a restarted service), it stays where it is.
    EXPECT_EQ(adopt(), kResultSuccess);

    EXPECT_EQ(booted.stop(), 0) << readAll(m_plan.output);
    EXPECT_EQ(runMark(systemState()), 0u) << "the clean stop is recorded in the system's hive";
    EXPECT_EQ(runMark(m_plan.boot), 1u);
}

// Between the switch and the system's service the host sees neither the boot's /sys nor the system's:
// its disk must not look gone then, or the export ends under the root the kernel is about to run
// /sbin/init from.
TEST_F(BootHost, TheRootsDiskStaysServedFromTheSwitchToTheEndOfTheShutdown)
{
    ZXP_REQUIRE(zxp::testing::Capability::LoopDevices);
    const fs::path image = m_environment.root() / "disk.img";
    std::vector<std::uint8_t> first(4096);
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<std::uint8_t>(i * 7 + 3);
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size()));
    }
    fs::resize_file(image, 8u << 20);
    zxp::testing::ScopedLoopDevice loop(image);
    ASSERT_FALSE(loop.node().empty());
    m_plan.disk = loop.node();
    m_plan.nbd = m_plan.runtime / "fde.nbd";

    BootedHost booted(m_plan);
    ASSERT_TRUE(booted.switched()) << booted.failure() << readAll(m_plan.output);
    // The host looks for its disk at every change of the mount table, and the switch was several.
    for (int i = 0; i < 20 && readAll(m_plan.output).find("went away") == std::string::npos; ++i)
        ::usleep(50'000);
    test::NbdClient client(m_plan.nbd);
    ASSERT_TRUE(client.connected()) << readAll(m_plan.output);
    std::uint64_t size = 0;
    ASSERT_EQ(client.go("zxpfde", &size), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    EXPECT_EQ(size, 8u << 20);
    std::vector<std::uint8_t> read;
    ASSERT_EQ(client.command(nbd::kCmdRead, 0, 4096, read), 0u) << readAll(m_plan.output);
    EXPECT_EQ(read, first);
    EXPECT_EQ(readAll(m_plan.output).find("went away"), std::string::npos) << readAll(m_plan.output);
    // And once the system's service hands it the system's root, where the kernel's list is found again.
    ASSERT_EQ(adopt(), kResultSuccess) << readAll(m_plan.output);
    read.clear();
    ASSERT_EQ(client.command(nbd::kCmdRead, 0, 4096, read), 0u) << readAll(m_plan.output);
    EXPECT_EQ(read, first);

    // The machine goes down. The journal the host writes to ends first and the console it was started
    // on may hang up: neither signal ends the root's server.
    const pid_t host = booted.hostPid();
    ASSERT_GT(host, 1);
    ::kill(host, SIGPIPE);
    ::kill(host, SIGHUP);
    // The shutdown's stop: the clean stop is recorded in the system's hive, and from then on nothing
    // of the system's tree is open for writing (the root's remount read-only would fail on it), while
    // the disk is still served.
    ASSERT_EQ(shutdownStop(), kResultSuccess) << readAll(m_plan.output);
    EXPECT_EQ(runMark(systemState()), 0u) << readAll(m_plan.output);
    std::vector<std::string> writable;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(booted.hostProc() / "fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        const std::string info = readAll(booted.hostProc() / "fdinfo" / entry.path().filename());
        const std::size_t at = info.find("flags:");
        const unsigned long flags = at == std::string::npos ? 0 : std::stoul(info.substr(at + 6), nullptr, 8);
        if ((flags & O_ACCMODE) != O_RDONLY && target.find("var/lib/zentrox") != std::string::npos)
            writable.push_back(target);
    }
    EXPECT_TRUE(writable.empty()) << ::testing::PrintToString(writable) << readAll(m_plan.output);
    read.clear();
    ASSERT_EQ(client.command(nbd::kCmdRead, 0, 4096, read), 0u) << readAll(m_plan.output);
    EXPECT_EQ(read, first);
    EXPECT_EQ(booted.stop(), 0) << readAll(m_plan.output);
}

// Once the system is up, the loader file goes on the served disk's first partition that the system
// mounted: an installed UEFI machine's EFI system partition, not a leading partition that holds no file
// system (a BIOS boot partition), nor one further on. The kernel's partition listing is a folder of the
// test's own whose partitions are loop devices over the disk image's parts, mounted for real.
TEST(BootHostLoaderPartition, IsTheServedDisksFirstMountedPartition)
{
    using zxp::testing::Capability;
    // ext4 stands in for the EFI system partition's FAT: the choice does not look at the file system.
    ZXP_REQUIRE(Capability::Root, Capability::LoopDevices, Capability::PrivateMounts, Capability::Ext4Mount);
    zxp::testing::ScopedTestEnvironment environment;
    const fs::path image = environment.root() / "disk.img";
    const fs::path log = environment.root() / "log";
    const auto run = [&](const std::string& command) {
        return std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >>'" + log.string() + "' 2>&1").c_str());
    };
    std::vector<std::string> loops;
    const std::unique_ptr<std::vector<std::string>, std::function<void(std::vector<std::string>*)>> detach(
        &loops, [&](std::vector<std::string>* attached) {
            for (const std::string& device : *attached)
                run("losetup -d '" + device + "'");
        });
    // Attaches the image from `start` for `sectors` (0: whole); the device's node.
    const auto attach = [&](std::uint64_t start, std::uint64_t sectors) {
        std::string options =
            sectors == 0 ? std::string()
                         : " -o " + std::to_string(start * 512) + " --sizelimit " + std::to_string(sectors * 512);
        std::string device;
        if (FILE* out = ::popen(
                ("PATH=\"$PATH:/usr/sbin:/sbin\" losetup -f --show" + options + " '" + image.string() + "'").c_str(),
                "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, out) != nullptr)
                device = line;
            ::pclose(out);
        }
        device.erase(device.find_last_not_of('\n') + 1);
        if (!device.empty())
            loops.push_back(device);
        return device;
    };
    const auto number = [](const std::string& node) {
        struct stat st
        {};
        ::stat(node.c_str(), &st);
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    };
    ASSERT_EQ(run("truncate -s 16M '" + image.string() + "'"), 0);
    const std::string disk = attach(0, 0);
    ASSERT_FALSE(disk.empty()) << readAll(log);
    // Partition 1 at 2048 holds no file system; 2 and 3 at 4096 and 8192 hold one each.
    const struct
    {
        int number;
        std::uint64_t start;
        std::uint64_t sectors;
    } parts[] = {{1, 2048, 2048}, {2, 4096, 4096}, {3, 8192, 8192}};
    const fs::path sys = environment.root() / "sys";
    std::string nodes[4];
    for (const auto& part : parts) {
        nodes[part.number] = part.number == 1 ? disk : attach(part.start, part.sectors);
        ASSERT_FALSE(nodes[part.number].empty()) << readAll(log);
        const fs::path folder = sys / "dev" / "block" / number(disk) / ("disk" + std::to_string(part.number));
        fs::create_directories(folder);
        std::ofstream(folder / "partition") << part.number << "\n";
        std::ofstream(folder / "start") << part.start << "\n";
        // The first part's number is one that nothing is mounted from.
        std::ofstream(folder / "dev") << (part.number == 1 ? std::string("259:4095") : number(nodes[part.number]))
                                      << "\n";
        if (part.number != 1) {
            ASSERT_EQ(run("mkfs.ext4 -q -F '" + nodes[part.number] + "'"), 0) << readAll(log);
        }
    }
    const struct
    {
        const char* what;
        std::vector<int> mounted; // partition numbers
        std::optional<int> first; // the partition chosen
    } cases[] = {
        {"the first one with a file system", {2, 3}, 2},
        {"mounted out of order", {3, 2}, 2},
        {"a later one when the first is not mounted", {3}, 3},
        {"none mounted", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = zxp::testing::runWithPrivateMounts([&]() -> int {
            for (const int p : c.mounted) {
                const fs::path at = environment.root() / ("mnt" + std::to_string(p));
                fs::create_directories(at);
                if (run("mount '" + nodes[p] + "' '" + at.string() + "'") != 0)
                    return 2;
            }
            const auto found = FirstMountedPartition(disk, sys);
            if (!c.first)
                return found ? 3 : 0;
            const fs::path expected = environment.root() / ("mnt" + std::to_string(*c.first));
            return found && found->mountPoint == expected && found->firstSector == parts[*c.first - 1].start ? 0 : 4;
        });
        EXPECT_EQ(status, 0) << readAll(log);
    }
}

} // namespace
} // namespace zxp::fde
