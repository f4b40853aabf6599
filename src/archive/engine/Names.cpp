/*
 * Works on archive member names as plain text, turns calendar times into FILETIME counts and
 * formats the names of key members. The functions keep no state: each result depends on the
 * arguments and, for local times, the time zone. The name check and the message shown for it read
 * the same character list, so a change to that list reaches both.
 */
#include "archive/engine/Names.h"

#include <algorithm>
#include <cstdio>

namespace zxp::archive {

namespace {

std::string_view trimSeparators(std::string_view s)
{
    while (!s.empty() && s.front() == '\\')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '\\')
        s.remove_suffix(1);
    return s;
}

std::string replaced(std::string_view s, char from, char to)
{
    std::string out(s);
    std::replace(out.begin(), out.end(), from, to);
    return out;
}

constexpr std::string_view kForbidden = "\\/:*?\"<>|";

} // namespace

std::string toStoredName(std::string_view name)
{
    return replaced(name, '\\', '/');
}

std::string toApiName(std::string_view stored)
{
    return replaced(stored, '/', '\\');
}

std::string joinPath(std::string_view base, std::string_view name, bool trailing)
{
    // A base of only "\" is empty after trimming and adds no separator, so "\" and "a" give "a",
    // while "docs\" and "\a" give "docs\a".
    base = trimSeparators(base);
    name = trimSeparators(name);
    std::string out(base);
    if (!base.empty())
        out.push_back('\\');
    out.append(name);
    if (trailing)
        out.push_back('\\');
    return out;
}

std::string collapseSeparators(std::string_view path)
{
    std::string out;
    std::size_t at = 0;
    // The last part has no "\" behind it: end is then the path's size and at becomes size + 1,
    // which ends the loop.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('\\', at), path.size());
        // Leading, trailing and doubled separators give empty parts, skipped here: "\a\\b\"
        // becomes "a\b".
        if (end > at) {
            if (!out.empty())
                out.push_back('\\');
            out.append(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

void ensureTrailingSeparator(std::string& path)
{
    // Stripping first leaves exactly one separator, also for "a\\"; an empty path becomes "\".
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    path.push_back('\\');
}

bool parentPath(std::string& path)
{
    if (path.empty())
        return false;
    // Without this a folder would be its own parent: "a\b\" must first become "a\b" to give "a\".
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    const std::size_t last = path.rfind('\\');
    path = last == std::string::npos ? std::string() : path.substr(0, last + 1);
    return true;
}

bool relativeName(std::string_view full, std::string_view base, std::string& out)
{
    if (!base.empty() && full.size() >= base.size()) {
        if (full.size() == base.size())
            return false;
        // full is longer than base here, so the offset stays in range. base comes without its
        // trailing "\": "docs\a.txt" after "docs" starts at 5, giving "a.txt", and "docs\" gives
        // an empty name.
        out = std::string(full.substr(base.size() + 1));
        return true;
    }
    out = std::string(full);
    return true;
}

NameCheck checkName(std::string_view name)
{
    if (name.empty())
        return NameCheck::Invalid;
    const auto dotOrSpace = [](char c) { return c == '.' || c == ' '; };
    // Tested before the forbidden characters, so ".a?" is Invalid.
    if (dotOrSpace(name.front()) || dotOrSpace(name.back()))
        return NameCheck::Invalid; // also " ", "." and any name of only dots and spaces
    return name.find_first_of(kForbidden) == std::string_view::npos ? NameCheck::Valid : NameCheck::ForbiddenCharacter;
}

std::string forbiddenCharactersText()
{
    std::string text = "A filename cannot contain any of the following characters :\n" + std::string(17, ' ');
    for (const char c : kForbidden) {
        text.push_back(c);
        text.push_back(' ');
    }
    return text;
}

bool timeToFileTime(std::time_t time, std::uint64_t& out, bool toLocal)
{
    constexpr std::int64_t kEpochDifference = 11644473600; // seconds from 1601 to 1970
    std::tm utc{};
    if (gmtime_r(&time, &utc) == nullptr)
        return false;
    std::int64_t seconds = static_cast<std::int64_t>(time);
    if (toLocal) {
        std::tm local{};
        if (localtime_r(&time, &local) == nullptr)
            return false;
        // tm_gmtoff is seconds east of UTC with daylight saving included, so UTC+1 adds 3600.
        seconds += local.tm_gmtoff;
    }
    // Anything before 1601 would wrap in the unsigned cast below. Time 0 in UTC gives
    // 116444736000000000.
    if (seconds < -kEpochDifference)
        return false;
    out = static_cast<std::uint64_t>(seconds + kEpochDifference) * 10000000u;
    return true;
}

std::string makeKeyRequestMemberName(std::uint32_t tokenSerial)
{
    char name[32];
    std::snprintf(name, sizeof name, "?ZXR\\request\\%08X", tokenSerial);
    return name;
}

std::string makeKeyUpdateMemberName(std::uint32_t targetSerial, std::uint32_t keySerial, std::uint16_t keyId)
{
    char name[48];
    std::snprintf(name, sizeof name, "?ZXU\\update\\%08X_%08X%04X", targetSerial, keySerial, unsigned{keyId});
    return name;
}

} // namespace zxp::archive
