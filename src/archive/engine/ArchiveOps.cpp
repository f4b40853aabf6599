// The archive-level operations of the engine: open and close with the file lock, flush, lookups,
// adding a file, extraction to memory and streams, and the in-place edits (delete, rename, copy).
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/Names.h"
#include "archive/engine/Wildcard.h"

#include "base/ByteOrder.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive {

namespace {

// The fixed part of a local header: the name length sits at byte 26, the extra length at 28, and
// the name itself starts at byte 30.
constexpr std::size_t kLocalSize = 30;
constexpr std::uint8_t kReadOnly = 0x01, kDirectory = 0x10, kArchive = 0x20;

// Packs local time into the two MS-DOS words, with seconds halved so they fit five bits. 13:45:31
// gives 13<<11 | 45<<5 | 15 = 28079, and 5 March 2024 gives 44<<9 | 3<<5 | 5 = 22629.
void dosTime(std::time_t t, std::uint16_t& time, std::uint16_t& date)
{
    std::tm tm{};
    // tm_year counts from 1900, so 80 is 1980, the first year the form can hold; earlier or
    // unconvertible times become its first day.
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        time = 0;
        date = (1 << 5) | 1; // 1980-01-01
        return;
    }
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Takes off either kind of separator and may leave nothing: "/" comes back empty, so callers have
// to be ready for an empty name.
std::string stripTrailing(std::string s)
{
    while (!s.empty() && (s.back() == '\\' || s.back() == '/'))
        s.pop_back();
    return s;
}

// A name that ends in a separator yields an empty part, which is why folder names are stripped
// before they come here.
std::string finalPart(const std::string& s)
{
    const std::size_t at = s.find_last_of("\\/");
    return at == std::string::npos ? s : s.substr(at + 1);
}

} // namespace

std::string ArchiveEngine::upper(const std::string& s) const
{
    return platform::toUpperSimple(s);
}

// Ends an open member first, so that the directory is written for a settled member list. A failure
// while writing is held back until the file is closed and the state reset, and is then raised in
// Normal mode alone; the two exception modes drop it.
void ArchiveEngine::close(CloseMode mode)
{
    if (m_file == nullptr)
        return;
    const bool afterException = mode != CloseMode::Normal;
    if (m_open == Open::Writing)
        endMember(afterException);
    else if (m_open == Open::Reading)
        closeMember(afterException);
    std::exception_ptr failure;
    try {
        // AfterException skips the directory even when it is dirty; AfterExceptionWriteDirectory
        // writes it but goes without the sync below.
        if (mode != CloseMode::AfterException && !m_readOnly && m_dirty)
            writeDirectory();
        if (mode == CloseMode::Normal && !m_readOnly && (std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0))
            throw FileException(errno, m_path.string());
    } catch (...) {
        failure = std::current_exception();
    }
    const bool closed = std::fclose(m_file) == 0;
    // A null m_file is what marks the archive as closed for the other operations, so it is cleared
    // before anything is rethrown.
    m_file = nullptr;
    m_batch = false;
    m_members.clear();
    m_nameIndexValid = false;
    if (failure && mode == CloseMode::Normal)
        std::rethrow_exception(failure);
    if (!closed && mode == CloseMode::Normal)
        throw FileException(EIO, m_path.string());
}

// fsync covers just what the system already has, so writeOut must first empty the stdio buffer.
void ArchiveEngine::flush()
{
    writeOut();
    if (m_file != nullptr && !m_readOnly && ::fsync(::fileno(m_file)) != 0)
        throw FileException(errno, m_path.string());
}

void ArchiveEngine::writeOut()
{
    if (m_file == nullptr || m_readOnly)
        return;
    if (m_dirty)
        writeDirectory();
    // Runs even when the directory is current, since member bytes may still wait in the stdio
    // buffer.
    if (std::fflush(m_file) != 0)
        throw FileException(errno, m_path.string());
}

