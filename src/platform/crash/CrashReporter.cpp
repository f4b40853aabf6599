/*
 * Writes a text report when the process dies of a fatal signal. Arming prepares buffers, two pipes
 * and a waiting reporter thread, then installs the handlers. The crashing thread records its
 * signal, registers and call stack in the shared State, wakes the reporter through one pipe and
 * blocks on the other. The reporter formats and writes the file, then closes its end of that
 * second pipe, which releases the waiting threads to die of their signals by the default action.
 * Disarming ends the same thread without a report.
 */
#include "platform/crash/CrashReporter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zxp::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kReportChars = 20480;
constexpr std::size_t kStackChars = 10240; // the call stack ends where the report reaches this
constexpr int kMaxFrames = 64;
// The handler gets a stack of its own because after a stack overflow the thread's normal one has
// no room left.
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr std::size_t kPathRoom = 4096;

struct State
{
    CrashReporterOptions options;
    // A byte in wake starts or dismisses the reporter; done carries no bytes, only the end of file
    // when its write end closes.
    int wake[2] = {-1, -1};
    int done[2] = {-1, -1};
    // Goes from 0 to 1 once, by the first crashing thread or by disarming, and whoever changes it
    // owns the wake pipe.
    std::atomic<int> crashing{0};
    std::atomic<pid_t> reporterTid{0};
    pthread_t thread{};
    // What the faulting thread leaves for the reporter.
    int signal = 0;
    siginfo_t info{};
    std::uintptr_t pc = 0;
    std::uintptr_t sp = 0;
    pid_t tid = 0;
    void* frames[kMaxFrames] = {};
    int frameCount = 0;
    // Mapped when armed: the heap may be what the crash broke.
    char* report = nullptr;
    std::size_t used = 0;
    char* path = nullptr;
    char* chunk = nullptr;
    struct sigaction previous[sizeof kSignals / sizeof kSignals[0]] = {};
};

// Set before the reporter thread and the handlers exist, as both read it without a check.
State* g_state = nullptr;

