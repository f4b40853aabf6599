// Started by the process tests in place of a suite program or of xdg-open. It writes what it received
// (working folder, descriptors beyond 0-2, process id, then every argument) as NUL-terminated fields to the file
// named by ZXP_PROBE_OUT, waits for ZXP_PROBE_RELEASE to exist when that is set, and ends with the
// exit code in ZXP_PROBE_EXIT ("TERM" ends it by SIGTERM instead).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
#include <unistd.h>

namespace {

std::string openDescriptors()
{
    std::string list;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return "?";
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) <= 2 || std::atoi(name.c_str()) == ::dirfd(d))
            continue;
        list += name + " ";
    }
    ::closedir(d);
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* out = std::getenv("ZXP_PROBE_OUT")) {
        std::string record;
        char cwd[4096] = {};
        record += (::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?");
        record.push_back('\0');
        record += openDescriptors();
        record.push_back('\0');
        record += std::to_string(::getpid());
        record.push_back('\0');
        for (int i = 0; i < argc; ++i) {
            record += argv[i];
            record.push_back('\0');
        }
        const std::string tmp = std::string(out) + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
            std::fwrite(record.data(), 1, record.size(), f);
            std::fclose(f);
            std::rename(tmp.c_str(), out);
        }
    }
    if (const char* release = std::getenv("ZXP_PROBE_RELEASE")) {
        // Bounded, so that a failed test cannot leave it behind for long.
        for (int i = 0; i < 12000 && ::access(release, F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const char* code = std::getenv("ZXP_PROBE_EXIT");
    if (code != nullptr && std::string(code) == "TERM")
        std::raise(SIGTERM);
    return code != nullptr ? std::atoi(code) : 0;
}
