/*
 * Parses a line-based UTF-8 text table into two maps, one for numbered strings and one for dialog
 * texts. load() reads the file within a size limit and hands the bytes to parse(), which carries
 * the current section from line to line and stores each entry under it. A bad line is dropped, and
 * reported if the caller gave an issue list, while the rest of the table is still used. Oversized
 * or unreadable input gives no table at all.
 */
#include "ui/resources/StringTable.h"

#include "platform/text/Text.h"

#include <fstream>

namespace zxp::ui::res {
namespace {

using Kind = TableIssue::Kind;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Decimal 0..65535, digits only: no sign, no blanks, no hexadecimal.
std::optional<std::uint32_t> parseId(std::string_view s)
{
    // Five digits cap the value at 99999, so the sum below cannot overflow. Leading zeros count:
    // 00007 is 7, but 000007 is refused.
    if (s.empty() || s.size() > 5)
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For "170" the value runs 1, 17, 170.
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 0xFFFF)
        return std::nullopt;
    return v;
}

std::optional<std::string> unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        // A backslash at the very end has nothing to escape and fails the whole text.
        if (++i == s.size())
            return std::nullopt;
        switch (s[i]) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            // Unknown escapes are refused rather than copied, so the entry is dropped as
            // BadEscape.
            return std::nullopt;
        }
    }
    return out;
}

struct Section
{
    enum class Type
    {
        Strings,
        Dialog,
        // Entries under a header that could not be read.
        Skipped,
    } type = Type::Strings;
    std::uint32_t dialogId = 0;
};

std::optional<Section> parseSection(std::string_view header)
{
    // The caller has checked for both brackets, so the header has at least two characters and
    // size() - 2 cannot wrap.
    std::string_view body = trim(header.substr(1, header.size() - 2));
    if (body == "strings")
        return Section{Section::Type::Strings, 0};
    constexpr std::string_view kDialog = "dialog";
    // A blank must follow the word: [dialog 12] gives dialog 12, while [dialog12] is refused.
    if (body.substr(0, kDialog.size()) == kDialog && body.size() > kDialog.size() &&
        (body[kDialog.size()] == ' ' || body[kDialog.size()] == '\t')) {
        if (auto id = parseId(trim(body.substr(kDialog.size()))))
            return Section{Section::Type::Dialog, *id};
    }
    return std::nullopt;
}

} // namespace

std::optional<StringTable> StringTable::parse(std::string_view bytes, std::vector<TableIssue>* issues)
{
    if (bytes.size() > kMaxFileBytes)
        return std::nullopt;
    if (bytes.substr(0, kBom.size()) == kBom)
        bytes.remove_prefix(kBom.size());

    StringTable table;
    // Starts as Strings, so entries ahead of the first header are plain strings.
    Section section;
    auto report = [&](std::size_t line, Kind kind) {
        if (issues)
            issues->push_back({line, kind});
    };

    std::size_t lineNo = 0;
    while (!bytes.empty()) {
        ++lineNo;
        std::size_t eol = bytes.find('\n');
        std::string_view line = bytes.substr(0, eol);
        // The last line may lack a newline; the remaining bytes are then consumed whole, which
        // ends the loop.
        bytes.remove_prefix(eol == std::string_view::npos ? bytes.size() : eol + 1);
        // Drops the carriage return of CRLF files, which would otherwise end up in the text.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (line.find('\0') != std::string_view::npos) {
            report(lineNo, Kind::EmbeddedNul);
            continue;
        }
        // The trimmed copy serves only to recognise blank lines, comments and headers. The text is
        // cut from the untrimmed line, so blanks around it are kept.
        std::string_view bare = trim(line);
        if (bare.empty() || bare.front() == '#')
            continue;
        if (bare.front() == '[' && bare.back() == ']') {
            if (auto s = parseSection(bare)) {
                section = *s;
            } else {
                // Without this the entries after a bad header would land in the section before it.
                // They are skipped with no issue of their own.
                section.type = Section::Type::Skipped;
                report(lineNo, Kind::BadSection);
            }
            continue;
        }
        if (section.type == Section::Type::Skipped)
            continue;

        // The first '=' separates, so the text itself may contain more of them.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            report(lineNo, Kind::NoSeparator);
            continue;
        }
        std::string_view keyText = trim(line.substr(0, eq));
        std::optional<std::uint32_t> key;
        // Outside a dialog section "caption" is not a number and is reported as BadKey.
        if (section.type == Section::Type::Dialog && keyText == "caption")
            key = kCaptionKey;
        else
            key = parseId(keyText);
        if (!key) {
            report(lineNo, Kind::BadKey);
            continue;
        }
        // Unescaping works on bytes before the conversion; that cannot split a character, as no
        // byte of a UTF-8 multi-byte sequence equals a backslash.
        auto raw = unescape(line.substr(eq + 1));
        if (!raw) {
            report(lineNo, Kind::BadEscape);
            continue;
        }
        auto text = platform::toUtf16(*raw);
        if (!text) {
            report(lineNo, Kind::NotUtf8);
            continue;
        }
        if (text->size() > kMaxTextUnits) {
            report(lineNo, Kind::TooLong);
            continue;
        }
        // try_emplace leaves an existing entry alone, so the first of two duplicates wins. Dialog
        // texts pack both numbers into one key, dialog id in the high 32 bits: dialog 12, key 5 is
        // 12 * 2^32 + 5.
        bool inserted =
            section.type == Section::Type::Dialog
                ? table.m_dialogTexts.try_emplace((std::uint64_t{section.dialogId} << 32) | *key, std::move(*text))
                      .second
                : table.m_strings.try_emplace(*key, std::move(*text)).second;
        if (!inserted)
            report(lineNo, Kind::Duplicate);
    }
    return table;
}

std::optional<StringTable> StringTable::load(const std::filesystem::path& file, std::vector<TableIssue>* issues)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // Reads at most one chunk past the limit, so an oversized file is refused without reading all of it.
    std::string bytes;
    char chunk[65536];
    while (in && bytes.size() <= kMaxFileBytes) {
        in.read(chunk, sizeof chunk);
        bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // The final short read sets the eof and fail bits, which is normal; only bad() means a real
    // read error.
    if (in.bad())
        return std::nullopt;
    return parse(bytes, issues);
}

// The pointer refers to the table's own storage, so it must not be used after the table is gone.
const std::u16string* StringTable::string(std::uint32_t id) const
{
    auto it = m_strings.find(id);
    return it == m_strings.end() ? nullptr : &it->second;
}

const std::u16string* StringTable::dialogText(std::uint32_t dialogId, std::uint32_t key) const
{
    // Must pack the key exactly as parse() does, or no entry would be found.
    auto it = m_dialogTexts.find((std::uint64_t{dialogId} << 32) | key);
    return it == m_dialogTexts.end() ? nullptr : &it->second;
}

} // namespace zxp::ui::res
