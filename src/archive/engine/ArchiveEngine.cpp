/*
 * Reads and writes a zip-like archive: members one after another, then a central directory and an
 * end record. Opening locks the file and loads the directory into m_members; one member at a time
 * is then written or read through m_buffer, with raw deflate or stored, and passes the cipher when
 * a key is set. New members start at m_directoryOffset, over the old directory, so the directory
 * is written again at close. Writing runs beginMember, writeMember, endMember; reading runs
 * openMember, readMember, closeMember. m_open guards that order, and a key serves one member only.
 */
#include "archive/engine/ArchiveEngine.h"

#include "base/ByteOrder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zxp::archive {

namespace {

constexpr std::size_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22;
// The end record signature of an ordinary zip file, kept only so that readDirectory can report
// such a file as NotZx and not as damaged.
constexpr std::uint32_t kPkEndSignature = 0x06054B50;

// zlib's results as causes; 0 (ok) and 2 (need dictionary) are no error.
int zlibCause(int result)
{
    return result >= -6 && result <= 2 ? cause::ZlibBase + (result >= 0 ? result - 1 : 1 - result) : cause::Generic;
}

// The writes go through a volatile pointer, since the compiler could otherwise drop them as stores
// nobody reads and leave the key in memory.
void wipe(ZpkKeyContext& key)
{
    volatile auto* p = reinterpret_cast<volatile std::uint8_t*>(&key);
    for (std::size_t i = 0; i < sizeof key; ++i)
        p[i] = 0;
}

} // namespace

// The span is the number of bytes handed to the cipher in one full call: kBufferSize times the
// cipher's wish, held between 1 and 64 so that a wish of 0 still gives a usable buffer.
ArchiveEngine::ArchiveEngine(BufferCipher& cipher)
    : m_cipher(cipher), m_span(kBufferSize * std::clamp<std::uint32_t>(cipher.buffersPerCall(), 1, 64))
{}

// Releases zlib's state and the file but writes no directory. Changes reach the disk through
// close(), so an engine destroyed without it loses what is still pending.
ArchiveEngine::~ArchiveEngine()
{
    if (m_zlibActive)
        m_open == Open::Writing ? deflateEnd(&m_zlib) : inflateEnd(&m_zlib);
    if (m_file != nullptr)
        std::fclose(m_file);
    wipe(m_key);
}

// Throws in all cases, which is why callers have no return after it.
void ArchiveEngine::fail(int c) const
{
    throw ZipException(c, m_path.string());
}

void ArchiveEngine::create(const std::filesystem::path& path)
{
    if (m_file != nullptr)
        fail(cause::Generic);
    open(path, OpenMode::Create);
}

void ArchiveEngine::open(const std::filesystem::path& path, bool readOnly)
{
    if (m_file != nullptr)
        fail(cause::Generic);
    open(path, readOnly ? OpenMode::ReadOnly : OpenMode::ReadWrite);
}

// On an engine that already has a file this returns and leaves that archive open, whereas the two
// wrappers above throw. All state of the previous archive is reset before the directory is read,
// and a failure after that closes the file, which also gives up the lock.
void ArchiveEngine::open(const std::filesystem::path& path, OpenMode mode)
{
    if (m_file != nullptr)
        return;
    const bool create = mode == OpenMode::Create, readOnly = mode == OpenMode::ReadOnly;
    // Created without truncating: the file is cut only once its lock is ours, so a create over an
    // archive another process has open cannot destroy it.
    const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | (create ? O_CREAT : 0) | O_CLOEXEC, 0666);
    if (fd < 0)
        throw FileException(errno, path.string());
    m_file = ::fdopen(fd, readOnly ? "rb" : "r+b");
    if (m_file == nullptr) {
        // Saved first, because ::close may change errno.
        const int error = errno;
        ::close(fd);
        throw FileException(error, path.string());
    }
    m_path = path;
    m_readOnly = readOnly;
    m_members.clear();
    m_comment.clear();
    m_directoryOffset = 0;
    m_nameIndexValid = false;
    m_root.reset();
    m_system = 0;
    m_batch = false;
    try {
        lockFile(!readOnly);
        if (create) {
            if (::ftruncate(fd, 0) != 0)
                throw FileException(errno, path.string());
            // Marks even an archive without members for writing, so close() gives it an end record
            // and it can be opened again.
            m_dirty = true;
        } else {
            m_dirty = false;
            readDirectory();
            // New members take the host system of the first, so an archive keeps one form.
            if (!m_members.empty())
                m_system = static_cast<std::uint16_t>(m_members.front().versionMadeBy >> 8);
        }
    } catch (...) {
        std::fclose(m_file);
        m_file = nullptr;
        m_members.clear();
        throw;
    }
}

