/*
 * Builds a partitioned disk image with command-line tools, boots it in QEMU under OVMF firmware
 * and talks to the guest over its serial line. Programs start through one spawn helper: RunTool
 * collects the output of short-lived tools, while QemuMachine keeps its child's pid and the two
 * FIFO ends. Serial bytes flow from the FIFO through pump into m_raw and, stripped of escapes,
 * into m_console, which the waiting methods search. Those methods share live, which notices the
 * end of QEMU and drains the FIFO first, so the last output can still be found. An image has to be
 * made by MakeEspImage before CopyToEsp can address its partition.
 */
#include "disk/preboot/testing/Qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace zxp::boot::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1 when nothing was started. The caller has to wait for the child
// and keeps ownership of outputFd. A negative outputFd leaves standard output and error as
// inherited.
pid_t spawn(const std::vector<std::string>& argv, int outputFd)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The argument vector must end in a null pointer. The pointers refer to the strings in argv,
    // which outlive the spawn call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on descriptors 1 and 2, so a caller can open outputFd with
    // O_CLOEXEC and the child still gets its two copies without the original.
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    }
    // With standard input on /dev/null, a tool that asks a question reads end of file instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Removes CSI sequences and other escapes the firmware's terminal emulation writes.
std::string stripEscapes(const std::string& raw)
{
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\x1b') {
            if (i + 1 < raw.size() && raw[i + 1] == '[') {
                i += 2;
                // Parameter bytes lie below '@', so the scan stops on the final byte and the
                // loop's own increment passes it. For ESC [ 2 J it stops at J, and the whole
                // sequence vanishes. A sequence cut off at the end of raw is dropped as well,
                // which is why pump holds such a tail back.
                while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~'))
                    ++i;
            } else {
                ++i;
            }
            continue;
        }
        // Dropping carriage returns leaves lines ending in a bare '\n', which WaitForLine relies
        // on.
        if (c == '\r')
            continue;
        out.push_back(c);
    }
    return out;
}

// Whether the escape sequence that starts at `at` has all its bytes.
bool escapeComplete(const std::string& raw, std::size_t at)
{
    if (at + 1 >= raw.size())
        return false;
    if (raw[at + 1] != '[')
        return true;
    for (std::size_t i = at + 2; i < raw.size(); ++i)
        if (raw[i] >= '@' && raw[i] <= '~')
            return true;
    return false;
}

} // namespace

