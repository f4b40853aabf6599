/*
 * Hands out drive slots to keys and remembers them in a small text file. Both lookups hold the
 * lock and read the file anew, so the file and not the map in memory decides. A slot is the
 * letter's distance from 'A', and 0 is the answer for no slot or any failure. A new assignment is
 * answered only once it has been stored.
 */
#include "outside/service/DriveSlots.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/file/AtomicFile.h"

namespace zxp::service {
namespace {

// A table beyond this size counts as damaged, which bounds what load reads into memory.
constexpr std::size_t kMaxTableBytes = 64 * 1024;

// Keys hold device paths, which may hold any byte but NUL: the table stores them as hex, one
// "<letter> <hex>" line per slot.
std::string hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Accepts only what hex writes: "2f" gives "/", while "2F" or an odd length is refused.
std::optional<std::string> unhex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[i + j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

} // namespace

// A missing table is an empty one; an unreadable or damaged one hands out nothing, so that no
// letter already given is given twice.
bool DriveSlots::load()
{
    m_slots.clear();
    // A symbolic link at the path makes the open fail with an error other than ENOENT, so it is
    // not taken for an empty table.
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Ends on end of file, a read error or too much data; only n == 0 is a complete table.
        if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxTableBytes) {
            ::close(fd);
            if (n != 0)
                return false;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const int letter = line.empty() ? 0 : line[0] - 'A';
        if (line.size() < 3 || line[1] != ' ' || letter < static_cast<int>(kFirstDriveSlot) ||
            letter > static_cast<int>(kLastDriveSlot))
            return false;
        const auto key = unhex(std::string_view(line).substr(2));
        const auto slot = static_cast<std::uint32_t>(letter);
        // A letter listed twice makes the whole table damaged, since either key could be its
        // owner.
        if (!key || m_slots.count(slot) != 0)
            return false;
        m_slots[slot] = *key;
    }
    return true;
}

std::uint32_t DriveSlots::existingSlot(const std::string& key)
{
    std::lock_guard hold(m_lock);
    if (!load())
        return 0;
    for (const auto& [slot, owner] : m_slots)
        if (owner == key)
            return slot;
    return 0;
}

std::uint32_t DriveSlots::slotFor(const std::string& key)
{
    std::lock_guard hold(m_lock);
    if (!load())
        return 0;
    for (const auto& [slot, owner] : m_slots)
        if (owner == key)
            return slot;
    // The lowest free letter is taken, and only after no existing entry matched the key.
    for (std::uint32_t slot = kFirstDriveSlot; slot <= kLastDriveSlot; ++slot) {
        if (m_slots.count(slot) != 0)
            continue;
        m_slots[slot] = key;
        std::string text;
        for (const auto& [s, owner] : m_slots)
            text += std::string(1, static_cast<char>('A' + s)) + " " + hex(owner) + "\n";
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        // A non-zero answer means the table was not stored, so the entry is taken back.
        if (replaceFileAtomically(m_file, bytes, {}, 0644)) {
            m_slots.erase(slot);
            return 0;
        }
        return slot;
    }
    return 0;
}

} // namespace zxp::service