// Readers share the lock and a writer holds it alone. LOCK_NB makes a conflict fail at once
// instead of waiting, and it is reported as EBUSY. The lock belongs to the open file and ends when
// that is closed.
void ArchiveEngine::lockFile(bool exclusive)
{
    if (::flock(::fileno(m_file), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        throw FileException(errno == EWOULDBLOCK ? EBUSY : errno, m_path.string());
}

void ArchiveEngine::close()
{
    if (m_file == nullptr)
        return;
    // A member still being written is dropped, not finished, since its data may be incomplete.
    if (m_open == Open::Writing)
        endMember(true);
    else if (m_open == Open::Reading)
        closeMember(true);
    // A failed directory write is held back until the file is closed and the state cleared. Thrown
    // at once, it would leave the file open and locked.
    std::exception_ptr failure;
    try {
        if (!m_readOnly && m_dirty)
            writeDirectory();
    } catch (...) {
        failure = std::current_exception();
    }
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    m_batch = false;
    m_members.clear();
    if (failure)
        std::rethrow_exception(failure);
    if (!closed)
        fail(cause::Generic);
}

// The key must be set anew for each member, because endMember, dropMember and closeMember all wipe
// it. A member begun without one is stored unenciphered.
void ArchiveEngine::setKeyContext(const ZpkKeyContext& key)
{
    wipe(m_key);
    m_key = key;
}

void ArchiveEngine::setComment(std::string comment)
{
    if (comment.size() > 0xFFFF)
        fail(cause::TooLongName);
    m_comment = std::move(comment);
    changed();
}

// Seeks before each write; C also requires a seek when one stream changes between reading and
// writing. The limit is checked first, which keeps offsets within what the directory's fields are
// meant to hold.
void ArchiveEngine::writeAt(std::uint64_t offset, const void* data, std::size_t length)
{
    if (offset + length > kMaxArchiveSize)
        fail(cause::TooBig);
    if (::fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fwrite(data, 1, length, m_file) != length)
        fail(cause::Generic);
}

// A short read counts as a damaged archive, because the offsets asked for come from the archive's
// own records.
void ArchiveEngine::readAt(std::uint64_t offset, void* data, std::size_t length)
{
    if (::fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fread(data, 1, length, m_file) != length)
        fail(cause::BadZip);
}

void ArchiveEngine::readDirectory()
{
    if (::fseeko(m_file, 0, SEEK_END) != 0)
        fail(cause::Generic);
    const auto size = static_cast<std::uint64_t>(::ftello(m_file));
    if (size < kEndSize)
        fail(cause::BadZip);
    // The end record is 22 bytes plus a comment of at most 65535, so it must begin within this
    // tail.
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 0xFFFF));
    std::vector<std::uint8_t> t(tail);
    readAt(size - tail, t.data(), tail);
    std::size_t at = tail - kEndSize + 1;
    bool found = false, foreign = false;
    // Searches backwards from the last place the record fits. A signature alone is not enough, as
    // a comment may contain the same bytes: the comment length must also reach exactly to the end
    // of the file.
    while (at-- > 0) {
        const std::uint32_t sig = loadLe32(t.data() + at);
        if (sig == kEndSignature && at + kEndSize + loadLe16(t.data() + at + 20) == tail) {
            found = true;
            break;
        }
        foreign = foreign || sig == kPkEndSignature;
    }
    if (!found)
        fail(foreign ? cause::NotZx : cause::BadZip);
    const std::uint8_t* e = t.data() + at;
    const std::uint16_t entries = loadLe16(e + 10);
    const std::uint32_t cdSize = loadLe32(e + 12), cdOffset = loadLe32(e + 16);
    const std::uint64_t endOffset = size - tail + at;
    // Only a single-volume archive whose directory ends right where the end record begins is
    // accepted. This also bounds cdSize by the file's size before memory is taken for it.
    if (loadLe16(e + 4) != 0 || loadLe16(e + 6) != 0 || loadLe16(e + 8) != entries ||
        std::uint64_t{cdOffset} + cdSize != endOffset)
        fail(cause::BadZip);
    m_comment.assign(reinterpret_cast<const char*>(e + kEndSize), loadLe16(e + 20));

    std::vector<std::uint8_t> cd(cdSize);
    if (cdSize != 0)
        readAt(cdOffset, cd.data(), cdSize);
    std::vector<MemberHeader> members;
    std::size_t p = 0;
    for (unsigned i = 0; i < entries; ++i) {
        if (p + kCentralSize > cd.size() || loadLe32(cd.data() + p) != kCentralSignature)
            fail(cause::BadZip);
        const std::uint8_t* c = cd.data() + p;
        MemberHeader h;
        h.versionMadeBy = loadLe16(c + 4);
        h.versionNeeded = loadLe16(c + 6);
        h.flags = loadLe16(c + 8);
        h.method = loadLe16(c + 10);
        h.time = loadLe16(c + 12);
        h.date = loadLe16(c + 14);
        h.crc = loadLe32(c + 16);
        h.compressedSize = loadLe32(c + 20);
        h.uncompressedSize = loadLe32(c + 24);
        const std::size_t n = loadLe16(c + 28), x = loadLe16(c + 30), k = loadLe16(c + 32);
        h.internalAttributes = loadLe16(c + 36);
        h.externalAttributes = loadLe32(c + 38);
        h.localOffset = loadLe32(c + 42);
        // The variable parts must lie inside the directory, and the member's header and data
        // before it. Both are checked before anything is copied from the record.
        if (loadLe16(c + 34) != 0 || p + kCentralSize + n + x + k > cd.size() ||
            h.localOffset + kLocalSize + h.compressedSize > cdOffset)
            fail(cause::BadZip);
        const char* v = reinterpret_cast<const char*>(c + kCentralSize);
        h.name.assign(v, n);
        h.extra.assign(c + kCentralSize + n, c + kCentralSize + n + x);
        h.comment.assign(v + n + x, k);
        members.push_back(std::move(h));
        p += kCentralSize + n + x + k;
    }
    if (p != cd.size())
        fail(cause::BadZip);
    // Taken over only after the whole directory has been parsed, so a bad record leaves no partial
    // list behind.
    m_members = std::move(members);
    m_directoryOffset = cdOffset;
}

