#pragma once
// Member-path arithmetic on the archive's own member names, which use "\" as separator and end in
// "\" for folders (the file stores them with "/"), the check of names a user types, member times
// and the names under which key transfers are kept. All of it is text work without state.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace zxp::archive {

// "\" ↔ "/": the stored form of a member name and back.
std::string toStoredName(std::string_view name);
std::string toApiName(std::string_view stored);

// base without its outer "\", "\" when base is not empty, name without its outer "\", and a
// trailing "\" when asked.
std::string joinPath(std::string_view base, std::string_view name, bool trailing);
// The non-empty parts joined with single "\", none in front or behind.
std::string collapseSeparators(std::string_view path);
void ensureTrailingSeparator(std::string& path);
// False (path unchanged) for an empty path; otherwise the part before the last "\" with its "\",
// or empty when there is none.
bool parentPath(std::string& path);
// The full name after base and its separator. The prefix itself is not compared, only lengths:
// false (out unchanged) when both are the same length; the full name when base is empty or longer.
bool relativeName(std::string_view full, std::string_view base, std::string& out);

// Names a user types for a file or folder.
enum class NameCheck
{
    Valid,
    Invalid,            // empty, " " or ".", leading or trailing dot or space, only dots and spaces
    ForbiddenCharacter, // holds one of \ / : * ? " < > |; the caller shows forbiddenCharactersText()
};
NameCheck checkName(std::string_view name);
std::string forbiddenCharactersText();
inline constexpr std::string_view kInvalidNameText = "The value entered is an invalid file or folder name.";

// Seconds since 1970 (UTC) as a FILETIME count (100 ns since 1601), in UTC or the local time zone;
// false for a time the calendar conversions refuse.
bool timeToFileTime(std::time_t time, std::uint64_t& out, bool toLocal);

// "?ZXR\request\%08X" and "?ZXU\update\%08X_%08X%04X": upper-case hexadecimal, so every update
// name has the same length whatever the values.
std::string makeKeyRequestMemberName(std::uint32_t tokenSerial);
std::string makeKeyUpdateMemberName(std::uint32_t targetSerial, std::uint32_t keySerial, std::uint16_t keyId);

} // namespace zxp::archive