// Works in two phases under one deadline: read the pipe until end of file, then poll for the exit.
// A program ended by a signal also answers -1, so only the text in output tells the -1 cases
// apart.
int RunTool(const std::vector<std::string>& argv, std::string* output, std::chrono::seconds deadline)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = spawn(argv, pipeFds[1]);
    // The parent's copy of the write end must go, or the read below would never report end of file
    // after the child exits.
    close(pipeFds[1]);
    if (pid <= 0) {
        close(pipeFds[0]);
        return -1;
    }
    const auto end = Clock::now() + deadline;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{pipeFds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out again and decides whether to stop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // End of file on the pipe does not prove that the program has ended, since it may close its
    // output and run on. The exit is therefore polled, so that the deadline holds here too.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            // Collects the killed child so that no zombie stays behind. The marker added to the
            // output is what KvmRunsFirmware searches for, so the two texts must stay the same.
            waitpid(pid, &status, 0);
            if (output != nullptr)
                *output = text + "\n(deadline passed)";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tries each PATH entry in turn. With "/usr/bin:/bin" the first pass ends at 8 and the second
// starts at 9 and ends at 13; start then becomes 14, past the size, and the loop stops. An empty
// entry yields the bare name, looked up in the current directory.
bool ToolAvailable(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= paths.size()) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos)
            end = paths.size();
        const std::filesystem::path candidate = std::filesystem::path(paths.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Both files have to exist, because the variable store is copied for each machine and paired with
// this code image.
std::optional<OvmfFiles> FindOvmf()
{
    const OvmfFiles files{"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"};
    if (!std::filesystem::exists(files.code) || !std::filesystem::exists(files.vars))
        return std::nullopt;
    return files;
}

// Here the deadline is the success case: a working machine has nothing to boot and runs until
// RunTool kills it. The first call can therefore take six seconds, and later calls return the
// stored answer.
bool KvmRunsFirmware()
{
    // Asked once: a few seconds of firmware per test binary.
    static const bool runs = [] {
        const auto ovmf = FindOvmf();
        if (!ovmf || ::access("/dev/kvm", R_OK | W_OK) != 0 || !ToolAvailable("qemu-system-x86_64"))
            return false;
        char folder[] = "/tmp/zxpkvm-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            return false;
        // The firmware writes to its variable store, so the trial gets a copy and the installed
        // file stays untouched.
        const std::filesystem::path vars = std::filesystem::path(folder) / "vars.fd";
        std::error_code ec;
        std::filesystem::copy_file(ovmf->vars, vars, ec);
        std::string output;
        // A nested or restricted KVM may open and then fail on the firmware's first instructions
        // out of flash: QEMU says so and halts the machine, which never reaches the boot menu.
        // A machine that is still running quietly when the time is up runs firmware under KVM.
        const int code = ec ? 0
                            : RunTool({"qemu-system-x86_64",
                                       "-machine",
                                       "q35",
                                       "-m",
                                       "256",
                                       "-display",
                                       "none",
                                       "-vga",
                                       "none",
                                       "-nic",
                                       "none",
                                       "-serial",
                                       "none",
                                       "-monitor",
                                       "none",
                                       "-no-reboot",
                                       "-accel",
                                       "kvm",
                                       "-drive",
                                       "if=pflash,format=raw,readonly=on,file=" + ovmf->code.string(),
                                       "-drive",
                                       "if=pflash,format=raw,file=" + vars.string()},
                                      &output, std::chrono::seconds(6));
        std::filesystem::remove_all(folder, ec);
        // RunTool also gives -1 when QEMU cannot start or dies by a signal, so the deadline marker
        // is required as well. The two error texts rule out a QEMU that stays alive with its guest
        // halted after a KVM failure.
        return code == -1 && output.find("(deadline passed)") != std::string::npos &&
               output.find("KVM internal error") == std::string::npos &&
               output.find("emulation failure") == std::string::npos;
    }();
    return runs;
}

// Joins the missing names with ", ", for example "sgdisk, mcopy", and puts a separator only before
// names after the first.
std::string QemuMissing()
{
    std::string missing;
    for (const char* tool : {"qemu-system-x86_64", "sgdisk", "mformat", "mcopy", "mmd"})
        if (!ToolAvailable(tool))
            missing += std::string(missing.empty() ? "" : ", ") + tool;
    if (!FindOvmf())
        missing += std::string(missing.empty() ? "" : ", ") + "OVMF (/usr/share/OVMF/OVMF_CODE_4M.fd)";
    return missing;
}

// Order matters: the file gets its full size, sgdisk writes the table, and mformat then makes the
// file system inside the first partition. On failure a partly made image may remain at path.
bool MakeEspImage(const std::filesystem::path& path, unsigned espMiB, unsigned dataMiB, EspImage* image,
                  std::string* error)
{
    const std::uint64_t espSectors = std::uint64_t{espMiB} * 2048;
    // Counted in 512-byte sectors, 2048 to the MiB: one MiB before the first partition, both
    // partitions, and one MiB at the end where the backup GPT fits. With espMiB 64 and dataMiB 16
    // that is 2048 + 131072 + 32768 + 2048 = 167936 sectors, or 82 MiB.
    const std::uint64_t total = 2048 + espSectors + std::uint64_t{dataMiB} * 2048 + 2048;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
    }
    std::filesystem::resize_file(path, total * 512);
    // sgdisk takes an inclusive last sector, hence the -1: a 64 MiB partition runs from 2048 to
    // 133119. The second partition's "2:0:0" lets sgdisk choose the start and end from the space
    // left.
    const std::string esp = "1:2048:" + std::to_string(2048 + espSectors - 1);
    if (RunTool({"sgdisk", "-n", esp, "-t", "1:C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "-c", "1:EFI system", "-n",
                 "2:0:0", "-t", "2:EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "-c", "2:Data", path.string()},
                error) != 0)
        return false;
    // These fields must be set before mformat runs, because mtoolsTarget builds its argument from
    // them: the path followed by "@@" and the byte offset, 2048 * 512 = 1048576.
    image->path = path;
    image->espFirstSector = 2048;
    image->espSectors = espSectors;
    // The size is given so that mformat keeps to the partition and leaves the table alone.
    if (RunTool({"mformat", "-i", image->mtoolsTarget(), "-T", std::to_string(espSectors), "-F", "-v", "ESP", "::"},
                error) != 0)
        return false;
    return true;
}

bool CopyToEsp(const EspImage& image, const std::filesystem::path& from, const std::string& espPath, std::string* error)
{
    std::string folder;
    // Creates each parent in turn, since mmd needs the outer folder first. For
    // "/EFI/BOOT/BOOTX64.EFI" it makes /EFI and then /EFI/BOOT; the search starts at 1 to pass
    // over the leading slash.
    for (std::size_t at = espPath.find('/', 1); at != std::string::npos; at = espPath.find('/', at + 1)) {
        folder = espPath.substr(0, at);
        std::string ignored;
        // The result is ignored because the folder may exist from an earlier copy, and "-D s"
        // skips such a clash without asking. A folder that is really missing makes the mcopy below
        // fail, and that failure is reported.
        RunTool({"mmd", "-D", "s", "-i", image.mtoolsTarget(), "::" + folder}, &ignored);
    }
    return RunTool({"mcopy", "-o", "-i", image.mtoolsTarget(), from.string(), "::" + espPath}, error) == 0;
}

// The order of the two pflash drives matters: the first is the read-only firmware code, the second
// the writable variable store. The disk is declared with if=none and reaches the guest only
// through the ide-hd device that names disk0.
std::vector<std::string> QemuBaseArguments(const OvmfFiles& ovmf, const std::filesystem::path& vars,
                                           const std::filesystem::path& disk, bool withAdapter)
{
    return {"qemu-system-x86_64",
            "-machine",
            "q35",
            "-cpu",
            "max",
            "-m",
            "256",
            "-display",
            "none",
            "-vga",
            withAdapter ? "std" : "none",
            "-nic",
            "none",
            "-no-reboot",
            "-monitor",
            "none",
            "-drive",
            "if=pflash,format=raw,readonly=on,file=" + ovmf.code.string(),
            "-drive",
            "if=pflash,format=raw,file=" + vars.string(),
            "-drive",
            "if=none,id=disk0,format=raw,file=" + disk.string(),
            "-device",
            "ahci,id=ahci",
            "-device",
            "ide-hd,drive=disk0,bus=ahci.0"};
}

// Every early return leaves m_pid at -1, so started() answers false. Descriptors and the socket
// folder made before that point are members, and the destructor releases them.
QemuMachine::QemuMachine(const std::filesystem::path& folder, const std::filesystem::path& disk, Display display,
                         const std::vector<std::string>& extra)
{
    const auto ovmf = FindOvmf();
    if (!ovmf)
        return;
    const auto vars = folder / "OVMF_VARS.fd";
    std::error_code ec;
    std::filesystem::copy_file(ovmf->vars, vars, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        return;
    // The serial line is a pair of FIFOs rather than a socket: a socket holds only a few hundred
    // one-byte writes, and when the test process is not scheduled for a moment QEMU stops draining
    // the guest's UART, whose console driver then gives up and drops the rest of a screen. A FIFO
    // grown to 1 MiB holds a whole boot's output. Both ends are opened here before QEMU starts, so
    // nothing written before the first read is lost.
    const auto serialBase = folder / "serial";
    // A UNIX socket's address holds at most 107 bytes, which a test's own folder may pass: the
    // monitor's socket goes into a short private folder of its own.
    std::string socketFolder = "/tmp/zxpqmp-XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so socketFolder holds the real
    // name afterwards.
    if (mkdtemp(socketFolder.data()) == nullptr)
        return;
    // Recorded as soon as the folder exists, so that the destructor removes it even when a later
    // step fails.
    m_socketFolder = socketFolder;
    const auto monitorPath = m_socketFolder / "qmp.sock";
    // QEMU's pipe chardev adds these suffixes itself: it reads the guest's input from ".in" and
    // writes its output to ".out". Leftovers from an earlier machine in the same folder are
    // removed first, because mkfifo fails on an existing name.
    for (const char* suffix : {".in", ".out"}) {
        std::filesystem::remove(serialBase.string() + suffix, ec);
        if (mkfifo((serialBase.string() + suffix).c_str(), 0600) != 0)
            return;
    }
    std::filesystem::remove(monitorPath, ec);
    m_monitor = monitorPath;
    // Opening a FIFO with O_RDWR does not wait for the other side on Linux. As this process then
    // holds both a reader and a writer, QEMU's exit causes neither an end of file on the output
    // nor a SIGPIPE on the input; the end is noticed through waitpid instead. O_NONBLOCK on the
    // output keeps a read of an empty FIFO from hanging.
    m_input = open((serialBase.string() + ".in").c_str(), O_RDWR | O_CLOEXEC);
    m_output = open((serialBase.string() + ".out").c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_input < 0 || m_output < 0)
        return;
    (void)fcntl(m_output, F_SETPIPE_SZ, 1 << 20);
    // The monitor is added below with wait=off, so the guest boots without waiting for a QMP
    // client.
    std::vector<std::string> argv = QemuBaseArguments(*ovmf, vars, disk, display == Display::Adapter);
    for (const std::string& arg :
         {std::string("-chardev"), "pipe,id=serial0,path=" + serialBase.string(), std::string("-serial"),
          std::string("chardev:serial0"), std::string("-qmp"), "unix:" + monitorPath.string() + ",server=on,wait=off"})
        argv.push_back(arg);
    argv.insert(argv.end(), extra.begin(), extra.end());
    // QEMU's own messages are discarded; the guest's text arrives through the FIFO.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    m_pid = spawn(argv, devNull);
    close(devNull);
}

// QEMU is stopped before its socket folder is deleted.
QemuMachine::~QemuMachine()
{
    kill();
    if (!m_socketFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_socketFolder, ec);
    }
}

// Can be called repeatedly: the pid is signalled only while it is unreaped, since a reaped pid may
// belong to another process, and the descriptors are reset to -1. A killed machine keeps
// m_exitCode at -1.
void QemuMachine::kill()
{
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_exited = true;
    }
    for (int* fd : {&m_input, &m_output})
        if (*fd >= 0)
            close(*fd);
    m_input = m_output = -1;
}

