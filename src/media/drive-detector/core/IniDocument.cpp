/*
 * Loads INI text from a file of limited size and answers lookups by section and key. Loading opens
 * and checks the file, reads it whole, then parse() decodes the bytes to UTF-16 and splits them
 * into lines. A load that fails returns before parse(), so what was held before stays. With
 * keepExisting, several files can be layered, and a later value replaces an earlier one for the
 * same key.
 */
#include "media/drive-detector/core/IniDocument.h"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

namespace zxp::rdd {

namespace {

// Only A to Z are folded; accented letters in different case stay different names.
char16_t foldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool blank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

std::u16string_view trimBlanks(std::u16string_view text)
{
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::u16string decode(std::span<const std::uint8_t> bytes)
{
    const bool le = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    const bool be = bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
    // Without a mark, a text whose second byte is zero is UTF-16 little-endian as written by the
    // deployment tools; anything else is taken as UTF-8.
    const bool bareLe = !le && !be && bytes.size() >= 2 && bytes[0] != 0 && bytes[1] == 0;
    if (le || be || bareLe) {
        std::u16string text;
        // A mark must be skipped: left in, it would stand before the first '[' and that section
        // header would not be recognised.
        const std::size_t start = bareLe ? 0 : 2;
        text.reserve((bytes.size() - start) / 2);
        // The bound i + 1 drops an odd last byte instead of reading past the end.
        for (std::size_t i = start; i + 1 < bytes.size(); i += 2)
            text.push_back(be ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                              : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]));
        return text;
    }
    std::string_view narrow(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (narrow.starts_with("\xEF\xBB\xBF"))
        narrow.remove_prefix(3);
    return platform::toUtf16Lossy(narrow);
}

} // namespace

// Names are equal when neither sorts before the other, so "Drive" and "DRIVE" match.
bool IniDocument::NoCase::operator()(const std::u16string& a, const std::u16string& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return foldAscii(x) < foldAscii(y); });
}

bool IniDocument::load(const std::filesystem::path& path, bool keepExisting)
{
    return loadAt(AT_FDCWD, path.c_str(), keepExisting);
}

bool IniDocument::loadAt(int dirFd, const char* name, bool keepExisting)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
    // descriptor, so they describe the very file that is read.
    const platform::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st
    {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxIniBytes)
        return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    // One read may return less than asked for. If the file shrank since fstat, the loop ends early
    // and the resize below drops the unread tail.
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    parse(bytes, keepExisting);
    return true;
}

void IniDocument::parse(std::span<const std::uint8_t> bytes, bool keepExisting)
{
    if (!keepExisting)
        m_sections.clear();
    const std::u16string text = decode(bytes);
    Section* current = nullptr;
    std::size_t pos = 0;
    // The <= lets a last line without a newline through and ends the loop once pos passes the
    // size. Empty text gives one empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find(u'\n', pos);
        if (end == std::u16string::npos)
            end = text.size();
        std::u16string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        while (!line.empty() && blank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == u'\r' || line.back() == u'\n'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // A separate view for the header test: "[Name]  " still counts as a header, while `line`
        // keeps its trailing blanks for use in a value.
        std::u16string_view closing = line;
        while (!closing.empty() && (blank(closing.back()) || closing.back() == u'\r'))
            closing.remove_suffix(1);
        if (line.front() == u'[' && closing.size() >= 2 && closing.back() == u']') {
            const std::u16string name(trimBlanks(closing.substr(1, closing.size() - 2)));
            // A section that appears twice is continued, not restarted.
            current = &m_sections[name];
            continue;
        }
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". The key is
        // trimmed but the value is not: "a = b" yields " b". Lines before the first section are
        // dropped.
        const std::size_t eq = line.find(u'=');
        if (eq == std::u16string_view::npos || eq == 0 || current == nullptr)
            continue;
        (*current)[std::u16string(trimBlanks(line.substr(0, eq)))] = std::u16string(line.substr(eq + 1));
    }
}

// A missing section, a missing key and an empty value all give an empty string, so callers cannot
// tell them apart.
std::u16string IniDocument::value(std::u16string_view section, std::u16string_view key) const
{
    const auto s = m_sections.find(std::u16string(trimBlanks(section)));
    if (s == m_sections.end())
        return {};
    const auto k = s->second.find(std::u16string(trimBlanks(key)));
    return k == s->second.end() ? std::u16string() : k->second;
}

} // namespace zxp::rdd