// Builds directory and end record in memory and writes them at m_directoryOffset. With the single
// member "docs/" at offset 0, its local header takes 35 bytes, the directory entry 51 and the end
// record 22, so the file ends at 108 when there is no comment.
void ArchiveEngine::writeDirectory()
{
    std::vector<std::uint8_t> out;
    for (const MemberHeader& h : m_members) {
        std::uint8_t c[kCentralSize] = {};
        storeLe32(c, kCentralSignature);
        storeLe16(c + 4, h.versionMadeBy);
        storeLe16(c + 6, h.versionNeeded);
        storeLe16(c + 8, h.flags);
        storeLe16(c + 10, h.method);
        storeLe16(c + 12, h.time);
        storeLe16(c + 14, h.date);
        storeLe32(c + 16, h.crc);
        storeLe32(c + 20, static_cast<std::uint32_t>(h.compressedSize));
        storeLe32(c + 24, static_cast<std::uint32_t>(h.uncompressedSize));
        storeLe16(c + 28, static_cast<std::uint16_t>(h.name.size()));
        storeLe16(c + 30, static_cast<std::uint16_t>(h.extra.size()));
        storeLe16(c + 32, static_cast<std::uint16_t>(h.comment.size()));
        storeLe16(c + 36, h.internalAttributes);
        storeLe32(c + 38, h.externalAttributes);
        storeLe32(c + 42, static_cast<std::uint32_t>(h.localOffset));
        out.insert(out.end(), c, c + kCentralSize);
        out.insert(out.end(), h.name.begin(), h.name.end());
        out.insert(out.end(), h.extra.begin(), h.extra.end());
        out.insert(out.end(), h.comment.begin(), h.comment.end());
    }
    std::uint8_t e[kEndSize] = {};
    storeLe32(e, kEndSignature);
    storeLe16(e + 8, static_cast<std::uint16_t>(m_members.size()));
    storeLe16(e + 10, static_cast<std::uint16_t>(m_members.size()));
    storeLe32(e + 12, static_cast<std::uint32_t>(out.size()));
    storeLe32(e + 16, static_cast<std::uint32_t>(m_directoryOffset));
    storeLe16(e + 20, static_cast<std::uint16_t>(m_comment.size()));
    out.insert(out.end(), e, e + kEndSize);
    out.insert(out.end(), m_comment.begin(), m_comment.end());
    writeAt(m_directoryOffset, out.data(), out.size());
    // Flushed before the cut, which goes by path and not through the stream; the cut removes what
    // a longer earlier directory left behind the new end.
    if (std::fflush(m_file) != 0)
        fail(cause::Generic);
    std::error_code ec;
    std::filesystem::resize_file(m_path, m_directoryOffset + out.size(), ec);
    if (ec)
        fail(cause::Generic);
    m_dirty = false;
}

