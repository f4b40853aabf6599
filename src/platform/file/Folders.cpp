#include "platform/file/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp {
namespace fs = std::filesystem;

namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// The folder is there (made now or found, but no link or file standing in for it) and has `mode`.
std::error_code folderWithMode(const fs::path& folder, mode_t mode, bool alsoWhenFound)
{
    if (::mkdir(folder.c_str(), mode) != 0) {
        if (errno != EEXIST)
            return lastError();
        struct stat st
        {};
        if (::lstat(folder.c_str(), &st) != 0)
            return lastError();
        if (!S_ISDIR(st.st_mode))
            return {ENOTDIR, std::generic_category()};
        // Another account's folder is not this one's to open or close.
        if (!alsoWhenFound || (st.st_mode & 07777) == mode || st.st_uid != ::geteuid())
            return {};
    }
    // mkdir left the umask's bits out; a folder found keeps no mode of its own.
    return ::chmod(folder.c_str(), mode) == 0 ? std::error_code{} : lastError();
}

} // namespace

std::error_code makeFolders(const fs::path& folder, mode_t mode)
{
    fs::path target = folder.lexically_normal();
    if (!target.has_filename())
        target = target.parent_path();
    std::vector<fs::path> missing;
    for (fs::path p = target.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st
        {};
        if (::stat(p.c_str(), &st) == 0)
            break;
        missing.push_back(p);
    }
    for (auto p = missing.rbegin(); p != missing.rend(); ++p)
        if (const std::error_code ec = folderWithMode(*p, 0755, false))
            return ec;
    return folderWithMode(target, mode, true);
}

mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return 022;
}

} // namespace zxp
