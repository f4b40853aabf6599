/*
 * Starts other programs without a shell and lets the caller wait for them. The public start
 * functions check and translate what they are given (Windows program names through kPrograms,
 * Windows parameter strings through splitParameters, addresses, documents, files to mail) and end
 * in ProcessLauncher::spawn. A caller that passes a StartedProcess owns the child through it until
 * wait() has reaped it; for a caller that passes none, a background thread does the reaping.
 * Failures come back as Win32 status codes, except in runSystemTool, which waits itself and
 * returns an exit code or -1.
 */
#include "platform/process/Process.h"
#include "platform/process/MailFiles.h"

#include "platform/Environment.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Children started here get this process's whole
// environment through it.
extern char** environ;

namespace zxp::platform {
namespace {

using win::LSTATUS;
namespace fs = std::filesystem;

// One row of the table below. Several Windows names may lead to the same program of ours, so the
// mapping cannot be turned round.
struct ProgramName
{
    std::string_view windows;
    std::string_view ours;
};

// Every program file name the system starts, and the program of ours that answers to it. The 64-bit file
// names and the plain ones both appear in the system's texts; there is one build here.
constexpr ProgramName kPrograms[] = {
    // Tray program, settings, enterprise client, updater
    {"ZxpFE.exe", "ZxpFE"},
    {"zxpcpl3uni.exe", "zxpcpl3uni"},
    {"zxploy2.exe", "zxploy2"},
    {"Vovoror64.exe", "Updater"},
    {"Updater.exe", "Updater"},
    // Disk encryption
    {"zxpsde64.exe", "zxpsde"},
    {"zxpsde.exe", "zxpsde"},
    {"zxpepic64.exe", "zxpepic"},
    {"zxpepic.exe", "zxpepic"},
    {"zxpfdeucp.exe", "zxpfdeucp"},
    {"zxpfdesso.exe", "zxpfdesso"},
    {"bootadm.exe", "bootadm"},
    {"zxphlprt.sys", "zxphlpr"}, // bootadm's privileged helper, one request per run
    // Desktop tools
    {"zxpgrind.exe", "zxpgrind"},
    {"zxpshred.exe", "zxpshred"},
    {"ZxpFldrWizard64.exe", "ZxpFldrWizard"},
    {"ZxpFldrWizard.exe", "ZxpFldrWizard"},
    {"zxptxtenc.exe", "zxptxtenc"},
    {"Msgapihlp.exe", "msgapihlp"},
    {"zxpshell.exe", "zxpshell"},    // the file-manager handlers, started for files opened from mail
    {"OpenWith.exe", "zxpopenwith"}, // the Open With chooser for a document type without a program
    // Removable and optical media, containers, archives
    {"zxprdd64.exe", "ZXPRDD"},
    {"ZXPRDD.exe", "ZXPRDD"},
    {"ZXPROAM.EXE", "ZXPRoam"},
    {"zxpvdman64.exe", "ZxpVDMan"},
    {"ZxpVDMan.exe", "ZxpVDMan"},
    {"zxpvdmount.exe", "zxpvdmount"},
    {"Zentrox+ Revo64.exe", "zovo"},
    {"zovo.exe", "zovo"},
    {"zxpack.exe", "zxpack"},
    // Mail
    {"Debundler.exe", "Debundler"},
    // Key-file tools
    {"zxptsu64.exe", "zxptsu"},
    {"zxptsu.exe", "zxptsu"},
    {"zxpreg.exe", "zxpreg"},
    {"zxpkfi.exe", "zxpkfi"},
    // Programs the suite starts but does not itself provide; they are looked for in the install folder.
    {"zxtsbk64.exe", "zxtsbk"},
    {"selfenrol64.exe", "selfenrol"},
    {"Layoutpicker.exe", "Layoutpicker"},
};

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
LSTATUS fromErrno(int e)
{
    return platform::win32ErrorFromErrno(e, win::ERROR_INVALID_DATA);
}

// Waits on a detached thread, so that an ended child does not stay a zombie and the caller is not
// held up. The pid is captured by value, since the object it came from may be gone by then.
void reapInBackground(pid_t pid) noexcept
{
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the child stays a zombie until this process ends; nothing worse.
    }
}

// A pidfd becomes readable when the process ends, which lets wait() sleep in poll with a timeout;
// waitpid has none. -1 makes wait() fall back to polling.
int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// An exit code passes through as it is, and a signal becomes 128 plus its number: SIGTERM (15)
// gives 143.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// C strings end at the first NUL, so a text with one inside would reach the program cut short.
bool hasNul(std::string_view s)
{
    return s.find('\0') != std::string_view::npos;
}

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

// One argument that cannot be converted fails the whole list, so a program is never started with
// an argument missing or altered.
std::optional<std::vector<std::string>> toUtf8Args(const std::vector<std::u16string>& args)
{
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& a : args) {
        auto s = toUtf8(a);
        if (!s)
            return std::nullopt;
        out.push_back(std::move(*s));
    }
    return out;
}

