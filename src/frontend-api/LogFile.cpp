#include "frontend-api/LogFile.h"

#include "platform/text/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::feapi {

std::u16string_view cutText(std::u16string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t n = limit;
    // Never leave half of a surrogate pair at the end.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    return text.substr(0, n);
}

bool appendLogText(const std::filesystem::path& file, std::u16string_view text)
{
    const auto narrow = platform::toUtf8(cutText(text, kMaxLogText));
    if (!narrow)
        return false;
    std::string bytes;
    bytes.reserve(narrow->size() + 16);
    for (char c : *narrow) {
        if (c == '\n')
            bytes.push_back('\r');
        bytes.push_back(c);
    }
    if (bytes.empty())
        return true;
    // Append mode makes each write land whole at the end, whoever else writes the file. The log
    // may sit in a folder others can write: a link placed there is not followed, a file another
    // account owns (or a pipe it waits on) gets nothing, and a new log is the caller's alone.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_DSYNC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return true;
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return true;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

} // namespace zxp::feapi
