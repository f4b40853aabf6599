/*
 * Reads small text files whole or not at all, and picks single values out of their text. A caller
 * resolves a sysfs folder once with sysFolder and passes the result to readSysAttribute, which
 * goes through readSysFile to the bounded readSmallFile, then trims and checks the bytes.
 * Containment is tested in sysFolder alone, so that order matters. Failure comes back as nullopt,
 * without a reason.
 */
#include "enterprise/sysinfo/SysFiles.h"

#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zxp::sysinfo {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /sys2 is not below /sys, while a path equal to base counts as
// below. Both paths must be canonical, since a ".." would be compared as plain text.
bool isBelow(const fs::path& path, const fs::path& base)
{
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p)
        if (p == path.end() || *p != *b)
            return false;
    return true;
}

} // namespace

std::optional<std::string> readSmallFile(const fs::path& file, std::size_t bound, bool followLinks)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; O_NOFOLLOW refuses a link
    // in the last component only.
    const platform::UniqueFd in(
        ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
    if (!in.valid())
        return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        // Tested after appending: a file of exactly bound bytes passes, one byte more fails the
        // read.
        if (text.size() > bound)
            return std::nullopt;
    }
    return text;
}

std::optional<fs::path> sysFolder(const fs::path& root, const fs::path& dir)
{
    std::error_code ec;
    const fs::path sys = fs::canonical(root / "sys", ec);
    if (ec)
        return std::nullopt;
    fs::path real = fs::canonical(dir, ec);
    if (ec || !isBelow(real, sys))
        return std::nullopt;
    return real;
}

std::optional<std::string> readSysFile(const fs::path& folder, std::string_view name)
{
    return readSmallFile(folder / name, kAttributeBound);
}

std::optional<std::string> readSysAttribute(const fs::path& folder, std::string_view name)
{
    auto text = readSysFile(folder, name);
    if (!text)
        return std::nullopt;
    // Takes off a single line feed, so a second one before it stays in the value.
    if (!text->empty() && text->back() == '\n')
        text->pop_back();
    if (text->empty() || !isValidUtf8(*text))
        return std::nullopt;
    return text;
}

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key)
{
    std::optional<std::string> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The '=' must follow the key at once: ID matches ID=x but not ID_LIKE=x. A bare ID= also
        // passes and gives an empty value, not nullopt.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
            continue;
        std::string_view raw = line.substr(key.size() + 1);
        std::string value;
        char quote = 0;
        bool escaped = false;
        for (const char c : raw) {
            // A pending escape is settled before quotes are looked at, so an escaped double quote
            // is added to the value instead of closing it.
            if (escaped) {
                value += c;
                escaped = false;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == '\\' && quote != '\'') {
                escaped = true;
            } else {
                value += c;
            }
        }
        // The last assignment wins, as when the file is sourced.
        found = std::move(value);
    }
    return found;
}

bool isValidUtf8(std::string_view text)
{
    return platform::toUtf16(text).has_value();
}

} // namespace zxp::sysinfo