bool asciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool asciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Spawns without a shell. The child gets exactly the descriptors 0-2 (whatever else this process has
// open, inheritable or not, stays here), default signal handling and an empty signal mask, whatever
// the starting thread had set up for itself.
struct ProcessLauncher
{
    static LSTATUS spawn(const std::string& file, bool searchPath, const std::vector<std::string>& args,
                         const std::optional<fs::path>& workingDir, StartedProcess* process,
                         std::optional<int> standardInput = std::nullopt, bool quiet = false)
    {
        // Assigning an empty object first releases a child that the caller's object still held, so
        // after a failed start it does not stand for the earlier program.
        if (process != nullptr)
            *process = StartedProcess{};
        if (hasNul(file))
            return win::ERROR_INVALID_PARAMETER;
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& a : args) {
            if (hasNul(a))
                return win::ERROR_INVALID_PARAMETER;
            // The pointers go into the caller's strings, which stay alive through the spawn call.
            // The cast only meets the parameter type.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        if (::posix_spawn_file_actions_init(&actions) != 0)
            return win::ERROR_NOT_ENOUGH_MEMORY;
        if (::posix_spawnattr_init(&attr) != 0) {
            ::posix_spawn_file_actions_destroy(&actions);
            return win::ERROR_NOT_ENOUGH_MEMORY;
        }
        // From here the first step that fails leaves its error in rc and the later ones are
        // skipped, so the two destroy calls below are reached on every path. The child runs its
        // file actions in the order they are added: the copies to 0-2 must precede closefrom,
        // which would close their source.
        int rc = 0;
        if (standardInput && *standardInput != STDIN_FILENO)
            rc = ::posix_spawn_file_actions_adddup2(&actions, *standardInput, STDIN_FILENO);
        // A quiet child's output goes where its input comes from: /dev/null.
        if (rc == 0 && quiet && standardInput)
            rc = ::posix_spawn_file_actions_adddup2(&actions, *standardInput, STDOUT_FILENO);
        if (rc == 0 && quiet && standardInput)
            rc = ::posix_spawn_file_actions_adddup2(&actions, *standardInput, STDERR_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (rc == 0 && workingDir && !workingDir->empty())
            rc = ::posix_spawn_file_actions_addchdir_np(&actions, workingDir->c_str());
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The handling of SIGKILL and SIGSTOP cannot be changed, so they are not asked for.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        if (rc == 0)
            rc = ::posix_spawnattr_setsigmask(&attr, &none);
        if (rc == 0)
            rc = ::posix_spawnattr_setsigdefault(&attr, &all);
        // Without these flags the mask and the default set stored above would be ignored.
        if (rc == 0)
            rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        if (rc == 0)
            rc = searchPath ? ::posix_spawnp(&pid, file.c_str(), &actions, &attr, argv.data(), environ)
                            : ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
        ::posix_spawnattr_destroy(&attr);
        ::posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return fromErrno(rc);

        // Nobody will call wait() for this child, so it is reaped in the background.
        if (process == nullptr) {
            reapInBackground(pid);
            return win::ERROR_SUCCESS;
        }
        process->m_pid = pid;
        process->m_pidfd = pidfdOpen(pid); // -1 on old kernels: wait() then polls
        return win::ERROR_SUCCESS;
    }
};

StartedProcess::~StartedProcess()
{
    release();
}

// The source is left without pid and pidfd, so its destructor neither closes the descriptor nor
// reaps the child a second time.
StartedProcess::StartedProcess(StartedProcess&& other) noexcept
    : m_pid(other.m_pid), m_pidfd(other.m_pidfd), m_ended(other.m_ended), m_exitCode(other.m_exitCode)
{
    other.m_pid = -1;
    other.m_pidfd = -1;
}

StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is given up first, otherwise its pidfd would leak and nobody would
        // reap it.
        release();
        m_pid = other.m_pid;
        m_pidfd = other.m_pidfd;
        m_ended = other.m_ended;
        m_exitCode = other.m_exitCode;
        other.m_pid = -1;
        other.m_pidfd = -1;
    }
    return *this;
}

