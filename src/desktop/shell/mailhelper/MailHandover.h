#pragma once
// The hand-over of files to be mailed, between the senders (the file manager's "Encrypt and Send",
// the archive application) and the mail helper: the two request records, their checks, the
// per-user mail root the files must lie in, and the removal switch. Requests come from another
// process, so a record is read only within what was received, and a request may only name files
// of the caller's own mail folders: the helper deletes what it mails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::mail {

inline constexpr std::uint32_t kMailFile = 0x67EAC2DA;     // one NUL-terminated UTF-16 path
inline constexpr std::uint32_t kMailFileList = 0x76AE2CAD; // a MailFileListRequest record

// MailFileListRequest, little-endian: reserved u32, total size u32, remove-after-mailing u32, the
// folder (261 UTF-16 units with its NUL), the names separated by '|' with their NUL, two zero bytes.
inline constexpr std::size_t kRemoveOffset = 8;
inline constexpr std::size_t kFolderOffset = 12;
inline constexpr std::size_t kFolderUnits = 261;
inline constexpr std::size_t kNamesOffset = kFolderOffset + 2 * kFolderUnits; // 534
inline constexpr std::size_t kSmallestRecord = kNamesOffset + 4;              // 538: no names

struct MailFileList
{
    std::u16string folder; // as sent: ends with a separator
    std::vector<std::u16string> names;
    std::uint32_t removeAfter = 1;
};

// The record of a list; empty when the folder is longer than 260 units or a name is empty or
// holds '|' or NUL (it could not be read back as sent).
std::vector<std::uint8_t> encodeMailFileList(const MailFileList& list);

// A list record as received: nullopt unless 538 <= total size <= the bytes received, the folder
// ends within its 261 units and the names end inside the record. Empty names are skipped.
std::optional<MailFileList> decodeMailFileList(std::span<const std::uint8_t> received);
// A single-file request: the path up to its NUL, which must lie inside what was received.
std::optional<std::u16string> decodeMailFile(std::span<const std::uint8_t> received);

// A name of a file directly in a folder: not empty, not "." or "..", no '/' and no NUL.
bool isPlainFileName(std::u16string_view name);

// The per-user folder under which every mail folder is made (0700): <user state>/mail.
std::filesystem::path mailRoot();
// A new private folder for one mailing, "Email d-m-y h-m-s.XXXXXX" (local time, the X's random),
// directly in `root`, both made 0700; a root that is a link or not this account's own folder is
// refused. nullopt with `error` (an errno value) when it cannot be made.
std::optional<std::filesystem::path> makeMailFolder(const std::filesystem::path& root, int& error);

// The path a folder text names, without a trailing separator; nullopt when it is not absolute.
std::optional<std::filesystem::path> folderPath(std::u16string_view folder);
// A list is served only for a folder directly inside `root` (compared as written, no "." or ".."
// steps) whose names are plain file names; a single file only inside such a folder.
bool acceptedList(const MailFileList& list, const std::filesystem::path& root);
bool acceptedFile(std::u16string_view path, const std::filesystem::path& root);

// Whether mailed files go: the request's default, replaced by the machine's value when set, then
// by the user's value when set.
bool removeAfterMailing(std::uint32_t requestDefault, std::optional<std::uint32_t> machine,
                        std::optional<std::uint32_t> user);

} // namespace zxp::mail
