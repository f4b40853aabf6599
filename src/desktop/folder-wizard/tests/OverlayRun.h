#pragma once
// Helpers of the tests that run the wizard over the real overlay daemon: a tree read into a map
// (links by their targets, files by mode and bytes) and stopping the session's daemon.
#include "clients/zxpapi/tests/TestAgent.h"
#include "platform/Environment.h"
#include "testing/ReadRest.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zxp::folderwizard::overlayrun {

inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st))
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            out[rel] = "dir";
        else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::to_string(static_cast<int>(st.permissions())) + ":" + zxp::testing::readRest(in);
        }
    }
    return out;
}

// Stops the overlay daemon of this session and waits until its lock is free.
inline void stopOverlay()
{
    const std::filesystem::path lock = platform::placePath(platform::Place::SessionRuntime) / "zxpfolderd.lock";
    std::ifstream in(lock);
    long pid = 0;
    if (in >> pid && pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    (void)zxpapi::testing::waitFor([&] {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return true;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    });
}

} // namespace zxp::folderwizard::overlayrun
