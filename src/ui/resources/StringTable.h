#pragma once
// A language table: the texts of one program in one language, keyed by number, as read from a
// satellite file. The file is data only. It is read defensively because it lives outside the
// program: a bad line is skipped and reported, never allowed to stop the program or to reach a
// formatter unchecked.
//
// Format (UTF-8, optional byte-order mark, LF or CRLF line ends):
//
//     # comment
//     [strings]               (the default section; may be left out)
//     142=Zentrox+ Login
//     122= Key was also set as the current default key.
//     [dialog 197]
//     caption=Zentrox+ Inactivity Alert
//     1140=Don't show this alert message again.
//
// Keys are decimal numbers 0..65535 (or `caption` inside a dialog section). Everything after the
// first '=' is the text, taken as it stands (leading and trailing blanks count); the escapes
// \n \r \t and \\ stand for line feed, carriage return, tab and backslash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zxp::ui::res {

// The key of a dialog's caption inside a dialog section; control ids stop at 0xFFFF.
inline constexpr std::uint32_t kCaptionKey = 0x10000;

struct TableIssue
{
    enum class Kind
    {
        NotUtf8,     // the line is not well-formed UTF-8
        NoSeparator, // neither a section, a comment nor key=text
        BadKey,      // key is not a number 0..65535 (or `caption` in a dialog section)
        Duplicate,   // the key was given before; the first text stays
        BadEscape,   // unknown escape or a backslash at the end of the line
        TooLong,     // the text exceeds kMaxTextUnits
        BadSection,  // unknown or malformed section header; its lines are skipped
        EmbeddedNul, // a NUL byte in the line
    };
    std::size_t line; // 1-based
    Kind kind;

    bool operator==(const TableIssue&) const = default;
};

class StringTable
{
public:
    static constexpr std::size_t kMaxFileBytes = 4u << 20;
    static constexpr std::size_t kMaxTextUnits = 8192;

    // nullopt only when the whole input is refused (larger than kMaxFileBytes); otherwise the
    // well-formed lines make the table and the others are listed in `issues` when given.
    static std::optional<StringTable> parse(std::string_view bytes, std::vector<TableIssue>* issues = nullptr);
    // nullopt when the file cannot be read or is refused.
    static std::optional<StringTable> load(const std::filesystem::path& file,
                                           std::vector<TableIssue>* issues = nullptr);

    const std::u16string* string(std::uint32_t id) const;
    const std::u16string* dialogText(std::uint32_t dialogId, std::uint32_t key) const;

    std::size_t stringCount() const { return m_strings.size(); }
    std::size_t dialogTextCount() const { return m_dialogTexts.size(); }

private:
    std::unordered_map<std::uint32_t, std::u16string> m_strings;
    std::unordered_map<std::uint64_t, std::u16string> m_dialogTexts; // dialog id << 32 | key
};

} // namespace zxp::ui::res
