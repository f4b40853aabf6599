#pragma once
// What the folder tree and the member list show, derived from the member names alone: the folders
// (from folder members and from every file's parents) and the rows of one folder. Key transfers
// ("?"), deleted members (":") and members of unknown kinds are never shown here.
#include "archive/engine/ArchiveEngine.h"
#include "archive/operations/KeyTransfers.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zxp::archive::app {

// A member whose key record is of a kind this version does not know (written by a newer one),
// or marked as a key transfer under a file's name: never shown.
bool isUnknownKind(const MemberHeader& member);
// True when the archive holds such a member; the window warns once for each rebuild.
bool hasUnknownMembers(const ArchiveEngine& engine);

// Every folder of the archive in archive form ("docs", "docs\deep"), sorted.
std::set<std::string> folderSet(const ArchiveEngine& engine);

inline constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

struct MemberRow
{
    std::string name; // the leaf name
    bool folder = false;
    std::uint64_t size = 0;
    std::uint64_t stored = 0;
    std::uint16_t date = 0, time = 0;
    std::size_t index = 0; // the member; kNoMember for a folder known only from its files
};

// The rows directly in `folder` ("" for the root): its subfolders, then its files.
std::vector<MemberRow> rowsOf(const ArchiveEngine& engine, const std::string& folder);

// The list's columns, in order.
enum Column
{
    kNameColumn,
    kModifiedColumn,
    kStoredColumn,
    kSizeColumn,
};
// The list's sort order: folders above files when ascending and below when descending; names
// case-insensitively, modified times older first, sizes larger first when ascending. Negative,
// zero or positive as `a` goes before, with or after `b`.
int compareRows(const MemberRow& a, const MemberRow& b, int column, bool ascending);

// The key-transfers list's columns: Key Name, Type, Key Serial, Group Code, Algorithm, Target and
// Target Name. `algorithmName` names a token algorithm (1, 2 or 3) as the front end does.
using TransferColumns = std::array<std::string, 7>;
TransferColumns transferColumns(const ops::TransferListRow& row,
                                const std::function<std::string(std::uint32_t)>& algorithmName);
// The target, key serial and key id read back from a row's texts: a key serial that is no
// hexadecimal number is 0 and then the key id is 0xFFFF, so an update of an unknown key names
// the all-zero update member. nullopt when the row has too few columns.
std::optional<ops::TransferRow> transferRowKey(const std::vector<std::string>& columns);

// The status bar's panes.
std::string keyPaneText(std::uint32_t keySerial, std::uint16_t keyId, const std::string& keyName, bool password);
// -1: no archive.
std::string sizePaneText(std::int64_t size);
// The window title: the application's alone, or the archive's name after the document title.
std::string frameTitle(const std::string& archiveName, bool readOnly);

} // namespace zxp::archive::app