// Must come last in an edit: it may write the directory at once, so m_members and
// m_directoryOffset have to agree with the file by then. Names and positions may both have moved,
// hence the dropped index.
void ArchiveEngine::changed()
{
    m_dirty = true;
    m_nameIndexValid = false;
    // The directory goes to the system after every change, so a crashed process leaves a sound
    // archive; syncing to the disk each time would make adding many files wait on the disk for
    // each, so that happens at flush() and close().
    autoWriteOut();
}

void ArchiveEngine::autoWriteOut()
{
    if (!m_autoFlush)
        return;
    const auto now = std::chrono::steady_clock::now();
    // In a batch, a change 0.4 seconds after the last write is passed over and one after 1.2
    // seconds goes out. What is passed over stays dirty for a later change or endAddBatch.
    if (m_batch && now - m_lastWriteOut < std::chrono::seconds(1))
        return;
    writeOut();
    // Set after the write has succeeded, so a throw leaves the old time and does not hold back the
    // next attempt.
    m_lastWriteOut = now;
}

void ArchiveEngine::beginAddBatch()
{
    if (m_file == nullptr || m_readOnly)
        return;
    m_batch = true;
    // Counting starts here, so the first directory write of a batch is also at least a second
    // away.
    m_lastWriteOut = std::chrono::steady_clock::now();
}

void ArchiveEngine::endAddBatch()
{
    if (!m_batch)
        return;
    // Cleared before writing, so that a failed write cannot leave the batch on. Without auto-flush
    // the directory just stays dirty until flush or close.
    m_batch = false;
    if (m_autoFlush)
        writeOut();
}

void ArchiveEngine::setAutoFlush(bool on)
{
    if (m_file != nullptr)
        m_autoFlush = on;
}

void ArchiveEngine::enableFastFind(bool on)
{
    m_fastFind = on;
    m_nameIndexValid = false;
}

// Ignored while the archive is closed or a member is open; an empty optional removes the root.
void ArchiveEngine::setRootPath(const std::optional<std::filesystem::path>& root)
{
    if (m_file == nullptr || m_open != Open::None)
        return;
    if (!root) {
        m_root.reset();
        return;
    }
    std::string r = root->string();
    // predictMemberName expects a separator right behind the root's length, so trailing ones go.
    // The size test keeps a plain "/" whole.
    while (r.size() > 1 && (r.back() == '/' || r.back() == '\\'))
        r.pop_back();
    m_root = r;
}

std::size_t ArchiveEngine::memberCount(bool filesOnly) const
{
    if (!filesOnly)
        return m_members.size();
    return static_cast<std::size_t>(
        std::count_if(m_members.begin(), m_members.end(), [](const MemberHeader& h) { return !h.isFolder(); }));
}

// Gives a copy, which stays valid after later edits, and nothing for a bad index, where memberName
// throws std::out_of_range instead.
std::optional<MemberHeader> ArchiveEngine::memberInfo(std::size_t index) const
{
    if (m_file == nullptr || index >= m_members.size())
        return std::nullopt;
    return m_members[index];
}

std::string ArchiveEngine::memberName(std::size_t index) const
{
    return toApiName(m_members.at(index).name);
}

