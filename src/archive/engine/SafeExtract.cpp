#include "archive/engine/SafeExtract.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive {

namespace {

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool isLink(int dir, const std::string& part)
{
    struct stat st
    {};
    return ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Member lookups ignore ASCII case, so a folder found by its name matches its members so too.
bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::vector<std::string>> safeNameParts(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return std::nullopt; // absolute, or a UNC path
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '/';
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ':')
            return std::nullopt; // NUL and control characters; drives and streams
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        if (part.empty() && i < name.size())
            return std::nullopt; // "a//b" hides nothing but is not a name we make
        if (part == "." || part == ".." || part.size() > 255)
            return std::nullopt;
        if (!part.empty())
            parts.push_back(part);
        part.clear();
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

ExtractResult extractMemberToFolder(ArchiveEngine& engine, std::size_t index, const std::filesystem::path& destination,
                                    const std::string& below)
{
    const MemberHeader& h = engine.member(index);
    auto parts = safeNameParts(h.name);
    if (!parts)
        return ExtractResult::RefusedName;
    const bool folder = h.isFolder();
    if (!below.empty()) {
        const auto prefix = safeNameParts(below);
        if (!prefix || prefix->size() > parts->size() || (prefix->size() == parts->size() && !folder))
            return ExtractResult::RefusedName;
        for (std::size_t i = 0; i < prefix->size(); ++i)
            if (!sameIgnoringCase((*prefix)[i], (*parts)[i]))
                return ExtractResult::RefusedName;
        parts->erase(parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(prefix->size()));
        if (parts->empty())
            return ExtractResult::Done; // the folder itself: it is the destination now
    }
    Fd dir(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return ExtractResult::Failed;
    const std::size_t folders = folder ? parts->size() : parts->size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        const std::string& p = (*parts)[i];
        if (::mkdirat(dir.get(), p.c_str(), 0777) != 0 && errno != EEXIST)
            return ExtractResult::Failed;
        Fd next(::openat(dir.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return isLink(dir.get(), p) ? ExtractResult::RefusedLink : ExtractResult::Failed;
        dir = std::move(next);
    }
    if (folder)
        return ExtractResult::Done;
    const std::string& file = parts->back();
    if (isLink(dir.get(), file))
        return ExtractResult::RefusedLink;
    // Only the permission bits of the stored Unix mode come back: never set-uid, set-gid or sticky.
    mode_t mode = static_cast<mode_t>(h.externalAttributes >> 16) & 0777;
    if (mode == 0)
        mode = 0666;
    Fd out(::openat(dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0)
        return errno == ELOOP ? ExtractResult::RefusedLink : ExtractResult::Failed;
    const auto failed = [&] {
        ::unlinkat(dir.get(), file.c_str(), 0);
        return ExtractResult::Failed;
    };
    try {
        // The cipher's offsets count from the member's start, whatever the engine did before.
        engine.resetBufferIndex();
        if (!engine.openMember(index))
            return failed();
        std::vector<std::uint8_t> buf(kBufferSize);
        for (;;) {
            const std::uint32_t n = engine.readMember(buf.data(), static_cast<std::uint32_t>(buf.size()));
            for (std::uint32_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buf.data() + done, n - done);
                if (w <= 0) {
                    engine.closeMember(true);
                    return failed();
                }
                done += static_cast<std::uint32_t>(w);
            }
            if (n < buf.size())
                break;
        }
        if (engine.closeMember(false) != 1)
            return failed();
    } catch (const ZipException&) {
        engine.closeMember(true);
        return failed();
    }
    return ExtractResult::Done;
}

} // namespace zxp::archive
