/*
 * Writes, walks and extracts bundles over plain file descriptors. Creation lays down a header
 * directly followed by an end record; an append overwrites that end record with an entry and
 * writes a new one behind it, so each successful call leaves a complete bundle. Reading follows
 * the descriptor's offset: OpenBundle sets it to the first entry, and ReadBundleEntryHeader moves
 * it on by one entry and gives the offset and size that ExtractBundleEntry takes. readAt and
 * writeAt work at explicit positions and leave the bundle's offset alone, so a step that needs it
 * elsewhere calls seekTo.
 */
#include "mail/outlook/bundle/AttachmentBundle.h"

#include "base/ByteOrder.h"
#include "platform/SecureBuffer.h"
#include "platform/WinError.h"
#include "platform/file/AtomicFile.h"
#include "platform/file/KernelCopy.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail::bundle {

namespace {

// Data moves in 1 MiB pieces; the output is the same as in any other piece size.
constexpr std::size_t kCopyPiece = 1024 * 1024;
// The largest size the 32-bit dataSize field holds. At 4 GiB exactly, one byte more, the cast in
// AppendBundleEntry would give 0.
constexpr std::uint64_t kMaxDataSize = 0xFFFFFFFFull;

using Record = unsigned char[kRecordSize];

// `Record` as a parameter is just a pointer, so CreateBundle can pass a place inside a larger
// array. The caller must provide 16 writable bytes there.
void encodeHeader(Record out)
{
    std::memcpy(out, kBundleMagic.data(), 8);
    storeLe32(out + offsetof(BundleHeader, version), kBundleVersion);
    storeLe32(out + offsetof(BundleHeader, reserved), 0);
}

// `tag` must hold at least 4 bytes; exactly 4 are copied, without a terminator.
void encodeEntryHeader(Record out, std::string_view tag, std::uint32_t kind, std::uint32_t dataSize,
                       std::uint32_t nameLength)
{
    std::memcpy(out, tag.data(), 4);
    storeLe32(out + offsetof(BundleEntryHeader, kind), kind);
    storeLe32(out + offsetof(BundleEntryHeader, dataSize), dataSize);
    storeLe32(out + offsetof(BundleEntryHeader, nameLength), nameLength);
}

// The two zero lengths are what ReadBundleEntryHeader stops on. An entry never looks like this,
// even for an empty source, because AppendBundleEntry refuses an empty name.
void encodeEndRecord(Record out)
{
    encodeEntryHeader(out, kEndTag, 0, 0, 0);
}

// Whole writes and reads at a position: a short transfer is a failure, EINTR is not.
bool writeAt(int fd, const void* data, std::size_t size, std::uint64_t at)
{
    auto p = static_cast<const unsigned char*>(data);
    while (size != 0) {
        ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too: retrying a write that makes no progress could loop
        // forever.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool readAt(int fd, void* data, std::size_t size, std::uint64_t at)
{
    auto p = static_cast<unsigned char*>(data);
    while (size != 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the whole range was read.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The copy buffer, no larger than the copy needs: it carries the details text among others, so it
// is wiped when it goes.
struct CopyBuffer
{
    // The size is held between 1 byte and 1 MiB: a rest of 500 bytes gets 500, one of 3,000,000
    // gets 1,048,576 and is copied in three pieces. Allocation does not throw, so callers must
    // check `bytes` for null.
    explicit CopyBuffer(std::uint64_t copySize)
        : size(static_cast<std::size_t>(std::clamp<std::uint64_t>(copySize, 1, kCopyPiece))),
          bytes(new (std::nothrow) unsigned char[size])
    {}
    ~CopyBuffer() { secureWipe(bytes.get(), bytes ? size : 0); }
    // Must stay declared before `bytes`: members are initialised in declaration order, and the
    // allocation uses this value.
    std::size_t size;
    std::unique_ptr<unsigned char[]> bytes;
};

// Gives nothing for anything but a regular file, so callers also use it to turn away directories,
// FIFOs and devices.
std::optional<std::uint64_t> fileLength(int fd)
{
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> position(int fd)
{
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(at);
}

bool seekTo(int fd, std::uint64_t at)
{
    return ::lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0;
}

// Puts the bundle back as it was before an append: cut at the old end record and write it again.
void restoreEnd(int fd, std::uint64_t endRecordAt)
{
    Record end;
    encodeEndRecord(end);
    // The cut comes first so that the end record becomes the file's last 16 bytes, which is where
    // the next append looks for it.
    if (::ftruncate(fd, static_cast<off_t>(endRecordAt)) == 0)
        (void)writeAt(fd, end, sizeof end, endRecordAt);
    (void)seekTo(fd, endRecordAt + kRecordSize);
}

} // namespace

// The strict comparison refuses a name that is only the suffix: ".zentrox" fails, "a.zentrox"
// passes. It also keeps the subtraction from wrapping for short names.
bool hasSuffixNoCase(std::string_view name, std::string_view suffix)
{
    return name.size() > suffix.size() && platform::equalsNoCase(name.substr(name.size() - suffix.size()), suffix);
}

std::uint32_t CreateBundle(BundleHandle& out, const std::filesystem::path& path)
{
    // Closed before any check, and set again only once both records are written, so a failed call
    // leaves no open handle.
    out.close();
    if (path.empty())
        return code::MissingArgument;
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || !fileLength(fd.get()))
        return code::CannotCreate;
    // Header and end record go out together as 32 bytes, the smallest file AppendBundleEntry
    // accepts.
    unsigned char records[2 * kRecordSize];
    encodeHeader(records);
    encodeEndRecord(records + kRecordSize);
    if (!writeAt(fd.get(), records, sizeof records, 0) || !seekTo(fd.get(), sizeof records))
        return code::WriteFailed;
    out.fd = std::move(fd);
    return codes::Ok;
}

std::uint32_t AppendBundleEntry(BundleHandle& bundle, const std::filesystem::path& source, std::uint32_t kind)
{
    if (!bundle.valid() || source.empty())
        return code::MissingHandleOrSource;
    // Empty when the path ends in a slash.
    const std::string name = source.filename().string();
    if (name.empty() || name == "." || name == "..")
        return code::MissingArgument;
    // Only tests that the name converts to UTF-16; the entry stores the original bytes.
    if (!platform::toUtf16(name))
        return codes::fromWindowsError(win::ERROR_NO_UNICODE_TRANSLATION);

    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before fileLength
    // could refuse it.
    platform::UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!src.valid())
        return code::MissingArgument;
    auto sourceSize = fileLength(src.get());
    if (!sourceSize)
        return code::MissingArgument;
    // The size field has 32 bits: a larger source would be stored cut and corrupt the bundle.
    if (*sourceSize > kMaxDataSize)
        return code::SourceTooLarge;

    const int fd = bundle.fd.get();
    auto bundleSize = fileLength(fd);
    if (!bundleSize || *bundleSize < 2 * kRecordSize)
        return code::ReadFailed;
    const std::uint64_t endRecordAt = *bundleSize - kRecordSize;

    Record header;
    encodeEntryHeader(header, kEntryTag, kind, static_cast<std::uint32_t>(*sourceSize),
                      static_cast<std::uint32_t>(name.size()));
    std::uint64_t at = endRecordAt;
    // From the next write on the old end record is gone, so every failure must return through this
    // to restore it.
    auto fail = [&](std::uint32_t status) {
        restoreEnd(fd, endRecordAt);
        return status;
    };
    if (!writeAt(fd, header, sizeof header, at) || !writeAt(fd, name.data(), name.size(), at + kRecordSize))
        return fail(code::WriteFailed);
    // In a fresh 32-byte bundle, a source "a.zxp" of 100 bytes puts its entry header at 16, the
    // name at 32, the data at 37 and the new end record at 137, for a file of 153 bytes.
    at += kRecordSize + name.size();

    // The kernel copies what it can without the bytes passing through here; the buffer takes the
    // rest and tells a failed read from a failed write.
    const std::uint64_t copied = platform::copyInKernel(src.get(), 0, fd, at, *sourceSize);
    at += copied;
    if (copied < *sourceSize) {
        CopyBuffer buffer(*sourceSize - copied);
        if (!buffer.bytes)
            return fail(code::NoMemory);
        for (std::uint64_t left = *sourceSize - copied; left != 0;) {
            const std::size_t piece = left < buffer.size ? static_cast<std::size_t>(left) : buffer.size;
            // `left` starts at the size less what the kernel copied, so the first read begins at
            // `copied`. A source that has shrunk since its size was taken fails here and the
            // append is undone.
            if (!readAt(src.get(), buffer.bytes.get(), piece, *sourceSize - left))
                return fail(code::ReadFailed);
            if (!writeAt(fd, buffer.bytes.get(), piece, at))
                return fail(code::WriteFailed);
            at += piece;
            left -= piece;
        }
    }
    Record end;
    encodeEndRecord(end);
    if (!writeAt(fd, end, sizeof end, at))
        return fail(code::WriteFailed);
    // A source that grew while it was copied leaves nothing of its tail behind the end record.
    if (::ftruncate(fd, static_cast<off_t>(at + kRecordSize)) != 0 || !seekTo(fd, at + kRecordSize))
        return fail(code::WriteFailed);
    return codes::Ok;
}

std::uint32_t OpenBundle(BundleHandle& out, const std::filesystem::path& path)
{
    out.close();
    if (path.empty())
        return code::MissingArgument;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || !fileLength(fd.get()))
        return code::CannotCreate;
    Record header;
    if (!readAt(fd.get(), header, sizeof header, 0))
        return code::ReadFailed;
    // The reserved field is not compared, so its value does not reject a bundle.
    if (std::memcmp(header, kBundleMagic.data(), 8) != 0 ||
        loadLe32(header + offsetof(BundleHeader, version)) != kBundleVersion)
        return code::NotBundle;
    if (!seekTo(fd.get(), kRecordSize))
        return code::ReadFailed;
    out.fd = std::move(fd);
    return codes::Ok;
}

std::uint32_t ReadBundleEntryHeader(BundleHandle& bundle, std::string* name, std::size_t nameLimit,
                                    std::uint32_t& dataSize, std::uint32_t& kind, std::uint64_t& dataOffset)
{
    if (!bundle.valid())
        return code::MissingArgument;
    const int fd = bundle.fd.get();
    auto at = position(fd);
    auto length = fileLength(fd);
    if (!at || !length)
        return code::ReadFailed;
    Record header;
    if (*at + kRecordSize > *length || !readAt(fd, header, sizeof header, *at))
        return code::ReadFailed;
    const std::uint32_t storedKind = loadLe32(header + offsetof(BundleEntryHeader, kind));
    const std::uint32_t storedSize = loadLe32(header + offsetof(BundleEntryHeader, dataSize));
    const std::uint32_t nameLength = loadLe32(header + offsetof(BundleEntryHeader, nameLength));
    // Tested before the tag, since the end record carries a different one and would otherwise be
    // reported as BadEntryTag.
    if (storedSize == 0 && nameLength == 0)
        return code::EndOfBundle;
    if (std::memcmp(header, kEntryTag.data(), 4) != 0)
        return code::BadEntryTag;
    const std::uint64_t nameAt = *at + kRecordSize;
    // The sum is 64 bits wide, so two lengths near 4 GiB cannot wrap round and slip under the
    // file's length.
    const std::uint64_t next = nameAt + nameLength + storedSize;
    if (next > *length)
        return code::ReadFailed;
    if (name != nullptr) {
        // One byte past the limit tells whether the limit splits a character.
        std::string stored(std::min<std::uint64_t>(nameLength, std::uint64_t(nameLimit) + 1), '\0');
        if (!readAt(fd, stored.data(), stored.size(), nameAt))
            return code::ReadFailed;
        // With a limit of 260 and a 300-byte name, 261 bytes were read; a character that straddles
        // byte 260 is dropped whole.
        stored.resize(platform::utf8Prefix(stored, nameLimit).size());
        *name = std::move(stored);
    }
    // Moves only after every check and the name read, which is what keeps the position in place on
    // failure.
    if (!seekTo(fd, next))
        return code::ReadFailed;
    dataSize = storedSize;
    kind = storedKind;
    dataOffset = nameAt + nameLength;
    return codes::Ok;
}

std::uint32_t ReadFirstBundleEntry(BundleHandle& bundle, std::string* name, std::size_t nameLimit,
                                   std::uint32_t& dataSize, std::uint32_t& kind, std::uint64_t& dataOffset)
{
    if (!bundle.valid())
        return code::MissingArgument;
    // Goes back to offset 16, just behind the bundle header, so a walk can be restarted from any
    // position.
    if (!seekTo(bundle.fd.get(), kRecordSize))
        return code::ReadFailed;
    return ReadBundleEntryHeader(bundle, name, nameLimit, dataSize, kind, dataOffset);
}

std::uint32_t ExtractBundleEntry(BundleHandle& bundle, std::uint64_t dataOffset, std::uint32_t dataSize,
                                 const std::filesystem::path& target)
{
    if (!bundle.valid() || target.empty())
        return code::MissingArgument;
    const int fd = bundle.fd.get();
    auto length = fileLength(fd);
    // Subtracting after the first comparison avoids a sum that could wrap. In a 153-byte bundle,
    // offset 37 leaves 116 bytes, so a size of 100 passes.
    if (!length || dataOffset > *length || dataSize > *length - dataOffset)
        return code::ReadFailed;
    AtomicFileWriter writer;
    AtomicFileWriter::Options options;
    options.sync = false;
    // The writer's open, write and commit return something that tests true on failure.
    if (writer.open(target, std::move(options)))
        return code::CannotCreate;
    const std::uint64_t copied = platform::copyInKernel(fd, dataOffset, writer.fd(), 0, dataSize);
    if (copied < dataSize) {
        CopyBuffer buffer(dataSize - copied);
        if (!buffer.bytes)
            return code::NoMemory;
        // The kernel copy was given explicit offsets, while write() takes none, so the writer's
        // descriptor has to be placed behind the bytes already copied.
        if (!seekTo(writer.fd(), copied))
            return code::WriteFailed;
        for (std::uint64_t done = copied; done < dataSize;) {
            const std::size_t piece = std::min<std::uint64_t>(dataSize - done, buffer.size);
            if (!readAt(fd, buffer.bytes.get(), piece, dataOffset + done))
                return code::ReadFailed;
            if (writer.write({buffer.bytes.get(), piece}))
                return code::WriteFailed;
            done += piece;
        }
    }
    // Returns before this point leave the new file uncommitted, so the target keeps its old
    // content.
    if (writer.commit())
        return code::CannotCreate;
    return codes::Ok;
}

std::uint32_t ReadBundleEntries(BundleHandle& bundle, std::vector<BundleEntry>& entries)
{
    entries.clear();
    BundleEntry entry;
    std::uint32_t status =
        ReadFirstBundleEntry(bundle, &entry.name, kNameReadLimit, entry.dataSize, entry.kind, entry.dataOffset);
    // Ends for any file: a successful read moves on by at least 17 bytes, as an entry with neither
    // name nor data counts as the end record.
    while (status == codes::Ok) {
        entries.push_back(std::move(entry));
        // The name was moved out, so the entry is reset before it is filled again.
        entry = {};
        status =
            ReadBundleEntryHeader(bundle, &entry.name, kNameReadLimit, entry.dataSize, entry.kind, entry.dataOffset);
    }
    return status == code::EndOfBundle ? codes::Ok : status;
}

} // namespace zxp::mail::bundle