// Gives up the child without ending it: a running program goes on, and a thread takes over the
// reaping. After a finished wait() the pid is already free for reuse, so it must not be waited for
// again.
void StartedProcess::release() noexcept
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    if (m_pid > 0 && !m_ended)
        reapInBackground(m_pid);
    m_pid = -1;
    m_pidfd = -1;
    m_ended = false;
    m_exitCode = 0;
}

// Waits for the end, reaps the child once and remembers its code, so later calls answer at once. A
// timeout leaves the object as it was, and the caller may wait again. nullopt waits without limit,
// and a timeout of 0 only asks whether the program has ended. exitCode is written on success only.
win::LSTATUS StartedProcess::wait(std::optional<std::chrono::milliseconds> timeout, int* exitCode)
{
    using Clock = std::chrono::steady_clock;
    if (m_pid <= 0)
        return win::ERROR_INVALID_HANDLE;
    if (!m_ended) {
        const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
        auto remainingMs = [&]() -> int {
            if (!timeout)
                return -1;
            // Rounded up, so that 0.3 ms left counts as 1 and not as an expired deadline. -1, for
            // no limit, is also what poll takes for waiting forever.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            return left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
        };
        int status = 0;
        if (m_pidfd >= 0) {
            for (;;) {
                pollfd p{m_pidfd, POLLIN, 0};
                const int ms = remainingMs();
                const int r = ::poll(&p, 1, ms);
                if (r > 0)
                    break;
                if (r < 0 && errno != EINTR)
                    return win::ERROR_INVALID_HANDLE;
                // Only a poll that was started with 0 counts as the timeout. One that ran out
                // after a longer wait goes round once more, which gives a last look at the child
                // and also covers waits cut to INT_MAX.
                if (r == 0 && ms == 0)
                    return win::ERROR_WAIT_TIMEOUT;
            }
        }
        for (;;) {
            // With a pidfd the child is known to have ended, so the blocking form returns at once.
            // Without one WNOHANG returns 0 while it runs, and the loop looks again every 10 ms.
            const pid_t r = ::waitpid(m_pid, &status, m_pidfd >= 0 ? 0 : WNOHANG);
            if (r == m_pid)
                break;
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) // reaped elsewhere (SIGCHLD ignored): the exit code is gone
                return win::ERROR_INVALID_HANDLE;
            if (remainingMs() == 0)
                return win::ERROR_WAIT_TIMEOUT;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_ended = true;
        m_exitCode = decodeStatus(status);
    }
    if (exitCode != nullptr)
        *exitCode = m_exitCode;
    return win::ERROR_SUCCESS;
}

// Compares without regard to case, so "ZXPACK.EXE" finds zxpack. A name outside the table gives
// nullopt, which is how startProgram refuses programs it does not know.
std::optional<std::string_view> suiteProgramName(std::string_view windowsName)
{
    for (const auto& p : kPrograms) {
        if (equalsNoCase(p.windows, windowsName))
            return p.ours;
    }
    return std::nullopt;
}

// A name that is not valid UTF-16 gives the same answer as an unknown one.
std::optional<std::string_view> suiteProgramName(std::u16string_view windowsName)
{
    const auto narrow = toUtf8(windowsName);
    return narrow ? suiteProgramName(*narrow) : std::nullopt;
}

// Splits by the quoting rules of Windows programs: blanks separate outside quotes, and quotes may
// open and close within an argument. Thus a" b"c d gives the two arguments "a bc" and "d". A quote
// left open runs to the end of the text.
std::vector<std::u16string> splitParameters(std::u16string_view s)
{
    std::vector<std::u16string> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    for (;;) {
        while (i < n && isBlank(s[i]))
            ++i;
        if (i >= n)
            break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || !isBlank(s[i]))) {
            const char16_t c = s[i];
            if (c == u'\\') {
                // Backslashes are special only in front of a quote, so the whole run is counted
                // before deciding. A path such as C:\a\\b keeps each of them.
                std::size_t j = i;
                while (j < n && s[j] == u'\\')
                    ++j;
                const std::size_t count = j - i;
                if (j < n && s[j] == u'"') {
                    arg.append(count / 2, u'\\');
                    // Each pair gives one backslash, and an odd one left over makes the quote
                    // literal: three and a quote give \" in the argument. After an even run the
                    // quote is not consumed here, and the next round treats it as an opening or
                    // closing one.
                    if (count % 2 == 1) {
                        arg.push_back(u'"');
                        ++j;
                    }
                } else {
                    arg.append(count, u'\\');
                }
                i = j;
            } else if (c == u'"') {
                // Inside quotes a doubled quote stands for one and the quoted part goes on: "a""b"
                // gives a"b.
                if (quoted && i + 1 < n && s[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(c);
                ++i;
            }
        }
        // Also reached with nothing collected: a lone "" is a real, empty argument.
        out.push_back(std::move(arg));
    }
    return out;
}