// Looks the name up in the sorted index or by a plain scan. Both answer the lowest index when
// several members share a name, so switching fast find on does not change which one is found.
std::optional<std::size_t> ArchiveEngine::findMember(const std::string& name, NameCase mode, bool nameOnly) const
{
    if (m_file == nullptr)
        return std::nullopt;
    const std::string stored = toStoredName(name);
    const bool sensitive = mode == NameCase::Sensitive;
    // The index is keyed by whole stored names, so a search by final part has to scan.
    if (mode == NameCase::Engine && m_fastFind && !nameOnly) {
        // Built at the first lookup after a change, then reused until something clears
        // m_nameIndexValid.
        if (!m_nameIndexValid) {
            m_nameIndex.clear();
            m_nameIndex.reserve(m_members.size());
            for (std::size_t i = 0; i < m_members.size(); ++i)
                m_nameIndex.emplace_back(upper(m_members[i].name), i);
            // The stable sort keeps equal names in member order, and lower_bound lands on the
            // first of them; a plain sort could return a later duplicate.
            std::stable_sort(m_nameIndex.begin(), m_nameIndex.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            m_nameIndexValid = true;
        }
        const std::string key = upper(stored);
        const auto it = std::lower_bound(m_nameIndex.begin(), m_nameIndex.end(), key,
                                         [](const auto& e, const std::string& k) { return e.first < k; });
        if (it != m_nameIndex.end() && it->first == key)
            return it->second;
        return std::nullopt;
    }
    const std::string wanted = sensitive ? stored : upper(stored);
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        std::string n = m_members[i].name;
        // Stripping first lets a folder take part: "docs/img/" compares as "img". The wanted name
        // is treated the same way, so a file and a folder with the same final part both match.
        if (nameOnly)
            n = finalPart(stripTrailing(n));
        if ((sensitive ? n : upper(n)) == (nameOnly ? finalPart(stripTrailing(wanted)) : wanted))
            return i;
    }
    return std::nullopt;
}

// Matches without regard to case by upper-casing both sides. Hits are appended in member order and
// what out already holds is kept.
void ArchiveEngine::findMatchingMembers(const std::string& pattern, std::vector<std::size_t>& out, bool fullPath) const
{
    if (m_file == nullptr)
        return;
    const std::string p = upper(pattern);
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        std::string name = toApiName(m_members[i].name);
        // Without fullPath the pattern meets the final part, "img" for the folder "docs\img\";
        // with fullPath a folder keeps its trailing separator and the pattern must allow for it.
        if (!fullPath) {
            while (!name.empty() && name.back() == '\\')
                name.pop_back();
            name = finalPart(name);
        }
        if (matchWildcard(p, upper(name)))
            out.push_back(i);
    }
}

// Forms the name in one of three ways. For "/srv/data/a/b.txt", fullPath gives "srv\data\a\b.txt",
// the root "/srv/data" gives "a\b.txt", and with neither it is "b.txt". An empty path or one made
// of separators alone gives an empty name.
std::string ArchiveEngine::predictMemberName(const std::filesystem::path& path, bool fullPath, NameKind kind,
                                             bool storedForm) const
{
    std::string p = path.string();
    if (p.empty())
        return {};
    // Decided before stripping, which removes the very separator that BySeparator looks for.
    const bool folder =
        kind == NameKind::Folder || (kind == NameKind::BySeparator && (p.back() == '/' || p.back() == '\\'));
    p = stripTrailing(p);
    if (p.empty())
        return {};
    std::string name;
    if (fullPath) {
        const std::size_t first = p.find_first_not_of("/\\");
        name = first == std::string::npos ? std::string() : p.substr(first);
    } else if (m_root && m_root->string().size() < p.size() &&
               upper(p.substr(0, m_root->string().size())) == upper(m_root->string()) &&
               (p[m_root->string().size()] == '/' || p[m_root->string().size()] == '\\' || m_root->string() == "/")) {
        // The root has to end at a component border: with the root "/srv/data", "/srv/database"
        // has 'b' at position 9 and falls through to its final part. The root "/" is let through
        // separately, since no second separator follows it. The root folder itself is not longer
        // than the root and also takes its final part.
        const std::size_t rest = p.find_first_not_of("/\\", m_root->string().size());
        name = rest == std::string::npos ? std::string() : p.substr(rest);
    } else {
        name = finalPart(p);
    }
    if (name.empty())
        return {};
    std::replace(name.begin(), name.end(), '/', '\\');
    // The trailing separator is what later marks the member as a folder.
    if (folder)
        name.push_back('\\');
    return storedForm ? toStoredName(name) : name;
}

std::optional<std::size_t> ArchiveEngine::findDuplicateOf(const std::filesystem::path& path, bool fullPath,
                                                          bool nameOnly, NameKind kind) const
{
    return findMember(predictMemberName(path, fullPath, kind, false), NameCase::Engine, nameOnly);
}

