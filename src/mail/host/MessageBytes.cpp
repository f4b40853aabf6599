#include "mail/host/MessageBytes.h"

#include "platform/sys/SideBySide.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail {
namespace {

GByteArray* arrayOf(_GMimeStream* stream)
{
    return stream != nullptr ? g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream)) : nullptr;
}

// A message buffer is large and filled once, front to back. Asking for huge pages before it is
// touched saves a page fault for every 4 KiB of it, which costs more than the copying itself on
// machines where faults are dear (virtual machines whose host backs memory on first touch). There
// the first touch of each huge page still waits on the host, so the pages are brought in up front
// by a few threads side by side, not one by one under the copy. Where huge pages or populating are
// not available the advice changes nothing and the copy faults the pages in as before.
void adviseLarge(GByteArray* array, std::size_t size)
{
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (size < 2 * kHuge)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(array->data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
    if (last <= first)
        return;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    constexpr std::uintptr_t kPerThread = 16u << 20;
    const std::size_t threads = std::min<std::size_t>(4, (last - first) / kPerThread);
    if (threads < 2)
        return;
    const std::uintptr_t share = ((last - first) / threads + kHuge - 1) & ~(kHuge - 1);
    platform::sideBySide(threads, [&](std::size_t t) {
        const std::uintptr_t from = std::min(last, first + t * share);
        const std::uintptr_t to = std::min(last, from + share);
        if (to > from)
            (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
}

// Room for `size` bytes, the length left as it is.
void reserve(GByteArray* array, std::size_t size)
{
    const guint length = array->len;
    if (size > length) {
        g_byte_array_set_size(array, static_cast<guint>(size));
        g_byte_array_set_size(array, length);
    }
    adviseLarge(array, size);
}

// Reads `fd` to its end into `array`, first sized from the file when it is a regular one; a pipe grows
// the array by doubling, which realloc does for large blocks without copying.
std::error_code readInto(int fd, std::size_t maxSize, GByteArray* array)
{
    std::size_t expected = 0; // a regular file's size and one more, to see its end in one read
    struct stat st
    {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > maxSize)
            return std::make_error_code(std::errc::file_too_large);
        expected = static_cast<std::size_t>(st.st_size) + 1;
    }
    constexpr std::size_t kPiece = 1u << 20;
    for (;;) {
        const std::size_t have = array->len;
        const std::size_t room = have < expected ? expected - have : std::max<std::size_t>(kPiece, have / 2);
        reserve(array, std::min(have + room, maxSize + 1));
        g_byte_array_set_size(array, static_cast<guint>(std::min(have + room, maxSize + 1)));
        const ssize_t got = ::read(fd, array->data + have, array->len - have);
        const int error = errno;
        g_byte_array_set_size(array, static_cast<guint>(have + (got > 0 ? static_cast<std::size_t>(got) : 0)));
        if (got < 0 && error == EINTR)
            continue;
        if (got < 0)
            return {error, std::generic_category()};
        if (array->len > maxSize)
            return std::make_error_code(std::errc::file_too_large);
        if (got == 0)
            return {};
    }
}

} // namespace

MessageBytes::~MessageBytes()
{
    if (m_stream != nullptr)
        g_object_unref(m_stream);
}

MessageBytes::MessageBytes(const MessageBytes& other) : m_stream(other.m_stream)
{
    if (m_stream != nullptr)
        g_object_ref(m_stream);
}

MessageBytes& MessageBytes::operator=(const MessageBytes& other)
{
    if (this != &other) {
        MessageBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

MessageBytes::MessageBytes(MessageBytes&& other) noexcept : m_stream(other.m_stream)
{
    other.m_stream = nullptr;
}

MessageBytes& MessageBytes::operator=(MessageBytes&& other) noexcept
{
    if (this != &other) {
        if (m_stream != nullptr)
            g_object_unref(m_stream);
        m_stream = other.m_stream;
        other.m_stream = nullptr;
    }
    return *this;
}

MessageBytes MessageBytes::fromArray(GByteArray* array)
{
    MessageBytes out;
    out.m_stream = g_mime_stream_mem_new_with_byte_array(array);
    return out;
}

MessageBytes MessageBytes::withCapacity(std::size_t size)
{
    GByteArray* array = g_byte_array_new();
    reserve(array, std::min<std::size_t>(size, G_MAXUINT));
    return fromArray(array);
}

MessageBytes MessageBytes::filled(std::size_t size, const std::function<void(std::uint8_t*)>& fill)
{
    if (size > G_MAXUINT - 1)
        return {};
    GByteArray* array = g_byte_array_new();
    reserve(array, size);
    g_byte_array_set_size(array, static_cast<guint>(size));
    fill(array->data);
    return fromArray(array);
}

MessageBytes MessageBytes::copyOf(std::span<const std::uint8_t> bytes)
{
    GByteArray* array = g_byte_array_new();
    reserve(array, bytes.size());
    if (!bytes.empty())
        g_byte_array_append(array, bytes.data(), static_cast<guint>(bytes.size()));
    return fromArray(array);
}

std::error_code MessageBytes::read(std::FILE* in, std::size_t maxSize, MessageBytes& out)
{
    out = MessageBytes();
    const int fd = in != nullptr ? ::fileno(in) : -1;
    if (fd < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    GByteArray* array = g_byte_array_new();
    const std::error_code ec = readInto(fd, std::min<std::size_t>(maxSize, G_MAXUINT - 1), array);
    if (ec) {
        g_byte_array_free(array, TRUE);
        return ec;
    }
    out = fromArray(array);
    return {};
}

std::error_code MessageBytes::readFile(const std::filesystem::path& path, std::size_t maxSize, MessageBytes& out)
{
    out = MessageBytes();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {errno, std::generic_category()};
    GByteArray* array = g_byte_array_new();
    const std::error_code ec = readInto(fd, std::min<std::size_t>(maxSize, G_MAXUINT - 1), array);
    ::close(fd);
    if (ec) {
        g_byte_array_free(array, TRUE);
        return ec;
    }
    out = fromArray(array);
    return {};
}

const std::uint8_t* MessageBytes::data() const
{
    GByteArray* array = arrayOf(m_stream);
    return array != nullptr ? array->data : nullptr;
}

std::size_t MessageBytes::size() const
{
    GByteArray* array = arrayOf(m_stream);
    return array != nullptr ? array->len : 0;
}

} // namespace zxp::mail
