#include "TestUtil.h"

#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::mail::test {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

std::string runCapture(const std::vector<std::string>& argv, int* exitCode)
{
    return runCapture(argv, "/dev/null", {}, exitCode, nullptr);
}

std::string runCapture(const std::vector<std::string>& argv, const std::filesystem::path& input,
                       const std::vector<std::string>& environment, int* exitCode, std::string* standardError)
{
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
        for (const std::string& entry : environment)
            ::putenv(const_cast<char*>(entry.c_str()));
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t got;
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

bool toolExists(const std::string& program)
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/"}) {
        if (::access((dir + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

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

} // namespace zxp::mail::test