// A given newName replaces the member's name before the rules apply. With the root "/srv/data",
// the member "srv\data\a\b.txt" becomes "a\b.txt"; a member outside the root is reduced to its
// final part.
std::string ArchiveEngine::predictExtractedName(const std::string& memberName, bool fullPath,
                                                const std::string* newName) const
{
    std::string name = stripTrailing(newName != nullptr ? *newName : memberName);
    if (fullPath)
        return name;
    std::string root = m_root ? toApiName(m_root->string()) : std::string();
    // Member names formed from full paths have no leading separator, so the root must lose its own
    // before the two can be compared.
    while (!root.empty() && root.front() == '\\')
        root.erase(0, 1);
    if (!root.empty() && name.size() > root.size() && upper(name.substr(0, root.size())) == upper(root) &&
        name[root.size()] == '\\')
        return name.substr(root.size() + 1);
    return finalPart(name);
}

bool ArchiveEngine::addFile(const AddFileRequest& request, const std::vector<std::uint8_t>* extra)
{
    return addFileOnce(request, extra);
}

// Checks the source, begins a member, feeds it chunk by chunk and ends it. A failure on the way
// drops the half-written member. When deflate has made the data larger, the method removes the
// member and calls itself once more to store it.
bool ArchiveEngine::addFileOnce(const AddFileRequest& request, const std::vector<std::uint8_t>* extra)
{
    std::string source = request.source.string();
    while (source.size() > 1 && source.back() == '/')
        source.pop_back();
    if (source.empty() || m_file == nullptr)
        return false;
    std::string name = request.nameInArchive.empty()
                           ? predictMemberName(source, request.fullPath, NameKind::File, false)
                           : request.nameInArchive;
    // The cipher works by the buffer's offset within the member, so each add, the stored re-add
    // included, starts again from buffer 0.
    m_bufferIndex = 0;
    struct stat st
    {};
    // stat follows symbolic links, so a link is added as the file or folder it points to.
    if (::stat(source.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return false; // no attributes, or a device, pipe or socket whose reading could block or never end
    const bool folder = S_ISDIR(st.st_mode);
    // The name was predicted as a file's, so a folder gets its separator here; a name given by the
    // caller may already have it.
    if (folder && (name.empty() || name.back() != '\\'))
        name.push_back('\\');
    MemberHeader header;
    header.name = toStoredName(name);
    header.versionMadeBy = static_cast<std::uint16_t>(m_system << 8);
    std::uint8_t attributes = folder ? kDirectory : kArchive;
    if ((st.st_mode & S_IWUSR) == 0)
        attributes |= kReadOnly;
    // MS-DOS attributes go in the low byte and the Unix mode in the upper half: a regular file
    // with mode 0644 gives 0x81A40020.
    header.externalAttributes = attributes | (static_cast<std::uint32_t>(st.st_mode & 0xFFFF) << 16);
    dosTime(st.st_mtime, header.time, header.date);

    // All four bits must be set. The re-add reports no progress, as the first pass has already
    // counted the file's bytes.
    const bool reAdd = (request.smartLevel & smart::ReAdd) == smart::ReAdd;
    ProgressCallback* progress = reAdd ? nullptr : m_progress;
    if (progress != nullptr)
        progress->init(name, request.source);
    const auto endProgress = [&] {
        if (progress != nullptr)
            progress->end();
    };
    // A folder is a member without data. It returns before the extra field is attached, so a
    // caller's extra is not used for it.
    if (folder) {
        if (progress != nullptr)
            progress->step(-1);
        const bool begun = beginMember(header, 0); // folders never carry the key record
        if (begun)
            endMember(false);
        endProgress();
        return begun;
    }
    int level = request.level;
    int smartLevel = request.smartLevel;
    // Applies to files of 0 to 4 bytes. The default smart level 7 contains this bit (4) but not
    // NeverLarger (8), so the stored re-add has to be asked for.
    if (level != 0 && (smartLevel & smart::SmallStored) != 0 && st.st_size < 5)
        level = 0;
    // Opened before beginMember, so that an unreadable source leaves the archive untouched.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        endProgress();
        return false;
    }
    // Closes the source on each way out from here, exceptions included.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (extra != nullptr)
        header.extra = *extra;
    if (!beginMember(header, level)) {
        endProgress();
        return false;
    }
    const ZpkKeyContext saved = m_key; // the stored re-add enciphers under the same context
    const std::uint32_t chunk = request.bufferSize == 0 ? kBufferSize : request.bufferSize;
    std::vector<std::uint8_t> buffer(chunk);
    int stopCause = 0;
    try {
        if (progress != nullptr)
            progress->setTotal(static_cast<std::uint64_t>(st.st_size));
        for (;;) {
            std::uint32_t got = 0;
            // read may return less than asked, so the chunk is filled up first; a short chunk then
            // surely means the end of the file. With the default size, 150000 bytes arrive as
            // 65535, 65535 and 18930, while exactly 131070 bytes end with an extra round of 0.
            while (got < chunk) {
                const ssize_t r = ::read(fd, buffer.data() + got, chunk - got);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0)
                    throw FileException(errno, source);
                if (r == 0)
                    break;
                got += static_cast<std::uint32_t>(r);
            }
            writeMember(buffer.data(), got);
            const bool goOn = progress == nullptr || progress->step(got);
            // Tested per chunk, so an oversized file stops early instead of being written to its
            // end. Pending bytes count because they will still go to the file.
            if (m_writePos + m_pending > kMaxArchiveSize - 1)
                fail(cause::TooBig);
            // Comes before the stop test: an answer of false on the last chunk changes nothing, as
            // the member is already whole.
            if (got < chunk)
                break;
            if (!goOn) {
                // Stopped with data left: the member would be cut short, so it goes.
                stopCause = cause::AbortedSafely;
                fail(stopCause);
            }
        }
        if (m_writePos + m_pending >= kMaxArchiveSize)
            fail(cause::TooBig);
        endMember(false);
        // Ending the member can still write out the rest of the deflated data, so the final
        // position is known here; a member that went over is removed whole.
        if (m_writePos >= kMaxArchiveSize) {
            removeLastMember(true);
            throw ZipException(cause::TooBig, {});
        }
    } catch (const ZipException& e) {
        endMember(true);
        endProgress();
        // These two causes leave with an empty file name; other ZipExceptions pass on unchanged.
        if (e.cause() == cause::TooBig || e.cause() == cause::AbortedSafely)
            throw ZipException(e.cause(), {});
        throw;
    } catch (...) {
        endMember(true);
        endProgress();
        throw;
    }
    endProgress();
    // removeLastMember changes the archive, so it stands last and runs when the other conditions
    // hold. A 1000-byte file deflated to 1005 bytes is dropped and added again at level 0.
    if ((smartLevel & smart::NeverLarger) != 0 && !reAdd && level != 0 && removeLastMember(false)) {
        setKeyContext(saved);
        AddFileRequest stored = request;
        stored.level = 0;
        // Holds neither the SmallStored nor the NeverLarger bit and makes reAdd true, so the
        // nested call cannot start a third pass.
        stored.smartLevel = smart::ReAdd;
        stored.nameInArchive = name;
        return addFileOnce(stored, extra);
    }
    return true;
}

