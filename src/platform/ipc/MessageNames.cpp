// Registered message names of the session: the first process to register a name gives it the next
// id from 0xC000, and every process of the session gets that id for it afterwards.
//
// <session runtime>/wnd/messages, little-endian, changed only under its exclusive flock:
//   header: u32 magic "ZXPN", u32 version (1); then one record a name, in id order:
//   u16 id, u16 length in UTF-16 units (1..255), the name as UTF-16LE.
// A record cut short by a writer that died is dropped (nobody can have been given its id).
#include "platform/ipc/MessageNames.h"

#include "base/ByteOrder.h"
#include "platform/ipc/WindowDirectory.h"
#include "platform/named/FileUtil.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform::ipc {
using namespace zxp::win;

namespace {

constexpr std::uint32_t kMagic = 0x4E50585A; // "ZXPN"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeader = 8;
constexpr std::uint32_t kFirstId = 0xC000;
constexpr std::uint32_t kLastId = 0xFFFF;
constexpr std::size_t kMaxTableSize = kHeader + (kLastId - kFirstId + 1) * (4 + 2 * kMaxMessageNameLength);

// Appends the low n bytes (2 or 4) of v as a little-endian field.
void put(std::vector<unsigned char>& b, std::uint32_t v, std::size_t n)
{
    unsigned char field[4];
    storeLe32(field, v);
    b.insert(b.end(), field, field + n);
}

class LockedTable
{
public:
    explicit LockedTable(int dir)
    {
        m_fd.reset(::openat(dir, "messages", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_fd.get() >= 0 && flockRetry(m_fd.get(), LOCK_EX) != 0)
            m_fd.reset();
    }
    int fd() const { return m_fd.get(); }

private:
    UniqueFd m_fd;
};

} // namespace

std::uint32_t registerMessageName(std::u16string_view name, LSTATUS& status)
{
    if (name.empty() || name.size() > kMaxMessageNameLength) {
        status = ERROR_INVALID_PARAMETER;
        return 0;
    }
    WindowDirectory dir;
    if ((status = dir.open()) != ERROR_SUCCESS)
        return 0;
    LockedTable table(dir.fd());
    struct stat st
    {};
    if (table.fd() < 0 || ::fstat(table.fd(), &st) != 0) {
        status = ERROR_ACCESS_DENIED;
        return 0;
    }
    if (std::uint64_t(st.st_size) > kMaxTableSize) {
        status = ERROR_INVALID_DATA;
        return 0;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    if (!bytes.empty() && ::pread(table.fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        status = ERROR_ACCESS_DENIED;
        return 0;
    }
    if (bytes.size() < kHeader) {
        // New, or its header was never finished: nothing was handed out from it.
        bytes.clear();
        put(bytes, kMagic, 4);
        put(bytes, kVersion, 4);
        if (::ftruncate(table.fd(), 0) != 0 || !writeAll(table.fd(), bytes.data(), bytes.size(), 0)) {
            status = ERROR_ACCESS_DENIED;
            return 0;
        }
    } else if (loadLe32(bytes.data()) != kMagic || loadLe32(bytes.data() + 4) != kVersion) {
        status = ERROR_INVALID_DATA;
        return 0;
    }

    std::size_t at = kHeader;
    std::uint32_t next = kFirstId;
    while (at + 4 <= bytes.size()) {
        std::uint32_t id = loadLe16(bytes.data() + at);
        std::uint32_t length = loadLe16(bytes.data() + at + 2);
        if (id != next || length == 0 || length > kMaxMessageNameLength) {
            status = ERROR_INVALID_DATA;
            return 0;
        }
        if (at + 4 + 2 * length > bytes.size())
            break;
        std::u16string known(length, u'\0');
        for (std::uint32_t i = 0; i < length; ++i)
            known[i] = static_cast<char16_t>(loadLe16(bytes.data() + at + 4 + 2 * i));
        if (equalsNoCase(known, name)) {
            status = ERROR_SUCCESS;
            return id;
        }
        at += 4 + 2 * length;
        ++next;
    }
    if (next > kLastId) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    std::vector<unsigned char> record;
    put(record, next, 2);
    put(record, static_cast<std::uint32_t>(name.size()), 2);
    for (char16_t c : name)
        put(record, c, 2);
    if (::ftruncate(table.fd(), static_cast<off_t>(at)) != 0 ||
        !writeAll(table.fd(), record.data(), record.size(), static_cast<off_t>(at))) {
        status = ERROR_ACCESS_DENIED;
        return 0;
    }
    status = ERROR_SUCCESS;
    return next;
}

} // namespace zxp::platform::ipc
