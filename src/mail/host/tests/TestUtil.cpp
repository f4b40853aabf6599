/*
 * Gives the mail tests their files, child processes and a local SMTP server. runCapture is the
 * base for running tools: it forks, redirects the three standard streams and collects the output,
 * and both the tool checks and sendWithNeomutt go through it. SmtpPeer starts a Python sink on a
 * loopback port and writes an msmtp configuration pointing at it. sendWithNeomutt finds that
 * configuration only when it is given the same home folder as SmtpPeer::start. Scratch folders
 * come from freshFolder, whose names differ by process and by call.
 */
#include "TestUtil.h"
#include "testing/ReadRest.h"

#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <chrono>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::mail::test {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// Replaces any earlier content; the stream is flushed and closed on return, so a reader that opens
// the file afterwards sees all of it.
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string out;
    for (unsigned char b : digest) {
        // Two digits and the terminating zero; the zero padding keeps the result at 64 characters,
        // so a byte of 5 gives "05".
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

std::string runCapture(const std::vector<std::string>& argv, int* exitCode)
{
    // With /dev/null as input, a program that reads standard input gets end of file at once
    // instead of waiting on the terminal.
    return runCapture(argv, "/dev/null", {}, exitCode, nullptr);
}

// Returns standard output. The exit code is the program's own, 127 when it could not be executed,
// or -1 when a signal ended it. If no pipe can be made, *exitCode is left alone, which is why
// callers set it to -1 beforehand.
std::string runCapture(const std::vector<std::string>& argv, const std::filesystem::path& input,
                       const std::vector<std::string>& environment, int* exitCode, std::string* standardError)
{
    // Standard error goes to a file rather than a second pipe, so a program that writes a lot of
    // it cannot block while the parent is reading standard output.
    const std::filesystem::path errFile = freshFolder("stderr") / "err";
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int inFd = ::open(input.c_str(), O_RDONLY);
        const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(inFd, 0);
        ::dup2(errFd, 2);
        // Added to the inherited environment, with a later entry replacing an earlier one of the
        // same name. putenv keeps the pointer itself, and the caller's strings outlive it until
        // exec.
        for (const std::string& entry : environment)
            ::putenv(const_cast<char*>(entry.c_str()));
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp needs a null pointer to mark the end of the arguments.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t got;
    // Read to the end before waitpid: a child with more output than the pipe holds would otherwise
    // block on writing while the parent waited for it. The end comes only once all write ends are
    // closed, hence the parent's own close above.
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (standardError != nullptr) {
        const auto err = readFile(errFile);
        standardError->assign(err.begin(), err.end());
    }
    return out;
}

// Looks in these fixed folders and not in PATH, so a tool installed elsewhere counts as missing.
bool toolExists(const std::string& program)
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/"}) {
        if (::access((dir + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// The process id separates test programs running at once, and the atomic counter separates calls
// within one, as in "maildir-1" and "stderr-2". What an earlier process with the same id left
// there is removed first.
std::filesystem::path freshFolder(const std::string& name)
{
    static std::atomic<int> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base =
        std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("zxpmailtest-" + std::to_string(::getpid()));
    std::filesystem::path path = base / (name + "-" + std::to_string(++counter));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

namespace {

// The port in addr is zero, so the kernel picks a free one and getsockname reads it back. The
// socket is closed so that the server can bind that port itself.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

// Returns the reason the SMTP tests cannot run, or an empty string when everything is present.
std::string SmtpPeer::missingTool()
{
    for (const char* tool : {"neomutt", "msmtp", "timeout"}) {
        if (!toolExists(tool))
            return std::string(tool) + " is not installed";
    }
    int importResult = -1;
    // The Debian package's Python, whatever other Python the PATH finds first.
    runCapture({"/usr/bin/python3", "-c", "import aiosmtpd"}, &importResult);
    return importResult == 0 ? std::string() : "python3-aiosmtpd is not installed";
}

bool SmtpPeer::start(const std::filesystem::path& home, const std::filesystem::path& inbox)
{
    using namespace std::chrono_literals;
    m_inbox = inbox;
    const int port = freeLoopbackPort();
    m_server = ::fork();
    if (m_server == 0) {
        ::execl("/usr/bin/python3", "python3", ZXP_MAIL_TEST_DIR "/smtp_sink.py", std::to_string(port).c_str(),
                inbox.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits for the file "ready" in the inbox, at most 200 times 50 ms, about ten seconds. The
    // configuration is written even after a timeout, and the return value tells whether the server
    // came up.
    for (int i = 0; i < 200 && !std::filesystem::exists(inbox / "ready"); ++i)
        std::this_thread::sleep_for(50ms);
    std::filesystem::create_directories(home / "config" / "msmtp");
    writeFile(home / "config" / "msmtp" / "config", "account default\nhost 127.0.0.1\nport " + std::to_string(port) +
                                                        "\nfrom sender@example.org\nauth off\ntls off\n");
    std::filesystem::permissions(home / "config" / "msmtp" / "config",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return std::filesystem::exists(inbox / "ready");
}

SmtpPeer::~SmtpPeer()
{
    // Only a real child is signalled: kill with 0 or -1 would reach the test's own process group
    // or every process it may signal. Waiting afterwards leaves no zombie.
    if (m_server > 0) {
        ::kill(m_server, SIGKILL);
        ::waitpid(m_server, nullptr, 0);
    }
}

std::vector<std::filesystem::path> SmtpPeer::delivered() const
{
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(m_inbox)) {
        // Skips the "ready" file and anything else that is not a message. The order is whatever
        // the directory gives, so callers should not rely on it.
        if (entry.path().extension() == ".msg")
            out.push_back(entry.path());
    }
    return out;
}

int sendWithNeomutt(const std::filesystem::path& home, const std::string& sendmailCommand,
                    const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                    const std::filesystem::path& body, std::string* standardError)
{
    writeFile(home / "muttrc", "set sendmail=\"" + sendmailCommand +
                                   "\"\nset from=\"sender@example.org\"\nset use_from=yes\nset "
                                   "record=\"\"\nset copy=no\nset send_charset=\"utf-8\"\nset tmpdir=\"" +
                                   home.string() + "\"\nset folder=\"" + home.string() + "\"\n");
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string()};
    // The caller's entries come last, so they override HOME and XDG_CONFIG_HOME when they name
    // them.
    env.insert(env.end(), environment.begin(), environment.end());
    // timeout ends a hanging neomutt after 60 seconds and then exits with 124. The option -n skips
    // the system-wide configuration, so the muttrc written above decides the settings.
    std::vector<std::string> argv = {"timeout", "60", "neomutt", "-n", "-F", (home / "muttrc").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int rc = -1;
    runCapture(argv, body, env, &rc, standardError);
    return rc;
}

} // namespace zxp::mail::test