// Cuts the file at the last member's local header, so the last entry in the list must also be the
// last in the file. The directory is just marked dirty; it goes out with a later change, flush or
// close.
bool ArchiveEngine::removeLastMember(bool always)
{
    if (m_file == nullptr || m_members.empty() || m_open != Open::None)
        return false;
    const MemberHeader& h = m_members.back();
    // Flag bit 0 is ZIP's own encryption, whose 12-byte header is not part of the data and must
    // not make the member look larger.
    const std::uint64_t stored = h.compressedSize - ((h.flags & 1) != 0 ? 12 : 0);
    if (!always && stored <= h.uncompressedSize)
        return false;
    // Copied out first, because pop_back destroys the header that h refers to.
    const std::uint64_t cut = h.localOffset;
    m_members.pop_back();
    m_directoryOffset = cut;
    cutFile(cut);
    m_dirty = true;
    m_nameIndexValid = false;
    return true;
}

void ArchiveEngine::cutFile(std::uint64_t size)
{
    // Buffered bytes go out before the cut; written later, they could make the file grow again
    // past the new end.
    if (std::fflush(m_file) != 0 || ::ftruncate(::fileno(m_file), static_cast<off_t>(size)) != 0)
        throw FileException(errno, m_path.string());
}

// Passes the plain data to the sink in buffers of up to 65535 bytes. The sink has already had it
// when the closing check runs, so a caller must not rely on what it received unless the answer is
// true.
bool ArchiveEngine::extractTo(std::size_t index, const std::function<bool(const std::uint8_t*, std::uint32_t)>& sink)
{
    if (m_file == nullptr || index >= m_members.size() || m_members[index].isFolder())
        return false;
    if (!openMember(index))
        return false;
    m_bufferIndex = 0;
    std::vector<std::uint8_t> buffer(kBufferSize);
    try {
        for (;;) {
            const std::uint32_t n = readMember(buffer.data(), kBufferSize);
            // A refusing sink closes the member as after an exception, since the rest is unread
            // and the CRC cannot be judged.
            if (n > 0 && !sink(buffer.data(), n)) {
                closeMember(true);
                return false;
            }
            if (n < kBufferSize)
                break;
        }
    } catch (...) {
        closeMember(true);
        throw;
    }
    return closeMember(false) == 1;
}

