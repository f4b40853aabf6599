#pragma once
// The small INI reader that finds what an earlier reader deployment listed in its `autorun.inf`.
// The file comes from a drive, so it is read as untrusted text: bounded in size, every name kept
// as data. Sections and keys match without regard to case, after trimming blanks and tabs; values
// are kept as read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zxp::rdd {

// Larger files are not an earlier deployment's list.
inline constexpr std::uint64_t kMaxIniBytes = 1u << 20;

class IniDocument
{
public:
    // False when the file cannot be opened (or is larger than the bound); a link is not followed.
    bool load(const std::filesystem::path& path, bool keepExisting = false);
    // The same for the entry `name` of the open folder `dirFd`.
    bool loadAt(int dirFd, const char* name, bool keepExisting = false);
    // The text as UTF-16 (with or without its byte-order mark) or, without a mark, as UTF-8.
    void parse(std::span<const std::uint8_t> bytes, bool keepExisting = false);
    // Empty when the section or key is missing.
    std::u16string value(std::u16string_view section, std::u16string_view key) const;
    std::size_t sectionCount() const { return m_sections.size(); }
    void clear() { m_sections.clear(); }

private:
    struct NoCase
    {
        bool operator()(const std::u16string& a, const std::u16string& b) const;
    };
    using Section = std::map<std::u16string, std::u16string, NoCase>;
    std::map<std::u16string, Section, NoCase> m_sections;
};

} // namespace zxp::rdd
