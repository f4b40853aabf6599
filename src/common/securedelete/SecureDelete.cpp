/*
 * Overwrites a regular file in place, then empties, renames and unlinks it, stopping at the first
 * step that must succeed and does not. ShredFile drives the work: it looks up the method in a
 * static table, opens the folder once and reaches the file by name relative to that descriptor,
 * then hands the contents chunk by chunk to ShredPassWriter. ShredPassWriter fills the shared work
 * buffer for each pass and sends it through the caller's write function, or through writeAt when
 * there is none. The order matters: data must reach the device before the truncation, and the
 * truncation comes before the renames and the unlink.
 */
#include "common/securedelete/SecureDelete.h"

#include "platform/SecureBuffer.h"
#include "platform/sys/Random.h"
#include "platform/sys/UniqueFd.h"
#include "platform/time/Time.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zxp::shred {
namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

constexpr ShredPass rnd()
{
    return {ShredPass::Random, {0, 0, 0}};
}
constexpr ShredPass pat(std::uint8_t a, std::uint8_t b, std::uint8_t c)
{
    return {ShredPass::Pattern, {a, b, c}};
}
constexpr ShredPass pat(std::uint8_t a)
{
    return pat(a, a, a);
}

constexpr ShredPass kDoD3[] = {pat(0x00), pat(0xFF), rnd()};
constexpr ShredPass kDoD7[] = {pat(0x55), pat(0xAA), rnd(), pat(0x00), pat(0x55), pat(0xAA), rnd()};
// Gutmann's sequence: four random passes, his 27 patterns in his order, four random passes.
constexpr ShredPass kGutmann[] = {
    rnd(),
    rnd(),
    rnd(),
    rnd(),
    pat(0x55),
    pat(0xAA),
    pat(0x92, 0x49, 0x24),
    pat(0x49, 0x24, 0x92),
    pat(0x24, 0x92, 0x49),
    pat(0x00),
    pat(0x11),
    pat(0x22),
    pat(0x33),
    pat(0x44),
    pat(0x55),
    pat(0x66),
    pat(0x77),
    pat(0x88),
    pat(0x99),
    pat(0xAA),
    pat(0xBB),
    pat(0xCC),
    pat(0xDD),
    pat(0xEE),
    pat(0xFF),
    pat(0x92, 0x49, 0x24),
    pat(0x49, 0x24, 0x92),
    pat(0x24, 0x92, 0x49),
    pat(0x6D, 0xB6, 0xDB),
    pat(0xB6, 0xDB, 0x6D),
    pat(0xDB, 0x6D, 0xB6),
    rnd(),
    rnd(),
    rnd(),
    rnd(),
};
constexpr ShredPass kCryptoPrng[] = {rnd()};
// 4 random + 27 fixed + 4 random passes; a line lost or doubled in the table stops the build.
static_assert(std::size(kGutmann) == 35);

// The position is the public method number less one: Gutmann at index 2 is method 3. Reordering
// the rows would silently give callers another method.
constexpr ShredMethod kMethods[] = {
    {u"US DoD 5220.22-M (8-306. E)", kDoD3},
    {u"US DoD 5220.22-M (8-306. E, C and E)", kDoD7},
    {u"Gutmann", kGutmann},
    {u"Crypto PRNG", kCryptoPrng},
};

// The work buffer: page-aligned, its used part wiped before it is released. Only what a pass filled
// is wiped: a small file touches a few pages of the megabyte, and wiping the rest would fault in
// every page of it once per file.
struct AlignedBuffer
{
    // aligned_alloc wants a size that is a multiple of the alignment; kWorkBufferSize is 258 *
    // 4096. It reports failure by a null pointer, not an exception, and size then becomes 0. The
    // size initialiser reads data, so data must stay declared before size.
    explicit AlignedBuffer(std::size_t bytes)
        : data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, bytes))), size(data ? bytes : 0)
    {}
    ~AlignedBuffer()
    {
        // After a failed allocation size is 0, so nothing is wiped and free gets a null pointer,
        // which it accepts.
        secureWipe(data, std::min(used, size));
        std::free(data);
    }
    std::size_t used = 0;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::uint8_t* data;
    std::size_t size;
};

// The folder and the name of a path, the folder open for *at calls.
struct Entry
{
    UniqueFd dir;
    std::string name;
};

// Splits the path so that later calls work relative to an open folder and keep meaning the same
// folder even if its path is renamed meanwhile. A path ending in a slash has an empty file name
// and gives NotFound, as do "." and "..". A bare name is looked up in the current directory.
std::uint32_t openEntry(const fs::path& path, Entry& out)
{
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return code::NotFound;
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    out.dir = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir.valid())
        return errno == ENOENT || errno == ENOTDIR ? code::NotFound : code::CannotOpen;
    out.name = name.string();
    return code::Ok;
}