// Adds behind whatever out already holds; on a failure the bytes appended so far stay there.
bool ArchiveEngine::extractToMemory(std::size_t index, std::vector<std::uint8_t>& out)
{
    return extractTo(index, [&](const std::uint8_t* data, std::uint32_t n) {
        out.insert(out.end(), data, data + n);
        return true;
    });
}

bool ArchiveEngine::extractToStream(std::size_t index, OutputStream& stream)
{
    return extractTo(index, [&](const std::uint8_t* data, std::uint32_t n) { return stream.write(data, n); });
}

// Moves a stretch of the file that may overlap its target, like memmove with a 65535-byte buffer.
// Moving 200000 bytes up copies the pieces at 134465, 68930, 3395 and 0 in that order, so no piece
// is overwritten before it is read.
void ArchiveEngine::moveRange(std::uint64_t from, std::uint64_t to, std::uint64_t length)
{
    if (from == to || length == 0)
        return;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize)));
    const bool up = to > from; // moving up overlaps from behind: copy back to front
    std::uint64_t done = 0;
    while (done < length) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const std::uint64_t at = up ? length - done - n : done;
        // The seek is needed on each round: C requires repositioning when a stream changes from
        // writing to reading.
        if (::fseeko(m_file, static_cast<off_t>(from + at), SEEK_SET) != 0 ||
            std::fread(buffer.data(), 1, n, m_file) != n)
            fail(cause::MissingData);
        writeAt(to + at, buffer.data(), n);
        done += n;
    }
}

// Uses the lengths in the local header itself, as ZIP lets its extra field differ from the one in
// the central directory.
std::uint64_t ArchiveEngine::dataStart(const MemberHeader& h)
{
    std::uint8_t local[kLocalSize];
    readAt(h.localOffset, local, sizeof local);
    if (loadLe32(local) != kLocalSignature)
        fail(cause::BadZip);
    return h.localOffset + kLocalSize + loadLe16(local + 26) + loadLe16(local + 28);
}

