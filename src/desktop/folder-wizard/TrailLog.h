#pragma once
// The wizard's trail log: one file per run, one line per entry, each line a whole
// open-append-close so that the file is complete after every line even if the process dies.
// Lines end in CR LF; statuses are eight upper-case hex digits; text is UTF-8. Nothing in a run
// depends on the log: a line that cannot be written is dropped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::folderwizard {

inline constexpr std::size_t kTrailTextLimit = 255; // formatted texts are cut here

class TrailLog
{
public:
    // Creates the file (0600, never through a link) or empties it, and writes the start line.
    TrailLog(std::string name, std::filesystem::path path);
    virtual ~TrailLog(); // writes the stop line
    TrailLog(const TrailLog&) = delete;
    TrailLog& operator=(const TrailLog&) = delete;

    // TAG:SUBTAG:STATUS[:TEXT]
    void writeEntry(std::string_view tag, std::string_view subTag, std::uint32_t status,
                    std::optional<std::string_view> text = std::nullopt);
    // TAG:SUBTAG::STATUS:[TEXT], the text cut at 255 characters.
    void writeFormattedEntry(std::string_view tag, std::string_view subTag, std::uint32_t status,
                             std::optional<std::string_view> text = std::nullopt);
    // An entry with status 0 whose text is the bytes in upper-case hex.
    void writeHexDump(std::string_view tag, std::string_view subTag, std::span<const std::uint8_t> bytes);

    const std::filesystem::path& path() const { return m_path; }

private:
    void writeLine(const std::string& line);
    void writeTimeLine(std::string_view subTag);

    std::string m_name;
    std::filesystem::path m_path;
};

// The text cut to at most `limit` characters, never inside a UTF-8 character.
std::string cutText(std::string_view text, std::size_t limit);

} // namespace zxp::folderwizard
