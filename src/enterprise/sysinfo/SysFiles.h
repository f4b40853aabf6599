#pragma once
// Bounded reads of the machine's small text files (/sys attributes, /etc/os-release): a file larger
// than its bound is not read at all rather than cut, and a /sys attribute whose folder resolves
// outside the tree's sys/ is refused, so a planted link cannot make the report read elsewhere.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::sysinfo {

inline constexpr std::size_t kAttributeBound = 4096; // a sysfs attribute is at most a page

// followLinks: a link as the file itself is followed (/etc/os-release is one); else refused.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t bound,
                                         bool followLinks = false);

// The real path of the sysfs folder `dir` when it lies below root/sys; nullopt otherwise. Resolve
// a folder once and read its attributes through the result.
std::optional<std::filesystem::path> sysFolder(const std::filesystem::path& root, const std::filesystem::path& dir);

// The bytes of the attribute `name` of a folder sysFolder resolved (not followed if a link).
std::optional<std::string> readSysFile(const std::filesystem::path& folder, std::string_view name);

// The same without its final line feed; nullopt when missing, empty, unreadable or not valid UTF-8.
std::optional<std::string> readSysAttribute(const std::filesystem::path& folder, std::string_view name);

// The value of `key` in os-release text (shell-style quoting), nullopt when absent.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key);

bool isValidUtf8(std::string_view text);

} // namespace zxp::sysinfo