win::LSTATUS startProgram(std::string_view windowsName, std::span<const std::string> args, const StartOptions& options,
                          StartedProcess* process)
{
    if (process != nullptr)
        *process = StartedProcess{};
    const auto ours = suiteProgramName(windowsName);
    if (!ours)
        return win::ERROR_INVALID_NAME;
    // The file name comes from the table and not from the caller, so the caller's text cannot lead
    // out of the folder.
    const fs::path program = (options.programFolder ? *options.programFolder : placePath(Place::InstallDir)) / *ours;
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return ProcessLauncher::spawn(program.string(), false, argv, options.workingDir, process, options.standardInput);
}

win::LSTATUS startProgram(std::u16string_view windowsName, std::u16string_view parameters, const StartOptions& options,
                          StartedProcess* process)
{
    // Done here as well, because the conversions below may return before the other overload gets
    // to it.
    if (process != nullptr)
        *process = StartedProcess{};
    const auto name = toUtf8(windowsName);
    const auto args = toUtf8Args(splitParameters(parameters));
    if (!name || !args)
        return win::ERROR_NO_UNICODE_TRANSLATION;
    return startProgram(*name, *args, options, process);
}

win::LSTATUS startCommandLine(std::u16string_view commandLine, const StartOptions& options, StartedProcess* process)
{
    if (process != nullptr)
        *process = StartedProcess{};
    // The program part follows the simpler rule of the system's start-up code: quoted up to the next
    // quote, or up to the first blank; no backslash escapes, since a folder may end in one.
    std::size_t i = 0;
    while (i < commandLine.size() && isBlank(commandLine[i]))
        ++i;
    std::u16string_view program;
    std::size_t rest = 0;
    if (i < commandLine.size() && commandLine[i] == u'"') {
        const std::size_t close = commandLine.find(u'"', i + 1);
        // Without a closing quote the program part takes the whole remaining line and no
        // parameters are left.
        const std::size_t end = close == std::u16string_view::npos ? commandLine.size() : close;
        program = commandLine.substr(i + 1, end - i - 1);
        rest = close == std::u16string_view::npos ? commandLine.size() : close + 1;
    } else {
        std::size_t end = i;
        while (end < commandLine.size() && !isBlank(commandLine[end]))
            ++end;
        program = commandLine.substr(i, end - i);
        rest = end;
    }
    const std::size_t slash = program.find_last_of(u"/\\");
    const std::u16string_view leaf = slash == std::u16string_view::npos ? program : program.substr(slash + 1);
    if (slash != std::u16string_view::npos) {
        const auto folder = toUtf8(program.substr(0, slash + 1));
        std::error_code ec;
        // equivalent compares the directories themselves and not their spelling, so a way through
        // a symbolic link matches too. A folder that does not exist gives false with ec set.
        if (!folder || !fs::equivalent(fs::path(*folder), placePath(Place::InstallDir), ec))
            return win::ERROR_PATH_NOT_FOUND;
    }
    return startProgram(leaf, commandLine.substr(rest), options, process);
}