// Closes the gaps by moving the kept members down in file order. With headers at 0, 100 and 250
// and the directory at 400, deleting the second moves 150 bytes from 250 to 100 and cuts the file
// at 250. Indexes above a deleted one shift down.
void ArchiveEngine::deleteMembers(std::vector<std::size_t> indexes)
{
    if (m_file == nullptr || m_readOnly || m_open != Open::None || indexes.empty())
        return;
    // Sorted and without duplicates, the out-of-range ones gather at the end and can be popped;
    // the size left is the true number of deletions.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    while (!indexes.empty() && indexes.back() >= m_members.size())
        indexes.pop_back();
    if (indexes.empty())
        return;
    std::vector<bool> gone(m_members.size(), false);
    for (const std::size_t i : indexes)
        gone[i] = true;
    // Members in file order; each extends to the next one's local header, the last to the directory.
    std::vector<std::size_t> order(m_members.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return m_members[a].localOffset < m_members[b].localOffset; });
    cutFile(m_directoryOffset); // the directory is cut off first: it is rewritten at the next flush
    m_dirty = true;
    // Starts at the first member's header, so bytes in front of it stay where they are.
    std::uint64_t cursor = order.empty() ? 0 : std::min(m_members[order.front()].localOffset, m_directoryOffset);
    for (std::size_t k = 0; k < order.size(); ++k) {
        MemberHeader& h = m_members[order[k]];
        // The next member has not been moved yet, so its offset is still the old one; walking in
        // another order would break this.
        const std::uint64_t end = k + 1 < order.size() ? m_members[order[k + 1]].localOffset : m_directoryOffset;
        if (gone[order[k]])
            continue;
        const std::uint64_t extent = end - h.localOffset;
        moveRange(h.localOffset, cursor, extent);
        h.localOffset = cursor;
        cursor += extent;
    }
    std::vector<MemberHeader> kept;
    kept.reserve(m_members.size() - indexes.size());
    for (std::size_t i = 0; i < m_members.size(); ++i)
        if (!gone[i])
            kept.push_back(std::move(m_members[i]));
    m_members = std::move(kept);
    m_directoryOffset = cursor;
    cutFile(cursor);
    changed();
}

// Changes the name in the local header and shifts everything behind it by the difference in
// length. Whether the member is a folder stays as it was, whatever separator newName ends with.
bool ArchiveEngine::renameMember(std::size_t index, std::string newName)
{
    if (m_file == nullptr || m_readOnly || m_open != Open::None || index >= m_members.size())
        return false;
    MemberHeader& h = m_members[index];
    newName = stripTrailing(newName);
    if (h.isFolder())
        newName.push_back('\\');
    std::string stored = toStoredName(newName);
    if (stored == h.name)
        return true;
    // The length field has 16 bits. This is checked before the file is touched.
    if (stored.empty() || stored.size() > 0xFFFF)
        fail(cause::TooLongName);
    cutFile(m_directoryOffset);
    m_dirty = true;
    const std::int64_t delta = static_cast<std::int64_t>(stored.size()) - static_cast<std::int64_t>(h.name.size());
    std::uint8_t local[kLocalSize];
    readAt(h.localOffset, local, sizeof local);
    if (loadLe32(local) != kLocalSignature)
        fail(cause::BadZip);
    const std::uint64_t nameEnd = h.localOffset + kLocalSize + loadLe16(local + 26);
    if (delta != 0) {
        if (m_directoryOffset + static_cast<std::uint64_t>(std::max<std::int64_t>(delta, 0)) > kMaxArchiveSize)
            fail(cause::TooBig);
        // The extra field, the data and all later members move together. Renaming "a.txt" to
        // "notes.txt" in a member at offset 0 moves the tail from 35 to 39, and later offsets grow
        // by 4.
        moveRange(nameEnd, static_cast<std::uint64_t>(static_cast<std::int64_t>(nameEnd) + delta),
                  m_directoryOffset - nameEnd);
        for (MemberHeader& other : m_members)
            if (other.localOffset > h.localOffset)
                other.localOffset = static_cast<std::uint64_t>(static_cast<std::int64_t>(other.localOffset) + delta);
        m_directoryOffset = static_cast<std::uint64_t>(static_cast<std::int64_t>(m_directoryOffset) + delta);
        // After a shorter name this removes the leftover bytes at the old end.
        cutFile(m_directoryOffset);
    }
    std::uint8_t lengths[4];
    storeLe16(lengths, static_cast<std::uint16_t>(stored.size()));
    storeLe16(lengths + 2, static_cast<std::uint16_t>(h.extra.size()));
    writeAt(h.localOffset + 26, lengths, sizeof lengths);
    // Must follow the move: a longer name written earlier would overwrite the start of the extra
    // field.
    writeAt(h.localOffset + kLocalSize, stored.data(), stored.size());
    h.name = std::move(stored);
    changed();
    return true;
}

