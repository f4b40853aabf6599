#include "testing/udisks/PrivateUdisks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QString>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/PrivateMounts.h"
#include "testing/udisks/UdevStandIn.h"

namespace zxp::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kUdisksd[] = "/usr/libexec/udisks2/udisksd";
constexpr auto kDaemonStart = std::chrono::seconds(20);

// Returns what the command wrote to standard output; its errors are included only if the command
// redirects them. The status is -1 when the command could not be started or did not exit normally.
std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr)
            *status = -1;
        return out;
    }
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), p) != nullptr)
        out += buffer.data();
    const int rc = ::pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Gives the last line that is neither empty nor a warning, as the likeliest reason for a failed
// start; empty if the log cannot be read.
std::string lastLines(const fs::path& file)
{
    std::ifstream in(file);
    std::string line, tail;
    while (std::getline(in, line))
        if (line.find("WARNING") == std::string::npos && !line.empty())
            tail = line;
    return tail;
}

// A daemon the process owns: it gets SIGKILL should the test process die first.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, and then no death signal would ever come. A
    // changed parent id shows it.
    if (::getppid() != parent)
        ::_exit(127);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
}

// waitpid gives 0 only while the child runs. Once it has ended, the first call reaps it and later
// ones fail, so the answer stays false.
bool alive(pid_t pid)
{
    return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// Allows about 3 s (60 waits of 50 ms) after SIGTERM before SIGKILL. Setting the id to -1 makes a
// second call do nothing.
void end(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 60 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

struct Harness
{
    fs::path folder;
    pid_t bus = -1, udisks = -1;
    UdevStandIn udev;
    // Why the start failed; empty when udisks is ready.
    std::string unavailable;

    std::string start();
    void stop();
};

std::unique_ptr<Harness>& harness()
{
    static std::unique_ptr<Harness> h;
    return h;
}

std::string mountPrivately(const fs::path& where)
{
    std::error_code ec;
    fs::create_directories(where, ec);
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return "a private " + where.string() + " cannot be mounted: " + std::strerror(errno);
    return {};
}

// The checks that change nothing come first, so a machine that lacks something is turned down
// before anything is mounted or started.
std::string Harness::start()
{
    if (::geteuid() != 0)
        return "udisks on a private system bus needs root";
    if (::access("/dev/loop-control", W_OK) != 0)
        return "no loop devices here (/dev/loop-control)";
    if (::access(kUdisksd, X_OK) != 0)
        return std::string(kUdisksd) + " is missing (udisks2)";
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        return "dbus-daemon is missing (dbus)";
    if (const std::string why = enterPrivateMountNamespace(); !why.empty())
        return why;
    // udisks' state (also what it keeps across boots), the udev database and udisks' mount points
    // stay the test's own: other tests may run their own udisksd meanwhile.
    for (const char* place : {"/run/udisks2", "/var/lib/udisks2", "/run/udev", "/media"})
        if (const std::string why = mountPrivately(place); !why.empty())
            return why;

    char pattern[] = "/tmp/zxp-udisks-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return "no temporary folder";
    // Set only once the folder exists: a non-empty `folder` is the sign that stop() has something
    // to clear.
    folder = pattern;
    const fs::path socket = folder / "system_bus_socket";
    std::ofstream(folder / "system.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
        << socket.string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n</busconfig>\n";
    bus =
        spawn({"/usr/bin/dbus-daemon", "--config-file=" + (folder / "system.conf").string(), "--nofork", "--nopidfile"},
              folder / "dbus.log");
    // One deadline serves both daemons: if the bus takes 5 s to appear, at most 15 s are left for
    // udisksd.
    const auto deadline = std::chrono::steady_clock::now() + kDaemonStart;
    while (!fs::exists(socket) && alive(bus) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(socket))
        return "dbus-daemon did not start a private system bus: " + lastLines(folder / "dbus.log");
    // Must be set before udisksd is spawned, since the child inherits the environment as it is
    // then.
    const std::string address = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    if (const std::string why = udev.start(folder, "/run/udev/data"); !why.empty())
        return "no stand-in for udev: " + why;
    udisks = spawn({kUdisksd, "--no-debug"}, folder / "udisksd.log");
    QDBusConnection probe =
        QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("zxp-private-udisks"));
    bool answered = false;
    while (!answered && alive(udisks) && std::chrono::steady_clock::now() < deadline) {
        // The order matters: interface() is null without a connection, and the service can only be
        // asked for through it.
        answered = probe.isConnected() && probe.interface() != nullptr &&
                   probe.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2")).value();
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("zxp-private-udisks"));
    if (!answered)
        return "udisksd did not answer on the private system bus within 20 s: " + lastLines(folder / "udisksd.log");
    return {};
}

// Needs a non-empty `folder`: with an empty one the prefix below would be "/" and match the
// backing file of any loop device. udisksd ends first, then the loop devices go, and the folder
// holding their images is removed last.
void Harness::stop()
{
    end(udisks);
    udev.stop();
    // Loop devices are the machine's: none of ours may outlive the test.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        // Block devices without a backing file fail to open here and are passed over. The slash
        // after the folder keeps a longer name with the same beginning from matching.
        std::ifstream in(entry.path() / "loop/backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing.rfind(folder.string() + "/", 0) == 0)
            (void)run("losetup -d /dev/" + entry.path().filename().string() + " 2>/dev/null");
    }
    end(bus);
    fs::remove_all(folder, ec);
}

} // namespace

// Starts at most once per process. Later calls return the first answer, a failure included,
// without trying again.
std::string startPrivateUdisks()
{
    auto& h = harness();
    if (!h) {
        h = std::make_unique<Harness>();
        h->unavailable = h->start();
        // Registered after harness() has set up its static pointer, so it runs before that pointer
        // is destroyed. It also clears up after a start that failed halfway.
        std::atexit([] {
            if (harness() && !harness()->folder.empty())
                harness()->stop();
        });
    }
    return h->unavailable;
}

// Empty before the first start, or when that start failed before making the folder.
fs::path privateUdisksFolder()
{
    return harness() ? harness()->folder : fs::path();
}

// The arguments go through the shell as they stand, so callers quote them. "mount -b /dev/loop7"
// gains the extra option, "info -b /dev/loop7" does not. A command still running after 60 s is
// ended by timeout, which gives status 124.
std::string udisksctl(const std::string& arguments, int* status)
{
    // Only commands that act can be told not to ask.
    const bool acts =
        arguments.rfind("info", 0) != 0 && arguments.rfind("status", 0) != 0 && arguments.rfind("dump", 0) != 0;
    return run("timeout 60 udisksctl " + arguments + (acts ? " --no-user-interaction" : "") + " 2>&1", status);
}

std::optional<std::string> udisksLoopSetup(const fs::path& image, std::string& error)
{
    int status = 0;
    // "Mapped file <image> as /dev/loopN."
    const std::string out = udisksctl("loop-setup -f '" + image.string() + "'", &status);
    // Searching as far as "/dev/" keeps an image name containing " as " from matching.
    const auto at = out.find(" as /dev/");
    if (status != 0 || at == std::string::npos) {
        error = out;
        return std::nullopt;
    }
    // Skips the four characters of " as ": " as /dev/loop7.\n" becomes "/dev/loop7" once the
    // newline and the full stop are taken off.
    std::string node = out.substr(at + 4);
    while (!node.empty() && (node.back() == '\n' || node.back() == '.'))
        node.pop_back();
    return node;
}

std::optional<fs::path> udisksMount(const std::string& node, std::string& error)
{
    int status = 0;
    // "Mounted /dev/loopN at /media/root/LABEL"
    const std::string out = udisksctl("mount -b " + node, &status);
    const auto at = out.find(" at ");
    if (status != 0 || at == std::string::npos) {
        error = out;
        return std::nullopt;
    }
    // From "Mounted /dev/loop7 at /media/root/DATA\n" this leaves "/media/root/DATA".
    std::string point = out.substr(at + 4);
    while (!point.empty() && (point.back() == '\n' || point.back() == '.'))
        point.pop_back();
    return fs::path(point);
}

bool udisksLoopDelete(const std::string& node)
{
    int status = 0;
    (void)udisksctl("loop-delete -b " + node, &status);
    return status == 0;
}

} // namespace zxp::testing