// True means no running child, which includes a machine that never started. waitpid hands out the
// status only once, so m_exited and m_exitCode keep it for later calls.
bool QemuMachine::reap()
{
    if (m_pid <= 0 || m_exited)
        return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid)
        return false;
    m_exited = true;
    // An end by signal is mapped as shells do it: SIGKILL, number 9, becomes 137.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Opens a new monitor connection for each call and follows QMP's fixed order: read the greeting,
// leave negotiation mode with qmp_capabilities, then send pmemsave. QEMU itself writes the file,
// so its process needs access to the path.
bool QemuMachine::SaveMemory(std::uint64_t address, std::uint64_t size, const std::filesystem::path& file,
                             std::string* error)
{
    const auto fail = [error](std::string why) {
        if (error != nullptr)
            *error = std::move(why);
        return false;
    };
    if (m_pid <= 0 || m_exited)
        return fail("QEMU is not running");
    // The name goes into a JSON string as it stands.
    for (const char c : file.string())
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return fail("the dump's path cannot be put into a QMP command");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, so that copying at most one byte less than the field leaves the path
    // terminated.
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, m_monitor.c_str(), sizeof where.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        if (fd >= 0)
            close(fd);
        return fail("cannot reach the QMP monitor at " + m_monitor.string());
    }
    // One answer a line: the greeting, then one for each command, with events in between.
    std::string pending;
    // One deadline covers the whole exchange, not each answer.
    const auto deadline = Clock::now() + std::chrono::seconds(30) * Patience();
    // Hands out the next line that is not an event. Bytes after the line break stay in pending for
    // the next call, because one read may bring several lines.
    const auto answer = [&](std::string& line) {
        for (;;) {
            if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.find("\"event\"") == std::string::npos)
                    return true;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char buffer[1024];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    };
    // Success needs a "return" member in the answer, which a QMP error lacks. A short write counts
    // as failure too.
    const auto command = [&](const std::string& json, std::string& reply) {
        const std::string text = json + "\n";
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && answer(reply) &&
               reply.find("\"return\"") != std::string::npos;
    };
    std::string greeting, reply;
    // The && chain stops at the first failure, so pmemsave is not sent unless the capabilities
    // step was accepted.
    const bool ok = answer(greeting) && command(R"({"execute":"qmp_capabilities"})", reply) &&
                    command(R"({"execute":"pmemsave","arguments":{"val":)" + std::to_string(address) + R"(,"size":)" +
                                std::to_string(size) + R"(,"filename":")" + file.string() + R"("}})",
                            reply);
    close(fd);
    return ok ? true : fail("QMP: " + (reply.empty() ? greeting : reply));
}