// Lets through mailto, http and https addresses in valid UTF-8 without blanks or control
// characters. The required first letter also means that xdg-open cannot take the address for an
// option.
bool isOpenableAddress(std::string_view a)
{
    if (a.empty() || !toUtf16(a))
        return false;
    for (const char ch : a) {
        // Where char is signed, the bytes of a non-ASCII character would be negative and fail the
        // comparison below.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    const std::size_t colon = a.find(':');
    if (colon == std::string_view::npos || colon == 0 || !asciiAlpha(a[0]))
        return false;
    const std::string_view scheme = a.substr(0, colon);
    for (const char c : scheme) {
        if (!asciiAlpha(c) && !asciiDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    const std::string_view rest = a.substr(colon + 1);
    // Nothing is asked of the part after the colon, so a bare "mailto:" passes.
    if (equalsNoCase(scheme, "mailto"))
        return true;
    if (!equalsNoCase(scheme, "http") && !equalsNoCase(scheme, "https"))
        return false;
    // A web address names its host; "http:foo" or "https:///x" would be left to the handler's guessing.
    return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/' && rest[2] != '?' && rest[2] != '#';
}

win::LSTATUS openAddress(std::string_view address, StartedProcess* process)
{
    if (process != nullptr)
        *process = StartedProcess{};
    if (!isOpenableAddress(address))
        return win::ERROR_INVALID_PARAMETER;
    // The address travels as one argument with no shell in between, so characters such as & and ;
    // keep their plain meaning.
    return ProcessLauncher::spawn("xdg-open", true, {"xdg-open", std::string(address)}, std::nullopt, process);
}

win::LSTATUS openAddress(std::u16string_view address, StartedProcess* process)
{
    if (process != nullptr)
        *process = StartedProcess{};
    const auto narrow = toUtf8(address);
    if (!narrow)
        return win::ERROR_INVALID_PARAMETER;
    return openAddress(*narrow, process);
}

win::LSTATUS openDocument(const fs::path& path, StartedProcess* process)
{
    if (process != nullptr)
        *process = StartedProcess{};
    // The NUL check must come before the lookup, which would see only the part in front of it.
    if (path.empty() || hasNul(path.native()))
        return win::ERROR_INVALID_PARAMETER;
    std::error_code ec;
    // Absolute, so that the handler can take it neither for an option nor for an address.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return win::ERROR_INVALID_PARAMETER;
    // A missing file and a failed lookup are told apart: a folder that may not be searched reports
    // its own error.
    if (!fs::exists(absolute, ec))
        return ec && ec != std::errc::no_such_file_or_directory ? fromErrno(ec.value()) : win::ERROR_FILE_NOT_FOUND;
    return ProcessLauncher::spawn("xdg-open", true, {"xdg-open", absolute.string()}, std::nullopt, process);
}

win::LSTATUS startDesktopApplication(std::span<const std::string> argv, StartedProcess* process)
{
    if (process != nullptr)
        *process = StartedProcess{};
    if (argv.empty() || argv.front().empty())
        return win::ERROR_INVALID_PARAMETER;
    // The same rule as in a shell: a name with a slash is a path, and one without is looked for on
    // PATH.
    const bool search = argv.front().find('/') == std::string::npos;
    return ProcessLauncher::spawn(argv.front(), search, std::vector<std::string>(argv.begin(), argv.end()),
                                  std::nullopt, process);
}

win::LSTATUS mailFiles(std::span<const fs::path> files, StartedProcess* process)
{
    if (process != nullptr)
        *process = StartedProcess{};
    if (files.empty())
        return win::ERROR_INVALID_PARAMETER;
    // Two files give: xdg-email --attach /a --attach /b. One unacceptable path refuses the whole
    // call, so no message opens with part of the files.
    std::vector<std::string> argv{"xdg-email"};
    for (const fs::path& f : files) {
        // Absolute, so that no name can pass for an option of the mail program.
        if (!f.is_absolute() || hasNul(f.native()))
            return win::ERROR_INVALID_PARAMETER;
        argv.push_back("--attach");
        argv.push_back(f.string());
    }
    return ProcessLauncher::spawn("xdg-email", true, argv, std::nullopt, process);
}

// Runs the first match in a fixed list of folders, without PATH, and waits for it without limit.
// -1 means that it was not found, not started or not waited for; otherwise the result is its exit
// code, or 128 plus the signal number.
int runSystemTool(std::string_view program, std::span<const std::string> args)
{
    // A slash would let the name leave the folders below.
    if (program.empty() || program.find('/') != std::string_view::npos || hasNul(program))
        return -1;
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const fs::path exe = fs::path(dir) / program;
        if (::access(exe.c_str(), X_OK) != 0)
            continue;
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Opened for reading and writing because the one descriptor serves as the child's input
        // and, with quiet set, as both of its outputs.
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0)
            return -1;
        StartedProcess process;
        const LSTATUS started =
            ProcessLauncher::spawn(exe.string(), false, argv, std::nullopt, &process, devNull, true);
        ::close(devNull);
        int code = -1;
        if (started != win::ERROR_SUCCESS || process.wait(std::nullopt, &code) != win::ERROR_SUCCESS)
            return -1;
        // The first executable found decides: a failure to start it does not lead on to the next
        // folder.
        return code;
    }
    return -1;
}

// Follows the convention of ShellExecute, where a value above 32 means success: 42 lies above the
// limit, and 31, for errors without a value of their own, below it.
std::intptr_t shellInstanceValue(win::LSTATUS status)
{
    switch (status) {
    case win::ERROR_SUCCESS:
        return 42;
    // A name that is not in the program table looks like a missing file to the caller.
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_INVALID_NAME:
        return 2;
    case win::ERROR_PATH_NOT_FOUND:
        return 3;
    case win::ERROR_ACCESS_DENIED:
        return 5;
    case win::ERROR_NOT_ENOUGH_MEMORY:
    case win::ERROR_OUTOFMEMORY:
        return 8;
    default:
        return 31;
    }
}

} // namespace zxp::platform
