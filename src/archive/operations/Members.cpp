#include "archive/operations/Members.h"

#include "archive/engine/Wildcard.h"
#include "archive/operations/DeadNames.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive::ops {

namespace {

// Copies move stored bytes as they are, so no buffer is ever enciphered here.
class CopyOnlyCipher : public BufferCipher
{
public:
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override
    {
        return 0xC0000001;
    }
};

void syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool markDead(ArchiveEngine& engine, const std::vector<std::size_t>& indexes)
{
    for (const std::size_t i : indexes) {
        const auto dead = deadName(engine, engine.memberName(i));
        if (!dead || !engine.renameMember(i, *dead))
            return false;
    }
    return true;
}

bool deleteFolder(ArchiveEngine& engine, const std::string& folder)
{
    std::string literal = folder;
    while (!literal.empty() && literal.back() == '\\')
        literal.pop_back();
    if (literal.empty())
        return false;
    std::vector<std::size_t> under;
    engine.findMatchingMembers(escapePattern(literal + "\\") + "*", under, true);
    return !under.empty() && markDead(engine, under);
}

bool removeForGood(ArchiveEngine& engine, const std::vector<std::size_t>& indexes, const std::atomic<bool>* stop)
{
    std::vector<std::size_t> removed = indexes;
    std::sort(removed.begin(), removed.end());
    const std::filesystem::path archive = engine.archivePath();
    const std::filesystem::path folder = archive.has_parent_path() ? archive.parent_path() : ".";

    // A fresh name beside the archive (same file system, so the rename is atomic), never an
    // existing file; it keeps the archive's permissions. Copies of this archive that a killed
    // compaction left go first: whoever made them held this archive's lock, which is ours now.
    const std::string prefix = "." + archive.filename().string() + ".compact-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string other = entry.path().filename().string();
        if (other.size() == prefix.size() + 6 && other.compare(0, prefix.size(), prefix) == 0 &&
            entry.is_regular_file(ec) && !entry.is_symlink(ec))
            std::filesystem::remove(entry.path(), ec);
    }
    std::string name = (folder / (prefix + "XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw FileException(errno, archive.string());
    struct stat st
    {};
    if (::stat(archive.c_str(), &st) == 0)
        ::fchmod(fd, st.st_mode & 0777);
    ::close(fd);
    const std::filesystem::path temporary = name;

    CopyOnlyCipher cipher;
    ArchiveEngine out(cipher);
    try {
        out.open(temporary, OpenMode::Create);
        out.setComment(engine.comment());
        std::size_t next = 0;
        for (std::size_t i = 0; i < engine.memberCount(); ++i) {
            if (next < removed.size() && removed[next] == i) {
                while (next < removed.size() && removed[next] == i)
                    ++next;
                continue;
            }
            if (stop != nullptr && stop->load()) {
                out.close(CloseMode::AfterException);
                std::filesystem::remove(temporary);
                return false;
            }
            if (!out.copyMemberFrom(engine, i))
                throw ZipException(cause::Generic, archive.string());
        }
        out.close(CloseMode::Normal); // the directory written and the file synced
        if (::rename(temporary.c_str(), archive.c_str()) != 0)
            throw FileException(errno, archive.string());
    } catch (...) {
        out.close(CloseMode::AfterException);
        std::filesystem::remove(temporary, ec);
        throw;
    }
    syncFolder(folder);
    // The engine still holds the old file, now nameless: nothing more may be written there.
    engine.close(CloseMode::AfterException);
    engine.open(archive, OpenMode::ReadWrite);
    return true;
}

CompactResult compactArchive(ArchiveEngine& engine, const std::atomic<bool>* stop)
{
    std::vector<std::size_t> dead;
    engine.findMatchingMembers(kDeadPattern, dead, true);
    if (dead.empty())
        return CompactResult::NothingToDo;
    return removeForGood(engine, dead, stop) ? CompactResult::Done : CompactResult::Stopped;
}

} // namespace zxp::archive::ops