// True means that bytes arrived, not that m_console grew: a read may bring nothing but part of an
// escape sequence.
bool QemuMachine::pump(int timeoutMs)
{
    if (m_output < 0)
        return false;
    pollfd p{m_output, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = read(m_output, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    // Only the new bytes are stripped (an escape sequence cut by the read is taken up again).
    const std::size_t from = m_stripped;
    m_raw.append(buffer, static_cast<std::size_t>(n));
    std::size_t end = m_raw.size();
    const std::size_t escape = m_raw.rfind('\x1b');
    // Holds back an unfinished escape at the end. If one read brings "ab" ESC "[3" and the next
    // "1mc", the first adds "ab" and sets m_stripped to 2; the second strips from there and adds
    // "c". Without this, "1mc" would show up as text. An escape before from was already handled.
    if (escape != std::string::npos && escape >= from && !escapeComplete(m_raw, escape))
        end = escape;
    m_console += stripEscapes(m_raw.substr(from, end - from));
    m_stripped = end;
    return true;
}

// The drain stops once the FIFO is empty, as the output is non-blocking and pump(0) does not wait.
// Callers can thus search m_console for the last time after a false answer.
bool QemuMachine::live()
{
    if (!reap())
        return true;
    // QEMU has ended: what it wrote before is still in the FIFO.
    while (pump(0)) {
    }
    return false;
}

unsigned Patience()
{
    if (const char* given = std::getenv("ZXP_QEMU_PATIENCE"); given != nullptr && *given != 0) {
        // Clamped to 1 to 10: "25" gives 10, and text without a number gives 1 because strtol
        // returns 0.
        const long value = std::strtol(given, nullptr, 10);
        return value < 1 ? 1u : value > 10 ? 10u : static_cast<unsigned>(value);
    }
    double load[1] = {0};
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (getloadavg(load, 1) != 1 || cpus <= 0)
        return 1;
    const double perCpu = load[0] / static_cast<double>(cpus);
    // Rounds up between the limits: a load of 18.4 on 8 processors is 2.3 each, and 2.3 + 0.999
    // truncates to 3.
    return perCpu <= 1.0 ? 1u : perCpu >= 4.0 ? 4u : static_cast<unsigned>(perCpu + 0.999);
}

bool QemuMachine::WaitFor(const std::string& text, std::chrono::seconds deadline, std::size_t from)
{
    // The deadline counts from the guest's last output, not from the call: on a busy host an
    // emulated firmware may take minutes between its banner and the next screen while it still
    // makes progress, and a wait timed from the start failed such a boot. Only a guest that has
    // said nothing for the whole deadline has stalled. A guest that keeps writing without ever
    // showing the text is stopped at four deadlines.
    const auto start = Clock::now();
    // With a deadline of 10 seconds and a Patience of 2, the quiet limit is 20 seconds and this
    // overall bound 80.
    const auto bound = start + 4 * deadline * Patience();
    auto quietEnd = start + deadline * Patience();
    while (m_console.find(text, from) == std::string::npos) {
        const auto now = Clock::now();
        // The text is looked up once more before giving up, because live() may just have read
        // QEMU's last output.
        if (now >= quietEnd || now >= bound || !live())
            return m_console.find(text, from) != std::string::npos;
        // The 100 ms wait paces the loop, and whatever arrives moves the quiet limit forward, with
        // the host's load measured afresh.
        if (pump(100))
            quietEnd = Clock::now() + deadline * Patience();
    }
    return true;
}

// Two waits in a row, each with its own deadline: for the prefix, then for the first line break
// after it. With the prefix "size=" and the console text "size=64\n", the answer is "64".
std::optional<std::string> QemuMachine::WaitForLine(const std::string& prefix, std::chrono::seconds deadline,
                                                    std::size_t from)
{
    if (!WaitFor(prefix, deadline, from))
        return std::nullopt;
    const std::size_t start = m_console.find(prefix, from) + prefix.size();
    if (!WaitFor("\n", deadline, start))
        return std::nullopt;
    std::string line = m_console.substr(start, m_console.find('\n', start) - start);
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Stops at the first character that cannot be written, so part of the text may already have
// reached the guest.
bool QemuMachine::Type(const std::string& text)
{
    for (const char c : text) {
        if (m_input < 0 || !live() || write(m_input, &c, 1) != 1)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // Takes in the echo while typing, so that the output FIFO does not fill up during a long
        // text.
        pump(0);
    }
    return true;
}

// Unlike WaitFor, the time runs from the call and output does not extend it. A machine that never
// started gives nullopt at once.
std::optional<int> QemuMachine::WaitForExit(std::chrono::seconds deadline)
{
    const auto end = Clock::now() + deadline * Patience();
    while (m_pid > 0 && live()) {
        if (Clock::now() >= end)
            return std::nullopt;
        // Reading while waiting keeps the FIFO from filling and stalling the guest, and it paces
        // the loop when the guest is silent.
        pump(50);
    }
    if (!m_exited)
        return std::nullopt;
    return m_exitCode;
}

} // namespace zxp::boot::testing
