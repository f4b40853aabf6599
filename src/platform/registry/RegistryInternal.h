#pragma once
// What the registry calls, the key wrapper and the text import share: handle resolution and the
// key and value operations that run inside a hive transaction.
#include "platform/registry/Hive.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::platform::registry {

// Windows refuses deeper trees; so does this, so that a runaway loop fails early and alike, and a
// hive nested deeper than this was not made by the registry calls.
inline constexpr std::size_t kMaxKeyDepth = 512;

struct KeyRef
{
    std::shared_ptr<Hive> hive;
    std::int64_t id = kRootKeyId;
    std::string path; // folded path from the hive root, "" for the root
    win::REGSAM access = 0;
    std::uintptr_t handle = 0;
};

struct PathPart
{
    std::string name; // as written, UTF-8
    std::string fold; // compared form, UTF-8
};

// Makes a child of fork() start with empty tables: the parent's connections, handles and events
// are not the child's to use.
void registerForkHandler();
// The hive behind a predefined root handle, opened (or created) on first use.
win::LSTATUS rootHive(win::HKEY root, std::shared_ptr<Hive>& hive);
win::LSTATUS resolveKey(win::HKEY key, KeyRef& ref);
bool isPredefined(win::HKEY key);
// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER".
const char* rootName(HiveKind kind);

// Folds a name the way key and value names compare: to upper case, one UTF-16 unit at a time.
std::u16string foldName(std::u16string_view name);
// Splits a sub-key path into its levels; ERROR_INVALID_PARAMETER for empty levels, over-long names
// or a leading backslash; a single trailing backslash is allowed.
win::LSTATUS splitPath(std::u16string_view path, std::vector<PathPart>& parts);
win::LSTATUS valueNameParts(std::u16string_view name, PathPart& part);
std::string joinPath(const std::string& base, const std::string& fold);
// Length in UTF-16 units of a well-formed UTF-8 string.
std::size_t utf16Length(std::string_view utf8);

// Inside a transaction.
win::LSTATUS walkPath(Hive::Txn& txn, std::int64_t start, const std::vector<PathPart>& parts, std::int64_t& id);
win::LSTATUS createPath(Hive::Txn& txn, std::int64_t start, const std::string& startPath,
                        const std::vector<PathPart>& parts, std::uint64_t now, std::int64_t& id, bool& created);
// Deletes the key `id` (at `path`, below `parentId`) with everything under it.
win::LSTATUS deleteTree(Hive::Txn& txn, std::int64_t id, const std::string& path, std::int64_t parentId,
                        const std::string& parentPath, std::uint64_t now);
win::LSTATUS setValue(Hive::Txn& txn, std::int64_t key, const std::string& path, const PathPart& name, win::DWORD type,
                      const void* data, std::size_t size, std::uint64_t now);
win::LSTATUS deleteValue(Hive::Txn& txn, std::int64_t key, const std::string& path, const PathPart& name,
                         std::uint64_t now);

} // namespace zxp::platform::registry