pid_t currentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Returns on a byte, at end of file or on an error other than EINTR.
void readIgnoringInterrupts(int fd)
{
    char c;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// The signal goes on to its default action once the handler returns: it is blocked while the
// handler runs, so the raise stays pending until then.
void passOn(int sig)
{
    struct sigaction dfl
    {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Takes the program counter and stack pointer of the interrupted code from the saved context; on
// other processors both are zero.
void programCounter(void* context, std::uintptr_t& pc, std::uintptr_t& sp)
{
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
    pc = 0;
    sp = 0;
#endif
}

void onCrash(int sig, siginfo_t* info, void* context)
{
    State& s = *g_state;
    const pid_t tid = currentTid();
    if (tid == s.reporterTid.load()) {
        // The reporter itself broke: nobody is left to write a report.
        passOn(sig);
        return;
    }
    // The exchange lets exactly one thread through, even when several fault at once.
    if (s.crashing.exchange(1) != 0) {
        // Another thread's report is being made: one report a run, then this signal too goes on.
        readIgnoringInterrupts(s.done[0]);
        passOn(sig);
        return;
    }
    s.signal = sig;
    s.info = *info;
    s.tid = tid;
    programCounter(context, s.pc, s.sp);
    // The stack has to be walked here, on the faulting thread: in the reporter, backtrace would
    // list the reporter's own frames.
    s.frameCount = ::backtrace(s.frames, kMaxFrames);
    const char c = 'c';
    while (::write(s.wake[1], &c, 1) < 0 && errno == EINTR) {
    }
    // Blocking here holds back the default action, which would end the process before the report
    // is on disk.
    readIgnoringInterrupts(s.done[0]);
    passOn(sig);
}

void append(State& s, std::size_t limit, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The limit applies to the whole report so far, not to this piece. vsnprintf returns the length it
// wanted, so the count is clamped: with 10235 used, a limit of 10240 and 20 characters to add,
// five are written and used becomes 10240. The extra byte in the size is for the terminating zero,
// which the next call overwrites.
void append(State& s, std::size_t limit, const char* format, ...)
{
    if (s.used >= limit)
        return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(s.report + s.used, limit - s.used + 1, format, args);
    va_end(args);
    if (n > 0)
        s.used = s.used + static_cast<std::size_t>(n) > limit ? limit : s.used + static_cast<std::size_t>(n);
}

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// One line per file mapped into the process: its lowest and highest address, as the maps list them
// (one file's mappings are adjacent there).
void appendModules(State& s)
{
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[kPathRoom + 128];
    std::size_t lineUsed = 0;
    char current[kPathRoom] = "";
    unsigned long long start = 0, end = 0;
    // Only names that begin with a slash are listed, which leaves out entries such as [heap] and
    // [stack]. The end address is cut to its low 32 bits, so 0x7f0012345000 prints as 12345000.
    const auto flush = [&] {
        if (current[0] == '/')
            append(s, kReportChars, "%016llx %08x   %s\r\n", start, static_cast<unsigned>(end & 0xFFFFFFFFu), current);
    };
    const auto takeLine = [&](const char* text) {
        unsigned long long from = 0, to = 0;
        int pathAt = 0;
        // The skipped fields are permissions, offset, device and inode. %n stores where the path
        // begins and does not add to the result, so 2 means that both addresses were read.
        if (std::sscanf(text, "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &pathAt) < 2 || pathAt <= 0)
            return;
        const char* path = text + pathAt;
        // A further mapping of the same file only moves the end; a new name first writes out the
        // finished entry.
        if (std::strcmp(path, current) == 0) {
            end = to;
            return;
        }
        flush();
        std::snprintf(current, sizeof current, "%s", path);
        start = from;
        end = to;
    };
    for (;;) {
        const ssize_t n = ::read(fd, s.chunk, kPathRoom);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A line may span two reads, so it is gathered across them and handled at its newline.
        // Characters beyond the buffer are dropped, which shortens the path without losing the
        // line.
        for (ssize_t i = 0; i < n; ++i) {
            const char c = s.chunk[i];
            if (c == '\n') {
                line[lineUsed] = '\0';
                takeLine(line);
                lineUsed = 0;
            } else if (lineUsed + 1 < sizeof line) {
                line[lineUsed++] = c;
            }
        }
    }
    ::close(fd);
    // The last entry has no following line to push it out.
    flush();
}

void appendFrame(State& s, std::uintptr_t pc)
{
    Dl_info where{};
    if (::dladdr(reinterpret_cast<void*>(pc), &where) == 0 || where.dli_fname == nullptr) {
        append(s, kStackChars, "%016llx ?????\r\n", static_cast<unsigned long long>(pc));
        return;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(where.dli_fbase);
    // The offset from the load address stays the same wherever the file was mapped: a pc of
    // 0x7f0000001234 with base 0x7f0000000000 prints as +0x1234.
    append(s, kStackChars, "%016llx %s+0x%llx", static_cast<unsigned long long>(pc), baseName(where.dli_fname),
           static_cast<unsigned long long>(pc - base));
    if (where.dli_sname != nullptr)
        append(s, kStackChars, " (%s+0x%llx)", where.dli_sname,
               static_cast<unsigned long long>(pc - reinterpret_cast<std::uintptr_t>(where.dli_saddr)));
    append(s, kStackChars, "\r\n");
}

void appendStack(State& s)
{
    // The unwinder began inside the handler: the faulting frame is the one at the program counter.
    int first = 0;
    for (int i = 0; i < s.frameCount; ++i) {
        if (reinterpret_cast<std::uintptr_t>(s.frames[i]) == s.pc) {
            first = i;
            break;
        }
        // No frame matched the program counter, so it is written by itself and the list goes on
        // from the third frame: with ten frames that is the pc, then frames 2 to 9. With two or
        // fewer, nothing follows.
        if (i + 1 == s.frameCount) {
            appendFrame(s, s.pc);
            first = s.frameCount > 2 ? 2 : s.frameCount;
        }
    }
    for (int i = first; i < s.frameCount; ++i)
        appendFrame(s, reinterpret_cast<std::uintptr_t>(s.frames[i]));
}

bool faultSignal(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
}

void buildReport(State& s, const std::tm& local)
{
    s.used = 0;
    char time[32] = "", date[64] = "";
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    std::strftime(date, sizeof date, "%A, %B %d, %Y", &local);
    append(s, kReportChars, "Exception Report Generated at %s on %s\r\n\r\n", time, date);
    // A release such as 6.8.0-generic gives 6 and 8; both stay zero if it cannot be read.
    int major = 0, minor = 0;
    struct utsname name
    {};
    if (::uname(&name) == 0)
        std::sscanf(name.release, "%d.%d", &major, &minor);
    append(s, kReportChars, "\r\nSystem Information:\r\n");
    append(s, kReportChars, "OS Version %d.%d \r\n", major, minor);

    // The kernel's address for a fault (what was touched, or the instruction that failed); for a
    // signal sent by the program itself, where it was.
    const bool kernelAddress = faultSignal(s.signal) && s.info.si_code > 0;
    const auto address = kernelAddress ? reinterpret_cast<std::uintptr_t>(s.info.si_addr) : s.pc;
    append(s, kReportChars, "\r\nException Information:\r\n");
    append(s, kReportChars, "   Code: 0x%08x\r\n", static_cast<unsigned>(s.signal));
    append(s, kReportChars, "   Time: %02d/%02d/%04d %02d:%02d:%02d\r\n", local.tm_mday, local.tm_mon + 1,
           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    append(s, kReportChars, "Address: 0x%016llx\r\n", static_cast<unsigned long long>(address));
    Dl_info where{};
    const bool known = ::dladdr(reinterpret_cast<void*>(s.pc), &where) != 0 && where.dli_fname != nullptr;
    append(s, kReportChars, " Module: %s\r\n", known ? baseName(where.dli_fname) : "?????");
    // Missing parts stay zero: version 2.5 prints as [2] [5] [0] [0].
    int parts[4] = {0, 0, 0, 0};
    std::sscanf(s.options.version.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    append(s, kReportChars, "Version: [%d] [%d] [%d] [%d]\r\n", parts[0], parts[1], parts[2], parts[3]);
    append(s, kReportChars, "   Thread: %d\r\n", static_cast<int>(s.tid));

    append(s, kReportChars, "\r\nLoaded Modules:\r\n");
    append(s, kReportChars, "start    end        module name\r\n");
    appendModules(s);
    append(s, kReportChars, "\r\nCall Stack:\r\n");
    appendStack(s);
}

// The folder is made only now and must be this account's own; an overlong name writes nothing
// rather than a file somewhere else.
void writeReport(State& s, const std::tm& local)
{
    const char* folder = s.options.folder.c_str();
    if (::mkdir(folder, 0700) != 0 && errno != EEXIST)
        return;
    struct stat st
    {};
    // lstat does not follow a link, so a symbolic link in the folder's place is refused along with
    // a folder owned by someone else.
    if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    const int n = std::snprintf(s.path, kPathRoom, "%s/%s_%04d-%02d-%02d-%02d-%02d-%02d_crashlog.log", folder,
                                s.options.programName.c_str(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
    // snprintf returns the full length even when it had to cut the name, so this catches a name
    // that did not fit.
    if (n <= 0 || static_cast<std::size_t>(n) >= kPathRoom)
        return;
    const int fd = ::open(s.path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Anything but a regular file is left untouched. The mode given to open applies only to a file
    // it creates, so one that already existed gets 0600 here.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ::fchmod(fd, 0600);
        s.report[s.used] = '\0';
        const char* p = s.report;
        std::size_t left = s.used + 1; // the text and its terminating zero
        // A write may take only part of the text, so the loop goes on from where it stopped; an
        // error ends it and leaves the file short.
        while (left > 0) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        ::fsync(fd);
    }
    ::close(fd);
}

void* reporterMain(void*)
{
    State& s = *g_state;
    // Stored before the wait so that the handler can recognise a fault in this thread, which would
    // otherwise wait for itself.
    s.reporterTid = currentTid();
    readIgnoringInterrupts(s.wake[0]);
    // Disarming also sets crashing and sends a byte, but leaves signal at zero, so the thread then
    // ends without a report.
    if (s.crashing.load() != 0 && s.signal != 0) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        buildReport(s, local);
        writeReport(s, local);
    }
    // Every thread waiting on the report reads the end of the pipe.
    ::close(s.done[1]);
    return nullptr;
}

void* mapped(std::size_t size)
{
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

} // namespace

// Builds the same name and time stamp that writeReport formats in place, so the two formats have
// to change together. Fields are padded with zeros: month 3 becomes 03.
std::string crashReportStem(const std::string& programName, int year, int month, int day, int hour, int minute,
                            int second)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "_%04d-%02d-%02d-%02d-%02d-%02d", year, month, day, hour, minute, second);
    return programName + stamp;
}

// Setting the hard limit to zero as well keeps an unprivileged process from raising it again.
// Clearing the dumpable flag also covers dumps piped to a helper program, which the size limit
// does not stop, and keeps ordinary processes of the same user from attaching.
void keepSecretsOutOfDumps()
{
    const struct rlimit none
    {
        0, 0
    };
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool armCrashReporter(const CrashReporterOptions& options)
{
    // A second call keeps the first options and reports success. The pointer is tested and set
    // without a lock, so calls must not overlap.
    if (g_state != nullptr)
        return true;
    // The dump limits are set before the steps that can fail, so they hold even when this function
    // returns false.
    if (!options.allowCoreDumps) {
        if (options.holdsSecrets) {
            keepSecretsOutOfDumps();
        } else {
            const struct rlimit none
            {
                0, 0
            };
            ::setrlimit(RLIMIT_CORE, &none);
        }
    }
    auto* s = new State;
    s->options = options;
    s->report = static_cast<char*>(mapped(kReportChars + 1));
    s->path = static_cast<char*>(mapped(kPathRoom));
    s->chunk = static_cast<char*>(mapped(kPathRoom));
    void* altStack = mapped(kAltStackSize);
    if (s->report == nullptr || s->path == nullptr || s->chunk == nullptr || altStack == nullptr ||
        ::pipe2(s->wake, O_CLOEXEC) != 0 || ::pipe2(s->done, O_CLOEXEC) != 0) {
        delete s;
        return false;
    }
    // The unwinder and the time zone load files and memory the first time they are used: not at
    // crash time.
    void* warm[2];
    ::backtrace(warm, 2);
    ::tzset();
    g_state = s;
    if (::pthread_create(&s->thread, nullptr, reporterMain, nullptr) != 0) {
        g_state = nullptr;
        delete s;
        return false;
    }
    // An alternate stack belongs to the thread that sets it, so this one serves the arming thread;
    // on threads without one the handler runs on their normal stack.
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = kAltStackSize;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action
    {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    // The handlers go in last, once there is a reporter to answer them, and the former actions are
    // kept for disarming.
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &action, &s->previous[i]);
    return true;
}

void disarmCrashReporter()
{
    State* s = g_state;
    // If a crash is already being reported, everything stays in place for it. The flag remains
    // set, so a second call returns here too.
    if (s == nullptr || s->crashing.exchange(1) != 0)
        return;
    // The former actions come back before the reporter is dismissed, so a later fault does not
    // enter a handler that nobody would answer.
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &s->previous[i], nullptr);
    const char c = 'x';
    while (::write(s->wake[1], &c, 1) < 0 && errno == EINTR) {
    }
    ::pthread_join(s->thread, nullptr);
}

} // namespace zxp::platform
