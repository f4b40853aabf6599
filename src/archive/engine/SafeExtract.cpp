#include "archive/engine/SafeExtract.h"

#include "platform/file/Folders.h"
#include "platform/sys/Random.h"
#include "platform/sys/UniqueFd.h"
#include "platform/time/Time.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive {

namespace {

using platform::UniqueFd;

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

constexpr int kCreateNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

constexpr std::uint32_t kDosReadOnly = 0x01;

// The member's permission bits as a file or folder made here asks for them, before the umask: the
// stored Unix bits when the maker kept them (never set-uid, set-gid or sticky), else everyone's read
// and write (and search for a folder); a member marked read-only gets no write bit.
mode_t memberMode(const MemberHeader& h, bool folder)
{
    mode_t mode = static_cast<mode_t>(h.externalAttributes >> 16) & 0777;
    if (mode == 0)
        mode = folder ? 0777 : 0666;
    if ((h.externalAttributes & kDosReadOnly) != 0)
        mode &= ~static_cast<mode_t>(0222);
    return mode;
}

// The member's modification time, stored as local wall-clock time to two seconds; none for a date
// no calendar holds.
std::optional<timespec> memberTime(const MemberHeader& h)
{
    win::SYSTEMTIME local{};
    local.wYear = static_cast<std::uint16_t>(1980 + (h.date >> 9));
    local.wMonth = static_cast<std::uint16_t>((h.date >> 5) & 0x0F);
    local.wDay = static_cast<std::uint16_t>(h.date & 0x1F);
    local.wHour = static_cast<std::uint16_t>(h.time >> 11);
    local.wMinute = static_cast<std::uint16_t>((h.time >> 5) & 0x3F);
    local.wSecond = static_cast<std::uint16_t>((h.time & 0x1F) * 2);
    const auto when = platform::timePointFromLocalSystemTime(local);
    if (!when)
        return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
    return timespec{static_cast<std::time_t>(seconds), 0};
}

// Dates the open file or folder as the member is dated; its access time is left as it is. A member
// without a calendar date, or a file system that will not take it, leaves the time it has.
void setMemberTime(int fd, const MemberHeader& h)
{
    const auto when = memberTime(h);
    if (!when)
        return;
    const timespec times[2] = {{0, UTIME_OMIT}, *when};
    (void)::futimens(fd, times);
}

constexpr std::size_t kMaxPart = 255;

// Creates the first of the names `nameFor` gives (for 0, 1, 2...) that is not taken; an empty
// name from it, another failure than a name taken, or `tries` names taken give an empty answer.
std::string createFirstFree(int dir, mode_t mode, UniqueFd& out, int tries,
                            const std::function<std::string(int)>& nameFor)
{
    for (int i = 0; i < tries; ++i) {
        const std::string name = nameFor(i);
        if (name.empty() || name.size() > kMaxPart)
            return {};
        UniqueFd fd(::openat(dir, name.c_str(), kCreateNew, mode));
        if (fd.get() >= 0) {
            out = std::move(fd);
            return name;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// The first free "name (n).ext" beside `file`.
std::string createNumbered(int dir, const std::string& file, mode_t mode, UniqueFd& out)
{
    return createFirstFree(dir, mode, out, 9998,
                           [&](int i) { return numberedName(file, static_cast<unsigned>(i) + 2); });
}

// A hidden file beside `file` that will take its place once the member is written whole.
std::string createReplacement(int dir, const std::string& file, mode_t mode, UniqueFd& out)
{
    return createFirstFree(dir, mode, out, 100, [&](int) {
        std::array<std::uint8_t, 4> bytes{};
        if (!platform::fillRandom(bytes))
            return std::string();
        char tail[24];
        std::snprintf(tail, sizeof tail, ".%02x%02x%02x%02x.part", bytes[0], bytes[1], bytes[2], bytes[3]);
        return "." + file.substr(0, kMaxPart - 1 - std::string(tail).size()) + tail;
    });
}

} // namespace

void MadeFolders::add(int folder)
{
    struct stat st
    {};
    if (::fstat(folder, &st) == 0)
        m_folders.emplace(st.st_dev, st.st_ino);
}

bool MadeFolders::has(int folder) const
{
    struct stat st
    {};
    return ::fstat(folder, &st) == 0 && m_folders.contains({st.st_dev, st.st_ino});
}

std::string numberedName(const std::string& file, unsigned n)
{
    const std::filesystem::path name(file);
    return name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string();
}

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
                                    const std::string& below, const ExistingChoice& onExisting,
                                    std::filesystem::path* written, MadeFolders* made)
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
    UniqueFd dir(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return ExtractResult::Failed;
    MadeFolders madeHere;
    MadeFolders& madeNow = made != nullptr ? *made : madeHere;
    const std::size_t folders = folder ? parts->size() : parts->size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        const std::string& p = (*parts)[i];
        const bool created = ::mkdirat(dir.get(), p.c_str(), 0777) == 0;
        if (!created && errno != EEXIST)
            return ExtractResult::Failed;
        UniqueFd next(::openat(dir.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return isLink(dir.get(), p) ? ExtractResult::RefusedLink : ExtractResult::Failed;
        if (created)
            madeNow.add(next.get());
        dir = std::move(next);
    }
    if (folder) {
        // The folder is held open by its descriptor, never reached again through a name: what is
        // dated and marked is the folder made here. fchmod knows no umask, so it is applied here as
        // mkdir would; the owner keeps the right to write into it, since its members are still to
        // come. A file system that keeps no modes or times is no reason to stop.
        if (madeNow.has(dir.get())) {
            (void)::fchmod(dir.get(), (memberMode(h, true) & ~currentUmask()) | S_IRWXU);
            setMemberTime(dir.get(), h);
        }
        return ExtractResult::Done;
    }
    const std::string& file = parts->back();
    if (isLink(dir.get(), file))
        return ExtractResult::RefusedLink;
    const mode_t mode = memberMode(h, false);
    std::string target = file; // the name the member ends up under
    std::string replacement;   // written first, then renamed over the file it replaces
    UniqueFd out(::openat(dir.get(), file.c_str(), kCreateNew, mode));
    if (out.get() < 0) {
        const int error = errno;
        if (error == ELOOP || isLink(dir.get(), file))
            return ExtractResult::RefusedLink;
        if (error != EEXIST)
            return ExtractResult::Failed;
        std::filesystem::path shown = destination;
        for (const std::string& part : *parts)
            shown /= part;
        switch (onExisting ? onExisting(shown) : ExistingFile::Replace) {
        case ExistingFile::Keep:
            return ExtractResult::Kept;
        case ExistingFile::Number:
            target = createNumbered(dir.get(), file, mode, out);
            if (target.empty())
                return ExtractResult::Failed;
            break;
        case ExistingFile::Replace:
            replacement = createReplacement(dir.get(), file, mode, out);
            if (replacement.empty())
                return ExtractResult::Failed;
            break;
        }
    }
    const std::string& writing = replacement.empty() ? target : replacement;
    const auto failed = [&] {
        ::unlinkat(dir.get(), writing.c_str(), 0);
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
    // Dated once its data is whole, through the descriptor written: never a link's target. A file
    // system that keeps no times leaves it dated now, its data whole.
    setMemberTime(out.get(), h);
    // Only a member written whole replaces what was there.
    if (!replacement.empty() && ::renameat(dir.get(), replacement.c_str(), dir.get(), file.c_str()) != 0)
        return failed();
    if (written != nullptr) {
        std::filesystem::path placed = destination;
        for (std::size_t i = 0; i + 1 < parts->size(); ++i)
            placed /= (*parts)[i];
        *written = placed / target;
    }
    return ExtractResult::Done;
}

} // namespace zxp::archive