// The fixed date, 5 May 1974 00:00:00.000 local time, as a Unix time.
timespec fixedTime()
{
    const win::SYSTEMTIME local{1974, 5, 0, 5, 0, 0, 0, 0};
    win::FILETIME localFt{};
    win::FILETIME utcFt{};
    timespec ts{};
    if (!win::SystemTimeToFileTime(&local, &localFt) || !win::LocalFileTimeToFileTime(&localFt, &utcFt))
        return ts;
    const auto ticks = static_cast<std::int64_t>(utcFt.ticks) - static_cast<std::int64_t>(win::kFileTimeUnixEpoch);
    const auto perSecond = static_cast<std::int64_t>(win::kFileTimeTicksPerSecond);
    std::int64_t seconds = ticks / perSecond;
    std::int64_t rest = ticks % perSecond;
    // Division truncates toward zero, but tv_nsec must not be negative. For a time before 1970,
    // such as -1 tick, the quotient is 0 and the rest -1; this turns them into -1 second and
    // 9999999 ticks, that is 999999900 ns.
    if (rest < 0) {
        rest += perSecond;
        --seconds;
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

// The format's generator: the names need no secrecy, only variety.
class NameRandom
{
public:
    explicit NameRandom(std::uint32_t seed) : m_state(seed) {}
    std::uint32_t next()
    {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From state 0 the
        // next state is 0x269EC3, the result is 0x26 = 38, and randomRenameAt would pick alphabet
        // character 38, a percent sign.
        m_state = m_state * 0x343FDu + 0x269EC3u;
        return (m_state >> 16) & 0x7FFFu;
    }

private:
    std::uint32_t m_state;
};

std::string randomRenameAt(int dir, const std::string& name)
{
    NameRandom random(win::GetTickCount());
    std::string current = name;
    for (int round = 0; round < 8; ++round) {
        std::string next = current;
        for (char& c : next)
            if (c != '.')
                c = kRenameAlphabet[random.next() % kRenameAlphabet.size()];
        if (::renameat2(dir, current.c_str(), dir, next.c_str(), RENAME_NOREPLACE) == 0)
            current = std::move(next);
    }
    return current;
}

} // namespace

std::span<const ShredMethod> shredMethods()
{
    return kMethods;
}

const ShredMethod* shredMethod(int number)
{
    if (number < 1 || number > static_cast<int>(std::size(kMethods)))
        return nullptr;
    return &kMethods[number - 1];
}

// pwrite may write less than asked, so the loop continues from the bytes already done. A return of
// 0 counts as failure, as retrying it could loop forever. Empty data succeeds without a write.
bool writeAt(int fd, std::uint64_t offset, std::span<const std::uint8_t> data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool isShreddableFileSystem(long magic)
{
    // Local file systems only; network and FUSE mounts may keep copies the engine cannot reach or
    // may not write in place at all.
    switch (static_cast<unsigned long>(magic)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0: // exFAT
    case 0x5346544E: // NTFS (ntfs3)
    case OVERLAYFS_SUPER_MAGIC:
    case 0x3153464A: // JFS
    case REISERFS_SUPER_MAGIC:
    case 0x2FC12FC1: // ZFS
    case 0xCA451A4E: // bcachefs
    case NILFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

std::uint32_t ShredPassWriter(const ShredMethod* method, std::uint64_t offset, std::size_t length,
                              std::span<std::uint8_t> buffer, const PositionedWrite& write, int fd,
                              const std::function<void(std::size_t pass)>& afterPass)
{
    if (method == nullptr || length > buffer.size())
        return code::BadMethodOrRange;
    for (std::size_t i = 0; i < method->passes.size(); ++i) {
        const ShredPass& pass = method->passes[i];
        if (pass.kind == ShredPass::Pattern) {
            // The pattern restarts at the start of the buffer on each call. It still runs unbroken
            // through a file, because the full chunk of 1056768 bytes is a multiple of 3; a work
            // buffer size that is not would shift it at every chunk border.
            for (std::size_t j = 0; j < length; ++j)
                buffer[j] = pass.pattern[j % 3];
        } else if (!platform::fillRandomBulk({buffer.data(), length})) {
            secureWipe(buffer.data(), buffer.size());
            return code::RandomFailed;
        }
        const std::span<const std::uint8_t> data(buffer.data(), length);
        if (!(write ? write(fd, offset, data) : writeAt(fd, offset, data)))
            return code::WriteFailed;
        // Called only after a successful write, so progress does not count a failed pass.
        if (afterPass)
            afterPass(i);
    }
    return code::Ok;
}

std::vector<ShredStream> ShredFileStreams(const fs::path& path, std::uint32_t& status)
{
    status = code::Ok;
    return {ShredStream{path}};
}

bool ShredResetTimes(int fd)
{
    const timespec t = fixedTime();
    const timespec times[2] = {t, t};
    return ::futimens(fd, times) == 0;
}

fs::path ShredRandomRename(const fs::path& path)
{
    Entry entry;
    if (openEntry(path, entry) != code::Ok)
        return path;
    return path.parent_path() / randomRenameAt(entry.dir.get(), entry.name);
}

ShredResult ShredFile(const fs::path& path, const ShredOptions& options)
{
    ShredResult result{code::Ok, path};
    const ShredMethod* method = shredMethod(options.method);
    if (method == nullptr)
        return {code::BadMethodOrRange, path};

    Entry entry;
    if (std::uint32_t s = openEntry(path, entry); s != code::Ok)
        return {s, path};
    const int dir = entry.dir.get();

    struct stat before
    {};
    if (::fstatat(dir, entry.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return {errno == ENOENT ? code::NotFound : code::CannotOpen, path};
    if (!S_ISREG(before.st_mode))
        return {code::CannotOpen, path};
    // A read-only file is made writable for its owner, as the read-only attribute is cleared.
    if ((before.st_mode & S_IWUSR) == 0 &&
        ::fchmodat(dir, entry.name.c_str(), (before.st_mode & 07777) | S_IWUSR, 0) != 0)
        return {code::CannotOpen, path};

    struct statfs fsInfo
    {};
    if (::fstatfs(dir, &fsInfo) != 0 || !isShreddableFileSystem(static_cast<long>(fsInfo.f_type)))
        return {code::FileSystem, path};
    struct statvfs vfsInfo
    {};
    if (::fstatvfs(dir, &vfsInfo) != 0)
        return {code::ClusterSize, path};
    // f_frsize is the unit blocks are allocated in; f_bsize stands in when it is not reported.
    // Zero is refused because the rounding below divides by it.
    const std::uint64_t cluster = vfsInfo.f_frsize != 0 ? vfsInfo.f_frsize : vfsInfo.f_bsize;
    if (cluster == 0)
        return {code::ClusterSize, path};

    std::uint32_t status = code::Ok;
    // With several passes each write goes through to the device, so that a pass reaches it instead
    // of replacing the last one in the page cache. A single pass has nothing to replace: it is
    // written at the page cache's pace and flushed once before the truncation, as the device then
    // sees the same blocks without a wait per megabyte.
    const bool singlePass = method->passes.size() == 1;
    UniqueFd fd(
        ::openat(dir, entry.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (singlePass ? 0 : O_DSYNC)));
    if (!fd.valid())
        return {code::CannotOpen, path};
    struct stat opened
    {};
    // The name may have come to mean another file between fstatat and openat. Device and inode
    // must match, so that the file overwritten is the one that was checked.
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        !S_ISREG(opened.st_mode))
        return {code::CannotOpen, path};

    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size != 0) {
        // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters give 9095 / 4096 = 2
        // clusters, 8192 bytes. An empty file skips this block and reports no progress.
        const std::uint64_t rounded = (size + cluster - 1) / cluster * cluster;
        std::unique_ptr<AlignedBuffer> buffer;
        try {
            buffer = std::make_unique<AlignedBuffer>(kWorkBufferSize);
        } catch (const std::bad_alloc&) {
            return {code::NoMemory, path};
        }
        if (buffer->data == nullptr)
            return {code::NoMemory, path};
        // The slack of the last block is overwritten too.
        if (rounded != size && ::ftruncate(fd.get(), static_cast<off_t>(rounded)) != 0)
            return {code::WriteFailed, path};
        // Set before the first pass so that early returns wipe the buffer too. The first chunk is
        // the largest, so its length covers the later ones.
        buffer->used = static_cast<std::size_t>(std::min<std::uint64_t>(buffer->size, rounded));
        ShredProgress progress{0, rounded * method->passes.size(), 0};
        // All passes run over one chunk before the next begins. A 2 MiB file takes chunks of
        // 1056768 and 1040384 bytes, and progress.pass starts again from 0 at the second.
        for (std::uint64_t offset = 0; offset < rounded;) {
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer->size, rounded - offset));
            status = ShredPassWriter(method, offset, length, std::span(buffer->data, buffer->size), options.write,
                                     fd.get(), [&](std::size_t pass) {
                                         progress.bytesDone += length;
                                         progress.pass = pass;
                                         if (options.progress)
                                             options.progress(progress);
                                     });
            if (status != code::Ok)
                return {status, path};
            offset += length;
        }
        // The truncation below would drop pages still waiting in the cache.
        if (singlePass && ::fdatasync(fd.get()) != 0)
            return {code::WriteFailed, path};
    }
    if (::ftruncate(fd.get(), 0) != 0)
        return {code::WriteFailed, path};
    (void)ShredResetTimes(fd.get());
    // Flushes the new length and times together. The times are set after the truncation because
    // truncating updates the modification time.
    if (::fsync(fd.get()) != 0)
        return {code::WriteFailed, path};
    fd = UniqueFd();

    const std::string last = randomRenameAt(dir, entry.name);
    result.finalPath = path.parent_path() / last;
    // On failure the file remains, empty, under its last random name, so the result carries that
    // name instead of the caller's path.
    if (::unlinkat(dir, last.c_str(), 0) != 0)
        return {code::CannotDelete, result.finalPath};
    (void)::fsync(dir);
    return result;
}

// Only the status comes back; a caller that needs the name left behind after CannotDelete must use
// ShredFile.
std::uint32_t ShredPath(const fs::path& path)
{
    return ShredFile(path).status;
}

} // namespace zxp::shred