void ArchiveEngine::crypt(std::uint32_t length)
{
    if (!m_key.keyed())
        return;
    m_key.status = m_cipher.transform(m_key, m_buffer.data(), length, std::uint64_t{m_bufferIndex} * kBufferSize);
    // Only the last call of a member may end inside a buffer, so the next offset stays whole.
    m_bufferIndex += (length + kBufferSize - 1) / kBufferSize;
    // A buffer the cipher did not transform must never reach the file or the caller.
    if (m_key.status != 0)
        fail(cause::CipherFailed);
}

// Wrong state gives false and changes nothing; overlong fields throw before the member is added.
// Sizes and CRC go into the local header as zeros, for endMember to fill in.
bool ArchiveEngine::beginMember(MemberHeader header, int level)
{
    if (m_file == nullptr || m_readOnly || m_open != Open::None || m_members.size() >= kMaxMembers)
        return false;
    if (header.name.empty())
        header.name = "file" + std::to_string(m_members.size());
    if (header.name.size() > 0xFFFF || header.extra.size() > 0xFFFF || header.comment.size() > 0xFFFF)
        fail(cause::TooLongName);
    if (level < -1 || level > 9)
        level = -1;
    const bool folder = header.isFolder();
    header.method = (level == 0 || folder) ? 0 : 8;
    // Keeps the host system in the high byte and sets the version in the low one: 0x0B17 becomes
    // 0x0B14.
    header.versionMadeBy = static_cast<std::uint16_t>((header.versionMadeBy & 0xFF00) | 20);
    header.versionNeeded = folder ? 10 : 20;
    header.flags = 0;
    header.crc = 0;
    header.compressedSize = header.uncompressedSize = 0;
    header.localOffset = m_directoryOffset;

    std::vector<std::uint8_t> local(kLocalSize);
    storeLe32(local.data(), kLocalSignature);
    storeLe16(local.data() + 4, header.versionNeeded);
    storeLe16(local.data() + 8, header.method);
    storeLe16(local.data() + 10, header.time);
    storeLe16(local.data() + 12, header.date);
    storeLe16(local.data() + 26, static_cast<std::uint16_t>(header.name.size()));
    storeLe16(local.data() + 28, static_cast<std::uint16_t>(header.extra.size()));
    local.insert(local.end(), header.name.begin(), header.name.end());
    local.insert(local.end(), header.extra.begin(), header.extra.end());
    m_dirty = true;
    m_nameIndexValid = false;
    m_members.push_back(std::move(header));
    m_open = Open::Writing; // from here on a failure is undone by endMember(true)
    m_writePos = m_directoryOffset + local.size();
    m_pending = 0;
    m_buffer.resize(m_span); // kept between members: one allocation, not one per member
    writeAt(m_directoryOffset, local.data(), local.size());
    if (m_members.back().method == 8) {
        m_zlib = z_stream{};
        // Negative window bits ask for a raw deflate stream without zlib's header and trailer;
        // openMember must use the same value.
        const int r = deflateInit2(&m_zlib, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (r != Z_OK)
            fail(zlibCause(r));
        m_zlibActive = true;
    }
    return true;
}

// Enciphers in place before writing, so the file receives the transformed bytes. It is called for
// a full span or for a member's last bytes, which keeps the cipher's calls on whole buffers.
void ArchiveEngine::flushBuffer()
{
    crypt(m_pending);
    writeAt(m_writePos, m_buffer.data(), m_pending);
    m_writePos += m_pending;
    m_members.back().compressedSize += m_pending;
    m_pending = 0;
}

// The CRC and plain size are taken from the input before compression. An error leaves the member
// open, and the caller then has to end it with endMember(true).
bool ArchiveEngine::writeMember(const void* data, std::uint32_t length)
{
    if (m_open != Open::Writing)
        return false;
    MemberHeader& h = m_members.back();
    const auto* in = static_cast<const std::uint8_t*>(data);
    h.crc = static_cast<std::uint32_t>(crc32(h.crc, in, length));
    h.uncompressedSize += length;
    if (h.method == 0) {
        // With a span of 100, 70 bytes pending and 50 arriving, 30 fill the buffer and are
        // flushed, and 20 stay pending.
        while (length > 0) {
            const std::uint32_t n = std::min(length, m_span - m_pending);
            std::memcpy(m_buffer.data() + m_pending, in, n);
            m_pending += n;
            in += n;
            length -= n;
            if (m_pending == m_span)
                flushBuffer();
        }
        return true;
    }
    m_zlib.next_in = const_cast<Bytef*>(in);
    m_zlib.avail_in = length;
    while (m_zlib.avail_in > 0) {
        m_zlib.next_out = m_buffer.data() + m_pending;
        m_zlib.avail_out = m_span - m_pending;
        const int r = deflate(&m_zlib, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR)
            fail(zlibCause(r));
        m_pending = m_span - m_zlib.avail_out;
        // Emptied as soon as it is full, so deflate finds output room on the next call.
        if (m_pending == m_span)
            flushBuffer();
    }
    return true;
}

void ArchiveEngine::dropMember()
{
    if (m_zlibActive) {
        deflateEnd(&m_zlib);
        m_zlibActive = false;
    }
    // Read before pop_back, which destroys the header holding it.
    const std::uint64_t cut = m_members.back().localOffset;
    m_members.pop_back();
    m_nameIndexValid = false;
    m_directoryOffset = cut;
    m_open = Open::None;
    wipe(m_key);
    m_pending = 0;
    // The directory written at close goes where the dropped member began.
    if (std::fflush(m_file) == 0) {
        std::error_code ec;
        std::filesystem::resize_file(m_path, cut, ec);
    }
}

bool ArchiveEngine::endMember(bool afterException)
{
    if (m_open != Open::Writing)
        return false;
    if (afterException) {
        dropMember();
        return true;
    }
    try {
        MemberHeader& h = m_members.back();
        if (h.method == 8) {
            m_zlib.next_in = nullptr;
            m_zlib.avail_in = 0;
            // Z_FINISH is repeated until zlib reports the stream's end, with a flush whenever the
            // span is full. Even an empty member yields a few stored bytes this way, which
            // readMember allows for.
            for (;;) {
                if (m_pending == m_span)
                    flushBuffer();
                m_zlib.next_out = m_buffer.data() + m_pending;
                m_zlib.avail_out = m_span - m_pending;
                const int r = deflate(&m_zlib, Z_FINISH);
                m_pending = m_span - m_zlib.avail_out;
                if (r == Z_STREAM_END)
                    break;
                if (r != Z_OK && r != Z_BUF_ERROR)
                    fail(zlibCause(r));
            }
        }
        if (m_pending > 0)
            flushBuffer();
        if (m_zlibActive) {
            deflateEnd(&m_zlib);
            m_zlibActive = false;
        }
        std::uint8_t sizes[12];
        storeLe32(sizes, h.crc);
        storeLe32(sizes + 4, static_cast<std::uint32_t>(h.compressedSize));
        storeLe32(sizes + 8, static_cast<std::uint32_t>(h.uncompressedSize));
        // Fills the zeros beginMember left at bytes 14 to 25 of the local header: CRC, stored size
        // and plain size, now that they are final.
        writeAt(h.localOffset + 14, sizes, sizeof sizes);
    } catch (...) {
        dropMember();
        throw;
    }
    // Moved only after everything has been written, so until then a failure falls back to the
    // member's start.
    m_directoryOffset = m_writePos;
    m_open = Open::None;
    wipe(m_key);
    autoWriteOut();
    return true;
}

bool ArchiveEngine::openMember(std::size_t index)
{
    if (m_file == nullptr || m_open != Open::None || index >= m_members.size())
        return false;
    const MemberHeader& h = m_members[index];
    std::uint8_t local[kLocalSize];
    readAt(h.localOffset, local, sizeof local);
    if (loadLe32(local) != kLocalSignature)
        fail(cause::BadZip);
    if ((h.flags & 1) != 0)
        fail(cause::Encrypted);
    if (h.method != 0 && h.method != 8)
        fail(cause::BadZip);
    // The lengths come from the local header, since its extra field may differ from the
    // directory's. A member at offset 0 with a name of 13 bytes and no extra field has its data at
    // 43.
    const std::uint64_t data = h.localOffset + kLocalSize + loadLe16(local + 26) + loadLe16(local + 28);
    if (data + h.compressedSize > m_directoryOffset)
        fail(cause::BadZip);
    if (h.method == 8) {
        m_zlib = z_stream{};
        const int r = inflateInit2(&m_zlib, -15);
        if (r != Z_OK)
            fail(zlibCause(r));
        m_zlibActive = true;
    }
    m_buffer.resize(m_span); // kept between members: one allocation, not one per member
    m_index = index;
    m_readPos = data;
    m_storedLeft = h.compressedSize;
    m_plainLeft = h.uncompressedSize;
    m_crc = 0;
    m_inputAt = m_inputLength = 0;
    // Set last, so a failure above leaves the engine with no member open.
    m_open = Open::Reading;
    return true;
}

// Returns the bytes delivered, fewer than asked for only when the member ends, and 0 after that or
// when no member is open. Damaged data throws and leaves the member open for closeMember(true).
std::uint32_t ArchiveEngine::readMember(void* out, std::uint32_t length)
{
    if (m_open != Open::Reading || out == nullptr || length == 0)
        return 0;
    const MemberHeader& h = m_members[m_index];
    // Nothing to deliver but stored bytes left (an empty deflate stream): they are read all the same,
    // so that every buffer passes the cipher as it did when written.
    while (m_plainLeft == 0 && m_storedLeft > 0) {
        const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_span, m_storedLeft));
        readAt(m_readPos, m_buffer.data(), k);
        crypt(k);
        m_readPos += k;
        m_storedLeft -= k;
    }
    auto* o = static_cast<std::uint8_t*>(out);
    std::uint32_t delivered = 0;
    while (delivered < length && m_plainLeft > 0) {
        if (m_inputLength == 0) {
            if (m_storedLeft == 0)
                fail(cause::BadZip); // the stored data ends before the plain size is reached
            const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_span, m_storedLeft));
            readAt(m_readPos, m_buffer.data(), k);
            crypt(k);
            m_readPos += k;
            m_storedLeft -= k;
            m_inputAt = 0;
            m_inputLength = k;
        }
        // Also limited by the plain size still due, so a stream that holds more than its header
        // states cannot deliver the surplus.
        const auto room = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - delivered, m_plainLeft));
        std::uint32_t produced = 0;
        if (h.method == 0) {
            produced = std::min(room, m_inputLength);
            std::memcpy(o + delivered, m_buffer.data() + m_inputAt, produced);
            m_inputAt += produced;
            m_inputLength -= produced;
        } else {
            m_zlib.next_in = m_buffer.data() + m_inputAt;
            m_zlib.avail_in = m_inputLength;
            m_zlib.next_out = o + delivered;
            m_zlib.avail_out = room;
            const int r = inflate(&m_zlib, Z_SYNC_FLUSH);
            m_inputAt += m_inputLength - m_zlib.avail_in;
            m_inputLength = m_zlib.avail_in;
            produced = room - m_zlib.avail_out;
            // A stream that ends just as the room fills passes here; if plain bytes are still due,
            // the next pass fails instead.
            if (r == Z_STREAM_END && produced < room && m_plainLeft > produced)
                fail(cause::BadZip); // the stream ends short of the plain size
            if (r != Z_OK && r != Z_STREAM_END && r != Z_NEED_DICT && !(r == Z_BUF_ERROR && produced > 0))
                fail(r == Z_BUF_ERROR ? cause::BadZip : zlibCause(r));
        }
        m_crc = static_cast<std::uint32_t>(crc32(m_crc, o + delivered, produced));
        delivered += produced;
        m_plainLeft -= produced;
    }
    return delivered;
}

// Gives 0 when no member is being read, -1 when it was closed before all plain bytes were read,
// and 1 otherwise. The CRC is judged only after a complete read, as a partial one cannot match it.
// State and key are cleared before BadCrc is thrown, so another member can be opened afterwards.
int ArchiveEngine::closeMember(bool afterException)
{
    if (m_open != Open::Reading)
        return 0;
    const bool complete = m_plainLeft == 0;
    const bool crcOk = m_crc == m_members[m_index].crc;
    if (m_zlibActive) {
        inflateEnd(&m_zlib);
        m_zlibActive = false;
    }
    m_open = Open::None;
    wipe(m_key);
    if (afterException)
        return 1;
    if (!complete)
        return -1;
    if (!crcOk)
        fail(cause::BadCrc);
    return 1;
}

} // namespace zxp::archive