// Copies stored bytes without inflating or deciphering them, so no key is needed. The member is
// added to the list after the copy has succeeded.
bool ArchiveEngine::copyMemberFrom(ArchiveEngine& source, std::size_t index)
{
    if (m_file == nullptr || m_readOnly || m_open != Open::None || source.m_file == nullptr ||
        source.m_open != Open::None || index >= source.m_members.size() || m_members.size() >= kMaxMembers)
        return false;
    MemberHeader h = source.m_members[index];
    const std::uint64_t from = source.dataStart(h);
    // Flag bit 3 announces a data descriptor behind the data, so 12 more bytes are taken along.
    const std::uint64_t length = h.compressedSize + ((h.flags & 8) != 0 ? 12 : 0);
    // A member has to end before the source's directory; a size that reaches further is treated as
    // a damaged archive.
    if (from + length > source.m_directoryOffset)
        source.fail(cause::BadZip);
    if (h.name.size() > 0xFFFF || h.extra.size() > 0xFFFF)
        fail(cause::TooLongName);
    h.localOffset = m_directoryOffset;
    // The local header is built anew from the directory entry instead of being copied, so both
    // carry the same name and extra field.
    std::vector<std::uint8_t> local(kLocalSize);
    storeLe32(local.data(), kLocalSignature);
    storeLe16(local.data() + 4, h.versionNeeded);
    storeLe16(local.data() + 6, h.flags);
    storeLe16(local.data() + 8, h.method);
    storeLe16(local.data() + 10, h.time);
    storeLe16(local.data() + 12, h.date);
    storeLe32(local.data() + 14, h.crc);
    storeLe32(local.data() + 18, static_cast<std::uint32_t>(h.compressedSize));
    storeLe32(local.data() + 22, static_cast<std::uint32_t>(h.uncompressedSize));
    storeLe16(local.data() + 26, static_cast<std::uint16_t>(h.name.size()));
    storeLe16(local.data() + 28, static_cast<std::uint16_t>(h.extra.size()));
    local.insert(local.end(), h.name.begin(), h.name.end());
    local.insert(local.end(), h.extra.begin(), h.extra.end());
    const std::uint64_t start = m_directoryOffset;
    try {
        cutFile(m_directoryOffset);
        m_dirty = true;
        writeAt(start, local.data(), local.size());
        std::vector<std::uint8_t> buffer(kBufferSize);
        std::uint64_t done = 0;
        while (done < length) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, length - done));
            if (::fseeko(source.m_file, static_cast<off_t>(from + done), SEEK_SET) != 0 ||
                std::fread(buffer.data(), 1, n, source.m_file) != n)
                fail(cause::BadZip);
            writeAt(start + local.size() + done, buffer.data(), n);
            done += n;
        }
    } catch (...) {
        // m_directoryOffset and the member list are still unchanged here, and m_dirty makes sure
        // the directory cut off above is written again.
        cutFile(start); // nothing of the half copy stays
        throw;
    }
    // With start 1000, a 5-byte name, no extra field and 200 stored bytes, the directory now
    // begins at 1235.
    m_directoryOffset = start + local.size() + length;
    m_members.push_back(std::move(h));
    changed();
    return true;
}

} // namespace zxp::archive
