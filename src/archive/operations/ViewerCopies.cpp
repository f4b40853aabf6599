/*
 * Extracts archive members as read-only files into a folder named after the process id, and clears
 * such folders away. The extracting call and the one for new subfolders both go through folder(),
 * which makes the folder on first use and remembers it in m_folder. removeAll() deletes it and
 * resets m_folder, so a later call makes it anew. The stale sweep needs no object: it reads the
 * owning pid back from each folder's name.
 */
#include "archive/operations/ViewerCopies.h"

#include "archive/engine/SafeExtract.h"
#include "platform/Environment.h"

#include <cerrno>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive::ops {

namespace {

constexpr const char* kPrefix = "zxpack-view-";

// A folder of this account's own that is no link.
bool ownFolder(const std::filesystem::path& p)
{
    struct stat st
    {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

std::filesystem::path ViewerCopies::folderOf(int pid)
{
    return platform::placePath(platform::Place::SessionRuntime) / (kPrefix + std::to_string(pid));
}

void ViewerCopies::removeStale()
{
    std::error_code ec;
    const std::filesystem::path runtime = platform::placePath(platform::Place::SessionRuntime);
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        const std::string digits = name.substr(std::string(kPrefix).size());
        // Nine digits at most keep stoi in range: 999999999 fits a 32-bit int, while ten digits
        // could overflow and throw.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int pid = std::stoi(digits);
        if (pid == ::getpid() || !ownFolder(entry.path()))
            continue;
        // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH counts
        // as gone: EPERM would mean it runs under another account, so the folder stays.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec); // links inside are removed, never followed
    }
}

std::optional<std::filesystem::path> ViewerCopies::place(ArchiveEngine& engine, std::size_t index)
{
    if (index >= engine.memberCount() || engine.member(index).isFolder())
        return std::nullopt;
    const auto parts = safeNameParts(engine.member(index).name);
    if (!parts)
        return std::nullopt;
    // Asked for only after the index and name have passed, so a refused member creates no folder.
    if (!folder())
        return std::nullopt;
    std::filesystem::path target = *m_folder;
    for (const std::string& part : *parts)
        target /= part;
    // A copy made before is read-only: it goes first, so the new one replaces it.
    ::unlink(target.c_str());
    if (extractMemberToFolder(engine, index, *m_folder) != ExtractResult::Done)
        return std::nullopt;
    if (::chmod(target.c_str(), 0400) != 0) {
        ::unlink(target.c_str());
        return std::nullopt;
    }
    return target;
}

std::optional<std::filesystem::path> ViewerCopies::folder()
{
    if (m_folder)
        return m_folder;
    std::error_code ec;
    platform::ensurePlace(platform::Place::SessionRuntime, ec);
    if (ec)
        return std::nullopt;
    const std::filesystem::path made = folderOf(::getpid());
    // EEXIST is accepted because an ended process with the same pid may have left its folder; the
    // ownership test below then decides.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    // mkdir's mode is subject to the umask and a folder found here may have another mode, so chmod
    // sets 0700 in both cases.
    if (!ownFolder(made) || ::chmod(made.c_str(), 0700) != 0)
        return std::nullopt;
    m_folder = made;
    return m_folder;
}

std::optional<std::filesystem::path> ViewerCopies::newSubfolder()
{
    if (!folder())
        return std::nullopt;
    for (int tries = 0; tries < 100; ++tries) {
        // The counter is not reset with the folder, so names go on from drag-1 to drag-2 and so
        // forth; a name already taken just moves on to the next number.
        const std::filesystem::path sub = *m_folder / ("drag-" + std::to_string(++m_subfolders));
        if (::mkdir(sub.c_str(), 0700) == 0)
            return sub;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

void ViewerCopies::removeAll()
{
    if (!m_folder)
        return;
    std::error_code ec;
    std::filesystem::remove_all(*m_folder, ec);
    m_folder.reset();
}

} // namespace zxp::archive::ops
